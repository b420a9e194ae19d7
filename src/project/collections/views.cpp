/*
 * Turns loaded records into the JSON that readers get. Small helpers at the top decide how an
 * unset value appears: as null, or as a member left out. The view functions assemble an id, kind,
 * title and fields envelope from them, while the index row uses the same helpers for a positional
 * array. The functions keep no state and build new values, leaving the records they are given
 * unchanged.
 */
#include "project/collections/views.hpp"

#include <cmath>
#include <unordered_map>

#include "base/json/record.hpp"
#include "project/collections/load.hpp"
#include "v2/project_records/records.hpp"

namespace rez::collections {

namespace {

// Unset becomes null, but an empty text stays an empty text; non_empty turns that into null as
// well.
json::Value opt(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }
json::Value non_empty(const std::optional<std::string>& s) {
  return s && !s->empty() ? json::Value(*s) : json::Value();
}
// NaN and the infinities have no form in JSON, so they are given as null like an unset estimate.
json::Value estimate_of(const std::optional<double>& e) {
  return e && std::isfinite(*e) ? json::Value(*e) : json::Value();
}

// A list of values, objects without their null members (unset optionals).
template <class T>
json::Value compact_list(const std::vector<T>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const auto& item : items) {
    json::Value v = json::to_value(item);
    // Only an object's direct members are filtered; nulls deeper inside stay, and items that are
    // not objects pass as they are.
    if (json::Object* o = v.get_object())
      std::erase_if(o->members(), [](const json::Member& m) { return m.second.is_null(); });
    out.push_back(std::move(v));
  }
  return json::Value(std::move(out));
}

// The review with its unset sides and their unset members left out.
template <class R>
json::Value review_of(const std::optional<R>& r) {
  if (!r) return json::Value();
  json::Value v = json::to_value(*r);
  // Works on two levels: the unset sides go first, then the null members of each side that is
  // left. A review that is set but has no side set ends as an empty object, while an unset review
  // is null.
  if (json::Object* o = v.get_object()) {
    std::erase_if(o->members(), [](const json::Member& m) { return m.second.is_null(); });
    for (auto& [side, verdict] : o->members())
      if (json::Object* vo = verdict.get_object())
        std::erase_if(vo->members(), [](const json::Member& m) { return m.second.is_null(); });
  }
  return v;
}

// The plan keys (start, end, duration, baseline, custom fields) that are set.
template <class T>
void append_plan_fields(const T& t, json::Object& fields) {
  // Chosen at compile time by whether T has a plan member. The branch not taken is discarded, so a
  // T needs only the members of its own branch.
  if constexpr (requires { t.plan; }) {
    json::Value v = json::to_value(t.plan);
    if (const json::Object* o = v.get_object())
      for (const auto& [k, x] : *o) {
        if (x.is_null()) continue;
        // An empty set of custom fields counts as unset, here as in the other branch, so a reader
        // never meets an empty "fields" inside the fields.
        if (k == "fields" && x.get_object() && x.get_object()->empty()) continue;
        fields.push_back(k, x);
      }
  } else {
    if (t.start) fields.push_back("start", *t.start);
    if (t.end) fields.push_back("end", *t.end);
    if (t.duration) fields.push_back("duration", static_cast<unsigned long long>(*t.duration));
    if (t.baseline && !t.baseline->is_null()) fields.push_back("baseline", *t.baseline);
    if (t.fields && t.fields->get_object() && !t.fields->get_object()->empty()) fields.push_back("fields", *t.fields);
  }
}

// Gives an array even for no labels; a caller that wants null for none has to test for it, as
// task_index_row does.
json::Value labels_of(const std::vector<std::string>& labels) {
  json::Array a;
  a.reserve(labels.size());
  for (const auto& l : labels) a.push_back(l);
  return json::Value(std::move(a));
}

}  // namespace

