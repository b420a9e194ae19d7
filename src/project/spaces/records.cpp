// The records of the spaces data, the view of the workspace document, its
// lookups and the save's rules of the whole spaces data.
#include "project/spaces/records.hpp"

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "project/config/workspace.hpp"
#include "project/projects/projects.hpp"

namespace rez::spaces {

namespace {
// Handed to default_with as a function, as default_icon is, to supply the value when the key is
// missing.
json::Value empty_object() { return json::Object{}; }
std::string default_icon() { return kDefaultIcon; }
// This and not_builtin are skip_if tests for plain members, which have no absent state: an empty
// description or a false builtin is left out of the stored form.
bool no_text(const std::string& s) { return s.empty(); }
bool not_builtin(const bool& b) { return !b; }
}  // namespace

const json::Record<SpaceMember>& SpaceMember::json_record() {
  // The true default matches the member's initializer, so a stored entry without the key means the
  // same as one built in code.
  static const auto r = json::record<SpaceMember>(
      "SpaceMember", json::field("projectId", &SpaceMember::project_id),
      json::field("includeDescendants", &SpaceMember::include_descendants).defaults_to(true),
      json::field("exclude", &SpaceMember::exclude).defaulted());
  return r;
}

const json::Record<Space>& Space::json_record() {
  // overrides stays a raw JSON value here, so reading a space does not judge what is inside it;
  // validate_document does that through validate_overrides.
  static const auto r = json::record<Space>(
      "Space", json::field("id", &Space::id), json::field("name", &Space::name),
      json::field("icon", &Space::icon).default_with(&default_icon), json::field("typeId", &Space::type_id).defaulted(),
      json::field("templateId", &Space::template_id).defaulted(), json::field("members", &Space::members).defaulted(),
      json::field("overrides", &Space::overrides).default_with(&empty_object),
      json::field("createdAt", &Space::created_at).defaulted(), json::field("updatedAt", &Space::updated_at).defaulted());
  return r;
}

const json::Record<SpaceType>& SpaceType::json_record() {
  static const auto r = json::record<SpaceType>(
      "SpaceType", json::field("id", &SpaceType::id), json::field("name", &SpaceType::name),
      json::field("icon", &SpaceType::icon).default_with(&default_icon),
      json::field("description", &SpaceType::description).defaulted().skip_if(&no_text),
      json::field("fromTemplate", &SpaceType::from_template).defaulted().skip_if_empty(),
      json::field("overrides", &SpaceType::overrides).default_with(&empty_object));
  return r;
}

const json::Record<SpaceTemplate>& SpaceTemplate::json_record() {
  static const auto r = json::record<SpaceTemplate>(
      "SpaceTemplate", json::field("id", &SpaceTemplate::id), json::field("name", &SpaceTemplate::name),
      json::field("icon", &SpaceTemplate::icon).default_with(&default_icon),
      json::field("description", &SpaceTemplate::description).defaulted().skip_if(&no_text),
      json::field("builtin", &SpaceTemplate::builtin).defaulted().skip_if(&not_builtin),
      json::field("typeName", &SpaceTemplate::type_name),
      json::field("overrides", &SpaceTemplate::overrides).default_with(&empty_object),
      json::field("members", &SpaceTemplate::members).defaulted(),
      json::field("kind", &SpaceTemplate::kind).defaulted().skip_if_empty(),
      json::field("stackId", &SpaceTemplate::stack_id).defaulted().skip_if_empty());
  return r;
}

namespace {

// Used only to name a record in an error. It must cope with a value that did not read, so anything
// but an object with a text id gives an empty text.
std::string text_id(const json::Value& v) {
  if (const json::Object* o = v.get_object())
    if (const json::Value* id = o->find("id"); id && id->is_string()) return id->as_string();
  return {};
}

// All or nothing: the first record that does not read ends the call with a 500 naming its place,
// counted from zero, and its id. A bad third space gives "spaces[2] 'sp_ab12cd34' does not read: "
// and the reader's detail.
template <class T>
SpacesResult<std::vector<T>> read_list(const std::vector<json::Value>& stored, std::string_view list) {
  std::vector<T> out;
  out.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    auto r = json::from_value<T>(stored[i]);
    if (!r)
      return std::unexpected(refuse(500, std::string(list) + "[" + std::to_string(i) + "] '" + text_id(stored[i]) +
                                             "' does not read: " + r.error().detail()));
    out.push_back(std::move(*r));
  }
  return out;
}

template <class T>
std::vector<json::Value> write_list(const std::vector<T>& list) {
  std::vector<json::Value> out;
  out.reserve(list.size());
  for (const T& t : list) out.push_back(json::to_value(t));
  return out;
}

// Checks the prefix, then a tail of least to most characters, both ends included, each a to z or 0
// to 9. Capitals, dashes and non-ASCII bytes fail.
bool id_tail(std::string_view id, std::string_view prefix, std::size_t least, std::size_t most) {
  // Must come before substr, which throws when the id is shorter than the prefix.
  if (!id.starts_with(prefix)) return false;
  const std::string_view tail = id.substr(prefix.size());
  if (tail.size() < least || tail.size() > most) return false;
  for (char c : tail)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

// Builds the view from copies, so edits to it do not reach the workspace until put_back. One
// unreadable record in any of the three lists fails the whole view.
SpacesResult<SpacesDoc> from_workspace(const config::Workspace& w) {
  SpacesDoc doc;
  auto spaces = read_list<Space>(w.spaces, "spaces");
  if (!spaces) return std::unexpected(spaces.error());
  auto types = read_list<SpaceType>(w.space_types, "spaceTypes");
  if (!types) return std::unexpected(types.error());
  auto templates = read_list<SpaceTemplate>(w.space_templates, "spaceTemplates");
  if (!templates) return std::unexpected(templates.error());
  doc.spaces = std::move(*spaces);
  doc.types = std::move(*types);
  doc.templates = std::move(*templates);
  // A stored template is not a built-in one, whatever its flag says. The flag is cleared here, and
  // the record's skip rule then keeps the key out of the next save.
  for (auto& t : doc.templates) t.builtin = false;
  if (w.ui) {
    doc.selected_space_id = w.ui->selected_space_id;
    doc.pins = w.ui->space_pins;
  }
  return doc;
}

// Replaces the three lists outright, so a record dropped from the view is dropped from the
// workspace too.
void put_back(config::Workspace& w, const SpacesDoc& doc) {
  w.spaces = write_list(doc.spaces);
  w.space_types = write_list(doc.types);
  w.space_templates = write_list(doc.templates);
  // Without a ui section, one is made only if there is something to keep. A selection of "all"
  // with pins {"all": []} returns here and leaves ui unset, so a save does not add default
  // settings for nothing.
  if (!w.ui) {
    bool pins = false;
    for (const auto& [key, list] : doc.pins)
      if (!list.empty()) pins = true;
    const bool selected = doc.selected_space_id && *doc.selected_space_id != "all";
    if (!pins && !selected) return;
    w.ui = config::default_ui_settings();
  }
  // With a ui section present both values are assigned even when empty; otherwise a cleared
  // selection or removed pins would come back on the next load.
  w.ui->selected_space_id = doc.selected_space_id;
  w.ui->space_pins = doc.pins;
}

// Three characters of prefix and eight of tail make the eleven.
bool is_space_id(std::string_view id) { return id.size() == 11 && id_tail(id, "sp_", 8, 8); }
// The prefix plus 4 to 24 characters, so 7 to 27 in all; template ids follow the same lengths.
bool is_type_id(std::string_view id) { return id_tail(id, "st_", 4, 24); }
bool is_template_id(std::string_view id) { return id_tail(id, "tp_", 4, 24); }

// Stops at the first failure, in the order spaces, types, templates, pins; nullopt means the
// document may be saved. The space count is taken from the raw list before anything is read, so
// too many spaces is reported ahead of a record that does not read.
std::optional<std::string> validate_document(const config::Workspace& w) {
  if (w.spaces.size() > kMostSpaces)
    return "spaces: at most 24 workspaces; the document has " + std::to_string(w.spaces.size()) + ".";
  auto doc = from_workspace(w);
  if (!doc) return doc.error().message;
  for (std::size_t i = 0; i < doc->spaces.size(); ++i) {
    const Space& s = doc->spaces[i];
    const std::string at = "spaces[" + std::to_string(i) + "] '" + s.id + "': ";
    if (!is_space_id(s.id)) return at + "the id must be 'sp_' and 8 lowercase letters or digits.";
    // Only the form of the id is checked, not whether doc->types holds such a type.
    if (s.type_id && !is_type_id(*s.type_id)) return at + "typeId '" + *s.type_id + "' is not a type id.";
    if (s.members.size() > kMostEntries)
      return at + "at most 200 projects entries; there are " + std::to_string(s.members.size()) + ".";
    for (const auto& m : s.members)
      if (auto bad = check_member_entry(m)) return at + *bad;
    if (auto bad = validate_overrides(s.overrides)) return at + *bad;
  }
  if (doc->types.size() > kMostTypes)
    return "spaceTypes: at most 40 types; the document has " + std::to_string(doc->types.size()) + ".";
  for (std::size_t i = 0; i < doc->types.size(); ++i) {
    const SpaceType& t = doc->types[i];
    const std::string at = "spaceTypes[" + std::to_string(i) + "] '" + t.id + "': ";
    if (!is_type_id(t.id)) return at + "the id must be 'st_' and lowercase letters or digits.";
    if (auto bad = validate_overrides(t.overrides)) return at + *bad;
  }
  if (doc->templates.size() > kMostTemplates)
    return "spaceTemplates: at most 40 templates; the document has " + std::to_string(doc->templates.size()) + ".";
  for (std::size_t i = 0; i < doc->templates.size(); ++i) {
    const SpaceTemplate& t = doc->templates[i];
    const std::string at = "spaceTemplates[" + std::to_string(i) + "] '" + t.id + "': ";
    if (!is_template_id(t.id)) return at + "the id must be 'tp_' and lowercase letters or digits.";
    if (auto bad = validate_overrides(t.overrides)) return at + *bad;
    if (t.members.size() > kMostEntries)
      return at + "at most 200 projects entries; there are " + std::to_string(t.members.size()) + ".";
  }
  for (const auto& [key, pins] : doc->pins) {
    // "all" has pins of its own although it is not a stored space. Other keys need only the form
    // of a space id; no lookup is made.
    if (key != "all" && !is_space_id(key)) return "ui.spacePins: '" + key + "' is not a workspace id.";
    if (pins.size() > kMostPins)
      return "ui.spacePins." + key + ": at most 8 pins; there are " + std::to_string(pins.size()) + ".";
    for (std::size_t i = 0; i < pins.size(); ++i) {
      if (auto bad = check_project_ref(pins[i])) return "ui.spacePins." + key + ": " + *bad;
      // Compares each pin with those before it. The limit checked above keeps this to 28
      // comparisons at most for a full list of 8.
      for (std::size_t j = 0; j < i; ++j)
        if (pins[j] == pins[i]) return "ui.spacePins." + key + ": '" + pins[i] + "' is pinned twice.";
    }
  }
  return std::nullopt;
}

std::string all_refusal() { return "“All” is always there and cannot be changed."; }
std::string no_such_workspace(std::string_view id) { return "no such workspace '" + std::string(id) + "'"; }

// The result points into doc.spaces, so adding or removing spaces can leave it dangling. Null
// means either "all" or an unknown id; a caller that must tell them apart tests for "all" itself,
// as require_space does.
const Space* find_space(const SpacesDoc& doc, std::string_view id) {
  if (id == "all") return nullptr;
  for (const Space& s : doc.spaces)
    if (s.id == id) return &s;
  return nullptr;
}

const SpaceType* find_type(const SpacesDoc& doc, std::string_view id) {
  for (const SpaceType& t : doc.types)
    if (t.id == id) return &t;
  return nullptr;
}

// For operations that also work on "all", which passes here though it has no record. Use space_mut
// where a stored space is to be changed.
SpacesResult<void> require_space(const SpacesDoc& doc, std::string_view id) {
  if (id == "all" || find_space(doc, id)) return {};
  return std::unexpected(refuse(404, no_such_workspace(id)));
}

// Refuses "all" with 400 and an unknown id with 404. The pointer is for editing in place and holds
// only until doc.spaces grows or loses an element.
SpacesResult<Space*> space_mut(SpacesDoc& doc, std::string_view id) {
  if (id == "all") return std::unexpected(refuse(400, all_refusal()));
  for (Space& s : doc.spaces)
    if (s.id == id) return &s;
  return std::unexpected(refuse(404, no_such_workspace(id)));
}

// Compares without regard to ASCII case, after trimming the given name; the stored names are not
// trimmed. except is the id of a space to pass over, so that a rename does not collide with the
// space's own name.
bool name_taken(const std::vector<Space>& spaces, std::string_view name, std::optional<std::string_view> except) {
  const std::string lower = text::ascii_lower(text::trim(name));
  // Tested before the loop, so except gives no way round it: " ALL " is trimmed and lowered to
  // "all" and counts as taken.
  if (lower == "all") return true;
  for (const Space& s : spaces)
    if ((!except || s.id != *except) && text::ascii_lower(s.name) == lower) return true;
  return false;
}

// Reduces the project list to the id, parent and archived flag that spaces need. A failed listing
// is passed on as the error rather than read as no projects.
Result<std::vector<ProjectNode>> project_nodes(const std::filesystem::path& root) {
  // metas below is a reference reached through listed, so listed has to stay in scope until the
  // nodes are built.
  const auto listed = projects::list_meta_shared(root);
  const auto& metas = *listed;
  if (!metas) return std::unexpected(metas.error());
  std::vector<ProjectNode> nodes;
  nodes.reserve(metas->size());
  for (const auto& m : *metas) nodes.push_back(ProjectNode{m.id, m.parent_id, m.archived});
  return nodes;
}

}  // namespace rez::spaces
