#include "repo/git/remotes.hpp"

#include <sstream>

#include "base/text/text.hpp"
#include "repo/git/runner.hpp"

namespace rez::git {

Result<std::vector<RemoteKind>> remote_kinds(const std::filesystem::path& repo) {
  launch::Command cmd("git", {"-C", repo.string(), "remote", "-v"});
  cmd.set_env("GIT_TERMINAL_PROMPT", "0");
  auto out = proc::run_with_deadline(std::move(cmd), 20, "git remote");
  if (!out) return fail(out.error());
  std::vector<RemoteKind> remotes;
  std::istringstream lines(*out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    RemoteKind r;
    std::string role;
    if (!(words >> r.name >> r.url >> role) || role != "(fetch)") continue;
    if (auto host = url_host(r.url)) r.github = text::to_lower(host->host) == "github.com";
    remotes.push_back(std::move(r));
  }
  return remotes;
}

}  // namespace rez::git
