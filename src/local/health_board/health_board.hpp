#pragma once
// The health light's list: one row per local service, tool and account the
// workbench depends on, each with a level, a state, a sentence and the fix
// a button or an agent applies. The rows are decided here from readings the
// owners give (the decisions are plain functions of those readings); the
// readings this floor cannot make itself come through the Sources hooks the
// composition fills.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::health_board {

inline constexpr std::string_view kNodeDownloadSite = "https://nodejs.org/en/download";

// ---- the row and its fix

// {label, method, path}.
json::Value action(std::string_view label, std::string_view method, std::string_view path);
// The "Check again" fix: GET /api/health/services?fresh=1.
json::Value check_again();
// {id, name, purpose, level, state, message, fix, tool}; a tool of none is null.
json::Value check_item(std::string_view id, std::string_view name, std::string_view purpose, std::string_view level,
                       std::string_view state, std::string_view message, json::Value fix = nullptr,
                       std::optional<std::string> tool = std::nullopt);

// {light, crucialProblems, optionalProblems, checkedAt, items}.
json::Value finish(json::Array items, std::string checked_at);

// ---- the supervisor's report of a service

struct SupervisorReport {
  std::string state;  // "failed", "starting", "up" or another
  std::string message;
  json::Value fix;
  bool restarted = false;
};
// The row changed by the report (unchanged without one, or for a row that
// is "ok" or "off"); ack is told the row's id when an "up" report with the
// restarted flag was shown.
json::Value apply_supervisor_report(json::Value row, const std::optional<SupervisorReport>& report,
                                    const std::function<void(std::string_view id)>& ack = {});

// ---- the tools this copy carries

struct ToolsCopyStatus {
  std::optional<std::string> error;  // the last copy's failure
  bool carried = false;              // a carried tools folder exists beside the program
};
std::string tools_copy_sentence(const ToolsCopyStatus& s);
// Crucial, "problem", the reason, one blank and the sentence; no fix, no tool.
json::Value tools_missing_item(std::string_view id, std::string_view name, std::string_view purpose,
                               std::string_view reason, const ToolsCopyStatus& s);

// ---- the rows, each from its owner's reading

struct LoopRow {
  std::string name;
  std::string state;  // the registry's state word
};
json::Value kivd_row(bool all_ok, const std::vector<LoopRow>& rows);
json::Value zavava_row(const std::optional<std::string>& old_store_reason, const json::Value& status,
                       const ToolsCopyStatus& tools);
// The daemon's status, or why its paths cannot be worked out.
json::Value zuzaro_row(const Result<json::Value>& status, const ToolsCopyStatus& tools);
json::Value vault_row(const json::Value& status);

struct AccountReading {
  bool session = false;  // a sign-in session is saved in the keyring
  // The cloud's refusal record of this very session: its HTTP status and
  // how many times in a row.
  std::optional<std::pair<std::uint16_t, std::uint64_t>> refusal;
};
json::Value account_row(const AccountReading& a);

struct EmbedderReading {
  std::optional<std::string> remote_endpoint;
  bool embed = false;  // embeddings switched on in the knowledge settings
};
json::Value embedder_row(const EmbedderReading& e);
// `status` is the Dodezidov service reading (none: it cannot be read).
json::Value memory_row(bool dodezidov_on, const std::optional<json::Value>& status);

// The outcome of `node --version`: the program and its first line, or the error.
using NodeCheck = Result<std::pair<std::string, std::string>>;
// The MCP script's outcome: its version line, an error, or the script missing.
struct McpCheck {
  enum class Kind : std::uint8_t { Version, Error, Missing } kind = Kind::Missing;
  std::string text;
};
// "Install Node.js 22.19 or newer (the LTS) from … Then restart REZ."
std::string node_hint();
// Whether a `--version` line reads as 22.19 or newer.
bool node_new_enough(std::string_view line);
json::Value node_row(const NodeCheck& n);
json::Value mcp_row(const McpCheck& m, bool node_ok, const std::filesystem::path& tools, const ToolsCopyStatus& t);
json::Value tool_file_row(std::string_view id, const std::filesystem::path& tools, bool present,
                          const ToolsCopyStatus& t);

