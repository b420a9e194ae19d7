// rezdev state load|save ROOT ID
//   load: the project's state document as the service loads it (the
//         default when there is none or it does not read).
//   save: a state document on stdin written as the service saves it
//         (stamped, split in a layout v2 project); the record as saved.
#include <cstdio>

#include "base/json/record_fwd.hpp"
#include "project/project_state/state_doc.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;
namespace project_state = rez::project_state;

int print_state(const project_state::ProjectState& s) {
  std::printf("%s\n", json::to_json(s).c_str());
  std::fflush(stdout);
  return 0;
}

int run_state(const rezdev::Args& a) {
  const std::string usage = "usage: rezdev state load|save ROOT ID (save: a state document on stdin)";
  if (a.size() != 3 || (a[0] != "load" && a[0] != "save")) return rezdev::fail(usage);
  const std::filesystem::path root = a[1];
  if (a[0] == "load") return print_state(project_state::load(root, a[2]));
  auto s = json::read<project_state::ProjectState>(rezdev::read_stdin());
  if (!s) return rezdev::fail("the input is not a valid state document: " + s.error().detail());
  if (auto saved = project_state::save(root, a[2], *s); !saved) return rezdev::fail(saved.error().message);
  return print_state(project_state::load(root, a[2]));
}

const rezdev::Family family_state("state", "load|save ROOT ID", &run_state);

}  // namespace
