#include "repo/git/remotes.hpp"

#include <sstream>

#include "base/text/text.hpp"
#include "repo/git/run.hpp"
#include "repo/git/runner.hpp"

namespace rez::git {

Result<std::vector<RemoteKind>> remote_kinds(const std::filesystem::path& repo) {
  auto out = output(repo, {"remote", "-v"});
  if (!out) return std::unexpected(std::move(out.error()));
  if (!out->ok) return fail("git remote failed: " + std::string(text::trim(out->text)));
  std::vector<RemoteKind> remotes;
  std::istringstream lines(out->text);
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
