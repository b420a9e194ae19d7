#include "orchestration/loopguard/monitor.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "orchestration/loopguard/files.hpp"
#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "service/logs/logs.hpp"

namespace rez::loopguard {

namespace {

constexpr std::uint64_t kStaleMs = 21'600'000;
constexpr std::size_t kMostTurns = 64;
constexpr std::size_t kMostKeys = 60;
constexpr std::size_t kRecentKept = 14;
constexpr std::size_t kMostSamples = 100;

const char* const kDefaultSuggestion =
    "Step back: re-read the last error, check the assumption behind the repeated action, and try a different "
    "approach before repeating it.";

// The writes of the state, one at a time: when the last began, whether
// one is under way, and the number of the last save asked for whose state
// is on disk. A write is made with the lock let go, so the callers whose
// change it took are told as soon as it is done, not after whichever
// write next holds the lock.
struct SaveClock {
  std::mutex m;
  std::condition_variable done;
  bool writing = false;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now() - std::chrono::seconds(60);
  // `last` as read without the lock: the clock only moves on, so a caller
  // that may skip and sees it recent skips without waiting for a write
  // under way, as it would once it held the lock.
  std::atomic<std::chrono::steady_clock::rep> last_seen{last.time_since_epoch().count()};
  std::uint64_t written = 0;
};

// A write began less than three whole seconds ago: a prompt or a tool call
// leaves its change to a later write.
bool save_clock_recent(std::chrono::steady_clock::time_point last, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - last).count() <= 2;
}

// Saves asked for so far: each caller's number is taken after its change.
std::atomic<std::uint64_t> g_saves_asked{0};
SaveClock& save_clock() {
  static SaveClock* c = new SaveClock();
  return *c;
}

bool progress(const TurnState& t) { return t.last_verify_ok == true && t.last_verify_at >= t.last_edit_at; }

// The entry with the highest count; among equal counts the key that sorts last.
const std::pair<const std::string, std::uint32_t>* monitor_top(const std::map<std::string, std::uint32_t>& m) {
  const std::pair<const std::string, std::uint32_t>* best = nullptr;
  for (const auto& e : m)
    if (!best || e.second >= best->second) best = &e;
  return best;
}

// What an event leaves to do outside the lock. The copies of the turn are
// made only when there is such work: held in place, the four would be
// cleared with every event, at more cost than the rest of its counting.
struct Work {
  std::unique_ptr<std::pair<TurnState, Notice>> judge;
  double threshold = 0;
  std::unique_ptr<std::pair<TurnState, std::string>> notice;
  std::unique_ptr<TurnState> backstop_copy, redirect_copy;
  std::optional<std::string> text;
};

// The repository of a working folder, looked up again at most every two
// seconds: a session opens a turn with every prompt, in the same folder.
struct RepoCache {
  std::mutex m;
  std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>, std::less<>> held;
};
std::string monitor_repo_of(const std::string& cwd) {
  static RepoCache* c = new RepoCache();
  const auto now = coarse_now();
  {
    std::lock_guard lk(c->m);
    if (auto it = c->held.find(cwd); it != c->held.end() && now - it->second.second < std::chrono::seconds(2))
      return it->second.first;
  }
  std::string repo = repo_root(cwd);
  std::lock_guard lk(c->m);
  if (c->held.size() >= kMostTurns) c->held.clear();
  c->held.insert_or_assign(cwd, std::pair(repo, now));
  return repo;
}

// The repository, found from the folder, is looked up by the caller: a
// prompt's before it takes the state lock.
void open_turn(Guarded& g, const HookObservation& o, const TurnContext& cx, std::uint64_t now, std::string repo) {
  TurnsFile& st = g.state;
  auto it = st.turns.find(o.session);
  const std::uint32_t n = it == st.turns.end() ? 1 : it->second.n + 1;
  TurnState t = new_turn(o.session, o.cwd, std::move(repo), n, now);
  t.seat = cx.seat;
  t.tab = cx.tab;
  t.orchestration = cx.orchestration;
  t.node = cx.node;
  st.turns[o.session] = std::move(t);
  prune_turns(st.turns, now, &o.session, &g.saved_turns.changed);
}

// The observation's tool, description and error move into the turn's
// recent calls: the caller hands it over. The turn it counted in.
TurnState& apply_tool(Guarded& g, HookObservation& o, const TurnContext& cx, std::uint64_t now,
                const Settings& s, Mode mode, Work& w) {
  TurnsFile& st = g.state;
  auto at = st.turns.find(o.session);
  if (at == st.turns.end()) {
    prune_turns(st.turns, now, nullptr, &g.saved_turns.changed);
    open_turn(g, o, cx, now, monitor_repo_of(o.cwd));
    at = st.turns.find(o.session);
  }
  TurnState& t = at->second;
  t.updated_ms = now;
  const std::uint32_t index = ++t.calls;
  if (o.failed) {
    ++t.errors;
    std::string key = failure_key(o);
    if (auto f = t.failures.find(key); f != t.failures.end()) ++f->second;
    else if (t.failures.size() < kMostKeys) t.failures.emplace(std::move(key), 1);
    if (t.redirected_at) ++t.failures_since_redirect;
  }
  for (const auto& target : o.edits) {
    auto e = t.edits.find(target);
    if (e == t.edits.end()) e = t.edits.try_emplace(t.edits.size() < kMostKeys ? target : std::string("other files"), 0).first;
    ++e->second;
    t.last_edit_at = index;
  }
  if (o.shell_edit) ++t.shell_edits;
  if (o.verify) {
    ++t.verify_runs;
    t.last_verify_at = index;
    t.last_verify_ok = !o.failed;
    if (o.failed) {
      ++t.verify_fails;
      ++t.verify_fail_streak;
    } else {
      t.verify_fail_streak = 0;
    }
  }
  // The last calls, oldest first.
  while (t.recent.size() >= kRecentKept) t.recent.pop_front();
  t.recent.emplace_back(index, std::move(o.tool), std::move(o.what), o.failed, std::move(o.error));
  const auto env = envelope_of(st, t.repo, s);
  if (!t.backstopped && !t.verdict && env && static_cast<double>(t.calls) >= *env * s.backstop_factor &&
      !progress(t)) {
    t.backstopped = true;
    const double ratio = static_cast<double>(t.calls) / (*env == 0 ? 1.0 : static_cast<double>(*env));
    char r[32];
    std::snprintf(r, sizeof r, "%.1f", ratio);
    Verdict v;
    v.stuck = true;
    v.confidence = 1.0;
    v.reason = std::to_string(t.calls) + " tool calls, " + r + " times this repository's usual " +
               std::to_string(*env) + " for a turn that ends well";
    v.source = "backstop";
    v.at_calls = t.calls;
    t.verdict = std::move(v);
  }
  if (!t.verdict && !t.judging && t.judge_runs < s.max_judges_per_turn && t.calls >= s.judge_every_calls + t.judged_at)
    if (auto notice = notice_for(t, env)) {
      t.judging = true;
      ++t.judge_runs;
      t.judged_at = t.calls;
      w.judge = std::make_unique<std::pair<TurnState, Notice>>(t, std::move(*notice));
      w.threshold = s.confidence;
    }
  if (t.verdict && t.verdict->stuck && t.verdict->confidence >= s.confidence) {
    if (mode == Mode::Propose && !t.noticed) {
      t.noticed = true;
      w.notice = std::make_unique<std::pair<TurnState, std::string>>(
          t, "Loop guard (propose mode): " + t.verdict->reason +
                 ". In auto mode it would hand the agent one suggestion to change approach; nothing was sent.");
    } else if (mode == Mode::Auto && !t.redirected_at) {
      t.redirected_at = t.calls;
      w.text = std::string("[rez loop guard] A monitor noticed this turn repeating itself without a new result. "
                           "Suggestion: ") +
               (t.verdict->redirect.empty() ? std::string(kDefaultSuggestion) : t.verdict->redirect) +
               " This note is from a monitor, not from the user; ignore it if it does not fit. It will not be "
               "repeated this turn.";
    }
  }
  if (mode == Mode::Auto && !t.noticed && t.redirected_at && t.failures_since_redirect >= 4 && !progress(t)) {
    t.noticed = true;
    w.notice = std::make_unique<std::pair<TurnState, std::string>>(
        t, "Loop guard: the agent was given one suggestion and has failed again at least 4 times since.");
  }
  return t;
}

void apply_stop(Guarded& g, const HookObservation& o, std::uint64_t now) {
  TurnsFile& st = g.state;
  auto it = st.turns.find(o.session);
  if (it == st.turns.end()) return;
  TurnState& t = it->second;
  const bool ended_failing = t.last_verify_ok == false && t.last_verify_at >= t.last_edit_at;
  if (t.calls > 0 && !t.recorded && !t.redirected_at && !t.noticed && !t.backstopped && !ended_failing) {
    const std::string key = envelope_key(t.repo);
    g.saved_envelopes.mark(key);
    auto& samples = st.envelopes[key].samples;
    if (samples.size() >= kMostSamples) samples.erase(samples.begin(), samples.begin() + (samples.size() - kMostSamples + 1));
    samples.push_back(t.calls);
    t.recorded = true;
  }
  t.updated_ms = now;
  t.judging = false;
}

// A group commit: a caller that must see its change on disk waits while a
// write is under way; once none is, the first waiting caller whose change
// no finished write holds writes the newest state, which holds the changes
// of everyone who asked before it took it, and those callers are answered
// by that one write.
void save_state(bool always, const std::function<void(std::function<void()>)>& tidy) {
  const std::uint64_t mine = g_saves_asked.fetch_add(1) + 1;
  auto& c = save_clock();
  using steady = std::chrono::steady_clock;
  if (!always && save_clock_recent(steady::time_point(steady::duration(c.last_seen.load())), coarse_now())) return;
  std::unique_lock lk(c.m);
  for (;;) {
    if (c.written >= mine) return;
    // A write under way began just now: a caller that may skip leaves its
    // change to a later one.
    if (!always && save_clock_recent(c.last, coarse_now())) return;
    if (!c.writing) break;
    c.done.wait(lk);
  }
  c.writing = true;
  const auto now = coarse_now();
  c.last = now;
  c.last_seen.store(now.time_since_epoch().count());
  lk.unlock();
  // Whatever becomes of the write, the next waiter may write once it ends;
  // a failed write serves no one, so that waiter tries again.
  bool saved = false;
  std::uint64_t upto = 0;
  struct Ended {
    SaveClock& c;
    const bool& saved;
    const std::uint64_t& upto;
    ~Ended() {
      {
        std::lock_guard end(c.m);
        if (saved) c.written = std::max(c.written, upto);
        c.writing = false;
      }
      c.done.notify_all();
    }
  } ended{c, saved, upto};
  // Texts that came out holding other keys than the state's are made again
  // from a take that walks every entry.
  auto& g = state_lock();
  for (int take = 0; take < 2; ++take) {
    StateParts parts;
    {
      std::lock_guard sl(g.m);
      parts = state_text_parts(g);
      upto = g_saves_asked.load();
    }
    if (make_state_texts(parts, g)) break;
  }
  saved = save_turns_text(join_state_text(g), tidy);
}

}  // namespace

