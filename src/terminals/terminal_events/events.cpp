/*
 * Turns what terminals do into numbered events that clients read with a cursor. The hooks
 * installed by attach_to_terminals give each terminal a Tap; its output, exit and closing become
 * events that pass through tap_publish to publish. There one process-wide Hub limits their rate,
 * numbers them and keeps the latest 4096, then wakes listeners and mirrors the event on the bus.
 * Readers page through the ring with events_since. Callbacks can arrive in awkward orders, so the
 * Tap's flags and held queue keep "exited" before "closed", and both a terminal's exit and its
 * close before its replacement's events.
 */
#include "terminals/terminal_events/events.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "service/bus/bus.hpp"
#include "base/clock/clock.hpp"
#include "base/text/text.hpp"
#include "control/machine_token/machine_token.hpp"
#include "service/runtime_threads/threads.hpp"
#include "term/osc/scanner.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/terminal_events/watch.hpp"
#include "terminals/terminal_scope/scope.hpp"

namespace rez::terminal_events {
namespace {

constexpr std::size_t kCapacity = 4096;
constexpr std::size_t kHeldMax = 256;

// The names make_filter accepts, in the order its error sentence lists them. publish does not
// check against this table, so a new event type must be added here before a query can ask for it.
constexpr std::string_view kTypes[] = {"created",       "restarted",     "exited",          "closed",
                                       "title_changed", "notification",  "progress",        "cwd_changed",
                                       "bell",          "status",        "status_removed",  "command_started",
                                       "command_finished", "idle",       "active",          "output_matched"};

// 0 never limited, 1 bucket A, 2 bucket B.
int rate_class(std::string_view type) {
  // Lifecycle events skip the buckets, so a terminal flooding its output cannot cost a reader its
  // start or its end.
  if (type == "created" || type == "restarted" || type == "exited" || type == "closed") return 0;
  if (type == "status" || type == "status_removed" || type == "command_started" || type == "command_finished") return 1;
  // Everything else lands in bucket B, including a type this function has not heard of, so a new
  // type is limited unless it is listed above.
  return 2;
}

// A token bucket: a burst of 64 events, then 20 a second as publish refills it. An empty bucket
// has one token again after 50 ms and is full after 3.2 s.
struct Bucket {
  double tokens = 64;
  std::int64_t refilled = 0;
  std::uint64_t dropped = 0;
};

// `lock` guards the ring, the buckets and `next`; `wakers_lock` guards the wakers and their ids.
// publish takes them one after the other, not nested. The epoch is set before hub() first returns
// and does not change, so it is read without a lock.
struct Hub {
  std::mutex lock;
  std::deque<Stored> ring;
  std::unordered_map<std::string, std::pair<Bucket, Bucket>> buckets;
  std::uint64_t next = 1;
  std::string epoch;
  std::mutex wakers_lock;
  std::map<std::uint64_t, std::function<void()>> wakers;
  std::uint64_t next_waker = 1;
};

Hub& hub() {
  static Hub* h = [] {
    auto* made = new Hub;  // outlives the session threads that publish
    made->epoch = machine_token::random_hex(8);
    return made;
  }();
  return *h;
}

json::Value opt(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// Folds ASCII letters only; other bytes, such as those of accented UTF-8 letters, stay as they are
// and must match exactly.
std::string lower(std::string_view t) {
  std::string out(t);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Each condition that is set must hold. The terminal may be named by its stable id or its PTY id,
// and the label must match whole, ignoring ASCII case.
bool passes(const Stored& e, const Filter& f) {
  if (f.terminal && *f.terminal != e.terminal.id && *f.terminal != e.terminal.pty) return false;
  if (f.project && (!e.terminal.project || *e.terminal.project != *f.project)) return false;
  if (f.kind && *f.kind != e.terminal.kind) return false;
  if (f.label && lower(*f.label) != lower(e.terminal.label)) return false;
  // An empty list of types lets every type through.
  if (f.types && !f.types->empty() && std::find(f.types->begin(), f.types->end(), e.event.type) == f.types->end())
    return false;
  return true;
}

// ------------------------------------------------------------------ the tap

struct Tap {
  std::mutex facts_lock;
  Descriptor facts;
  std::mutex watch_lock;
  WatchState watch;  // what the terminal is watched for, and the last look
  std::optional<std::string> reported;  // the state of the last status report
  bool went_idle = false;
  std::int64_t went_idle_at = 0;
  std::optional<std::string> last_title;
  // The Tap that replaced this one before its exit was recorded. record_exit takes it and releases
  // the events it holds.
  std::shared_ptr<Tap> successor;
  // `exited` is set as soon as the exit is reported, `exit_recorded` only after the "exited" event
  // went out. A close arriving between the two sets `close_pending`, and `closed_sent` keeps
  // "closed" to one per Tap.
  bool killed_by_rez = false, exited = false, exit_recorded = false, close_pending = false, closed_sent = false;
  std::mutex held_lock;
  // With a value, events queue here; without one, they go straight to publish. An empty queue
  // therefore still means "hold".
  std::optional<std::vector<Event>> held;
};

Descriptor snapshot(Tap& t) {
  std::lock_guard lk(t.facts_lock);
  return t.facts;
}

void tap_publish(Tap& t, Event e) {
  {
    std::lock_guard lk(t.held_lock);
    if (t.held) {
      // Past 256 held events the new one is discarded and the older ones stay, so the opening
      // "restarted" event is kept.
      if (t.held->size() < kHeldMax) t.held->push_back(std::move(e));
      return;
    }
  }
  publish(snapshot(t), std::move(e));
}

// The order of the tests decides when several apply: an orchestrated terminal with the id "run-7"
// and a tab is "orchestration"; without orchestration it is "run", not "tab".
std::string kind_of(const pty::TerminalInfo& info, bool orchestrated) {
  if (info.seat) return "seat";
  if (orchestrated) return "orchestration";
  if (info.is_run || info.id.starts_with("run-")) return "run";
  if (info.tab_id) return "tab";
  return "pane";
}

std::string_view status_state(std::uint8_t s) {
  switch (s) {
    case 0: return "idle";
    case 1: return "working";
    case 2: return "done";
    case 3: return "blocked";
    default: return "error";
  }
}

json::Value opt_u8(std::optional<std::uint8_t> v) {
  return v ? json::Value(static_cast<std::uint64_t>(*v)) : json::Value(nullptr);
}

// The stream's events of what the output reported.
std::vector<Event> convert(Tap& t, const std::vector<osc::OutputEvent>& events) {
  std::vector<Event> out;
  for (const auto& oe : events) {
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          json::Object f;
          if constexpr (std::is_same_v<P, osc::Progress>) {
            f.push_back("state", static_cast<std::uint64_t>(p.state));
            f.push_back("percent", p.has_percent ? json::Value(static_cast<std::uint64_t>(p.percent)) : json::Value(nullptr));
            out.push_back({"progress", std::move(f)});
          } else if constexpr (std::is_same_v<P, osc::ev::Mark>) {
            // Only the end of a command is an event of its own.
            if (p.kind == 0 || p.kind == 1) {
              // Kind 1 brings an exit code; kind 0 ends the command without one, which readers see
              // as a null status.
              f.push_back("status", p.kind == 1 ? json::Value(static_cast<std::int64_t>(p.exit_code)) : json::Value(nullptr));
              f.push_back("durationMs", std::uint64_t{0});
              f.push_back("command", nullptr);
              out.push_back({"command_finished", std::move(f)});
            }
          } else if constexpr (std::is_same_v<P, osc::ev::CommandStarted>) {
            f.push_back("command", opt(p.command_line));
            out.push_back({"command_started", std::move(f)});
          } else if constexpr (std::is_same_v<P, osc::ev::Notification>) {
            f.push_back("text", p.text);
            out.push_back({"notification", std::move(f)});
          } else if constexpr (std::is_same_v<P, osc::ev::CwdChanged>) {
            f.push_back("cwd", p.folder);
            out.push_back({"cwd_changed", std::move(f)});
          } else if constexpr (std::is_same_v<P, osc::ev::Bell>) {
            out.push_back({"bell", std::move(f)});
          } else if constexpr (std::is_same_v<P, osc::ev::Status>) {
            const auto& st = p.status;
            {
              std::lock_guard lk(t.watch_lock);
              // A later status other than idle clears the mark, so a program that went idle and
              // then back to work is not taken for cancelled when it exits.
              t.went_idle = st.state == 0;
              t.reported = std::string(status_state(st.state));
              if (t.went_idle) t.went_idle_at = clock::now_unix_ms();
            }
            static constexpr std::string_view kKinds[] = {"permission", "question", "auth"};
            f.push_back("id", st.id);
            f.push_back("state", std::string(status_state(st.state)));
            // The bound keeps the index inside the three names; a kind of 3 or more is given as
            // null.
            f.push_back("kind", st.kind < 3 ? json::Value(std::string(kKinds[st.kind])) : json::Value(nullptr));
            f.push_back("progress", opt_u8(st.progress));
            f.push_back("app", opt(st.app));
            f.push_back("title", opt(st.title));
            f.push_back("msg", opt(st.msg));
            out.push_back({"status", std::move(f)});
          } else if constexpr (std::is_same_v<P, osc::ev::StatusRemoved>) {
            {
              std::lock_guard lk(t.watch_lock);
              t.reported.reset();
            }
            f.push_back("id", p.id);
            f.push_back("reason", p.reason);
            out.push_back({"status_removed", std::move(f)});
          }
        },
        oe.payload);
  }
  return out;
}

// Publishes the last output, then "exited", then a "closed" that was waiting, and at last the
// events held by a successor. That order is what readers rely on to tell one generation's end from
// the next one's start.
void record_exit(std::shared_ptr<Tap> t, pty::TerminalInfo info, std::vector<osc::OutputEvent> output) {
  const auto now = clock::now_unix_ms();
  bool killed, idle_recently;
  {
    std::lock_guard lk(t->watch_lock);
    t->exited = true;
    killed = t->killed_by_rez;
    // True up to and including 3000 ms after the idle report. It is read before the last output is
    // converted, so a status in that output does not sway the cause.
    idle_recently = t->went_idle && now - t->went_idle_at < 3001;
  }
  for (auto& e : convert(*t, output)) tap_publish(*t, std::move(e));
  // A missing code becomes -1, which counts as non-zero in the test for cancellation.
  const std::int32_t code = info.exit_code.value_or(-1);
  const auto& signal = info.exit_signal;
  std::string cause, reason;
  const std::string sig = signal ? lower(*signal) : "";
  // Code 130 is what a shell gives for a program ended by Ctrl-C. Code 1 two seconds after going
  // idle is also cancelled, while code 0 without a signal stays a plain exit even then.
  const bool cancelled = code == 130 || (code != 0 && idle_recently) ||
                         (signal && (idle_recently || sig == "int" || sig == "sigint" || sig == "signal 2" || sig == "interrupt"));
  // Tested first, because ending a terminal can itself yield a signal or code 130, which would
  // otherwise read as a cancellation or a stray signal.
  if (killed) {
    cause = "killed";
    reason = std::string(kReasonKilled);
  } else if (cancelled) {
    cause = "cancelled";
    reason = std::string(kReasonCancelled);
  } else if (signal) {
    cause = "signal";
    reason = exit_reason_signal(*signal);
  } else {
    cause = "exit";
    reason = exit_reason_exit(code);
  }
  json::Object f;
  f.push_back("code", static_cast<std::int64_t>(code));
  f.push_back("signal", opt(signal));
  f.push_back("cause", cause);
  f.push_back("reason", reason);
  tap_publish(*t, {"exited", std::move(f)});
  bool send_closed = false;
  std::shared_ptr<Tap> next;
  {
    std::lock_guard lk(t->watch_lock);
    // Set in the same locked step that reads `close_pending` and takes the successor. The closing
    // and opened hooks check it under this lock, so a close is sent by one side only and no
    // successor registers too late to be released.
    t->exit_recorded = true;
    if (t->close_pending && !t->closed_sent) {
      t->closed_sent = true;
      send_closed = true;
    }
    next = std::move(t->successor);
  }
  if (send_closed) tap_publish(*t, {"closed", {}});
  if (!next) return;
  // Drains one event at a time, publishing outside held_lock. The queue stays engaged meanwhile,
  // so events arriving during the drain line up behind the older ones.
  for (;;) {
    Event e;
    {
      std::lock_guard lk(next->held_lock);
      if (!next->held) return;
      if (next->held->empty()) {
        // Emptiness is checked and holding ended under one lock; otherwise an event could be
        // queued just after the last look and stay there.
        next->held.reset();
        return;
      }
      e = std::move(next->held->front());
      next->held->erase(next->held->begin());
    }
    // Calls publish directly, since tap_publish would put the event back in the queue.
    publish(snapshot(*next), std::move(e));
  }
}

// The cast is unchecked: the context must be one the opened hook returned, or null, which gives a
// null Tap.
std::shared_ptr<Tap> tap_of(const std::shared_ptr<void>& context) { return std::static_pointer_cast<Tap>(context); }

}  // namespace

std::optional<Watchers> watchers_view(const std::shared_ptr<void>& context) {
  auto t = tap_of(context);
  if (!t) return std::nullopt;
  std::lock_guard lk(t->watch_lock);
  return view_of(t->watch);
}

// No value means there is no Tap; an error inside the value means the watchers did not compile.
// Compiling comes before the lock and the install, so a refused set leaves the current one in
// place.
std::optional<Result<Watchers, std::string>> set_watchers(const std::shared_ptr<void>& context, const Watchers& w) {
  auto t = tap_of(context);
  if (!t) return std::nullopt;
  auto compiled = compile_watchers(w);
  if (!compiled) return Result<Watchers, std::string>(std::unexpected(std::move(compiled.error())));
  std::lock_guard lk(t->watch_lock);
  install_watchers(t->watch, w, std::move(*compiled));
  return Result<Watchers, std::string>(view_of(t->watch));
}

std::optional<std::string> reported_status(const std::shared_ptr<void>& context) {
  auto t = tap_of(context);
  if (!t) return std::nullopt;
  std::lock_guard lk(t->watch_lock);
  return t->reported;
}

std::optional<std::string> scope_name(const std::shared_ptr<void>& context) {
  auto t = tap_of(context);
  if (!t) return std::nullopt;
  std::lock_guard lk(t->watch_lock);
  return t->watch.scope_name;
}

json::Value event_json(const Stored& e) {
  json::Object term;
  term.push_back("id", e.terminal.id);
  term.push_back("pty", e.terminal.pty);
  term.push_back("label", e.terminal.label);
  term.push_back("project", opt(e.terminal.project));
  term.push_back("profile", opt(e.terminal.profile));
  term.push_back("kind", e.terminal.kind);
  term.push_back("generation", static_cast<std::uint64_t>(e.terminal.generation));
  json::Object o;
  o.push_back("seq", e.seq);
  o.push_back("ts", e.ts);
  o.push_back("terminal", json::Value(std::move(term)));
  o.push_back("type", e.event.type);
  for (const auto& [k, v] : e.event.fields) o.push_back(k, v);
  if (e.dropped) o.push_back("dropped", e.dropped);
  return json::Value(std::move(o));
}

const std::string& epoch() { return hub().epoch; }

std::uint64_t head() {
  std::lock_guard lk(hub().lock);
  return hub().next - 1;
}

// Returns false when the event was rate-limited. Wakers and the bus run on the caller's thread
// after the locks are released, so callers should hold no lock a waker might want.
bool publish(const Descriptor& d, Event e) {
  auto& h = hub();
  std::optional<json::Value> mirror;
  {
    std::lock_guard lk(h.lock);
    const auto now = clock::now_unix_ms();
    auto [it, fresh] = h.buckets.try_emplace(d.id);
    auto& [a, b] = it->second;
    if (fresh) a.refilled = b.refilled = now;
    for (Bucket* k : {&a, &b}) {
      // A clock that steps back counts as no time passed, rather than taking tokens away.
      const auto elapsed = std::max<std::int64_t>(0, now - k->refilled);
      // 250 ms adds 5 tokens. Fractions are kept, so frequent calls do not lose the time between
      // them.
      k->tokens = std::min(64.0, k->tokens + static_cast<double>(elapsed) / 1000.0 * 20.0);
      k->refilled = now;
    }
    if (const int c = rate_class(e.type); c != 0) {
      Bucket& k = c == 1 ? a : b;
      if (k.tokens < 1) {
        ++k.dropped;
        return false;
      }
      k.tokens -= 1;
    }
    // Losses from both buckets are reported on the terminal's next stored event, whatever its
    // type, and then start again from zero.
    const std::uint64_t dropped = a.dropped + b.dropped;
    a.dropped = b.dropped = 0;
    // Forgets the terminal so the map does not grow with each one closed. `a` and `b` dangle after
    // this, which is why the dropped count was copied first.
    if (e.type == "closed") h.buckets.erase(it);
    // A number is used up only by a stored event, so the ring's sequence has no holes and a
    // limited event shows up only in `dropped`.
    Stored s{h.next++, now, d, std::move(e), dropped};
    if (h.ring.size() >= kCapacity) h.ring.pop_front();
    h.ring.push_back(std::move(s));
    // Built under the lock, because another publisher could push this entry out of the ring once
    // it is released.
    mirror = event_json(h.ring.back());
  }
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(h.wakers_lock);
    // Copied so that a waker may add or remove wakers without deadlocking on wakers_lock.
    for (auto& [id, w] : h.wakers) wake.push_back(w);
  }
  for (auto& w : wake) w();
  // `e` has been moved into the ring, so the type is read back from the JSON.
  const std::string type = mirror->find("type")->as_string();
  bus::publish(d.project, "terminals", d.id, std::nullopt, {type}, "terminal", std::move(mirror));
  return true;
}

