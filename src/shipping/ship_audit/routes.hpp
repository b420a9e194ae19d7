#pragma once
// The shipping checks of a project: GET /api/projects/:id/prod-audit, the
// production-readiness audit read from local evidence, and GET and POST
// /api/projects/:id/canary, the judgement after a deploy and its log.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "shipping/ship_audit/audit.hpp"

namespace rez::api {
class Routes;
}

namespace rez::ship_audit {

struct ProdAuditQuery {
  std::optional<std::string> base;  // the git ref the audit measures from (a tag, say)
  static constexpr bool kQuery = true;
  static const json::Record<ProdAuditQuery>& json_record();
};

// POST /api/projects/:id/canary; every field optional.
struct CanaryBody {
  std::optional<std::uint64_t> maxLcpMs, maxLoadMs, maxTtfbMs, maxRegressionPct;
  std::optional<std::vector<std::string>> services;
  std::optional<std::string> since;
  std::optional<std::string> label;
  static const json::Record<CanaryBody>& json_record();
};

// How a named local service answers now (plain probe, no admin key). The
// services module fills it; without it every id answers "absent".
using ServiceProber = std::function<ServiceProbe(std::string_view id)>;
void set_service_prober(ServiceProber prober);

// The project's canary log: <project folder>/.rez/canary.jsonl.
std::filesystem::path canary_log_path(const std::filesystem::path& project_dir);
// The last 50 runs, newest first; lines that do not parse are left out.
std::vector<json::Value> read_canary_runs(const std::filesystem::path& project_dir);
// The baseline: the `perf` of the newest run whose verdict is "within", when
// it reads as timings; older runs are not looked at.
std::optional<Timings> baseline_of(const std::vector<json::Value>& runs_newest_first);

void router(api::Routes& routes);

}  // namespace rez::ship_audit
