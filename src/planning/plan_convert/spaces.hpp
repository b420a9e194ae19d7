#pragma once
// The workspace's spaces as a conversion uses them: listing them for the
// planner, making a space with its members, adding members, and the two
// undos of the roll-back. Spaces live in the workspace document
// ({id, name, members: [{projectId, ...}], ...}); every change is one
// locked save of that document.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "planning/plan_convert/plan.hpp"

namespace rez::plan_convert::spaces {

namespace fs = std::filesystem;

// A refusal of the spaces with the status it would be answered with.
struct SpaceFailure {
  std::uint16_t status = 400;
  std::string message;
};
template <class T>
using SpaceResult = Result<T, SpaceFailure>;

SpaceResult<std::vector<SpaceInfo>> list_all(const fs::path& root);
// None when there is no such space.
SpaceResult<std::optional<SpaceInfo>> get(const fs::path& root, std::string_view id);
// The new space (its id made from the name, unique in the document).
SpaceResult<SpaceInfo> create(const fs::path& root, std::string_view name, const std::vector<std::string>& members);
// The space with the members added (those it holds already stay once).
SpaceResult<SpaceInfo> add_projects(const fs::path& root, std::string_view id, const std::vector<std::string>& members);
Status undo_space(const fs::path& root, std::string_view id);
Status undo_space_member(const fs::path& root, std::string_view id, std::string_view project_id);

}  // namespace rez::plan_convert::spaces
