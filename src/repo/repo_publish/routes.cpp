/*
 * Makes a project's first commit and publishes its repository to GitHub. Publishing goes from
 * checks that change nothing, through the local folder and commit, to the GitHub repository, the
 * origin remote and the push. Nothing is rolled back when a later step fails; the steps instead
 * accept what an earlier call left behind, so a request can be repeated. GitHub and the project
 * model are reached through two sets of function pointers, filled from outside and shared under
 * one mutex.
 */
#include <mutex>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "repo/git/ops.hpp"
#include "repo/git/sync.hpp"
#include "repo/repo_publish/publish.hpp"
#include "repo/repo_publish/steps.hpp"
#include "repo/resolve/repo_report.hpp"
#include "v2/project_reads/reads.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::repo_publish {

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid; initialising the static is thread-safe.
const json::Record<FirstCommitBody>& FirstCommitBody::json_record() {
  static const auto r =
      json::record<FirstCommitBody>("FirstCommitBody", json::field("message", &FirstCommitBody::message));
  return r;
}

const json::Record<RepoPublishBody>& RepoPublishBody::json_record() {
  using B = RepoPublishBody;
  static const auto r = json::record<B>("RepoPublishBody", json::field("name", &B::name),
                                        json::field("visibility", &B::visibility),
                                        json::field("description", &B::description), json::field("commit", &B::commit));
  return r;
}

// The JSON keys are camelCase, unlike the members. `reason` is dropped from the answer when it has
// no value; the three flags are written even when false.
const json::Record<RepoPublishResult>& RepoPublishResult::json_record() {
  using R = RepoPublishResult;
  static const auto r = json::record<R>(
      "RepoPublishResult", json::field("htmlUrl", &R::html_url), json::field("cloneUrl", &R::clone_url),
      json::field("owner", &R::owner), json::field("name", &R::name), json::field("remoteAdded", &R::remote_added),
      json::field("committed", &R::committed), json::field("pushed", &R::pushed),
      json::field("reason", &R::reason).skip_if_empty());
  return r;
}

namespace fs = std::filesystem;

