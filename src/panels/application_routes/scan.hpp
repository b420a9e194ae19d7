#pragma once
// The application scan's plan, its start and the routes that follow a scan.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_scan/driver/driver.hpp"
#include "app_scan/driver/preflight.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "net/http/http.hpp"
#include "project/application/sources.hpp"

namespace rez::api {
class Routes;
}

namespace rez::application_routes {

// The options of the estimate and start routes; any other field, or a value
// of the wrong kind, refuses the body and the route does nothing.
struct ScanBody {
  std::optional<std::string> mode;
  std::optional<bool> confirm;
  std::optional<bool> full;
  std::optional<std::string> budget;
  std::optional<double> max_cost_usd;
  static const json::Record<ScanBody>& json_record();
};

struct ScanPlan {
  json::Value estimate;
  std::string application_id, title, mode, budget, model;
  std::vector<application::EffectiveSource> sources;
  bool incremental = false;
  // Light mode: the listing's gate when the application is large.
  std::optional<driver::ScanGate> gate;
};

// The plan of a scan of the application of project `id`, or the sentence
// why it cannot run. Reads only: records, workspace, sources, scan folder.
Result<ScanPlan> scan_plan(const std::filesystem::path& root, std::string_view id, const ScanBody& body);
// The estimate's figures the job keeps.
json::Value estimate_summary(const ScanPlan& plan);
// None while today's API spend is under the daily cap, else why not.
std::optional<std::string> spend_gate();
// The start: plan, cost gate and confirmation, the graph service, the
// spending line, then the scanner's job; 202 {job} or the refusal.
http::Response start_scan(const std::filesystem::path& root, std::string_view id, const ScanBody& body,
                          const std::optional<driver::Opts>& resume);
void scan_routes(api::Routes& routes);

}  // namespace rez::application_routes
