/*
 * Dispatches a command line to the family that registered the name. Family objects fill one shared
 * map while static objects are constructed, so the map is complete when main looks up the handler
 * and passes it the words after the name.
 */
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "rezdev.hpp"

namespace rezdev {
namespace {
struct Entry {
  std::string usage;
  Handler run;
};
// Built on first use, since Family constructors in other source files may run before this file's
// own statics would be ready.
std::map<std::string, Entry>& families() {
  static std::map<std::string, Entry> f;
  return f;
}
}  // namespace

Family::Family(const char* name, const char* usage, Handler run) {
  families()[name] = Entry{usage, run};
}

std::string read_stdin() {
  std::cin >> std::noskipws;
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

int fail(const std::string& sentence) {
  std::fprintf(stderr, "%s\n", sentence.c_str());
  return 1;
}

}  // namespace rezdev

int main(int argc, char** argv) {
  auto& fams = rezdev::families();
  if (argc < 2 || std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help") {
    std::fprintf(argc < 2 ? stderr : stdout, "usage: rezdev <family> ...\n");
    for (auto& [name, e] : fams) std::fprintf(argc < 2 ? stderr : stdout, "  %s %s\n", name.c_str(), e.usage.c_str());
    return argc < 2 ? 2 : 0;
  }
  // A family may be named by two words ("v2 list"); the longer name wins.
  int used = 2;
  // With "v2 list x" a family "v2 list" gets {"x"}; if only "v2" exists, it gets {"list", "x"}.
  auto it = argc >= 3 ? fams.find(std::string(argv[1]) + " " + argv[2]) : fams.end();
  if (it != fams.end()) used = 3;
  else it = fams.find(argv[1]);
  if (it == fams.end()) return rezdev::fail(std::string("unknown family: ") + argv[1]);
  rezdev::Args args(argv + used, argv + argc);
  return it->second.run(args);
}
