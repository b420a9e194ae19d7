/*
 * Exposes the design tool's client over HTTP. A request is matched by the table in router, its
 * JSON body is read through one of the records, and a small handler passes the fields to a
 * function of penpot.hpp. The result goes back as JSON, or the client's message becomes an error
 * reply. The handlers keep no state of their own; what lasts between requests, such as the token
 * and cached defaults, is the client's concern.
 */
#include "local/penpot/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "local/penpot/penpot.hpp"

namespace rez::penpot {

// Neither field has a default, so a body without a password is refused before setup is called.
const json::Record<PenpotSetupBody>& PenpotSetupBody::json_record() {
  using B = PenpotSetupBody;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; C++ makes that first construction thread-safe. The other records follow the same
  // pattern.
  static const auto r =
      json::record<B>("PenpotSetupBody", json::field("email", &B::email), json::field("password", &B::password));
  return r;
}

const json::Record<PenpotProvisionBody>& PenpotProvisionBody::json_record() {
  using B = PenpotProvisionBody;
  // All three may be left out; the client then makes up the values, so an empty object is a full
  // request.
  static const auto r = json::record<B>("PenpotProvisionBody", json::field("email", &B::email).defaulted(),
                                        json::field("password", &B::password).defaulted(),
                                        json::field("fullname", &B::fullname).defaulted());
  return r;
}

const json::Record<PenpotCreateFileBody>& PenpotCreateFileBody::json_record() {
  using B = PenpotCreateFileBody;
  // The key is project_id in snake case, while the export body uses camel case. A caller who sends
  // projectId gets the cached default project or, without one, an error.
  static const auto r = json::record<B>("PenpotCreateFileBody", json::field("name", &B::name),
                                        json::field("project_id", &B::project_id).defaulted());
  return r;
}

const json::Record<PenpotRenameFileBody>& PenpotRenameFileBody::json_record() {
  static const auto r =
      json::record<PenpotRenameFileBody>("PenpotRenameFileBody", json::field("name", &PenpotRenameFileBody::name));
  return r;
}

const json::Record<PenpotExportBody>& PenpotExportBody::json_record() {
  using B = PenpotExportBody;
  // includeLibraries becomes false here when absent, but embedAssets stays unset, and export_route
  // decides its default.
  static const auto r = json::record<B>("PenpotExportBody", json::field("name", &B::name).defaulted(),
                                        json::field("includeLibraries", &B::include_libraries).defaults_to(false),
                                        json::field("embedAssets", &B::embed_assets).defaulted());
  return r;
}

namespace {

using Reply = Result<json::Value, api::Failure>;
using FileId = api::Param<"file_id">;
using ProjectId = api::Param<"project_id">;

// The client's sentence as {"error"}: 404 when it names something missing, else 400.
Reply answered(Result<json::Value> r) {
  // The message is moved out of the result, which is why r is taken by value.
  if (!r) return std::unexpected(api::error_body(std::move(r.error().message)));
  return std::move(*r);
}

// Returns a plain value, not a Reply: reading the status has no failure to report, even with
// nothing configured.
json::Value status_route(api::Context&) { return config_status(); }
Reply setup_route(api::Context&, const PenpotSetupBody& b) { return answered(setup(b.email, b.password)); }
Reply provision_route(api::Context&, const PenpotProvisionBody& b) {
  return answered(provision_test_account(b.email, b.password, b.fullname));
}
Reply clear_route(api::Context&) {
  // Success has no client value to pass on, so the handler writes a fixed answer; delete_route
  // does the same.
  if (auto cleared = clear_token(); !cleared) return std::unexpected(api::error_body(std::move(cleared.error().message)));
  return json::Value(json::Object{{"cleared", true}});
}
Reply teams_route(api::Context&) { return answered(get_teams()); }
Reply projects_route(api::Context&) { return answered(get_all_projects()); }
Reply project_files_route(api::Context&, const ProjectId& id) { return answered(get_project_files(id.value)); }
Reply file_route(api::Context&, const FileId& id) { return answered(get_file(id.value)); }
Reply create_route(api::Context&, const PenpotCreateFileBody& b) { return answered(create_file(b.name, b.project_id)); }
// The body comes before the path parameter here, but rename_file takes the id first. Both are
// strings, so a swap would compile.
Reply rename_route(api::Context&, const PenpotRenameFileBody& b, const FileId& id) {
  return answered(rename_file(id.value, b.name));
}
Reply delete_route(api::Context&, const FileId& id) {
  if (auto gone = delete_file(id.value); !gone) return std::unexpected(api::error_body(std::move(gone.error().message)));
  return json::Value(json::Object{{"deleted", true}});
}
Reply export_route(api::Context&, const PenpotExportBody& b, const FileId& id) {
  // An absent embedAssets means true, so a body of {} exports without libraries and with assets
  // embedded.
  return answered(export_file(id.value, b.name, b.include_libraries, b.embed_assets.value_or(true)));
}
Reply deep_link_route(api::Context&, const FileId& id) { return answered(deep_link(id.value)); }

}  // namespace

// The names after the colons are the same strings FileId and ProjectId carry, so change them
// together. One file path serves get, patch and delete, told apart by the method.
void router(api::Routes& routes) {
  routes.get("/api/penpot/status", &status_route);
  routes.post("/api/penpot/clear-token", &clear_route);
  routes.get("/api/penpot/teams", &teams_route);
  routes.get("/api/penpot/projects", &projects_route);
  routes.get("/api/penpot/projects/:project_id/files", &project_files_route);
  routes.get("/api/penpot/files/:file_id", &file_route);
  routes.post("/api/penpot/files", &create_route);
  routes.patch("/api/penpot/files/:file_id", &rename_route);
  routes.del("/api/penpot/files/:file_id", &delete_route);
  routes.post("/api/penpot/files/:file_id/export", &export_route);
  routes.get("/api/penpot/files/:file_id/deep-link", &deep_link_route);
  routes.post("/api/penpot/setup", &setup_route);
  routes.post("/api/penpot/provision-test-account", &provision_route);
}

}  // namespace rez::penpot

// These stand at global scope, so each type is named in full. A new body type needs its line here
// as well as its json_record.
REZ_JSON_RECORD(rez::penpot::PenpotSetupBody);
REZ_JSON_RECORD(rez::penpot::PenpotProvisionBody);
REZ_JSON_RECORD(rez::penpot::PenpotCreateFileBody);
REZ_JSON_RECORD(rez::penpot::PenpotRenameFileBody);
REZ_JSON_RECORD(rez::penpot::PenpotExportBody);
