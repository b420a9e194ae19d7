#pragma once
// Which code engine applies to a project and why, and the Razud build's
// preparation and start.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "zid/embed/settings.hpp"

namespace rez::code_api {

inline constexpr std::string_view kNoDeepKey =
    "deep build requested but no deep-summary key is configured \u2014 set one in Admin \u2192 AI \u2192 Knowledge, or "
    "this project's own kg.deepKeyRef";

// The project's own kg.deepKeyRef, else the workspace's Razud one.
std::optional<std::string> deep_key_ref(const json::Value& project_meta, const embed::KgSettings& settings);

// The project status object for its record (meta) and folder.
json::Object code_status(const std::filesystem::path& root, const std::filesystem::path& project_dir,
                         const json::Value& project_meta);

// The decision of engine and reason from Razud's own, the settings and the
// last build.
std::pair<std::string, std::string> decide_engine(const std::string& engine, const std::string& reason,
                                                  bool razud_enabled, const std::optional<std::string>& code_engine,
                                                  std::optional<std::uint64_t> files, std::uint64_t file_cap,
                                                  const std::optional<json::Value>& last_build, bool wiring_fresh);

// Runs a registered code build job (the build pipeline sets it); unset, the
// job ends in an error that says the pipeline is missing.
using BuildRunner = std::function<void(const std::filesystem::path& root, const std::string& job_id)>;
void set_build_runner(BuildRunner r);
// Refusal sentences of a start, or the job's id; the run goes to the pool.
Result<std::string> start_build(const std::filesystem::path& root, const std::string& project_id,
                                const std::filesystem::path& project_dir, const json::Value& project_meta, bool deep);

// The build of a registered job on the service's own store: the razud
// source's batch applied to <project>/kg, its cursor kept there, the job's
// phases and counts recorded.
void run_code_build(const std::filesystem::path& root, const std::string& job_id, const std::string& project_id,
                    const std::filesystem::path& project_dir, const json::Value& project_meta, bool deep);

// The node a code-map focus or select names: the node id as given, else
// the project's first symbol of that name (exact, else any case) from its
// own store, refused when it lies outside the current scope.
Result<std::string> resolve_map_target(const std::filesystem::path& project_dir, const std::string& project_id,
                                       const std::optional<std::string>& node_id,
                                       const std::optional<std::string>& symbol,
                                       const std::optional<std::string>& scope);

}  // namespace rez::code_api
