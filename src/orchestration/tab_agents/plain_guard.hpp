#pragma once
// The layer around a project's Git tab that answers a refusal in a plain
// project folder (no version control there) with 409 and the folder's
// repository record.
#include <filesystem>
#include <string_view>

#include "net/http/http.hpp"

namespace rez::tab_agents {

// Around /api/projects/<id>/git and everything below it: a 400 of a project
// whose repository record says "plain" becomes 409 {error: the plain-folder
// sentence, repo, repoStatus}; every other answer passes untouched.
void git_plain_guard(const std::filesystem::path& root, std::string_view path, http::Response& answer);

}  // namespace rez::tab_agents
