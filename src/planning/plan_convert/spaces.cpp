/*
 * Reads and changes the spaces of the workspace document on behalf of a conversion. Reading goes
 * through the loaded workspace's raw JSON and tolerates odd entries, while changes go through the
 * typed edits of the spaces library, each as a callback run by `change`. Both sides end in the
 * same small SpaceInfo, and a refusal keeps its status on the way out. The two undo functions
 * treat something already gone as undone.
 */
#include "planning/plan_convert/spaces.hpp"

#include <algorithm>
#include <cctype>
#include <functional>

#include "base/json/value.hpp"
#include "base/time/time.hpp"
#include "project/config/store.hpp"
#include "project/spaces/edit.hpp"
#include "project/spaces/records.hpp"

namespace rez::plan_convert::spaces {

namespace {

std::unexpected<SpaceFailure> spaces_failure(std::string message, std::uint16_t status = 400) {
  return std::unexpected(SpaceFailure{status, std::move(message)});
}

// A missing key and a value that is not a text both read as empty, which callers cannot tell
// apart.
std::string spaces_text(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string();
}

SpaceInfo spaces_info(const json::Value& v) {
  SpaceInfo s{spaces_text(v, "id"), spaces_text(v, "name"), {}};
  if (const json::Value* m = v.find("members"); m && m->is_array())
    for (const auto& e : m->as_array()) {
      // A member may be a bare id or an object with "projectId"; an entry that gives neither is
      // dropped as an empty id.
      std::string pid = e.is_string() ? e.as_string() : spaces_text(e, "projectId");
      if (!pid.empty()) s.members.push_back(std::move(pid));
    }
  return s;
}

}  // namespace

SpaceResult<std::vector<SpaceInfo>> list_all(const fs::path& root) {
  auto w = config::load_workspace(config::store_for(root));
  if (!w) return spaces_failure(w.error().message);
  std::vector<SpaceInfo> out;
  // Entries that are not objects are passed over and do not fail the listing.
  for (const auto& s : w->spaces)
    if (s.is_object()) out.push_back(spaces_info(s));
  return out;
}

// An unknown id is a success holding nothing; the error side is kept for a workspace that could
// not be loaded.
SpaceResult<std::optional<SpaceInfo>> get(const fs::path& root, std::string_view id) {
  auto all = list_all(root);
  if (!all) return std::unexpected(all.error());
  for (auto& s : *all)
    if (s.id == id) return std::optional<SpaceInfo>(std::move(s));
  return std::optional<SpaceInfo>();
}

namespace {

SpaceInfo info_of(const rez::spaces::Space& s) {
  SpaceInfo out{s.id, s.name, {}};
  for (const auto& m : s.members) out.members.push_back(m.project_id);
  return out;
}

std::vector<rez::spaces::SpaceMember> entries_of(const std::vector<std::string>& members) {
  std::vector<rez::spaces::SpaceMember> out;
  for (const auto& m : members) out.push_back({m, true, {}});
  return out;
}

// Carries the library's message and status over together, so a 404 raised inside a callback is
// still a 404 for the caller.
template <class T>
SpaceResult<T> from_spaces(rez::spaces::SpacesResult<T> r) {
  if (!r) return spaces_failure(r.error().message, r.error().status);
  return std::move(*r);
}

}  // namespace

// The edits are the workspace routes' own, under the document's lock.
SpaceResult<SpaceInfo> create(const fs::path& root, std::string_view name, const std::vector<std::string>& members) {
  const rez::spaces::SpaceCreate body{std::string(name), {}, {}, {}, entries_of(members), {}};
  auto made = from_spaces(rez::spaces::change<rez::spaces::Space>(
      root, [&](rez::spaces::SpacesDoc& doc, std::span<const rez::spaces::ProjectNode> nodes) {
        return rez::spaces::create_space(doc, body, nodes, time::now_rfc3339(), {});
      }));
  if (!made) return std::unexpected(made.error());
  return info_of(*made);
}

SpaceResult<SpaceInfo> add_projects(const fs::path& root, std::string_view id, const std::vector<std::string>& members) {
  // The lookup, the filtering and the update share one callback, so the members compared are those
  // of the document being edited.
  auto now = from_spaces(rez::spaces::change<rez::spaces::Space>(
      root, [&](rez::spaces::SpacesDoc& doc, std::span<const rez::spaces::ProjectNode> nodes)
                -> rez::spaces::SpacesResult<rez::spaces::Space> {
        const rez::spaces::Space* s = rez::spaces::find_space(doc, id);
        if (!s) return std::unexpected(rez::spaces::refuse(404, "no workspace '" + std::string(id) + "'"));
        // Members it holds already keep their entries as they are.
        std::vector<std::string> fresh;
        // With "a" and "b" held and "b" and "c" asked for, only "c" is passed on, so the entry for
        // "b" is not rewritten with the default values from `entries_of`.
        for (const auto& m : members)
          if (std::none_of(s->members.begin(), s->members.end(), [&](const auto& e) { return e.project_id == m; }))
            fresh.push_back(m);
        // With nothing new the list is empty, and the call still supplies the space that is
        // returned.
        return rez::spaces::upsert_entries(doc, id, entries_of(fresh), nodes, time::now_rfc3339());
      }));
  if (!now) return std::unexpected(now.error());
  return info_of(*now);
}

Status undo_space(const fs::path& root, std::string_view id) {
  auto done = rez::spaces::change<std::string>(root, [&](rez::spaces::SpacesDoc& doc, std::span<const rez::spaces::ProjectNode>) {
    return rez::spaces::delete_space(doc, id);
  });
  // A 404 means there is no space left to remove, which is the state the undo wants, so repeating
  // it succeeds. Other refusals are reported.
  if (!done && done.error().status != 404) return fail(done.error().message);
  return {};
}

Status undo_space_member(const fs::path& root, std::string_view id, std::string_view project_id) {
  auto done = rez::spaces::change<rez::spaces::Space>(
      root, [&](rez::spaces::SpacesDoc& doc, std::span<const rez::spaces::ProjectNode> nodes) {
        return rez::spaces::remove_entry(doc, id, project_id, nodes, time::now_rfc3339());
      });
  // As with the whole space, a 404 counts as done, so the roll-back can go on when the entry is
  // already gone.
  if (!done && done.error().status != 404) return fail(done.error().message);
  return {};
}

}  // namespace rez::plan_convert::spaces
