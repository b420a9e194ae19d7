// rezdev prd lint PHRASE... < text
//   The first of the phrases (in the order given) found in the text, or null.
#include <cstdio>

#include "base/json/write.hpp"
#include "planning/lint/lint.hpp"
#include "rezdev/rezdev.hpp"

namespace {

int run_prd_lint(const rezdev::Args& args) {
  if (args.empty() || args[0] != "lint") return rezdev::fail("usage: prd lint PHRASE... < text");
  std::vector<std::string> phrases(args.begin() + 1, args.end());
  auto found = rez::lint::first_phrase(rezdev::read_stdin(), std::span<const std::string>(phrases));
  std::printf("%s\n", rez::json::write(found ? rez::json::Value(*found) : rez::json::Value(nullptr)).c_str());
  return 0;
}

const rezdev::Family family_prd("prd", "lint PHRASE... < text", &run_prd_lint);

}  // namespace
