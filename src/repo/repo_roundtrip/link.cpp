// A project linked to a cloud project of the hosted builder: the cloud
// project made or reused and recorded, the code marked for cloud pushes,
// the template document sent, the last published app linked, and the code
// put into the cloud project's Ruz Irazuzaru repository.
#include <map>
#include <memory>
#include <mutex>

#include "base/json/record.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "repo/builder/platform.hpp"
#include "repo/git/artifacts_remote.hpp"
#include "repo/git/ops.hpp"
#include "repo/git/refs.hpp"
#include "repo/git/run.hpp"
#include "repo/git/sync.hpp"
#include "repo/repo_publish/steps.hpp"
#include "repo/repo_roundtrip/cloud.hpp"
#include "repo/repo_sync/state.hpp"
#include "service/logs/logs.hpp"
#include "v2/project_reads/reads.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::repo_roundtrip {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogScope = "project_store";
// Fallback names in order of preference, used once `origin` exists and no remote has the wanted
// address.
constexpr std::string_view kBuilderNames[] = {"mossgate", "mossgate-builder"};

// One lock per project for the life of the process; the table's own lock is
// held only to find or add an entry.
std::shared_ptr<std::mutex> link_lock(const std::string& id) {
  static std::mutex table_mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> table;
  std::lock_guard lock(table_mu);
  // Indexing adds an empty pointer for a new id, and it is filled while the table is locked, so
  // two first callers get the same mutex. Entries are never removed; otherwise a later caller
  // could get a second mutex while the first is still held.
  auto& slot = table[id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// An absent text becomes JSON null, so the key stays in the object and readers see the same set of
// keys each time.
json::Value text_or_null(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); }

// The template document: id, version, source, sha, repo, namespace,
// appliedAt.
json::Value template_doc(const project::TemplateRef& t) {
  json::Object o;
  o.push_back("id", json::Value(t.id));
  o.push_back("version", json::Value(t.version));
  o.push_back("source", text_or_null(t.source));
  o.push_back("sha", text_or_null(t.sha));
  o.push_back("repo", text_or_null(t.repo));
  o.push_back("namespace", text_or_null(t.namespace_));
  o.push_back("appliedAt", json::Value(t.applied_at));
  return json::Value(std::move(o));
}

// The cloud project id a template taken from a builder repository names:
// the builder remote's repository "p-<id>".
std::optional<std::string> id_from_template_repo(const project::Meta& meta) {
  // Comparing with an optional also turns away a template that has no source at all.
  if (!meta.template_ref || meta.template_ref->source != std::optional<std::string>("git-artifacts")) return std::nullopt;
  if (!meta.repo || text::trim(*meta.repo).empty()) return std::nullopt;
  auto remotes = git::remotes_with_urls(fs::path(std::string(text::trim(*meta.repo))));
  if (!remotes) return std::nullopt;
  const git::RemoteUrl* picked = nullptr;
  // The outer loop goes by name, so mossgate wins over origin whatever order git lists them in.
  // Each loop tests `picked` and so keeps its first match; other artifacts remotes are considered
  // only when neither name fits.
  for (const char* name : {"mossgate", "origin"})
    for (const auto& r : *remotes)
      if (!picked && r.name == name && git_credentials::is_artifacts_remote(r.url)) picked = &r;
  for (const auto& r : *remotes)
    if (!picked && git_credentials::is_artifacts_remote(r.url)) picked = &r;
  if (!picked) return std::nullopt;
  auto parsed = git_credentials::parse_artifacts_remote(picked->url);
  // The size check refuses a bare "p-", which would give an empty id; "p-abc" gives "abc".
  if (!parsed || !parsed->repo.starts_with("p-") || parsed->repo.size() <= 2) return std::nullopt;
  return parsed->repo.substr(2);
}

// Reads the document's version, writes on top of it and retries once after a conflict. Success
// shows as "template" in `pushed`, failure only in the log, so linking goes on either way.
void put_template(builder::ZevireruApi& api, const std::string& id, const std::string& cloud,
                  const project::TemplateRef& t, std::vector<std::string>& pushed) {
  auto not_taken = [&](const std::string& why) {
    logs::warn(kLogScope, id + ": the builder did not take the template document (" + why + ")");
  };
  // Stays 0 when the read fails or finds no document. If that base is refused as a conflict, the
  // retry takes its version from the refusal.
  std::int64_t base = 0;
  if (auto snap = api.get_doc(cloud, "template", ""); snap && *snap) base = (*snap)->version;
  const json::Value doc = template_doc(t);
  auto put = api.put_doc(cloud, "template", "", doc, base);
  if (put) {
    pushed.push_back("template");
    return;
  }
  if (!put.error().conflict) return not_taken(put.error().text());
  // The same document is sent again on the version the conflict reported: with base 4 refused and
  // version 5 reported, the second put uses 5 and replaces what was written in between. A second
  // conflict is only logged.
  auto again = api.put_doc(cloud, "template", "", doc, put.error().version);
  if (again) pushed.push_back("template");
  else not_taken(again.error().text());
}

// The builder remote among the repository's remotes: one already at the
// address, else origin when there is none, else the first builder name
// free or already at a Ruz Irazuzaru repository; none when both point
// elsewhere.
struct RemoteChoice {
  // None is the default, so the empty return of choose_builder_remote means that no name was left.
  enum class Kind { Use, Add, Repoint, None } kind = Kind::None;
  std::string name;
};
RemoteChoice choose_builder_remote(const std::vector<git::RemoteUrl>& remotes, std::string_view url) {
  // The address is compared before the names, so a repository already set up keeps its remote
  // under whatever name it has and gets no duplicate.
  for (const auto& r : remotes)
    if (git_credentials::same_remote(r.url, url)) return {RemoteChoice::Kind::Use, r.name};
  auto find = [&](std::string_view name) -> const git::RemoteUrl* {
    for (const auto& r : remotes)
      if (r.name == name) return &r;
    return nullptr;
  };
  if (!find("origin")) return {RemoteChoice::Kind::Add, "origin"};
  // Origin is not in this list, so an origin elsewhere is never repointed. With origin at GitHub,
  // mossgate at another host and mossgate-builder unused, the answer is to add mossgate-builder.
  for (std::string_view name : kBuilderNames) {
    const auto* r = find(name);
    if (!r) return {RemoteChoice::Kind::Add, std::string(name)};
    if (git_credentials::is_artifacts_remote(r->url)) return {RemoteChoice::Kind::Repoint, std::string(name)};
  }
  return {};
}

}  // namespace

