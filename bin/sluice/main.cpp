// sluice: runs a pipeline spec as a filter from standard input to standard
// output.
#include <cstdio>
#include <string>
#include <vector>

#include "bin/sluice/sluice_core.h"

int main(int argc, char** argv) {
  // The main loop flushes standard output after every batch it takes; a
  // larger buffer only means fewer writes within a batch.
  std::setvbuf(stdout, nullptr, _IOFBF, std::size_t{1} << 16);
  return sluice_cmd::main(std::vector<std::string>(argv, argv + argc));
}
