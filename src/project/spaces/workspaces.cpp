// The changes of one workspace: create, rename, re-type, delete, replace
// its own overrides.
#include <algorithm>

#include "base/json/record.hpp"
#include "project/spaces/records.hpp"
#include "project/spaces/rows.hpp"

namespace rez::spaces {

namespace {
std::string taken_message(std::string_view name) {
  return "The name “" + std::string(name) +
         "” is already a workspace (names are compared ignoring case, and “All” is always there).";
}
std::string unknown_type(std::string_view id) { return "unknown workspace type '" + std::string(id) + "'"; }
}  // namespace

// Fields absent from the patch keep their values. Everything is checked before the first write, so
// a refused patch changes nothing; an accepted one moves updated_at even if it is empty.
SpacesResult<Space> update_space(SpacesDoc& doc, std::string_view id, const SpacePatch& patch, const std::string& now) {
  auto s = space_mut(doc, id);
  if (!s) return std::unexpected(s.error());
  std::optional<std::string> name;
  if (patch.name) {
    auto checked = check_name("workspace", *patch.name);
    if (!checked.value) return std::unexpected(refuse(400, checked.message));
    // The workspace's own id goes along so that its present name doesn't count as taken, which
    // allows changing "web" to "Web".
    if (name_taken(doc.spaces, *checked.value, id)) return std::unexpected(refuse(409, taken_message(*checked.value)));
    name = std::move(checked.value);
  }
  if (patch.icon)
    if (auto bad = check_icon(*patch.icon)) return std::unexpected(refuse(400, *bad));
  // type_given tells "not mentioned" from "set to none". Not given keeps the type; given without
  // an id skips this lookup and clears the type below; given with an id needs an existing type.
  if (patch.type_given && patch.type_id && !find_type(doc, *patch.type_id))
    return std::unexpected(refuse(400, unknown_type(*patch.type_id)));
  Space& space = **s;
  if (name) space.name = std::move(*name);
  if (patch.icon) space.icon = *patch.icon;
  if (patch.type_given) space.type_id = patch.type_id;
  space.updated_at = now;
  return space;
}

// Checks run first and the document changes last, so a refusal adds neither a workspace nor a
// type.
SpacesResult<Space> create_space(SpacesDoc& doc, const SpaceCreate& body, std::span<const ProjectNode> nodes,
                                 const std::string& now, const Catalogue& catalogue) {
  if (doc.spaces.size() >= kMostSpaces) return std::unexpected(refuse(400, "At most 24 workspaces; delete one first."));
  auto checked = check_name("workspace", body.name);
  if (!checked.value) return std::unexpected(refuse(400, checked.message));
  const std::string name = *checked.value;
  if (name_taken(doc.spaces, name, std::nullopt)) return std::unexpected(refuse(409, taken_message(name)));
  std::optional<SpaceTemplate> tpl;
  if (body.template_id) {
    tpl = find_template(doc, *body.template_id);
    if (!tpl) return std::unexpected(refuse(400, "unknown workspace template '" + *body.template_id + "'"));
  }
  const std::string icon = body.icon ? *body.icon : tpl ? tpl->icon : std::string(kDefaultIcon);
  if (auto bad = check_icon(icon)) return std::unexpected(refuse(400, *bad));
  // A member list in the body replaces the template's, even when it is empty. Members from a
  // template pass through validate_entries() too, as the project's nodes may differ from what the
  // template lists.
  std::vector<SpaceMember> members = body.members ? *body.members : tpl ? tpl->members : std::vector<SpaceMember>{};
  if (auto bad = validate_entries(members, nodes)) return std::unexpected(refuse(400, *bad));
  // The template's overrides are not copied here. They reach the workspace through the type that
  // type_for_template() finds or makes, so this value holds only the workspace's own settings.
  json::Value overrides = body.overrides ? *body.overrides : json::Value(json::Object{});
  if (auto bad = validate_overrides(overrides)) return std::unexpected(refuse(400, *bad));
  overrides = normalize_overrides(overrides);
  if (auto bad = check_overrides_catalogue(overrides, catalogue)) return std::unexpected(refuse(400, *bad));
  std::optional<std::string> type_id;
  // An explicit type wins over the template's; the template then supplies just the icon and
  // members the body left out.
  if (body.type_id) {
    if (!find_type(doc, *body.type_id)) return std::unexpected(refuse(400, unknown_type(*body.type_id)));
    type_id = body.type_id;
  } else if (tpl) {
    // May append a type to the document, so it follows every other check: a refusal after it would
    // leave behind a type no workspace asked for.
    auto made = type_for_template(doc, *tpl);
    if (!made) return std::unexpected(made.error());
    type_id = std::move(*made);
  }
  std::string id;
  do id = new_id("sp_");
  while (find_space(doc, id));
  // The creation and update times start equal.
  Space s{id, name, icon, type_id, body.template_id, std::move(members), std::move(overrides), now, now};
  doc.spaces.push_back(s);
  return s;
}

// Returns the id of the workspace in effect after the deletion, so the caller knows what to show
// next.
SpacesResult<std::string> delete_space(SpacesDoc& doc, std::string_view id) {
  if (id == "all") return std::unexpected(refuse(400, all_refusal()));
  // A copy, because the view may point into the very workspace erased below, and the id is still
  // needed afterwards.
  const std::string gone(id);
  if (std::erase_if(doc.spaces, [&](const Space& s) { return !is_other_entry(s.id, gone); }) == 0)
    return std::unexpected(refuse(404, no_such_workspace(gone)));
  // Pins and the selection refer to workspaces by id, so both are cleaned up here; a deleted
  // selection falls back to "all".
  doc.pins.erase(gone);
  if (doc.selected_space_id == gone) doc.selected_space_id = "all";
  return effective_selected_id(doc);
}

// The new value replaces the old one whole, without merging. Its form is validated before the
// lookup, so a malformed value gets 400 even for an unknown id.
SpacesResult<Space> replace_overrides(SpacesDoc& doc, std::string_view id, const json::Value& overrides,
                                      const std::string& now, const Catalogue& catalogue) {
  if (auto bad = validate_overrides(overrides)) return std::unexpected(refuse(400, *bad));
  auto s = space_mut(doc, id);
  if (!s) return std::unexpected(s.error());
  // Compares with the stored overrides, so it has to come before the assignment that replaces
  // them.
  if (auto bad = check_overrides_catalogue(overrides_changes(overrides, (*s)->overrides), catalogue))
    return std::unexpected(refuse(400, *bad));
  (*s)->overrides = normalize_overrides(overrides);
  (*s)->updated_at = now;
  return **s;
}

}  // namespace rez::spaces
