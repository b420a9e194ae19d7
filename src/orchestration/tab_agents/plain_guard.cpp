/*
 * Replaces an already made answer in place; the tests on status and path come first, so the
 * project is looked up and its repository record read only for a 400 on a Git path.
 */
#include "orchestration/tab_agents/plain_guard.hpp"

#include "control/errors/errors.hpp"
#include "repo/resolve/repo_report.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::tab_agents {

void git_plain_guard(const std::filesystem::path& root, std::string_view path, http::Response& answer) {
  if (answer.status != 400) return;
  constexpr std::string_view kProjects = "/api/projects/";
  if (!path.starts_with(kProjects)) return;
  const std::string_view rest = path.substr(kProjects.size());
  const auto slash = rest.find('/');
  // An empty id, or a path that ends at the id, is left alone.
  if (slash == 0 || slash == std::string_view::npos) return;
  const std::string_view tail = rest.substr(slash);
  // The slash in "/git/" keeps a sibling such as /github out.
  if (tail != "/git" && !tail.starts_with("/git/")) return;
  auto p = project_reads::get(root, rest.substr(0, slash));
  if (!p) return;
  json::Value record = resolve::repo_report(p->meta.repo, p->meta.working_dir);
  const json::Value* state = record.find("state");
  if (!state || !state->is_string() || state->as_string() != "plain") return;
  auto why = resolve::project_repo_path(p->meta.repo, p->meta.working_dir, p->meta.id);
  // Called for its refusal text; should it succeed, the error text is empty.
  answer = api::render(api::error_with(409, why ? std::string() : why.error().message,
                                       json::Value(json::Object{{"repo", record}, {"repoStatus", record}})));
}

}  // namespace rez::tab_agents
