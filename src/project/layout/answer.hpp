#pragma once
// A project's type and the one answer the layout routes give: the resolved
// layout, the stored overlay, the sources and the preset ids.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "project/config/workspace.hpp"
#include "project/layout/resolve.hpp"
#include "v2/project_records/records.hpp"

namespace rez::api {

// The project's type from the workspace document of the projects root (a
// copy): the loader's sentence by the missing-thing rule, or 404 "no such
// project type: {id}".
Result<config::ProjectType, ApiError> project_type(const std::filesystem::path& root, const project::Meta& meta);

// Whether one of the project's repository remotes is on GitHub; false
// without a usable repository.
bool has_github_remote(const project::Meta& meta);

// {"resolved", "overlay", "source", "presetsAvailable"} and "spaceId" when
// a space's layer applied: the project is a member of space `space`, whose
// hidden flags (its type's under its own) are laid over the resolved views.
// A space that cannot be read answers its status (400 outside 100-999).
Result<json::Value, ApiError> layout_answer(const std::filesystem::path& root, const project::Project& project,
                                            std::optional<std::string_view> space = std::nullopt);

// Stores a new overlay in the project under its write lock: the change
// gives the overlay (none: no overlay) from the project as it stands and its
// type; an overlay that does not resolve over the type is refused (409 when
// the sentence says "already exists"), an empty one is stored as none, the
// change is journalled under `tool` with {"overlay": whether one is stored},
// and the layout answer of the saved project is given. A refusal writes
// nothing; a journal failure after the save is the answer (the overlay stays).
using OverlayChange = std::function<Result<std::optional<layout::LayoutOverlay>, ApiError>(
    const project::Project& project, const config::ProjectType& type)>;
Result<json::Value, ApiError> save_layout_overlay(const std::filesystem::path& root, std::string_view id,
                                                  std::string_view tool, const OverlayChange& change);

}  // namespace rez::api

namespace rez::layout {

// A project's layout in one call: its type (api::project_type: the one it
// names, else the one derived from it, in the workspace document) with the
// project's own overlay applied (build_for_project). Either step's failure
// as it is.
Result<Resolved, api::ApiError> project_layout(const std::filesystem::path& root, const project::Project& project);

}  // namespace rez::layout
