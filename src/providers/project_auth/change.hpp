#pragma once
// Seeing and changing a project's sign-in: the status document the window
// shows, the change to another recipe with its checks, and the two steps
// a project's creation from a template takes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "providers/project_auth/apply.hpp"

namespace rez::project_auth {

// A refusal of the sign-in routes: the sentence, its code and status.
struct ProjectAuthError {
  std::string message, code;
  std::uint16_t status = 400;
};

// The body of a change: one recipe id, as `recipe` or as a list of one.
struct ChangeBody {
  std::optional<std::string> recipe;
  std::optional<std::vector<std::string>> recipes;
  static const json::Record<ChangeBody>& json_record();
};

// 403 "owner_only" for a request made for an agent.
Result<void, ProjectAuthError> owner_only(bool agent);

// The project's sign-in as the window shows it.
json::Value status(const std::filesystem::path& root, const project::Meta& meta);

struct Changed {
  json::Value auth;
  ApplyResult applied;
};
Result<Changed, ProjectAuthError> change(const std::filesystem::path& root, std::string_view project_id,
                                         const ChangeBody& body);

// Whether a project of the template can be made with the recipe.
std::optional<std::string> check_recipe_for_template(std::string_view recipe_id, const templates::Manifest& tmpl);

// The sign-in a new project gets right after its files are made: the given
// recipe, else the template's own; none when neither names one.
struct NewProjectSignIn {
  AuthRecord record;
  ApplyResult applied;
};
Result<std::optional<NewProjectSignIn>> apply_for_new_project(const std::filesystem::path& repo,
                                                                           const templates::Manifest& tmpl,
                                                                           const std::optional<std::string>& recipe_id);

}  // namespace rez::project_auth
