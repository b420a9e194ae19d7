/*
 * Serves a project's git worktrees over HTTP: lists them, makes a new one, and measures, describes
 * or removes one picked by its folder path or its short name. Each handler first turns the project
 * id into a Repo, then hands the work to git or worktree_tidy and shapes the result as JSON. The
 * by-path handlers pass a worktree_tidy::Refusal on as its own JSON body, while the others turn
 * failures into api::Failure. Creating and both ways of deleting end by nudging the worktree scan
 * in the shared state.
 */
#include "repo/git_panel/worktree_routes.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/errors/errors.hpp"
#include "control/gate/gate.hpp"
#include "control/state/state.hpp"
#include "repo/code_folder/code_folder.hpp"
#include "repo/git/worktree.hpp"
#include "repo/git_panel/queries.hpp"
#include "repo/resolve/repo_report.hpp"
#include "repo/worktree_tidy/tidy.hpp"
#include "repo/worktrees/scan.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::git_panel {

namespace fs = std::filesystem;

namespace {

// The body of POST /api/projects/:id/git/worktree.
struct WorktreeCreateBody {
  std::string name;
  // A key that is absent from the body leaves its member empty, and post_worktree then picks a
  // default or leaves the fact out of the record.
  std::optional<std::string> base, branch, purpose, task;
  static const json::Record<WorktreeCreateBody>& json_record() {
    using B = WorktreeCreateBody;
    // Built once, on the first call, and handed out by reference from then on.
    static const auto r = json::record<B>(
        "WorktreeCreateBody", json::field("name", &B::name), json::field("base", &B::base).defaulted(),
        json::field("branch", &B::branch).defaulted(), json::field("purpose", &B::purpose).defaulted(),
        json::field("task", &B::task).defaulted());
    return r;
  }
};

// A project and its repository folder.
struct Repo {
  project::Project project;
  fs::path folder;
};

// A project that cannot be read fails through api::from_text, a repository path that cannot be
// resolved is a 400. The project is moved into the result last, since the path is worked out from
// its meta.
Result<Repo, api::Failure> repo_of(api::Context& cx, std::string_view id) {
  auto p = project_reads::get(cx.state().root, id);
  if (!p) return std::unexpected(api::Failure(api::from_text(std::move(p.error().message))));
  auto repo = resolve::project_repo_path(p->meta.repo, p->meta.working_dir, p->meta.id);
  if (!repo) return std::unexpected(api::Failure(api::error_refusal(400, std::move(repo.error().message))));
  return Repo{std::move(*p), fs::path(*repo)};
}

// "true", "1" or "yes" in any case.
bool flag_on(const std::optional<std::string>& v) {
  // An absent parameter is off, and so is a word other than the three, such as "on". " YES " is
  // trimmed and lowered to "yes", so it is on.
  if (!v) return false;
  const std::string t = text::to_lower(text::trim(*v));
  return t == "true" || t == "1" || t == "yes";
}

http::Response refused(const worktree_tidy::Refusal& r) {
  // Keeps the status line to three digits: 404 goes out as it is, while 0 or 1000 becomes 409.
  const std::uint16_t status = r.status >= 100 && r.status <= 999 ? r.status : 409;
  return http::Response::json_text(status, json::to_json(r));
}

http::Response answered(Result<json::Value, worktree_tidy::Refusal> got) {
  if (!got) return refused(got.error());
  return http::Response::json_text(200, json::write(*got));
}

std::int64_t now_secs() {
  // A clock set before 1970 gives a negative count, which becomes 0 here.
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void nudge(api::Context& cx) {
  // The state may hold no scan, so the check lets the handlers call this without asking first.
  if (cx.state().worktrees) worktrees::nudge(*cx.state().worktrees);
}

// Where the project's new worktrees go: under its code folder, else under
// the projects root; a code folder the settings name that cannot be used
// is refused, never passed over for the projects root.
Result<fs::path, api::Failure> worktrees_base(const fs::path& root, const project::Meta& meta) {
  // The answer has three outcomes: an error is refused with 400, an empty value means no code
  // folder is chosen and the projects root serves, and a path is used as it is.
  auto chosen = code_folder::resolve(root, &meta, {});
  if (!chosen) return std::unexpected(api::Failure(api::error_refusal(400, std::move(chosen.error().message))));
  return *chosen ? **chosen : root;
}

// The acting agent: the grant's, else a usable x-rez-agent header.
std::optional<std::string> acting_agent(api::Context& cx) {
  // The granted agent is looked at first, so a request that holds one cannot name another through
  // the header. A seat of another kind falls through to the header.
  if (const auto& seat = cx.call().seat)
    if (const auto* agent = std::get_if<gate::Agent>(&*seat)) return agent->agent;
  if (auto h = cx.request().headers.get("x-rez-agent")) return actor::valid_id(*h);
  return std::nullopt;
}

Result<json::Value, api::Failure> get_worktrees(api::Context& cx, const api::Param<"id">& id) {
  auto r = repo_of(cx, id.value);
  if (!r) return std::unexpected(r.error());
  auto listed = git::list_worktrees(r->folder);
  if (!listed) return std::unexpected(api::Failure(api::from_text(std::move(listed.error().message))));
  // Both sides of the comparison below go through comparable_path, so the raw spelling of the two
  // paths does not decide which row is current.
  const fs::path here = worktree_tidy::comparable_path(r->folder);
  json::Array out;
  for (const auto& w : *listed) {
    json::Object o;
    o.push_back("path", json::Value(w.path));
    o.push_back("head", json::Value(w.head));
    // A worktree with no branch keeps the key, as null. The answer of post_worktree leaves the key
    // out instead.
    o.push_back("branch", w.branch ? json::Value(*w.branch) : json::Value());
    o.push_back("current", json::Value(worktree_tidy::comparable_path(fs::path(w.path)) == here));
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

Result<json::Value, api::Failure> post_worktree(api::Context& cx, const api::Param<"id">& id,
                                                const WorktreeCreateBody& body) {
  // The label for the record when no orchestration node claims the worktree further down.
  const std::string created_by = worktree_tidy::owner_label(
      cx.call().actor.client, acting_agent(cx), cx.call().actor.credential == actor::Credential::Terminal);
  auto r = repo_of(cx, id.value);
  if (!r) return std::unexpected(r.error());
  const fs::path root = cx.state().root;
  // The name, the base and the folder are settled before git is asked to add anything, so a
  // refusal up to that point leaves no worktree behind.
  auto name = git::worktree_name(body.name);
  if (!name) return std::unexpected(api::Failure(api::error_refusal(400, std::move(name.error().message))));
  auto base = worktrees_base(root, r->project.meta);
  if (!base) return std::unexpected(base.error());
  auto folder = worktree_tidy::worktrees_folder(*base, r->project.meta.id);
  if (!folder) return std::unexpected(api::Failure(api::error_refusal(400, std::move(folder.error().message))));
  // The cleaned name picks the folder while the name as sent goes along beside it: "Fix login!"
  // ends in the folder Fix-login.
  auto made = git::worktree_add(r->folder, *folder / *name, body.name, body.base, body.branch);
  if (!made) return std::unexpected(api::Failure(api::error_refusal(400, std::move(made.error().message))));
  // The hook is optional. It runs once the worktree exists and before its record is written.
  if (const auto& prepare = worktree_tidy::sources().prepare) prepare(fs::path(made->path));
  worktree_tidy::Provenance rec;
  rec.path = made->path;
  rec.project = r->project.meta.id;
  rec.branch = made->branch;
  // A base the caller gave is recorded as sent. Without one the repository's base branch is
  // recorded, and if that is not known either, the record has no base.
  if (body.base) {
    rec.base = body.base;
  } else if (auto b = worktree_tidy::base_branch(r->folder)) {
    rec.base = *b;
  }
  rec.created_at = now_secs();
  rec.created_by = created_by;
  // A blank task counts as none, and " t1 " is recorded as "t1".
  if (body.task && !text::trim(*body.task).empty()) rec.task = std::string(text::trim(*body.task));
  if (body.purpose) rec.purpose = worktree_tidy::purpose_line(*body.purpose);
  // A purpose that comes down to nothing is dropped, so the record holds either a real line or
  // none.
  if (rec.purpose && rec.purpose->empty()) rec.purpose.reset();
  // An orchestration node's seat asks for the node: the worktree is the
  // node's, with the node's task.
  if (const auto seat = acting_agent(cx)) {
    // The requester sees the task and purpose as cleaned above. Only an "orch:" answer replaces
    // the label and the task; for another seat the label made at the top stays.
    const auto who = worktree_tidy::requester(*seat, rec.task, rec.purpose, worktree_tidy::sources().orch_job);
    if (who.by.starts_with("orch:")) {
      rec.created_by = who.by;
      rec.task = who.task;
    }
  }
  // The worktree is already on disk here, so a record that cannot be written is only logged and
  // the request still answers with the worktree.
  if (auto written = worktree_tidy::append_provenance(root, rec); !written) {
    std::fprintf(stderr, "[worktree] the provenance of %s was not written: %s\n", made->path.c_str(),
                 written.error().message.c_str());
    std::fflush(stderr);
  }
  // Comes after the record is appended, so a scan that follows can already find the maker.
  nudge(cx);
  json::Object w;
  w.push_back("path", json::Value(made->path));
  w.push_back("head", json::Value(made->head));
  if (made->branch) w.push_back("branch", json::Value(*made->branch));
  w.push_back("isMain", json::Value(made->is_main));
  return json::Value(json::Object{{"worktree", json::Value(std::move(w))}});
}

Result<http::Response, api::Failure> get_size(api::Context& cx, const api::Param<"id">& id,
                                              const WorktreePathQuery& q) {
  auto r = repo_of(cx, id.value);
  if (!r) return std::unexpected(r.error());
  return answered(worktree_tidy::size(r->folder, q.path));
}

Result<http::Response, api::Failure> get_stat(api::Context& cx, const api::Param<"id">& id,
                                              const WorktreePathQuery& q) {
  auto r = repo_of(cx, id.value);
  if (!r) return std::unexpected(r.error());
  // The flag is read just as delete_by_path reads it, so a caller can ask about the same deletion
  // it means to send. Nothing is removed here.
  return answered(worktree_tidy::stat_answer(cx.state().root, r->project.meta.id, r->folder, q.path,
                                             flag_on(q.deleteBranch), now_secs()));
}

Result<http::Response, api::Failure> delete_by_path(api::Context& cx, const api::Param<"id">& id,
                                                    const WorktreePathQuery& q) {
  auto r = repo_of(cx, id.value);
  if (!r) return std::unexpected(r.error());
  // The two flags are given by position, force first. Both are plain booleans, so a swap would
  // compile and delete the wrong thing.
  auto got = worktree_tidy::delete_worktree(cx.state().root, r->project.meta.id, r->folder, q.path,
                                            {flag_on(q.force), flag_on(q.deleteBranch)});
  // Runs for a refused deletion too, before the outcome is looked at.
  nudge(cx);
  return answered(std::move(got));
}

// The folder of the project's own agent worktree of that name, as the code
// folder finds it: its worktrees folder, the projects root's, the
// repository's worktree of that folder name, else where it would go.
Result<fs::path, api::Failure> named_folder(api::Context& cx, const Repo& r, std::string_view name) {
  // The name is checked before a path is built from it, and only the checked form goes on to the
  // lookup.
  auto usable = git::worktree_name(name);
  if (!usable) return std::unexpected(api::Failure(api::error_refusal(400, std::move(usable.error().message))));
  auto at = code_folder::worktree_path(cx.state().root, r.project.meta.id, &r.project.meta, *usable);
  if (!at) return std::unexpected(api::Failure(api::error_refusal(400, std::move(at.error().message))));
  // The repository's own checkout is never one of its worktrees by name.
  if (worktree_tidy::comparable_path(*at) == worktree_tidy::comparable_path(r.folder))
    return std::unexpected(api::Failure(api::error_refusal(404, "no worktree named '" + std::string(name) + "' for this project")));
  // The folder need not exist, since the lookup may answer with the place where it would go. Both
  // callers check for it themselves.
  return *at;
}

Result<json::Value, api::Failure> get_named_stat(api::Context& cx, const api::Param<"id">& id,
                                                 const api::Param<"name">& name) {
  auto r = repo_of(cx, id.value);
  if (!r) return std::unexpected(r.error());
  auto folder = named_folder(cx, *r, name.value);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling link still counts as present. With
  // the error code a failed lookup ends in this 404 instead of an exception.
  if (!fs::exists(fs::symlink_status(*folder, ec)))
    return std::unexpected(api::Failure(api::error_refusal(404, "no worktree named '" + name.value + "' for this project")));
  auto st = git::worktree_stat(*folder, r->folder);
  if (!st) return std::unexpected(api::Failure(api::from_text(std::move(st.error().message))));
  json::Object o;
  o.push_back("stat", json::to_value(*st));
  o.push_back("summary", json::Value(worktree_tidy::stat_summary(*st)));
  return json::Value(std::move(o));
}

Result<json::Value, api::Failure> delete_named(api::Context& cx, const api::Param<"id">& id,
                                               const api::Param<"name">& name, const ForceQuery& q) {
  auto r = repo_of(cx, id.value);
  if (!r) return std::unexpected(r.error());
  auto folder = named_folder(cx, *r, name.value);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*folder, ec)))
    return std::unexpected(api::Failure(api::error_refusal(
        404, "no worktree named '" + name.value + "' for this project — GET /api/projects/" + r->project.meta.id +
                 "/git/worktrees lists what exists")));
  // Read before the removal, as there is nothing left to read afterwards. A failed reading does
  // not stop the deletion; it only leaves the summary empty.
  auto st = git::worktree_stat(*folder, r->folder);
  std::optional<std::string> summary;
  if (st) summary = worktree_tidy::stat_summary(*st);
  auto gone = git::worktree_remove(r->folder, *folder, q.force);
  nudge(cx);
  if (!gone) {
    // Force was already on, so advice to send it would not help: git's message goes out alone, as
    // a 400. Without force the 409 below says what the worktree holds and how to insist.
    if (q.force) return std::unexpected(api::Failure(api::error_refusal(400, std::move(gone.error().message))));
    return std::unexpected(api::Failure(api::error_refusal(
        409, gone.error().message + " — this worktree may have uncommitted or untracked changes" +
                 (summary ? " (it holds: " + *summary + ")" : std::string()) +
                 "; re-send this request with ?force=true to remove it anyway and lose them")));
  }
  // Reached only when the removal succeeded, so a refused deletion leaves the reading as it was.
  worktree_tidy::forget_reading(r->folder, folder->string());
  json::Object o;
  o.push_back("ok", json::Value(true));
  // Both keys are always in the answer, as null when the reading before the removal failed.
  o.push_back("removed", st ? json::to_value(*st) : json::Value());
  o.push_back("removedSummary", summary ? json::Value(*summary) : json::Value());
  return json::Value(std::move(o));
}

}  // namespace

void worktree_router(api::Routes& routes) {
  routes.get("/api/projects/:id/git/worktrees", &get_worktrees);
  routes.post("/api/projects/:id/git/worktree", &post_worktree);
  routes.get("/api/projects/:id/git/worktree/size", &get_size);
  routes.get("/api/projects/:id/git/worktree/stat", &get_stat);
  routes.del("/api/projects/:id/git/worktree", &delete_by_path);
  // The further segment keeps names apart from the fixed routes above: a worktree called "size" is
  // read at /worktree/size/stat, while /worktree/size stays the by-path route.
  routes.get("/api/projects/:id/git/worktree/:name/stat", &get_named_stat);
  routes.del("/api/projects/:id/git/worktree/:name", &delete_named);
}

}  // namespace rez::git_panel
