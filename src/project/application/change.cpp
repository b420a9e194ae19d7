// Changes of a project's application mark, and the member changes built on them.
#include "service/bus/bus.hpp"
#include "project/changelog/changelog.hpp"
#include "project/application/application.hpp"
#include "project/project_store/project.hpp"
#include "project/projects/projects.hpp"

namespace rez::application {

namespace {

// Shared by apply and add_member, so both refuse a wrong application in the same words.
std::string sentence_application(std::string_view m) {
  return "no such application: " + std::string(m) + " (it must be a project marked as an application)";
}

json::Value project_arg(std::string_view member) {
  json::Object o;
  o.push_back("project", std::string(member));
  return json::Value(std::move(o));
}

// The patch applied to a working copy of the mark; the list decides which
// projects are applications.
Status apply(ApplicationMeta& w, std::string_view id, const Patch& patch, std::span<const Meta> metas) {
  // Tracks whether the project will be an application after this patch, not before it. The later
  // checks use it, so a single patch can turn an application into a feature and add it elsewhere.
  bool application = w.enabled;
  if (patch.enabled) {
    w.enabled = *patch.enabled;
    // An application is neither a hand-added member nor left out, so turning it on clears both.
    // Turning it off clears nothing, and sources and scan settings stay.
    if (*patch.enabled) {
      w.member_of.reset();
      w.excluded = false;
    }
    application = *patch.enabled;
  }
  if (patch.scan) {
    // Each setting is taken by itself: a patch with just a mode keeps the present auto_scan.
    if (patch.scan->mode) w.scan.mode = *patch.scan->mode;
    if (patch.scan->auto_scan) w.scan.auto_scan = *patch.scan->auto_scan;
  }
  if (patch.member_of.is_clear()) w.member_of.reset();
  // A patch leaves this field alone, clears it or sets it. The self check comes first; otherwise
  // an ordinary project added to itself would be told that it is no such application.
  if (patch.member_of.is_set()) {
    const std::string& m = patch.member_of.value();
    if (m == id) return fail("a project cannot be added to itself");
    if (!is_application(metas, m)) return fail(sentence_application(m));
    if (application)
      return fail("'" + std::string(id) + "' is an application itself: make it a feature first to add it to " + m);
    w.member_of = m;
    w.excluded = false;
  }
  // Runs after member_of, so a patch that sets both excluded and member_of ends as left out with
  // no add.
  if (patch.excluded) {
    if (!*patch.excluded) {
      w.excluded = false;
    } else {
      if (application) return fail("'" + std::string(id) + "' is an application itself: make it a feature to leave it out");
      w.excluded = true;
      w.member_of.reset();
    }
  }
  // Checks the combined result, since steps that are fine alone may not fit together. A failure
  // may leave w half changed, which is harmless because the caller drops that copy.
  return validate_marker(w);
}

}  // namespace

Result<Meta> set(const std::filesystem::path& root, std::string_view id, const Patch& patch) {
  auto there = project::exists(root, id);
  if (!there) return std::unexpected(there.error());
  if (!*there) return fail("no such project: " + std::string(id));
  // Set inside the callback and read after the save, to decide whether to publish.
  bool changed = false;
  auto saved = project::edit_maybe(root, id, "application_set", [&](project::Project& p) -> Result<project::Edit> {
    // Read inside the edit, so the rules are checked against the list as it is while this project
    // is being changed, not as it was before the wait.
    auto metas = projects::list_meta(root);
    if (!metas) return std::unexpected(metas.error());
    bool listed = false;
    for (const Meta& m : *metas) listed = listed || m.id == id;
    if (!listed) return fail("no such project: " + std::string(id));
    ApplicationMeta w = p.meta.application.value_or(ApplicationMeta{});
    if (auto ok = apply(w, id, patch, *metas); !ok) return std::unexpected(ok.error());
    std::optional<ApplicationMeta> next;
    // A mark with nothing left in it is stored as none, so a project returned to its defaults
    // looks the same as one never marked.
    if (!marker_is_empty(w)) next = std::move(w);
    // Must come before the assignment below, which moves next and overwrites the old mark.
    changed = next != p.meta.application;
    p.meta.application = std::move(next);
    // An unchanged mark is not written, but the change is journalled all the same.
    return project::Edit{patch.journal_args(), changed, true};
  });
  if (!saved) return std::unexpected(saved.error());
  // Sent after the save has succeeded, so listeners that reload find the new mark; an unchanged
  // mark sends nothing.
  if (changed) bus::publish_projects_changed();
  return std::move(saved->meta);
}

Result<Meta> add_member(const std::filesystem::path& root, std::string_view application_id,
                        std::string_view member_id) {
  auto metas = projects::list_meta(root);
  if (!metas) return std::unexpected(metas.error());
  if (!is_application(*metas, application_id)) return fail(sentence_application(application_id));
  if (member_id == application_id) return fail("the application's own project is already in it");
  // Where the member would be if it were not left out.
  std::vector<Meta> unexcluded = *metas;
  // Changes the copied list alone; the stored mark is changed later by set.
  for (Meta& m : unexcluded)
    if (m.id == member_id && m.application) m.application->excluded = false;
  const auto now = membership(unexcluded, member_id);
  Patch patch;
  patch.excluded = false;
  // If nesting alone puts the member back, lifting the exclusion is enough and no add is stored.
  // For a project nested directly under the application, the mark may then vanish. Otherwise, as
  // for a project with no parent, memberOf is written.
  if (!(now && now->application_id == application_id && now->via == Via::Nesting))
    patch.member_of = std::string(application_id);
  auto member = set(root, member_id, patch);
  if (!member) return member;
  // Runs after set, so a refused change leaves no entry in the application's changelog. The mark
  // is already stored here, so an error from append concerns the journal and not the change.
  if (auto j = changelog::append(root, application_id, "application_member_added", project_arg(member_id)); !j)
    return std::unexpected(j.error());
  return member;
}

Result<Meta> remove_member(const std::filesystem::path& root, std::string_view application_id,
                           std::string_view member_id) {
  auto metas = projects::list_meta(root);
  if (!metas) return std::unexpected(metas.error());
  if (member_id == application_id)
    return fail("the application's own project cannot be removed from it: make it a feature instead");
  // Taken from the list as stored, so a project that is already left out is refused as not a
  // member.
  const auto now = membership(*metas, member_id);
  if (!now || now->application_id != application_id)
    return fail("'" + std::string(member_id) + "' is not a member of " + std::string(application_id));
  Patch leave_out;
  leave_out.excluded = true;
  // A starting value that is not returned: both branches below assign member.
  Result<Meta> member = fail("");
  // True when the add is the member's own. If it is in through an ancestor's add, the ancestor's
  // mark must stay as it is for the others, so the member is left out instead.
  if (now->via == Via::Explicit && now->via_project == member_id) {
    Patch drop_add;
    drop_add.member_of = json::Patch<std::string>::clear();
    member = set(root, member_id, drop_add);
    if (!member) return member;
    // The first list still shows the add, so membership has to be worked out again from a new one.
    // A project with no parent is now out and done. One nested in the application is still in, and
    // needs a second set to leave it out.
    auto again = projects::list_meta(root);
    if (!again) return std::unexpected(again.error());
    const auto still = membership(*again, member_id);
    if (still && still->application_id == application_id) member = set(root, member_id, leave_out);
  } else {
    member = set(root, member_id, leave_out);
  }
  if (!member) return member;
  if (auto j = changelog::append(root, application_id, "application_member_removed", project_arg(member_id)); !j)
    return std::unexpected(j.error());
  return member;
}

}  // namespace rez::application
