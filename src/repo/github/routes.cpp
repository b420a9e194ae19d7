// POST /api/github/import starts a clone; GET /api/github/import/:job_id follows it.
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "repo/github/github.hpp"

namespace rez::github {

namespace {

struct ImportBody {
  std::string full_name;
  static const json::Record<ImportBody>& json_record() {
    static const auto r = json::record<ImportBody>("ImportBody", json::field("fullName", &ImportBody::full_name));
    return r;
  }
};

api::Failure github_refuse(std::uint16_t status, std::string sentence) {
  return api::Refusal{status, json::Object{{"error", json::Value(std::move(sentence))}}};
}

Result<json::Value, api::Failure> start_import(api::Context& cx, const ImportBody& body) {
  auto started = start_clone_import(cx.state().root, body.full_name);
  if (!started) return std::unexpected(github_refuse(400, started.error().message));
  json::Object o;
  o.push_back("ok", true);
  o.push_back("jobId", started->job_id);
  o.push_back("dest", started->dest.string());
  return json::Value(std::move(o));
}

Result<json::Value, api::Failure> follow_import(api::Context&, const api::Param<"job_id">& id) {
  auto job = import_job(id.value);
  if (!job) return std::unexpected(github_refuse(404, "no such import job: " + id.value));
  return std::move(*job);
}

}  // namespace

void router(api::Routes& routes) {
  routes.post("/api/github/import", &start_import);
  routes.get("/api/github/import/:job_id", &follow_import);
  routes.later({"GET /api/github/status", "GET /api/github/repos", "GET /api/github/repos/:owner/:name",
                "GET /api/github/matches"},
               "the GitHub account link");
}

}  // namespace rez::github
