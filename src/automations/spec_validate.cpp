// The whole document judged member by member: the top level, the
// parameters, the trigger, the action, the guard and what only stored
// documents carry. Every problem is kept, in the order found.
#include <re2/re2.h>

#include <algorithm>

#include "automations/automation_spec.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::automation_spec {

namespace {

// A null member counts as missing, so {"guard":null} is judged like a document without a guard.
// Where null has a meaning of its own, as in scope.project, the callers use find instead. The
// pointer leads into o and lasts no longer than o does.
const json::Value* val_get(const json::Object& o, std::string_view k) {
  const json::Value* v = o.find(k);
  return v && !v->is_null() ? v : nullptr;
}

// The parameters: their checks, and the set of names they declare.
void val_params(Problems& out, const json::Value& ps, Declared& declared) {
  const json::Array* list = ps.get_array();
  // After this return declared is still empty, so a placeholder in the action is reported as
  // undeclared as well.
  if (!list) {
    out.push_back({"params", "must be a list of parameters"});
    return;
  }
  // Too many parameters is one more problem, not a reason to stop: the loop still judges every
  // entry and collects its name, so placeholders that use parameter 21 are not reported by
  // mistake.
  if (list->size() > 20) out.push_back({"params", "at most 20 parameters, got " + std::to_string(list->size())});
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string at = "params." + std::to_string(i);
    // expect_object adds the problem itself when the entry is no object. The entry is skipped, but
    // i keeps counting, so later paths still match positions in the given list.
    const json::Object* p = expect_object(out, at, (*list)[i], "a parameter");
    if (!p) continue;
    check_allowed_members(out, at, *p, {"name", "type", "default", "required", "options"}, "a parameter");
    if (const json::Value* n = val_get(*p, "name"); !n) {
      out.push_back({at + ".name", "required: a name of lowercase letters, digits and _ that starts with a letter"});
    } else if (n->is_string() && is_param_name(n->as_string())) {
      // insert gives false in second when the name is already in the set. The name is declared
      // before the type and the default are judged, so a faulty parameter does not also make its
      // placeholders look undeclared.
      if (!declared.insert(n->as_string()).second) out.push_back({at + ".name", "\"" + n->as_string() + "\" is declared twice"});
    } else {
      out.push_back({at + ".name", "a name of lowercase letters, digits and _ that starts with a letter (at most 40), got " +
                                       describe_value(*n)});
    }
    // An absent or unknown type is reported by check_choice and leaves type empty. The options are
    // still judged after that, the default is not.
    const auto type = check_choice(out, at, *p, "type", {"text", "number", "bool", "choice"}, true);
    check_flag(out, at, *p, "required");
    // Holds the entries that passed, without repeats: ["a","a",""] leaves just "a". The default is
    // compared with this list, so it cannot match an option that was refused.
    std::vector<std::string> options;
    if (const json::Value* os = val_get(*p, "options")) {
      if (const json::Array* oa = os->get_array()) {
        for (std::size_t j = 0; j < oa->size(); ++j) {
          const json::Value& o = (*oa)[j];
          const std::string oat = at + ".options." + std::to_string(j);
          // The order matters: as_string is reached once the value is known to be a string, and
          // the length is taken from char_count, not from size().
          const bool fits = o.is_string() && !o.as_string().empty() && text::char_count(o.as_string()) <= 80 &&
                            !has_control_chars(o.as_string());
          if (!fits) {
            out.push_back({oat, "an option is a non-empty text of at most 80 characters, got " + describe_value(o)});
          } else if (std::find(options.begin(), options.end(), o.as_string()) != options.end()) {
            out.push_back({oat, "\"" + o.as_string() + "\" is listed twice"});
          } else {
            options.push_back(o.as_string());
          }
        }
        // Counts the entries as given, refused ones included, and comes after the loop, so the
        // problems of single options stand before it in the list.
        if (oa->size() > 50) out.push_back({at + ".options", "at most 50 options"});
      } else {
        out.push_back({at + ".options", "must be a list of texts"});
      }
    }
    // Without a known type there is nothing to hold the options and the default against, and the
    // type already has its own problem.
    if (!type) continue;
    // Empty also when every entry was refused: a choice with [""] gets the problem of options.0
    // and this one too.
    if (*type == "choice" && options.empty()) out.push_back({at + ".options", "a choice needs its options"});
    // Looks at the accepted options, so an empty list on a text parameter passes without a word.
    if (*type != "choice" && !options.empty()) out.push_back({at + ".options", "only a choice has options"});
    const json::Value* d = val_get(*p, "default");
    if (!d) continue;
    // Stays empty when the default fits. The tests below each ask for a different type, so at most
    // one of them fills it, and the message is built once at the end.
    std::string expected;
    if (*type == "number" && !d->is_number()) expected = "a number";
    if (*type == "choice" && !(d->is_string() && std::find(options.begin(), options.end(), d->as_string()) != options.end())) {
      expected = "one of ";
      for (std::size_t j = 0; j < options.size(); ++j) expected += (j ? ", " : "") + options[j];
    }
    if (*type == "text" &&
        !(d->is_string() && text::char_count(d->as_string()) <= 2000 && !has_control_chars(d->as_string())))
      expected = "a text of at most 2000 characters";
    if (*type == "bool" && !d->is_bool()) expected = "true or false";
    if (!expected.empty()) out.push_back({at + ".default", "must be " + expected + ", got " + describe_value(*d)});
  }
}

