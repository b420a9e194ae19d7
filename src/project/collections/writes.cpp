// The dispatch of the record writes by collection.
#include "project/collections/writes.hpp"

#include <algorithm>

#include "planning/project_state/state_doc.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/fields.hpp"
#include "project/collections/task_fields.hpp"
#include "project/collections/documents.hpp"
#include "project/collections/technology.hpp"
#include "project/collections/values.hpp"
#include "project/project/project.hpp"
#include "project/tasks/write.hpp"

namespace rez::collections {

namespace {

using Err = api::RecordError;

// Whether the collection is a built-in one; a name the project neither
// serves nor declares is NotFound with what there is.
Wrote<bool> resolve_builtin(const fs::path& root, std::string_view pid, std::string_view collection) {
  if (contains(BUILTIN_COLLECTIONS, collection)) return true;
  auto p = project::get(root, pid);
  if (!p) return std::unexpected(store_error(p.error().message));
  std::string declared;
  for (const auto& spec : p->collections) {
    if (spec.id == collection) return false;
    if (!declared.empty()) declared += ", ";
    declared += spec.id;
  }
  return std::unexpected(not_found("no collection '" + std::string(collection) + "' — this build serves: " +
                                         join(BUILTIN_COLLECTIONS) + "; this project declares: " +
                                         (declared.empty() ? std::string("(none)") : declared) +
                                         ". Declare one with PUT/PATCH /api/projects/:id/collections"));
}

}  // namespace

Wrote<json::Value> create(const fs::path& root, std::string_view pid, std::string_view collection,
                          const json::Object& request) {
  auto builtin = resolve_builtin(root, pid, collection);
  if (!builtin) return std::unexpected(builtin.error());
  if (collection == "tasks") return create_task(root, pid, request);
  if (collection == "scope") return scope_create(root, pid, json::Value(request));
  if (collection == "technology") return technology_create(root, pid, json::Value(request));
  if (collection == "prd") return prd_create(root, pid, json::Value(request));
  if (collection == "brainstorm") return brainstorm_create(root, pid, json::Value(request));
  if (collection == "outline_edges") return edge_create(root, pid, json::Value(request));
  return std::unexpected(Err{Err::Kind::GateNotReady, std::string(kNotBuilt), {}});
}

Wrote<json::Value> patch(const fs::path& root, std::string_view pid, std::string_view collection,
                         std::string_view rid, const json::Object& request, json::Value* checkpoint) {
  auto builtin = resolve_builtin(root, pid, collection);
  if (!builtin) return std::unexpected(builtin.error());
  if (collection == "tasks") return patch_task(root, pid, rid, request, checkpoint);
  if (collection == "scope") return scope_patch_card(root, pid, collection, rid, json::Value(request));
  if (collection == "technology") return technology_patch(root, pid, collection, rid, json::Value(request));
  if (collection == "prd") return prd_patch(root, pid, collection, rid, json::Value(request));
  if (collection == "brainstorm") return brainstorm_patch(root, pid, collection, rid, json::Value(request));
  return std::unexpected(Err{Err::Kind::GateNotReady, std::string(kNotBuilt), {}});
}

Wrote<void> remove(const fs::path& root, std::string_view pid, std::string_view collection, std::string_view rid) {
  if (collection == "plan_links")
    return std::unexpected(bad_request(
        "a plan link is not deleted by itself: the project made from the plan still names it (meta.plan); delete or "
        "archive that project instead"));
  auto builtin = resolve_builtin(root, pid, collection);
  if (!builtin) return std::unexpected(builtin.error());
  if (collection == "tasks") return delete_task(root, pid, rid);
  if (collection == "scope") return scope_delete(root, pid, rid);
  if (collection == "technology") return technology_delete(root, pid, rid);
  if (collection == "prd") return prd_delete(root, pid, rid);
  if (collection == "brainstorm") return brainstorm_delete(root, pid, collection, rid);
  if (collection == "outline_edges") return edge_delete(root, pid, collection, rid);
  return std::unexpected(Err{Err::Kind::GateNotReady, std::string(kNotBuilt), {}});
}

Wrote<std::vector<std::string>> move_to(const fs::path& root, std::string_view pid, std::string_view collection,
                                        std::string_view rid, std::uint64_t to) {
  auto builtin = resolve_builtin(root, pid, collection);
  if (!builtin) return std::unexpected(builtin.error());
  if (collection == "outline_edges") return edge_move();
  if (collection == "tasks") return move_task(root, pid, rid, to);
  if (collection == "scope") return scope_move(root, pid, rid, to);
  if (collection == "technology") return technology_move(root, pid, rid, to);
  if (collection == "prd") return prd_move(root, pid, collection, rid, to);
  if (collection == "brainstorm") return brainstorm_move(root, pid, collection, rid, to);
  return std::unexpected(Err{Err::Kind::GateNotReady, std::string(kNotBuilt), {}});
}

Wrote<std::uint64_t> migrate_tasks(const fs::path& root, std::string_view pid) {
  auto p = project::get(root, pid);
  if (!p) return std::unexpected(store_error(p.error().message));
  auto state = project_state::load_at(root, pid);
  if (!state) return std::unexpected(store_error(state.error()));
  // A block counts as done when the state's checks mark it true.
  std::map<std::string, bool> done;
  if (const json::Value* checks = state->find("checks"); checks && checks->is_object())
    for (const auto& [k, v] : checks->as_object())
      if (v.is_bool()) done[k] = v.as_bool();
  std::uint64_t lifted = 0;
  auto changed = tasks::change_raw(
      root, pid,
      [&](tasks::TaskList& list) -> Result<bool, std::string> {
        auto n = tasks::import_plan_blocks(list, p->steps, done, root, pid);
        if (!n) return std::unexpected(n.error());
        lifted = *n;
        return lifted > 0;
      },
      [&]() -> Result<void, std::string> {
        json::Object args;
        args.push_back("lifted", json::Value(static_cast<unsigned long long>(lifted)));
        if (auto ok = changelog::append(root, pid, "tasks_migrate", json::Value(std::move(args))); !ok)
          return std::unexpected(ok.error().message);
        return {};
      });
  if (!changed) return std::unexpected(store_error(changed.error()));
  return lifted;
}

}  // namespace rez::collections
