// The overview over every project — 50 projects of 1,000 tasks each, read
// once before so the caches are warm — beside the floor of writing the same
// 50,000 tasks with the JSON writer: at most 3 times the floor.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "aim.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "planning/overview/overview.hpp"
#include "project/project_store/project.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
using namespace rez;

namespace {

// Times overview::build over a temporary store against json::write of the same tasks held in
// memory. main writes each string from overview_tasks as a project's tasks.json and keeps it, so
// the parsed floor data and the files on disk have the same content. One untimed build checks the
// total before the timed runs, and the ratio of the two times goes to the aims.
std::string overview_tasks(int project) {
  static const char* states[] = {"todo", "doing", "review", "done", "done"};
  std::string list;
  for (int i = 0; i < 1000; ++i) {
    if (!list.empty()) list += ",";
    // The day is i % 28 + 1, so it stays within 01 to 28; i = 8 gives "09" with the added zero and
    // i = 9 gives "10" without it.
    list += R"({"id":"t)" + std::to_string(i) + R"(","title":"Task )" + std::to_string(i) + " of project " +
            std::to_string(project) + R"(","status":")" + states[i % 5] + R"(","createdAt":"2026-01-)" +
            (i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1) + R"(T10:00:00Z"})";
  }
  return R"({"tasks":[)" + list + R"(],"next":1000,"migrated":[]})";
}

}  // namespace

int main() {
  // With this format a project's tasks sit in one tasks.json, the file written directly below.
  rez::env::set_process("REZ_STORE_FORMAT", "1");
  bench::Aims aims;
  testing::TempDir t;
  const fs::path root = t / "projects";
  std::vector<std::string> files;
  for (int i = 0; i < 50; ++i) {
    project::Project p;
    p.meta.id = "p" + std::to_string(i);
    p.meta.title = "Project " + std::to_string(i);
    p.meta.domain = "coding";
    p.meta.difficulty = "beginner";
    if (!aims.holds("the projects are saved", project::save(root, p).has_value())) return aims.exit_code();
    files.push_back(overview_tasks(i));
    testing::write_file(root / p.meta.id / "tasks.json", files.back());
  }
  json::Array all;
  for (const auto& f : files) {
    auto v = json::parse(f);
    // Parsing happens before the clock starts, so the floor covers only the writing.
    if (!aims.holds("the task files parse", v.has_value())) return aims.exit_code();
    all.push_back(std::move(*v));
  }
  const json::Value data(std::move(all));
  std::size_t bytes = 0;
  const double floor = bench::best_ms([&] { bytes = json::write(data).size(); });

  auto warm = overview::build(root, "p0", overview::Scope::All);
  if (!warm) std::fprintf(stderr, "overview: %s\n", warm.error().message.c_str());
  // A failed build or a missing field passes null along, which ends as a missed aim instead of a
  // null dereference.
  const json::Value* total = warm ? warm->find("progress") : nullptr;
  total = total ? total->find("total") : nullptr;
  aims.holds("the overview counts every task",
             total && total->kind() == json::Kind::Uint && total->as_uint() == 50000);
  bool ok = true;
  // The build stands left of &&, so it still runs in rounds after a failure, and one failure keeps
  // ok false.
  const double system = bench::best_ms([&] { ok = overview::build(root, "p0", overview::Scope::All).has_value() && ok; });
  aims.holds("every overview is built", ok);
  std::printf("overview, 50 projects x 1,000 tasks (warm): floor (JSON writer, %zu bytes) %.1f ms, overview %.1f ms "
              "(%.2fx)\n",
              bytes, floor, system, system / floor);
  aims.at_most("overview of every project / writing the tasks", system / floor, 3.0);
  return aims.exit_code();
}
