#pragma once
// The loop registry: the one process-wide table of the named background
// work the process runs and how each piece stands. It only records; it
// never starts, stops or restarts anything.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::loops {

enum class LoopKind : std::uint8_t { Loop = 0, Once = 1 };
enum class LoopState : std::uint8_t { Running = 0, Done = 1, Idle = 2, Exited = 3, Failed = 4 };

std::string_view kind_text(LoopKind k);
std::string_view state_text(LoopState s);

struct LoopEntry {
  std::string name;
  LoopKind kind = LoopKind::Loop;
  LoopState state = LoopState::Running;
  std::int64_t since = 0;  // Unix seconds of the last change; 0 before 1970
  std::uint32_t restarts = 0;
  std::optional<std::string> detail;  // what the person should know of this row
};

// Enters or updates the row of name (state, kind and since; restarts kept;
// the detail replaced by the one given, none by default).
void set_state(std::string_view name, LoopKind kind, LoopState state, std::optional<std::string> detail = std::nullopt);
// One more restart: restarts + 1, state running, since now; nothing for an
// unknown name.
void note_restart(std::string_view name);
// True while every row is running, done or idle (also when empty).
bool all_ok();
// A copy of the rows in the order their names were first entered.
std::vector<LoopEntry> rows();

// The registry as the health route shows it: one object per row
// (name, kind, state, since, restarts, and detail when it has one), then the remote-listener object
// (name, kind, state, detail) built from the remote listener's address.
json::Value snapshot();
json::Value snapshot_with(const std::vector<LoopEntry>& rows, const std::optional<std::string>& remote_addr);

// Changes whenever a row is entered or changed.
std::uint64_t version();

// Tests only: forget every row.
void reset_for_tests();

class StateGuard;

// The state a loop's row ends in: failed when the work panicked, done when
// it finished and is a one-shot job, exited otherwise (a loop that returned,
// or work dropped before it finished, whatever its kind).
LoopState end_state(LoopKind kind, bool finished, bool panicked);
// What a guard does when it goes: the end state and the kind into the row.
void end_guard(const StateGuard& guard);

// The per-task state guard: when it goes, end_guard writes the row's final
// state; the work panicked when fail() was called or the guard goes while an
// exception thrown after it was made unwinds the stack.
class StateGuard {
 public:
  StateGuard(std::string name, LoopKind kind);
  ~StateGuard();
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;
  void set_finished() { finished_ = true; }
  void fail() { failed_ = true; }
  // Writes nothing when it goes (the runner keeps the row as it set it).
  void disarm() { armed_ = false; }

 private:
  friend void end_guard(const StateGuard& guard);
  std::string name_;
  LoopKind kind_;
  bool finished_ = false;
  bool failed_ = false;
  bool armed_ = true;
  int uncaught_;
};

}  // namespace rez::loops