// One catalogue service: its entry and its reading.
struct ServiceRowInput {
  json::Value entry;                  // the catalogue entry (id, name, description, requiresDocker)
  std::optional<json::Value> status;  // none: it cannot be read (no row)
};
// The rows, in catalogue order; the names of installed services that need
// Docker are appended to `need_docker`.
json::Array service_rows(const std::vector<ServiceRowInput>& services, const std::vector<std::string>& project_services,
                         std::vector<std::string>& need_docker);
// None when no installed service needs Docker.
std::optional<json::Value> docker_row(const std::vector<std::string>& need_docker, bool docker_answers);

struct GraphifyReading {
  bool installed = false;
  bool python_present = true;
  std::string installed_version;
  std::string pinned_version;
};
json::Value graphify_row(const GraphifyReading& g);
inline constexpr std::string_view kRazudPin = "0.16.0";
json::Value razud_row(const std::optional<std::string>& installed_version, bool npm_found);

// One kind of the providers overview as a row; none for a kind without an
// active implementation that is listed, or one that is only planned.
std::optional<json::Value> provider_row(const json::Value& kind);

// ---- the probes

// Runs `node` with the arguments, found on path_value, under the limit in
// its own process group (ended and reaped at the limit): the program's path
// and the first line of its trimmed output, or the sentence of what went wrong.
NodeCheck run_node(const std::vector<std::string>& args, std::string_view path_value, std::chrono::nanoseconds limit);

// The process-wide counter every start, stop or install of a managed local
// service advances, once when it begins and once when it ends.
std::uint64_t services_generation();
void advance_services_generation();

struct ServiceReadingHooks {
  std::function<bool(std::string_view id)> is_enabled;                   // none: enabled
  std::function<std::optional<json::Value>(std::string_view id)> read;  // none: no reading
};
// A managed service's reading as JSON: the fixed object of a switched-off
// one; "supabase" and "dodezidov" kept two minutes per generation unless
// fresh; any other read anew.
std::optional<json::Value> service_reading(std::string_view id, std::string_view name, bool fresh,
                                           const ServiceReadingHooks& hooks);
// Forgets the node, MCP and service caches (tests).
void forget_caches();

// ---- what the board reads from other floors

struct Sources {
  std::function<std::optional<std::string>()> old_store_reason;
  std::function<json::Value(const std::filesystem::path& root)> zavava_status;
  std::function<Result<json::Value>(const std::filesystem::path& root)> zuzaro_status;
  std::function<json::Value()> vault_status;
  std::function<AccountReading(bool fresh)> account;
  std::function<EmbedderReading(const std::filesystem::path& root)> embedder;
  std::function<bool(const std::filesystem::path& root)> dodezidov_on;
  std::function<std::vector<json::Value>()> catalogue;  // the entries in catalogue order
  ServiceReadingHooks services;
  std::function<std::vector<std::string>(const std::filesystem::path& root, std::string_view project)>
      project_services;
  std::function<bool()> docker_available;
  std::function<GraphifyReading()> graphify;
  std::function<std::optional<std::string>()> razud_version;
  std::function<json::Value()> providers_overview;  // {kinds: […]}
  std::function<std::optional<SupervisorReport>(std::string_view id)> supervisor_report;
  std::function<void(std::string_view id)> supervisor_ack;
  std::function<ToolsCopyStatus()> tools_copy;
  std::function<std::string()> fresh_path;
  std::function<std::filesystem::path()> tools_dir;
};
// Fills the hooks given; the others keep what they were.
void set_sources(Sources s);

// The whole board. Blocks (children, files, local services): a blocking
// thread only. Never fails: every failure is a row.
json::Value build(const state::ControlPlaneState& st, const std::optional<std::string>& project, bool fresh);
// build with the thread's document format set to its default while the
// call runs, when it was not set.
json::Value build_in_default_format(const state::ControlPlaneState& st, const std::optional<std::string>& project,
                                    bool fresh);

}  // namespace rez::health_board
