/*
 * Keeps the process-wide map from agent name to seat, finds seats by name, terminal or session,
 * and turns what a seat's terminal and hooks show into status words and JSON answers. Whether a
 * seat is live is not stored: each check asks the terminal layer afresh, so an entry can outlast
 * its terminal until it is replaced or removed. Lookups copy entries out under the registry's lock
 * and ask about terminals only after releasing it. Stopping a seat takes the name's lock first and
 * the registry's lock inside it; code that needs both must keep that order.
 */
#include "seats/seats/seats.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "seats/seat_supervisor/seat_supervisor.hpp"
#include "seats/seats/task_link.hpp"
#include "governance/agent_grants/store.hpp"
#include "base/clock/clock.hpp"
#include "base/text/text.hpp"
#include "control/machine_token/machine_token.hpp"
#include "files/terminal_profiles/terminal_profiles.hpp"
#include "terminals/terminal_control/input.hpp"
#include "terminals/terminals/screen.hpp"
#include "base/random/random.hpp"

namespace rez::seats {

namespace {

// Readers share the lock, while inserting, erasing and setting a session take it alone. The
// transparent std::less<> lets find take a string_view without building a string.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, SeatEntry, std::less<>> entries;
};

Registry& registry() {
  // Never destroyed: an exit hook may still look a seat up while the process ends.
  static auto* r = new Registry;
  return *r;
}

// An absent value becomes JSON null, so the key stays in the answer and readers need not test for
// it.
json::Value opt(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

}  // namespace

std::optional<std::string> check_agent_name(std::string_view name) {
  auto ok = agent_grants::check_agent_name(name);
  if (ok) return std::nullopt;
  return std::move(ok.error().message);
}

void register_seat(SeatEntry e) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  // The key is copied out first because the next line moves the whole entry, its name included,
  // into the map.
  auto name = e.name;
  // A replaced entry is overwritten as a whole: a session id or grant id of the old one is gone
  // unless the new entry carries it.
  r.entries.insert_or_assign(std::move(name), std::move(e));
}

std::optional<SeatEntry> find_entry(std::string_view name) {
  auto& r = registry();
  std::shared_lock lk(r.mu);
  auto it = r.entries.find(name);
  if (it == r.entries.end()) return std::nullopt;
  // The copy is made while the lock is still held, so a later replace or forget cannot change what
  // the caller has.
  return it->second;
}

bool is_registered(std::string_view name) { return find_entry(name).has_value(); }

// An exited terminal may still be known to the terminal layer, so having its info is not enough:
// an exit code, even 0, means the seat is no longer live.
bool terminal_alive(const SeatEntry& e) {
  auto info = pty::terminal_info(e.terminal_id);
  return info && !info->exit_code;
}

// The answer holds for the moment of the check only; the terminal may end right after it, so
// callers must cope with a seat that has just gone.
std::optional<SeatEntry> find_live(std::string_view name) {
  auto e = find_entry(name);
  if (!e || !terminal_alive(*e)) return std::nullopt;
  return e;
}

bool is_live(std::string_view name) { return find_live(name).has_value(); }

std::vector<SeatEntry> list_entries() {
  std::vector<SeatEntry> out;
  {
    // The inner block releases the lock before the list is returned, and callers can then ask
    // about terminals without holding up the registry.
    auto& r = registry();
    std::shared_lock lk(r.mu);
    for (const auto& [_, e] : r.entries) out.push_back(e);
  }
  return out;  // the map keeps byte order
}

// Accepts the id as given or in its canonical form. Ended seats are passed over even when their id
// matches, so an old entry cannot answer for a terminal.
std::optional<SeatEntry> find_by_terminal(std::string_view ref) {
  const std::string canonical = pty::canonical_id(ref);
  for (auto& e : list_entries()) {
    if (!terminal_alive(e)) continue;
    if (e.terminal_id == ref || e.terminal_id == canonical) return e;
  }
  return std::nullopt;
}

bool set_session(std::string_view name, const std::string& session_id) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  auto it = r.entries.find(name);
  if (it == r.entries.end()) return false;
  it->second.session_id = session_id;
  return true;
}

