#include "app_scan/driver/command.hpp"

#include <chrono>

#include "ai/ai_gateway_routes/listener.hpp"
#include "base/json/record.hpp"

namespace rez::driver {

namespace {

// How long the command waits for its gateway to listen before its calls go
// directly instead.
constexpr std::chrono::milliseconds kGatewayWait{3000};

}  // namespace

Result<json::Value> run_to_end(const std::filesystem::path& root, std::string_view application_id, Opts opts,
                               const std::string& tier_model, const std::filesystem::path& data_home) {
  if (opts.budget.empty()) opts.budget = "economy";
  opts.max_cost_usd = cost_limit(opts);
  auto job = application_job(root, application_id);
  if (!job) return fail(job.error().message);
  job->dir = data_home.empty() ? scan_files::state_dir(job->project_id)
                              : scan_files::state_dir_in(data_home, job->project_id);
  job->scan_id = scan_files::new_scan_id();
  // Started once the first real client is made, the gateway serves until
  // the process's stop signal, as the service's does.
  bool served = false;
  const auto serve = [&] {
    if (served) return;
    served = true;
    (void)ai_gateway_routes::serve_service_calls(nullptr, kGatewayWait);
  };
  if (auto ok = attach_scan_models(*job, opts, tier_model, {}, {}, serve); !ok) {
    // The scan still runs and ends with the model's sentence, as the service's would.
    JobResult r;
    r.outcome.text = ok.error().message;
    r.dir = job->dir;
    finish(*job, opts, r);
    return json::Value(json::Object{{"state", "failed"}, {"error", ok.error().message}, {"counts", nullptr},
                                    {"generation", nullptr}, {"report", nullptr}, {"warnings", json::Array{}},
                                    {"spend", json::to_value(r.spend)}});
  }
  const auto r = run_job(*job, opts);
  finish(*job, opts, r);
  const auto& o = r.outcome;
  json::Array warnings;
  for (const auto& w : r.warnings) warnings.emplace_back(w);
  std::optional<std::uint64_t> current = o.saved ? saved_generation(*o.saved) : std::nullopt;
  if (!current) current = scan_files::read_state(job->dir / "state.json").generation;
  return json::Value(json::Object{
      {"state", std::string(state_word(o.state))},
      {"error", o.state == Outcome::State::Done || o.text.empty() ? json::Value(nullptr) : json::Value(o.text)},
      {"counts", o.counts},
      {"generation", current ? json::Value(*current) : json::Value(nullptr)},
      {"report", o.report},
      {"warnings", std::move(warnings)},
      {"spend", json::to_value(r.spend)}});
}

}  // namespace rez::driver