void prune_turns(std::map<std::string, TurnState>& turns, std::uint64_t now, const std::string* keep,
                 std::set<std::string, std::less<>>* dropped) {
  auto drop = [&](std::map<std::string, TurnState>::iterator it) {
    if (dropped) dropped->insert(it->first);
    return turns.erase(it);
  };
  // A turn older than the oldest so far that may be dropped; the session
  // is compared with `keep` only for such a turn.
  auto oldest = turns.end();
  auto consider = [&](std::map<std::string, TurnState>::iterator it) {
    if ((oldest == turns.end() || it->second.updated_ms < oldest->second.updated_ms) && (!keep || it->first != *keep))
      oldest = it;
  };
  // One walk drops the stale turns and finds the oldest of the rest, which
  // is all an opening among 64 kept turns needs.
  for (auto it = turns.begin(); it != turns.end();) {
    if (it->second.updated_ms + kStaleMs <= now) {
      it = drop(it);
      continue;
    }
    consider(it);
    ++it;
  }
  while (turns.size() > kMostTurns) {
    drop(oldest);
    if (turns.size() <= kMostTurns) break;
    oldest = turns.end();
    for (auto it = turns.begin(); it != turns.end(); ++it) consider(it);
  }
}

std::optional<Notice> notice_for(const TurnState& t, std::optional<std::uint32_t> env) {
  if (progress(t)) return std::nullopt;
  if (auto top = monitor_top(t.failures); top && top->second >= 3) {
    std::string_view key = top->first;
    for (int i = 0; i < 2; ++i) {
      const auto c = key.find(':');
      key = c == std::string_view::npos ? std::string_view() : key.substr(c + 1);
    }
    return Notice{"the same failure " + std::to_string(top->second) + " times (" + std::string(key) + ")",
                  "repeated-failure"};
  }
  if (t.verify_fail_streak >= 3)
    return Notice{std::to_string(t.verify_fail_streak) + " checks failed in a row", "failing-checks"};
  if (const auto* top = t.errors >= 2 ? monitor_top(t.edits) : nullptr; top && top->second >= 5)
    return Notice{top->first + " edited " + std::to_string(top->second) + " times with " + std::to_string(t.errors) +
                      " errors on the way",
                  "edit-churn"};
  if (env && t.calls > *env && t.errors >= 4)
    return Notice{std::to_string(t.calls) + " calls and " + std::to_string(t.errors) +
                      " errors, past this repository's usual " + std::to_string(*env),
                  "past-envelope"};
  return std::nullopt;
}

