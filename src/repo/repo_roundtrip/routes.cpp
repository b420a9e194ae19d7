/*
 * Serves the HTTP routes that join local projects to the hosted builder's cloud projects: listing
 * those not yet linked, opening one as a new local project, reporting commits waiting on the web
 * branch, and making or removing a link. Handlers ask the builder, check the shape of its reply,
 * then read or change the local project documents and run git. Creating, saving and removing
 * projects goes through a set of functions held in one mutex-guarded global, which must be
 * installed before a project can be opened or unlinked. Opening records the checkout and the cloud
 * id together at its end, and the listing and the web-changes report depend on both.
 */
#include <mutex>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/percent.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "repo/builder/builder.hpp"
#include "repo/builder/platform.hpp"
#include "repo/code_folder/code_folder.hpp"
#include "repo/git/artifacts_remote.hpp"
#include "repo/git/refs.hpp"
#include "repo/git/run.hpp"
#include "repo/git/runner.hpp"
#include "repo/git/sync.hpp"
#include "repo/repo_roundtrip/cloud.hpp"
#include "repo/repo_sync/state.hpp"
#include "service/logs/logs.hpp"
#include "v2/project_reads/reads.hpp"
#include "service/known_values/known_values.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::repo_roundtrip {

namespace fs = std::filesystem;

