#pragma once
// What a space (shown to the person as a workspace) lays over the screen of
// a member project: the hidden flags of its views, the space type's under
// the space's own. The spaces are read from the workspace document as
// stored; nothing here writes them.
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "control/api/errors.hpp"
#include "project/config/workspace.hpp"
#include "project/project/records.hpp"

namespace rez::spaces_resolve {

// View or section id to hidden.
using HiddenLayer = std::map<std::string, bool>;

// The layer of space `space_id` over the project: none for an empty id or
// "all", for a space that does not exist and for a project that is not a
// member (an entry reaches its own project and, unless it leaves them out,
// every project beneath it, less the whole subtree of each project it
// excludes; `metas` is every project's document, for the parent chain); else the space type's `views.hidden` with the space's own over it
// (possibly empty). A stored space or type that does not read is 500 with
// the reader's sentence.
Result<std::optional<HiddenLayer>, api::ApiError> project_space_layout(const config::Workspace& workspace,
                                                                       std::span<const project::Meta> metas,
                                                                       const project::Meta& project,
                                                                       std::string_view space_id);

// The same over the projects root: its workspace document (500 when it
// cannot be read) and its project list.
Result<std::optional<HiddenLayer>, api::ApiError> project_space_layout(const std::filesystem::path& root,
                                                                       const project::Meta& project,
                                                                       std::string_view space_id);

}  // namespace rez::spaces_resolve
