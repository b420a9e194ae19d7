#pragma once
// A repository folder named relative to the Files root, the checks every
// Files-panel git route makes before git runs, and the guard that keeps the
// write routes away from the folder where the projects are kept.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "control/errors/errors.hpp"

namespace rez::fs_git {

using Refused = api::ApiError;

// The Files root the panel works in (the Files view's own choice), or 400
// with the sentence of its resolution.
Result<std::filesystem::path, Refused> files_root(const std::filesystem::path& projects_root);
// A Files-relative path resolved below the root: 400 "that is not a path",
// 400 "that path must be relative to the Files root and stay inside it",
// 403 "'.git' is not part of what the Files view shows", 403 for a hidden
// settings folder, 404 "'<text>' does not exist", 403 "that path leaves the
// Files root through a link".
Result<std::filesystem::path, Refused> resolve_in_root(const std::filesystem::path& root, std::string_view rel);
// <folder>/.git as a folder, or a small "gitdir:" file; links do not count.
bool is_repo(const std::filesystem::path& folder);
// The canonical top folder of a repository git can open.
Result<std::filesystem::path, Refused> open_repo(const std::filesystem::path& root, std::string_view repo);
// 403 "This folder is where Rez keeps its projects; change it from Rez, not
// here." for the projects folder and anything below it.
std::optional<Refused> projects_guard(const std::filesystem::path& projects_root, const std::filesystem::path& repo);
// Each path joined to the repository folder is judged where it really
// leads: the deepest part that exists is resolved (links followed), the rest
// appended, and that path asked of the hidden-folder check; the first
// hidden one is 403 with its reason. A ".." in what does not exist yet is
// "that path is not inside the repository".
std::optional<Refused> refuse_hidden_paths(const std::filesystem::path& repo, const std::vector<std::string>& paths);
// 400 "<what> is never forced here: <why>" when a key holds "force" in any
// letter case.
std::optional<Refused> refuse_force(const std::vector<std::string>& keys, std::string_view what, std::string_view why);
// The same over the keys of a JSON body, looked at before the body is read
// as its record (a body that is no JSON object has none).
std::optional<Refused> refuse_forced_body(std::string_view body, std::string_view what, std::string_view why);
// 400 "This view does not force-push. …" for a sync body with a key that
// holds "force", whatever else it holds.
std::optional<Refused> refuse_force_push(std::string_view body);

}  // namespace rez::fs_git