namespace {

// Guards both sides below. Code here reads them through github() and project_side(), not directly.
std::mutex g_mu;
GithubSide g_github;
ProjectSide g_project;

// Returns a copy, so the pointers are called without the lock and one request keeps the same set
// throughout.
GithubSide github() {
  std::lock_guard lock(g_mu);
  return g_github;
}
ProjectSide project_side() {
  std::lock_guard lock(g_mu);
  return g_project;
}

constexpr std::string_view kNotConnectedHint =
    "Connect GitHub in Settings → GitHub (a personal access token, or sign in to the gh CLI) before publishing a "
    "repository.";

api::Failure bad(std::string sentence) { return api::Failure(api::error_refusal(400, std::move(sentence))); }
api::Failure conflict(std::string sentence) { return api::Failure(api::error_refusal(409, std::move(sentence))); }

// 412 with a hint beside the error, so the person learns where to connect.
api::Failure github_not_connected() {
  return api::Failure(api::error_with(412, "GitHub is not connected",
                                      json::Value(json::Object{{"hint", json::Value(std::string(kNotConnectedHint))}})));
}

void log_change(const ProjectSide& side, const fs::path& root, std::string_view id, std::string_view tool,
                json::Object args) {
  // The changelog is a record of what happened, not a step: a failed
  // append never fails the request.
  if (side.changelog) (void)side.changelog(root, id, tool, json::Value(std::move(args)));
}

// Commits only when the repository has no commit yet. An existing one is not an error: the answer
// is then committed false, with nothing logged and nothing sent on.
Result<json::Value, api::Failure> first_commit(api::Context& cx, const api::Param<"id">& id,
                                               const FirstCommitBody& body) {
  const fs::path root = cx.state().root;
  auto p = project_reads::get(root, id.value);
  if (!p) return std::unexpected(bad(std::move(p.error().message)));
  auto folder = resolve::project_repo_path(p->meta.repo, p->meta.working_dir, id.value);
  if (!folder) return std::unexpected(bad(std::move(folder.error().message)));
  // Trimmed, so absent, empty and blank messages all become "Initial commit", while "  start  "
  // becomes "start".
  std::string message(text::trim(body.message.value_or("")));
  if (message.empty()) message = "Initial commit";
  auto made = commit_if_unborn(*folder, message);
  if (!made) return std::unexpected(bad(std::move(made.error().message)));
  // The changelog entry and the request to send the commit on depend on a commit having been made,
  // so repeating the call does not repeat them.
  if (*made) {
    const ProjectSide side = project_side();
    log_change(side, root, id.value, "repo_first_commit", {});
    if (side.commit_made) side.commit_made(root, id.value);
  }
  return json::Value(json::Object{{"committed", json::Value(*made)}});
}

// The project's repository folder, placed and initialised as <project>/repo
// and recorded when the project names none yet.
Result<fs::path, api::Failure> publish_folder(const fs::path& root, project::Project& p, const ProjectSide& side) {
  // A resolver error is read here as "no repository named yet" and leads on to placing one;
  // first_commit refuses the request in the same case.
  if (auto named = resolve::project_repo_path(p.meta.repo, p.meta.working_dir, p.meta.id)) return fs::path(*named);
  auto dir = project::project_dir(root, p.meta.id);
  if (!dir) return std::unexpected(bad(std::move(dir.error().message)));
  const fs::path dest = *dir / "repo";
  // A folder that already has a git directory is kept. If saving failed last time after init had
  // succeeded, the next call skips init and goes straight to recording the path.
  if (!resolve::has_git_dir(dest))
    if (auto made = git::init(dest); !made) return std::unexpected(bad(std::move(made.error().message)));
  if (!side.save) return std::unexpected(bad("the project model is not here"));
  // Changes the caller's project record as well, since `p` is a reference.
  p.meta.repo = dest.string();
  if (auto saved = side.save(root, p); !saved) return std::unexpected(bad(std::move(saved.error().message)));
  log_change(side, root, p.meta.id, "repo_init", {{"onPublish", json::Value(true)}});
  return dest;
}

// The order matters: connection, project and name are checked before anything is written. Then
// come the folder, the optional commit, the GitHub repository, origin and the push, each needing
// the result of earlier ones.
Result<RepoPublishResult, api::Failure> publish(api::Context& cx, const api::Param<"id">& id,
                                                const RepoPublishBody& body) {
  // The token and the creation call come from one copy, so a change of side during the request
  // cannot mix two settings.
  const GithubSide gh = github();
  const std::optional<std::string> token = gh.token ? gh.token() : std::nullopt;
  if (!token || !gh.create_or_reuse) return std::unexpected(github_not_connected());
  const fs::path root = cx.state().root;
  const ProjectSide side = project_side();
  auto p = project_reads::get(root, id.value);
  if (!p) return std::unexpected(bad(std::move(p.error().message)));
  // Checked before the folder is placed, so a bad name leaves no new repository behind.
  auto name = repository_name(body.name, id.value);
  if (!name) return std::unexpected(bad(std::move(name.error().message)));
  // Only the exact word "public" makes it public. Absent, "Public" or a typo all mean private, so
  // a mistake does not expose the code.
  const bool is_private = body.visibility.value_or("") != "public";
  auto folder = publish_folder(root, *p, side);
  if (!folder) return std::unexpected(std::move(folder.error()));

  RepoPublishResult out;
  if (body.commit.value_or(true)) {
    auto made = commit_if_unborn(*folder, "Initial commit");
    if (!made) return std::unexpected(bad(std::move(made.error().message)));
    // False when there was already a commit or nothing to commit; neither stops publishing.
    out.committed = *made;
    if (*made) log_change(side, root, id.value, "repo_first_commit", {{"onPublish", json::Value(true)}});
  }

  // From here on a repository may exist on GitHub even if the request fails later. The next call
  // gets that one back through the reuse path, with `created` false.
  auto repo = gh.create_or_reuse(*token, *name, is_private, body.description);
  if (!repo) {
    if (repo.error().taken)
      return std::unexpected(conflict("a repository named '" + *name + "' already exists under a different account"));
    return std::unexpected(bad(std::move(repo.error().sentence)));
  }
  out.html_url = repo->html_url;
  out.clone_url = repo->clone_url;
  out.owner = repo->owner;
  out.name = repo->name;

  auto present = origin_url(*folder);
  if (!present) return std::unexpected(bad(std::move(present.error().message)));
  // Compares the present origin with the clone address just received, which is why the repository
  // has to be had first.
  const OriginState origin = classify_origin(*present, repo->clone_url);
  switch (origin.kind) {
    case OriginKind::Absent: {
      auto added = run_git(*folder, {"remote", "add", "origin", repo->clone_url});
      // Two failures are told apart: git could not be run, or it ran and exited with an error, in
      // which case its trimmed stderr becomes the sentence.
      if (!added) return std::unexpected(bad(std::move(added.error().message)));
      if (!added->success) return std::unexpected(bad(std::string(text::trim(added->stderr_bytes))));
      out.remote_added = true;
      break;
    }
    case OriginKind::Same:
      break;
    // The existing remote is changed to the new clone address, and the answer reports that as
    // remoteAdded, just like a new origin.
    case OriginKind::BuilderRemote:
      if (auto moved = adopt_builder_remote(*folder, repo->clone_url); !moved)
        return std::unexpected(bad(std::move(moved.error().message)));
      out.remote_added = true;
      break;
    // An origin set to another place is never overwritten. The answer carries its address so the
    // person can decide.
    case OriginKind::Elsewhere:
      return std::unexpected(api::Failure(api::error_with(409, "the 'origin' remote already points somewhere else",
                                                          json::Value(json::Object{
                                                              {"origin", json::Value(origin.present)}}))));
  }

  // git has no branch to push before the first commit. That counts as success, with pushed false
  // and a reason.
  if (has_commits(*folder)) {
    auto pushed = git::sync_remote(*folder, "push", std::nullopt, std::string("origin"), true);
    if (!pushed) {
      // A push conflict is answered with 409, so a caller can tell it from the other push
      // failures, which are 400.
      if (pushed.error().kind == git::OpError::Kind::conflict)
        return std::unexpected(conflict(std::move(pushed.error().message)));
      return std::unexpected(bad(std::move(pushed.error().message)));
    }
    out.pushed = true;
  } else {
    out.reason = "no commits yet";
  }
  // Reached only when every step went through, so a failed publish leaves no "repo_publish" entry.
  // `created` records whether the repository was new or reused.
  log_change(side, root, id.value, "repo_publish",
             {{"name", json::Value(out.name)},
              {"owner", json::Value(out.owner)},
              {"created", json::Value(repo->created)},
              {"pushed", json::Value(out.pushed)}});
  return out;
}

}  // namespace

