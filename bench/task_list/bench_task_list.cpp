// The task list of a plain project with 5,000 task records in tasks.json,
// a guide step of a task block and a checklist, and its state.json (a
// temporary folder), in the same run:
// - a poll whose tag still holds (answered 304), beside the floor of
//   reading project.json, state.json and tasks.json and hashing their bytes
//   (aim: at most 1.5x the floor);
// - the full list rendered to its JSON text, cold (the task cache told of a
//   write before every round), beside the collection list of `tasks`
//   rendered the same way (aim: at most 2x the collection list).
// Prints the best of 10 rounds of each; exits 1 when an aim is missed.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <variant>

#include "base/hash/hash.hpp"
#include "base/json/write.hpp"
#include "base/json_file/json_file.hpp"
#include "net/http/http.hpp"
#include "project/collections/list.hpp"
#include "project/collections/load.hpp"
#include "project/tasks/task_list.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace {

using rez::bench::best_ms;

namespace fs = std::filesystem;
constexpr int kTasks = 5'000;

std::string id_of(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "task_%05d", i + 1);
  return b;
}

void write_project(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "project.json")
      << R"({"meta":{"id":"p","title":"P","domain":"coding","difficulty":"beginner"},"steps":[)"
      << R"({"id":"stp_1","title":"Build","blocks":[{"id":"blk_1","type":"task","text":"Write the parser"},)"
      << R"({"id":"blk_2","type":"checklist","items":["lexer","grammar"]}]}]})"
      << "\n";
  std::ofstream(dir / "state.json") << R"({"currentStep":0,"checks":{"blk_2:0":true}})"
                                    << "\n";
  std::ofstream out(dir / "tasks.json");
  out << "{\n  \"tasks\": [\n";
  for (int i = 0; i < kTasks; ++i) {
    out << "    {\"id\": \"" << id_of(i) << "\", \"title\": \"Task number " << i << "\", \"body\": \""
        << std::string(200, 'b') << "\", \"status\": \"" << (i % 3 ? "todo" : "done")
        << "\", \"labels\": [\"ui\", \"api\"], \"origin\": \"authored\", \"createdAt\": \"2026-01-01T00:00:00Z\", "
        << "\"updatedAt\": \"2026-01-01T00:00:00.000001Z\", \"stepId\": \"stp_1\", \"kind\": \"task\"}"
        << (i + 1 < kTasks ? "," : "") << "\n";
  }
  out << "  ],\n  \"next\": " << kTasks << ",\n  \"migrated\": []\n}\n";
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/rez-bench-task-list-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 1;
  const fs::path root = dir;
  write_project(root / "p");
  namespace t = rez::tasks;
  namespace c = rez::collections;
  rez::bench::Aims aims;
  std::size_t sink = 0;

  // The floor of a poll: the three documents read and hashed.
  const double floor = best_ms([&] {
    rez::hash::Hasher h;
    for (const char* name : {"project.json", "state.json", "tasks.json"}) {
      auto text = rez::json_file::read_text(root / "p" / name);
      if (text && *text) h.write_str(**text);
    }
    sink += h.finish() & 1;
  });
  rez::http::Headers fresh;
  auto first = t::task_list_step(root, "p", fresh, false, false);
  const auto* body = std::get_if<t::Body>(&first);
  aims.holds("the full list answers with a tag", body && body->tag);
  rez::http::Headers polled;
  if (body && body->tag) polled.set("if-none-match", *body->tag);
  bool all_304 = true;
  const double poll = best_ms(
      [&] {
        auto out = t::task_list_step(root, "p", polled, false, false);
        all_304 = all_304 && std::holds_alternative<t::NotModified>(out);
      },
      [] {}, 100);
  aims.holds("a poll with the current tag answers 304", all_304);

  auto cold = [&] { c::note_project_write(root, "p", "tasks"); };
  const double collection = best_ms(
      [&] {
        auto out = c::list_query(root, "p", "tasks", {});
        sink += out ? rez::json::write(*out).size() : 0;
      },
      cold);
  const double full = best_ms(
      [&] {
        auto out = t::task_list_step(root, "p", fresh, false, false);
        if (const auto* b = std::get_if<t::Body>(&out)) sink += b->json.size();
      },
      cold);

  std::printf("read and hash the three documents (%d tasks): %.3f ms\n", kTasks, floor);
  std::printf("poll answered 304:                      %.3f ms  (%.3fx the floor; aim <= 1.5x)\n", poll, poll / floor);
  std::printf("collection list of tasks, as text:      %.2f ms\n", collection);
  std::printf("full task list, as text:                %.2f ms  (%.2fx the collection list; aim <= 2x)\n", full,
              full / collection);
  std::fprintf(stderr, "%zu\n", sink);
  fs::remove_all(root);
  aims.at_most("poll answered 304 / read and hash of the three documents", poll / floor, 1.5);
  aims.at_most("full task list / collection list of tasks", full / collection, 2.0);
  return aims.exit_code();
}