json::Value task_view(const v2_tasks::Task& t) {
  json::Object f;
  // Seventeen members are pushed here; the rest of the room is for the plan keys, which are
  // appended only when set.
  f.members().reserve(24);
  f.push_back("status", t.status);
  f.push_back("priority", opt(t.priority));
  f.push_back("stepId", opt(t.step_id));
  f.push_back("blockId", opt(t.block_id));
  f.push_back("prd", opt(t.prd));
  f.push_back("assignee", opt(t.assignee));
  f.push_back("labels", labels_of(t.labels));
  f.push_back("due", opt(t.due));
  f.push_back("checklist", compact_list(t.checklist));
  f.push_back("qaVerdict", opt(t.qa_verdict));
  f.push_back("qaNote", opt(t.qa_note));
  f.push_back("review", review_of(t.review));
  f.push_back("evidence", compact_list(t.evidence));
  f.push_back("parent", opt(t.parent));
  f.push_back("kind", t.kind);
  f.push_back("estimate", estimate_of(t.estimate));
  f.push_back("links", compact_list(t.links));
  append_plan_fields(t, f);
  json::Object o;
  // Eight members are pushed here, which leaves room for two more without growing.
  o.members().reserve(10);
  o.push_back("id", t.id);
  o.push_back("kind", "task");
  o.push_back("title", t.title);
  o.push_back("body", opt(t.body));
  o.push_back("fields", json::Value(std::move(f)));
  o.push_back("origin", t.origin);
  o.push_back("createdAt", t.created_at);
  o.push_back("updatedAt", opt(t.updated_at));
  return json::Value(std::move(o));
}

// A cell's meaning is its position, so the pushes must stay in step with INDEX_COLUMNS in number
// and order. Values that say nothing are given as null so that the tail can be cut: a task whose
// last set cell is the assignee ends after nine cells, with nulls kept for the unset ones before
// it.
json::Value task_index_row(const v2_tasks::Task& t) {
  json::Array row;
  row.reserve(INDEX_COLUMNS.size());
  row.push_back(t.id);
  row.push_back(t.title);
  row.push_back(opt(t.updated_at));
  row.push_back(t.status);
  row.push_back(non_empty(t.parent));
  row.push_back(t.labels.empty() ? json::Value() : labels_of(t.labels));
  // The common kind is given as null to keep rows short; a reader has to take null as "task".
  row.push_back(t.kind == "task" ? json::Value() : json::Value(t.kind));
  row.push_back(opt(t.priority));
  row.push_back(non_empty(t.assignee));
  row.push_back(estimate_of(t.estimate));
  row.push_back(non_empty(t.step_id));
  row.push_back(non_empty(t.block_id));
  row.push_back(non_empty(t.prd));
  row.push_back(non_empty(t.due));
  row.push_back(opt(t.qa_verdict));
  // No evidence is null rather than 0, since a 0 would stop the trimming below.
  row.push_back(t.evidence.empty() ? json::Value() : json::Value(static_cast<unsigned long long>(t.evidence.size())));
  row.push_back(review_of(t.review));
  while (row.size() > 4 && row.back().is_null()) row.pop_back();
  return json::Value(std::move(row));
}

json::Value scope_card_view(const item_file::ScopeCard& c) {
  return json::Value(json::Object{
      {"id", c.id},
      {"kind", "scope-card"},
      {"title", c.title},
      {"fields", json::Value(json::Object{{"body", opt(c.body)}, {"facet", c.facet}, {"status", c.status}})},
      {"origin", "authored"},
      {"createdAt", c.created_at},
      {"updatedAt", opt(c.updated_at)},
  });
}

// The title is the choice itself, and the envelope carries no createdAt member at all.
json::Value tech_choice_view(const project::TechChoice& c) {
  json::Value status = json::to_value(c.status);
  return json::Value(json::Object{
      {"id", c.id},
      {"kind", "tech-choice"},
      {"title", c.choice},
      {"fields", json::Value(json::Object{{"layer", c.layer},
                                          {"why", opt(c.why)},
                                          {"rejected", labels_of(c.rejected)},
                                          {"status", std::move(status)}})},
      {"origin", "authored"},
      {"updatedAt", opt(c.updated_at)},
  });
}

