// sluice-check: checks a .sluice file and reports a summary or the first error.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "bin/check/check_core.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return check_cmd::run(args, STDIN_FILENO, std::cout, std::cerr);
}