std::optional<SeatEntry> find_by_session(std::string_view session_id) {
  // Without this, an empty id would match a seat whose session id was set to the empty string.
  // Seats with no session id never match, as an empty optional differs from any string.
  if (session_id.empty()) return std::nullopt;
  std::optional<SeatEntry> found;
  for (auto& e : list_entries()) {
    if (e.session_id != session_id) continue;
    if (terminal_alive(e)) return e;
    // Remembers the first ended match in name order and keeps looking for a live one. With "a"
    // ended and "b" live on the same session the answer is "b"; with both ended it is "a".
    if (!found) found = e;
  }
  return found;
}

std::vector<std::string> known_terminal_ids() {
  std::vector<std::string> ids;
  for (const auto& t : pty::list_terminals()) ids.push_back(t.id);
  for (const auto& e : list_entries())
    if (terminal_alive(e)) ids.push_back(e.terminal_id);
  // std::unique drops only neighbouring duplicates, so the sort must come first. A live seat's
  // terminal can come from both lists above.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Removes only the registry entry and leaves the terminal running; stop() is the call that closes
// both.
bool forget(std::string_view name) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  auto it = r.entries.find(name);
  if (it == r.entries.end()) return false;
  r.entries.erase(it);
  return true;
}

std::string_view status_name(SeatState s) { return agent_state::state_word(s); }

std::optional<std::string> state_name(std::string_view name) {
  auto e = find_live(name);
  if (!e) return std::nullopt;
  return std::string(status_name(classify_state(*e).state));
}

std::optional<std::string> state_name_or_done(std::string_view name) {
  auto e = find_entry(name);
  if (!e) return std::nullopt;
  // Here "done" means the terminal has ended. A living terminal whose agent is in the Done state
  // therefore reads "idle" below, and the two cases stay apart.
  if (!terminal_alive(*e)) return std::string("done");
  const auto s = classify_state(*e).state;
  return std::string(s == SeatState::Done ? "idle" : status_name(s));
}

// Names are spread over 64 locks by hash, so two different names may share one. A thread that
// holds one name's lock must not take another's, nor call stop(), which locks again: std::mutex is
// not recursive and the thread could wait for itself.
std::mutex& name_lock(std::string_view name) {
  static std::mutex locks[64];
  return locks[std::hash<std::string_view>{}(name) % 64];
}

bool stop(std::string_view name) {
  // Under the name's lock: a start of the name cannot register its new seat
  // between the close of the old terminal and the removal of the entry,
  // which would leave the new seat's program running without a seat.
  std::lock_guard one_name(name_lock(name));
  auto e = find_entry(name);
  if (!e) return false;
  // An end somebody asked for: the supervisor does not resume it.
  (void)seat_supervisor::note_stopped(name);
  // Read before the close, since afterwards the answer would be lost. The supervisor's note above
  // also precedes the close, so it is in place by the time the terminal ends.
  const bool live = terminal_alive(*e);
  // Tests for the terminal's info, not for liveness: a terminal that has exited but is still known
  // is closed as well, though stop() then returns false.
  if (pty::terminal_info(e->terminal_id)) pty::close_terminal(e->terminal_id);
  terminal_holders::forget(e->terminal_id);
  forget(name);
  return live;
}

// ---- status ----------------------------------------------------------------

std::string_view source_name(agent_state::Source s) {
  // Two words differ from their enum names: Terminal reads "osc" and Silence reads "stall". The
  // return after the switch covers a value outside the enumerators.
  switch (s) {
    case agent_state::Source::Hook: return "hook";
    case agent_state::Source::Terminal: return "osc";
    case agent_state::Source::Screen: return "screen";
    case agent_state::Source::Silence: return "stall";
    case agent_state::Source::None: return "none";
  }
  return "none";
}

