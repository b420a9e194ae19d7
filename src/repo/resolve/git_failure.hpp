#pragma once
// The failure body of the git status route, which names the project's
// repository beside the sentence.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "control/errors/errors.hpp"

namespace rez::api_error {

// The git status route's failure: the message is the compact JSON text of
// {"error": text, "repo": the repository report of the project}.
api::ApiError git_status_failure(std::uint16_t status, std::string text, const std::optional<std::string>& repo,
                                 const std::optional<std::string>& working_dir);
// The same, with the repository settings read from the project document
// (its "repo" and "workingDir" members when they are texts).
api::ApiError git_status_failure(std::uint16_t status, std::string text, const json::Value& meta);

}  // namespace rez::api_error
