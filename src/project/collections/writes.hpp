#pragma once
// The write side of a project's record collections: create, patch, delete,
// move, and the import of the guide's task blocks. Each write runs under its
// document's write lock and journals one changelog entry (record_create,
// record_patch, record_delete, record_move) once the document is saved; a
// refused write changes nothing. Answers are record envelopes; failures are
// record errors the routes answer through api::store_error_response.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"

namespace rez::collections {

namespace fs = std::filesystem;
template <class T>
using Wrote = Result<T, api::RecordError>;

// request: {title?, body?, fields?}.
Wrote<json::Value> create(const fs::path& root, std::string_view project_id, std::string_view collection,
                          const json::Object& request);
// Many creates of one collection, one answer each in the order asked: tasks
// and a collection the project declares take them in one write (each
// checked against the records made before it), any other one by one. derived[i],
// when given, holds the values the system computes for the i-th record
// (fields no request may type, as a feature's owners), stored with it in
// the same write once its checks pass; a collection taking them one by one
// stores none. derive(i), when given, adds to derived[i] (which wins for a
// name both hold): it is asked for only once every request has been checked
// as far as it can be before the collection's lock, so that what it waits
// on (git's history) is waited for beside those checks, and on several
// threads at once when there are many requests, so it must be safe to call
// so. It is not asked for a request refused before then.
using Derive = std::function<json::Object(std::size_t index)>;
std::vector<Wrote<json::Value>> create_many(const fs::path& root, std::string_view project_id, std::string_view collection,
                                            const std::vector<json::Object>& requests,
                                            const std::vector<json::Object>& derived = {}, const Derive& derive = {});
// request: {title?, body?, fields?, baseUpdatedAt?}. A task moved to done
// runs its step commit; its outcome goes to `checkpoint` when given.
Wrote<json::Value> patch(const fs::path& root, std::string_view project_id, std::string_view collection,
                         std::string_view record_id, const json::Object& request, json::Value* checkpoint = nullptr);
Wrote<void> remove(const fs::path& root, std::string_view project_id, std::string_view collection,
                   std::string_view record_id);
// The collection's ids in their new order.
Wrote<std::vector<std::string>> move_to(const fs::path& root, std::string_view project_id, std::string_view collection,
                                        std::string_view record_id, std::uint64_t to);
// Creates each record of an export fragment through create, without what
// must not travel between projects (the task's step, block, section, review
// and parent, a section's or choice's status, a declared field's humanOnly
// value, checklist item ids): {imported, skipped: [{title, reason}]}.
Wrote<json::Value> import_fragment(const fs::path& root, std::string_view project_id, std::string_view collection,
                                   const json::Array& records);
// Lifts the guide's task blocks into tasks (done marks from the project's
// state); the number of tasks made, journalled tasks_migrate when any.
Wrote<std::uint64_t> migrate_tasks(const fs::path& root, std::string_view project_id);

// The tasks' own arms.
Wrote<json::Value> create_task(const fs::path& root, std::string_view project_id, const json::Object& request);
// Many task creates in one write of the list, one answer each in the order
// asked: each checked as create_task checks it, its parent against the list
// with the tasks made before it.
std::vector<Wrote<json::Value>> create_tasks(const fs::path& root, std::string_view project_id,
                                             const std::vector<json::Object>& requests);
Wrote<json::Value> patch_task(const fs::path& root, std::string_view project_id, std::string_view record_id,
                              const json::Object& request, json::Value* checkpoint = nullptr);
Wrote<void> delete_task(const fs::path& root, std::string_view project_id, std::string_view record_id);
Wrote<std::vector<std::string>> move_task(const fs::path& root, std::string_view project_id,
                                          std::string_view record_id, std::uint64_t to);

// What hears of a task write once it has landed (the composition sends an
// Asana project's changes on to Asana): `written` after a create or patch
// (true when it wrote the task again: what Asana gave it, and the write
// then answers the task as stored now), `deleting` before a delete, its
// answer run once the delete has landed. Neither can fail the write. Set
// before the service serves.
struct TaskWriteHook {
  std::function<bool(const fs::path& root, std::string_view project_id, std::string_view task_id)> written;
  std::function<std::function<void()>(const fs::path& root, std::string_view project_id, std::string_view task_id)>
      deleting;
};
void set_task_write_hook(TaskWriteHook hook);
// Tells the hook of a task write made outside these arms (a status move
// under the task list's own lock): call it once the write has landed and
// the lock is gone. Nothing when no hook is set.
void task_write_landed(const fs::path& root, std::string_view project_id, std::string_view task_id);

}  // namespace rez::collections
