// rezdev sync diff PATH OLD|- NEW|-: the change diff of a file between two
// versions given as files ("-" for a version that does not exist).
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "sync/diff/diff.hpp"

namespace {

std::optional<std::string> version(const std::string& file) {
  if (file == "-") return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int run_diff(const rezdev::Args& args) {
  if (args.size() != 3) return rezdev::fail("usage: rezdev sync diff PATH OLD|- NEW|-");
  for (std::size_t i = 1; i < 3; ++i)
    if (args[i] != "-" && !std::ifstream(args[i])) return rezdev::fail("could not read " + args[i]);
  const auto d = rez::sync::diff::diff_file(args[0], version(args[1]), version(args[2]));
  std::printf("%s\n", rez::json::write_pretty(rez::sync::diff::to_json(d)).c_str());
  return 0;
}

const rezdev::Family family_diff("sync diff", "PATH OLD|- NEW|-", &run_diff);

}  // namespace
