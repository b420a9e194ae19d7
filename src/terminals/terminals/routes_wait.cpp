// POST /api/terminals/:id/wait: holds the request (no thread) until the
// terminal's program ends, a text shows on its screen, its output goes
// quiet or its program reports a state, or the time limit passes.
#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "term/grid/grid.hpp"
#include "terminals/terminal_control/actions.hpp"
#include "terminals/terminal_events/events.hpp"
#include "terminals/terminal_events/watch.hpp"
#include "terminals/terminals/routes.hpp"
#include "service/known_values/known_values.hpp"
#include "terminals/terminals/wait.hpp"

namespace rez::terminals {

namespace te = terminal_events;
namespace tc = terminal_control;
using namespace std::chrono_literals;

const json::Record<WaitBody>& WaitBody::json_record() {
  // Built on the first call and shared by later ones. The JSON key `for` is held in `kind`, since
  // `for` is a reserved word in C++.
  static const auto r = json::record<WaitBody>(
      "WaitBody", json::field("for", &WaitBody::kind), json::field("match", &WaitBody::match),
      json::field("regex", &WaitBody::regex).defaulted(), json::field("caseSensitive", &WaitBody::case_sensitive).defaulted(),
      json::field("idle", &WaitBody::idle), json::field("status", &WaitBody::status),
      json::field("timeout", &WaitBody::timeout), json::field("project", &WaitBody::project));
  return r;
}

WaitPlan plan_wait(const WaitBody& b) {
  WaitPlan p;
  // An explicit `for` wins; otherwise the first field present decides, in the order match, idle,
  // status, and an empty body waits for exit. A body with both match and idle therefore waits for
  // the match. The word is not checked here; wait_route refuses unknown kinds.
  if (b.kind) p.kind = *b.kind;
  else if (b.match) p.kind = "match";
  else if (b.idle) p.kind = "idle";
  else if (b.status) p.kind = "status";
  else p.kind = "exit";
  // Out-of-range numbers are clamped, not refused: a timeout of 0 becomes 1 second and 900 becomes
  // 600; an absent one is 60.
  p.timeout = std::chrono::seconds(std::clamp<std::uint64_t>(b.timeout.value_or(60), 1, 600));
  // May be longer than the timeout and still be met, because quiet time from before the request
  // counts: with idle 120 and timeout 60, a terminal already quiet for 70 seconds answers after
  // 50.
  p.idle = std::chrono::seconds(std::clamp<std::uint64_t>(b.idle.value_or(20), 1, 3600));
  p.status = b.status.value_or("blocked");
  return p;
}

namespace {

// The pause between two looks of the match, idle and status waits, so their answers can lag the
// event by about this much. The exit wait is woken by events instead.
constexpr auto kPoll = 200ms;
// In bytes; wait_match measures a compiled pattern against it at 8 bytes per instruction.
constexpr std::int64_t kCompiledLimit = 262144;

http::Response answer_routes_wait(json::Object o) { return http::Response::json_text(200, json::write(json::Value(std::move(o)))); }

// Gives null for a missing key or for a value that is no object, so the records built from it
// always have the same keys.
json::Value member(const json::Value& v, std::string_view key) {
  const auto* m = v.is_object() ? v.find(key) : nullptr;
  return m ? *m : json::Value(nullptr);
}

// The exited record of an event; `terminal` replaces the event's own.
json::Object exited_record(const te::Stored& e, std::optional<json::Value> terminal = std::nullopt) {
  const auto j = te::event_json(e);
  json::Object o;
  o.push_back("outcome", "exited");
  // The four keys are written whether or not the event has them; one it lacks shows as null.
  for (auto k : {"code", "signal", "cause", "reason"}) o.push_back(k, member(j, k));
  o.push_back("terminal", terminal ? std::move(*terminal) : member(j, "terminal"));
  return o;
}

te::Filter exited_of(std::optional<std::string> terminal, std::optional<std::string> project) {
  // A field left empty does not narrow the search: closed_in_stream gives no terminal and compares
  // names itself, while wait_exit gives the stable id and no project.
  te::Filter f;
  f.terminal = std::move(terminal);
  f.project = std::move(project);
  f.types = std::vector<std::string>{"exited"};
  return f;
}

// The closed terminal's exited event, by its stable id, PTY id or label.
std::optional<json::Object> closed_in_stream(const std::string& target, const std::optional<std::string>& project) {
  const auto page = te::events_since(0, std::nullopt, exited_of(std::nullopt, project), 1000);
  // Walked from newest to oldest, so when a label was used by several terminals the one that
  // closed last is found.
  for (auto it = page.events.rbegin(); it != page.events.rend(); ++it) {
    const auto& d = it->terminal;
    // The two ids must match exactly; the label is compared without regard to ASCII case, so
    // "Build" finds "build".
    if (d.id == target || d.pty == target || text::ascii_iequals(d.label, target)) {
      json::Object t;
      t.push_back("id", d.id);
      t.push_back("pty", d.pty);
      t.push_back("label", d.label);
      t.push_back("closed", true);
      return exited_record(*it, json::Value(std::move(t)));
    }
  }
  return std::nullopt;
}

// `screen` stays false when the grid callback was not run, which keeps a terminal without a screen
// apart from one whose screen is blank.
struct Rows {
  bool screen = false;
  std::vector<std::pair<std::uint64_t, std::string>> rows;  // number from the oldest row held, text
};

Rows read_rows(const std::string& pty_id) {
  Rows out;
  // Row texts are copied out inside the callback, so the pattern runs later on strings that no
  // longer depend on the grid.
  pty::with_grid(pty_id, [&](grid::TerminalGrid& g) {
    out.screen = true;
    auto& core = g.core();
    const std::uint64_t history = core.history_lines();
    const auto hist = core.history_rows(200);
    // Numbers count from the oldest row held, not from the 200 fetched: with 500 history rows the
    // fetched ones are 300 to 499 and the screen begins at 500.
    const std::uint64_t first = history - hist.size();
    std::uint64_t n = first;
    for (const auto& r : hist) out.rows.emplace_back(n++, r.text);
    n = history;
    for (const auto& r : core.screen_rows()) out.rows.emplace_back(n++, r.text);
    return true;
  });
  return out;
}

// The answer of a wait whose time ran out before it was met.
http::Response timed_out(const pty::TerminalInfo& t) {
  json::Object o;
  o.push_back("outcome", "timeout");
  o.push_back("terminal", tc::terminal_json(t));
  return answer_routes_wait(std::move(o));
}

// `t` is a snapshot kept by the coroutine, so the answers can still describe the terminal after it
// has closed. `body` is a reference and stays valid because wait_route awaits this call.
api::Async<http::Response> wait_match(pty::TerminalInfo t, const WaitBody& body, std::chrono::steady_clock::time_point until) {
  const std::string& text = *body.match;
  RE2::Options opts;
  opts.set_case_sensitive(body.case_sensitive);
  // A bad pattern is the caller's mistake and goes back in the 400 below, so RE2 is kept from
  // logging it as well.
  opts.set_log_errors(false);
  opts.set_max_mem(kCompiledLimit * 4);
  // Unless `regex` is set the text is quoted, so "a.b" finds only those three characters and not
  // "axb".
  auto re = std::make_unique<RE2>(body.regex ? text : RE2::QuoteMeta(text), opts);
  if (!re->ok()) co_return api::render(tc::refusal(400, "match: " + re->error()));
  // At 8 bytes each, 32768 instructions make exactly 262144 and pass; one more is refused.
  if (std::int64_t(re->ProgramSize()) * 8 > kCompiledLimit)
    co_return api::render(tc::refusal(400, "match: the compiled pattern is larger than 262144 bytes"));
  // How often each row text was seen in the pass before. Rows are known by text and count, not by
  // position, because scrolling moves them.
  std::map<std::string, std::uint32_t> previous;
  bool first = true;
  for (;;) {
    const auto rows = read_rows(t.id);
    // Without a screen the terminal is either still known, and then cannot be matched at all, or
    // gone, which is answered as an exit without a match.
    if (!rows.screen) {
      if (pty::terminal_info(t.id)) co_return api::render(tc::refusal(409, "this terminal keeps no screen to match on"));
      json::Object o;
      o.push_back("outcome", "exited");
      o.push_back("terminal", tc::terminal_json(t));
      o.push_back("matched", false);
      o.push_back("closed", true);
      co_return answer_routes_wait(std::move(o));
    }
    std::map<std::string, std::uint32_t> counts;
    for (const auto& [number, row] : rows.rows) {
      // The first pass tests all rows, so text already showing matches at once. Later passes skip
      // rows seen before: if "ok" stood twice last time, the first two are skipped now and a third
      // is tested as new.
      const auto seen = ++counts[row];
      if (!first) {
        auto p = previous.find(row);
        if (p != previous.end() && seen <= p->second) continue;
      }
      re2::StringPiece hit;
      if (re->Match(row, 0, row.size(), RE2::UNANCHORED, &hit, 1)) {
        // RE2 returns the hit as a view into `row`, so the difference of the pointers is its byte
        // offset.
        const auto start = static_cast<std::size_t>(hit.data() - row.data());
        json::Object o;
        o.push_back("outcome", "matched");
        o.push_back("terminal", tc::terminal_json(t));
        o.push_back("line", number);
        // The excerpt is screen text leaving the process, so known values are redacted from it
        // first.
        o.push_back("excerpt", known_values::redact_known_values(te::excerpt(row, start, start + hit.size())));
        co_return answer_routes_wait(std::move(o));
      }
    }
    previous = std::move(counts);
    first = false;
    // Looked at after the rows, so output that was on the screen when the program ended is still
    // tested before the wait answers "exited".
    const auto now = pty::terminal_info(t.id);
    if (!now || now->exit_code) {
      json::Object o;
      o.push_back("outcome", "exited");
      o.push_back("terminal", tc::terminal_json(now ? *now : t));
      o.push_back("matched", false);
      co_return answer_routes_wait(std::move(o));
    }
    // The time is checked last, so even the shortest wait makes one full pass.
    if (std::chrono::steady_clock::now() >= until) break;
    api::Later<bool> tick;  // never given: a pause of one poll on the runtime's timer
    co_await tick.wait(kPoll);
  }
  co_return timed_out(t);
}

api::Async<http::Response> wait_idle(pty::TerminalInfo t, std::chrono::seconds idle,
                                     std::chrono::steady_clock::time_point until) {
  for (;;) {
    // Only a terminal that is gone ends this wait early. One that is still listed after its
    // program has ended goes on to be measured for quiet.
    if (!pty::terminal_info(t.id)) {
      json::Object o;
      o.push_back("outcome", "exited");
      o.push_back("terminal", tc::terminal_json(t));
      o.push_back("closed", true);
      co_return answer_routes_wait(std::move(o));
    }
    const auto last = pty::last_activity(t.id);
    // With no activity recorded, the quiet time is counted from the start of the terminal;
    // counting from 0 would make it look quiet for decades.
    const std::int64_t reference = last > 0 ? last : t.started_at;
    const std::int64_t quiet = clock::now_unix_ms() - reference;
    if (quiet >= std::chrono::duration_cast<std::chrono::milliseconds>(idle).count()) {
      json::Object o;
      o.push_back("outcome", "idle");
      o.push_back("terminal", tc::terminal_json(t));
      o.push_back("quietMs", clock::now_unix_ms() - reference);
      co_return answer_routes_wait(std::move(o));
    }
    if (std::chrono::steady_clock::now() >= until) break;
    api::Later<bool> tick;  // never given: a pause of one poll on the runtime's timer
    co_await tick.wait(kPoll);
  }
  co_return timed_out(t);
}

// The state the program last reported: its newest status event.
std::optional<std::string> reported_status(const std::string& pty_id) {
  te::Filter f;
  f.terminal = pty_id;
  f.types = std::vector<std::string>{"status", "status_removed"};
  const auto page = te::events_since(0, std::nullopt, f, 1000);
  // The newest of the two event types decides: if it is a removal, no state holds, even when older
  // status events are on the page.
  if (page.events.empty() || page.events.back().event.type != "status") return std::nullopt;
  const auto* state = page.events.back().event.fields.find("state");
  return state && state->is_string() ? std::optional<std::string>(state->as_string()) : std::nullopt;
}

api::Async<http::Response> wait_status(pty::TerminalInfo t, std::string wanted,
                                       std::chrono::steady_clock::time_point until) {
  for (;;) {
    // A state reported before the request counts too and answers at once. An empty result equals
    // no wanted state, so the wait goes on.
    if (reported_status(t.id) == wanted) {
      json::Object o;
      o.push_back("outcome", "status");
      o.push_back("terminal", tc::terminal_json(t));
      o.push_back("status", wanted);
      co_return answer_routes_wait(std::move(o));
    }
    if (std::chrono::steady_clock::now() >= until) break;
    api::Later<bool> tick;  // never given: a pause of one poll on the runtime's timer
    co_await tick.wait(kPoll);
  }
  co_return timed_out(t);
}

}  // namespace

api::Async<json::Object> wait_exit(std::chrono::seconds timeout, std::string stable_id) {
  // Tells apart the runs that share one stable id. While the terminal is listed, only an exit of
  // its present generation counts: at generation 3, an old exit of generation 2 must not end the
  // wait.
  std::optional<std::uint32_t> generation;
  std::string pty_id;
  for (const auto& t : pty::list_terminals())
    if (t.terminal_id == stable_id) {
      generation = t.generation;
      pty_id = t.id;
    }
  const auto filter = exited_of(stable_id, std::nullopt);
  const auto fits = [&](const te::Stored& e) { return !generation || e.terminal.generation == *generation; };
  auto page = te::events_since(0, std::nullopt, filter, 1000);
  // A terminal that is no longer listed has no generation to compare, so its newest recorded exit
  // is the answer.
  if (!generation && !page.events.empty()) co_return exited_record(page.events.back());
  for (auto it = page.events.rbegin(); it != page.events.rend(); ++it)
    if (fits(*it)) co_return exited_record(*it);
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Continues where the first read ended, so an exit that came between that read and the loop is
  // picked up by the next one.
  std::uint64_t cursor = page.next;
  for (;;) {
    api::Later<bool> woken;
    // The wait resumes on the runtime's executor, never on a terminal's own thread.
    const auto waker = te::add_waker([woken] { woken.give(true); });
    page = te::events_since(cursor, std::nullopt, filter, 10);
    // Moves past events that do not fit as well, so they are not read again in the next round.
    cursor = page.next;
    for (const auto& e : page.events)
      if (fits(e)) {
        te::remove_waker(waker);
        co_return exited_record(e);
      }
    // Checked after the read, so once the time has run out the stream is still read a last time
    // before a timeout is answered.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      te::remove_waker(waker);
      break;
    }
    // Being woken proves nothing by itself, since the waker has no filter; the next round reads
    // the stream to see whether a fitting exit came.
    co_await woken.wait(left);
    te::remove_waker(waker);
  }
  json::Object only;
  only.push_back("id", stable_id);
  json::Object o;
  o.push_back("outcome", "timeout");
  o.push_back("terminal", json::Value(std::move(only)));
  co_return o;
}

