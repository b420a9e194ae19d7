#pragma once
// One application scan run to its end on the calling thread, outside the
// service: the developers' command `rezdev app-scan run`.
#include <filesystem>
#include <string>
#include <string_view>

#include "app_scan/driver/driver.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::driver {

// The job the application routes would admit (application_job,
// attach_scan_models), run to its end and finished with its journal's "end"
// event. A light scan's real model calls go through this process's own
// local gateway while the built-in gateway is the active one, on the route
// the service sets for its own calls (the gateway logs them and leaves the
// booking to the scan's meter), else straight to the provider. A model the
// scan cannot have ends the scan failed with its sentence. The answer is
// {state, error, counts, generation, report, warnings, spend}; the failure
// is the sentence of sources that cannot be read. A given data folder takes
// the per-user data folder's place: the scan folder lies under it.
Result<json::Value> run_to_end(const std::filesystem::path& root, std::string_view application_id, Opts opts,
                               const std::string& tier_model, const std::filesystem::path& data_home = {});

}  // namespace rez::driver
