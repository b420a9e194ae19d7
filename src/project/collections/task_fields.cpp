/*
 * Turns the JSON fields sent for a task into typed values, or into a bad request whose sentence
 * names what was wrong. Where a field can be cleared, the readers keep "left out", "cleared" and
 * "set" apart, so an update can leave a stored value alone. Checklist and review are read against
 * the stored value, which lets ids and times survive when the same content is sent again. The
 * parent rules are checked separately from reading, through a lookup or a list of children passed
 * in by the caller. Nothing is stored here, and the first fault found ends a read.
 */
#include "project/collections/task_fields.hpp"

#include <algorithm>
#include <set>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "project/collections/values.hpp"
#include "v2/collections/collections.hpp"
#include "store/text/names.hpp"

namespace rez::collections {

namespace {

using v2_tasks::ChecklistItem;
using v2_tasks::CodeReview;
using v2_tasks::Evidence;
using v2_tasks::Verdict;

// Returns the bare error, not a particular Field, so that readers with different value types can
// all return it directly.
std::unexpected<RecordError> refuse_task_fields(std::string text) { return std::unexpected(bad_request(std::move(text))); }

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }
bool blank(std::string_view s) { return text::trim(s).empty(); }

const json::Value* member(const json::Object& o, std::string_view key) { return o.find(key); }

// Absent or null: none; a string: its trimmed form, none when blank.
Field<std::optional<std::string>> side_text(const json::Object& o, std::string_view side, std::string_view key) {
  const json::Value* v = member(o, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string())
    return refuse_task_fields("review." + std::string(side) + "." + std::string(key) + " must be a string, got " + json::write(*v));
  std::string t = trimmed(v->as_string());
  if (t.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(t));
}

}  // namespace

