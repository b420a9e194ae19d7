// The folders an application's scan reads (linked GitHub repositories by
// their clones), named for the map.
#include <set>

#include "app_scan/driver/driver.hpp"
#include "ai/spend/caps.hpp"
#include "ai/tiers/tiers.hpp"
#include "project/config/store.hpp"
#include "project/application/sources.hpp"
#include "project/projects/projects.hpp"

namespace rez::driver {

// Keeps the order of the effective sources. A lone source gets no name here, which
// attach_feature_tree later turns into an empty prefix that matches whole paths.
std::vector<scan_files::Source> named_sources(const std::vector<application::EffectiveSource>& effective) {
  std::vector<scan_files::Source> out;
  for (const auto& e : effective) {
    // A GitHub source is read through its clone; until the clone job has
    // made that folder there is nothing of it to read or to name.
    if (e.kind == "github" && !e.exists) continue;
    scan_files::Source s;
    s.root = e.path;
    s.scope = e.scope;
    out.push_back(std::move(s));
  }
  // More than one source: each named by its folder's last part, made unique.
  if (out.size() > 1) {
    std::set<std::string> taken;
    for (auto& s : out) {
      std::string base = s.root.filename().string();
      // A path such as "/" or one ending in a separator has no last part, so a fixed word stands
      // in for it.
      if (base.empty()) base = "source";
      std::string name = base;
      // Counts up from 2 until the name is free: folders api, api and api become api, api-2 and
      // api-3. A real folder called api-2 seen earlier is in the set as well, so a later second
      // api moves on to api-3.
      for (int i = 2; taken.contains(name); ++i) name = base + "-" + std::to_string(i);
      taken.insert(name);
      s.name = name;
    }
  }
  return out;
}

Result<std::vector<scan_files::Source>> application_sources(const fs::path& root, std::string_view application_id) {
  auto metas = projects::list(root);
  if (!metas) return fail(metas.error().message);
  return named_sources(application::effective_sources(*metas, application_id));
}

// Builds a client for the tier's model and drops it again, so a caller learns of an unusable model
// before a scan is started. No prompt is sent from here.
Status check_scan_model(const std::string& tier_model) {
  auto m = model::client_for_tier(tier_model, &model::anthropic_client);
  if (!m) return fail(m.error().message);
  return {};
}

// A workspace that can't be loaded is no error: the tier table is then worked out from no stored
// tiers. A tier missing from the table gives an empty string, which callers have to handle, as
// light_tier_model does.
std::string scan_tier_model(const fs::path& root, std::string_view tier) {
  std::optional<json::Value> stored;
  if (auto ws = config::load_workspace(config::store_for(root)); ws) stored = ws->ai.tiers;
  const auto table = tiers::tiers_in_force(stored);
  const auto it = table.find(std::string(tier));
  return it == table.end() ? std::string() : it->second.model;
}

std::string light_tier_model(const fs::path& root) {
  std::string model = scan_tier_model(root, "light");
  if (model.empty()) model = "haiku-5.5";
  return model;
}

// Prepares the parts of a job that don't depend on the mode; the models and the spend gate are
// added afterwards by attach_scan_models.
Result<ScanJob> application_job(const fs::path& root, std::string_view application_id) {
  auto sources = application_sources(root, application_id);
  if (!sources) return fail(sources.error().message);
  ScanJob job;
  job.project_id = std::string(application_id);
  job.application_name = std::string(application_id);
  job.sources = std::move(*sources);
  // The callback holds its own copies of the root and the id, because the job can outlive the
  // arguments and application_id is only a view.
  job.save = [root, app = std::string(application_id)](const json::Value& g) { return save_to_service(root, app, g); };
  // Comes after project_id and sources are set, since the prefixes are worked out from both.
  attach_feature_tree(job, root);
  return job;
}

// Modes other than "light" return at once and leave the job's models and gate as they were. On an
// error the job may be partly filled, so a caller should drop it, as start_application_scan does.
Status attach_scan_models(ScanJob& job, const Opts& opts, const std::string& tier_model,
                          const std::string& pass_tier_model, SpendGate spend_gate,
                          const std::function<void()>& before_real) {
  if (opts.mode != "light") return {};
  // Runs before_real just ahead of making a real client, so a fake model doesn't trigger it. It is
  // held by reference, which holds up because this function uses the lambda only before it
  // returns.
  const auto real = [app = job.project_id, &before_real](const std::string& id) {
    if (before_real) before_real();
    return model::anthropic_client_for(id, app);
  };
  auto m = model::client_for_tier(tier_model, real);
  if (!m) return fail(m.error().message);
  job.model = *m;
  // A separate pass model is set only when its tier names a different one; otherwise pass_model
  // stays untouched.
  if (!pass_tier_model.empty() && pass_tier_model != tier_model) {
    auto p = model::client_for_tier(pass_tier_model, real);
    if (!p) return fail(p.error().message);
    job.pass_model = *p;
  }
  // The machine's daily spend cap stops a model scan before its next call.
  job.spend_gate = spend_gate ? std::move(spend_gate) : SpendGate([]() -> std::optional<std::string> {
    auto refusal = spend::check_caps(std::nullopt, std::nullopt, spend::today());
    if (refusal && *refusal) return (*refusal)->message;
    return std::nullopt;
  });
  return {};
}

Result<ScanRecord> start_application_scan(const fs::path& root, std::string_view application_id, Opts opts,
                                          const std::string& tier_model, std::string by, json::Value estimate,
                                          SpendGate spend_gate, const std::string& pass_tier_model) {
  auto job = application_job(root, application_id);
  if (!job) return fail(job.error().message);
  job->estimate = std::move(estimate);
  // The options are only read here and are moved away in the call to start, so this step has to
  // come first.
  if (auto ok = attach_scan_models(*job, opts, tier_model, pass_tier_model, std::move(spend_gate)); !ok)
    return fail(ok.error().message);
  return start(std::move(*job), std::move(opts), std::move(by));
}

}  // namespace rez::driver