namespace {

// A typed shape for the builder's list reply. The field is required, so a reply without a list is
// a reading error and does not pass for an empty list.
struct CloudList {
  std::vector<CloudProject> projects;
  static const json::Record<CloudList>& json_record() {
    static const auto r =
        json::record<CloudList>("CloudList", json::field("projects", &CloudList::projects).required());
    return r;
  }
};
// The same for a single project; a missing or null project is a reading error that the open route
// answers with 502.
struct CloudOne {
  CloudProject project;
  static const json::Record<CloudOne>& json_record() {
    static const auto r = json::record<CloudOne>("CloudOne", json::field("project", &CloudOne::project).required());
    return r;
  }
};

// Guards g_side and is held just long enough to copy or replace it, not while its functions run.
std::mutex g_mu;
// Empty until set_project_side installs it. Code that needs one of its functions checks for it
// first and refuses with "the project model is not here".
ProjectSide g_side;

// Returns a copy, so a caller works with one consistent set of functions even if another is
// installed meanwhile.
ProjectSide side() {
  std::lock_guard lock(g_mu);
  return g_side;
}

// Three minutes, for the clone alone; the fetch in the web-changes report has its own limit.
constexpr std::chrono::milliseconds kCloneLimit{180000};

api::Failure refused(std::uint16_t status, std::string sentence) {
  return api::Failure(api::error_refusal(status, std::move(sentence)));
}

// A failure sentence as {"error"}: 404 when it names something missing
// ("no such", "No such file"), else 400.
api::Failure by_text_rule(std::string sentence) {
  // The match is on exact text and case, so the wording of a failure decides its status: "no such
  // cloud project" gives 404, while "sign in to sync this project to the cloud" gives 400.
  // Rewording a sentence can change what a client sees.
  const bool missing = sentence.find("no such") != std::string::npos || sentence.find("No such file") != std::string::npos;
  return refused(missing ? 404 : 400, std::move(sentence));
}

// Gives, for example, {"projects":[],"signedIn":false}: a client always finds a list and learns
// from the second member why it is empty.
json::Value empty_list(std::string_view key, json::Value value) {
  json::Object o;
  o.push_back("projects", json::Value(json::Array{}));
  o.push_back(std::string(key), std::move(value));
  return json::Value(std::move(o));
}

// The builder's data: the envelope's `data` when it has one.
json::Value unwrapped(const json::Value& body) {
  // Both members must be present, and the value of `success` is not looked at. A body with `data`
  // alone is passed on whole.
  if (const json::Object* o = body.get_object(); o && o->find("success") && o->find("data")) return *o->find("data");
  return body;
}

// A missing key and a value that is no object both give null, so callers can leave the complaint
// to the typed reading that follows.
json::Value member(const json::Value& v, std::string_view key) {
  const json::Object* o = v.get_object();
  const json::Value* m = o ? o->find(key) : nullptr;
  return m ? *m : json::Value();
}

// Problems on this side (signed out, builder unreachable, sign-in unreadable) give an empty list
// with a reason, while a bad answer from the builder gives 502.
Result<json::Value, api::Failure> cloud_projects(api::Context& cx) {
  auto asked = builder::request("GET", "/api/zevireru/projects", std::nullopt);
  if (!asked) {
    const std::string& why = asked.error().message;
    // The signed-out sentences are compared whole, but unreachable is matched by its beginning,
    // since the rest of that message tells what went wrong.
    if (why == builder::kSignedOut || why == "not signed in") return empty_list("signedIn", json::Value(false));
    if (why.starts_with(builder::kUnreachable))
      return empty_list("unreachable", json::Value("the cloud projects could not be read: " + why));
    // What is left is a failure to read the identity itself. It counts as signed out, with the
    // cause added under "why".
    json::Object o;
    o.push_back("projects", json::Value(json::Array{}));
    o.push_back("signedIn", json::Value(false));
    o.push_back("why", json::Value("the sign-in could not be read on this machine: " + why));
    return json::Value(std::move(o));
  }
  if (asked->status != 200) {
    // A text body is quoted as it is, since writing it as JSON would wrap it in quotes and escape
    // it.
    const std::string body = asked->body.is_string() ? asked->body.as_string() : json::write(asked->body);
    return std::unexpected(refused(502, "the platform refused to list projects: HTTP " +
                                            std::to_string(asked->status) + ": " + quoted_body(body)));
  }
  // Only the list is carried into the typed reading, so other members of the reply have no bearing
  // on it.
  json::Object holder;
  holder.push_back("projects", member(unwrapped(asked->body), "projects"));
  auto list = json::from_value<CloudList>(json::Value(std::move(holder)));
  if (!list) return std::unexpected(refused(502, "could not read the platform's project list: " + list.error().detail()));
  // If the local projects cannot be read, the list goes out unfiltered instead of failing, so a
  // project already linked here may be offered again.
  auto local = project_reads::list_meta(cx.state().root);
  const std::vector<project::Meta> none;
  json::Array out;
  for (const auto& c : unlinked_cloud_projects(list->projects, local ? *local : none))
    out.push_back(json::to_value(c));
  return json::Value(json::Object{{"projects", json::Value(std::move(out))}});
}

// Whether clones may come from this machine's folders: only where a local
// clone base is set (the tests', or a mirror here).
bool local_clones() { return env::text("REZ_GITHUB_CLONE_BASE").has_value(); }

// The clone's environment: no prompt, and only https and ssh (file too
// where local clones are allowed).
Result<git::EnvPairs> clone_env(std::string_view url) {
  // The access is resolved for this very address; if that fails, the error goes back and no clone
  // is tried.
  auto env = git_credentials::resolve_push_access(url, false);
  if (!env) return env;
  // Git enforces this list itself, so another transport is refused even when the address passed
  // the earlier check.
  env->emplace_back("GIT_ALLOW_PROTOCOL", local_clones() ? "file:https:ssh" : "https:ssh");
  return env;
}

// Helps when the clone left nothing checked out, for example when the remote's HEAD names main but
// the commits are on trunk. It is best effort: a failure here leaves the clone as it is.
void checkout_default_branch(const fs::path& folder, const std::optional<std::string>& branch) {
  const std::string b(text::trim(branch.value_or("")));
  // A name beginning with a dash would be read by git as an option.
  if (b.empty() || b.starts_with('-')) return;
  // HEAD resolving to a commit means that the clone already checked out a branch, which is left
  // alone.
  if (auto head = git::output(folder, {"rev-parse", "--verify", "-q", "HEAD"}); head && head->ok) return;
  // The branch is created only when the clone brought a remote branch of that name, and it is set
  // to track it.
  if (auto remote = git::output(folder, {"rev-parse", "--verify", "-q", "refs/remotes/origin/" + b}); remote && remote->ok)
    (void)git::output(folder, {"checkout", "-q", "-B", b, "--track", "origin/" + b});
}

}  // namespace

