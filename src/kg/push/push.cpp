/*
 * Builds the JSON an agent hook is answered with, and finds the project whose repository folder
 * holds a given path. The lookup resolves the path on disk first, then goes through the projects
 * listed under the root and keeps the deepest repository around it.
 */
#include "kg/push/push.hpp"

#include <system_error>

#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "project/projects/projects.hpp"
#include "service/logs/logs.hpp"

namespace rez::push {

namespace fs = std::filesystem;

json::Value hook_answer(std::string_view event, std::string context) {
  json::Object inner;
  inner.push_back("hookEventName", std::string(event));
  inner.push_back("additionalContext", std::move(context));
  json::Object o;
  o.push_back("hookSpecificOutput", json::Value(std::move(inner)));
  return json::Value(std::move(o));
}

namespace {

std::optional<fs::path> push_canonical(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Compares component by component, so /code/app holds itself and /code/app/src but not /code/app2.
// Both sides must be canonical, or a link or a ".." could hide a match.
bool push_inside(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

}  // namespace

std::optional<ProjectOfPath> project_for_path(const fs::path& root, std::string_view path) {
  auto canon = push_canonical(fs::path(std::string(path)));
  if (!canon) return std::nullopt;
  fs::path home = paths::home_dir();
  // Home may be reached through a link, so it is resolved before the comparison; if that fails,
  // the plain path is compared.
  fs::path home_canon = push_canonical(home).value_or(home);
  if (*canon == home_canon) return std::nullopt;
  // A listing that fails leaves the path without a project, as a hook
  // must still be answered, but it is logged: it is not a root without
  // projects.
  auto listed = projects::list_meta(root);
  if (!listed) {
    logs::write_entry(logs::Level::Warn, "kg.push", "push",
                      "the projects cannot be listed, so " + canon->string() + " is taken as outside every project: " +
                          listed.error().message);
    return std::nullopt;
  }
  std::optional<ProjectOfPath> best;
  for (const auto& meta : *listed) {
    if (!meta.repo) continue;
    std::string_view repo = text::trim(*meta.repo);
    if (repo.empty()) continue;
    auto folder = push_canonical(fs::path(std::string(repo)));
    if (!folder || !push_inside(*canon, *folder)) continue;
    // Each folder that gets here is a prefix of the same path, so the longer string is the deeper
    // folder. The strict > keeps the earlier project on a tie.
    if (!best || folder->native().size() > best->folder.native().size()) best = ProjectOfPath{meta.id, *folder};
  }
  return best;
}

}  // namespace rez::push
