// The application scan's routes: the plan and its estimate, the start with
// its cost gate and the owner's confirmation, and the status, cancel,
// resume and ignore routes over the scanner's registry and journal.
#include <cmath>
#include <future>

#include "ai/spend/caps.hpp"
#include "ai/spend/prices.hpp"
#include "ai/tiers/tiers.hpp"
#include "app_scan/batches/batches.hpp"
#include "app_scan/driver/driver.hpp"
#include "app_scan/driver/preflight.hpp"
#include "app_scan/driver/rescan.hpp"
#include "app_scan/scan_files/scan_files.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "kg/kg/backend.hpp"
#include "kg/zavava_client/zavava_client.hpp"
#include "net/http/http.hpp"
#include "project/app_scan/census.hpp"
#include "project/app_scan/starter.hpp"
#include "project/application/application.hpp"
#include "project/application/sources.hpp"
#include "panels/application_routes/scan.hpp"
#include "panels/application_routes/scan_gate.hpp"
#include "project/config/store.hpp"
#include "project/projects/projects.hpp"
#include "control/errors/errors.hpp"

namespace rez::application_routes {

namespace fs = std::filesystem;

// Each field is defaulted, so a body may name just the options it wants to change, while
// deny_unknown turns a misspelled key into a refusal instead of a silently ignored option. The
// static record is built on the first call and then shared by reference.
const json::Record<ScanBody>& ScanBody::json_record() {
  static const auto r =
      json::record<ScanBody>("ScanBody", json::field("mode", &ScanBody::mode).defaulted(),
                             json::field("confirm", &ScanBody::confirm).defaulted(),
                             json::field("full", &ScanBody::full).defaulted(),
                             json::field("budget", &ScanBody::budget).defaulted(),
                             json::field("maxCostUsd", &ScanBody::max_cost_usd).defaulted())
          .deny_unknown();
  return r;
}

namespace {

// With a jobId, only that job can match in post_cancel; without one, the first running job found
// from the back of the list is taken.
struct CancelBody {
  std::optional<std::string> job_id;
  static const json::Record<CancelBody>& json_record() {
    static const auto r = json::record<CancelBody>("CancelBody", json::field("jobId", &CancelBody::job_id).defaulted())
                                 .deny_unknown();
    return r;
  }
};
// `confirm` may be left out: a body naming only the line is still read.
struct ResumeBody {
  bool confirm = false;
  // When left out, post_resume falls back to the line the stopped scan was started with.
  std::optional<double> max_cost_usd;
  static const json::Record<ResumeBody>& json_record() {
    static const auto r = json::record<ResumeBody>("ResumeBody", json::field("confirm", &ResumeBody::confirm).defaulted(),
                                                   json::field("maxCostUsd", &ResumeBody::max_cost_usd).defaulted())
                                 .deny_unknown();
    return r;
  }
};

// A blank body is every option at its default; any other body must read as
// the record, or the route answers the reader's refusal and does nothing.
template <class T>
Result<T, api::Failure> scan_body(api::Context& cx) {
  const auto& req = cx.request();
  // This test comes before the content type is looked at, so a POST with no body needs no header
  // to be accepted.
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return T{};
  auto r = json::read_body<T>(req.headers.get("content-type"), req.body);
  // A body that cannot be read leaves as api::Failure, while the routes' own refusals are finished
  // responses. That is why handlers pass this error on with std::unexpected but return
  // scan_from_text directly.
  if (!r) return std::unexpected(api::Failure(api::from_body(std::move(r.error()))));
  return std::move(*r);
}

// The opening words matter: scan_from_text picks the status from the sentence, and "no such" is
// what makes this a 404.
std::string scan_no_application(std::string_view id) {
  return "no such application: '" + std::string(id) +
         "' is not part of an application (mark it, or a project above it, as an application first: "
         "rez_application_set {enabled: true}, or PUT /api/projects/:id/application)";
}

// Resolves a project id to the application it belongs to. The id in the path may name a member
// project, so callers must go on with the returned application id, not the one they were given.
// The project list comes back too, which lets scan_plan and get_ignore work out the sources from
// the same reading.
Result<std::pair<std::vector<project::Meta>, std::string>> scan_application(const fs::path& root, std::string_view id) {
  auto metas = projects::list_meta(root);
  if (!metas) return fail(metas.error().message);
  bool found = false;
  // Membership alone could not tell an unknown project from a known one outside any application;
  // this pass gives each its own sentence.
  for (const auto& m : *metas) found = found || m.id == id;
  if (!found) return fail("no such project: " + std::string(id));
  auto m = application::membership(*metas, id);
  if (!m) return fail(scan_no_application(id));
  return std::pair{std::move(*metas), m->application_id};
}

http::Response scan_json(std::uint16_t status, const json::Value& v) {
  return http::Response::json_text(status, json::write(v));
}
http::Response scan_refuse(std::uint16_t status, const std::string& sentence) {
  return api::error_reply(status, sentence);
}
// 404 when the sentence says "no such" or "No such file", else 400.
http::Response scan_from_text(const std::string& sentence) {
  return scan_refuse(api::status_by(sentence, api::kMissingThing), sentence);
}

using driver::scan_tier_model;

// Empty when no model is set or the table has no price for it. Callers must handle that: the
// learned estimate uses stand-by prices, and the quality surcharge is skipped.
std::optional<spend::Price> scan_price(const spend::PriceTable& prices, const std::string& model) {
  if (model.empty()) return std::nullopt;
  return spend::price_for_model(prices, tiers::claude_id(model));
}

// The quality budget runs the architecture passes on the medium tier: the
// difference of its prices over those passes' tokens is added.
void scan_quality_surcharge(json::Value& estimate, const spend::Price& light, const spend::Price& medium) {
  // Both values stay 0 if the estimate lacks the key or holds something that is not a number, so
  // the surcharge still works on a partial estimate.
  std::uint64_t files = 0;
  double usd = 0;
  if (const json::Value* f = estimate.find("files")) f->get_u64(files);
  if (const json::Value* u = estimate.find("usd")) u->get_f64(usd);
  // Input grows by 40 tokens a file up to 60,000, reached at 1,500 files, and is then tripled. For
  // example, 500 files give 20,000 * 3 = 60,000. With light prices of 1 and 5 and medium prices of
  // 3 and 15 per million, the next line adds (2 * 60,000 + 10 * 18,000) / 1,000,000 = 0.30.
  const double in = static_cast<double>(std::min<std::uint64_t>(40 * files, 60'000)) * 3;
  const double extra = ((medium.input - light.input) * in + (medium.output - light.output) * 18'000) / 1'000'000;
  // The floor at 0 keeps a medium tier cheaper than the light one from lowering the estimate. The
  // sum is rounded to three decimals, so 1.23456 becomes 1.235.
  usd = std::round((usd + std::max(extra, 0.0)) * 1000) / 1000;
  std::string basis;
  if (const json::Value* b = estimate.find("basis"); b && b->is_string()) basis = b->as_string();
  auto& o = estimate.as_object();
  o.set("usd", usd);
  // The decision is derived from the cost, so it has to be worked out again once the surcharge has
  // changed usd.
  o.set("decision", std::string(cost_decision(usd)));
  o.set("basis", basis + "; the quality budget runs the architecture passes on the medium tier");
}

// What a light scan reads and what that costs: the listing and its gate;
// for a rescan only the files whose content changed, priced by the profile
// learned from past scans when there is one; the quality budget's
// surcharge; and a listing too large for a model scan refuses it whatever
// it costs.
void scan_light_estimate(const fs::path& root, ScanPlan& plan, const fs::path& dir,
                         const std::vector<scan_files::Source>& folders, const driver::FileListing& listing,
                         const std::optional<spend::Price>& light_price, const spend::PriceTable& prices) {
  plan.gate = listing.gate;
  driver::ChangedFiles changed;
  if (plan.incremental) {
    // Besides the count and bytes, this reports whether the architecture passes are due; that flag
    // later decides whether the quality surcharge applies.
    changed = driver::changed_files(dir, listing.files, folders);
  } else {
    // A first or full scan reads the whole listing and includes the architecture passes.
    changed.files = listing.files.size();
    for (const auto& f : listing.files) changed.bytes += f.size;
    changed.architecture = true;
  }
  // A learned profile wins for full scans as well as rescans. The prices 5.0 and 25.0 stand in
  // when the light model has no known price. With neither a profile nor a rescan, the census
  // estimate made in scan_plan is left as it is.
  if (const auto profile = driver::learned_profile(dir)) {
    driver::learned_estimate(plan.estimate, *profile, light_price ? light_price->input : 5.0,
                             light_price ? light_price->output : 25.0, changed.files, changed.bytes,
                             changed.architecture);
  } else if (plan.incremental) {
    // A second estimate over a walk of the changed files alone.
    const json::Value reduced(json::Object{{"files", changed.files},
                                           {"bytes", changed.bytes},
                                           {"codeFiles", changed.files},
                                           {"codeBytes", changed.bytes},
                                           {"large", 0},
                                           {"secretLike", 0},
                                           {"languages", json::Object{}},
                                           {"truncated", false},
                                           {"missingSources", 0},
                                           {"refusedSources", 0}});
    std::optional<std::pair<double, double>> price;
    if (light_price) price = std::pair{light_price->input, light_price->output};
    const json::Value again = batches::estimate_cost(reduced, "light", plan.model, price);
    auto& o = plan.estimate.as_object();
    // Just these four keys are replaced, and a key the second estimate lacks keeps its old value.
    // Everything else in the plan's estimate, apart from the basis set below, still describes the
    // whole census.
    for (const char* k : {"inputTokens", "outputTokens", "usd", "decision"})
      if (const json::Value* v = again.find(k)) o.set(k, *v);
    std::string basis;
    if (const json::Value* b = again.find("basis"); b && b->is_string()) basis = b->as_string();
    o.set("basis", "a rescan: " + std::to_string(changed.files) + " file(s) to read again; " + basis);
  }
  // This must follow the repricing above, which would otherwise overwrite the added cost. If
  // either tier has no price, the difference cannot be computed and the estimate stays unchanged.
  if (plan.budget == "quality" && changed.architecture)
    if (const auto medium = scan_price(prices, scan_tier_model(root, "medium")); medium && light_price)
      scan_quality_surcharge(plan.estimate, *light_price, *medium);
  // Kept last because the steps above may write their own "decision"; set any earlier, the refusal
  // could be replaced by one based on cost alone.
  if (plan.gate && plan.gate->refused && plan.estimate.is_object())
    plan.estimate.as_object().set("decision", std::string("refuse"));
}

}  // namespace

// Builds the plan for both the estimate route and start_scan, so the figure shown and the figure
// gated come from the same steps. It starts nothing. Mode, budget, cost line, sources and
// workspace are checked before any folder is walked, so a bad request fails without that work.
Result<ScanPlan> scan_plan(const fs::path& root, std::string_view id, const ScanBody& body) {
  auto found = scan_application(root, id);
  if (!found) return fail(found.error().message);
  auto& [metas, app] = *found;
  ScanPlan plan;
  plan.application_id = app;
  plan.title = app;
  // The request's mode comes first, then the one stored on the application, then "light". The
  // stored mode goes through the same check as the request's, so a bad stored value is refused as
  // well.
  std::string mode = "light";
  for (const auto& m : metas)
    if (m.id == app) {
      if (m.application && !m.application->scan.mode.empty()) mode = m.application->scan.mode;
      if (!text::trim(m.title).empty()) plan.title = m.title;
    }
  plan.mode = body.mode.value_or(mode);
  if (plan.mode != "light" && plan.mode != "deterministic")
    return fail("scan mode '" + plan.mode + "' must be 'light' or 'deterministic'");
  plan.budget = body.budget.value_or("economy");
  if (plan.budget != "economy" && plan.budget != "quality")
    return fail("budget '" + plan.budget + "' must be 'economy' or 'quality'");
  if (auto line = check_max_cost(body.max_cost_usd); !line) return fail(line.error().message);
  plan.sources = application::effective_sources(metas, app);
  if (plan.sources.empty())
    return fail("application '" + app +
                "' has no sources to scan: give a member project a repository, or link a folder or a GitHub "
                "repository");
  // The loaded workspace is not used here; the call serves to refuse the plan when the workspace
  // cannot be read.
  if (auto ws = config::load_workspace(config::store_for(root)); !ws) return fail(ws.error().message);
  plan.model = driver::light_tier_model(root);
  const auto prices = spend::load_prices();
  const auto light_price = scan_price(prices, plan.model);
  std::optional<std::pair<double, double>> price;
  if (light_price) price = std::pair{light_price->input, light_price->output};
  // A light scan's listing walks the folders while the census counts them:
  // the two only read the tree, so neither waits for the other.
  const std::vector<scan_files::Source> folders =
      plan.mode == "light" ? driver::named_sources(plan.sources) : std::vector<scan_files::Source>{};
  // Declared after folders on purpose. The task holds folders by reference, and a future from
  // std::async with the async policy waits in its destructor. Locals are destroyed in reverse
  // order, so even if the census throws, the walk ends before folders goes away. Swapping the two
  // declarations would leave the thread reading a destroyed vector.
  std::future<driver::FileListing> listing;
  if (plan.mode == "light") {
    auto list = [&folders] { return driver::list_files(folders); };
    try {
      listing = std::async(std::launch::async, list);
    } catch (const std::system_error&) {  // no thread to spare: the listing follows the census
      // A deferred task runs inside listing.get(), on this thread, so the code below needs no
      // second path for it.
      listing = std::async(std::launch::deferred, list);
    }
  }
  std::vector<app_scan::CensusSource> census;
  for (const auto& s : plan.sources) census.push_back(app_scan::CensusSource{s.path, s.scope, true});
  const auto walk = app_scan::census_sources(census, [](const fs::path&) { return true; });
  // For a deterministic scan this is the final estimate; for a light one it is the base that
  // scan_light_estimate refines.
  plan.estimate = batches::estimate_cost(walk.to_json(), plan.mode, plan.model, price);
  const fs::path dir = scan_files::state_dir(app);
  std::error_code ec;
  // Either file counts as a trace of an earlier scan. The error_code overload does not throw on a
  // filesystem error; such a path simply counts as absent, and the scan is planned as a first one.
  const bool before = fs::exists(dir / "state.json", ec) || fs::exists(dir / "analysis.json", ec);
  // For example, a light scan with state.json present is incremental when "full" is absent or
  // false, and reads everything when it is true. A deterministic scan is never marked incremental.
  plan.incremental = plan.mode == "light" && before && !body.full.value_or(false);
  // listing holds a task only in light mode, and get() may be called once; calling it on the empty
  // future of a deterministic plan would be an error. An exception thrown by the walk surfaces
  // here.
  if (plan.mode == "light") scan_light_estimate(root, plan, dir, folders, listing.get(), light_price, prices);
  return plan;
}

// The short form of the estimate handed to the driver with the job. A key the estimate lacks
// becomes null, so the shape stays the same for every plan.
json::Value estimate_summary(const ScanPlan& plan) {
  const auto& e = plan.estimate;
  auto take = [&](std::string_view k) {
    const json::Value* v = e.find(k);
    return v ? *v : json::Value();
  };
  double usd = 0;
  const json::Value* u = e.find("usd");
  // JSON has no NaN or infinity, so a cost that is missing or not finite is written as null.
  json::Value usd_value = u && u->get_f64(usd) && std::isfinite(usd) ? json::Value(usd) : json::Value();
  return json::Value(json::Object{{"files", take("files")},
                                  {"usd", std::move(usd_value)},
                                  {"inputTokens", take("inputTokens")},
                                  {"outputTokens", take("outputTokens")},
                                  {"model", take("model")},
                                  {"decision", take("decision")},
                                  {"incremental", plan.incremental},
                                  {"basis", take("basis")}});
}

// Nothing returned means spending may go on; a string is the reason it may not. The outer result
// says whether the spend could be read at all, the inner one whether a cap refuses. An unreadable
// spend counts as a refusal. The function itself is handed to the driver, so each call looks up
// the caps afresh for the current day.
std::optional<std::string> spend_gate() {
  auto refusal = spend::check_caps(std::nullopt, std::nullopt, spend::today());
  if (!refusal)
    return "the API spend could not be read (" + refusal.error().message +
           "); nothing runs on the API budget until it can";
  if (*refusal) return (*refusal)->message + "; the owner can raise it in Settings > Spend";
  return std::nullopt;
}

// Plans, gates, checks and then starts a scan, for post_scan and post_resume alike. Each check can
// end the request with its own reply, and nothing is handed to the driver until all have passed.
// When resume is given, its options replace those otherwise taken from the plan and body, apart
// from the spending line.
http::Response start_scan(const fs::path& root, std::string_view id, const ScanBody& body,
                          const std::optional<driver::Opts>& resume) {
  const std::string by = actor::current_name();
  // The body's "confirm" is not enough alone: it is weighed with the caller's name and credential.
  const bool confirmed = owner_confirmed(body.confirm.value_or(false), by, actor::current_credential());
  // The plan is made anew rather than taken from an earlier estimate call, so the gate judges the
  // folders and prices as they are now.
  auto plan = scan_plan(root, id, body);
  if (!plan) return scan_from_text(plan.error().message);
  double usd = 0;
  if (const json::Value* u = plan->estimate.find("usd")) u->get_f64(usd);
  std::optional<std::string> listing_refusal;
  // A listing that is too large is passed to the gate next to the cost, because it must be able to
  // stop a scan whose price alone would be acceptable.
  if (plan->gate && plan->gate->refused) listing_refusal = plan->gate->message;
  if (auto refused = cost_gate(usd, plan->estimate, confirmed, listing_refusal))
    return scan_json(refused->status, refused->body);
  // A light scan's models are checked before the graph service: a missing
  // key is the owner's to mend whether or not the service runs.
  if (plan->mode == "light") {
    // The quality budget needs both tiers. Checking just the light one would let a scan start
    // whose architecture passes have no usable model.
    std::vector<std::string> tiers{"light"};
    if (plan->budget == "quality") tiers.push_back("medium");
    for (const auto& tier : tiers)
      if (auto checked = driver::check_scan_model(tiers::claude_id(scan_tier_model(root, tier))); !checked) {
        // The status hangs on the wording: a message with "placeholder" or "API key" gives 412,
        // any other goes through scan_from_text. Rewording those messages in the driver would
        // change what clients receive. The start's own failure below is sorted the same way.
        const std::string& e = checked.error().message;
        if (e.find("placeholder") != std::string::npos || e.find("API key") != std::string::npos)
          return scan_refuse(412, e);
        return scan_from_text(e);
      }
  }
  // The graph service: waited for while it is still starting (10 s), then
  // it must answer on the root.
  if (auto started = kg::wait_started(std::chrono::seconds(10)); !started)
    return scan_refuse(503, started.error().message);
  if (!zavava_client::find_service(root))
    return scan_refuse(503,
                       "the graph daemon is not running: a scan writes its graph there (doz_irodaz_service can start it)");
  driver::Opts opts;
  if (resume) {
    // Copied whole, so the link to the stopped scan and its earlier spending reach the driver.
    opts = *resume;
  } else {
    opts.mode = plan->mode;
    opts.full = body.full.value_or(false);
    opts.budget = plan->budget;
  }
  // Set after both branches, so it also overrides the line inside resumed options. For a resume,
  // post_resume has already chosen between the new line and the stored one and put the result in
  // the body.
  opts.max_cost_usd = spending_line(confirmed, body.max_cost_usd);
  // The quality budget's architecture passes run on the medium tier, as its
  // estimate priced them.
  const std::string pass_model =
      plan->mode == "light" && plan->budget == "quality" ? tiers::claude_id(scan_tier_model(root, "medium")) : std::string();
  auto rec = driver::start_application_scan(root, plan->application_id, std::move(opts),
                                            tiers::claude_id(plan->model), by, estimate_summary(*plan), &spend_gate,
                                            pass_model);
  if (!rec) {
    const std::string& e = rec.error().message;
    if (e.find("placeholder") != std::string::npos || e.find("API key") != std::string::npos)
      return scan_refuse(412, e);
    return scan_from_text(e);
  }
  // 202 says the scan was accepted, not that it has finished; get_scan reports how it goes on.
  return scan_json(202, json::Value(json::Object{{"job", json::to_value(*rec)}}));
}

namespace {

using ScanAnswer = Result<http::Response, api::Failure>;

// Answers with the plan alone. Neither the models nor the graph service is checked here, so an
// estimate can succeed where a start would be refused.
ScanAnswer post_estimate(api::Context& cx, const api::Param<"id">& id) {
  auto body = scan_body<ScanBody>(cx);
  if (!body) return std::unexpected(std::move(body.error()));
  auto plan = scan_plan(cx.state().root, id.value, *body);
  if (!plan) return scan_from_text(plan.error().message);
  json::Array sources;
  for (const auto& s : plan->sources) sources.push_back(json::to_value(s));
  // "gate" is null for a deterministic scan, since only the light estimate fills it.
  return scan_json(200, json::Value(json::Object{{"applicationId", plan->application_id},
                                                 {"estimate", plan->estimate},
                                                 {"sources", json::Value(std::move(sources))},
                                                 {"incremental", plan->incremental},
                                                 {"gate", plan->gate ? json::to_value(*plan->gate) : json::Value()}}));
}

ScanAnswer post_scan(api::Context& cx, const api::Param<"id">& id) {
  auto body = scan_body<ScanBody>(cx);
  if (!body) return std::unexpected(std::move(body.error()));
  // Without resume options, start_scan takes mode and budget from the plan and "full" from the
  // body.
  return start_scan(cx.state().root, id.value, *body, std::nullopt);
}

ScanAnswer get_scan(api::Context& cx, const api::Param<"id">& id) {
  auto found = scan_application(cx.state().root, id.value);
  if (!found) return scan_from_text(found.error().message);
  const std::string& app = found->second;
  // Jobs are looked up by the application's id, so asking through any member project gives the
  // same answer.
  const auto jobs = driver::scans_of(app);
  json::Array list;
  bool running = false;
  for (const auto& j : jobs) {
    running = running || j.state == "running";
    list.push_back(json::to_value(j));
  }
  const fs::path dir = scan_files::state_dir(app);
  const auto resumable = driver::resume_state(app, dir);
  json::Array history;
  // At most 20 past scans are asked for, which bounds the size of the reply.
  for (auto& h : scan_files::scan_history(dir, 20)) history.push_back(std::move(h));
  // "last" is the job at the back of the list and null when there is none; "resumable" is the id
  // of the scan post_resume would pick up, or null.
  return scan_json(200, json::Value(json::Object{
                            {"applicationId", app},
                            {"jobs", json::Value(std::move(list))},
                            {"last", jobs.empty() ? json::Value() : json::to_value(jobs.back())},
                            {"running", running},
                            {"resumable", resumable ? json::Value(resumable->id) : json::Value()},
                            {"history", json::Value(std::move(history))}}));
}

ScanAnswer post_cancel(api::Context& cx, const api::Param<"id">& id) {
  auto read = scan_body<CancelBody>(cx);
  if (!read) return std::unexpected(std::move(read.error()));
  auto found = scan_application(cx.state().root, id.value);
  if (!found) return scan_from_text(found.error().message);
  const std::string& app = found->second;
  const CancelBody& body = *read;
  const auto jobs = driver::scans_of(app);
  // Walks from the back, the end get_scan reports as "last".
  for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
    // A stale id cannot stop a different scan. If job A has finished and B is running, a request
    // naming A skips A for its state and B for its id, and ends in the 409.
    if (it->state != "running" || (body.job_id && it->id != *body.job_id)) continue;
    // The driver cancels by application, not by job. When it reports that it had nothing to
    // cancel, the answer is the same 409 as when no running job matched.
    if (!driver::cancel(app)) break;
    // The job in the reply was read before the cancel, so its state still says "running"; clients
    // must poll get_scan to see it stop.
    return scan_json(200, json::Value(json::Object{
                              {"ok", true},
                              {"applicationId", app},
                              {"job", json::to_value(*it)},
                              {"note", "the scan stops after the batches in flight; what was analysed is kept for a resume"}}));
  }
  return scan_refuse(409, "no scan of " + app + " is running" + (body.job_id ? " with the id " + *body.job_id : ""));
}

// Rebuilds a start request from the stopped scan's stored options and sends it through start_scan,
// so a resume passes the same estimate, cost gate and model checks as a new scan.
ScanAnswer post_resume(api::Context& cx, const api::Param<"id">& id) {
  auto read = scan_body<ResumeBody>(cx);
  if (!read) return std::unexpected(std::move(read.error()));
  auto found = scan_application(cx.state().root, id.value);
  if (!found) return scan_from_text(found.error().message);
  const std::string& app = found->second;
  const ResumeBody& body = *read;
  const auto info = driver::resume_state(app, scan_files::state_dir(app));
  if (!info)
    return scan_refuse(404, "no scan of " + app + " was cancelled or stopped: there is nothing to resume (start a scan)");
  driver::Opts opts;
  opts.mode = info->opts.mode;
  // An empty stored budget must be replaced: scan_plan applies its default only when the field is
  // absent and would refuse an empty string.
  opts.budget = info->opts.budget.empty() ? "economy" : info->opts.budget;
  opts.max_cost_usd = info->opts.max_cost_usd;
  opts.resume_of = info->id;
  // Spending adds up across resumes. A first run that spent 1.20 hands on 0 + 1.20; if the resumed
  // run then spends 0.80, the next resume starts from 1.20 + 0.80 = 2.00.
  opts.spent_before_usd = info->opts.spent_before_usd + info->spent_usd;
  opts.full = false;
  // "full" is dropped on a resume, so this flag remembers that the scan began as a full one.
  // Or-ing it with its own earlier value carries it through a second and third resume, when the
  // stored "full" is already false.
  opts.rerun_passes = info->opts.full || info->opts.rerun_passes;
  ScanBody start;
  // Mode and budget go into the body as well as the options because start_scan prices the plan and
  // picks the pass model from the body, while the driver runs on the options. The two must agree.
  start.mode = opts.mode;
  start.budget = opts.budget;
  start.max_cost_usd = body.max_cost_usd ? body.max_cost_usd : info->opts.max_cost_usd;
  // The earlier scan's confirmation is not carried over; each resume needs its own if the cost
  // gate asks for one.
  start.confirm = body.confirm;
  start.full = false;
  return start_scan(cx.state().root, id.value, start, opts);
}

// Offers a starter ignore text for each source and reports whether the source already has a
// .kivignore, leaving the copying to the user.
ScanAnswer get_ignore(api::Context& cx, const api::Param<"id">& id) {
  auto found = scan_application(cx.state().root, id.value);
  if (!found) return scan_from_text(found.error().message);
  json::Array sources;
  std::error_code ec;
  for (const auto& s : application::effective_sources(found->first, found->second)) {
    // A source whose folder is absent or cannot be examined is left out of the list; it does not
    // fail the whole reply.
    if (!fs::is_directory(s.path, ec)) continue;
    sources.push_back(json::Value(json::Object{{"path", s.path},
                                               {"hasKivignore", fs::exists(fs::path(s.path) / ".kivignore", ec)},
                                               {"starter", app_scan::starter_ignore(s.path)}}));
  }
  return scan_json(200, json::Value(json::Object{
                            {"applicationId", found->second},
                            {"sources", json::Value(std::move(sources))},
                            {"note", "nothing is written into a source: copy the lines you want into a .kivignore at "
                                     "the source's root"}}));
}

}  // namespace

// Binds the handlers to their paths. Status and start share one path and differ by method: GET
// reads, POST starts. The ":id" in each pattern has to match the Param<"id"> the handlers take.
void scan_routes(api::Routes& routes) {
  routes.post("/api/projects/:id/application/scan/estimate", &post_estimate);
  routes.get("/api/projects/:id/application/scan", &get_scan);
  routes.post("/api/projects/:id/application/scan", &post_scan);
  routes.post("/api/projects/:id/application/scan/cancel", &post_cancel);
  routes.post("/api/projects/:id/application/scan/resume", &post_resume);
  routes.get("/api/projects/:id/application/scan/ignore", &get_ignore);
}

}  // namespace rez::application_routes
