// The feature-map routes: the tree, one feature and the find.
#include "planning/feature_routes/routes.hpp"

#include <cstdint>
#include <optional>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "planning/feature_routes/ask.hpp"
#include "planning/feature_routes/find.hpp"
#include "planning/feature_routes/link.hpp"
#include "planning/feature_routes/queries.hpp"
#include "control/errors/errors.hpp"
#include "planning/feature_scan/naming.hpp"
#include "planning/feature_scan/scan.hpp"
#include "planning/features/owners.hpp"
#include "planning/features/tree.hpp"

namespace rez::feature_routes {

namespace {

struct FindBody {
  std::string q;
  std::optional<std::uint64_t> limit;
  static const json::Record<FindBody>& json_record();
};

const json::Record<FindBody>& FindBody::json_record() {
  // `q` may be absent: the body then decodes with an empty text, and `search` refuses it as a
  // blank query instead of the decoder refusing the body.
  static const auto r = json::record<FindBody>("FindBody", json::field("q", &FindBody::q).defaulted(),
                                               json::field("limit", &FindBody::limit));
  return r;
}

struct ScanBody {
  std::optional<bool> dry_run;
  std::optional<bool> ai;
  std::optional<std::string> model;
  std::optional<std::string> app;
  std::optional<bool> all;
  static const json::Record<ScanBody>& json_record();
};

const json::Record<ScanBody>& ScanBody::json_record() {
  // With all five fields optional, `{}` is a valid body: a real scan of the default application
  // with no naming pass after it. The dry-run flag is spelled `dryRun` in the request.
  static const auto r = json::record<ScanBody>(
      "ScanBody", json::field("dryRun", &ScanBody::dry_run), json::field("ai", &ScanBody::ai),
      json::field("model", &ScanBody::model), json::field("app", &ScanBody::app), json::field("all", &ScanBody::all));
  return r;
}

}  // namespace

struct LinkBody {
  std::string type;
  std::string ref;
  std::optional<std::string> part;
  std::optional<std::string> on;
  bool remove = false;
  std::optional<std::string> by;
  std::optional<double> confidence;
  static const json::Record<LinkBody>& json_record();
};

const json::Record<LinkBody>& LinkBody::json_record() {
  // The order of the fields is part of the format, because the record also decodes from an array:
  // ["file","lib/users.ts"] sets `type` and `ref` and leaves the other five at their defaults.
  // Only those two must be given.
  static const auto r = json::record<LinkBody>(
      "LinkBody", json::field("type", &LinkBody::type), json::field("ref", &LinkBody::ref),
      json::field("part", &LinkBody::part).defaulted(), json::field("on", &LinkBody::on).defaulted(),
      json::field("remove", &LinkBody::remove).defaulted(), json::field("by", &LinkBody::by).defaulted(),
      json::field("confidence", &LinkBody::confidence).defaulted());
  return r;
}

// `question` is another name for `q`.
struct AskBody {
  std::string q;
  static const json::Record<AskBody>& json_record();
};

const json::Record<AskBody>& AskBody::json_record() {
  // Both spellings fill the same member, so a body holding `q` and `question` is refused as a
  // duplicate field, and a body with neither as a missing `q`.
  static const auto r = json::record<AskBody>("AskBody", json::field("q", &AskBody::q).alias("question"));
  return r;
}

namespace {

struct AiBody {
  std::optional<bool> force;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> pages;
  static const json::Record<AiBody>& json_record();
};

const json::Record<AiBody>& AiBody::json_record() {
  static const auto r = json::record<AiBody>("AiOpts", json::field("force", &AiBody::force),
                                             json::field("model", &AiBody::model), json::field("pages", &AiBody::pages));
  return r;
}

// An error text's answer: 404 for what is not there, 409 for what already
// runs, else 400; the body {"error": text}.
http::Response text_reply_routes(std::string text) {
  // The status hangs on the wording of the message. "no such project: zz" gives 404, "a feature
  // scan of p1 is already running" gives 409, and other texts give 400. "no such" is tested first
  // and wins if a text holds both.
  const std::uint16_t status = text.find("no such") != std::string::npos           ? 404
                               : text.find("already running") != std::string::npos ? 409
                                                                                    : 400;
  return api::error_reply(status, std::move(text));
}

http::Response answer_routes(Result<json::Value> got) {
  if (!got) return text_reply_routes(std::move(got.error().message));
  return http::Response::json_text(200, json::write(*got));
}

http::Response list(api::Context& cx, const api::Project& p) {
  auto tree = features::tree_view(cx.state().root, p.id);
  // Where a scan with no application named would start: the project's
  // default application's folder, or why there is none.
  if (tree && tree->is_object()) {
    // An empty selection names no application. One of the two members set below is null and the
    // other filled, and a missing start does not fail the request: the tree is still answered.
    auto start = features_scan::scan_root(cx.state().root, p.id, features_scan::Selection{});
    tree->as_object().set("scanRoot", start ? json::Value(start->string()) : json::Value());
    tree->as_object().set("scanRootProblem", start ? json::Value() : json::Value(start.error().message));
  }
  return answer_routes(std::move(tree));
}

http::Response get(api::Context& cx, const api::Project& p, const api::Param<"fid">& fid) {
  return answer_routes(features::feature_detail(cx.state().root, p.id, fid.value));
}

http::Response find(api::Context& cx, const FindBody& body, const api::Project& p) {
  return answer_routes(search(cx.state().root, p.id, body.q, body.limit));
}

http::Response scan(api::Context& cx, const ScanBody& body, const api::Project& p) {
  // Absent flags count as false here, so the scanner sees plain booleans and an optional
  // application name.
  features_scan::Selection selection{body.all.value_or(false), body.app};
  auto report = features_scan::run(cx.state().root, p.id, selection, body.dry_run.value_or(false));
  if (!report) return text_reply_routes(std::move(report.error().message));
  // A naming pass after the scan: its refusal is no failure of the scan.
  json::Value ai;
  // A dry run writes no records that a naming pass could work on, so `ai` is ignored with it and
  // stays null in the answer.
  if (body.ai.value_or(false) && !body.dry_run.value_or(false)) {
    auto job = features_ai::start_pass(cx.state().root, p.id, features_ai::AiOpts{false, body.model, std::nullopt});
    // The scan has already been done, so the reply stays 200 and `ai` holds either the job id or
    // the error of the pass.
    ai = job ? json::Value(json::Object{{"jobId", *job}}) : json::Value(api::error_object(job.error().message));
  }
  return http::Response::json_text(
      200, json::write(json::Value(json::Object{{"report", std::move(*report)}, {"ai", std::move(ai)}})));
}

http::Response link(api::Context& cx, const LinkBody& body, const api::Project& p, const api::Param<"fid">& fid) {
  // Filled by position: the members of `LinkRequest` must keep the order type, ref, part, on,
  // remove, by, confidence, or values of the same type would change places silently.
  LinkRequest req{body.type, body.ref, body.part, body.on, body.remove, body.by, body.confidence};
  auto written = apply_link(cx.state().root, p.id, fid.value, req);
  if (!written) return error_reply(std::move(written.error()));
  const json::Value* record = written->find("record");
  // Unwraps a written value that already has a `record` member, so the answer does not nest one
  // `record` inside another.
  return http::Response::json_text(200, json::write(json::Value(json::Object{{"record", record ? *record : *written}})));
}

// The pack holds the feature, its tasks and its files as stored; it has no
// commits section yet, so `diffs` (decoded, refused unless true or false)
// has no diffs to add.
http::Response get_pack(api::Context& cx, const PackQuery&, const api::Project& p, const api::Param<"fid">& fid) {
  return answer_routes(pack(cx.state().root, p.id, fid.value));
}

http::Response get_blame(api::Context& cx, const api::Project& p, const api::Param<"fid">& fid) {
  return answer_routes(owners::blame(cx.state().root, p.id, fid.value));
}

http::Response ask_feature(api::Context& cx, const AskBody& body, const api::Project& p, const api::Param<"fid">& fid) {
  return answer_routes(start_ask(cx.state().root, p.id, fid.value, body.q));
}

http::Response ai_start(api::Context& cx, const AiBody& body, const api::Project& p) {
  // Only starts the job and answers with its id; progress and result are read through `ai_status`.
  // A second start while a pass runs comes back as an error text and becomes 409.
  auto job = features_ai::start_pass(cx.state().root, p.id,
                                     features_ai::AiOpts{body.force.value_or(false), body.model, body.pages});
  if (!job) return text_reply_routes(std::move(job.error().message));
  return http::Response::json_text(200, json::write(json::Value(json::Object{{"jobId", *job}})));
}

http::Response ai_status(api::Context& cx, const api::Project& p) {
  return http::Response::json_text(200, json::write(features_ai::status(cx.state().root, p.id)));
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/features", &list);
  routes.post("/api/projects/:id/features/find", &find);
  routes.post("/api/projects/:id/features/scan", &scan);
  // `/features/ai` has the same shape as `/features/:fid` and is registered ahead of it. A GET for
  // it reaches the status, so a feature with the id "ai" could not be read through the `:fid`
  // route.
  routes.get("/api/projects/:id/features/ai", &ai_status);
  routes.post("/api/projects/:id/features/ai", &ai_start);
  routes.get("/api/projects/:id/features/:fid", &get);
  routes.get("/api/projects/:id/features/:fid/pack", &get_pack);
  routes.post("/api/projects/:id/features/:fid/link", &link);
  routes.get("/api/projects/:id/features/:fid/blame", &get_blame);
  routes.post("/api/projects/:id/features/:fid/ask", &ask_feature);
}

}  // namespace rez::feature_routes

REZ_JSON_RECORD(rez::feature_routes::LinkBody);
REZ_JSON_RECORD(rez::feature_routes::AskBody);
