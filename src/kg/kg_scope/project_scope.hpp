#pragma once
// The graph scope of one project of a projects root: its own scope folders
// as the include list, its descendants' folders in the same repository as
// the exclude list; for the code sources, the targets' graph folders when
// the project names no scope of its own.
#include <filesystem>
#include <string_view>

#include "base/result/result.hpp"
#include "kg/kg_scope/kg_scope.hpp"

namespace rez::kg_scope {

// Fails only when the project list cannot be read; an unknown id is the
// whole repository.
Result<GraphScope> for_project(const std::filesystem::path& root, std::string_view id);
Result<GraphScope> for_graph(const std::filesystem::path& root, std::string_view id);

// A repository text compared with another: trimmed, backslashes made
// slashes, trailing slashes removed ("/" when nothing is left).
std::string repo_for_compare(std::string_view repo);

}  // namespace rez::kg_scope
