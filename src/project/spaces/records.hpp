#pragma once
// The stored records of the workspaces (spaces), their types and templates,
// the in-memory view every operation works on, and the operations on it:
// lookups, entries and their resolution over the project tree, pins, the
// selection, the list answer, types and templates. Nothing here reads or
// writes files; the locked edit (edit.hpp) loads and saves around them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "project/spaces/errors.hpp"

namespace rez::config {
struct Workspace;
}

namespace rez::spaces {

template <class T>
using SpacesResult = Result<T, SpacesError>;

struct SpaceMember {
  std::string project_id;
  bool include_descendants = true;
  std::vector<std::string> exclude;
  bool operator==(const SpaceMember&) const = default;
  static const json::Record<SpaceMember>& json_record();
};

struct Space {
  std::string id;
  std::string name;
  std::string icon = kDefaultIcon;
  std::optional<std::string> type_id;
  std::optional<std::string> template_id;
  std::vector<SpaceMember> members;
  json::Value overrides = json::Object{};
  std::string created_at;
  std::string updated_at;
  bool operator==(const Space&) const = default;
  static const json::Record<Space>& json_record();
};

struct SpaceType {
  std::string id;
  std::string name;
  std::string icon = kDefaultIcon;
  std::string description;
  std::optional<std::string> from_template;
  json::Value overrides = json::Object{};
  bool operator==(const SpaceType&) const = default;
  static const json::Record<SpaceType>& json_record();
};

struct SpaceTemplate {
  std::string id;
  std::string name;
  std::string icon = kDefaultIcon;
  std::string description;
  bool builtin = false;
  std::string type_name;
  json::Value overrides = json::Object{};
  std::vector<SpaceMember> members;
  std::optional<std::string> kind;
  std::optional<std::string> stack_id;
  bool operator==(const SpaceTemplate&) const = default;
  static const json::Record<SpaceTemplate>& json_record();
};

// What spaces know of a project.
struct ProjectNode {
  std::string id;
  std::optional<std::string> parent_id;
  bool archived = false;
};

struct SpacesDoc {
  std::vector<Space> spaces;
  std::vector<SpaceType> types;
  std::vector<SpaceTemplate> templates;  // the stored ones only
  std::optional<std::string> selected_space_id;
  std::map<std::string, std::vector<std::string>> pins;
  bool operator==(const SpacesDoc&) const = default;
};
inline constexpr std::size_t kMostSpaces = 24, kMostTypes = 40, kMostTemplates = 40, kMostEntries = 200, kMostPins = 8;

// The view of a loaded document; a stored record that does not read is the
// reader's sentence (500).
SpacesResult<SpacesDoc> from_workspace(const config::Workspace& w);
// The view put back: the three lists always; the selection and pins into ui
// (made with its defaults only when there are pins or a selection other
// than "all").
void put_back(config::Workspace& w, const SpacesDoc& doc);
// The save's rules of the whole spaces data: the first failure's sentence.
std::optional<std::string> validate_document(const config::Workspace& w);
bool is_space_id(std::string_view id);
bool is_type_id(std::string_view id);
bool is_template_id(std::string_view id);
const Space* find_space(const SpacesDoc& doc, std::string_view id);
const SpaceType* find_type(const SpacesDoc& doc, std::string_view id);
SpacesResult<void> require_space(const SpacesDoc& doc, std::string_view id);
SpacesResult<Space*> space_mut(SpacesDoc& doc, std::string_view id);
bool name_taken(const std::vector<Space>& spaces, std::string_view name, std::optional<std::string_view> except);
std::string all_refusal();
std::string no_such_workspace(std::string_view id);
Result<std::vector<ProjectNode>> project_nodes(const std::filesystem::path& root);

struct Resolution {
  std::vector<std::string> member_ids;
  std::vector<std::string> dangling;
};
Resolution resolve_members(const std::vector<SpaceMember>& entries, std::span<const ProjectNode> nodes);
// None: no filter ("all", or an id that names no stored space).
std::optional<std::set<std::string>> member_set(const SpacesDoc& doc, std::string_view id,
                                                std::span<const ProjectNode> nodes);
std::optional<std::string> validate_entries(const std::vector<SpaceMember>& entries, std::span<const ProjectNode> nodes);
SpacesResult<Space> set_members(SpacesDoc& doc, std::string_view id, std::vector<SpaceMember> entries,
                                std::span<const ProjectNode> nodes, const std::string& now);
SpacesResult<Space> replace_members(SpacesDoc& doc, std::string_view id, std::vector<SpaceMember> entries,
                                    std::span<const ProjectNode> nodes, const std::string& now);
SpacesResult<Space> upsert_entries(SpacesDoc& doc, std::string_view id, const std::vector<SpaceMember>& entries,
                                   std::span<const ProjectNode> nodes, const std::string& now);
SpacesResult<Space> remove_entry(SpacesDoc& doc, std::string_view id, std::string_view project_id,
                                 std::span<const ProjectNode> nodes, const std::string& now);
std::string effective_selected_id(const SpacesDoc& doc);
SpacesResult<void> select(SpacesDoc& doc, std::string_view id);
std::optional<std::string> pinned_project_id(const SpacesDoc& doc);
std::vector<std::string> visible_pins(const SpacesDoc& doc, std::string_view id, std::span<const ProjectNode> nodes);
SpacesResult<void> check_pinnable(const SpacesDoc& doc, std::string_view id, std::string_view project_id,
                                  std::span<const ProjectNode> nodes);
SpacesResult<std::vector<std::string>> pin(SpacesDoc& doc, std::string_view id, std::string_view project_id,
                                           std::optional<std::size_t> index, std::span<const ProjectNode> nodes);
SpacesResult<std::vector<std::string>> set_pins(SpacesDoc& doc, std::string_view id,
                                                const std::vector<std::string>& pins,
                                                std::span<const ProjectNode> nodes);
SpacesResult<std::vector<std::string>> unpin(SpacesDoc& doc, std::string_view id, std::string_view project_id);
void store_pins(SpacesDoc& doc, std::string_view id, std::vector<std::string> pins);
bool prune_pins(SpacesDoc& doc, std::span<const ProjectNode> nodes);

// The list answer {selectedId, revision, spaces, staleSelectedId?}.
json::Value list_answer(const SpacesDoc& doc, std::span<const ProjectNode> nodes, std::uint64_t revision);
// Whether the stored document would change when tidied.
bool needs_healing(const SpacesDoc& doc, std::span<const ProjectNode> nodes);
// Tidies a selection that names neither "all" nor a stored space.
void repair_selection(SpacesDoc& doc);

struct SpacePatch {
  std::optional<std::string> name;
  std::optional<std::string> icon;
  bool type_given = false;
  std::optional<std::string> type_id;  // with type_given: none clears
};
SpacesResult<Space> update_space(SpacesDoc& doc, std::string_view id, const SpacePatch& patch, const std::string& now);

// What this machine has, for the overrides that name it. Each unset
// function lets its names through.
struct Catalogue {
  std::function<std::optional<std::string>(std::string_view)> check_profile;
  std::function<bool(std::string_view)> has_skill, has_mcp, has_service, has_project_template, has_palette,
      has_typography;
};

struct SpaceCreate {
  std::string name;
  std::optional<std::string> icon;
  std::optional<std::string> type_id;
  std::optional<std::string> template_id;
  std::optional<std::vector<SpaceMember>> members;
  std::optional<json::Value> overrides;
};
SpacesResult<Space> create_space(SpacesDoc& doc, const SpaceCreate& body, std::span<const ProjectNode> nodes,
                                 const std::string& now, const Catalogue& catalogue);
// The effective selection after the delete.
SpacesResult<std::string> delete_space(SpacesDoc& doc, std::string_view id);
SpacesResult<Space> replace_overrides(SpacesDoc& doc, std::string_view id, const json::Value& overrides,
                                      const std::string& now, const Catalogue& catalogue);
std::string override_error(std::string_view key, std::string_view message);
// The structure rules: the first failure as "overrides.{key}: {message}".
std::optional<std::string> validate_overrides(const json::Value& overrides);
std::optional<std::string> check_overrides_catalogue(const json::Value& overrides, const Catalogue& catalogue);
std::optional<std::string> check_label(std::string_view key, const json::Value* label);
std::optional<std::string> check_id_list(std::string_view key, const json::Value& list, std::size_t max,
                                         std::string_view noun);
std::optional<std::string> check_new_project(const json::Value& section);
std::optional<std::string> check_service_config(const json::Value& services);
// The overrides as they are stored: the known keys in their order, a null
// or unknown key left out.
json::Value normalize_overrides(const json::Value& overrides);
// What the new overrides add or change compared with the current ones.
json::Value overrides_changes(const json::Value& next, const json::Value& current);
// A type's overrides under a workspace's own (no targets, no agentUi).
json::Value layer_overrides(const json::Value* type_overrides, const json::Value& own);
// The agent profiles a caller other than the window introduced, lowered
// by `cap` (given a profile, the allowed one).
void cap_agent_profiles(SpacesDoc& edited, const SpacesDoc& earlier,
                        const std::function<std::string(std::string_view)>& cap);
std::vector<SpaceTemplate> templates_builtin();
// The built-in ones in file order, then the stored ones.
std::vector<SpaceTemplate> template_list(const SpacesDoc& doc);
std::optional<SpaceTemplate> find_template(const SpacesDoc& doc, std::string_view id);

struct SpaceTypeBody {
  std::string name;
  std::optional<std::string> icon;
  std::optional<std::string> description;
  std::optional<json::Value> overrides;
  std::optional<std::string> from_template;
};
SpacesResult<SpaceType> create_type(SpacesDoc& doc, const SpaceTypeBody& body, const Catalogue& catalogue);
SpacesResult<SpaceType> replace_type(SpacesDoc& doc, std::string_view id, const SpaceTypeBody& body,
                                     const Catalogue& catalogue);
SpacesResult<std::vector<std::string>> delete_type(SpacesDoc& doc, std::string_view id, bool force);
SpacesResult<std::string> type_for_template(SpacesDoc& doc, const SpaceTemplate& t);

struct SpaceTemplateSave {
  std::string from_space_id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
};
SpacesResult<SpaceTemplate> save_template(SpacesDoc& doc, const SpaceTemplateSave& body);
SpacesResult<void> delete_template(SpacesDoc& doc, std::string_view id);

}  // namespace rez::spaces
