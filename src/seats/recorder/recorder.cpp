/*
 * Collects seat ends, hook events and done reports into one bounded in-memory queue and keeps the
 * tables that decide which sessions still need a record. A seat end first registers a waiter under
 * its session key, then queues its event and wakes the loop; the loop drains with take_queue and
 * answers through complete_waiters with the same key text. Queue, waiters and wake signal each
 * have their own mutex, while the table functions take a Tables reference and lock nothing
 * themselves, so t.m is the caller's concern.
 */
#include "seats/recorder/recorder.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "seats/recorder/tables.hpp"
#include "seats/work_record/work_record.hpp"
#include "base/clock/clock.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"

namespace rez::recorder {

std::string EndReason::text() const {
  switch (kind) {
    case Kind::Handoff: return "handoff";
    case Kind::Retired: return "retired";
    case Kind::Closed: return "closed:" + closed_by;
    // An exit code of 0 still counts as a code: it gives "exited:0", and only a missing one gives
    // plain "exited".
    case Kind::Exited: return code ? "exited:" + std::to_string(*code) : std::string("exited");
  }
  return "exited";
}

RunRecord build(std::string name, std::string agent, std::string tab_id, std::string cwd,
                std::optional<std::string> session_id, std::optional<std::string> project,
                std::optional<pty::TerminalInfo> terminal, EndReason reason) {
  // Positional initialisation: the values must follow the member order of RunRecord, the last
  // being ended_at. Members after it keep their defaults.
  RunRecord r{std::move(name),    std::move(agent),    std::move(tab_id), std::move(cwd),
              std::move(session_id), std::move(project), std::move(terminal), std::move(reason),
              clock::now_unix_ms()};
  // Reads r.terminal because the parameter has been moved from. A start of 0 or less counts as
  // unknown and leaves started_at empty.
  if (r.terminal && r.terminal->started_at > 0) r.started_at = r.terminal->started_at;
  return r;
}

bool session_text_ok(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  // Taking unsigned char with explicit ranges keeps the test independent of the locale; bytes of
  // 0x80 and above are refused.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

SessionKey seat_session_key(const RunRecord& run) {
  // cli_session is empty when the program never reported the id, so such a run falls through to
  // the seat key even if session_id is set.
  if (auto s = run.cli_session(); s && session_text_ok(*s)) return {run.agent, *s};
  std::string seat = "seat-" + run.name;
  // The start time keeps runs of one seat name apart: name "a1" started at 1700 gives
  // "seat-a1-1700". Without it, runs of that name share a key, and so a record id.
  if (run.started_at) seat += "-" + std::to_string(*run.started_at);
  return {"rez", work_record::safe_name(seat)};
}

std::string seat_record_id(const RunRecord& run) {
  const auto key = seat_session_key(run);
  return work_record::make_id(key.agent, key.session);
}

std::string agent_of_program(std::string_view name) {
  if (name == "antigravity") return "agy";
  if (name == "codex") return "codex";
  return "claude";
}

// ---- the switch ---------------------------------------------------------------------

namespace {
std::atomic<bool> g_running{false};
}

// Unset or invalid UTF-8 leaves the recorder on. The match is case-sensitive: " off " turns it
// off, "OFF" does not.
bool enabled() {
  auto v = paths::env_raw("REZ_RECORDER");
  if (!v || !text::valid_utf8(*v)) return true;
  const std::string_view t = text::trim(*v);
  return !(t == "0" || t == "no" || t == "off" || t == "false");
}

bool running() { return g_running.load(); }
void set_running() { g_running.store(true); }

// ---- the queue, the waiters and the wake signal --------------------------------------

namespace {

struct Queue {
  std::mutex m;
  std::deque<RecorderEvent> events;
};
// Allocated once and never destroyed, so a thread still running during process exit cannot touch a
// dead mutex. The waiters, wake signal and tables do the same.
Queue& queue() {
  static Queue* q = new Queue();
  return *q;
}

struct Waiters {
  std::mutex m;
  std::map<std::string, std::vector<std::promise<bool>>> by_key;
};
Waiters& waiters() {
  static Waiters* w = new Waiters();
  return *w;
}

struct Wake {
  std::mutex m;
  std::condition_variable cv;
  bool pending = false;
};
Wake& wake_signal() {
  static Wake* w = new Wake();
  return *w;
}

}  // namespace

void enqueue(RecorderEvent e) {
  // Read before the event is moved into the queue below.
  const bool seat = e.kind == RecorderEvent::Kind::SeatEnded;
  {
    auto& q = queue();
    std::lock_guard lk(q.m);
    if (q.events.size() >= kQueueCap) {
      // Events are appended at the back, so the first hook stop found is the oldest. Other kinds
      // are never dropped: with no hook stop to remove, they are added even past kQueueCap.
      auto stop = std::find_if(q.events.begin(), q.events.end(),
                               [](const RecorderEvent& x) { return x.kind == RecorderEvent::Kind::HookStop; });
      if (stop != q.events.end())
        q.events.erase(stop);
      else if (e.kind == RecorderEvent::Kind::HookStop)
        return;
    }
    q.events.push_back(std::move(e));
  }
  // Called after the queue's lock is released, so the woken loop does not block on it.
  if (seat) wake();
}

std::vector<RecorderEvent> take_queue() {
  auto& q = queue();
  std::lock_guard lk(q.m);
  std::vector<RecorderEvent> out(std::make_move_iterator(q.events.begin()), std::make_move_iterator(q.events.end()));
  q.events.clear();
  return out;
}

std::size_t queued() {
  auto& q = queue();
  std::lock_guard lk(q.m);
  return q.events.size();
}

std::optional<std::future<bool>> seat_ended(const RunRecord& run) {
  const auto key = seat_session_key(run);
  std::optional<std::future<bool>> receiver;
  // The waiter goes in before the event is queued; the other way round, the loop could finish the
  // run before anyone was registered and the future would stay unanswered. The event is queued
  // even when no receiver is given.
  if (running()) {
    auto& w = waiters();
    std::lock_guard lk(w.m);
    const std::string k = key.text();
    // The cap counts keys, not promises: a key already waited on takes further waiters when the
    // map is full.
    if (w.by_key.size() < kWaiterKeys || w.by_key.contains(k)) {
      std::promise<bool> p;
      receiver = p.get_future();
      w.by_key[k].push_back(std::move(p));
    }
  }
  RecorderEvent e;
  e.kind = RecorderEvent::Kind::SeatEnded;
  e.agent = key.agent;
  e.session = key.session;
  e.at = clock::now_unix_ms();
  e.seat = run;
  enqueue(std::move(e));
  return receiver;
}

void complete_waiters(const std::string& key, bool handled) {
  std::vector<std::promise<bool>> list;
  {
    auto& w = waiters();
    std::lock_guard lk(w.m);
    auto it = w.by_key.find(key);
    if (it == w.by_key.end()) return;
    // The list is taken out under the lock and answered after it, so threads resumed by set_value
    // do not contend for it. Erasing the key means each promise is set once.
    list = std::move(it->second);
    w.by_key.erase(it);
  }
  for (auto& p : list) p.set_value(handled);
}

namespace {

// The second spelling is tried only when the first is absent; a first one of the wrong type is not
// replaced by it.
const json::Value* either(const json::Value& body, std::string_view a, std::string_view b) {
  const auto* o = body.get_object();
  if (!o) return nullptr;
  if (const auto* v = o->find(a)) return v;
  return o->find(b);
}

// Session may be null when only the verdict matters, as in ends_turn; it is written only when the
// event is one of the two kinds.
std::optional<RecorderEvent::Kind> hook_kind(const json::Value& body, std::string* session) {
  const auto* s = either(body, "session_id", "sessionId");
  const auto* n = either(body, "hook_event_name", "hookEventName");
  if (!s || !n || !s->is_string() || !n->is_string() || !session_text_ok(s->as_string())) return std::nullopt;
  std::optional<RecorderEvent::Kind> kind;
  if (n->as_string() == "SessionEnd") kind = RecorderEvent::Kind::HookSessionEnd;
  if (n->as_string() == "Stop") kind = RecorderEvent::Kind::HookStop;
  if (kind && session) *session = s->as_string();
  return kind;
}

}  // namespace

bool ends_turn(const json::Value& body) { return hook_kind(body, nullptr).has_value(); }

void hook_event(const json::Value& body) {
  std::string session;
  auto kind = hook_kind(body, &session);
  if (!kind) return;
  RecorderEvent e;
  e.kind = *kind;
  e.agent = "claude";
  e.session = std::move(session);
  e.at = clock::now_unix_ms();
  enqueue(std::move(e));
}

void queue_done_report(std::string agent, std::optional<std::string> session, RunReport report) {
  // Built before the report is moved into the event. It passes through safe_name in both cases, a
  // given session included.
  std::string s = session ? *session : report.project + "-" + report.seat + "-" + report.key;
  RecorderEvent e;
  e.kind = RecorderEvent::Kind::DoneReport;
  e.agent = std::move(agent);
  e.session = work_record::safe_name(s);
  e.at = clock::now_unix_ms();
  e.report = std::move(report);
  enqueue(std::move(e));
}

void wake() {
  auto& w = wake_signal();
  {
    std::lock_guard lk(w.m);
    // The flag keeps a wake sent while nobody waits. Several wakes before the next wait merge into
    // one, so a woken loop should drain the whole queue.
    w.pending = true;
  }
  w.cv.notify_one();
}

bool wait_for_wake(std::int64_t ms) {
  auto& w = wake_signal();
  std::unique_lock lk(w.m);
  // The predicate returns at once when a wake is already pending and ignores spurious wakeups.
  const bool woken = w.cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return w.pending; });
  w.pending = false;
  return woken;
}

