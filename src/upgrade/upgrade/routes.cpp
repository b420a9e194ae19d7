/*
 * Serves the upgrade and the older-layout export over HTTP. A request body is described by a
 * record, its handler passes the values on with the projects root from the service state, and the
 * resulting report is returned as JSON. Failures of either operation go through text_error, so
 * both routes answer them in the same form.
 */
#include "upgrade/upgrade/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "upgrade/upgrade/export.hpp"
#include "upgrade/upgrade/upgrade.hpp"

namespace rez::upgrade {

namespace {

struct UpgradeBody {
  bool dry_run = false;
  std::vector<std::string> projects;
  // On unless the body says otherwise, so a request for a single project also upgrades the
  // workspace.
  bool workspace = true;
  static const json::Record<UpgradeBody>& json_record() {
    static const auto r = json::record<UpgradeBody>(
        "UpgradeBody", json::field("dryRun", &UpgradeBody::dry_run).defaulted(),
        json::field("projects", &UpgradeBody::projects).defaulted(),
        json::field("workspace", &UpgradeBody::workspace).defaults_to(true));
    return r;
  }
};

struct ExportV1Body {
  std::string to;
  static const json::Record<ExportV1Body>& json_record() {
    // Unlike the upgrade's fields, the target folder has no default.
    static const auto r = json::record<ExportV1Body>("ExportV1Body", json::field("to", &ExportV1Body::to));
    return r;
  }
};

// {"error": sentence}: 404 when it names something missing, else 400.
api::Refusal text_error(std::string sentence) {
  // The status is worked out from the sentence first, because the next line moves the sentence
  // away.
  const auto status = api::status_by(sentence, api::kMissingThing);
  return api::error_refusal(status, std::move(sentence));
}

Result<json::Value, api::Refusal> store_upgrade(api::Context& cx, UpgradeBody body) {
  UpgradeOptions o;
  o.projects = std::move(body.projects);
  o.dry_run = body.dry_run;
  o.workspace = body.workspace;
  auto report = run(cx.state().root, o);
  if (!report) return std::unexpected(text_error(report.error()));
  return report->to_json();
}

Result<json::Value, api::Refusal> store_export_v1(api::Context& cx, ExportV1Body body) {
  auto report = export_v1(cx.state().root, body.to);
  if (!report) return std::unexpected(text_error(report.error()));
  return report->to_json();
}

}  // namespace

void router(api::Routes& routes) {
  routes.post("/api/store/upgrade", &store_upgrade);
  routes.post("/api/store/export-v1", &store_export_v1);
}

}  // namespace rez::upgrade
