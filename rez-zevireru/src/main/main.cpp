// rez_zevireru: the desktop window, or, when ssh starts it as its password
// helper, one answered prompt and nothing else.
#include <cstdio>
#include <cstdlib>

#include "lib/shell/run.hpp"
#include "service/askpass/askpass.hpp"

namespace {

int g_argc = 0;
char** g_argv = nullptr;

// The helper check comes before anything else of the program starts.
void desktop_main() {
  if (rez::askpass::requested()) {
    const int status = rez::askpass::run(g_argc > 1 ? g_argv[1] : "");
    std::fflush(nullptr);
    std::_Exit(status);
  }
  rez::desktop::run(g_argc, g_argv);
}

}  // namespace

int main(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
  desktop_main();
  return 0;
}
