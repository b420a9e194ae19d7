// rezdev scaffold argv ID NAME [--pm PM] [--flags a,b]
//   The argument vector the scaffolder ID composes for the name (as the run
//   script would run it), or the refusal. --flags "" switches every flag off;
//   without --flags each flag is at its default.
#include <cstdio>

#include "base/json/write.hpp"
#include "project/scaffold/scaffold.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;

int run_scaffold(const rezdev::Args& a) {
  const std::string usage = "usage: rezdev scaffold argv ID NAME [--pm PM] [--flags a,b]";
  if (a.size() < 3 || a[0] != "argv") return rezdev::fail(usage);
  std::optional<std::string> pm;
  std::optional<std::vector<std::string>> flags;
  for (std::size_t i = 3; i < a.size(); i += 2) {
    if (i + 1 >= a.size()) return rezdev::fail(usage);
    if (a[i] == "--pm") {
      pm = a[i + 1];
    } else if (a[i] == "--flags") {
      flags.emplace();
      std::string cur;
      for (char c : a[i + 1] + ",") {
        if (c != ',') {
          cur += c;
        } else if (!cur.empty()) {
          flags->push_back(cur);
          cur.clear();
        }
      }
    } else {
      return rezdev::fail(usage);
    }
  }
  auto def = rez::scaffold::find_scaffolder(a[1]);
  if (!def) return rezdev::fail(def.error().message);
  auto argv = rez::scaffold::compose_argv(*def, pm, flags, a[2]);
  if (!argv) return rezdev::fail(argv.error().message);
  json::Array out;
  for (const auto& s : *argv) out.push_back(s);
  std::printf("%s\n", json::write(json::Value(std::move(out))).c_str());
  return 0;
}

const rezdev::Family family_scaffold("scaffold", "argv ID NAME [--pm PM] [--flags a,b]", &run_scaffold);

}  // namespace
