/*
 * Answers how the documents copied from a plan into a project stand against their originals. A
 * copy carries its origin (plan, path and revision) in its front matter; that origin is first
 * checked against the project's own plan reference, then the recorded revision is compared with
 * the text on both sides. `doc_status` is the centre: refreshing, counting drift and the project
 * view all go through it. The plan view starts from the other end, walking the plan's links to the
 * projects that follow it. Apart from the refresh, everything here only reads.
 */
#include "planning/plan_convert/views.hpp"

#include <algorithm>
#include <optional>

#include "base/json/record.hpp"
#include "planning/plan_copies/copies.hpp"
#include "planning/plan_drift/engine.hpp"
#include "planning/plans/read.hpp"
#include "project/project_store/artifacts.hpp"
#include "project/project_store/project.hpp"

namespace rez::plan_convert {

namespace {

std::unexpected<api::RecordError> views_error(api::RecordError::Kind kind, std::string text) {
  return std::unexpected(api::RecordError{kind, std::move(text), {}});
}

// A project's listed documents that can be read, those under plan/ alone
// when `copies_only`.
View<std::vector<std::string>> views_readable_docs(const fs::path& root, std::string_view project_id,
                                                   bool copies_only) {
  auto p = project::get(root, project_id);
  if (!p) return views_error(api::RecordError::Kind::Store, p.error().message);
  std::vector<std::string> out;
  for (const auto& a : p->artifacts) {
    if (copies_only && !a.path.starts_with("plan/")) continue;
    // The read serves as a test and its text is dropped, so a document that is listed but cannot
    // be read is left out and fails nothing.
    if (project::read_artifact(root, project_id, a.path)) out.push_back(a.path);
  }
  return out;
}

}  // namespace

// The origin is text inside the copy and could name any plan, so it is held against what the
// project and the plan's link record. Three things must agree: the plan id, the path being among
// the link's documents, and the copy's own place in the project.
Result<void, api::RecordError> check_copy_plan(const fs::path& root, std::string_view project_id,
                                               std::string_view copy_path, const plan_copies::Origin& origin) {
  auto p = project::get(root, project_id);
  if (!p) return views_error(api::RecordError::Kind::Store, p.error().message);
  const std::optional<project::PlanRef>& ref = p->meta.plan;
  if (ref && ref->plan_id == origin.plan) {
    auto ls = plans::load_links(root, origin.plan);
    if (!ls) return std::unexpected(std::move(ls.error()));
    // A reference to a link that no longer exists leaves `docs` empty, so the copy is refused and
    // the message lists "none".
    const plans::PlanLink* l = plans::link_by_id(*ls, ref->link_id);
    const std::vector<std::string> docs = l ? l->docs : std::vector<std::string>{};
    // The copy must sit at the original's path under plan/: an origin of "api.md" fits
    // "plan/api.md" and no other place.
    if (std::find(docs.begin(), docs.end(), origin.path) != docs.end() && copy_path == "plan/" + origin.path) return {};
    std::string listed;
    for (const auto& d : docs) listed += (listed.empty() ? "" : ", ") + d;
    return views_error(api::RecordError::Kind::BadRequest,
                       "'" + std::string(copy_path) + "' names '" + origin.path + "' of plan '" + origin.plan +
                           "', which is not a document this project was given from the plan (" +
                           (listed.empty() ? std::string("none") : listed) + "): convert again to copy it");
  }
  // Reached when the project has no plan or another one than the origin names; the sentence says
  // which.
  const std::string provenance =
      ref ? "was made from plan '" + ref->plan_id + "'" : std::string("was not made from a plan");
  return views_error(api::RecordError::Kind::BadRequest,
                     "this copy names plan '" + origin.plan + "' as its origin, and project '" +
                         std::string(project_id) + "' " + provenance +
                         ": a copy is read against the plan its project was made from");
}

// Stricter than `linked_copies`: a file under plan/ counts only when an origin can be parsed from
// it, so notes added there by hand are left out.
View<std::vector<std::string>> linked_copy_paths(const fs::path& root, std::string_view project_id) {
  auto p = project::get(root, project_id);
  if (!p) return views_error(api::RecordError::Kind::Store, p.error().message);
  std::vector<std::string> out;
  for (const auto& a : p->artifacts) {
    if (!a.path.starts_with("plan/")) continue;
    auto text = project::read_artifact(root, project_id, a.path);
    if (text && plan_copies::parse_origin(*text)) out.push_back(a.path);
  }
  return out;
}

View<json::Object> doc_status(const fs::path& root, std::string_view project_id, std::string_view path, bool full) {
  const std::string id(project_id);
  auto copy = project::read_artifact(root, project_id, path);
  if (!copy)
    return views_error(api::RecordError::Kind::NotFound, "project '" + id + "' has no document '" + std::string(path) +
                                                             "' (" + copy.error().message + "): GET /api/projects/" +
                                                             id + "/plan lists its linked copies");
  // A document without an origin is a bad request and not a missing one, since the file itself was
  // found.
  auto parsed = plan_copies::parse_origin(*copy);
  if (!parsed)
    return views_error(api::RecordError::Kind::BadRequest,
                       "'" + std::string(path) + "' in project '" + id +
                           "' is not a linked copy of a plan document (it has no origin in its front matter)");
  const plan_copies::Origin& o = parsed->origin;
  // Comes before the original is read, so the text of a plan this project was not made from does
  // not get into the answer.
  if (auto fits = check_copy_plan(root, project_id, path, o); !fits) return std::unexpected(std::move(fits.error()));
  // An original that cannot be read is not an error here: "originalRev" is null, "originalMissing"
  // is true and "drifted" is false, as there is nothing to compare with.
  auto original = project::read_artifact(root, o.plan, o.path);
  const std::optional<std::string> original_rev =
      original ? std::optional<std::string>(plan_copies::text_rev(*original)) : std::nullopt;
  // Both flags compare with the revision recorded at copying. With r1 recorded, an original now at
  // r2 and a copy whose text still gives r1, "drifted" is true and "edited" is false; changing the
  // copy's text as well makes both true.
  json::Object out{{"path", std::string(path)},
                   {"origin", json::Object{{"plan", o.plan}, {"path", o.path}, {"rev", o.rev}}},
                   {"originalRev", original_rev ? json::Value(*original_rev) : json::Value()},
                   {"originalMissing", !original},
                   {"drifted", original_rev && *original_rev != o.rev},
                   {"edited", plan_copies::text_rev(parsed->text) != o.rev}};
  if (full) {
    out.push_back("original", original ? json::Value(*original) : json::Value());
    // The diff runs from the copy to the original as it is now, so added lines are what the plan
    // has and the copy lacks. It uses the parsed text, which is also what the "edited" test
    // hashes.
    out.push_back("diff", original ? json::Value(plan_copies::unified_diff(
                                         parsed->text, *original, std::string(path) + " (your copy, from " + o.rev + ")",
                                         o.path + " in plan " + o.plan + " (now)"))
                                   : json::Value());
  }
  return out;
}

// Replaces the whole copy with the original's present text. Edits made in the copy are neither
// merged nor a reason to refuse, so a caller that wants to keep them must look at "edited" first.
View<json::Object> refresh_doc(const fs::path& root, std::string_view project_id, std::string_view path) {
  const std::string id(project_id);
  auto copy = project::read_artifact(root, project_id, path);
  if (!copy)
    return views_error(api::RecordError::Kind::NotFound, "project '" + id + "' has no document '" + std::string(path) +
                                                             "' (" + copy.error().message + ")");
  auto parsed = plan_copies::parse_origin(*copy);
  if (!parsed)
    return views_error(api::RecordError::Kind::BadRequest,
                       "'" + std::string(path) + "' is not a linked copy of a plan document");
  const plan_copies::Origin& o = parsed->origin;
  if (auto fits = check_copy_plan(root, project_id, path, o); !fits) return std::unexpected(std::move(fits.error()));
  // Read before anything is written, so a missing original leaves the copy untouched.
  auto original = project::read_artifact(root, o.plan, o.path);
  if (!original)
    return views_error(api::RecordError::Kind::NotFound, "the original '" + o.path + "' is no longer in plan '" +
                                                             o.plan + "' (" + original.error().message +
                                                             "); the copy stays as it is");
  // The stamped revision is computed from the very text being written, which makes it the new base
  // for later "drifted" and "edited" tests.
  auto wrote = project::write_artifact(
      root, project_id, path,
      plan_copies::stamp_origin(*original, plan_copies::Origin{o.plan, o.path, plan_copies::text_rev(*original)}));
  if (!wrote) return views_error(api::RecordError::Kind::Store, wrote.error().message);
  // Reads the saved copy back, so the answer describes what is stored.
  return doc_status(root, project_id, path, false);
}

View<std::vector<std::string>> linked_copies(const fs::path& root, std::string_view project_id) {
  return views_readable_docs(root, project_id, true);
}

View<std::vector<std::string>> plan_doc_paths(const fs::path& root, std::string_view plan_id) {
  return views_readable_docs(root, plan_id, false);
}

// A best effort count: a project that cannot be read gives 0, and a copy whose status fails, for
// instance for want of an origin, is skipped. A 0 therefore does not prove that all copies are
// current.
std::uint64_t count_drifted_copies(const fs::path& root, std::string_view project_id, std::string_view plan_id) {
  auto copies = linked_copies(root, project_id);
  if (!copies) return 0;
  std::uint64_t n = 0;
  for (const auto& path : *copies) {
    auto st = doc_status(root, project_id, path, false);
    if (!st) continue;
    const json::Value* drifted = st->find("drifted");
    // Matters when the linked project follows a different plan by now: its copies can drift from
    // that plan and must not be counted for this one.
    const json::Value* plan = st->find("origin") ? st->find("origin")->find("plan") : nullptr;
    if (drifted && drifted->is_bool() && drifted->as_bool() && plan && plan->is_string() &&
        plan->as_string() == plan_id)
      ++n;
  }
  return n;
}

View<json::Value> project_plan(const fs::path& root, std::string_view project_id) {
  auto p = project::get(root, project_id);
  if (!p) return views_error(api::RecordError::Kind::Store, p.error().message);
  // Both stay null unless filled below, so a project without a plan still gets an answer with the
  // same keys.
  json::Value plan;
  json::Value link;
  if (p->meta.plan) {
    const std::string& plan_id = p->meta.plan->plan_id;
    auto planned = project::get(root, plan_id);
    // A plan that cannot be loaded keeps its id, with a null title and "missing" set, so the
    // reader still sees what the project was made from.
    plan = json::Object{
        {"id", plan_id}, {"title", planned ? json::Value(planned->meta.title) : json::Value()}, {"missing", !planned}};
    // Links that fail to load, or a link id not found among them, leave "link" null and do not
    // fail the view.
    if (planned)
      if (auto ls = plans::load_links(root, plan_id))
        if (const plans::PlanLink* l = plans::link_by_id(*ls, p->meta.plan->link_id)) link = json::to_value(*l);
  }
  json::Array docs;
  std::uint64_t drifted = 0;
  auto copies = linked_copy_paths(root, project_id);
  if (!copies) return std::unexpected(std::move(copies.error()));
  // Copies whose status fails are left out of both the list and the count, so "drifted" is at most
  // the length of "docs".
  for (const auto& path : *copies)
    if (auto st = doc_status(root, project_id, path, false)) {
      const json::Value* d = st->find("drifted");
      if (d && d->is_bool() && d->as_bool()) ++drifted;
      docs.emplace_back(std::move(*st));
    }
  return json::Value(json::Object{
      {"plan", std::move(plan)}, {"link", std::move(link)}, {"docs", std::move(docs)}, {"drifted", drifted}});
}

View<json::Value> links(const fs::path& root, std::string_view plan_id) {
  const std::string sentence = "no plan '" + std::string(plan_id) + "': GET /api/plans lists the plans";
  // Asked before loading, so that an unknown id becomes not found and a failed load stays a store
  // error.
  auto there = project::exists(root, plan_id);
  if (!there) return views_error(api::RecordError::Kind::Store, there.error().message);
  if (!*there) return views_error(api::RecordError::Kind::NotFound, sentence);
  auto plan = project::get(root, plan_id);
  if (!plan) return views_error(api::RecordError::Kind::Store, plan.error().message);
  // A project of another type gets the same sentence as a missing id, since neither is a plan.
  if (!plan->meta.project_type || *plan->meta.project_type != "plan")
    return views_error(api::RecordError::Kind::NotFound, sentence);
  auto ls = plans::load_links(root, plan_id);
  if (!ls) return std::unexpected(std::move(ls.error()));
  json::Array rows;
  for (const auto& l : *ls) {
    json::Value row = json::to_value(l);
    // Refers into `row`, so the row may be moved into the list only after the last push.
    json::Object& o = row.as_object();
    // A link whose project is gone or no longer follows the plan still gets a row, with 0 drifted
    // copies and null "changes" and "driftSummary".
    const bool followed = l.exists && l.follows;
    o.push_back("drifted", followed ? count_drifted_copies(root, l.project, plan_id) : std::uint64_t{0});
    json::Value changes;
    json::Value summary;
    // Both the acknowledged state and the report must succeed; if either fails the two values stay
    // null, which keeps "not known" apart from a total of 0.
    if (followed)
      if (auto acked = plan_drift::acked_state(root, plan_id, l.id))
        if (auto report = plan_drift::compute(root, plan_id, l, *acked, false)) {
          const json::Value* total = report->find("total");
          changes = total ? *total : json::Value();
          summary = plan_drift::summary(*report);
        }
    o.push_back("changes", std::move(changes));
    o.push_back("driftSummary", std::move(summary));
    rows.emplace_back(std::move(row));
  }
  // Unlike the drift of a single row, a failure here fails the whole answer, even though the rows
  // are already built.
  auto docs = plan_doc_paths(root, plan_id);
  if (!docs) return std::unexpected(std::move(docs.error()));
  json::Array doc_list;
  for (auto& d : *docs) doc_list.emplace_back(std::move(d));
  return json::Value(json::Object{{"links", std::move(rows)}, {"docs", std::move(doc_list)}});
}

}  // namespace rez::plan_convert
