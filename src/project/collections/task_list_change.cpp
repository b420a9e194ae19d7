/*
 * Runs every change of a project's task list as one pass: find where the project keeps its tasks,
 * take the locks, read the list, let the caller's step edit it in memory, save it and tell the
 * listeners. change_raw owns that order, and the helpers above it settle where a project reads
 * from and saves to. The functions below it either edit a TaskList already held inside a step
 * (ids, guide blocks, moves) or, like apply_schedule_moves, start a change themselves. The edit
 * functions take no lock and save nothing, so they belong inside a step.
 */
#include "project/collections/task_list_change.hpp"

#include <algorithm>

#include "service/bus/bus.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/json_file/json_file.hpp"
#include "base/paths/paths.hpp"
#include "base/time/time.hpp"
#include "project/collections/fields.hpp"
#include "project/collections/load.hpp"
#include "project/locks/locks.hpp"
#include "v2/project_records/ids.hpp"
#include "store/handle/handle.hpp"
#include "v2/collections/collections.hpp"
#include "v2/project/store.hpp"
#include "v2/tasks/tasks.hpp"
#include "store/text/names.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::tasks {

namespace {

// handle and store are set together, for a folder store only. change_raw takes the folder lock
// through handle, and save_place chooses its target by store.
struct Place {
  fs::path file;                               // plain: <root>/<id>/tasks.json
  std::optional<store::HandlePtr> handle;      // folder store
  std::shared_ptr<v2_tasks::TaskStore> store;  // its task store
  std::string id;
};

// The id is validated before it becomes part of a path. An open that succeeds with no handle means
// a plain project, not an error.
Result<Place, std::string> place_of(const fs::path& root, std::string_view id) {
  if (auto ok = project::validate_id(id); !ok) return std::unexpected(ok.error().message);
  Place p;
  auto h = v2_project::open_folder(root, id);
  if (!h) return std::unexpected(h.error().message);
  if (*h) {
    p.handle = *h;
    p.store = v2_tasks::store_of(***h);
  }
  p.file = root / std::string(id) / "tasks.json";
  p.id = std::string(id);
  return p;
}

// The tasks are copied out of the loaded records, so a step can edit or drop them without touching
// what the loader holds.
Result<TaskList, std::string> read_place(const fs::path& root, std::string_view id) {
  auto loaded = collections::load_tasks(root, id);
  if (!loaded) return std::unexpected(loaded.error());
  // A plain file that is there but does not parse is never written over.
  if (loaded->fault) return std::unexpected(*loaded->fault);
  TaskList out;
  out.tasks.reserve(loaded->doc.tasks->size());
  for (const auto& r : *loaded->doc.tasks) out.tasks.push_back(r->task);
  out.next = loaded->doc.next;
  out.migrated = std::move(loaded->doc.migrated);
  out.from_store = loaded->from_store;
  return out;
}

// {tasks, next, migrated}, every key written.
json::Value plain_value(const TaskList& list) {
  json::Array tasks;
  tasks.reserve(list.tasks.size());
  for (const auto& t : list.tasks) tasks.push_back(json::to_value(t));
  json::Array migrated;
  for (const auto& b : list.migrated) migrated.push_back(json::Value(b));
  json::Object o;
  o.push_back("tasks", json::Value(std::move(tasks)));
  o.push_back("next", json::Value(static_cast<unsigned long long>(list.next)));
  o.push_back("migrated", json::Value(std::move(migrated)));
  return json::Value(std::move(o));
}

// The folder store comes first, then the database when a pool is present, and tasks.json last. The
// last two write the same whole value, so a step must leave in the list every task that is to
// remain.
Result<void, std::string> save_place(const Place& p, const TaskList& list) {
  if (p.store) return v2_tasks::save_all(*p.store, list.tasks, list.migrated);
  if (db::pool_present()) {  // the project's row of rez.tasks_v2, no tasks.json
    if (auto ok = db::pg_upsert_by_key("rez.tasks_v2", "project_id", p.id, plain_value(list)); !ok)
      return std::unexpected(ok.error().message);
    return {};
  }
  std::error_code ec;
  fs::create_directories(p.file.parent_path(), ec);
  if (auto ok = paths::write_atomic(p.file, json::write_pretty(plain_value(list)) + "\n"); !ok)
    return std::unexpected(ok.error().message);
  return {};
}

}  // namespace