// Judges the members of a log trigger after val_trigger has settled the kind. A missing or faulty
// source does not stop it: level, match, threshold and cooldownSec are judged all the same.
void val_log_trigger(Problems& out, const json::Object& t) {
  check_allowed_members(out, "trigger", t, {"kind", "source", "level", "match", "threshold", "cooldownSec"},
                        "a log trigger");
  if (const json::Value* s = val_get(t, "source"); !s) {
    out.push_back({"trigger.source", R"(required: {"type": "rez-log"} or a service, deploy-target, file or worker)"});
  } else if (const json::Object* so = expect_object(out, "trigger.source", *s, R"({"type": ..., "id": ...})")) {
    const std::string_view at = "trigger.source";
    check_allowed_members(out, at, *so, {"type", "id", "path"}, "a log source");
    // The comparisons below treat an empty type as unequal to every name, so with an absent or
    // unknown type neither a path nor an id is demanded on top of the type's own problem.
    const auto type = check_choice(out, at, *so, "type", {"rez-log", "service", "deploy-target", "file", "worker"}, true);
    const auto id = check_text(out, at, *so, "id", 120, false, "the service, deploy target or worker");
    const auto path = check_text(out, at, *so, "path", 400, false, "a path inside the project");
    // path is also empty when the member was there but check_text refused it; then both problems
    // are listed. The else keeps *path from being read while path is empty.
    if (type == "file" && !path) out.push_back({"trigger.source.path", "a file source needs a path inside the project"});
    else if (type == "file" && !is_relative_path(*path))
      out.push_back({"trigger.source.path", "a path inside the project: relative, without .., a backslash or a drive letter"});
    // The type's name goes into the text twice: for a worker it reads "a worker source needs the
    // id of the worker". rez-log needs no id and is not in this test.
    if ((type == "service" || type == "deploy-target" || type == "worker") && !id)
      out.push_back({"trigger.source.id", "a " + *type + " source needs the id of the " + *type});
  }
  check_choice(out, "trigger", t, "level", {"error", "warn", "info", "debug"}, false);
  if (auto m = check_text(out, "trigger", t, "match", 300, false, "a regular expression")) {
    RE2::Options options;
    // RE2 would otherwise write a bad pattern to the log itself; here the error goes into the
    // problem list instead.
    options.set_log_errors(false);
    // 262144 bytes is 256 KB. RE2 keeps its compiled pattern within this budget, and one that does
    // not fit fails ok() like a malformed one, so a short text that expands enormously is refused
    // too.
    options.set_max_mem(262144);
    RE2 re(*m, options);
    if (!re.ok()) {
      // The error is brought down to one line: line ends are taken off the back, then the part
      // after the last remaining one is kept. For the pattern ( this gives "missing ): (", the
      // words the tests expect.
      std::string why = re.error();
      while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
      if (const auto nl = why.rfind('\n'); nl != std::string::npos) why = why.substr(nl + 1);
      out.push_back({"trigger.match", "not a regular expression: " + (why.empty() ? std::string("invalid") : why)});
    }
  }
  if (const json::Value* th = val_get(t, "threshold"))
    if (const json::Object* o = expect_object(out, "trigger.threshold", *th, R"({"count": 3, "windowSec": 600})")) {
      check_allowed_members(out, "trigger.threshold", *o, {"count", "windowSec"}, "a threshold");
      // check_whole_number returns nothing both for a missing and for a bad number, but reports
      // the bad one alone. val_get tells the two apart: count 0 gets the range message, an absent
      // count gets "required", and neither gets both.
      if (!check_whole_number(out, "trigger.threshold", *o, "count", 1, 1000) && !val_get(*o, "count"))
        out.push_back({"trigger.threshold.count", "required: how many matching lines (1 to 1000)"});
      if (!check_whole_number(out, "trigger.threshold", *o, "windowSec", 1, 86400) && !val_get(*o, "windowSec"))
        out.push_back({"trigger.threshold.windowSec", "required: the window in seconds (1 to 86400)"});
    }
  // The upper end is 7 * 86400 = 604800 seconds, a week. 0 is allowed. The guard's cooldownSec has
  // the same range, so the two should move together.
  check_whole_number(out, "trigger", t, "cooldownSec", 0, 604800);
}

