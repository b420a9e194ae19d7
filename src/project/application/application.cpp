/*
 * Answers questions about applications from a list of project documents already in memory, and
 * writes none of them. Projects turns the list into entries that a Table can search, and the query
 * functions build a fresh Projects per call, then shape the answer into ids, copied documents,
 * sorted rows or JSON. Projects holds a span over the caller's list, so that list must stay alive
 * and unchanged while it is in use. Position i stands for the same project in the list and in the
 * entries, which is how a table hit leads back to its document.
 */
#include "project/application/application.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/json/record.hpp"
#include "base/text/text.hpp"

namespace rez::application {

using json::field;

// The fields are written in the order given here, and the expected JSON in the tests depends on
// it.
const json::Record<ApplicationSummary>& ApplicationSummary::json_record() {
  using S = ApplicationSummary;
  static const auto r = json::record<S>("ApplicationSummary",                    //
      field("id", &S::id), field("title", &S::title), field("archived", &S::archived),  //
      field("members", &S::members), field("sources", &S::sources), field("scan", &S::scan));
  return r;
}

namespace {

// Yields exactly one entry per document in the same order; skipping or sorting would make
// Projects::find return the wrong document.
std::vector<Entry> entries_of(std::span<const Meta> metas) {
  std::vector<Entry> out;
  out.reserve(metas.size());
  for (std::size_t i = 0; i < metas.size(); ++i) {
    Entry e{metas[i].id, std::nullopt, std::nullopt};
    if (metas[i].parent_id) e.parent = *metas[i].parent_id;
    // A mark is carried over even when it is not enabled, since it may still say that the project
    // is left out or added by hand.
    if (const auto& m = metas[i].application) {
      Mark mark{m->enabled, m->excluded, std::nullopt};
      if (m->member_of) mark.member_of = *m->member_of;
      e.mark = mark;
    }
    out.push_back(e);
  }
  return out;
}

}  // namespace

// The table is built over entries_, so entries_ must be declared before it in the class. Copying
// is disabled because a copied table would still point into the first object's entries.
Projects::Projects(std::span<const Meta> metas)
    : metas_(metas), entries_(entries_of(metas)), table_(entries_) {}

// The table returns a pointer into entries_, so subtracting the start gives the index of the
// document. An unknown id gives null.
const Meta* Projects::find(std::string_view id) const {
  const Entry* e = table_.find(id);
  return e ? &metas_[static_cast<std::size_t>(e - entries_.data())] : nullptr;
}

// Converts the whole list for one answer; code with several questions should hold one Projects, as
// list() does.
bool is_application(std::span<const Meta> metas, std::string_view id) {
  return Projects(metas).table().is_application(id);
}

std::optional<Membership> membership(std::span<const Meta> metas, std::string_view id) {
  return Projects(metas).table().membership(id);
}

std::vector<std::string> members(std::span<const Meta> metas, std::string_view application_id) {
  return Projects(metas).table().members(application_id);
}

std::vector<Meta> member_projects(std::span<const Meta> metas, std::string_view application_id) {
  const auto ids = members(metas, application_id);
  // Views into ids, which has to outlive this set.
  const std::unordered_set<std::string_view> in(ids.begin(), ids.end());
  std::vector<Meta> out;
  for (const Meta& m : metas)
    if (in.contains(m.id)) out.push_back(m);
  return out;
}

std::vector<ApplicationSummary> list(std::span<const Meta> metas) {
  const Projects p(metas);
  // Each project's application found once: an application's members are
  // the projects whose application it is (itself among them).
  std::unordered_map<std::string_view, std::size_t> member_count;
  // A repeated id is counted at its first appearance alone.
  std::unordered_set<std::string_view> counted;
  for (const auto& m : metas) {
    if (!counted.insert(m.id).second) continue;
    if (auto ms = p.table().membership(m.id)) {
      // The key is a view of the id inside metas. A view of ms->application_id would dangle once
      // ms goes out of scope at the end of this pass.
      if (const Meta* app = p.find(ms->application_id)) ++member_count[app->id];
    }
  }
  auto members_of = [&](std::string_view id) -> std::size_t {
    if (!p.table().is_application(id)) return 0;
    auto it = member_count.find(id);
    return it == member_count.end() ? 0 : it->second;
  };
  std::vector<std::pair<std::string, ApplicationSummary>> rows;
  for (std::size_t i = 0; i < metas.size(); ++i) {
    const auto& mark = p.mark(i);
    if (!mark || !mark->enabled) continue;
    ApplicationSummary s{metas[i].id, metas[i].title, metas[i].archived, members_of(metas[i].id),
                         mark->sources.size(), mark->scan};
    // The lower-cased title is computed once per row and kept beside it, not recomputed in each
    // comparison.
    rows.emplace_back(text::to_lower(metas[i].title), std::move(s));
  }
  // "beta" with id b2 and "Beta" with id b1 tie on the title, so b1 comes first by id.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.id < b.second.id;
  });
  std::vector<ApplicationSummary> out;
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

json::Value membership_json(const Membership& m) {
  json::Object o;
  o.push_back("applicationId", m.application_id);
  o.push_back("via", std::string(via_word(m.via)));
  // Left out, not written as null, when the project is in by itself.
  if (m.via_project) o.push_back("viaProject", *m.via_project);
  return json::Value(std::move(o));
}

// An unknown id is not an error: it is echoed back with null in the other three fields.
json::Value placement(std::span<const Meta> metas, std::string_view id) {
  const Projects p(metas);
  json::Object o;
  o.push_back("projectId", std::string(id));
  const Meta* meta = p.find(id);
  o.push_back("application", meta && meta->application ? json::to_value(*meta->application) : json::Value());
  const auto m = p.table().membership(id);
  o.push_back("membership", m ? membership_json(*m) : json::Value());
  o.push_back("root", m ? json::Value(m->application_id) : json::Value());
  return json::Value(std::move(o));
}

}  // namespace rez::application

REZ_JSON_RECORD(rez::application::ApplicationSummary);
