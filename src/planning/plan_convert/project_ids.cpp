/*
 * Chooses ids for projects about to be made, loads the existing projects a request names, and
 * records or clears the plan a project follows. An id choice checks both the caller's `taken` set
 * and the project store, then joins the set, so one request cannot hand out the same id twice
 * before anything is saved. Failures come back as record errors whose kind says whether the
 * request or the store was at fault.
 */
#include "planning/plan_convert/project_ids.hpp"

#include <cctype>

#include "base/text/text.hpp"
#include "v2/project_records/ids.hpp"
#include "project/project_store/project.hpp"

namespace rez::plan_convert {

namespace {

using K = api::RecordError::Kind;

std::unexpected<api::RecordError> project_ids_error(K kind, std::string text) {
  return std::unexpected(api::RecordError{kind, std::move(text), {}});
}

// Works in two passes: bytes other than ASCII letters and digits become dashes, then the pieces
// between dashes are joined by single ones. "Checkout & Payments" gives "checkout---payments" and
// then "checkout-payments".
std::string project_ids_slug(std::string_view title) {
  std::string dashed;
  // The unsigned type keeps bytes above 127 from reaching isalnum as negative values, and the 0x80
  // test turns them into dashes whatever the locale says.
  for (unsigned char c : text::to_lower(title)) dashed += std::isalnum(c) && c < 0x80 ? static_cast<char>(c) : '-';
  std::string slug;
  std::size_t i = 0;
  while (i < dashed.size()) {
    // With no dash left, find gives npos and min makes it the end of the text; `i` then steps past
    // the size and the loop stops.
    const std::size_t end = std::min(dashed.find('-', i), dashed.size());
    if (end > i) slug += (slug.empty() ? "" : "-") + dashed.substr(i, end - i);
    i = end + 1;
  }
  // The cut can fall right after a dash: 39 letters, a dash and "bcd" are cut to 40 characters
  // ending in a dash, which the trim below removes.
  slug.resize(std::min<std::size_t>(slug.size(), 40));
  const std::size_t a = slug.find_first_not_of('-');
  if (a == std::string::npos) return "project";
  return slug.substr(a, slug.find_last_not_of('-') - a + 1);
}

}  // namespace

Result<std::string, api::RecordError> pick_project_id(const std::filesystem::path& root,
                                                      const std::optional<std::string>& requested,
                                                      std::string_view title, TakenIds& taken) {
  // A request of blanks alone counts as no request and takes the title path.
  if (requested && !text::trim(*requested).empty()) {
    const std::string id(text::trim(*requested));
    if (auto ok = project::validate_id(id); !ok)
      return project_ids_error(K::BadRequest, "id '" + id + "': " + ok.error().message);
    if (!taken.contains(id)) {
      auto there = project::exists(root, id);
      if (!there) return project_ids_error(K::Store, there.error().message);
      if (!*there) {
        taken.insert(id);
        return id;
      }
    }
    return project_ids_error(K::GateNotReady, "a project '" + id +
                                                  "' already exists: choose another id, or leave id out and one is "
                                                  "made from the title");
  }
  const std::string slug = project_ids_slug(title);
  // The suffix is added after the 40 character cut, so a numbered id can be longer: a 40 character
  // slug becomes 42 with "-2".
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = n == 1 ? slug : slug + "-" + std::to_string(n);
    if (taken.contains(candidate)) continue;
    auto there = project::exists(root, candidate);
    // A store failure ends the search, since the candidate is then known neither as free nor as
    // used.
    if (!there) return project_ids_error(K::Store, there.error().message);
    if (*there) continue;
    taken.insert(candidate);
    return candidate;
  }
}

Result<project::Project, api::RecordError> load_existing_project(const std::filesystem::path& root, std::string_view id,
                                                                 std::string_view label) {
  const std::string named = std::string(label) + " '" + std::string(id) + "'";
  // An invalid id skips the store and falls through to the same not found answer as an unknown
  // one.
  if (project::validate_id(id)) {
    auto there = project::exists(root, id);
    if (!there) return project_ids_error(K::Store, there.error().message);
    if (*there) {
      auto p = project::get(root, id);
      if (!p) return project_ids_error(K::Store, p.error().message);
      if (p->meta.project_type && *p->meta.project_type == "plan")
        return project_ids_error(K::BadRequest,
                                 named + " is a plan: a plan converts into coding projects, not into another plan");
      return std::move(*p);
    }
  }
  return project_ids_error(K::NotFound, named + " is not a project: GET /api/projects lists them");
}

Status set_project_plan(const std::filesystem::path& root, std::string_view project_id,
                        const std::optional<project::PlanRef>& plan) {
  auto done =
      project::edit_maybe(root, project_id, "project_set_plan", [&](project::Project& p) -> Result<project::Edit> {
        // Compared inside the edit, against the project as the edit received it, and left before
        // `p` is changed.
        if (p.meta.plan == plan) return project::Edit{json::Value(), false, false};
        p.meta.plan = plan;
        // A cleared plan is journalled as a null "plan".
        json::Value ref =
            plan ? json::Value(json::Object{{"planId", plan->plan_id}, {"linkId", plan->link_id}}) : json::Value();
        return project::Edit{json::Object{{"plan", std::move(ref)}}};
      });
  if (!done) return fail(done.error().message);
  return {};
}

std::vector<std::string> string_list(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& e : v.as_array())
      if (e.is_string()) out.push_back(e.as_string());
  return out;
}

}  // namespace rez::plan_convert