// Judges the shape of a zone name and looks nothing up, so a well-formed name of a zone that does
// not exist passes. "../UTC" fails on its first character; "Etc/GMT+2" passes because + is in the
// allowed set.
bool val_zone_name(std::string_view z) {
  // The test for an empty name has to come first, since the next line reads z[0].
  if (z.empty() || z.size() > 64) return false;
  if (!((z[0] >= 'a' && z[0] <= 'z') || (z[0] >= 'A' && z[0] <= 'Z'))) return false;
  if (z.find("..") != std::string_view::npos) return false;
  for (char c : z)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '/' || c == '_'))
      return false;
  return true;
}

// The kind decides which members are allowed and how they are judged, so an absent or unknown kind
// ends the work here. A trigger of kind "cron" therefore gets one problem, however many odd
// members it has.
void val_trigger(Problems& out, const json::Object& doc) {
  const json::Value* tv = val_get(doc, "trigger");
  if (!tv) {
    out.push_back({"trigger", R"(required: {"kind": "manual"} or another trigger (kinds: manual, schedule, git, event, log, webhook))"});
    return;
  }
  const json::Object* t = expect_object(out, "trigger", *tv, "a trigger");
  if (!t) return;
  const auto kind = check_choice(out, "trigger", *t, "kind", {"manual", "schedule", "git", "event", "log", "webhook"}, true);
  if (!kind) return;
  const std::string_view at = "trigger";
  if (*kind == "manual") {
    check_allowed_members(out, at, *t, {"kind"}, "a manual trigger");
  } else if (*kind == "schedule") {
    check_allowed_members(out, at, *t, {"kind", "cron", "every", "at", "timezone", "activeHours", "missed", "graceMinutes"},
                          "a schedule trigger");
    // Lists the ways to schedule that are present, good or bad, in the fixed order cron, every,
    // at. With cron and at both given, the message ends in "not cron and at".
    std::vector<std::string_view> given;
    for (std::string_view k : {"cron", "every", "at"})
      if (val_get(*t, k)) given.push_back(k);
    if (given.empty()) out.push_back({"trigger", "a schedule needs exactly one of cron, every or at"});
    if (given.size() > 1) {
      std::string names;
      for (std::size_t i = 0; i < given.size(); ++i) names += (i ? " and " : "") + std::string(given[i]);
      out.push_back({"trigger", "a schedule takes one of cron, every or at, not " + names});
    }
    // Every given way is still judged by its own rules when more than one is present, so the
    // person sees the faults inside them at once and not after removing one.
    if (auto c = check_text(out, at, *t, "cron", 120, false, "five fields, such as 0 2 * * *"))
      if (auto why = check_cron(*c)) out.push_back({"trigger.cron", *why});
    // The interval is parsed for its error alone; the number of seconds is dropped here.
    if (auto e = check_text(out, at, *t, "every", 20, false, "such as 6h, 90m or 30s"))
      if (auto secs = parse_interval(*e); !secs) out.push_back({"trigger.every", secs.error().message});
    if (auto a = check_text(out, at, *t, "at", 40, false, "such as 2026-11-01 09:00"); a && !is_local_datetime(*a))
      out.push_back({"trigger.at", "a date and time such as 2026-11-01 09:00 (in the time zone), got \"" + *a + "\""});
    auto z = check_text(out, at, *t, "timezone", 64, false, "such as America/Mexico_City or UTC");
    if (z && !val_zone_name(*z))
      out.push_back({"trigger.timezone", "a zone name such as America/Mexico_City or UTC, got \"" + *z + "\""});
    // z is empty both when the zone is missing and when its text was refused; val_get limits this
    // message to the missing one. An interval such as 6h needs no zone, a cron and an at depend on
    // the local clock.
    if (!z && !val_get(*t, "timezone") && (val_get(*t, "cron") || val_get(*t, "at")))
      out.push_back({"trigger.timezone", "a cron and an at need a time zone, such as America/Mexico_City or UTC"});
    if (const json::Value* h = val_get(*t, "activeHours")) check_active_hours(out, "trigger.activeHours", *h);
    check_choice(out, at, *t, "missed", {"run_once", "skip"}, false);
    // 10080 minutes is 7 * 24 * 60, a week.
    check_whole_number(out, at, *t, "graceMinutes", 1, 10080);
  } else if (*kind == "git") {
    check_allowed_members(out, at, *t, {"kind", "events", "branch", "remote", "paths"}, "a git trigger");
    const json::Value* ev = val_get(*t, "events");
    // The tests run from left to right, so as_array is reached with a list at hand. An absent,
    // empty or overlong list gets this one message and its entries are not looked at.
    if (!ev || !ev->is_array() || ev->as_array().empty() || ev->as_array().size() > 3) {
      out.push_back({"trigger.events", "required: a list of push, merge and tag (at most three)"});
    } else {
      const json::Array& list = ev->as_array();
      for (std::size_t j = 0; j < list.size(); ++j) {
        // A value that is no string makes known false before as_string is called, and
        // describe_value can then show whatever was given.
        const bool known = list[j].is_string() && (list[j].as_string() == "push" || list[j].as_string() == "merge" ||
                                                   list[j].as_string() == "tag");
        if (!known) out.push_back({"trigger.events." + std::to_string(j), "one of push, merge, tag, got " + describe_value(list[j])});
      }
    }
    if (const json::Value* b = val_get(*t, "branch")) {
      if (!b->is_string()) out.push_back({"trigger.branch", "must be a glob text"});
      else if (b->as_string().empty() || b->as_string().size() > 200 || has_control_chars(b->as_string()))
        out.push_back({"trigger.branch", "a glob of at most 200 characters"});
    }
    check_choice(out, at, *t, "remote", {"local", "origin"}, false);
    if (const json::Value* ps = val_get(*t, "paths")) {
      // An empty list is accepted here, unlike the events above. Its paths are optional, so
      // leaving the member out is fine too.
      if (!ps->is_array() || ps->as_array().size() > 20) {
        out.push_back({"trigger.paths", "a list of at most 20 relative path globs"});
      } else {
        const json::Array& list = ps->as_array();
        for (std::size_t j = 0; j < list.size(); ++j) {
          const bool fits = list[j].is_string() && list[j].as_string().size() <= 200 &&
                            is_relative_path(list[j].as_string()) && !has_control_chars(list[j].as_string());
          if (!fits)
            out.push_back({"trigger.paths." + std::to_string(j), "a relative path glob of at most 200 characters, without .."});
        }
      }
    }
  } else if (*kind == "event") {
    check_allowed_members(out, at, *t, {"kind", "source", "entity", "filter"}, "an event trigger");
    check_choice(out, at, *t, "source", {"bus", "artifacts", "n8n", "pipeline", "deploy"}, true);
    check_text(out, at, *t, "entity", 80, false, "what changes, such as tasks");
    // The filter is held to its length and the text rules. It is not parsed as SQL at this point,
    // so a malformed expression gets through validate.
    check_text(out, at, *t, "filter", 500, false, "an SQL boolean expression over new");
  } else if (*kind == "log") {
    val_log_trigger(out, *t);
  } else {
    // What is left here is a webhook, because check_choice let through just the six kinds. A kind
    // added to that list needs its own branch above, or its members would be judged as a
    // webhook's.
    check_allowed_members(out, at, *t, {"kind", "signature", "allowRemote"}, "a webhook trigger");
    check_choice(out, at, *t, "signature", {"none", "hmac"}, false);
    check_flag(out, at, *t, "allowRemote");
  }
}

