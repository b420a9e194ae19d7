/*
 * Answers the projects-folder question over HTTP: GET shows the current view with a count of
 * projects, and POST hands the choice on and turns a refusal into a 400 that carries its message.
 */
#include "repo/code_folder/routes.hpp"

#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "repo/code_folder/code_folder.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::code_folder {

namespace {

Result<json::Value, api::Failure> get_projects_folder(api::Context& cx) {
  const fs::path& root = cx.state().root;
  json::Object view = projects_folder_view(root);
  auto listed = project_reads::list(root);
  // A listing that fails leaves the count without a value, and the rest of the view is still
  // answered.
  view.push_back("projectCount", listed ? json::Value(listed->size()) : json::Value());
  return json::Value(std::move(view));
}

Result<json::Value, api::Failure> post_projects_folder(api::Context& cx, const FolderChoice& choice) {
  auto view = answer_projects_folder(cx.state().root, choice);
  if (!view) return std::unexpected(api::Failure(api::error_refusal(400, std::move(view.error().message))));
  return json::Value(std::move(*view));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects-folder", &get_projects_folder);
  routes.post("/api/projects-folder", &post_projects_folder);
}

}  // namespace rez::code_folder
