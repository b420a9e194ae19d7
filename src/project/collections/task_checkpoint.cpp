/*
 * Commits a project's work to its git repository at set moments and reports the outcome as JSON.
 * There are two routes into run_checkpoint_of: step_checkpoint gathers one task's files from its
 * evidence and attachments, while step, which on_stop_hook calls after finding the project for a
 * folder, passes no evidence and so covers the project's scope. A new commit is then handed to the
 * push starter, and step_checkpoint also records it on the task. The push starter and the
 * attachment reader are process-wide callbacks, each behind its own mutex, and both may be unset.
 */
#include "project/collections/task_checkpoint.hpp"

#include <algorithm>
#include <mutex>

#include "base/text/text.hpp"
#include "project/collections/load.hpp"
#include "project/project_store/project.hpp"
#include "project/projects/projects.hpp"
#include "service/logs/logs.hpp"
#include "project/collections/task_list_change.hpp"
#include "repo/git/run.hpp"
#include "repo/resolve/repo_report.hpp"
#include "v2/collections/collections.hpp"

namespace rez::tasks {

namespace {

// A function-local static is built on first use, and C++ makes that thread-safe, so a setter may
// run during another file's static initialisation.
std::mutex& attached_lock() {
  static std::mutex m;
  return m;
}
AttachedRefs& attached_reader() {
  static AttachedRefs r;
  return r;
}

}  // namespace

void set_attached_refs(AttachedRefs reader) {
  std::lock_guard<std::mutex> hold(attached_lock());
  attached_reader() = std::move(reader);
}

std::vector<std::string> task_file_paths(const fs::path& repo, const std::vector<v2_tasks::Evidence>& evidence,
                                         const std::vector<std::string>& scope, const std::vector<std::string>& attached) {
  std::vector<std::string> candidates;
  // Evidence of these three kinds does not name a file, so its ref must not be treated as a path.
  // This also keeps the "commit" evidence that step_checkpoint adds from becoming a candidate next
  // time.
  for (const auto& e : evidence)
    if (e.kind != "commit" && e.kind != "check" && e.kind != "url") candidates.push_back(e.ref);
  candidates.insert(candidates.end(), attached.begin(), attached.end());
  return checkpoint::select_task_files(repo, candidates, scope);
}

namespace {

json::Value skip_of(std::string code, std::string because, std::string push = "none") {
  auto o = checkpoint::skipped(std::move(code), std::move(because));
  o.push = std::move(push);
  return checkpoint::to_json(o);
}

std::mutex& pusher_lock() {
  static std::mutex m;
  return m;
}
PushStarter& pusher() {
  static PushStarter p;
  return p;
}

// What became of the push of a new commit: the starter's word, or "local"
// when nothing sends this machine's commits anywhere.
std::string push_after(const fs::path& root, std::string_view pid, const checkpoint::Outcome& o) {
  // The callback is copied under the lock and called after its release. Calling it while locked
  // would block other threads for the whole push, and would deadlock if it called
  // set_push_starter, as std::mutex is not recursive.
  PushStarter start;
  {
    std::lock_guard<std::mutex> hold(pusher_lock());
    start = pusher();
  }
  return start ? start(root, pid, o) : std::string("local");
}

// Absent evidence and an empty list mean different things: nullopt takes the project's scope,
// while an empty list with nothing attached ends as "no-task-files". Keep the optional when
// changing callers.
json::Value run_checkpoint_of(const fs::path& root, std::string_view pid, const CheckpointMessage& message,
                              const std::optional<std::vector<v2_tasks::Evidence>>& evidence,
                              const std::vector<std::string>& attached) {
  auto p = project::get(root, pid);
  if (!p) return skip_of("no-project", p.error().message);
  if (p->meta.auto_commit && *p->meta.auto_commit == "off")
    return skip_of("auto-commit-off", "this project's auto-commit is off", "off");
  auto repo = resolve::project_repo_path(p->meta.repo, p->meta.working_dir, pid);
  if (!repo) return skip_of("no-repository", "this project has no code repository");
  checkpoint::Request req;
  req.subject = message.subject;
  req.body = message.body;
  if (message.ref) req.trailers.emplace_back("Mossgate-Ref", *message.ref);
  std::vector<checkpoint::LeftOutFile> secret;
  if (!evidence) {
    if (!p->meta.scope.empty()) req.paths = p->meta.scope;
  } else {
    std::vector<std::string> own;
    // Files that must never be committed are set aside and reported in left_out, so the caller can
    // see why they are missing from the commit.
    for (auto& f : task_file_paths(*repo, *evidence, p->meta.scope, attached))
      if (checkpoint::never_committed(f)) secret.push_back({std::move(f), 0});
      else own.push_back(std::move(f));
    // Only paths git can commit: files there, or tracked files now gone.
    std::erase_if(own, [&](const std::string& f) {
      std::error_code ec;
      // symlink_status does not follow the link, so a link whose target is gone still counts as
      // present. For a path that is not there, ls-files --error-unmatch succeeds only if git
      // tracks it, which keeps deletions; literal pathspecs stop a name with * from matching other
      // files. A git call that fails drops the path.
      if (fs::exists(fs::symlink_status(fs::path(*repo) / f, ec))) return false;
      auto r = git::run(*repo, {"--literal-pathspecs", "ls-files", "--error-unmatch", "--", f}, git::kQueryLimit);
      return !r || !r->success;
    });
    if (own.empty()) {
      auto o = checkpoint::skipped(
          "no-task-files",
          "nothing was committed: the task names no files of its own (add file evidence or attach a repo path), and "
          "marking a task done never commits work that is not its own; a turn or build checkpoint still records the "
          "work");
      o.left_out = std::move(secret);
      return checkpoint::to_json(o);
    }
    req.paths = std::move(own);
  }
  auto out = checkpoint::commit(*repo, req);
  out.left_out.insert(out.left_out.begin(), secret.begin(), secret.end());
  if (out.error) out.error = "the checkpoint task failed: " + *out.error;
  // The push is started only for a commit that was really made.
  if (out.committed) out.push = push_after(root, pid, out);
  return checkpoint::to_json(out);
}

}  // namespace

void set_push_starter(PushStarter start) {
  std::lock_guard<std::mutex> hold(pusher_lock());
  pusher() = std::move(start);
}

json::Value run_checkpoint(const fs::path& root, std::string_view pid, const CheckpointMessage& message,
                           const std::optional<std::vector<v2_tasks::Evidence>>& evidence) {
  return run_checkpoint_of(root, pid, message, evidence, {});
}

json::Value step(const fs::path& root, std::string_view pid, const CheckpointMessage& message) {
  return run_checkpoint(root, pid, message, std::nullopt);
}

// task_id may be a task's id or the id of its plan block. Given b7, held by task_003, the targets
// become rec:b7, rec:task_003 and blk:b7, so attachments pinned in any of these ways are found. If
// the tasks cannot be loaded or none matches, evidence stays empty and only attachments under the
// given id count.
json::Value step_checkpoint(const fs::path& root, std::string_view pid, std::string_view task_id,
                            std::string_view title) {
  const std::string id_text(text::trim(task_id));
  std::vector<v2_tasks::Evidence> evidence;
  std::vector<std::string> targets = {"rec:" + id_text};
  std::string record_id = id_text;
  if (auto tasks = collections::load_tasks_cached(root, pid))
    for (const auto& t : **tasks)
      if (t->task.id == id_text || (t->task.block_id && *t->task.block_id == id_text)) {
        evidence = t->task.evidence;
        record_id = t->task.id;
        if (t->task.id != id_text) targets.push_back("rec:" + t->task.id);
        if (t->task.block_id) targets.push_back("blk:" + *t->task.block_id);
        break;
      }
  std::vector<std::string> attached;
  {
    AttachedRefs read;
    {
      std::lock_guard<std::mutex> hold(attached_lock());
      read = attached_reader();
    }
    if (read) attached = read(root, pid, targets);
  }
  auto result =
      run_checkpoint_of(root, pid, CheckpointMessage{task_commit_message(task_id, title), {}, {}}, evidence, attached);
  const json::Value* committed = result.find("committed");
  const json::Value* sha = result.find("sha");
  // Without a confirmed commit and its sha there is nothing to record, so skipped and failed
  // outcomes are returned as they are.
  if (!committed || !committed->is_bool() || !committed->as_bool() || !sha || !sha->is_string()) return result;
  const std::string commit_id = sha->as_string();
  // The commit becomes the task's evidence; a failure to record it is dropped.
  (void)change_raw(root, pid, [&](TaskList& list) -> Result<bool, std::string> {
    // The task is looked up again by record_id, because this list is not the cached one read
    // earlier and the caller may have passed a block id.
    for (auto& t : list.tasks)
      if (t.id == record_id) {
        t.evidence.push_back(v2_tasks::Evidence{"commit", commit_id, std::nullopt, collections::now_rfc3339_micros()});
        return true;
      }
    return false;
  });
  return result;
}

namespace {

// Whole components: `path` is `folder` or lies below it.
bool inside_turn(const fs::path& path, const fs::path& folder) {
  // Comparing components and not characters keeps /work/app2 out of /work/app. The end test comes
  // before the dereference, since path may be the shorter one.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  return true;
}

}  // namespace

std::optional<TurnPlan> turn_project_for_path(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  // Symbolic links are resolved on both sides so that the comparisons below see one spelling. A
  // path that does not exist gives no project.
  const fs::path canon = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  auto listed = projects::list_meta(root);
  if (!listed) return std::nullopt;
  const fs::path probe = fs::is_directory(canon, ec) ? canon : canon.parent_path();
  std::optional<fs::path> top;
  bool asked = false;
  std::optional<TurnPlan> best;
  std::size_t best_score = 0;
  for (const auto& meta : *listed) {
    if (!meta.auto_commit || *meta.auto_commit != "turn" || !meta.repo || text::trim(*meta.repo).empty()) continue;
    const fs::path folder = fs::canonical(fs::path(std::string(text::trim(*meta.repo))), ec);
    if (ec || !inside_turn(canon, folder)) continue;
    // Git is asked at most once per call, and only when some project's folder holds the path. The
    // answer depends on probe alone, so it serves the remaining projects too.
    if (!asked) {
      asked = true;
      auto r = git::run(probe, {"rev-parse", "--show-toplevel"}, git::kQueryLimit);
      if (r && r->success) top = fs::canonical(fs::path(std::string(text::trim(r->stdout_bytes))), ec);
    }
    // The project's folder must be the top of the work tree holding the path, so a path in a
    // repository nested below that folder does not match.
    if (!top || *top != folder) continue;
    std::size_t score = 0;
    if (!meta.scope.empty()) {
      const std::string rel = fs::relative(canon, folder, ec).generic_string();
      bool held = false;
      for (const auto& entry : meta.scope) {
        const std::string e(text::trim(entry));
        if (e.empty() || !(rel == e || rel.starts_with(e + "/"))) continue;
        held = true;
        // The score is the depth of the scope entry: src gives 1 and src/api gives 2, so the
        // project with src/api wins for src/api/x.cpp. A project without a scope scores 0 and wins
        // only when no scoped one holds the path. On a tie the project listed first stays.
        score = static_cast<std::size_t>(std::count(e.begin(), e.end(), '/')) + 1;
        break;
      }
      if (!held) continue;
    }
    if (!best || score > best_score) {
      best = TurnPlan{meta.id, folder};
      best_score = score;
    }
  }
  return best;
}

void on_stop_hook(const fs::path& root, const json::Value& hook) {
  const json::Value* event = hook.find("hook_event_name");
  const json::Value* cwd = hook.find("cwd");
  // Other events and malformed input are ignored silently. A missing session id is accepted and
  // only changes the commit subject.
  if (!event || !event->is_string() || event->as_string() != "Stop" || !cwd || !cwd->is_string()) return;
  const json::Value* sid = hook.find("session_id");
  const std::string session = sid && sid->is_string() ? sid->as_string() : std::string();
  auto plan = turn_project_for_path(root, fs::path(cwd->as_string()));
  if (!plan) return;
  const std::string subject = session.empty() ? "turn: agent finished" : "turn: agent session " + session;
  const json::Value out = step(root, plan->project, CheckpointMessage{subject, std::nullopt, std::nullopt});
  // Only a real error is logged; a skipped checkpoint passes without a word.
  if (const json::Value* e = out.find("error"); e && e->is_string())
    logs::warn("checkpoint", plan->project + ": turn checkpoint failed: " + e->as_string());
}

}  // namespace rez::tasks