// Settles the id and the address first, then creates the project, clones into its folder and
// records the checkout last. Refusals made before the creation leave nothing behind.
Result<CloneMade, CloneRefusal> clone_into_new_project(const fs::path& root, const CloneAsk& ask) {
  // The flag tells failures of the clone step (true, set by undo) from refusals on this side
  // (false, the default).
  auto refuse = [](std::string sentence, bool upstream = false) {
    return std::unexpected(CloneRefusal{upstream, std::move(sentence)});
  };
  const ProjectSide s = side();
  // The remove function is not demanded here; undo checks for it separately.
  if (!s.exists || !s.create || !s.save) return refuse("the project model is not here");
  std::string id;
  // An id the caller names is taken as given or refused, never altered. One made from the name
  // gets a number when taken, as "shop" becomes "shop-3" when "shop" and "shop-2" exist. An empty
  // id counts as none.
  if (ask.project_id && !ask.project_id->empty()) {
    if (auto valid = project::validate_id(*ask.project_id); !valid) return refuse(valid.error().message);
    auto there = s.exists(root, *ask.project_id);
    if (!there) return refuse(there.error().message);
    if (*there) return refuse("project '" + *ask.project_id + "' already exists");
    id = *ask.project_id;
  } else {
    auto free = free_project_id(ask.name, s.exists, root);
    if (!free) return refuse(free.error().message);
    id = std::move(*free);
  }
  const std::string url(text::trim(ask.url));
  if (!git::safe_clone_url(url) && !(url.starts_with("file://") && local_clones()))
    return refuse(std::string(git::kUnsafeCloneUrl));
  // A title of blanks counts as none, and the cloud project's name is used instead.
  const bool titled = ask.title && !text::trim(*ask.title).empty();
  if (auto made = s.create(root, id, titled ? *ask.title : ask.name); !made) return refuse(made.error().message);
  // From here a failure of the clone takes the new project away again.
  auto undo = [&](std::string sentence) {
    // The result of the removal is dropped, so the caller hears about the clone's failure and not
    // about the clean-up. Git's output can repeat an address with credentials in it, hence the
    // masking and the hiding of known values.
    if (s.remove) (void)s.remove(root, id);
    return std::unexpected(CloneRefusal{true, known_values::redact_known_values(git::masked(sentence))});
  };
  auto p = project_reads::get(root, id);
  if (!p) return refuse(p.error().message);
  auto checkout = code_folder::clone_dir(root, id, &p->meta);
  if (!checkout) return refuse(checkout.error().message);
  std::error_code ec;
  // A missing or empty folder is fine, as git clone accepts both. Content already there is refused
  // before git runs.
  if (fs::is_directory(*checkout, ec) && fs::directory_iterator(*checkout, ec) != fs::directory_iterator())
    return undo(checkout->string() + " already has content");
  auto env = clone_env(url);
  if (!env) return undo(env.error().message);
  // The "--" ends the options, so neither the address nor the path can be taken for one. An empty
  // result means that git gave no outcome, while an outcome without success carries git's own
  // words in stderr.
  auto ran = git::run_named(checkout->parent_path(), {"clone", "--", url, checkout->string()}, kCloneLimit, *env, "clone");
  if (!ran) return undo(ran.error().message);
  if (!ran->success) return undo("git clone failed: " + std::string(text::trim(ran->stderr_bytes)));
  checkout_default_branch(*checkout, ask.default_branch);
  // The project is read again because the clone may have taken minutes; saving the copy from
  // before it could undo a change made in between.
  auto again = project_reads::get(root, id);
  if (!again) return refuse(again.error().message);
  // The path and the cloud id go into one save, so the project does not appear linked before it
  // has a repository.
  again->meta.repo = checkout->string();
  if (ask.zevireru_project_id) again->meta.zevireru_project_id = ask.zevireru_project_id;
  if (auto saved = s.save(root, *again); !saved) return refuse(saved.error().message);
  return CloneMade{id, *checkout};
}