// place_of is called here for its checks alone: a bad id or a folder that does not open is refused
// before anything is read.
Result<TaskList, std::string> load(const fs::path& root, std::string_view id) {
  auto p = place_of(root, id);
  if (!p) return std::unexpected(p.error());
  return read_place(root, id);
}

// Both locks are taken before the read and kept until the return, so no other change made through
// here can slip between the read and the save. The step must not start another change of the same
// project, since this one still holds the lock.
Result<void, std::string> change_raw(const fs::path& root, std::string_view id,
                                     const std::function<Result<bool, std::string>(TaskList&)>& step,
                                     const std::function<Result<void, std::string>()>& after) {
  auto p = place_of(root, id);
  if (!p) return std::unexpected(p.error());
  auto lock = locks::write_lock_waiting(root, id, "tasks");
  if (lock.refused()) return std::unexpected(lock.refusal());
  // In a folder store the folder lock is held from here: the list read now
  // is the one the save compares with.
  std::optional<store::lock::FolderLock> folder;
  if (p->handle) {
    auto held = store::store_handle::lock_folder(**p->handle);
    if (!held) return std::unexpected(held.error());
    folder.emplace(std::move(*held));
  }
  auto list = read_place(root, id);
  if (!list) return std::unexpected(list.error());
  auto save = step(*list);
  if (!save) return std::unexpected(save.error());
  // A step that gives false ends in success, with no save, no notice and no call of after.
  if (!*save) return {};
  // The notice goes also when the save failed: listeners read the list
  // again and see it unchanged.
  auto saved = save_place(*p, *list);
  collections::note_project_write(root, id, "tasks");
  bus::notify_project(std::string(id), "tasks");
  if (!saved) return std::unexpected(saved.error());
  // after runs only once the save has worked. Its error is returned although the list is already
  // stored.
  if (after) return after();
  return {};
}

// The id is only made, not reserved: the caller has to put the task into the list before asking
// for another, or a counter store gives the same id again. In the plain case list.next carries the
// count and is saved with the list.
Result<std::string, std::string> next_task_id(TaskList& list, const fs::path& root, std::string_view id) {
  if (list.from_store) {
    auto p = place_of(root, id);
    if (!p) return std::unexpected(p.error());
    if (p->store) {
      if (store::is_counter_ids()) {
        std::uint64_t n = 0;
        // Ids that are not of the counter form are passed over. With counters 3 and 7 in the list,
        // n ends at 7 and the new id carries 8; an empty list gives 1.
        for (const auto& t : list.tasks)
          if (auto k = store::counter_number("task", t.id)) n = std::max(n, *k);
        return store::counter_id("task", n + 1);
      }
      // Drawn again while a task of the list (not yet written) has it.
      for (;;) {
        auto made = v2_tasks::new_id(*p->store);
        if (!made) return std::unexpected(made.error());
        if (std::none_of(list.tasks.begin(), list.tasks.end(), [&](const Task& t) { return t.id == *made; }))
          return *made;
      }
    }
  }
  list.next += 1;
  return store::counter_id("task", list.next);
}

// Adds to the list in memory, in step and block order. An error in the middle leaves the list half
// extended, so the caller must end its change with that error and not save.
Result<std::uint64_t, std::string> import_plan_blocks(TaskList& list, const std::vector<project::Step>& steps,
                                                      const std::map<std::string, bool>& done, const fs::path& root,
                                                      std::string_view id) {
  std::uint64_t count = 0;
  for (const auto& step : steps) {
    for (const auto& block : step.blocks) {
      if (block.type != "task") continue;
      // A block noted in migrated stays lifted even when its task has since been deleted, so a
      // deleted task does not come back. The next check covers a block whose task is in the list
      // but which was never noted.
      if (std::find(list.migrated.begin(), list.migrated.end(), block.id) != list.migrated.end()) continue;
      if (std::any_of(list.tasks.begin(), list.tasks.end(), [&](const Task& t) { return t.block_id == block.id; }))
        continue;
      Task t;
      const json::Value* text = block.rest.find("text");
      t.title = text && text->is_string() ? text->as_string() : "(untitled task)";
      if (const json::Value* detail = block.rest.find("detail"); detail && detail->is_string())
        t.body = detail->as_string();
      // A block that is absent from the map counts as not done, the same as one marked false.
      auto mark = done.find(block.id);
      t.status = mark != done.end() && mark->second ? "done" : "todo";
      auto made = next_task_id(list, root, id);
      if (!made) return std::unexpected(made.error());
      t.id = std::move(*made);
      list.migrated.push_back(block.id);
      t.step_id = step.id;
      t.block_id = block.id;
      t.origin = "migrated";
      t.created_at = time::now_rfc3339();
      t.kind = "task";
      list.tasks.push_back(std::move(t));
      ++count;
    }
  }
  return count;
}

