#include "terminals/terminal_control/input.hpp"

#include <map>
#include <mutex>

#include "terminals/terminal_control/actions.hpp"

namespace rez::terminal_input {

namespace {

using steady = std::chrono::steady_clock;

struct Mark {
  std::string writer;
  steady::time_point at;
};

struct Marks {
  std::mutex mu;
  std::map<std::string, Mark, std::less<>> by_terminal;
};

Marks& marks() {
  static Marks* m = new Marks;  // written from detached session threads too
  return *m;
}

constexpr auto kBusyWindow = std::chrono::seconds(2);

}  // namespace

WriteOutcome write_as(std::string_view id, std::string_view writer, std::string_view bytes) {
  const std::string pty_id = pty::canonical_id(id);
  {
    auto& m = marks();
    std::lock_guard lk(m.mu);
    auto it = m.by_terminal.find(pty_id);
    const auto now = steady::now();
    if (it != m.by_terminal.end() && it->second.writer != writer && now - it->second.at < kBusyWindow)
      return {Wrote::Busy, {}};
    m.by_terminal[pty_id] = Mark{std::string(writer), now};
  }
  if (auto w = pty::write_input(pty_id, bytes); !w) return {Wrote::Failed, w.error()};
  return {};
}

void release_writer(std::string_view id, std::string_view writer) {
  auto& m = marks();
  std::lock_guard lk(m.mu);
  if (auto it = m.by_terminal.find(id); it != m.by_terminal.end() && it->second.writer == writer) m.by_terminal.erase(it);
}

bool other_writer_within(std::string_view id, std::string_view writer, steady::duration window) {
  auto& m = marks();
  std::lock_guard lk(m.mu);
  auto it = m.by_terminal.find(id);
  if (it == m.by_terminal.end() || it->second.writer == writer) return false;
  const auto now = steady::now();
  const auto elapsed = now > it->second.at ? now - it->second.at : steady::duration::zero();
  return elapsed < window;
}

}  // namespace rez::terminal_input

namespace rez::terminal_control {

std::optional<api::Refusal> type_as_api(const pty::TerminalInfo& t, std::string_view bytes) {
  auto out = terminal_input::write_as(t.id, "api", bytes);
  if (out.wrote == terminal_input::Wrote::Written) return std::nullopt;
  if (out.wrote == terminal_input::Wrote::Failed) return refusal(404, out.error);
  json::Object o;
  o.push_back("error", "someone else is typing in this terminal right now; try again in a moment");
  o.push_back("code", "busy");
  return api::Refusal{409, std::move(o)};
}

}  // namespace rez::terminal_control
