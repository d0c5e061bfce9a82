// sluice: runs a pipeline spec as a filter from standard input to standard
// output.
#include <string>
#include <vector>

#include "bin/sluice/sluice_core.h"

int main(int argc, char** argv) {
  return sluice_cmd::main(std::vector<std::string>(argv, argv + argc));
}