// Needs the declared names complete, so it has to run after val_params. A kind from extra passes
// the kind check but has no branch below, which leaves its other members unjudged.
void val_action(Problems& out, const json::Object& doc, const Declared& declared, const std::vector<std::string>& extra) {
  const json::Value* av = val_get(doc, "action");
  if (!av) {
    out.push_back({"action", R"(required: {"kind": ...} (kinds: workflow, loop, n8n, script, agent))"});
    return;
  }
  const json::Object* a = expect_object(out, "action", *av, "an action");
  if (!a) return;
  std::vector<std::string_view> kinds = {"workflow", "loop", "n8n", "script", "agent"};
  // The views in kinds point at the strings inside extra, so k must stay a reference; a copy would
  // be gone after each turn. A kind already listed is skipped: with script, mail and n8n
  // registered, the message gains mail alone.
  for (const auto& k : extra)
    if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
  const auto kind = check_choice(out, "action", *a, "kind", kinds, true);
  if (!kind) return;
  const std::string_view at = "action";
  // Tells a missing member from a faulty one. The checkers return nothing in both cases, so the
  // "required" messages below ask present as well and do not pile onto a problem already reported.
  const auto present = [&](std::string_view k) { return val_get(*a, k) != nullptr; };
  if (*kind == "n8n") {
    check_allowed_members(out, at, *a, {"kind", "workflowId", "mode", "body"}, "an n8n action");
    if (!check_id(out, at, *a, "workflowId") && !present("workflowId"))
      out.push_back({"action.workflowId", "required: the id of the n8n workflow"});
    const auto mode = check_choice(out, at, *a, "mode", {"editor", "webhook", "activate", "deactivate"}, false);
    if (const json::Value* body = a->find("body"); body && !body->is_null()) {
      // An absent mode equals neither name, so a body without a mode is accepted.
      if (mode == "activate" || mode == "deactivate") out.push_back({"action.body", "activate and deactivate take no body"});
      // Measured on the body as compact JSON: exactly 16384 bytes pass, one more does not. The
      // placeholders are still checked afterwards, in nested lists and objects too.
      if (json::write(*body).size() > 16384) out.push_back({"action.body", "at most 16 KB"});
      check_body_placeholders(out, *body, declared);
    }
  } else if (*kind == "loop") {
    check_allowed_members(out, at, *a, {"kind", "template", "task", "fromPayload"}, "a loop action");
    if (!check_id(out, at, *a, "template") && !present("template"))
      out.push_back({"action.template", "required: task, feature, bug-hunt or a project's own loop template"});
    const auto task = check_text(out, at, *a, "task", 120, false, "a task id, or {{name}} for a parameter");
    const auto from_payload = check_flag(out, at, *a, "fromPayload");
    if (task) {
      // A task that is one placeholder and nothing else is held against the declared names, any
      // other text against the id rules. "T 12" fails the second because of its blank, and so
      // would a placeholder with words around it.
      if (whole_placeholder(*task)) check_placeholders(out, "action.task", *task, declared);
      else if (!is_id_text(*task))
        out.push_back({"action.task", "a task id (letters, digits and . _ : / -) or {{name}} for a parameter, got \"" + *task + "\""});
      // from_payload may be empty, and comparing with true takes empty and false alike: a task
      // beside fromPayload: false is no conflict.
      if (from_payload == true) out.push_back({"action", "a loop action takes task or fromPayload, not both"});
    } else if (from_payload != true && !present("task")) {
      // Reached without a usable task. A task that was present but refused already has its problem
      // and does not land here.
      out.push_back({"action", "a loop action needs task (a task id) or fromPayload: true"});
    }
  } else if (*kind == "agent") {
    // Presence alone decides, even if the schedule's value turns out to be bad. Waking an agent's
    // schedule and giving it a prompt are two forms of this action with different members.
    const bool waking = present("schedule");
    check_allowed_members(out, at, *a, {"kind", "role", "profile", "prompt", "worktree", "via", "agent", "schedule"},
                          "an agent action");
    // In the waking form these members are refused for being there, and their values are not
    // judged. The other form checks their values and requires a prompt.
    if (waking) {
      for (std::string_view k : {"role", "profile", "worktree"})
        if (present(k))
          out.push_back({member_path(at, k), "not used when a schedule is woken: it runs as the daemon's agent, with its own settings"});
      if (present("prompt"))
        out.push_back({"action.prompt", "leave this out when a schedule is woken: the schedule has its own prompt"});
    } else {
      check_id(out, at, *a, "role");
      check_id(out, at, *a, "profile");
      if (auto p = check_text(out, at, *a, "prompt", 8000, true, "what the agent is asked to do (with {{name}} for a parameter)"))
        check_placeholders(out, "action.prompt", *p, declared);
      check_choice(out, at, *a, "worktree", {"new", "none"}, false);
    }
    const auto via = check_choice(out, at, *a, "via", {"tab", "zuzaro"}, false);
    const auto agent = check_id(out, at, *a, "agent");
    // Holds for both forms. agent is also empty when its id was refused, so a bad id is reported
    // once for its shape and once here.
    if (via == "zuzaro" && !agent)
      out.push_back({"action.agent", "required when via is zuzaro: the rez-zuzaro agent that takes the work"});
    if (waking) {
      if (auto s = check_text(out, at, *a, "schedule", 40, false, "the id of the agent's schedule to wake")) {
        // A stricter shape than check_text asks for: "nightly-1" passes, "Nightly" and "1-nightly"
        // do not. The test for an empty text comes before the first character is read.
        bool fits = !s->empty() && s->size() <= 40 && (*s)[0] >= 'a' && (*s)[0] <= 'z';
        for (char c : *s) fits = fits && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
        if (!fits)
          out.push_back({"action.schedule", "a schedule id: lowercase letters, digits and dashes, starting with a letter (at most 40)"});
      }
      // An absent via counts as not zuzaro. Once via is set, the test further up asks for the
      // agent, so the two together enforce both halves of this message.
      if (via != "zuzaro")
        out.push_back({"action.schedule", "a schedule belongs to a rez-zuzaro agent: set via to zuzaro and name the agent"});
    }
  } else if (*kind == "script") {
    // These members get a message that says what to use instead. They are also in the allowed list
    // below, because otherwise the same member would be reported a second time as unknown.
    for (std::string_view k : {"argv", "command", "cmd", "shell", "run", "args"})
      if (present(k))
        out.push_back({member_path(at, k), "a script action names a run-script or check id (script or check), never a command line"});
    check_allowed_members(out, at, *a, {"kind", "script", "check", "argv", "command", "cmd", "shell", "run", "args"},
                          "a script action");
    const auto script = check_id(out, at, *a, "script");
    const auto check = check_id(out, at, *a, "check");
    if (script && check) out.push_back({"action", "a script action takes script or check, not both"});
    // Asks present on top of the two results, so a script with a malformed id gets the problem of
    // its id and not also "needs script or check".
    if (!script && !check && !present("script") && !present("check"))
      out.push_back({"action", "a script action needs script (a run-script id) or check (a check id)"});
  } else if (*kind == "workflow") {
    check_allowed_members(out, at, *a, {"kind", "template", "goal", "workflowId"}, "a workflow action");
    // The three results choose the path below: goal with template starts a workflow, workflowId
    // alone runs one again. With goal "g" alone the list gets "required with goal"; with all three
    // members it gets kNotBoth.
    const auto tmpl = check_id(out, at, *a, "template");
    const auto goal = check_text(out, at, *a, "goal", 4000, false, "what the workflow is for (with {{name}} for a parameter)");
    const auto wf = check_id(out, at, *a, "workflowId");
    constexpr std::string_view kNotBoth = "a workflow action takes template and goal, or workflowId to run one again, not both";
    if (goal) {
      check_placeholders(out, "action.goal", *goal, declared);
      if (wf) out.push_back({"action", std::string(kNotBoth)});
      else if (!tmpl && !present("template")) out.push_back({"action.template", "required with goal: the workflow template"});
    } else if (tmpl) {
      // goal is empty here, either absent or refused. A workflowId beside the template is a
      // conflict even without a goal, and a refused goal is not called missing.
      if (wf) out.push_back({"action", std::string(kNotBoth)});
      else if (!present("goal")) out.push_back({"action.goal", "required with template: what the workflow is for"});
    } else if (!wf && !present("template") && !present("goal") && !present("workflowId")) {
      // Left for an action with none of the three members. A workflowId that passed needs nothing
      // more, and a member that was refused already has its problem.
      out.push_back({"action", "a workflow action needs template and goal, or workflowId"});
    }
  }
}

