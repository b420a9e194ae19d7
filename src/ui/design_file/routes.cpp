/*
 * Serves a project's design file over two routes: one reads it, the other writes its first version
 * from the project's data. Both handlers begin with the same lookup, which yields the project and
 * its code folder or the failure to answer with, so no file work starts for an unknown project.
 * The seed then keeps a fixed order: write, journal entry, answer.
 */
#include "ui/design_file/routes.hpp"

#include <variant>

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/state/state.hpp"
#include "project/project_store/handler_steps.hpp"
#include "repo/repofs/repofs.hpp"
#include "ui/design_file/design_file.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::design_file {

namespace {

using Id = api::Param<"id">;

// The project of the path and its code folder: what both routes settle
// before their file work, in this order.
Result<std::pair<project::Project, std::filesystem::path>, api::Failure> project_and_folder(api::Context& cx,
                                                                                             const Id& id) {
  auto p = api::find_project(cx.state().root, id.value);
  if (!p) return std::unexpected(error_reply(p.error().status, std::move(p.error().message)));
  // Checked after the lookup, so an unknown id gets the lookup's own status, and before the folder
  // is resolved.
  if (project::is_settings_key(id.value)) return std::unexpected(error_reply(400, "the Settings workspace has no design file"));
  auto folder = code_root(cx.state(), *p);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Moved only here, since code_root above still reads the project.
  return std::pair{std::move(*p), std::move(*folder)};
}

Result<json::Value, api::Failure> read_route(api::Context& cx, const Id& id) {
  auto found = project_and_folder(cx, id);
  if (!found) return std::unexpected(std::move(found.error()));
  // A project without a design file is no failure here: the object itself says so in its exists
  // member.
  return json::Value(read_design(found->second));
}

Result<SeedAnswer, api::Failure> seed_route(api::Context& cx, const Id& id) {
  auto found = project_and_folder(cx, id);
  if (!found) return std::unexpected(std::move(found.error()));
  auto seeded = seed_design(found->second, found->first);
  // A refusal keeps the status and body seed_design chose, such as 409 for a file that exists, and
  // leaves no journal entry.
  if (auto* refused = std::get_if<SeedRefusal>(&seeded))
    return std::unexpected(api::Failure(api::Refusal{refused->status, std::move(refused->body)}));
  // Journaled before the answer; a journal that fails is the answer, and
  // the written file stays.
  json::Object args;
  args.set("path", std::string(kDesignPath));
  if (auto noted = api::record_change(cx.state().root, id.value, "design_seed", json::Value(std::move(args))); !noted)
    return std::unexpected(api::Failure(std::move(noted.error())));
  return std::move(std::get<SeedAnswer>(seeded));
}

}  // namespace

api::Failure error_reply(std::uint16_t status, std::string message) { return api::error_body(status, std::move(message)); }

Result<std::filesystem::path, api::Failure> code_root(const state::ControlPlaneState& state,
                                                      const project::Project& project) {
  auto root = repofs::resolve_root(state.root, project, state.worktrees.get());
  if (!root) return std::unexpected(error_reply(400, std::move(root.error().message)));
  return std::move(*root);
}

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/design", &read_route);
  routes.post("/api/projects/:id/design/seed", &seed_route);
}

}  // namespace rez::design_file
