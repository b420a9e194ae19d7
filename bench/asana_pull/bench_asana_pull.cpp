// rez_bench_asana_pull, in one run: a pull into a project linked to an
// Asana project of 2,000 top-level tasks with 2 subtasks each (one listing
// from a loopback fake of Asana in this process), against creating the
// same 2,000 tasks with their two checklist lines in another project's task
// store one write at a time. Each is timed on a fresh project, 3 rounds in
// turn, the best of each kept (aim: the pull at most 1.5x the writes).
// Prints the figures and the ratio; exits 1 when an aim is missed.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "aim.hpp"
#include "base/env/env.hpp"
#include "base/testing/http_stub.hpp"
#include "project/collections/task_list_change.hpp"
#include "providers/asana_sync/asana_sync.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTasks = 2000;

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string listing() {
  std::string out = R"({"data":[)";
  for (int i = 0; i < kTasks; ++i) {
    const std::string gid = std::to_string(100000 + i);
    if (i) out += ",";
    out += R"({"gid":")" + gid + R"(","name":"Task )" + std::to_string(i) +
           R"(","notes":"Some notes on it","completed":false,"parent":null})";
    for (int s = 0; s < 2; ++s)
      out += R"(,{"gid":")" + std::to_string(500000 + i * 2 + s) + R"(","name":"Step )" + std::to_string(s) +
             R"(","notes":"","completed":)" + (s ? "true" : "false") + R"(,"parent":{"gid":")" + gid + "\"}}";
  }
  return out + "]}";
}

void fresh_project(const fs::path& root, const std::string& id) {
  fs::remove_all(root / id);
  fs::create_directories(root / id);
  std::ofstream(root / id / "project.json")
      << R"({"meta":{"id":")" << id << R"(","title":"Bench","asana":{"workspaceGid":"77","projectGid":"900"}}})";
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/rez-bench-asana-pull-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  rez::env::set_process("REZ_STORE_FORMAT", "1");
  rez::bench::Aims aims;
  const std::string answer = listing();
  rez::testing::HttpStub asana([&](const rez::testing::HttpStub::Seen&) {
    return rez::testing::HttpStub::Reply{200, "application/json", answer};
  });
  auto client = rez::asana_sync::Client::make("tok-bench", "http://127.0.0.1:" + std::to_string(asana.port()));
  if (!aims.holds("the Asana client is made", client.has_value())) return aims.exit_code();

  double pull_best = 1e9, writes_best = 1e9;
  bool pulled_all = true, wrote_all = true;
  for (int round = 0; round < 3; ++round) {
    fresh_project(root, "pulled");
    auto t0 = Clock::now();
    auto report = rez::asana_sync::pull(*client, root, "pulled", "900");
    pull_best = std::min(pull_best, secs_since(t0));
    pulled_all = pulled_all && report && report->created == static_cast<std::uint64_t>(kTasks);

    fresh_project(root, "written");
    t0 = Clock::now();
    for (int i = 0; i < kTasks; ++i) {
      auto made = rez::tasks::change<bool>(root, "written", [&](rez::tasks::TaskList& list)
                                                                -> rez::Result<bool, std::string> {
        auto id = rez::tasks::next_task_id(list, root, "written");
        if (!id) return std::unexpected(id.error());
        rez::v2_tasks::Task t;
        t.id = std::move(*id);
        t.title = "Task " + std::to_string(i);
        t.body = "Some notes on it";
        t.status = "todo";
        t.origin = "imported";
        t.created_at = "2027-01-03T00:00:00Z";
        t.external_ref = rez::v2_tasks::ExternalRef{"asana", std::to_string(100000 + i)};
        const std::string gid = std::to_string(100000 + i);
        t.checklist = {{"chk_" + gid + "_0", "Step 0", false}, {"chk_" + gid + "_1", "Step 1", true}};
        list.tasks.push_back(std::move(t));
        return true;
      });
      wrote_all = wrote_all && made.has_value();
    }
    writes_best = std::min(writes_best, secs_since(t0));
  }
  aims.holds("the pull made every task", pulled_all);
  aims.holds("every write was kept", wrote_all);
  const double ratio = pull_best / writes_best;
  std::printf("asana pull: %d tasks with 2 subtasks each, best of 3 rounds\n", kTasks);
  std::printf("  pull from the fake                %.3f s\n", pull_best);
  std::printf("  the same tasks written one by one %.3f s\n", writes_best);
  std::printf("  ratio                             %.2fx  [aim <= 1.5]\n", ratio);
  aims.at_most("pull over one-by-one writes", ratio, 1.5);
  std::error_code ec;
  fs::remove_all(root, ec);
  return aims.exit_code();
}