// The position counts in the list without the moved task. From a, b, c, d, moving a to 2 first
// leaves b, c, d and then gives b, c, a, d; moving it to 9 is cut to 3 and puts it last.
Result<std::vector<std::string>, std::string> move_task(TaskList& list, std::string_view task_id, std::uint64_t to) {
  auto it = std::find_if(list.tasks.begin(), list.tasks.end(), [&](const Task& t) { return t.id == task_id; });
  if (it == list.tasks.end()) return std::unexpected("no record '" + std::string(task_id) + "' in tasks");
  Task moved = std::move(*it);
  list.tasks.erase(it);
  const std::size_t at = std::min<std::uint64_t>(to, list.tasks.size());
  list.tasks.insert(list.tasks.begin() + static_cast<std::ptrdiff_t>(at), std::move(moved));
  std::vector<std::string> ids;
  ids.reserve(list.tasks.size());
  for (const auto& t : list.tasks) ids.push_back(t.id);
  return ids;
}

// The step makes two passes: the first only checks every move, the second writes. One missing or
// stale item therefore refuses the whole set before any date is touched.
Result<std::uint64_t> apply_schedule_moves(const fs::path& root, std::string_view plan_id,
                                           const std::vector<ScheduleMove>& moves) {
  std::optional<std::string> refused;
  std::uint64_t moved = 0;
  auto joined = [](const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& i : ids) out += (out.empty() ? "" : ", ") + i;
    return out;
  };
  auto done = change_raw(root, plan_id, [&](TaskList& list) -> Result<bool, std::string> {
    std::map<std::string, std::size_t, std::less<>> at;
    for (std::size_t i = 0; i < list.tasks.size(); ++i) at.emplace(list.tasks[i].id, i);
    std::vector<std::string> missing, stale;
    for (const auto& m : moves) {
      auto it = at.find(m.id);
      if (it == at.end()) {
        missing.push_back(m.id);
        continue;
      }
      const auto& t = list.tasks[it->second];
      // The times are compared only when both are there: a move without a base, or a task never
      // stamped, passes.
      if (m.base_updated_at && t.updated_at && *m.base_updated_at != *t.updated_at) stale.push_back(m.id);
    }
    const std::string plan(plan_id);
    if (!missing.empty())
      refused = "NOTFOUND:no item " + joined(missing) + " in plan '" + plan + "': read the plan again (GET /api/plans/" +
                plan + ") and schedule again";
    else if (!stale.empty())
      refused = "STALE:" + joined(stale) +
                " changed since the schedule was made, so nothing was moved: schedule again to see the moves on the "
                "current plan";
    if (refused) return std::unexpected(*refused);
    // One stamp serves the whole set, so the items moved together share their update time.
    const std::string stamp = collections::now_rfc3339_micros();
    for (const auto& m : moves) {
      // Each id is in the map here, because a missing one has already ended the step.
      auto& t = list.tasks[at.find(m.id)->second];
      // Dates that already match are neither counted nor stamped. If that holds for all moves,
      // moved stays 0 and the step reports nothing to save.
      if (t.plan.start == m.start && t.plan.end == m.end) continue;
      t.plan.start = m.start;
      t.plan.end = m.end;
      t.updated_at = stamp;
      ++moved;
    }
    return moved > 0;
  });
  if (!done) return fail(refused ? *refused : done.error());
  return moved;
}

}  // namespace rez::tasks