api::Async<http::Response> wait_route(api::Context& cx, const WaitBody& body, api::Param<"id"> path_id) {
  const std::string target = path_id.value;
  const auto plan = plan_wait(body);
  auto t = tc::resolve_target(target, body.project);
  if (plan.kind == "exit") {
    if (!t) {
      // Only exit can be answered for a terminal already closed, from its event in the stream.
      // Just a 404 leads there; other refusals go back as they are.
      if (t.error().status == 404)
        if (auto found = closed_in_stream(target, body.project)) co_return answer_routes_wait(std::move(*found));
      co_return api::render(t.error());
    }
    // Waits by the stable id, as the target may have been a label or another name for the
    // terminal.
    co_return answer_routes_wait(co_await wait_exit(plan.timeout, t->terminal_id));
  }
  if (!t) co_return api::render(t.error());
  // One deadline is fixed for the three polling waits; the exit wait sets its own from the
  // timeout.
  const auto until = std::chrono::steady_clock::now() + plan.timeout;
  if (plan.kind == "idle") co_return co_await wait_idle(*t, plan.idle, until);
  if (plan.kind == "match") {
    // `for` may be "match" with no match sent, and wait_match dereferences it unchecked, so this
    // has to come first. The limit counts bytes, so non-ASCII text reaches it with fewer
    // characters.
    if (!body.match || body.match->empty() || body.match->size() > 512)
      co_return api::render(tc::refusal(400, "match is 1 to 512 bytes"));
    co_return co_await wait_match(*t, body, until);
  }
  if (plan.kind == "status") {
    static constexpr std::string_view kStates[] = {"idle", "working", "done", "blocked", "error"};
    // Refused at once, as a misspelled state would otherwise hold the request until the timeout.
    if (std::find(std::begin(kStates), std::end(kStates), plan.status) == std::end(kStates))
      co_return api::render(tc::refusal(400, "status is one of idle, working, done, blocked, error"));
    if (!pty::terminal_info(t->id)) co_return api::render(tc::refusal(404, "no such terminal"));
    co_return co_await wait_status(*t, plan.status, until);
  }
  co_return api::render(tc::refusal(400, "for '" + plan.kind + "' is not one of exit, match, idle, status"));
}

}  // namespace rez::terminals
