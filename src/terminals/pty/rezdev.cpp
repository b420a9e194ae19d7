// rezdev pty spawn [--run] [--wait MS]: opens one terminal from the spawn
// spec on standard input, waits for its program to end (at most MS, 5000 by
// default) and prints its record, its exit, its screen lines and what the
// event stream was told.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "term/grid/grid.hpp"
#include "term/osc/scanner.hpp"
#include "terminals/pty/pty.hpp"

namespace {

namespace json = rez::json;
namespace pty = rez::pty;

int run_pty(const rezdev::Args& a) {
  const char* usage = "usage: rezdev pty spawn [--run] [--wait MS] < SpawnSpec";
  if (a.empty() || a[0] != "spawn") return rezdev::fail(usage);
  bool run = false;
  int wait_ms = 5000;
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "--run")
      run = true;
    else if (a[i] == "--wait" && i + 1 < a.size())
      wait_ms = std::stoi(a[++i]);
    else
      return rezdev::fail(usage);
  }
  auto parsed = json::parse(rezdev::read_stdin());
  if (!parsed) return rezdev::fail("the spawn spec is not JSON");
  auto spec = pty::spec_from_json(*parsed);
  if (!spec) return rezdev::fail(spec.error());

  std::mutex lock;
  json::Array events;
  auto note = [&](json::Object o) {
    std::lock_guard lk(lock);
    events.push_back(json::Value(std::move(o)));
  };
  pty::EventHooks hooks;
  hooks.opened = [&](const pty::TerminalInfo& info, const pty::EventContext& replaced, bool) -> pty::EventContext {
    note(json::Object{{"type", replaced ? "restarted" : "created"}, {"command", info.command}});
    return nullptr;
  };
  hooks.output = [&](const pty::EventContext&, const std::vector<rez::osc::OutputEvent>& evs,
                     const std::optional<std::string>&) {
    for (const auto& e : evs) note(json::Object{{"type", std::string(e.kind())}});
  };
  hooks.exited = [&](const pty::EventContext&, const pty::TerminalInfo& info, const std::vector<rez::osc::OutputEvent>&) {
    note(json::Object{{"type", "exited"},
                      {"code", info.exit_code ? json::Value(static_cast<std::int64_t>(*info.exit_code)) : json::Value(nullptr)},
                      {"signal", info.exit_signal ? json::Value(*info.exit_signal) : json::Value(nullptr)}});
  };
  hooks.closing = [&](const pty::EventContext&, bool replaced) {
    note(json::Object{{"type", "closed"}, {"replaced", replaced}});
  };
  pty::set_event_hooks(hooks);

  const std::string id = "run-rezdev";
  auto info = pty::spawn_terminal(id, std::move(*spec), run);
  if (!info) return rezdev::fail(info.error());
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::int32_t> code;
  pty::watch_exit(id, [&](std::int32_t c) {
    std::lock_guard lk(m);
    code = c;
    cv.notify_all();
  });
  {
    std::unique_lock lk(m);
    cv.wait_for(lk, std::chrono::milliseconds(wait_ms), [&] { return code.has_value(); });
  }
  json::Array lines;
  pty::with_grid(id, [&](rez::grid::TerminalGrid& g) {
    auto rows = g.core().screen_rows();
    while (!rows.empty() && rows.back().text.find_first_not_of(' ') == std::string::npos) rows.pop_back();
    for (const auto& r : rows) lines.push_back(json::Value(r.text));
    return 0;
  });
  auto last = pty::terminal_info(id);
  pty::close_terminal(id);
  json::Object out;
  out.push_back("info", pty::info_json(last ? *last : *info));
  {
    std::lock_guard lk(m);
    out.push_back("exit", code ? json::Value(static_cast<std::int64_t>(*code)) : json::Value(nullptr));
  }
  out.push_back("lines", json::Value(std::move(lines)));
  {
    std::lock_guard lk(lock);
    out.push_back("events", json::Value(events));
  }
  pty::set_event_hooks({});
  std::printf("%s\n", json::write(json::Value(std::move(out))).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

static rezdev::Family pty_family("pty", "spawn [--run] [--wait MS]", &run_pty);