// Runs when a guard is present; every member in it is optional. The order of the checks is the
// order of the messages: in the tests maxPerDay comes before guard.precheck.script.
void val_guard(Problems& out, const json::Value& gv) {
  const json::Object* g = expect_object(out, "guard", gv, "the limits");
  if (!g) return;
  const std::string_view at = "guard";
  check_allowed_members(out, at, *g, {"concurrency", "cooldownSec", "maxPerDay", "precheck", "activeHours", "autoPause", "failureStreak"},
                        "the guard");
  check_choice(out, at, *g, "concurrency", {"skip", "queue"}, false);
  // The ranges differ at the low end: a cooldown of 0 is accepted, while maxPerDay and
  // failureStreak start at 1.
  check_whole_number(out, at, *g, "cooldownSec", 0, 604800);
  check_whole_number(out, at, *g, "maxPerDay", 1, 10000);
  check_flag(out, at, *g, "autoPause");
  check_whole_number(out, at, *g, "failureStreak", 1, 20);
  if (const json::Value* pv = val_get(*g, "precheck"))
    if (const json::Object* p = expect_object(out, "guard.precheck", *pv, R"({"script": "<id>"} or {"check": "<id>"})")) {
      check_allowed_members(out, "guard.precheck", *p, {"script", "check"}, "a pre-check");
      const auto script = check_id(out, "guard.precheck", *p, "script");
      const auto check = check_id(out, "guard.precheck", *p, "check");
      if (script && check) out.push_back({"guard.precheck", "a pre-check takes script or check, not both"});
      // Same pattern as the script action: an empty object is told what it needs, while a member
      // with a bad id keeps to that one problem.
      if (!script && !check && !val_get(*p, "script") && !val_get(*p, "check"))
        out.push_back({"guard.precheck", "a pre-check names a run-script (script) or a check (check) by id"});
    }
  // The same checker serves the schedule trigger; the path passed in is what tells the two apart
  // in the messages.
  if (const json::Value* h = val_get(*g, "activeHours")) check_active_hours(out, "guard.activeHours", *h);
}