Written record_run(const RunRecord& run) {
  (void)seat_ended(run);
  // Tells that the recorder is running, not that the record has been written; the future from
  // seat_ended is dropped without waiting.
  return Written{running()};
}

// ---- tables ------------------------------------------------------------------------------

Tables& tables() {
  static Tables* t = new Tables();
  return *t;
}

void remember_recorded(Tables& t, const std::string& agent, const std::string& session, std::int64_t at) {
  if (t.recorded.size() >= kRecordedCap) {
    std::vector<std::int64_t> times;
    times.reserve(t.recorded.size());
    for (const auto& [k, v] : t.recorded) times.push_back(v);
    std::sort(times.begin(), times.end());
    // Drops roughly the oldest quarter in one go, so the sort is not repeated on each insert. With
    // 8 distinct times the threshold is index 2 and three entries go; entries tied with the
    // threshold go too.
    const std::int64_t threshold = times[times.size() / 4];
    std::erase_if(t.recorded, [&](const auto& kv) { return kv.second <= threshold; });
  }
  t.recorded[SessionKey{agent, session}.text()] = at;
}

// Finds or creates the session's entry. The returned reference lasts until that entry is erased,
// which a later call at the cap may do.
PendingSession& pending_entry(Tables& t, const std::string& agent, const std::string& session, std::int64_t at) {
  const std::string key = SessionKey{agent, session}.text();
  if (!t.pending.contains(key) && t.pending.size() >= kPendingCap) {
    auto victim = t.pending.begin();
    auto rank = [](const PendingSession& p) {
      // The lowest rank is evicted: entries with neither seat end nor done report go first, then
      // those lower in ended, then the longest unseen.
      return std::make_tuple(p.seat_end.has_value() || p.done_report.has_value(), p.ended, p.last_seen);
    };
    for (auto it = t.pending.begin(); it != t.pending.end(); ++it)
      if (rank(it->second) < rank(victim->second)) victim = it;
    t.pending.erase(victim);
  }
  auto [it, fresh] = t.pending.try_emplace(key);
  if (fresh) {
    it->second.agent = agent;
    it->second.session = session;
    it->second.last_seen = at;
  }
  // Events may arrive out of order; last_seen never moves back.
  it->second.last_seen = std::max(it->second.last_seen, at);
  return it->second;
}