// Goes from checks that change nothing to steps that do: folder, branch and files are read, the
// platform's repository is made sure of, and only then come the first commit, the remote, the push
// and the platform's record. An early exit therefore leaves the later steps undone but does not
// undo earlier ones; a first commit stays when the remote cannot be set up.
CodeStep push_code_to_builder(const project::Meta& meta, std::string_view cloud, builder::ZevireruApi& api) {
  CodeStep out;
  const std::string id = meta.id;
  // Works on `out` by reference and returns a copy, so fields filled before an exit survive: a
  // failed push still reports the remote, address and branch.
  auto end = [&](std::string hint) {
    out.hint = std::move(hint);
    return out;
  };
  if (!meta.repo || text::trim(*meta.repo).empty())
    return end("this project has no code repository yet — create one in the Git tab, then sync it to the builder.");
  const fs::path folder(std::string(text::trim(*meta.repo)));
  std::error_code ec;
  // An entry of any type counts, because linked worktrees and submodules have a .git file instead
  // of a folder. The error-code form makes a failed lookup read as missing instead of throwing.
  if (!fs::exists(fs::symlink_status(folder / ".git", ec)))
    return end("this project has no code repository yet — " + folder.string() + " is not a git repository.");
  // The branch HEAD is on, also before the first commit; none when detached.
  std::optional<std::string> branch;
  // With -q a detached HEAD is a silent non-zero exit. A failure with text is thus a real error,
  // and one without text just leaves `branch` empty.
  auto head = git::output(folder, {"symbolic-ref", "--short", "-q", "HEAD"});
  if (!head) return end("could not push the code to the builder: " + head.error().message);
  if (head->ok) branch = std::string(text::trim(head->text));
  else if (!text::trim(head->text).empty())
    return end("could not push the code to the builder: " + std::string(text::trim(head->text)));
  const bool born = git::has_head(folder);
  bool nothing = false;
  if (!born) {
    // Asked only before the first commit. Once HEAD has a commit, uncommitted changes do not
    // matter here: the push sends commits, and this method does not commit later edits.
    auto dirty = repo_publish::has_changes(folder);
    if (!dirty) return end("could not push the code to the builder: could not read the project's files: " + dirty.error().message);
    nothing = !*dirty;
  }
  // Nothing in the folder has been changed up to here, so a platform that refuses leaves it
  // without a new commit or remote.
  auto repo = api.ensure_repo(cloud, std::nullopt);
  if (!repo) {
    logs::warn(kLogScope, id + ": ensure_repo failed: " + repo.error().message);
    return end("could not send the repository to the cloud: " + repo.error().message);
  }
  if (repo->provider != "artifacts")
    return end("could not send the repository to the cloud: the platform answered a '" + repo->provider +
               "' repository, not a Ruz Irazuzaru one");
  // The provider's name alone is not enough: this address is written into the git configuration
  // and pushed to, so it must have the artifacts form itself.
  if (!git_credentials::is_artifacts_remote(repo->url))
    return end("could not send the repository to the cloud: the platform answered a repository address that is not a "
               "Ruz Irazuzaru one");
  bool first_commit = false;
  if (!born && !nothing) {
    auto made = repo_publish::commit_if_unborn(folder, "Initial commit");
    if (!made) return end("could not push the code to the builder: could not make the first commit: " + made.error().message);
    first_commit = *made;
    // commit_if_unborn puts the excludes in place before it looks for changes, so files counted as
    // changes above may be ignored by then. A folder holding only .env can get this far and still
    // have no commit.
    if (!git::has_head(folder)) return end("there is nothing to sync yet — this project has no files to commit.");
  }
  auto remotes = git::remotes_with_urls(folder);
  const std::vector<git::RemoteUrl> none;
  // Remotes that could not be read count as none, which chooses adding `origin`. If an origin
  // exists after all, git refuses the duplicate name and the call ends with that message.
  const auto choice = choose_builder_remote(remotes ? *remotes : none, repo->url);
  if (choice.kind == RemoteChoice::Kind::None)
    return end("could not push the code to the builder: this project already has remotes named mossgate and "
               "mossgate-builder that point elsewhere, so there is no name left for the builder's repository — rename "
               "one of them and sync again.");
  if (choice.kind != RemoteChoice::Kind::Use) {
    const char* verb = choice.kind == RemoteChoice::Kind::Add ? "add" : "set-url";
    // The `--` ends the options, so a name or address beginning with a dash is not read as one.
    auto set = git::output(folder, {"remote", verb, "--", choice.name, repo->url});
    if (!set || !set->ok)
      return end("could not push the code to the builder: could not set up the '" + choice.name +
                 "' remote: " + (set ? std::string(text::trim(set->text)) : set.error().message));
  }
  out.remote = choice.name;
  out.url = repo->url;
  out.branch = branch;
  out.first_commit = first_commit;
  // An unborn branch has no commit to push. The remote is already in place, so this counts as
  // ready, not linked, and a later call finds the remote by its address.
  if (nothing) {
    out.ready = true;
    out.first_commit = false;
    return end("there is nothing to sync yet — this project has no files to commit.");
  }
  auto pushed = git::sync_remote(folder, "push", std::nullopt, choice.name, choice.name == "origin");
  if (!pushed) {
    // A conflict gets its own advice and no log entry, since pulling first can settle it; other
    // push errors are logged and passed on in git's words.
    if (pushed.error().kind == git::OpError::Kind::conflict)
      return end("could not push the code to the builder: The builder's copy of this project has changes this "
                 "checkout doesn't. " +
                 (choice.name == "origin" ? std::string("Pull in the Git tab")
                                          : "Pull the '" + choice.name +
                                                "' remote (the Git tab only pulls origin, so ask the project's agent "
                                                "to do it)") +
                 ", then sync again.");
    logs::warn(kLogScope, id + ": push to " + choice.name + " failed: " + pushed.error().message);
    return end("could not push the code to the builder: " + pushed.error().message);
  }
  // Set before the platform is told, so a failing set_repo reports the code as pushed but not
  // linked.
  out.pushed = true;
  if (auto told = api.set_repo(cloud, "artifacts", repo->url, branch); !told) {
    logs::warn(kLogScope, id + ": set_repo failed: " + told.error().message);
    return end("could not send the repository to the cloud: " + told.error().message);
  }
  out.linked = true;
  return out;
}