// Replaces the whole set at once. An empty GithubSide makes later publishes answer that GitHub is
// not connected.
void set_github_side(GithubSide side) {
  std::lock_guard lock(g_mu);
  g_github = side;
}

void set_project_side(ProjectSide side) {
  std::lock_guard lock(g_mu);
  g_project = side;
}

// "  my-app " gives "my-app", and a blank name gives the id, which has to pass the same check. The
// rule is applied after trimming, so outer spaces are accepted and inner ones, as in "a b", are
// refused.
Result<std::string> repository_name(const std::optional<std::string>& name, std::string_view id) {
  std::string n(text::trim(name.value_or("")));
  if (n.empty()) n = std::string(id);
  // The length is in bytes. Accented letters fail the loop below anyway, since the bytes of their
  // UTF-8 form lie outside the ASCII ranges.
  bool ok = !n.empty() && n.size() <= 100;
  for (const unsigned char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          c == '-'))
      ok = false;
  if (!ok)
    return fail("'" + n +
                "' is not a valid repository name — use letters, digits, '_', '.', '-' only, up to 100 characters");
  return n;
}

// The ":id" segment is what the handlers receive as Param<"id">.
void router(api::Routes& routes) {
  routes.post("/api/projects/:id/repo/first-commit", &first_commit);
  routes.post("/api/projects/:id/repo/publish", &publish);
}

}  // namespace rez::repo_publish

REZ_JSON_RECORD(rez::repo_publish::FirstCommitBody);
REZ_JSON_RECORD(rez::repo_publish::RepoPublishBody);
REZ_JSON_RECORD(rez::repo_publish::RepoPublishResult);
