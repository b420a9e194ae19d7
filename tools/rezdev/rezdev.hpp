#pragma once
// Subcommand families of rezdev register themselves at start-up:
//   static rezdev::Family f("yaml", "parse|render", &run_yaml);
// A family gets the words after its name; a name of two words ("v2 list")
// is matched before a family named by the first word alone. It prints JSON on stdout; on
// failure it prints the system's own sentence on stderr and returns 1.
#include <string>
#include <vector>

namespace rezdev {

using Args = std::vector<std::string>;
using Handler = int (*)(const Args& args);

struct Family {
  Family(const char* name, const char* usage, Handler run);
};

// Reads all of standard input.
std::string read_stdin();
// Prints the sentence on stderr and returns 1.
int fail(const std::string& sentence);

}  // namespace rezdev