json::Value prd_section_view(const item_file::PrdSection& s, std::string_view index) {
  json::Object f{{"body", opt(s.body)},
                 {"level", static_cast<unsigned>(s.level)},
                 {"status", s.status},
                 {"acceptance", compact_list(s.acceptance)}};
  // An unset priority is left out, while an unset body is present as null.
  if (s.priority) f.push_back("priority", *s.priority);
  return json::Value(json::Object{
      {"id", s.id},
      {"kind", "prd-section"},
      {"title", s.title},
      {"index", index},
      {"fields", json::Value(std::move(f))},
      {"origin", "authored"},
      {"createdAt", s.created_at},
      {"updatedAt", opt(s.updated_at)},
  });
}

// Levels 2, 1, 2, 2, 1, 2 give "1", "2", "2.1", "2.2", "3", "3.1": the first section has no lower
// level before it and so opens a group of its own. Levels above 2 are numbered like level 2,
// without a third part.
std::vector<std::string> outline_numbers(const std::vector<item_file::PrdSection>& sections) {
  std::vector<std::string> out;
  out.reserve(sections.size());
  unsigned group = 0, sub = 0;
  bool lower_seen = false;
  for (const auto& s : sections) {
    if (s.level >= 2 && lower_seen) {
      ++sub;
      out.push_back(std::to_string(group) + "." + std::to_string(sub));
    } else {
      ++group;
      // The sub-numbers start again at 1 in each group.
      sub = 0;
      out.push_back(std::to_string(group));
    }
    // Never reset, so after the first section below level 2 each deeper one is a sub-section of
    // the current group.
    if (s.level < 2) lower_seen = true;
  }
  return out;
}

json::Value brainstorm_question_view(const item_file::BrainstormQuestion& q) {
  return json::Value(json::Object{
      {"id", q.id},
      {"kind", "brainstorm-question"},
      {"title", q.title},
      {"fields", json::Value(json::Object{{"round", q.round},
                                          {"body", opt(q.body)},
                                          {"status", q.status},
                                          {"deferReason", opt(q.defer_reason)},
                                          {"bankId", opt(q.bank_id)},
                                          {"migratedTo", opt(q.migrated_to)}})},
      {"origin", "authored"},
      {"createdAt", q.created_at},
      {"updatedAt", opt(q.updated_at)},
  });
}

json::Value edge_view(const edges::Edge& e) {
  // An edge from "a" to "b" is titled "a → b"; with the target project "p2" it is "a → p2:b".
  std::string title = e.from + " \u2192 " + (e.to_project ? *e.to_project + ":" : std::string()) + e.to;
  json::Object f{{"from", e.from}, {"to", e.to}, {"type", e.type}, {"depType", e.dep_type}, {"lag", e.lag}};
  if (e.to_project) f.push_back("toProject", *e.to_project);
  return json::Value(json::Object{
      {"id", e.id},
      {"kind", "outline-edge"},
      {"title", std::move(title)},
      {"fields", json::Value(std::move(f))},
      {"origin", "authored"},
      {"createdAt", e.created_at},
      {"updatedAt", opt(e.updated_at)},
  });
}

// The collection's name becomes the kind, whatever the stored record says. Missing members come
// out as null, except "fields", which is replaced by an empty object when it is missing or not an
// object, so readers can rely on its type.
json::Value record_view(std::string_view collection, const json::Value& r) {
  // Hands out a copy, so the envelope shares nothing with the stored record.
  auto member = [&](std::string_view k) {
    const json::Value* v = r.find(k);
    return v ? *v : json::Value();
  };
  json::Value fields = member("fields");
  if (!fields.is_object()) fields = json::Value(json::Object{});
  return json::Value(json::Object{
      {"id", member("id")},
      {"kind", collection},
      {"title", member("title")},
      {"fields", std::move(fields)},
      {"origin", member("origin")},
      {"createdAt", member("createdAt")},
      {"updatedAt", member("updatedAt")},
  });
}

}  // namespace rez::collections
