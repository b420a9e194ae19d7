#pragma once
// Agent seats: an agent program running under a name of its own in a
// terminal the service opened for it ("seat-<name>"). One process-wide
// registry maps each agent name to its seat; a seat is live while its
// terminal exists and has not exited. Every lookup hands out a copy.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "terminals/agent_state/agent_state.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::seats {

using agent_state::SeatState;

struct SeatEntry {
  std::string name;
  std::string terminal_id;
  std::string agent;  // the agent kind ("claude", "codex")
  std::string cwd;
  std::optional<std::string> project, view, session_id;
  // The agent grant the seat runs under, by id (a hand-off narrows its
  // successor's grant from it); its terminal's seat holds only its scope.
  std::optional<std::string> grant_id;
};

// None when `name` is a usable agent name, else the sentence why not.
std::optional<std::string> check_agent_name(std::string_view name);

// Inserts (or replaces) the entry of its name.
void register_seat(SeatEntry e);
bool is_registered(std::string_view name);
// The entry, live or not.
std::optional<SeatEntry> find_entry(std::string_view name);
std::optional<SeatEntry> find_live(std::string_view name);
bool is_live(std::string_view name);
bool terminal_alive(const SeatEntry& e);
std::optional<SeatEntry> find_by_terminal(std::string_view ref);
// The agent program's own session id of a registered seat, as its hooks
// report it; false for no such seat.
bool set_session(std::string_view name, const std::string& session_id);
// The seat that runs the agent session (a live one first).
std::optional<SeatEntry> find_by_session(std::string_view session_id);
// Every entry, live or not, by name (byte order).
std::vector<SeatEntry> list_entries();
// The terminal ids the process knows (its terminals and the live seats'), sorted, unique.
std::vector<std::string> known_terminal_ids();
// Removes the entry; false when there was none.
bool forget(std::string_view name);

// The status name of the live seat's state.
std::optional<std::string> state_name(std::string_view name);
// While the terminal lives its seat-state name (done reads "idle"); "done"
// once it has ended; none for no such seat.
std::optional<std::string> state_name_or_done(std::string_view name);
std::string_view status_name(SeatState s);

// Starts and stops of one name are serialised through this lock; names
// share one of a fixed set of locks, so no request can make the set grow.
std::mutex& name_lock(std::string_view name);

// Closes the seat's terminal and removes its entry; whether its terminal
// was live (false, closing nothing, for no such seat).
bool stop(std::string_view name);

// ---- status ----------------------------------------------------------------

struct AgentStatus {
  std::optional<std::string> blocked_by;
  std::optional<std::string> blocked_prompt;
  std::int64_t evidence_age_ms = 0;
  bool needs_you = false;
  SeatState state = SeatState::Unknown;
  agent_state::Source source = agent_state::Source::None;
  std::uint8_t rank = 0;
};
std::string_view source_name(agent_state::Source s);
AgentStatus classify_state(const SeatEntry& e);
// agent_status, agentStatus, source, rank, needsYou, evidenceAgeMs, appended to `o`.
void put_status_fields(json::Object& o, const AgentStatus& s);
json::Value status_json(const SeatEntry& e);
std::optional<json::Value> find_status(std::string_view name);
// The status of every entry, by name.
json::Array list_json();
// The state a status answer carries ("unknown" when it has none).
std::string state_of(const json::Value& status);

// The terminal row of the pane list.
json::Value pane_json(const pty::TerminalInfo& t);
// The profile ids a seat start accepts, in catalogue order.
std::vector<std::string> profile_ids();

// ---- screen reads ----------------------------------------------------------

// The seat's screen as text ("detection" when the source does not parse;
// 60 lines for it, else 200; a given count is kept within 1 to 100,000);
// empty when nothing could be read.
std::string read_screen_text(const SeatEntry& e, std::string_view source, std::optional<std::uint32_t> lines);
// {"source", "text", "fellBack": false, "from": "daemon"}, or the source's sentence.
Result<json::Value, std::string> screen_answer(const SeatEntry& e, std::string_view source,
                                               std::optional<std::uint32_t> lines);

// ---- ids -------------------------------------------------------------------

// A random version-4 UUID; `fill` (tests) stands for the system source and
// may fail, and then the time, the process id and a counter stand in.
std::string new_uuid_v4(const std::function<bool(unsigned char*, std::size_t)>& fill = {});

}  // namespace rez::seats