void touch_pending(Tables& t, const std::string& agent, const std::string& session, std::int64_t at) {
  if (!session_text_ok(session)) return;
  const std::string key = SessionKey{agent, session}.text();
  // An event no newer than the recorded time is already covered and opens no new entry: recorded
  // at 500, one at 400 is ignored and one at 600 is taken. A session still pending is updated
  // regardless.
  if (auto r = t.recorded.find(key); r != t.recorded.end() && r->second >= at && !t.pending.contains(key)) return;
  (void)pending_entry(t, agent, session, at);
}

bool retry_later(Tables& t, PendingSession entry, std::int64_t now, std::int64_t delay) {
  ++entry.attempts;
  if (!entry.first_attempt_at) entry.first_attempt_at = now;
  const std::int64_t since = now > *entry.first_attempt_at ? now - *entry.first_attempt_at : 0;
  // Gives up on the sixth failure or an hour after the first; false means nothing was put back
  // into the table.
  if (entry.attempts > 5 || since >= 3'600'000) return false;
  entry.next_attempt_at = now + delay;
  const std::string key = SessionKey{entry.agent, entry.session}.text();
  if (auto it = t.pending.find(key); it != t.pending.end()) {
    // The session may have become pending again during the attempt. Only the retry fields are
    // copied, so what arrived meanwhile is kept.
    it->second.attempts = entry.attempts;
    it->second.first_attempt_at = entry.first_attempt_at;
    it->second.next_attempt_at = entry.next_attempt_at;
  } else {
    t.pending.emplace(key, std::move(entry));
  }
  return true;
}

// Doubles from one minute: 0 attempts give 1 minute, 4 give 16, and 5 or more would give 32 but
// are capped at 30. Limiting the shift also prevents overflow.
std::int64_t retry_delay(std::uint32_t attempts) {
  const std::int64_t d = std::int64_t{60'000} << std::min<std::uint32_t>(attempts, 5);
  return std::min<std::int64_t>(d, 1'800'000);
}

void reset_for_tests() {
  (void)take_queue();
  {
    auto& w = waiters();
    std::lock_guard lk(w.m);
    // Destroying unanswered promises makes their futures throw broken_promise on get.
    w.by_key.clear();
  }
  auto& t = tables();
  std::lock_guard lk(t.m);
  t.recorded.clear();
  t.pending.clear();
}

}  // namespace rez::recorder
