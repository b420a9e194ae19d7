#include "data_sync/project_export/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/api/files.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "data_sync/project_export/project_export.hpp"

namespace rez::project_export {

namespace {

// The bundle to import, taken whole, and the id to import it as.
struct ImportBody {
  std::optional<std::string> asId;
  json::Value bundle;
  static const json::Record<ImportBody>& json_record() {
    static const auto r = json::record<ImportBody>("ImportBody", json::field("asId", &ImportBody::asId),
                                                   json::field("bundle", &ImportBody::bundle));
    return r;
  }
};

struct ImportAnswer {
  bool ok = true;
  std::string id;
  std::vector<std::string> warnings;
  static const json::Record<ImportAnswer>& json_record() {
    static const auto r = json::record<ImportAnswer>("ImportAnswer", json::field("ok", &ImportAnswer::ok),
                                                     json::field("id", &ImportAnswer::id),
                                                     json::field("warnings", &ImportAnswer::warnings));
    return r;
  }
};

// {"error": sentence}: 404 when it names something missing, else 400.
api::Refusal text_error(std::string sentence) {
  const auto status = api::status_by(sentence, api::kMissingThing);
  return api::error_refusal(status, std::move(sentence));
}

// Streamed as it is written: a project of any size costs the service
// about one of its stored files in memory.
Result<http::Response, api::Refusal> export_route(api::Context& cx, const api::Project& p) {
  auto writer = prepare_export(cx.state().root, p.id);
  if (!writer) return std::unexpected(text_error(writer.error().message));
  return api::streamed_answer("application/json", [write = std::move(writer->write)](const api::StreamPut& put) {
    return write(put).has_value();
  });
}

Result<ImportAnswer, api::Refusal> import_route(api::Context& cx, ImportBody body) {
  auto done = import_bundle(cx.state().root, body.bundle, body.asId);
  if (!done) return std::unexpected(api::error_refusal(400, done.error().message));
  return ImportAnswer{true, std::move(done->id), std::move(done->warnings)};
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/export", &export_route);
  routes.post("/api/import", &import_route);
}

}  // namespace rez::project_export