// Calls for one project run one after another, network requests included. The project is read only
// once the lock is held, so a second caller sees the id the first one saved and offers it again
// instead of a fresh one. The mutex is not recursive, so nothing called from here may link the
// same project.
Result<json::Value> link_zevireru(const fs::path& root, builder::ZevireruApi& api, std::string_view id) {
  const std::string pid(id);
  // Declared before the guard and so destroyed after it: the mutex is unlocked while this pointer
  // still holds it.
  auto held = link_lock(pid);
  std::lock_guard lock(*held);
  const ProjectSide s = side_of_link();
  // Checked before the platform is called, because a cloud project made without a way to save its
  // id would stay unrecorded.
  if (!s.save) return fail("the project model is not here");
  auto p = project_reads::get(root, id);
  if (!p) return std::unexpected(std::move(p.error()));
  // This is only an offer; the id that counts is the one the platform answers, and the later steps
  // use that.
  std::string offered;
  if (p->meta.zevireru_project_id) offered = *p->meta.zevireru_project_id;
  else if (auto from_repo = id_from_template_repo(p->meta)) offered = *from_repo;
  else offered = random::uuid_v4();
  auto cloud = api.create_or_reuse_project(offered, p->meta.title, "desktop", p->meta.project_type);
  if (!cloud) return std::unexpected(std::move(cloud.error()));
  // Saves only when the platform's id differs from the recorded one, and does so before the
  // optional steps, so a repeated call reuses the cloud project whatever happens to them.
  if (p->meta.zevireru_project_id != std::optional<std::string>(*cloud)) {
    p->meta.zevireru_project_id = *cloud;
    if (auto saved = s.save(root, *p); !saved) return std::unexpected(std::move(saved.error()));
  }
  // From here on a failed step is logged or reported in the answer but no longer fails the link.
  if (auto dir = project::project_dir(root, id))
    if (auto on = repo_sync::set_want_cloud(*dir, true); !on)
      logs::warn(kLogScope, pid + ": the cloud push could not be switched on: " + on.error().message);
  std::vector<std::string> pushed;
  if (p->meta.template_ref) put_template(api, pid, *cloud, *p->meta.template_ref, pushed);
  bool app_linked = false;
  // Without a last_app_id function, or without a published app, the step is skipped and appLinked
  // stays false.
  if (auto app = s.last_app_id ? s.last_app_id(root, id) : std::nullopt) {
    if (auto linked = api.link_app(*cloud, *app)) app_linked = true;
    else logs::warn(kLogScope, pid + ": link-app(" + *app + ") failed: " + linked.error().message);
  }
  const CodeStep code = push_code_to_builder(p->meta, *cloud, api);
  json::Array pushed_json;
  for (auto& d : pushed) pushed_json.push_back(json::Value(d));
  json::Object o;
  o.push_back("projectId", json::Value(pid));
  o.push_back("zevireruProjectId", json::Value(*cloud));
  o.push_back("pushed", json::Value(std::move(pushed_json)));
  // Empty on every call: a refused template shows only by its absence from `pushed`, and a code
  // problem by repoHint.
  o.push_back("failed", json::Value(json::Array{}));
  o.push_back("docsMirror", json::Value("retired"));
  o.push_back("appLinked", json::Value(app_linked));
  o.push_back("repoLinked", json::Value(code.linked));
  o.push_back("repoReady", json::Value(code.ready));
  o.push_back("repoHint", text_or_null(code.hint));
  o.push_back("repoRemote", text_or_null(code.remote));
  o.push_back("repoUrl", text_or_null(code.url));
  o.push_back("repoBranch", text_or_null(code.branch));
  o.push_back("repoPushed", json::Value(code.pushed));
  o.push_back("repoFirstCommit", json::Value(code.first_commit));
  return json::Value(std::move(o));
}

}  // namespace rez::repo_roundtrip