Result<Filter, std::string> make_filter(std::optional<std::string> project, std::optional<std::string> kind,
                                        std::optional<std::string> label, std::optional<std::string> terminal,
                                        const std::optional<std::string>& events) {
  // The initialisers follow Filter's field order, with the terminal first, which differs from the
  // parameter order; all four are optional strings, so a swap would still compile.
  Filter f{std::move(terminal), std::move(project), std::move(kind), std::move(label), std::nullopt};
  if (events) {
    std::vector<std::string> types;
    std::string_view rest = *events;
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view part = text::trim(rest.substr(0, comma));
      // Empty parts are skipped, so " , " gives a list that is present but empty, which passes()
      // treats as no limit on types.
      if (!part.empty()) {
        if (std::find(std::begin(kTypes), std::end(kTypes), part) == std::end(kTypes)) {
          std::string known;
          for (auto t : kTypes) known += (known.empty() ? "" : ", ") + std::string(t);
          return std::unexpected("unknown event type '" + std::string(part) + "' (one of: " + known + ")");
        }
        types.emplace_back(part);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    f.types = std::move(types);
  }
  return f;
}

Page events_since(std::uint64_t after, const std::optional<std::string>& ep, const Filter& f, std::size_t max) {
  auto& h = hub();
  std::lock_guard lk(h.lock);
  const std::uint64_t next = h.next;
  const std::uint64_t oldest = h.ring.empty() ? next : h.ring.front().seq;
  // With 10 as the oldest stored number, a cursor of 9 has missed nothing, but 8 has lost event 9.
  const bool stale = (ep && *ep != h.epoch) || after + 1 < oldest;
  // A cursor beyond the newest number cannot come from this run's stream, so it restarts too.
  // `next` is at least 1, so the subtraction cannot wrap.
  const bool reset = stale || after > next - 1;
  const std::uint64_t start = reset ? oldest - 1 : after;
  Page p;
  p.gap = reset;
  p.next = start;
  for (const auto& e : h.ring) {
    if (e.seq <= start) continue;
    if (p.events.size() >= max) break;
    // Moves past events the filter rejects as well, so the next call does not scan them again.
    // With events 5, 6 and 7, only 6 passing and a maximum of 1, a cursor of 4 yields event 6 and
    // `next` 6; event 7 waits.
    p.next = e.seq;
    if (passes(e, f)) p.events.push_back(e);
  }
  return p;
}

json::Value page_json(const Page& p) {
  json::Array events;
  for (const auto& e : p.events) events.push_back(event_json(e));
  json::Object o;
  o.push_back("epoch", epoch());
  o.push_back("events", json::Value(std::move(events)));
  o.push_back("next", p.next);
  o.push_back("gap", p.gap);
  return json::Value(std::move(o));
}

std::uint64_t add_waker(std::function<void()> wake) {
  auto& h = hub();
  std::lock_guard lk(h.wakers_lock);
  const auto id = h.next_waker++;
  h.wakers[id] = std::move(wake);
  return id;
}

// A publish that has already copied the list may still call this waker once after the return, so
// what it captures must outlive that call.
void remove_waker(std::uint64_t id) {
  auto& h = hub();
  std::lock_guard lk(h.wakers_lock);
  h.wakers.erase(id);
}

std::string exit_reason_exit(std::int32_t code) { return "its program exited with code " + std::to_string(code); }
std::string exit_reason_signal(std::string_view signal) {
  return "its terminal was ended by a signal (" + std::string(signal) + ")";
}
std::string exit_reason_oomd(std::string_view scope) {
  return "systemd-oomd ended its scope " + std::string(scope) + " under memory pressure (an out-of-memory kill, not a crash)";
}
std::string exit_reason_oom_killer(std::string_view detail) {
  return "the kernel's OOM killer ended a process at its scope's memory limit (" + std::string(detail) + ")";
}

void attach_to_terminals() {
  static std::once_flag once;
  std::call_once(once, [] {
    pty::EventHooks h;
    h.opened = [](const pty::TerminalInfo& info, const pty::EventContext& replaced, bool orchestrated) -> pty::EventContext {
      auto t = std::make_shared<Tap>();
      t->facts = Descriptor{info.terminal_id, info.id, info.label, info.project_id, info.profile,
                            kind_of(info, orchestrated), info.generation};
      if (auto old = std::static_pointer_cast<Tap>(replaced)) {
        std::lock_guard lk(old->watch_lock);
        // The old terminal's "exited" is still to come, so the new Tap starts by holding its
        // events, beginning with "restarted". record_exit releases them.
        if (!old->exit_recorded) {
          {
            std::lock_guard hl(t->held_lock);
            t->held.emplace();
          }
          old->successor = t;
        }
      }
      json::Object f;
      f.push_back("command", info.command);
      f.push_back("cwd", info.cwd);
      if (!replaced) f.push_back("restored", info.restored);
      tap_publish(*t, {replaced ? "restarted" : "created", std::move(f)});
      return t;
    };
    h.output = [](const pty::EventContext& ctx, const std::vector<osc::OutputEvent>& events,
                  const std::optional<std::string>& title) {
      auto t = std::static_pointer_cast<Tap>(ctx);
      if (!t) return;
      if (title) {
        bool changed = false;
        {
          std::lock_guard lk(t->watch_lock);
          // The first title counts as a change; repeats of the same title are dropped before they
          // cost a token.
          if (t->last_title != title) {
            t->last_title = title;
            changed = true;
          }
        }
        if (changed) tap_publish(*t, {"title_changed", json::Object{{"title", *title}}});
      }
      for (auto& e : convert(*t, events)) tap_publish(*t, std::move(e));
    };
    h.exited = [](const pty::EventContext& ctx, const pty::TerminalInfo& info, const std::vector<osc::OutputEvent>& events) {
      auto t = std::static_pointer_cast<Tap>(ctx);
      if (!t) return;
      {
        std::lock_guard lk(t->watch_lock);
        // Set before the thread starts, so a close arriving meanwhile is not mistaken for REZ
        // ending a running program.
        t->exited = true;
      }
      try {
        runtime_threads::start_thread("term-exit-" + info.id, [t, info, events] { record_exit(t, info, events); });
      } catch (const std::system_error&) {
        // If no thread can be started, the exit is recorded on the caller's thread instead, so it
        // is not lost and a successor is still released.
        record_exit(t, info, events);
      }
    };
    h.closing = [](const pty::EventContext& ctx, bool replaced) {
      auto t = std::static_pointer_cast<Tap>(ctx);
      if (!t) return;
      bool send = false;
      {
        std::lock_guard lk(t->watch_lock);
        // Closing a terminal that is still running is what makes its later exit "killed". For a
        // closed tab the stream then shows "exited" with that cause, followed by "closed".
        if (!t->exited) t->killed_by_rez = true;
        if (!replaced && !t->closed_sent) {
          if (t->exit_recorded) {
            t->closed_sent = true;
            send = true;
          } else {
            t->close_pending = true;
          }
        }
      }
      if (send) tap_publish(*t, {"closed", {}});
    };
    h.relabeled = [](const pty::EventContext& ctx, const std::string& label) {
      auto t = std::static_pointer_cast<Tap>(ctx);
      if (!t) return;
      std::lock_guard lk(t->facts_lock);
      // Stored events keep the old label, as each has its own descriptor; held ones take the label
      // current when they are released.
      t->facts.label = label;
    };
    h.watch = [](const pty::EventContext& ctx, const pty::WatchSample& sample, const pty::RowsReader& rows) {
      auto t = tap_of(ctx);
      if (!t) return;
      const Look look{sample.now_ms, sample.last_activity, sample.running, sample.pid, sample.bytes_fed};
      std::vector<Event> events;
      {
        // The watch lock, then (inside the look) the screen's lock.
        std::lock_guard lk(t->watch_lock);
        events = watch_look(t->watch, look, rows, &terminal_scope::scope_of_pid);
      }
      // Published after watch_lock is released, since a waker that asks for this terminal's status
      // would otherwise deadlock.
      for (auto& e : events) tap_publish(*t, std::move(e));
    };
    pty::set_event_hooks(std::move(h));
  });
}

}  // namespace rez::terminal_events
