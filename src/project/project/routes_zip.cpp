// The project archive routes: export to a zip, import from one.
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "v2/project_records/ids.hpp"
#include "project/project/routes.hpp"
#include "project/project_zip/project_zip.hpp"

namespace rez::project {

namespace {

using Answer = Result<json::Value, api::Failure>;

// The failure as {"error": sentence}: 404 when it names something missing.
std::unexpected<api::Failure> zip_refusal(std::string sentence) {
  return std::unexpected(api::error_body(std::move(sentence)));
}

Answer export_route(api::Context& cx, const api::Param<"id">& id, const project_zip::ZipExportBody& body) {
  // The id is checked for form before the export uses it, so a malformed one gets the validator's
  // sentence.
  if (auto ok = validate_id(id.value); !ok) return zip_refusal(ok.error().message);
  // A relative path would be resolved against the server process's working directory, not the
  // caller's, so it is refused.
  if (!std::filesystem::path(body.to).is_absolute()) return zip_refusal("`to` must be an absolute path");
  auto done = project_zip::export_zip(cx.state().root, id.value, body.to);
  if (!done) return zip_refusal(done.error().message);
  return json::to_value(*done);
}

Answer import_route(api::Context& cx, const project_zip::ZipImportBody& body) {
  // The same rule as for export: a relative path would depend on where the server was started.
  if (!std::filesystem::path(body.from).is_absolute()) return zip_refusal("`from` must be an absolute path");
  auto done = project_zip::import_zip(cx.state().root, body.from, body.as);
  if (!done) return zip_refusal(done.error().message);
  // This path has no id, so the project to index is taken from the import's result. It runs after
  // a successful import, and only when the hook is set.
  if (auto index = graph_hooks().auto_index) index(cx.state().root, done->project, "import");
  return json::to_value(*done);
}

}  // namespace

void bind_zip_routes(api::Routes& routes) {
  routes.post("/api/projects/:id/export-zip", &export_route);
  routes.post("/api/projects/import-zip", &import_route);
}

}  // namespace rez::project