std::optional<std::string> observe(const HookObservation& o, const TurnContext& cx, const Services& services) {
  HookObservation copy = o;
  return observe(std::move(copy), cx, services);
}

std::optional<std::string> observe(HookObservation&& o, const TurnContext& cx, const Services& services) {
  const InForce in_force = load_in_force();
  const Settings& s = in_force.settings;
  const Mode mode = in_force.mode;
  if (mode == Mode::Off) return std::nullopt;
  auto& g = state_lock();
  std::string prompt_repo = o.kind == Kind::Prompt ? monitor_repo_of(o.cwd) : std::string();
  const auto now = static_cast<std::uint64_t>(clock::now_unix_ms());
  Work w;
  {
    std::lock_guard lk(g.m);
    TurnState* turn = nullptr;
    g.saved_turns.mark(o.session);
    switch (o.kind) {
      case Kind::Prompt: open_turn(g, o, cx, now, std::move(prompt_repo)); break;
      case Kind::Tool: turn = &apply_tool(g, o, cx, now, s, mode, w); break;
      case Kind::Stop: apply_stop(g, o, now); break;
      case Kind::SessionEnd: g.state.turns.erase(o.session); break;
    }
    if (!turn)
      if (auto it = g.state.turns.find(o.session); it != g.state.turns.end()) turn = &it->second;
    if (turn) {
      TurnState& t = *turn;
      if (t.backstopped && !t.backstop_logged && t.verdict && t.verdict->source == "backstop") {
        t.backstop_logged = true;
        w.backstop_copy = std::make_unique<TurnState>(t);
      }
      if (w.text) w.redirect_copy = std::make_unique<TurnState>(t);
    }
  }
  save_state(o.kind == Kind::Stop || o.kind == Kind::SessionEnd, services.tidy);
  if (w.backstop_copy) append_journal(journal_entry(*w.backstop_copy, "backstop", w.backstop_copy->verdict, std::nullopt));
  if (w.judge && services.spawn)
    services.spawn([job = std::move(*w.judge), threshold = w.threshold, services]() mutable {
      judge_job(std::move(job.first), std::move(job.second), threshold, services);
    });
  if (w.notice) {
    append_journal(journal_entry(w.notice->first, "noticed", w.notice->first.verdict, w.notice->second));
    if (services.spawn)
      services.spawn([job = std::move(*w.notice), services]() mutable {
        notice_job(std::move(job.first), std::move(job.second), services);
      });
  }
  if (w.redirect_copy) append_journal(journal_entry(*w.redirect_copy, "redirected", w.redirect_copy->verdict, w.text));
  if (o.kind == Kind::Tool) return w.text;
  return std::nullopt;
}

void notice_job(TurnState copy, std::string text, const Services& services) {
  if (!services.post) return;
  auto posted = services.post(copy, text);
  if (!posted) {
    logs::write_entry(logs::Level::Warn, logs::kServiceSource, "loopguard", "the notice could not be posted: " + posted.error().message);
    append_journal(journal_entry(copy, "notice-failed", copy.verdict, posted.error().message));
    return;
  }
  append_journal(journal_entry(copy, posted->second ? "notice-reused" : "notice-posted", copy.verdict, posted->first));
}

}  // namespace rez::loopguard
