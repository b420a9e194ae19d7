// rez_bench_orch_exec: one tick of the local executor over an "orch_ready"
// answer of 50 orchestrations of 20 agent nodes each, every node waiting
// for admission (a 200-row job list fills the machine's places), with a
// platform that does nothing and a daemon in memory that parses its
// answer's text on each call, beside parsing that answer alone (the floor).
// Prints the medians and their ratio; aims: the tick within 5x the floor
// and under 50 ms. Exits 1 when an aim is missed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "orchestration/orch_exec/exec.hpp"
#include "aim.hpp"
#include "base/json/parse.hpp"

namespace fs = std::filesystem;
namespace ox = rez::orch_exec;
namespace oj = rez::orch_jobs;
namespace json = rez::json;
using Clock = std::chrono::steady_clock;

namespace {

// Builds one large JSON answer and a job file of 200 rows, then compares the median time of
// parsing that answer with the median time of a whole executor tick. TextDaemon hands the answer
// to the tick and IdleRunner stands in for the platform, so what is measured is mainly the
// executor's own work. The daemon parses the text again on every orch_ready call, which puts the
// floor's work inside the tick as well. After the last tick the snapshot is read to confirm that
// the nodes were held back and not launched.
struct TextDaemon : ox::Daemon {
  std::string ready;
  rez::Result<json::Value, rez::zuzaro::CallError> call(std::string_view op, const json::Value&) override {
    if (op == "orch_ready") {
      auto v = json::parse(ready);
      if (!v) return std::unexpected(rez::zuzaro::CallError{});
      // Moves the parsed tree out of the local result, so the tick is not charged for a deep copy
      // of 1,000 nodes.
      return std::move(*v);
    }
    // Any other operation gets an empty object, so the executor's other calls succeed at almost no
    // cost.
    return json::Value(json::Object{});
  }
};

// Gives fixed answers without touching the system. The clock stands still at 1,000,000 ms, and
// memory is reported as plentiful and without pressure, so the job list is left as the thing that
// holds nodes back.
struct IdleRunner : ox::Runner {
  std::int64_t now_ms() override { return 1'000'000; }
  rez::Result<ox::ResolvedProfile> resolve_profile(const std::string& p) override {
    return ox::ResolvedProfile{p, p, p};
  }
  rez::Result<ox::LaunchOutcome> dispatch_seat(const ox::SeatDispatch&) override { return ox::LaunchOutcome{}; }
  rez::Result<ox::CheckRunResult> run_check(const ox::CheckDispatch&) override { return rez::fail("none"); }
  std::optional<ox::SeatReading> seat_status(const std::string&, const std::optional<std::string>&) override {
    return std::nullopt;
  }
  bool seat_in_handoff(const std::string&) override { return false; }
  std::optional<std::string> prompt_seat(const std::string&, const std::string&) override { return std::nullopt; }
  void close_seat(const std::string&, const std::optional<std::string>&) override {}
  void resume_held_seat(const std::string&) override {}
  std::optional<std::uint64_t> free_memory_mib() override { return 100000; }
  std::optional<double> memory_pressure() override { return 0.0; }
  void show_seat_tab(const std::string&, const std::string&, const std::string&, const std::string&) override {}
  void report_task_refs(const std::string&, const std::vector<std::string>&, const std::string&) override {}
  ox::TierTable tier_setting() override { return {}; }
  std::optional<std::string> head_commit(const std::string&, const std::optional<std::string>&) override {
    return std::nullopt;
  }
  rez::Result<ox::NodeChanges> node_changes(const std::string&, const std::optional<std::string>&,
                                            const std::optional<std::string>&) override {
    return ox::NodeChanges{};
  }
  rez::Result<std::string> quick_ask(const std::string&, const std::string&) override { return std::string(); }
  std::optional<ox::StallSign> stall_check(const oj::Job&) override { return std::nullopt; }
  void report_stall(const oj::Job&, const std::vector<std::string>&, const std::string&) override {}
  std::optional<std::string> last_note(const std::string&, const std::string&) override { return std::nullopt; }
  void tell_verdict(const std::string&, const std::string&, const std::string&) override {}
  rez::Result<std::shared_ptr<const rez::loop_templates::Template>> load_loop_template(const std::string&,
                                                                   const std::string& name) override {
    return rez::fail("loop template '" + name + "' is not there");
  }
  std::optional<std::string> spend_gate(const std::string&, const std::string&,
                                        const std::optional<std::string>&) override {
    return std::nullopt;
  }
};

// Runs one() n times and returns the middle time. For an even n it takes the upper of the two
// middle values, index 15 of 30. n must be at least 1, since an empty list has no element to
// return.
template <class F>
double median_ms(int n, F one) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    one();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-orch-exec-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Written by hand as text: 50 orchestrations of 20 nodes make 1,000 nodes. The edges are empty,
  // so no node has to wait for another one to finish.
  std::string ready = R"({"ok":true,"orchestrations":[)";
  for (int o = 0; o < 50; ++o) {
    ready += (o ? "," : "") + std::string(R"({"id":"orc_)") + std::to_string(100000 + o) +
             R"(","project":"p1","title":"Orchestration","running":1,"spentUsd":0.5,"subflows":[],"edges":[],"nodes":[)";
    for (int n = 0; n < 20; ++n)
      ready += (n ? "," : "") + std::string(R"({"id":"node-)") + std::to_string(n) +
               R"(","title":"A node of work","kind":"agent","attempts":0,"profile":"claude","tags":["a","b"]})";
    ready += "]}";
  }
  ready += "]}";
  auto daemon = std::make_shared<TextDaemon>();
  daemon->ready = ready;
  ox::ExecContext cx;
  cx.jobs_path = dir / "orch-jobs.json";
  cx.daemon = daemon;
  cx.runner = std::make_shared<IdleRunner>();
  // Runs the job at once on the calling thread, so work the tick hands off is finished, and timed,
  // before the tick returns.
  cx.spawn = [](std::function<void()> job) { job(); };
  // These rows belong to orc_other, an id that is not in the ready answer, so they take up places
  // without standing for any of its nodes.
  for (int i = 0; i < 200; ++i) {
    oj::Job j;
    j.orch = "orc_other";
    j.node = "n" + std::to_string(i);
    j.dispatch = "dsp_" + std::to_string(100000000000 + i);
    j.kind = "agent";
    j.seat = "orc-other-n" + std::to_string(i);
    j.vendor = "claude";
    j.state = "starting";
    // Gives the job file a realistic weight: 200 rows with 2,000 characters each come to 400,000
    // bytes of preamble alone.
    j.preamble = std::string(2000, 'p');
    oj::upsert(cx.jobs_path, j);
  }
  rez::orch_governor::Governor g;
  // The limit is below the 200 jobs already listed, so no place is free and each of the 30 ticks
  // meets the same full machine.
  g.max_running = 128;

  // Parses the same text that the daemon holds a copy of, so the ratio below compares equal input.
  const double floor = median_ms(30, [&] { (void)json::parse(ready); });
  const double tick = median_ms(30, [&] { ox::tick(cx, g); });
  // Taken after the last tick. The directory can go only then, because the job file the ticks use
  // lies in it.
  const auto waiting = cx.snapshot().waiting.size();
  fs::remove_all(dir);

  std::printf("orch_ready answer of %zu bytes: parse p50 %.3f ms\n", ready.size(), floor);
  std::printf("one tick (200 jobs, %zu nodes waiting): p50 %.3f ms, %.2fx the parse\n", waiting, tick, tick / floor);
  rez::bench::Aims aims;
  // A node that was let through would mean the ticks had done other work than the one being
  // measured, so the count must be the full 50 x 20.
  aims.holds("every node waits for admission", waiting == 1000);
  aims.at_most("tick / parse", tick / floor, 5.0);
  aims.at_most("tick ms", tick, 50.0);
  return aims.exit_code();
}