namespace {

// The agent's hooks first, then the terminal's own evidence. The unknown
// status for no such terminal.
AgentStatus classify_terminal(const std::string& id, const std::string& kind,
                              const std::optional<std::string>& session_id) {
  auto r = agent_state::classify(id, kind, agent_state::reported_hook(session_id));
  AgentStatus s;
  if (!r) return s;
  s.state = r->state;
  s.source = r->source;
  s.rank = r->confidence;
  s.needs_you = r->blocked;
  s.evidence_age_ms = r->age_ms;
  // The prompt and the hook's detail are copied only for the Blocked state, so in any other state
  // both fields stay empty.
  if (r->state == SeatState::Blocked) {
    s.blocked_by = r->prompt;
    s.blocked_prompt = r->hook_detail;
  }
  return s;
}
}  // namespace

AgentStatus classify_state(const SeatEntry& e) { return classify_terminal(e.terminal_id, e.agent, e.session_id); }

void put_status_fields(json::Object& o, const AgentStatus& s) {
  // The same word goes out under a snake_case and a camelCase key; a change to one must be made to
  // both, and state_of() reads the first.
  const std::string word(status_name(s.state));
  o.push_back("agent_status", word);
  o.push_back("agentStatus", word);
  o.push_back("source", std::string(source_name(s.source)));
  o.push_back("rank", static_cast<std::uint64_t>(s.rank));
  o.push_back("needsYou", s.needs_you);
  o.push_back("evidenceAgeMs", s.evidence_age_ms);
}

json::Value status_json(const SeatEntry& e) {
  // Classified once, so the state word and the blocked fields added at the end come from the same
  // reading even if the agent moves on meanwhile.
  const auto s = classify_state(e);
  json::Object o;
  // 20 is the most members this answer can have: 10 pushed directly, 6 status fields, task and
  // coordinator, and the 2 blocked fields.
  o.members().reserve(20);
  o.push_back("name", e.name);
  o.push_back("agent", e.agent);
  o.push_back("pane_id", e.terminal_id);
  o.push_back("paneId", e.terminal_id);
  o.push_back("terminalId", e.terminal_id);
  o.push_back("workspace_id", opt(e.project));
  o.push_back("project", opt(e.project));
  o.push_back("view", opt(e.view));
  o.push_back("cwd", e.cwd);
  o.push_back("sessionId", opt(e.session_id));
  put_status_fields(o, s);
  // Task and coordinator live with the terminal, not in the registry entry, so they are left out,
  // not null, once the terminal's info is gone.
  if (auto info = pty::terminal_info(e.terminal_id); info && info->seat) {
    const auto& meta = *info->seat;
    if (meta.task) o.push_back("task", task_link_json(SeatTask{meta.task->project, meta.task->id}));
    if (meta.coordinator) o.push_back("coordinator", *meta.coordinator);
  }
  if (s.state == SeatState::Blocked) {
    if (s.blocked_by) o.push_back("blocked_by", *s.blocked_by);
    if (s.blocked_prompt) o.push_back("blocked_prompt", *s.blocked_prompt);
  }
  return json::Value(std::move(o));
}

// Answers for live seats only, whereas list_json() also reports entries whose terminal has ended.
std::optional<json::Value> find_status(std::string_view name) {
  auto e = find_live(name);
  if (!e) return std::nullopt;
  return status_json(*e);
}

json::Array list_json() {
  json::Array out;
  for (const auto& e : list_entries()) out.push_back(status_json(e));
  return out;
}

std::string state_of(const json::Value& status) {
  // Anything that is no object, or whose agent_status is missing or no string, reads "unknown".
  const auto* v = status.is_object() ? status.find("agent_status") : nullptr;
  return v && v->is_string() ? v->as_string() : std::string("unknown");
}

