#pragma once
// The "agent-state" loop: once a second it looks whether the terminal
// registry holds a session or has changed; when it has, one job on the
// blocking pool works out the agent state of every agent session, and a
// change of any of them, or fresh output (told at most every 15 s), is
// announced as a change of "sessions" on the change bus, so whoever follows
// the bus refreshes its session lists. Brings in Asio: only the service's
// start-up includes it.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/loops/supervise.hpp"
#include "terminals/agent_state/agent_state.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::agent_state {

inline constexpr std::int64_t kLoopPeriodMs = 1000;
inline constexpr std::int64_t kActivityToldEveryMs = 15000;

// One session's agent state as the loop compares it.
struct SessionState {
  SeatState state = SeatState::Unknown;
  bool blocked = false;
  bool operator==(const SessionState&) const = default;
};

// What the loop and its job share, touched only under `mu`: the states last
// worked out, the registry's version then, the newest output stamp told so
// far (Unix ms, only grows) and when it was told.
struct LoopRecord {
  std::mutex mu;
  std::map<std::string, SessionState> states;
  std::uint64_t generation = 0;
  std::int64_t activity = 0;
  std::int64_t activity_told_at = 0;
};

// The agent state of a terminal session, from its hooks and its screen;
// none for a terminal without an agent program.
std::optional<SessionState> session_state(const pty::TerminalInfo& info);
// True when there is nothing to look at: no session in the registry, none
// known and the registry unchanged since the last pass.
bool nothing_to_do(LoopRecord& r);
// Fresh output of the live terminals (those not exited): their newest
// output stamp when it is newer than `stamp` and at least `interval_ms`
// have passed since `told_at`, both then moved to it and to now; else none.
std::optional<std::int64_t> note_terminal_activity(const std::vector<pty::TerminalInfo>& terminals, std::int64_t& stamp,
                                                   std::int64_t& told_at, std::int64_t now_ms, std::int64_t interval_ms);

// One pass (a blocking job, under the record's lock): every session's state
// worked out and the newest output stamp taken; true when a state or the
// registry changed, or output newer than the last told came at least 15 s
// after it was told.
bool pass(LoopRecord& r, std::int64_t now_ms);

// The loop's body: a pass a second after its start and a second after each
// pass, each announced when it says so, until `stopped` answers true. A pass
// that fails announces nothing; the loop goes on.
boost::asio::awaitable<void> run(loops::Timing timing, std::function<bool()> stopped);
// The body as the service runs it: real time, until the process's stop.
loops::Body loop_body();
// Passes that ran as a job since the process started.
std::uint64_t jobs_run();

}  // namespace rez::agent_state
