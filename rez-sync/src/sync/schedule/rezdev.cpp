// rezdev sync schedule: drives one schedule from JSON lines on stdin, each
// {"at": MS, ...} with one of
//   "config":  a ScheduleConfig (the times also read REZ_SYNC_*_MS)
//   "targets": [{"id": ..., "is_folder": bool}]
//   "event":   {"kind": "StartUp"|"Focus"|"SyncNow"|"Close"|"Moved", "target", "project", "away": MS}
//              with the line's "projects"
//   "tick":    [project ids]
//   "begin":   {"target", "project"}
//   "differs": {"target", "project", "differs": bool}
//   "finish":  {"target", "project", "outcome": "ok"|"busy"|"blocked"|a failure kind}
// Each line is answered {"at": MS, "next_wake": MS}, a tick's with "actions".
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>

#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "sync/schedule/schedule.hpp"

namespace {

namespace json = rez::json;
namespace sch = rez::schedule;
using std::chrono::milliseconds;

// A missing key and a value of another type both read as the empty string, so a caller that must
// tell them apart has to test the value itself, as event_of() does for "project".
std::string text_of_schedule(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

// A fraction, a string or a missing value gives none. The caller decides what that means: a line
// without "at" is refused, while an event without "away" counts as 0 ms.
std::optional<std::int64_t> int_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->kind() == json::Kind::Int) return v->as_int();
  if (v->kind() == json::Kind::Uint) return static_cast<std::int64_t>(v->as_uint());
  return std::nullopt;
}

// Anything but an array gives an empty list, and an element that is not a string keeps its place
// as an empty string. A StartUp event without "projects" therefore queues nothing.
std::vector<std::string> texts_of(const json::Value* v) {
  std::vector<std::string> out;
  if (v && v->is_array())
    for (const auto& e : v->as_array()) out.push_back(text_of_schedule(&e));
  return out;
}

// Only an unknown kind is refused; the other fields fall back to empty, none or 0.
std::optional<sch::Event> event_of(const json::Object& e) {
  static const std::pair<const char*, sch::Event::Kind> kinds[] = {
      {"StartUp", sch::Event::Kind::StartUp}, {"Focus", sch::Event::Kind::Focus},
      {"SyncNow", sch::Event::Kind::SyncNow}, {"Close", sch::Event::Kind::Close},
      {"Moved", sch::Event::Kind::Moved}};
  sch::Event ev;
  const std::string kind = text_of_schedule(e.find("kind"));
  bool known = false;
  for (const auto& [name, k] : kinds)
    if (kind == name) ev.kind = k, known = true;
  if (!known) return std::nullopt;
  ev.target = text_of_schedule(e.find("target"));
  // The project stays unset unless it is a string, because the schedule reads an unset project of
  // a SyncNow as "all projects", whereas an empty string would name one project.
  if (const auto* p = e.find("project"); p && p->is_string()) ev.project = p->as_string();
  ev.away = milliseconds(int_of(e.find("away")).value_or(0));
  return ev;
}

// The three fixed words are tried first, then the git failure names. "offline" ends up as a failed
// outcome, which finish() counts against the whole target and not the pair.
std::optional<sch::TurnOutcome> outcome_of(const std::string& s) {
  if (s == "ok") return sch::TurnOutcome::ok();
  if (s == "busy") return sch::TurnOutcome::busy();
  if (s == "blocked") return sch::TurnOutcome::blocked();
  if (auto k = rez::sync::git::kind_from_name(s)) return sch::TurnOutcome::failed(*k);
  return std::nullopt;
}

json::Value action_json(const sch::SyncAction& a) {
  json::Object o;
  o.push_back("target", a.target);
  o.push_back("project", a.project);
  o.push_back("look_first", a.look_first);
  o.push_back("reason", std::string(sch::reason_text(a.reason)));
  return json::Value(std::move(o));
}

