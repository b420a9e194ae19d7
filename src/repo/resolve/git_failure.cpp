/*
 * Builds the error answer of a git status call, with the message itself being JSON text; the
 * overload taking a project document only pulls two settings out of it and hands them to the one
 * that writes the body.
 */
#include "repo/resolve/git_failure.hpp"

#include "base/json/write.hpp"
#include "repo/resolve/repo_report.hpp"

namespace rez::api_error {

api::ApiError git_status_failure(std::uint16_t status, std::string text, const std::optional<std::string>& repo,
                                 const std::optional<std::string>& working_dir) {
  json::Object o;
  o.push_back("error", std::move(text));
  o.push_back("repo", resolve::repo_report(repo, working_dir));
  return api::ApiError{status, json::write(json::Value(std::move(o)))};
}

api::ApiError git_status_failure(std::uint16_t status, std::string text, const json::Value& meta) {
  auto member = [&](std::string_view key) -> std::optional<std::string> {
    // A member that is absent or not a string becomes nullopt and is reported as unset.
    if (const json::Value* v = meta.find(key))
      if (const std::string* s = v->get_string()) return *s;
    return std::nullopt;
  };
  return git_status_failure(status, std::move(text), member("repo"), member("workingDir"));
}

}  // namespace rez::api_error