namespace {

Result<json::Value, api::Failure> open_cloud_project(api::Context& cx, const api::Param<"id">& id,
                                                     const OpenBody& body) {
  // Encoding keeps an id with a slash or a question mark inside a single path segment.
  auto asked = builder::request("GET", "/api/zevireru/projects/" + text::percent_encode(id.value), std::nullopt);
  // Here a missing sign-in or an unreachable builder is an error, unlike in the listing, because
  // there is no empty answer to give.
  if (!asked) return std::unexpected(refused(400, asked.error().message));
  if (asked->status == 404) return std::unexpected(refused(404, "no such cloud project"));
  if (asked->status != 200)
    return std::unexpected(refused(502, "could not read the cloud project: HTTP " + std::to_string(asked->status) +
                                            ": " + quoted_body(json::write(asked->body))));
  json::Object holder;
  holder.push_back("project", member(unwrapped(asked->body), "project"));
  auto one = json::from_value<CloudOne>(json::Value(std::move(holder)));
  if (!one) return std::unexpected(refused(502, "bad project shape: " + one.error().detail()));
  const CloudProject& cloud = one->project;
  // Answered with 412 and the page's address, so that a client can send the user there to create
  // the repository. No local project has been made at this point.
  if (!cloud.repo)
    return std::unexpected(api::Failure(api::error_with(
        412, "'" + cloud.name + "' has no repository yet",
        json::Value(json::Object{{"hint", json::Value("No repository yet — open it on the web to create one.")},
                                 {"webUrl", json::Value(std::string(kProjectPage) + cloud.id)}}))));
  // The fields are given by position: name, address, default branch, the wanted local id, no
  // title, and the cloud id to record.
  auto opened = clone_into_new_project(cx.state().root, {cloud.name, cloud.repo->url, cloud.repo->default_branch,
                                                          body.local_id, std::nullopt, cloud.id});
  if (!opened) return std::unexpected(refused(400, std::move(opened.error().sentence)));
  return json::Value(json::Object{{"projectId", json::Value(opened->project_id)}, {"zevireruProjectId", json::Value(cloud.id)}});
}

// The remote that stands for the builder: the artifacts remote named after
// the cloud project, else mossgate, else origin, else the first artifacts
// remote.
std::optional<std::string> builder_remote(const std::vector<git::RemoteUrl>& remotes,
                                          const std::optional<std::string>& platform_id) {
  // Points into the caller's list, which must outlive these pointers; what is returned is a copy
  // of a name.
  std::vector<const git::RemoteUrl*> hosted;
  for (const auto& r : remotes)
    if (git_credentials::is_artifacts_remote(r.url)) hosted.push_back(&r);
  if (hosted.empty()) return std::nullopt;
  // For platform id "c5" this finds the remote whose repository is "p-c5", whatever the remote is
  // called. The dereference relies on parsing succeeding for an address that is_artifacts_remote
  // accepted.
  if (platform_id)
    for (const auto* r : hosted)
      if (git_credentials::parse_artifacts_remote(r->url)->repo == "p-" + *platform_id) return r->name;
  // The names are the outer loop, so mossgate wins over origin even when origin comes first in the
  // list.
  for (const char* name : {"mossgate", "origin"})
    for (const auto* r : hosted)
      if (r->name == name) return r->name;
  return hosted.front()->name;
}

Result<json::Value, git::OpError> web_changes_report(const fs::path& folder,
                                                     const std::optional<std::string>& platform_id) {
  auto base = git::current_branch(folder);
  if (!base) return std::unexpected(git::OpError::refused(std::move(base.error().message)));
  auto remotes = git::remotes_with_urls(folder);
  if (!remotes) return std::unexpected(git::OpError::refused(std::move(remotes.error().message)));
  const std::optional<std::string> picked = builder_remote(*remotes, platform_id);
  // Without a hosted remote the report still names origin, but nothing is fetched and the count
  // rests on refs already here.
  const std::string remote = picked.value_or("origin");
  // Stays null when the web branch is absent or cannot be counted, which a client can tell from a
  // count of 0.
  json::Value ahead;
  if (picked) {
    std::string url;
    for (const auto& r : *remotes)
      if (r.name == remote) url = r.url;
    auto access = git_credentials::resolve_push_access(url, false);
    if (!access) return std::unexpected(git::OpError::refused(std::move(access.error().message)));
    // Fetching first brings the remote's web ref up to date before it is counted. A fetch that ran
    // and failed is reported as a conflict (409), and one that could not be run as a refusal
    // (400).
    auto fetched = git::output_with(folder, {"fetch", "--", remote}, git::kRemoteLimit, *access);
    if (!fetched) return std::unexpected(git::OpError::refused(std::move(fetched.error().message)));
    if (!fetched->ok) return std::unexpected(git::OpError::conflict(git::masked(text::trim(fetched->text))));
  }
  const std::string web_ref = "refs/remotes/" + remote + "/web";
  if (auto there = git::output(folder, {"rev-parse", "--verify", "-q", web_ref}); there && there->ok) {
    // Counts the commits on the web branch that the current branch lacks: two new commits there
    // give 2, and local commits missing from the web branch add nothing.
    auto counted = git::output(folder, {"rev-list", "--count", *base + ".." + web_ref});
    if (counted && counted->ok) ahead = json::Value(static_cast<std::uint64_t>(std::stoull(std::string(text::trim(counted->text)))));
  }
  json::Object o;
  o.push_back("linked", json::Value(true));
  o.push_back("hasRepo", json::Value(true));
  o.push_back("baseBranch", json::Value(*base));
  o.push_back("webBranch", json::Value("web"));
  o.push_back("remote", json::Value(remote));
  o.push_back("mergeTarget", json::Value(remote + "/web"));
  o.push_back("ahead", std::move(ahead));
  return json::Value(std::move(o));
}

// Gives a short answer for a project that is not linked, and another for one that is linked but
// has no repository path. Only with both recorded does git run.
Result<json::Value, api::Failure> web_changes(api::Context& cx, const api::Param<"id">& id) {
  auto p = project_reads::get(cx.state().root, id.value);
  if (!p) return std::unexpected(refused(400, std::move(p.error().message)));
  if (!p->meta.zevireru_project_id) return json::Value(json::Object{{"linked", json::Value(false)}});
  if (!p->meta.repo || text::trim(*p->meta.repo).empty())
    return json::Value(json::Object{{"linked", json::Value(true)}, {"hasRepo", json::Value(false)}});
  auto report = web_changes_report(fs::path(std::string(text::trim(*p->meta.repo))), p->meta.zevireru_project_id);
  if (!report)
    return std::unexpected(refused(report.error().kind == git::OpError::Kind::conflict ? 409 : 400,
                                   std::move(report.error().message)));
  return std::move(*report);
}

// The project linked to a cloud project of the hosted builder (the whole
// link on this blocking job; the request waits for it).
Result<json::Value, api::Failure> post_zevireru_link(api::Context& cx, const api::Param<"id">& id) {
  // The platform is passed in, so link_zevireru can also run against another implementation of the
  // same interface.
  auto out = link_zevireru(cx.state().root, builder::zevireru(), id.value);
  if (!out) return std::unexpected(by_text_rule(std::move(out.error().message)));
  return std::move(*out);
}

// The project's link to a builder project taken away: the recorded id
// cleared (the document written even when none was recorded) and the code
// no longer pushed to the cloud. Nothing on the builder changes.
Result<json::Value, api::Failure> delete_zevireru_link(api::Context& cx, const api::Param<"id">& id) {
  auto out = unlink_zevireru(cx.state().root, id.value);
  if (!out) return std::unexpected(by_text_rule(std::move(out.error().message)));
  return std::move(*out);
}

}  // namespace