// A missing time and a malformed one get different messages under the same path. An empty parent
// yields the bare member name, as for createdAt.
void val_utc_time(Problems& out, const json::Object& o, std::string_view parent, std::string_view name) {
  const json::Value* v = val_get(o, name);
  const std::string at = member_path(parent, name);
  if (!v) out.push_back({at, "required: a UTC time such as 2026-10-27T09:00:00Z"});
  else if (!v->is_string() || !time::parse_rfc3339(v->as_string()))
    out.push_back({at, "must be a UTC time such as 2026-10-27T09:00:00Z, got " + describe_value(*v)});
}

// Called for stored documents alone, since a new one does not have these members yet. It comes
// last, so its problems end the list.
void val_stored(Problems& out, const json::Object& d) {
  check_text(out, "", d, "createdBy", 80, true, "\"owner\" or \"agent:<name>\"");
  // null and a missing member are both fine, so this one is not required. An empty text is
  // refused: no proposer has to be written as null.
  if (const json::Value* p = d.find("proposedBy"); p && !p->is_null())
    if (!(p->is_string() && !p->as_string().empty() && p->as_string().size() <= 80))
      out.push_back({"proposedBy", "an agent name or null, got " + describe_value(*p)});
  if (const json::Value* pv = val_get(d, "proposal"))
    if (const json::Object* p = expect_object(out, "proposal", *pv, R"({"question": ..., "answer": ..., "answeredAt": ...})")) {
      check_allowed_members(out, "proposal", *p, {"question", "answer", "answeredAt", "answeredBy", "decision"}, "a proposal link");
      check_text(out, "proposal", *p, "question", 80, true, "the Inbox question's id, such as task_41");
      check_choice(out, "proposal", *p, "answer", {"enable", "edit"}, true);
      // Once a proposal object exists, question, answer and answeredAt are all required;
      // answeredBy and decision may be left out.
      val_utc_time(out, *p, "proposal", "answeredAt");
      check_text(out, "proposal", *p, "answeredBy", 80, false, "who answered");
      check_text(out, "proposal", *p, "decision", 80, false, "the decision record's id, such as adr_7");
    }
  val_utc_time(out, d, "", "createdAt");
  val_utc_time(out, d, "", "updatedAt");
}

}  // namespace

