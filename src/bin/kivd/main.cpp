#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kivd.hpp"
#include "service/logs/logs.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = rez::kivd::main(args);
  rez::logs::flush(std::chrono::seconds(1));
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks and threads still running are not waited for.
  std::_Exit(status);
}
