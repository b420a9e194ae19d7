// rezdev pty classify KIND [--hook JSON] [--settle MS] -- PROGRAM ARGS...:
// runs the program in a real terminal (screen rules from the service's
// rules folder), waits until its output has settled (no output for MS,
// 500 by default, at most 10 s in all) and prints the agent state reading.
// A hook record without "at" is taken as given now.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "terminals/agent_state/agent_state.hpp"
#include "terminals/pty/pty.hpp"

namespace {

namespace as = rez::agent_state;
namespace pty = rez::pty;

int run_classify(const rezdev::Args& a) {
  const char* usage = "usage: rezdev pty classify KIND [--hook JSON] [--settle MS] -- PROGRAM ARGS...";
  if (a.empty() || a[0] == "--") return rezdev::fail(usage);
  const std::string kind = a[0];
  std::optional<as::HookRecord> hook;
  int settle_ms = 500;
  std::size_t i = 1;
  for (; i < a.size() && a[i] != "--"; ++i) {
    if (a[i] == "--hook" && i + 1 < a.size()) {
      auto h = rez::json::read<as::HookRecord>(a[++i]);
      if (!h) return rezdev::fail("the hook record: " + h.error().detail());
      hook = std::move(*h);
    } else if (a[i] == "--settle" && i + 1 < a.size()) {
      try {
        settle_ms = std::stoi(a[++i]);
      } catch (const std::exception&) {
        return rezdev::fail(usage);
      }
    } else {
      return rezdev::fail(usage);
    }
  }
  if (i + 1 >= a.size()) return rezdev::fail(usage);
  pty::SpawnSpec spec;
  spec.program = a[i + 1];
  spec.args.assign(a.begin() + static_cast<std::ptrdiff_t>(i) + 2, a.end());
  const std::string id = "run-classify";
  auto info = pty::spawn_terminal(id, std::move(spec), true);
  if (!info) return rezdev::fail(info.error());
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto last = pty::last_activity(id);
    const auto now = rez::clock::now_unix_ms();
    const auto ran_for = std::chrono::steady_clock::now() - start;
    const auto reference = last > 0 ? last : info->started_at;
    if (now - reference >= settle_ms || ran_for > std::chrono::seconds(10)) break;
  }
  if (hook && hook->at == 0) hook->at = rez::clock::now_unix_ms();
  auto reading = as::classify(id, kind, hook);
  pty::close_terminal(id);
  if (!reading) return rezdev::fail("the terminal went away before it was read");
  std::printf("%s\n", rez::json::write(as::reading_json(*reading)).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

static rezdev::Family classify_family("pty classify", "KIND [--hook JSON] [--settle MS] -- PROGRAM ARGS...", &run_classify);
