#pragma once
// The terminal registry: every program the service runs in a pseudo-terminal
// is one session here, with its input, its headless screen, a bounded copy
// of its recent output, its exit and the record the rest of the service
// lists. Sessions are addressed by their PTY id (or an alias of it).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "terminals/seat_record/seat_record.hpp"

namespace rez::grid {
class TerminalGrid;
}
namespace rez::osc {
struct OutputEvent;
}
namespace rez::vt {
struct RowText;
struct RowTexts;
}

namespace rez::pty {

struct AgentRef {
  std::string kind;
  std::optional<std::string> conversation_id;
  bool operator==(const AgentRef&) const = default;
};

// Memory limits that replace the machine's scope settings for one terminal.
struct ScopeOverride {
  std::optional<std::string> high;
  std::optional<std::string> max;
  bool operator==(const ScopeOverride&) const = default;
};

// What a terminal is opened with; kept in the session for a restart.
struct SpawnSpec {
  std::optional<ScopeOverride> scope_override;
  std::vector<std::string> args;
  std::optional<std::string> program, cwd, shell, tab_id, project_id, worktree, profile, banner, command_shown,
      cwd_shown, slot, script;
  std::optional<AgentRef> agent;
  std::optional<seat_record::SeatMeta> seat;  // the seat the terminal runs
  std::optional<std::string> label, opened_by;
  std::map<std::string, std::string> env;  // an empty value removes the variable
  std::optional<std::uint16_t> cols, rows;
  bool no_owner_credentials = false;
  bool restored = false;
  bool held = false;
  bool no_shell_integration = false;
  // The program and arguments are a shell plan the service chose (not the
  // person's own command).
  bool shell_plan = false;
};

// A copy of one terminal session's state; also its JSON record.
struct TerminalInfo {
  std::string id;  // the canonical PTY id
  std::uint32_t pid = 0;  // 0 when the system gave none
  std::string command;
  std::string cwd;
  std::optional<std::int32_t> exit_code;  // present once the process has exited
  std::optional<std::string> tab_id, project_id, worktree;
  bool is_run = false;
  std::optional<std::string> profile, slot, script;
  std::optional<AgentRef> agent;
  std::optional<seat_record::SeatMeta> seat;
  bool restored = false;
  bool held = false;
  std::int64_t started_at = 0;  // Unix milliseconds
  std::optional<std::string> exit_signal;  // "SIGKILL" when a signal ended it
  std::string terminal_id;  // the stable id that survives a restart of the same PTY id
  std::string label;
  std::uint32_t generation = 0;
  std::optional<std::string> opened_by;
};

json::Value info_json(const TerminalInfo& info);
// A spec from its JSON form (the keys of the record, camelCase); a sentence
// naming the first member of the wrong type.
Result<SpawnSpec, std::string> spec_from_json(const json::Value& v);

// What the event stream is told; each hook may be empty. Called outside
// every session lock. `opened` gives the context the session keeps (its
// event tap); the other hooks get it back.
using EventContext = std::shared_ptr<void>;
// What one sampling pass read of a live session, each under its own lock.
struct WatchSample {
  std::int64_t now_ms = 0;
  std::int64_t last_activity = 0;  // 0 before any output
  bool running = false;            // no exit code yet
  std::uint32_t pid = 0;
  std::uint64_t bytes_fed = 0;  // output bytes fed to its screen (0 without one)
};
// Reads, under the screen's lock, the main screen's history count and
// appends the last `n` history rows followed by the screen rows; false
// without a screen.
using RowsReader = std::function<bool(std::uint64_t n, std::uint64_t& history, vt::RowTexts& rows)>;
struct EventHooks {
  // The terminal is starting; `replaced` is the context of the open
  // terminal of the same id it takes the place of (else null).
  std::function<EventContext(const TerminalInfo&, const EventContext& replaced, bool orchestrated)> opened;
  std::function<void(const EventContext&, const std::vector<osc::OutputEvent>& events,
                     const std::optional<std::string>& title)>
      output;
  std::function<void(const EventContext&, const TerminalInfo&, const std::vector<osc::OutputEvent>& events)> exited;
  std::function<void(const EventContext&, bool replaced)> closing;
  std::function<void(const EventContext&, const std::string& label)> relabeled;
  // One look of the watch loop at a live session.
  std::function<void(const EventContext&, const WatchSample&, const RowsReader&)> watch;
};
void set_event_hooks(EventHooks hooks);
// Told the id of every terminal that closes, after the event hooks; for the
// tables others keep per terminal. Listeners stay for the process's life.
void add_close_listener(std::function<void(const std::string& id)> listener);

// How the child's command is wrapped (a memory scope): the command to run
// and whether it was wrapped. None installed: the command runs as it is.
struct Wrapped {
  std::vector<std::string> argv;
  bool scoped = false;
};
using CommandWrapper =
    std::function<Wrapped(const std::vector<std::string>& argv, const std::string& description, const std::optional<ScopeOverride>&)>;
void set_command_wrapper(CommandWrapper wrap);
// Told when a scoped start failed and the plain command ran instead, and
// when a scoped terminal ended non-zero within two seconds of its start
// (its id, code and the screen text so far), which answers whether the
// scope itself could not be made. A seat's terminal then runs its plain
// command in its place (same terminal, seat and credentials; no end is
// told); another terminal ends as it did and the hook may open it again.
void set_scope_failure_hooks(std::function<void(const std::string& cause)> start_failed,
                             std::function<bool(const std::string& id, int code, const std::string& output)> early_exit);

// The program a terminal runs when the spec names none: the shell given,
// else $SHELL when it can be started, else /bin/sh.
std::string default_program(const std::optional<std::string>& shell);
// The service's current folder, else the home folder, else ".".
std::string default_cwd();
// "t-" and a version-7 UUID.
std::string new_terminal_id();
// The control plane's loopback address the children get ("http://127.0.0.1:P/api").
std::string api_base();

// Opens `id` (replacing an open terminal of that id) and returns its record.
Result<TerminalInfo, std::string> spawn_terminal(const std::string& id, SpawnSpec spec, bool is_run);
// Opens `id` again from the spec it was opened with.
Result<TerminalInfo, std::string> restart_terminal(const std::string& id);

std::optional<TerminalInfo> terminal_info(std::string_view id);
// Every terminal of the registry (no defined order).
std::vector<TerminalInfo> list_terminals();
std::string canonical_id(std::string_view id);
bool add_alias(const std::string& alias, const std::string& target);
std::uint64_t version();
// Waits until the registry's version differs from `seen` or `ms` pass; the version then.
std::uint64_t wait_changed(std::uint64_t seen, int ms);

// Writes all bytes to the program's input. A program that does not read
// fails the write after `deadline_ms` (10 s) without holding up others.
Result<void, std::string> write_input(std::string_view id, std::string_view bytes, int deadline_ms = 10000);
// A terminal the restore brought back held goes on as the person's first
// line would let it (its `held` cleared); true when it was held.
bool release_hold(std::string_view id);
void resize_terminal(std::string_view id, std::uint16_t cols, std::uint16_t rows);
bool set_label(std::string_view id, std::string label);
// The callback gets the exit code once: at once when it is known (or -1 for
// an unknown id, no waiter id), else from the wait thread.
std::optional<std::uint64_t> watch_exit(std::string_view id, std::function<void(std::int32_t)> callback);
void unwatch_exit(std::string_view id, std::uint64_t waiter);
// The subscriber gets every later output chunk, after a repaint of the
// screen with `history_rows` rows of history (without a screen: the
// backlog as it came, after a reset of the modes).
std::optional<std::uint64_t> attach_output(std::string_view id, std::function<void(std::string_view)> callback,
                                           std::uint64_t history_rows = 0);
void detach_output(std::string_view id, std::uint64_t subscriber);
// The terminal's output intake, for output the service itself puts into a
// terminal's stream (`live` false: synthetic, never reported as events):
// the replay buffer (the newest 4 MiB, cut to a clean start), the screen,
// the subscribers. Nothing for an unknown id.
void take_output(std::string_view id, std::string_view chunk, bool live);
// The replay buffer's limit of one terminal (4 MiB unless set); for
// measuring the intake against one that never trims.
void set_replay_limit(std::string_view id, std::uint64_t bytes);
// From now on the service answers the program's own queries (cursor
// position, device status...) whenever no subscriber is attached; false
// for an unknown id or a terminal without a screen.
bool answer_queries(std::string_view id);
std::int64_t last_activity(std::string_view id);
// The folder the terminal's program is in now: the folder of its last OSC 7
// report, else the current folder of the terminal's foreground process
// group, else the folder it was opened in. None for an unknown id.
std::optional<std::string> current_folder(std::string_view id);
// One look at every live session (the watch loop's pass): reads each
// session's exit, pid, last output and screen bytes, one lock at a time and
// without holding the registry, and hands them to the watch hook.
void sample_all(std::int64_t now_ms);
// The event context the session registered under `id` (or an alias of it)
// keeps, which holds what it is watched for; null for no such session.
EventContext watch_settings(std::string_view id);
// Closes the terminal: its program gets SIGHUP, and after 2 s (3 s for a run
// terminal) whatever is left of its session is killed.
void close_terminal(std::string_view id, bool replaced = false);
// Closes every terminal when the service stops: each program is hung up,
// and once they have ended (at most 2 s, 3 s with a run terminal) every
// process left in their sessions is killed. Returns when that is done.
void close_all();

// Runs `step` on the terminal's screen under its lock; false for an unknown
// id or a terminal without a screen.
bool with_grid_raw(std::string_view id, const std::function<void(grid::TerminalGrid&)>& step);
template <class F>
auto with_grid(std::string_view id, F&& step) -> std::optional<decltype(step(std::declval<grid::TerminalGrid&>()))> {
  std::optional<decltype(step(std::declval<grid::TerminalGrid&>()))> out;
  with_grid_raw(id, [&](grid::TerminalGrid& g) { out.emplace(step(g)); });
  return out;
}

// What a read of a terminal's screen copies under the screen's lock: the
// last `history` rows of the main screen's history followed by the visible
// rows, as text lines, with the screen's size, alternate-screen flag and
// cursor.
struct ScreenLines {
  std::vector<std::string> lines;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool alt_screen = false;
  std::uint64_t cursor_row = 0, cursor_col = 0;
  bool cursor_visible = true;
  bool wrap_pending = false;
};
// With `join_wrapped`, a row the terminal soft-wrapped is one line with the
// rows that continue it (also across the history's end). None for an
// unknown terminal or one that keeps no screen.
std::optional<ScreenLines> read_lines(std::string_view id, std::uint64_t history, bool join_wrapped);
// The texts of rows; with `join`, a soft-wrapped row is continued by the
// rows after it (a wrapped last row still ends a line).
std::vector<std::string> row_lines(const std::vector<vt::RowText>& rows, bool join);
// Whether the terminal's screen is in application cursor-key mode; false
// for an unknown terminal or one that keeps no screen.
bool app_cursor_mode(std::string_view id);

// The name of a signal ("SIGKILL").
std::string signal_name(int sig);

}  // namespace rez::pty