// An empty list means the document is valid. The order of the calls fixes the order of the
// messages, and val_params has to come before val_action, which reads the names it collected.
Problems validate(const json::Value& given, bool is_new, const std::vector<std::string>& extra_action_kinds) {
  Problems out;
  // All checks look at the normalized value, and their pointers lead into doc, so it has to live
  // until the end of the function. The caller's value is const and stays as it was.
  const json::Value doc = normalize(given);
  const json::Object* d = expect_object(out, "", doc, "an automation document");
  if (!d) return out;
  // Measured on the normalized document as compact JSON, so blanks in the original text do not
  // count. Exactly 65536 bytes pass. Above that the function returns at once, and the size is the
  // one problem listed.
  if (const std::size_t bytes = json::write(doc).size(); bytes > 65536) {
    out.push_back({"", "an automation is at most 64 KB as JSON, this one is " + std::to_string(bytes / 1024) + " KB"});
    return out;
  }
  // Unknown members come before the known ones are judged, and the message lists the names in the
  // order given here.
  check_allowed_members(out, "", *d,
                        {"version", "id", "name", "scope", "enabled", "trigger", "params", "action", "guard", "runner",
                         "createdBy", "proposedBy", "proposal", "createdAt", "updatedAt"},
                        "an automation");
  if (const json::Value* v = val_get(*d, "version")) {
    // The number 1 may be held as either integer kind, so both are tried. The text "1" and the
    // fraction 1.0 match neither and are refused.
    const bool one = (v->kind() == json::Kind::Uint && v->as_uint() == 1) || (v->kind() == json::Kind::Int && v->as_int() == 1);
    if (!one) out.push_back({"version", "this build reads version 1, got " + describe_value(*v)});
  } else if (!is_new) {
    out.push_back({"version", "required: 1"});
  }
  if (const json::Value* id = val_get(*d, "id")) {
    // Any id on a new document is refused without a look at its shape, but "id": null passes,
    // since val_get treats it as missing.
    if (is_new) out.push_back({"id", "a new automation has no id; the store gives it one"});
    else if (!id->is_string() || !is_automation_id(id->as_string()))
      out.push_back({"id", "must look like auto_7k2m9x (auto_ and 6 to 12 lowercase letters or digits), got " + describe_value(*id)});
  } else if (!is_new) {
    out.push_back({"id", "required: auto_ and 6 to 12 lowercase letters or digits"});
  }
  check_text(out, "", *d, "name", 80, true, "what a person calls it, at most 80 characters");
  if (const json::Value* s = val_get(*d, "scope"); !s) {
    out.push_back({"scope", R"(required: {"project": "<project id>"} or {"project": null} for a machine-wide automation)"});
  } else if (const json::Object* so = expect_object(out, "scope", *s, R"({"project": ...})")) {
    check_allowed_members(out, "scope", *so, {"project"}, "a scope");
    // find and not val_get: null is a real answer here and means the whole machine, while a
    // missing project is a problem.
    const json::Value* p = so->find("project");
    if (!p) out.push_back({"scope.project", "required: a project id, or null for a machine-wide automation"});
    else if (p->is_string()) {
      // The rules for a project id live in project::validate_id, and its message is passed on
      // under the path scope.project.
      if (auto ok = project::validate_id(p->as_string()); !ok) out.push_back({"scope.project", ok.error().message});
    } else if (!p->is_null()) {
      out.push_back({"scope.project", "a project id, or null for a machine-wide automation, got " + describe_value(*p)});
    }
  }
  check_flag(out, "", *d, "enabled");
  // Stays empty without a params member, so a placeholder in the action is then reported with "it
  // declares none".
  Declared declared;
  if (const json::Value* ps = val_get(*d, "params")) val_params(out, *ps, declared);
  val_trigger(out, *d);
  val_action(out, *d, declared, extra_action_kinds);
  if (const json::Value* g = val_get(*d, "guard")) val_guard(out, *g);
  check_choice(out, "", *d, "runner", {"local", "cloud"}, false);
  // On a new document createdBy, proposal, the times and the like are allowed names, but their
  // values are not judged.
  if (!is_new) val_stored(out, *d);
  return out;
}

}  // namespace rez::automation_spec
