// The task list of a plain project with 10,000 tasks in tasks.json (a
// temporary folder), beside the floor of reading the file and decoding it
// with the JSON reader (into a value tree, and typed into the task records),
// in the same run:
// - the index view's page of 50, cold (the task cache told of a write before
//   every round; aim: at most 1.5x the decode) and from the task cache (aim:
//   under 1 ms);
// - the full list with roll-ups (every task rendered, 200 epics over the
//   others), rendered to its JSON text as the route sends it (aim: at most
//   3x the decode).
// Prints the best of 10 rounds of each; exits 1 when an aim is missed.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/json_file/json_file.hpp"
#include "project/collections/list.hpp"
#include "project/collections/load.hpp"
#include "base/json/record.hpp"
#include "planning/overview/digest.hpp"
#include "project/collections/item_states.hpp"
#include "v2/tasks/task.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace {

using rez::bench::best_ms;

namespace fs = std::filesystem;
constexpr int kTasks = 10'000;
constexpr int kEpicEvery = 50;

// The typed floor: the task records alone.
struct Tasks {
  std::vector<rez::v2_tasks::Task> tasks;
  static const rez::json::Record<Tasks>& json_record() {
    static const auto r = rez::json::record<Tasks>("Tasks", rez::json::field("tasks", &Tasks::tasks).defaulted());
    return r;
  }
};

std::string id_of(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "task_%05d", i + 1);
  return b;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/rez-bench-collections-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 1;
  const fs::path root = dir;
  fs::create_directories(root / "p");
  {
    std::ofstream out(root / "p/tasks.json");
    out << "{\n  \"tasks\": [\n";
    for (int i = 0; i < kTasks; ++i) {
      const bool epic = i % kEpicEvery == 0;
      out << "    {\"id\": \"" << id_of(i) << "\", \"title\": \"Task number " << i << "\", \"body\": \""
          << std::string(200, 'b') << "\", \"status\": \"" << (i % 3 ? "todo" : "done")
          << "\", \"labels\": [\"ui\", \"api\"], \"origin\": \"authored\", \"createdAt\": \"2026-01-01T00:00:00Z\", "
          << "\"updatedAt\": \"2026-01-01T00:00:00.000001Z\", \"kind\": \"" << (epic ? "epic" : "task") << "\"";
      if (!epic) out << ", \"parent\": \"" << id_of(i - i % kEpicEvery) << "\"";
      out << "}" << (i + 1 < kTasks ? "," : "") << "\n";
    }
    out << "  ],\n  \"next\": " << kTasks << ",\n  \"migrated\": []\n}\n";
  }
  namespace c = rez::collections;
  // The roll-ups come from the project's item states, as in the program.
  c::set_item_states_source(&rez::overview::item_states);
  std::size_t sink = 0;
  const double decode = best_ms([&] {
    auto text = rez::json_file::read_text(root / "p/tasks.json");
    auto v = rez::json::parse(**text);
    sink += v ? v->find("tasks")->as_array().size() : 0;
  });
  const double typed = best_ms([&] {
    auto text = rez::json_file::read_text(root / "p/tasks.json");
    auto v = rez::json::read<Tasks>(**text);
    sink += v ? v->tasks.size() : 0;
  });
  c::ListParams index;
  index.view = "index";
  index.limit = 50;
  index.offset = 5'000;
  auto page = [&] {
    auto out = c::list_query(root, "p", "tasks", index);
    sink += out ? rez::json::write(*out).size() : 0;
  };
  const double cold = best_ms(page, [&] { c::note_project_write(root, "p", "tasks"); });
  page();
  const double warm = best_ms(page, [] {}, 100);
  std::size_t rolled_up = 0;
  const double full = best_ms(
      [&] {
        auto out = c::list_query_text(root, "p", "tasks", {});
        const std::string text = out ? std::move(*out) : std::string();
        sink += text.size();
        rolled_up = 0;
        for (std::size_t at = text.find("\"rollup\""); at != std::string::npos; at = text.find("\"rollup\"", at + 1)) ++rolled_up;
      },
      [&] { c::note_project_write(root, "p", "tasks"); });
  std::printf("decode of tasks.json (%d tasks): %.2f ms as a value tree, %.2f ms typed\n", kTasks, decode, typed);
  std::printf("index page of 50, cold:           %.2f ms  (%.2fx the tree decode, %.2fx the typed; aim <= 1.5x)\n",
              cold, cold / decode, cold / typed);
  std::printf("index page of 50, task cache:     %.3f ms  (aim < 1 ms)\n", warm);
  std::printf("full list with roll-ups, as text: %.2f ms  (%.2fx the tree decode, %.2fx the typed; aim <= 3x)\n",
              full, full / decode, full / typed);
  std::fprintf(stderr, "%zu\n", sink);
  fs::remove_all(root);
  rez::bench::Aims aims;
  aims.at_most("index page of 50, cold / tree decode", cold / decode, 1.5);
  aims.at_most("index page of 50 from the task cache, ms", warm, 1.0);
  aims.at_most("full list with roll-ups / tree decode", full / decode, 3.0);
  aims.holds("every epic of the full list has its roll-up", rolled_up == kTasks / kEpicEvery);
  return aims.exit_code();
}
