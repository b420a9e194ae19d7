/*
 * Serves two routes on a project's pull requests: one opens a pull request, the other reports the
 * state of those named in the query. Both take the same path: the project's id gives a repository
 * folder, choose_host picks the host from that folder and the optional remote, and the host does
 * the work. A failure at one step ends the request with that step's own error. A successful open
 * also goes to the changelog through a writer that is set from outside and shared under a mutex.
 */
#include <mutex>

#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "net/http/http.hpp"
#include "repo/pulls/pulls.hpp"
#include "repo/pulls/side.hpp"
#include "repo/resolve/repo_report.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::pulls {

namespace fs = std::filesystem;

namespace {

std::mutex g_log_mu;
ChangelogWriter g_log = nullptr;

// Inclusive: 25 links pass, 26 are refused with a 400.
constexpr std::size_t kMostLinks = 25;

api::Failure sentence(std::uint16_t status, std::string text) {
  return api::Failure(api::error_refusal(status, std::move(text)));
}
api::Failure pull_failure(PullError e) { return sentence(hosting::status_of(e.kind), std::move(e.sentence)); }

// Reads the project, then lets the resolver choose the folder from its repo, its working_dir and
// the id. Both failures keep their sentence and become an API refusal through from_text.
Result<fs::path, api::Failure> project_repo(const fs::path& root, std::string_view id) {
  auto p = project_reads::get(root, id);
  if (!p) return std::unexpected(api::Failure(api::refusal_of(api::from_text(std::move(p.error().message)))));
  auto repo = resolve::project_repo_path(p->meta.repo, p->meta.working_dir, id);
  if (!repo) return std::unexpected(api::Failure(api::refusal_of(api::from_text(std::move(repo.error().message)))));
  return fs::path(*repo);
}

Result<json::Value, api::Failure> open_pull(api::Context& cx, const api::Param<"id">& id, const OpenBody& body) {
  const fs::path root = cx.state().root;
  auto repo = project_repo(root, id.value);
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto choice = choose_host(*repo, body.remote);
  if (!choice) return std::unexpected(pull_failure(std::move(choice.error())));
  auto answer = open_on_host(*repo, *choice, body);
  if (!answer) return std::unexpected(pull_failure(std::move(answer.error())));
  // The writer is copied under the lock and called after the lock is released, so a slow append
  // does not hold up set_changelog_writer.
  ChangelogWriter log;
  {
    std::lock_guard lock(g_log_mu);
    log = g_log;
  }
  if (log) {
    // A copy, because to_json still needs the whole answer below.
    std::string base = answer->pull.base;
    (void)log(root, id.value, "pull_open",
              json::Value(json::Object{{"repo", json::Value(answer->repo)},
                                       {"number", json::Value(answer->pull.number)},
                                       {"branch", json::Value(body.branch)},
                                       {"base", json::Value(std::move(base))},
                                       {"existing", json::Value(answer->existing)},
                                       {"pushed", json::Value(answer->pushed.has_value())}}));
  }
  return to_json(*answer);
}

Result<json::Value, api::Failure> pull_states(api::Context& cx, const api::Param<"id">& id) {
  std::vector<std::string> links;
  std::optional<std::string> remote;
  // Repeated "link" keys add up in query order, duplicates included. For "remote" the first one
  // counts: with remote=a&remote=b, a is used. Other keys are ignored.
  for (auto& [k, v] : http::query_pairs(cx.request().query)) {
    if (k == "link") links.push_back(std::move(v));
    else if (k == "remote" && !remote) remote = std::move(v);
  }
  // Both count checks come before the project is read, so a malformed call gets its 400 even for
  // an unknown project.
  if (links.empty()) return std::unexpected(sentence(400, "name the pull requests: ?link=<address>&link=<address>"));
  if (links.size() > kMostLinks)
    return std::unexpected(sentence(400, "at most " + std::to_string(kMostLinks) + " pull requests in one call"));
  auto repo = project_repo(cx.state().root, id.value);
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto choice = choose_host(*repo, remote);
  if (!choice) return std::unexpected(pull_failure(std::move(choice.error())));
  json::Object o;
  o.push_back("host", json::Value(choice->host->name()));
  o.push_back("repo", json::Value(choice->host->repo()));
  o.push_back("pulls", link_states(*choice->host, links));
  return json::Value(std::move(o));
}

}  // namespace

// Replaces the writer for the whole process; nullptr turns logging off. A request that has already
// copied the old writer still calls it.
void set_changelog_writer(ChangelogWriter writer) {
  std::lock_guard lock(g_log_mu);
  g_log = writer;
}

void router(api::Routes& routes) {
  routes.post("/api/projects/:id/pulls", &open_pull);
  routes.get("/api/projects/:id/pulls/state", &pull_states);
}

}  // namespace rez::pulls
