#pragma once
// The account's Workers and the Workers index. The list is the account's
// scripts with their routes, custom domains, addresses and deployed
// settings, its workers.dev subdomain and dispatch namespaces; the index
// joins every non-archived project's Worker folders (and the settings
// functions folder's) to those scripts by name. Both are kept 60 s, per
// account and token (the index also per projects root); a change to a
// Worker empties both. Blocking: Cloudflare requests and folder walks.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "providers/cloudflare/client.hpp"

namespace rez::cloudflare {

inline constexpr std::string_view kWorkersDevDomain = "workers.dev";
inline constexpr std::string_view kDashboardBase = "https://dash.cloudflare.com";

// True only for the exact texts "true" and "1".
bool flag_value(const std::optional<std::string>& v);

// {subdomain, scripts, dispatch}; 412 without credentials, Cloudflare's
// refusal of the script list as it came.
Result<json::Value, ErrorAnswer> list_workers(bool fresh);

// What the account's script list came to: its scripts and "ok"; none and
// "unconfigured" without credentials (412); none, "error" and the refusal's
// `error` (known values hidden; "the Cloudflare account call failed" when
// it has none) otherwise.
struct ScriptsView {
  json::Array scripts;
  std::string state;
  std::optional<std::string> detail;
};
ScriptsView scripts_view(const Result<json::Value, ErrorAnswer>& listed);
inline ScriptsView account_status(const Result<json::Value, ErrorAnswer>& listed) { return scripts_view(listed); }

// The index {projects, generic, byName, unlinked, errors, account[,
// accountError]} of the projects under `projects_root`; served without a
// Cloudflare account too (account "unconfigured" or "error"). This is the
// call other modules read the index through.
Result<json::Value, ErrorAnswer> workers_index(const std::filesystem::path& projects_root, bool fresh);

// One project's Worker folders (with its child projects' claims), each
// joined by name to the account's scripts; Cloudflare unconfigured or
// failing answers them undeployed. 404 "no such project: <id>".
Result<json::Value, ErrorAnswer> project_workers(const std::filesystem::path& projects_root, std::string_view id);

// Empties the list cache, then the index cache.
void invalidate_worker_caches();

// Pieces of the list, for the routes and tests.
json::Array script_rows(const json::Value& result);
inline json::Array list_worker_scripts(const json::Value& result) { return script_rows(result); }
void enrich_script(json::Object& row, const std::optional<std::string>& subdomain, const json::Value& settings,
                   bool enabled, const json::Object& domains, const json::Object& routes);
// The first script row named exactly `name`, none when there is none.
std::optional<json::Value> find_script_row(const json::Value& list, std::string_view name);

// A name a script of the account or a Worker folder the index knows uses.
Result<bool, ErrorAnswer> worker_name_taken(const std::filesystem::path& projects_root, std::string_view name);

enum class Deletion { Deleted, NotFound };
// DELETE <account>/workers/scripts/<name>?force=true (or the dispatch
// namespace's script); Cloudflare's "no such script" is NotFound.
Result<Deletion, ErrorAnswer> delete_script(const Client& c, std::string_view name,
                                            const std::optional<std::string>& dispatch);

// Free text as a Worker name: a-z, 0-9 and single '-', starting with a
// letter, at most 63 characters ("function" for nothing usable).
std::string worker_slug(std::string_view text);

}  // namespace rez::cloudflare
