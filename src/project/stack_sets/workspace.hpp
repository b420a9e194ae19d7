#pragma once
// A workspace made from a stack's space template (a stack workspace): its
// stack, its report and applying the stack to it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "project/stack_sets/catalogue.hpp"

namespace rez::stack_sets {

namespace fs = std::filesystem;

struct WorkspaceStack {
  StackSet stack;
  json::Object space;  // the space record as stored
  std::optional<json::Object> space_type;  // its type, when it names one the document has
};

// 404 for "all", an unknown id, a workspace without a stack or a stack
// this build lacks; 500 when the workspace document does not load.
Result<WorkspaceStack, api::ApiError> resolve_space(const fs::path& root, std::string_view id);
// "newProject", "services.config", "process": what the workspace's type
// lost of its stack template's settings.
std::vector<std::string> missing_settings(const WorkspaceStack& ws);
json::Object antigravity(const fs::path& root, const json::Object& space);
json::Object space_report(const fs::path& root, const WorkspaceStack& ws);
// Installs the workspace's stack and records it as applied.
Result<json::Object, api::ApiError> install_for_space(const fs::path& root, std::string_view id);
// Before the spaces module makes a workspace from a template: installs the
// template's stack; none when the template has no stack this build carries.
std::optional<json::Object> install_for_template(const fs::path& root, const std::optional<std::string>& template_id);
// After it made one: records the template's stack as applied to it.
void remember_template_stack(const fs::path& root, std::string_view space_id,
                             const std::optional<std::string>& template_id);
// {stackId, version, installed, typeAdded: [], report}, or 404.
Result<json::Object, api::ApiError> install_stack(const fs::path& root, std::string_view stack_id);

}  // namespace rez::stack_sets