Result<json::Value> unlink_zevireru(const fs::path& root, std::string_view id) {
  const ProjectSide s = side();
  // Checked before anything is read or changed; saving is the one function of the set that
  // unlinking needs.
  if (!s.save) return fail("the project model is not here");
  auto p = project_reads::get(root, id);
  if (!p) return std::unexpected(std::move(p.error()));
  // Moving the value out leaves the optional still engaged with a moved-from string, so the reset
  // on the next line is what really clears the recorded id.
  std::optional<std::string> was = std::move(p->meta.zevireru_project_id);
  p->meta.zevireru_project_id.reset();
  if (auto saved = s.save(root, *p); !saved) return std::unexpected(std::move(saved.error()));
  // Runs after the save, so a failed save leaves the push setting as it was.
  if (auto dir = project::project_dir(root, id)) {
    std::error_code ec;
    // Only an existing push record is changed, because setting the flag could otherwise create
    // one. A failure is just logged, since the link has already been removed on disk.
    if (fs::is_regular_file(*dir / repo_sync::kFileName, ec))
      if (auto off = repo_sync::set_want_cloud(*dir, false); !off)
        logs::warn("repo_roundtrip", std::string(id) + ": the cloud push could not be switched off: " + off.error().message);
  }
  json::Object o;
  o.push_back("projectId", json::Value(std::string(id)));
  // False when no id was recorded, which makes a repeated unlink a harmless success with a null
  // id.
  o.push_back("unlinked", json::Value(was.has_value()));
  o.push_back("zevireruProjectId", was ? json::Value(*was) : json::Value());
  return json::Value(std::move(o));
}

// Gives code outside this file's unnamed namespace the same locked copy that the handlers here
// use.
ProjectSide side_of_link() { return side(); }

// Replaces the whole set at once; an operation already under way keeps the copy it took at its
// start.
void set_project_side(ProjectSide s) {
  std::lock_guard lock(g_mu);
  g_side = s;
}

// The :id in the cloud-projects path is the builder's id, while in the /api/projects paths it is
// the local one. Making and removing a link share a path and differ by method.
void router(api::Routes& routes) {
  routes.get("/api/zevireru/cloud-projects", &cloud_projects);
  routes.post("/api/zevireru/cloud-projects/:id/open", &open_cloud_project);
  routes.get("/api/projects/:id/web-changes", &web_changes);
  routes.del("/api/projects/:id/zevireru-link", &delete_zevireru_link);
  routes.post("/api/projects/:id/zevireru-link", &post_zevireru_link);
}

}  // namespace rez::repo_roundtrip
