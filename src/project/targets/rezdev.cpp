// rezdev targets check
//   A targets file on stdin through the reader and the file's rules:
//   {"ok":true}, or the first refusal.
#include <cstdio>

#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "repo/targets_file/file.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;

int run_targets(const rezdev::Args& a) {
  if (a.size() != 1 || a[0] != "check") return rezdev::fail("usage: rezdev targets check (a targets file on stdin)");
  auto file = json::read<rez::targets::TargetsFile>(rezdev::read_stdin());
  if (!file) return rezdev::fail(std::string(rez::targets::kFileRel) + " is not valid: " + file.error().detail());
  if (auto st = rez::targets::check_file(*file); !st) return rezdev::fail(st.error().message);
  std::printf("%s\n", json::write(json::Object{{"ok", true}}).c_str());
  return 0;
}

const rezdev::Family family_targets("targets", "check", &run_targets);

}  // namespace