// A value of another type reads the same as a missing key. Readers that must refuse a wrong type
// look at the member themselves, as side_text does.
std::optional<std::string> json_str_field(const json::Object& o, std::string_view key) {
  const json::Value* v = member(o, key);
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// Three answers: an empty outcome when the key is missing (leave the parent alone), Clear for null
// or blank text (make it a root task), otherwise the trimmed id. Whether that task exists is left
// to check_parent.
Field<Outcome<std::string>> read_parent(const json::Object& fields) {
  const json::Value* v = member(fields, "parent");
  if (!v) return Outcome<std::string>{};
  if (v->is_null()) return Outcome<std::string>{Clear{}};
  if (!v->is_string())
    return refuse_task_fields("parent must be a task id string (or null for a root task), got " + json::write(*v));
  std::string t = trimmed(v->as_string());
  if (t.empty()) return Outcome<std::string>{Clear{}};
  return Outcome<std::string>{std::move(t)};
}

Field<Outcome<double>> read_estimate(const json::Object& fields) {
  const json::Value* v = member(fields, "estimate");
  if (!v) return Outcome<double>{};
  if (v->is_null()) return Outcome<double>{Clear{}};
  if (v->is_float()) return Outcome<double>{v->as_float()};
  std::int64_t i = 0;
  std::uint64_t u = 0;
  // Integers are tried as signed first and then as unsigned, for values beyond the signed range.
  // As a double, a whole number above 2^53 may be rounded.
  if (v->get_i64(i)) return Outcome<double>{static_cast<double>(i)};
  if (v->get_u64(u)) return Outcome<double>{static_cast<double>(u)};
  return refuse_task_fields("estimate must be a number (or null to clear), got " + json::write(*v));
}

namespace {

// The shared form of the one-of readers: null clears where allowed.
Field<std::optional<std::string>> one_of(const json::Value& v, Words list, bool null_clears, std::string_view name,
                                         std::string_view tail) {
  if (null_clears && v.is_null()) return std::optional<std::string>{};
  // Anything but a string is looked up as empty text, so a refusal shows '' and not the value
  // sent. A string is compared as sent, without trimming.
  std::string t = v.is_string() ? v.as_string() : std::string();
  if (contains(list, t)) return std::optional<std::string>(std::move(t));
  return refuse_task_fields(std::string(name) + " '" + t + "' must be one of: " + join(list) + std::string(tail));
}

}  // namespace

Field<std::string> read_task_status(const json::Value& v) {
  auto r = one_of(v, TASK_STATUSES, false, "status", "");
  if (!r) return std::unexpected(r.error());
  // The double dereference holds because null is not allowed to clear a status: whenever one_of
  // succeeds here, its inner optional is filled.
  return std::move(**r);
}

// An empty inner optional means null was sent, which clears the priority; a refusal is the outer
// error.
Field<std::optional<std::string>> read_task_priority(const json::Value& v) {
  return one_of(v, TASK_PRIORITIES, true, "priority", " (or null to clear)");
}

Field<std::optional<std::string>> read_qa_verdict(const json::Value& v) {
  return one_of(v, QA_VERDICTS, true, "qaVerdict", " (or null to clear)");
}

// The list sent replaces the stored one, and the stored one only supplies ids. An item keeps the
// id it brings, else takes that of a stored item with the same text, else gets a new number. With
// cl_1 "a" and cl_3 "b" stored, sending texts a, c, a gives cl_1, cl_4 and cl_1, and the second
// pass turns the last into cl_5.
Field<std::vector<ChecklistItem>> read_checklist(const json::Value& v, const std::vector<ChecklistItem>& current) {
  if (!v.is_array()) return refuse_task_fields("checklist must be an array of {id?, text, done?}");
  // Numbering goes on from the highest stored id and doesn't fill gaps: with cl_1 and cl_3 stored
  // the next is cl_4, so the id of a removed cl_2 isn't handed to another item.
  std::uint64_t counter = 0;
  for (const auto& c : current)
    if (auto n = store::counter_number("cl", c.id)) counter = std::max(counter, *n);
  std::vector<ChecklistItem> out;
  for (const auto& e : v.as_array()) {
    const json::Object* o = e.get_object();
    const json::Value* t = o ? o->find("text") : nullptr;
    // An element that is no object is refused here too, which is what makes the use of o below
    // valid.
    if (!t || !t->is_string() || blank(t->as_string())) return refuse_task_fields("every checklist item needs text");
    ChecklistItem item;
    item.text = trimmed(t->as_string());
    const json::Value* d = o->find("done");
    // Only a JSON true ticks the item. Leaving "done" out unticks it, even when its id is taken
    // over from a stored item that was done.
    item.done = d && d->is_bool() && d->as_bool();
    if (const json::Value* id = o->find("id"); id && id->is_string()) {
      item.id = id->as_string();
    } else {
      auto same = std::find_if(current.begin(), current.end(), [&](const ChecklistItem& c) { return c.text == item.text; });
      item.id = same != current.end() ? same->id : "cl_" + std::to_string(++counter);
    }
    out.push_back(std::move(item));
  }
  std::set<std::string> used;
  for (auto& item : out) {
    // The first holder of an id keeps it and a later one is renumbered. This happens when two
    // items bring the same id, or when two with equal text both matched one stored item.
    if (used.contains(item.id)) item.id = "cl_" + std::to_string(++counter);
    used.insert(item.id);
  }
  return out;
}

Field<std::vector<Evidence>> read_evidence(std::string_view name, const json::Value& v) {
  const std::string n(name);
  if (!v.is_array())
    return refuse_task_fields(n + " must be an array of {kind: " + join(EVIDENCE_KINDS, "|") + ", ref, note?}, got " + json::write(v));
  std::vector<Evidence> out;
  std::size_t i = 0;
  for (const auto& e : v.as_array()) {
    const json::Object* o = e.get_object();
    const std::string at = "[" + std::to_string(i++) + "]";
    Evidence ev;
    if (o) ev.kind = json_str_field(*o, "kind").value_or("");
    // This check also catches an element that is no object, whose kind was never filled in, so it
    // has to stay ahead of the lines that dereference o.
    if (!contains(EVIDENCE_KINDS, ev.kind)) return refuse_task_fields(n + at + ".kind must be one of: " + join(EVIDENCE_KINDS));
    const json::Value* ref = o->find("ref");
    if (!ref || !ref->is_string() || blank(ref->as_string()))
      return refuse_task_fields(n + at + ".ref is required — the " + ev.kind + " it points at");
    ev.ref = trimmed(ref->as_string());
    // The note is optional, so a blank or non-text one is dropped silently where a bad ref is
    // refused.
    if (auto note = json_str_field(*o, "note"); note && !blank(*note)) ev.note = trimmed(*note);
    // A time sent along is kept as it stands, without being parsed, so evidence sent back
    // unchanged keeps its original time. Only an entry without one is stamped now.
    if (auto when = json_str_field(*o, "at")) {
      ev.at = *when;
    } else {
      ev.at = now_rfc3339_micros();
    }
    out.push_back(std::move(ev));
  }
  return out;
}

// Reads one seat of the review; null gives an empty verdict, which read_review uses to clear the
// seat. Summary, reviewer and evidence are trimmed, while the verdict word is compared as sent.
Field<std::optional<Verdict>> read_review_side(std::string_view side, const json::Value& v) {
  const std::string s(side);
  if (v.is_null()) return std::optional<Verdict>{};
  const json::Object* o = v.get_object();
  if (!o)
    return refuse_task_fields("review." + s + " must be {verdict: approve|changes, summary?, reviewer?, evidence?} or null to clear, got " +
                  json::write(v));
  Verdict out;
  auto verdict = json_str_field(*o, "verdict");
  if (!verdict || !contains(REVIEW_VERDICTS, *verdict))
    return refuse_task_fields("review." + s + ".verdict must be one of: " + join(REVIEW_VERDICTS));
  out.verdict = *verdict;
  auto summary = side_text(*o, side, "summary");
  if (!summary) return std::unexpected(summary.error());
  auto reviewer = side_text(*o, side, "reviewer");
  if (!reviewer) return std::unexpected(reviewer.error());
  // side_text has already turned a blank name into none, so "  " is refused like a missing one.
  // The human seat may go without a reviewer.
  if (side == "agent" && !*reviewer)
    return refuse_task_fields(
        "review.agent.reviewer is required and must be non-empty — the reviewer's own name (076), e.g. \"code-review "
        "agent\" or a specific reviewer's handle");
  auto evidence = side_text(*o, side, "evidence");
  if (!evidence) return std::unexpected(evidence.error());
  out.summary = std::move(*summary);
  out.reviewer = std::move(*reviewer);
  out.evidence = std::move(*evidence);
  // Author and time are taken from the running request and the clock; "by" or "at" in the JSON is
  // not looked at.
  out.by = actor::current_name();
  out.at = now_rfc3339_micros();
  return std::optional<Verdict>(std::move(out));
}

// Keeps the stored verdict, with its old time, when the new one differs in nothing but that time.
// Otherwise sending the same review twice would make it look newly given. The same words from
// another author do count as a new verdict.
std::optional<Verdict> merge_review_side(const std::optional<Verdict>& current, const std::optional<Verdict>& next) {
  // Covers a first verdict and a cleared seat, and guards the dereferences below.
  if (!current || !next) return next;
  const Verdict& c = *current;
  const Verdict& n = *next;
  if (c.verdict == n.verdict && c.summary == n.summary && c.reviewer == n.reviewer && c.evidence == n.evidence &&
      c.by == n.by)
    return current;
  return next;
}

// Null drops the whole review. Within an object, a seat left out keeps its stored verdict and a
// null seat is cleared, so one reviewer's update doesn't touch the other's.
Field<std::optional<CodeReview>> read_review(const json::Value& v, const std::optional<CodeReview>& current) {
  if (v.is_null()) return std::optional<CodeReview>{};
  const json::Object* o = v.get_object();
  if (!o)
    return refuse_task_fields("review must be {agent?: {verdict, summary?}, human?: {verdict, summary?}} (or null), got " + json::write(v));
  for (const auto& [k, _] : *o)
    if (k != "agent" && k != "human") return refuse_task_fields("unknown review seat '" + k + "' — accepted: agent, human");
  // Works on a copy, so a refusal at the second seat leaves no half-applied review behind.
  CodeReview out = current.value_or(CodeReview{});
  for (std::string_view side : {std::string_view("agent"), std::string_view("human")}) {
    const json::Value* m = o->find(side);
    if (!m) continue;
    auto read = read_review_side(side, *m);
    if (!read) return std::unexpected(read.error());
    auto& slot = side == "agent" ? out.agent : out.human;
    slot = merge_review_side(slot, *read);
  }
  // Clearing the last filled seat yields no review at all, not an object with two empty seats.
  if (!out.agent && !out.human) return std::optional<CodeReview>{};
  return std::optional<CodeReview>(std::move(out));
}

// Without a parent any kind is allowed. A question fits under anything; a phase falls through to
// false, as do kinds not named here. So a task may sit under a story, but not under another task.
// The sentences in parent_rule_text restate these rules and have to change with them.
bool parent_kind_allowed(std::string_view kind, const std::optional<std::string>& parent_kind) {
  if (!parent_kind) return true;
  const std::string_view p = *parent_kind;
  if (kind == "question") return true;
  if (kind == "epic") return p == "phase";
  if (kind == "story") return p == "epic";
  if (kind == "task") return p == "epic" || p == "story";
  if (kind == "milestone") return p == "phase" || p == "epic" || p == "story" || p == "task";
  return false;
}

// The long sentence is chosen as soon as either side is a phase or milestone: a task under a
// milestone gets it, a story under a task gets the short one.
std::string parent_rule_text(std::string_view kind, std::string_view parent_kind) {
  auto plan = [](std::string_view k) { return k == "phase" || k == "milestone"; };
  if (plan(kind) || plan(parent_kind))
    return "phase › epic › story › task: a phase is a root; an epic sits under a phase or at the root; a story under "
           "an epic; a task under an epic or a story; a milestone is a leaf under any of them or at the root, and "
           "nothing sits under a milestone";
  return "an epic is a root (no parent); a story's parent must be an epic; a task's parent must be an epic or a story, "
         "or absent";
}

// Only a missing key gives none. Null is refused by the last line like any other non-text value,
// so a kind can be changed but not cleared.
Field<std::optional<std::string>> read_task_kind(const json::Object& fields, bool plan_project) {
  const json::Value* v = member(fields, "kind");
  if (!v) return std::optional<std::string>{};
  const std::string* s = v->get_string();
  if (s && contains(TASK_KINDS, *s)) return std::optional<std::string>(*s);
  if (s && (*s == "phase" || *s == "milestone")) {
    if (plan_project) return std::optional<std::string>(*s);
    return refuse_task_fields("a " + *s + " is a plan item: only a project of family 'planning' (a plan, POST /api/plans) takes kind " +
                  *s + "; a task here is one of " + join(TASK_KINDS));
  }
  return refuse_task_fields("kind " + json::write(*v) + " must be one of: epic, story, task (and, in a plan, phase, milestone)");
}

// Checks in order that the parent isn't the task itself, exists, may hold this kind, and doesn't
// already sit below the task. Say t3 is under t2 and t2 under t1: moving t1 under t3 walks up from
// t3, collects t2 and t1, finds t1 and refuses.
Field<void> check_parent(const TaskLookup& lookup, const std::optional<std::string>& own_id, std::string_view own_kind,
                         const std::optional<std::string>& parent) {
  if (!parent) return {};
  if (own_id && *parent == *own_id) return refuse_task_fields("a task cannot be its own parent");
  auto p = lookup(*parent);
  if (!p)
    return refuse_task_fields("no task '" + *parent + "' — parent names the task this one sits under; list them with GET /c/tasks");
  // A parent stored without a kind is passed on as none, which parent_kind_allowed accepts for any
  // child.
  std::optional<std::string> pk;
  if (!p->kind.empty()) pk = p->kind;
  if (!parent_kind_allowed(own_kind, pk))
    return refuse_task_fields("a " + std::string(own_kind) + " cannot sit under a " + p->kind + " — " +
                  parent_rule_text(own_kind, p->kind));
  // A task that has no id yet can't be anyone's ancestor, so there is no cycle to look for.
  if (!own_id) return {};
  std::vector<std::string> chain;
  std::set<std::string> seen;
  std::optional<std::string> at = p->parent;
  // Three things bound the walk besides reaching a root: 32 collected ancestors, an id met before
  // (a loop already in the stored data), and an id that finds no task.
  while (at && chain.size() < 32 && !seen.contains(*at)) {
    seen.insert(*at);
    auto t = lookup(*at);
    if (!t) break;
    chain.push_back(*at);
    at = t->parent;
  }
  // The parent itself was looked up first; the walk's lookups count from it.
  if (std::find(chain.begin(), chain.end(), *own_id) != chain.end())
    return refuse_task_fields("'" + *parent + "' already sits under '" + *own_id + "' — that parent would close a cycle");
  // The chain starts above the parent: 30 ancestors there still pass and 31 are refused.
  if (chain.size() > 30) return refuse_task_fields("parent chain deeper than 32 — refused as a cycle");
  return {};
}

// The reverse of check_parent, for a task that changes kind while it has children. An epic holding
// a task may become a story, but one holding a story may not become a task. The first child that
// doesn't fit is the one named.
Field<void> check_children_accept_kind(const std::vector<v2_tasks::Task>& children, std::string_view new_kind) {
  for (const auto& c : children) {
    if (parent_kind_allowed(c.kind, std::string(new_kind))) continue;
    return refuse_task_fields("'" + c.title + "' (" + c.kind + ") sits under this task — it cannot become a " +
                  std::string(new_kind) + ": " + parent_rule_text(c.kind, new_kind));
  }
  return {};
}

Field<std::vector<project::Link>> parse_links(const json::Value& v, std::string_view own_project) {
  auto fail = [](std::string why) { return refuse_task_fields("links did not parse: " + why); };
  // No links given (null): the item carries none.
  if (v.is_null()) return std::vector<project::Link>{};
  if (!v.is_array()) return fail("expected an array of links, got " + json::write(v));
  std::vector<project::Link> out;
  std::size_t i = 0;
  for (const auto& e : v.as_array()) {
    const std::string at = "links[" + std::to_string(i++) + "]";
    const json::Object* o = e.get_object();
    if (!o) return fail(at + " must be an object {rel, id, projectId?, kind?, path?, rev?}");
    project::Link l;
    auto rel = json_str_field(*o, "rel");
    auto id = json_str_field(*o, "id");
    if (!rel || blank(*rel)) return fail(at + ".rel is required");
    if (!id || blank(*id)) return fail(at + ".id is required");
    l.rel = trimmed(*rel);
    l.id = trimmed(*id);
    // The four optional members go through one loop by pointer into the link being built. Missing
    // and null both leave them empty, and text is kept untrimmed, unlike rel and id.
    for (auto [key, slot] : {std::pair{"projectId", &l.project_id}, std::pair{"kind", &l.kind},
                             std::pair{"path", &l.path}, std::pair{"rev", &l.rev}}) {
      const json::Value* m = o->find(key);
      if (!m || m->is_null()) continue;
      if (!m->is_string()) return fail(at + "." + key + " must be a string, got " + json::write(*m));
      *slot = m->as_string();
    }
    // A link to the item's own project is stored without a project id. This must come before the
    // duplicate test, so that the same link written with and without it counts once.
    if (l.project_id && *l.project_id == own_project) l.project_id.reset();
    if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(std::move(l));
  }
  // Counted after duplicates are dropped, so 51 links of which two are equal still pass.
  if (out.size() > 50)
    return refuse_task_fields("an item carries at most 50 links, got " + std::to_string(out.size()) +
                  " — links point at the few items this one is about, answers, decides, was spawned from, implements "
                  "or blocks");
  return out;
}

// A task without a section is in none; otherwise the ids must match exactly.
bool in_section(const v2_tasks::Task& task, std::string_view section_id) {
  return task.prd && *task.prd == section_id;
}

}  // namespace rez::collections
