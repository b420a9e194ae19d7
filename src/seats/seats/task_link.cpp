/*
 * Turns the ids of a request into a checked link to a project's task, and moves linked tasks as
 * the work on them starts and ends. A link is settled in steps, each with its own refusal: the ids
 * are trimmed, the holding project is chosen, checked and found, its backend is asked, and last
 * the task is looked up. Reference lists take a looser path, which reads the task list once and
 * skips what it cannot match. Both status moves, to "doing" at the start and to "done" or
 * "blocked" at the end, go through one helper that decides and writes inside a single task list
 * change. A failed move is logged and not returned as an error.
 */
#include "seats/seats/task_link.hpp"

#include <algorithm>
#include <functional>

#include "base/text/text.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/load.hpp"
#include "project/collections/writes.hpp"
#include "v2/project_records/ids.hpp"
#include "project/project_store/project.hpp"
#include "project/tasks/task_list.hpp"
#include "project/collections/task_list_change.hpp"
#include "service/logs/logs.hpp"
#include "v2/collections/collections.hpp"

namespace rez::seats {

namespace {

// Blank input becomes absent input, so callers test only for presence: "  t1 " gives "t1", while "
// " gives none, just as a value that was not sent does.
std::optional<std::string> task_link_counts(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = std::string(text::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

void task_link_warn(const SeatTask& t, const std::string& to, const std::string& error) {
  logs::warn("seat-tasks", "task " + t.id + " of " + t.project + " could not move to " + to + ": " + error);
}

// Whether the project's task store may be used as its task backend says: an
// Asana project not ready for Asana (no workspace, linked project or token)
// answers the backend's sentence, as does a project that cannot be read.
Result<void, std::string> task_backend_ready(const std::filesystem::path& root, const std::string& project) {
  auto meta = project::get_meta(root, project);
  if (!meta) return std::unexpected(meta.error().message);
  // Only the success of the backend lookup matters here; the backend itself is dropped, and its
  // error message becomes the caller's sentence.
  if (auto backend = tasks::backend_for(*meta); !backend) return std::unexpected(backend.error().message);
  return {};
}

}  // namespace

json::Value task_link_json(const SeatTask& t) {
  json::Object o;
  o.push_back("project", t.project);
  o.push_back("id", t.id);
  return json::Value(std::move(o));
}

Result<std::optional<SeatTask>, TaskRefusal> resolve_seat_task(const std::filesystem::path& root,
                                                                 const std::optional<std::string>& task_id,
                                                                 const std::optional<std::string>& task_project,
                                                                 const std::optional<std::string>& project_id) {
  const auto id = task_link_counts(task_id);
  const auto holder_given = task_link_counts(task_project);
  const auto seat_project = task_link_counts(project_id);
  if (!id) {
    if (!holder_given) return std::optional<SeatTask>();
    return std::unexpected(TaskRefusal{400, "taskProject names the project that holds the task: name the taskId too"});
  }
  // An explicit taskProject wins over the seat's own project: with taskProject "plan1" and
  // projectId "p1", the task is looked up in "plan1" alone, with no second try in "p1".
  const auto holder = holder_given ? holder_given : seat_project;
  if (!holder)
    return std::unexpected(TaskRefusal{
        400, "taskId '" + *id +
                 "' needs the project that holds it: name the seat's projectId, or taskProject (a plan's id, for a "
                 "plan item)"});
  // The id's form is checked before the store is asked, so a malformed id answers 400 and not the
  // 404 of a project that is well named but absent.
  if (auto ok = project::validate_id(*holder); !ok) return std::unexpected(TaskRefusal{400, ok.error().message});
  auto there = project::exists(root, *holder);
  // The answer has two layers: an outer error means the store could not tell (500), an inner false
  // means it looked and found no project (404).
  if (!there) return std::unexpected(TaskRefusal{500, there.error().message});
  if (!*there)
    return std::unexpected(TaskRefusal{
        404, "no project '" + *holder + "' holds task '" + *id + "': rez_list_projects (or GET /api/plans) lists them"});
  // This comes before the task lookup, so a project whose backend is not ready answers with the
  // backend's sentence, whether or not the task exists.
  if (auto ready = task_backend_ready(root, *holder); !ready) return std::unexpected(TaskRefusal{400, ready.error()});
  auto found = collections::find_task(root, *holder, *id);
  if (!found) return std::unexpected(TaskRefusal{400, found.error()});
  if (!*found)
    return std::unexpected(TaskRefusal{404, "no task '" + *id + "' in project '" + *holder +
                                                  "': rez_tasks lists a project's tasks, GET /api/plans/" + *holder +
                                                  " a plan's items"});
  // The link holds the trimmed ids and the project actually searched, which may differ from the
  // seat's projectId.
  return std::optional<SeatTask>(SeatTask{*holder, *id});
}

namespace {

// The task moves to `to` unless `stays` holds for its status now: the read,
// the decision and the write under the task list's own lock. A move that
// landed goes on where the project's task writes go (an Asana project's to
// Asana), once the lock is given back.
std::optional<std::string> move_task_status(const std::filesystem::path& root, const SeatTask& t, const std::string& to,
                                            const std::function<bool(const std::string&)>& stays) {
  if (auto ready = task_backend_ready(root, t.project); !ready) {
    task_link_warn(t, to, ready.error());
    return std::nullopt;
  }
  // Shared by both callbacks and the code after them. A missing task or one that stays is no error
  // to the change, so only this flag tells a real move from a quiet no-op.
  bool moved = false;
  auto done = tasks::change_raw(
      root, t.project,
      [&](tasks::TaskList& list) -> Result<bool, std::string> {
        auto it = std::find_if(list.tasks.begin(), list.tasks.end(), [&](const auto& x) { return x.id == t.id; });
        // The status is judged on the list handed to this callback, not on an earlier read, so a
        // task that someone else has just finished is seen as finished here.
        if (it == list.tasks.end() || stays(it->status)) return false;
        it->status = to;
        it->updated_at = collections::now_rfc3339_micros();
        moved = true;
        return true;
      },
      [&]() -> Result<void, std::string> {
        if (!moved) return {};
        json::Object args;
        args.push_back("collection", "tasks");
        args.push_back("id", t.id);
        // The entry names the field that changed, not its new value.
        args.push_back("fields", json::Value(json::Array{json::Value("status")}));
        (void)changelog::append(root, t.project, "record_patch", json::Value(std::move(args)));  // its failure is not the move's
        return {};
      });
  if (!done) {
    task_link_warn(t, to, done.error());
    return std::nullopt;
  }
  // Without this return, a task that stayed would still be announced as written and reported as
  // moved.
  if (!moved) return std::nullopt;
  // The move reaches what hears of the task routes' writes (an Asana
  // project's copy of the task) as a status patch through them does.
  collections::task_write_landed(root, t.project, t.id);
  return to;
}

}  // namespace

std::optional<std::string> mark_task_doing(const std::filesystem::path& root, const SeatTask& t) {
  return move_task_status(root, t, "doing", [](const std::string& now) { return now != "todo"; });
}

std::optional<std::string> task_ref_id(std::string_view ref) {
  std::string_view t = text::trim(ref);
  if (const auto scheme = t.find("://"); scheme != std::string_view::npos) {
    const std::string_view rest = t.substr(scheme + 3);
    if (!rest.starts_with("task/")) return std::nullopt;
    t = text::trim(rest.substr(5));
  }
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Result<std::vector<SeatTask>> resolve_task_refs(const std::filesystem::path& root, const std::string& project,
                                                const std::vector<std::string>& refs) {
  std::vector<SeatTask> out;
  // Nothing to look up is an empty answer, not an error, and the disk is not read for it.
  if (refs.empty() || project.empty()) return out;
  if (auto ok = project::validate_id(project); !ok) return std::unexpected(ok.error());
  auto list = tasks::load(root, project);
  if (!list) return rez::fail(list.error());
  for (const auto& ref : refs) {
    const auto id = task_ref_id(ref);
    if (!id) continue;
    SeatTask t{project, *id};
    if (std::find(out.begin(), out.end(), t) != out.end()) continue;
    if (std::any_of(list->tasks.begin(), list->tasks.end(), [&](const auto& x) { return x.id == *id; }))
      out.push_back(std::move(t));
  }
  return out;
}

std::optional<SeatTask> resolve_node_task(const std::filesystem::path& root, const std::string& project,
                                          const std::vector<std::string>& refs) {
  auto found = resolve_task_refs(root, project, refs);
  // A read error and an empty match both end as none here; a caller that must tell them apart
  // needs resolve_task_refs.
  if (!found || found->empty()) return std::nullopt;
  return found->front();
}

void settle_run_tasks(const std::filesystem::path& root, const std::vector<SeatTask>& tasks,
                      std::string_view end_word) {
  // Holds the target for the whole batch. Tasks are then moved one at a time, each in its own
  // change, so one that fails does not hold back those after it.
  std::string to;
  if (end_word == "done") to = "done";
  else if (end_word == "failed") to = "blocked";
  else return;
  // A done task is never reopened by a run's end.
  for (const auto& t : tasks)
    (void)move_task_status(root, t, to, [&](const std::string& now) { return now == to || now == "done"; });
}

}  // namespace rez::seats