json::Value pane_json(const pty::TerminalInfo& t) {
  json::Object o;
  o.push_back("pane_id", t.id);
  o.push_back("terminal_id", t.id);
  o.push_back("cwd", t.cwd);
  o.push_back("tabId", opt(t.tab_id));
  o.push_back("project", opt(t.project_id));
  o.push_back("worktree", opt(t.worktree));
  o.push_back("profile", opt(t.profile));
  o.push_back("command", t.command);
  // Tests whether a code is present, not its value: a program that ended with 0 gives 0, and null
  // means it has not ended.
  o.push_back("exitCode", t.exit_code ? json::Value(static_cast<std::int64_t>(*t.exit_code)) : json::Value(nullptr));
  o.push_back("slot", opt(t.slot));
  o.push_back("isRun", t.is_run);
  o.push_back("held", t.held);
  o.push_back("restored", t.restored);
  o.push_back("startedAt", t.started_at);
  if (t.seat) o.push_back("agent", t.seat->name);
  if (t.agent) o.push_back("agentKind", t.agent->kind);
  // An exited terminal gets no status fields at all, so a reader of the pane list must allow for
  // their absence.
  if (t.agent && !t.exit_code) {
    // The hooks of the seat on this terminal, else of the session it was opened for.
    auto session = t.agent->conversation_id;
    // A seat without a session id does not clear the one from the terminal's own agent; that
    // conversation id then stays in use.
    if (auto seat = find_by_terminal(t.id); seat && seat->session_id) session = seat->session_id;
    put_status_fields(o, classify_terminal(t.id, t.agent->kind, session));
  }
  return json::Value(std::move(o));
}

std::vector<std::string> profile_ids() {
  std::vector<std::string> out;
  for (auto& p : terminal_profiles::load_catalogue())
    if (terminal_profiles::resolve_program(p)) out.push_back(p);
  return out;
}

// ---- screen reads ----------------------------------------------------------

std::string read_screen_text(const SeatEntry& e, std::string_view source, std::optional<std::uint32_t> lines) {
  auto parsed = terminals::parse_read_mode(source);
  const auto src = parsed ? *parsed : terminals::ReadSource::Detection;
  // A count from the caller wins. Otherwise the source as resolved above decides, so an unknown
  // source with no count reads as Detection with 60 lines.
  const std::uint64_t n = lines ? *lines : (src == terminals::ReadSource::Detection ? 60 : 200);
  auto read = terminals::read_pane_text(e.terminal_id, src, n);
  return read ? read->text : std::string();
}

Result<json::Value, std::string> screen_answer(const SeatEntry& e, std::string_view source,
                                               std::optional<std::uint32_t> lines) {
  // Stricter than read_screen_text(): a source that does not parse is returned as an error here
  // instead of falling back to Detection.
  auto parsed = terminals::parse_read_mode(source);
  if (!parsed) return std::unexpected(parsed.error());
  json::Object o;
  o.push_back("source", std::string(terminals::source_name(*parsed)));
  o.push_back("text", read_screen_text(e, terminals::source_name(*parsed), lines));
  o.push_back("fellBack", false);
  o.push_back("from", "daemon");
  return json::Value(std::move(o));
}

// ---- ids -------------------------------------------------------------------

std::string new_uuid_v4(const std::function<bool(unsigned char*, std::size_t)>& fill) {
  // Shared by all calls in the process and atomic, so calls on different threads get different
  // numbers.
  static std::atomic<std::uint64_t> counter{0};
  unsigned char b[16] = {};
  bool filled = false;
  if (fill) {
    filled = fill(b, sizeof b);
  } else {
    try {
      const auto bytes = machine_token::random_bytes(sizeof b);
      std::memcpy(b, bytes.data(), sizeof b);
      filled = true;
    } catch (const std::exception&) {
      filled = false;  // the fallback below stands in
    }
  }
  if (!filled) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 counts as 0. The 128-bit type is needed because the loop shifts by
    // up to 120 bits, which is undefined for a 64-bit value.
    unsigned __int128 v = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
    // Assigns all 16 bytes, so whatever a failed fill had already written is discarded.
    for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    const auto pid = static_cast<std::uint32_t>(::getpid());
    // Mixes the process id into bytes 0 to 3, so that two processes reading the same time still
    // tend to differ.
    for (int i = 0; i < 4; ++i) b[i] ^= static_cast<unsigned char>(pid >> (8 * i));
    const std::uint64_t c = counter.fetch_add(1);
    // Mixes the counter into bytes 8 to 15, where the time left zeros, so calls within one clock
    // tick differ: the first fallback has 0 in byte 8, the second 1.
    for (int i = 0; i < 8; ++i) b[8 + i] ^= static_cast<unsigned char>(c >> (8 * i));
  }
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), b, sizeof b);
  return random::uuid_text(bytes);
}

}  // namespace rez::seats
