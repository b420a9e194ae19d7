// Workspace types and templates: the built-in templates, the template list,
// and the operations on types and saved templates.
#include <algorithm>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "project/spaces/records.hpp"
#include "project/spaces/rows.hpp"
#include "project/stack_sets/secrets.hpp"

namespace rez::spaces {
// JSON text, an array of template objects, that templates_builtin() parses.
extern const char* const kBuiltinTemplates;

namespace {
std::string no_such_type(std::string_view id) { return "no such workspace type '" + std::string(id) + "'"; }
constexpr const char* kTooManyTypes = "At most 40 workspace types; delete one first.";

// Draws ids until one is unused in doc.types. The caller has to append its type before asking for
// another id, since only appended types are looked at.
std::string new_type_id(const SpacesDoc& doc) {
  std::string id;
  do id = new_id("st_");
  while (find_type(doc, id));
  return id;
}
}  // namespace

// The list is parsed on the first call and kept in a function-local static, so the parse runs once
// even when threads race for it. Text that doesn't parse, or isn't an array, gives an empty list;
// an element that doesn't read as a template is dropped without a report and the rest stay.
// Callers get a copy they may change.
std::vector<SpaceTemplate> templates_builtin() {
  static const std::vector<SpaceTemplate> list = [] {
    std::vector<SpaceTemplate> out;
    auto v = json::parse(kBuiltinTemplates);
    if (v && v->is_array())
      for (const auto& t : v->as_array())
        if (auto r = json::from_value<SpaceTemplate>(t)) {
          // Set here whatever the JSON says, so the flag depends on where a template comes from
          // and not on its data.
          r->builtin = true;
          out.push_back(std::move(*r));
        }
    return out;
  }();
  return list;
}

// Built-ins come first, then the saved templates in document order. find_template() takes the
// first match, so a built-in wins if two ids are equal.
std::vector<SpaceTemplate> template_list(const SpacesDoc& doc) {
  std::vector<SpaceTemplate> out = templates_builtin();
  for (SpaceTemplate t : doc.templates) {
    t.builtin = false;
    out.push_back(std::move(t));
  }
  return out;
}

// Returns a copy because the list it searches is a temporary that ends with the loop.
std::optional<SpaceTemplate> find_template(const SpacesDoc& doc, std::string_view id) {
  for (auto& t : template_list(doc))
    if (t.id == id) return t;
  return std::nullopt;
}

// Each field is taken from the body, else from the template, else from a default. All checks come
// before the push_back, so a refusal leaves the document as it was.
SpacesResult<SpaceType> create_type(SpacesDoc& doc, const SpaceTypeBody& body, const Catalogue& catalogue) {
  if (doc.types.size() >= kMostTypes) return std::unexpected(refuse(400, kTooManyTypes));
  std::optional<SpaceTemplate> tpl;
  if (body.from_template) {
    tpl = find_template(doc, *body.from_template);
    if (!tpl) return std::unexpected(refuse(400, "unknown workspace template '" + *body.from_template + "'"));
  }
  const std::string given = body.name;
  // A blank name counts as not given: "  " with a template whose type_name is "Mobile" gives
  // "Mobile". Without a template the empty string goes to check_name().
  auto name = check_name("type", !text::trim(given).empty() ? given : tpl ? tpl->type_name : std::string());
  if (!name.value) return std::unexpected(refuse(400, name.message));
  const std::string icon = body.icon ? *body.icon : tpl ? tpl->icon : std::string(kDefaultIcon);
  if (auto bad = check_icon(icon)) return std::unexpected(refuse(400, *bad));
  // Presence decides here, not content: an empty description in the body still replaces the
  // template's.
  const std::string description = body.description ? *body.description : tpl ? tpl->description : std::string();
  if (auto bad = check_description(description)) return std::unexpected(refuse(400, *bad));
  // Overrides in the body replace the template's as a whole; the two are not merged.
  json::Value overrides = body.overrides ? *body.overrides : tpl ? tpl->overrides : json::Value(json::Object{});
  if (auto bad = validate_overrides(overrides)) return std::unexpected(refuse(400, *bad));
  overrides = normalize_overrides(overrides);
  if (auto bad = check_overrides_catalogue(overrides, catalogue)) return std::unexpected(refuse(400, *bad));
  SpaceType t{new_type_id(doc), *name.value, icon, description, body.from_template, std::move(overrides)};
  doc.types.push_back(t);
  return t;
}

// A full replacement with one exception: a missing description becomes empty and missing overrides
// become {}, but a missing icon keeps the old one. The id and from_template stay as they are, and
// the body's from_template is not read. Nothing is written until every check has passed.
SpacesResult<SpaceType> replace_type(SpacesDoc& doc, std::string_view id, const SpaceTypeBody& body,
                                     const Catalogue& catalogue) {
  auto name = check_name("type", body.name);
  if (!name.value) return std::unexpected(refuse(400, name.message));
  if (body.icon)
    if (auto bad = check_icon(*body.icon)) return std::unexpected(refuse(400, *bad));
  if (body.description)
    if (auto bad = check_description(*body.description)) return std::unexpected(refuse(400, *bad));
  json::Value overrides = body.overrides ? *body.overrides : json::Value(json::Object{});
  if (auto bad = validate_overrides(overrides)) return std::unexpected(refuse(400, *bad));
  overrides = normalize_overrides(overrides);
  // The lookup follows the body checks, so a bad body sent for an unknown id gets 400 and not 404.
  auto it = std::find_if(doc.types.begin(), doc.types.end(), [&](const SpaceType& t) { return t.id == id; });
  if (it == doc.types.end()) return std::unexpected(refuse(404, no_such_type(id)));
  // Passes on only what overrides_changes() reports against the stored value, where create_type()
  // has the whole value checked. It has to run before the stored overrides are replaced below.
  if (auto bad = check_overrides_catalogue(overrides_changes(overrides, it->overrides), catalogue))
    return std::unexpected(refuse(400, *bad));
  it->name = *name.value;
  if (body.icon) it->icon = *body.icon;
  it->description = body.description.value_or("");
  it->overrides = std::move(overrides);
  return *it;
}

// Returns the ids of the workspaces that lost this type. Without force, a type in use is refused
// with 409 and nothing changes.
SpacesResult<std::vector<std::string>> delete_type(SpacesDoc& doc, std::string_view id, bool force) {
  const SpaceType* t = find_type(doc, id);
  if (!t) return std::unexpected(refuse(404, no_such_type(id)));
  // Pointers into doc.spaces; they hold because that vector doesn't grow or shrink in this
  // function.
  std::vector<const Space*> users;
  for (const Space& s : doc.spaces)
    if (s.type_id == id) users.push_back(&s);
  if (!users.empty() && !force) {
    std::string names;
    json::Array list;
    for (const Space* s : users) {
      names += (names.empty() ? "" : ", ") + s->name;
      list.emplace_back(entry_view(s->id, s->name));
    }
    const std::string count = users.size() == 1 ? "1 workspace" : std::to_string(users.size()) + " workspaces";
    // The users are named twice, in the sentence for people and as a "spaces" array for programs.
    // Workspaces Web and App give "is used by 2 workspaces: Web, App".
    return std::unexpected(SpacesError{409,
                                       "The type “" + t->name + "” is used by " + count + ": " + names +
                                           ". Detach them first, or delete it with force.",
                                       json::Value(json::Object{{"spaces", json::Value(std::move(list))}})});
  }
  std::vector<std::string> detached;
  // Links are cleared before the type is erased, so no workspace is left pointing at it. The
  // workspaces keep their own overrides.
  for (Space& s : doc.spaces)
    if (s.type_id == id) {
      s.type_id.reset();
      detached.push_back(s.id);
    }
  std::erase_if(doc.types, [&](const SpaceType& x) { return x.id == id; });
  return detached;
}

// Reuses the first type made from this template, so two workspaces created from it share one type,
// including any edits made to that type since. The limit is tested only when a new type is needed:
// with 40 types stored, a template that already has one still works.
SpacesResult<std::string> type_for_template(SpacesDoc& doc, const SpaceTemplate& tpl) {
  for (const SpaceType& t : doc.types)
    if (t.from_template == tpl.id) return t.id;
  if (doc.types.size() >= kMostTypes) return std::unexpected(refuse(400, kTooManyTypes));
  SpaceType t{new_type_id(doc), tpl.type_name, tpl.icon, tpl.description, tpl.id, tpl.overrides};
  doc.types.push_back(t);
  return t.id;
}

// Takes a snapshot of a workspace's settings; later edits to the workspace or its type don't reach
// the template.
SpacesResult<SpaceTemplate> save_template(SpacesDoc& doc, const SpaceTemplateSave& body) {
  const Space* s = find_space(doc, body.from_space_id);
  if (!s) {
    // Reached only when no stored workspace has this id; "all" then gets its own 400 in place of
    // the 404.
    if (body.from_space_id == "all")
      return std::unexpected(refuse(400, "“All” has no settings of its own to save as a template."));
    return std::unexpected(refuse(404, no_such_workspace(body.from_space_id)));
  }
  if (doc.templates.size() >= kMostTemplates)
    return std::unexpected(refuse(400, "At most 40 workspace templates; delete one first."));
  auto name = check_name("template", body.name);
  if (!name.value) return std::unexpected(refuse(400, name.message));
  // Holds built-in and saved templates, so a new name can't repeat a bundled one: "web app"
  // clashes with "Web App". The id loop below uses the same copy.
  const auto all = template_list(doc);
  const std::string lower = text::ascii_lower(*name.value);
  for (const auto& t : all)
    if (text::ascii_lower(t.name) == lower)
      return std::unexpected(refuse(409, "The name “" + *name.value +
                                             "” is already a workspace template (names are compared ignoring case)."));
  const std::string description = body.description.value_or("");
  if (auto bad = check_description(description)) return std::unexpected(refuse(400, *bad));
  const std::string icon = body.icon ? *body.icon : s->icon;
  if (auto bad = check_icon(icon)) return std::unexpected(refuse(400, *bad));
  // A workspace without a type, or whose type is not found, contributes its own overrides alone.
  // Otherwise both layers are folded into one value, so the template needs no type to refer to.
  const SpaceType* type = s->type_id ? find_type(doc, *s->type_id) : nullptr;
  json::Value layered = layer_overrides(type ? &type->overrides : nullptr, s->overrides);
  // A template is shared; what it keeps holds no secret (an older stored value may).
  if (auto hit = stack_sets::find_secret(layered, "overrides"))
    return std::unexpected(refuse(400, *hit + std::string(stack_sets::kNotInWorkspace)));
  std::string id;
  // Built-in ids are compared as well, because find_template() and delete_template() look in both
  // groups by id.
  do id = new_id("tp_");
  while (std::any_of(all.begin(), all.end(), [&](const SpaceTemplate& t) { return t.id == id; }));
  // The template's name also serves as its type_name, which type_for_template() gives to the type
  // it makes.
  SpaceTemplate t{id, *name.value, icon, description, false, *name.value, std::move(layered), {}, std::nullopt, std::nullopt};
  doc.templates.push_back(t);
  return t;
}

// Built-ins are tested first so that they get a 400 with a reason instead of a 404. Types made
// from a deleted template stay, since they hold copies of its fields.
SpacesResult<void> delete_template(SpacesDoc& doc, std::string_view id) {
  for (const auto& t : templates_builtin())
    if (t.id == id) return std::unexpected(refuse(400, "“" + t.name + "” is a bundled template and cannot be deleted."));
  if (std::erase_if(doc.templates, [&](const SpaceTemplate& t) { return t.id == id; }) == 0)
    return std::unexpected(refuse(404, "no such workspace template '" + std::string(id) + "'"));
  return {};
}

}  // namespace rez::spaces