// One Schedule lives across all lines, so a line's answer depends on those before it. Input is
// read to its end before the first answer, and the first bad line ends the run with the earlier
// answers already printed.
int run_schedule(const rezdev::Args& args) {
  if (!args.empty()) return rezdev::fail("usage: rezdev sync schedule < JSON lines");
  std::istringstream in(rezdev::read_stdin());
  std::optional<sch::Schedule> s;
  std::string line;
  // Blank lines are counted too, so the number in an error message is the line's place in the
  // input.
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const std::string where = "line " + std::to_string(n) + ": ";
    auto v = json::parse(line);
    if (!v) return rezdev::fail(where + v.error().text());
    if (!v->is_object()) return rezdev::fail(where + "expected a JSON object");
    const json::Object& o = v->as_object();
    const auto at_ms = int_of(o.find("at"));
    if (!at_ms) return rezdev::fail(where + "give \"at\" in milliseconds");
    const sch::Instant now{milliseconds(*at_ms)};
    // The first line's "at" starts the timers, whatever command that line holds; a later "config"
    // restarts only the timers whose length changed.
    if (!s) s.emplace(sch::times_from(sch::ScheduleConfig{}), now);
    json::Object answer;
    answer.push_back("at", *at_ms);
    // Set only by a tick, so a tick with nothing to do still answers with an empty "actions" array
    // and other lines have no such key.
    std::optional<json::Array> actions;
    // One command is taken per line. When a line holds several, the first in the order of this
    // chain wins and the rest are ignored.
    if (const auto* c = o.find("config")) {
      auto config = json::from_value<sch::ScheduleConfig>(*c);
      if (!config) return rezdev::fail(where + config.error().text());
      s->update_times(sch::times_from(*config), now);
    } else if (const auto* t = o.find("targets")) {
      std::vector<sch::ScheduleTarget> list;
      // A value that is not an array leaves the list empty, which removes every target and its
      // state. Elements that are not objects are skipped.
      if (t->is_array())
        for (const auto& e : t->as_array())
          if (e.is_object()) {
            const auto* f = e.as_object().find("is_folder");
            list.push_back({text_of_schedule(e.as_object().find("id")), f && f->is_bool() && f->as_bool()});
          }
      s->set_targets(std::move(list));
    } else if (const auto* e = o.find("event")) {
      auto ev = e->is_object() ? event_of(e->as_object()) : std::nullopt;
      if (!ev) return rezdev::fail(where + "an event has a kind: StartUp, Focus, SyncNow, Close or Moved");
      s->handle_event(*ev, now, texts_of(o.find("projects")));
    } else if (const auto* p = o.find("tick")) {
      actions.emplace();
      for (const auto& a : s->tick(now, texts_of(p))) actions->push_back(action_json(a));
    } else if (const auto* b = o.find("begin"); b && b->is_object()) {
      s->begin(text_of_schedule(b->as_object().find("target")), text_of_schedule(b->as_object().find("project")));
    } else if (const auto* d = o.find("differs"); d && d->is_object()) {
      const auto* flag = d->as_object().find("differs");
      s->set_differs(text_of_schedule(d->as_object().find("target")), text_of_schedule(d->as_object().find("project")),
                     flag && flag->is_bool() && flag->as_bool());
    } else if (const auto* f = o.find("finish"); f && f->is_object()) {
      auto outcome = outcome_of(text_of_schedule(f->as_object().find("outcome")));
      if (!outcome) return rezdev::fail(where + "an outcome is ok, busy, blocked or a failure kind");
      s->finish(text_of_schedule(f->as_object().find("target")), text_of_schedule(f->as_object().find("project")), *outcome, now);
    } else {
      return rezdev::fail(where + "give one of config, targets, event, tick, begin, differs, finish");
    }
    // Rounded up, since a wait cut to whole milliseconds could end just before the due instant and
    // find nothing to do.
    const auto wake = std::chrono::ceil<milliseconds>(s->next_wake(now));
    answer.push_back("next_wake", static_cast<std::int64_t>(wake.count()));
    if (actions) answer.push_back("actions", json::Value(std::move(*actions)));
    std::printf("%s\n", json::write(json::Value(std::move(answer))).c_str());
  }
  return 0;
}

}  // namespace

static rezdev::Family schedule_family("sync schedule", "(JSON lines on stdin: config|targets|event|tick|finish)",
                                      &run_schedule);
