/*
 * Runs the command line with interrupts caught and tells it whether stderr is a terminal; a failed
 * flush of standard output turns the exit status into 1.
 */
#include <unistd.h>

#include <iostream>

#include "tools/cli.h"
#include "tools/interrupt.h"

int main(int argc, char** argv) {
  onefile::catch_interrupts();
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = onefile::run_cli(args, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "onefile-pack: cannot write to standard output\n";
    return 1;
  }
  return code;
}
