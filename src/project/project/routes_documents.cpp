// The routes of a project's documents kept beside its records: the
// technology stack's choice of a layer and the removal of a layer.
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/api/errors.hpp"
#include "control/state/state.hpp"
#include "project/collections/technology.hpp"
#include "project/project/records.hpp"
#include "project/project/routes.hpp"

namespace rez::project {

// POST …/technology: layer and choice required; status one of the three
// words, "proposed" when missing.
struct TechBody {
  std::string layer;
  std::string choice;
  std::optional<std::string> why;
  std::vector<std::string> rejected;
  std::optional<TechStatus> status;
  static const json::Record<TechBody>& json_record() {
    static const auto r = json::record<TechBody>(
        "TechBody", json::field("layer", &TechBody::layer), json::field("choice", &TechBody::choice),
        json::field("why", &TechBody::why), json::field("rejected", &TechBody::rejected).defaulted(),
        json::field("status", &TechBody::status));
    return r;
  }
};

}  // namespace rez::project

REZ_JSON_RECORD(rez::project::TechBody);

namespace rez::project {

namespace {

using Answer = Result<json::Value, api::Failure>;


Answer set_technology_answer(api::Context& cx, const TechBody& body) {
  collections::TechLayerChoice c{body.layer, body.choice, body.why, body.rejected, std::nullopt};
  if (body.status) {
    const json::Value s = json::to_value(*body.status);
    if (s.is_string()) c.status = s.as_string();
  }
  auto out = collections::set_technology(cx.state().root, path_param(cx, "id"), c);
  if (!out) return std::unexpected(api::Failure(api::from_text(std::move(out.error()))));
  return std::move(*out);
}

Answer remove_technology_answer(api::Context& cx) {
  auto out = collections::remove_technology_layer(cx.state().root, path_param(cx, "id"), path_param(cx, "layer"));
  if (!out) return std::unexpected(api::Failure(api::from_text(std::move(out.error()))));
  return std::move(*out);
}

}  // namespace

void bind_documents_routes(api::Routes& routes) {
  routes.post("/api/projects/:id/technology", &set_technology_answer);
  routes.del("/api/projects/:id/technology/:layer", &remove_technology_answer);
}

}  // namespace rez::project
