#pragma once
// The client of the Dodezidov memory engine: its settings block and master
// switch, where its address and tenant key come from, the bank a call lands
// in, one HTTP call with the key as a bearer token, the daily cost gate of
// the calls that cost model money, and the file transfers. Every answer,
// delivered or refused, is a status with a JSON body, so the routes pass
// the engine's answer on unchanged.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "project/config/workspace.hpp"

namespace rez::dodezidov {

namespace fs = std::filesystem;

// ---- settings, key and health ----------------------------------------------

// The workspace's `dodezidov` block (defaults when it has none or cannot be
// loaded); stores its `enabled` into the process's master switch.
config::DodezidovSettings settings_from_workspace(const fs::path& root);
// The master switch, or true when DODEZIDOV_API_KEY is set.
bool enabled();
// Sets the process's master switch.
void set_switch(bool on);
// Told of each switch the person makes (the service supervisor watches the
// engine while it is on); given by the composition.
void set_switch_listener(std::function<void(bool on)> listener);
void switched(bool on);
// The variable trimmed; none when unset, not UTF-8 or blank.
std::optional<std::string> env_value(const char* name);
// A value the vault keeps under the service "dodezidov"; none while
// REZ_DODEZIDOV_IGNORE_VAULT is "1", and none while this machine has no vault.
std::optional<std::string> vault_value(std::string_view name);
std::optional<std::string> tenant_key();
// DODEZIDOV_API_URL, else the vault's "url", else the managed service's API
// port on 127.0.0.1; without trailing '/'.
std::string api_url();
// Whether engine calls are worth making now (5 s cache of the probe).
bool is_up_cached();

// A status with a JSON body: what every engine call and route answers.
struct Reply {
  std::uint16_t status = 200;
  json::Value body;
};

// {"error": message} with known vault values hidden.
Reply error_json(std::uint16_t status, std::string_view message);
// 412: no tenant key.
Reply not_configured();
// 412: the master switch is off.
Reply disabled_answer();
inline constexpr const char* kDisabledMessage = "Dodezidov is disabled \u2014 enable it in Settings \u25b8 Services";
// The status route's answer while switched on.
json::Value status_answer(bool enabled);
// The status route's answer while switched off.
json::Value disabled_status();

// Writes `enabled` of the workspace's block (made with its defaults when
// missing) in one locked edit of the workspace document.
Status set_enabled(const fs::path& root, bool on);
// Takes the pending sweep of the projects off, when the block is there; in
// the same locked edit.
Status clear_sweep_pending(const fs::path& root);

// ---- banks -----------------------------------------------------------------

inline constexpr const char* kNoBank =
    "no bank given, and no projectId to derive one from \u2014 pass projectId, bank, or scope:'global'";
// bound_bank: the `memoryBank` of a project's document, none when the
// project does not load or has none.
using BoundBank = std::function<std::optional<std::string>(const std::string& project_id)>;
Result<std::string> resolve_bank(const BoundBank& bound_bank, const std::optional<std::string>& project_id,
                                              const std::optional<std::string>& scope,
                                              const std::optional<std::string>& bank);

// ---- client and cost gate --------------------------------------------------

// ASCII letters, digits and "-._~" kept; every other byte as %XX.
std::string percent_encode(std::string_view text);
// The path and "?query" when the query is not empty.
std::string with_query(std::string_view path, std::optional<std::string_view> query);
// The method name as it goes out: a token, else GET.
std::string map_method(std::string_view method);
// POST to reflect, mental-models, or mental-models/.../refresh.
bool is_cost_gated(std::string_view method, std::string_view rest);

// One call to the engine: the base address followed by `path` (with its
// query). Delivered answers carry the engine's status; refusals 412 or 502.
Reply call(std::string_view method, std::string_view path, const std::optional<json::Value>& body);

// Engine calls made on this thread while it lives end by `until`: each
// call's time limits are cut to what is left of it, and a call asked for
// once it has passed fails at once with the 502 sentence. Scopes nest; the
// one before is back when it ends.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::steady_clock::time_point until);
  ~CallDeadline();
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> before_;
};

// Passes (and counts) a cost-gated call, or the 429 refusal.
std::optional<Reply> cost_gate(const fs::path& root);
// The gate's file in the per-user configuration folder.
fs::path cost_gate_path();

// ---- file transfers --------------------------------------------------------

// The part's content type by the file's extension.
std::string_view content_type_of(const fs::path& file);
// The engine path of a retained file and of an import.
std::string retain_path(std::string_view bank, const std::vector<std::string>& tags,
                        const std::optional<std::string>& document_id);
std::string import_path(std::string_view bank, const std::optional<std::string>& mode);
std::string export_query(bool history, bool config);

// POSTs the file at `file` as a one-part form under `field`.
Reply upload_file(std::string_view path, std::string_view field, const fs::path& file);
// Asks the engine to export the bank; zip bytes become an asset of the project.
Reply export_to_project(const fs::path& root, std::string_view bank, std::string_view project_id, bool history,
                        bool config);

// ---- operations -------------------------------------------------------------

// DELETE of a bank's document; a document that is not there counts as
// deleted. The error: "delete document <id>: ...".
Result<void> delete_document(std::string_view bank, std::string_view document_id);
// Replaces the document: the old copy deleted, the bank's extraction mode
// set, the item retained; the engine's answer, or the error sentence.
Result<json::Value> retain_document(std::string_view bank, std::string_view document_id,
                                                 std::string_view content, std::string_view context,
                                                 const std::vector<std::string>& tags,
                                                 const std::optional<std::string>& occurred_at,
                                                 std::string_view extraction_mode);

// Memories of a bank for a question; none when the engine is not usable or
// the call fails, else the results (possibly none).
std::optional<json::Array> recall(std::string_view bank, std::string_view query, std::string_view budget,
                                  std::uint32_t max_tokens, const std::optional<std::vector<std::string>>& types,
                                  std::optional<float> min_score);
// REZ_DODEZIDOV_BRIEFING_MODELS_FILE, else dodezidov-briefing-models.json
// of the configuration folder.
fs::path briefing_models_path();
std::map<std::string, std::string> load_briefing_models();
void save_briefing_model(std::string_view bank, std::string_view model_id);
// The text of a bank's mental model ("content", else "answer"), or none.
std::optional<std::string> mental_model_content(std::string_view bank, std::string_view model_id);
inline constexpr const char* kBriefingQuestion =
    "What are this project's key decisions, gotchas, preferences, and current state?";
// The bank's briefing, creating its mental model once (through the cost
// gate) when none is known.
std::optional<std::string> briefing(const fs::path& root, std::string_view bank);
std::optional<std::string> cached_briefing(std::string_view bank);

// Adds the engine's MCP server ("dodezidov", the base and "/mcp/", http,
// its Authorization header a vault reference to the tenant key) to the
// catalogue: 200 {"registered"}, 400 the catalogue's refusal, 412 no key,
// 503 when no catalogue writer is installed.
Reply register_mcp(const fs::path& root);

// The MCP servers catalogue's writer for the engine's own entry (the seats'
// materializer keeps the catalogue; the composition installs it): adds or
// replaces the data-plane entry `id` of `root`, giving the stored entry or
// the refusal's sentence. Without one register_mcp answers 503.
struct McpEntry {
  std::string id;
  std::optional<std::string> url;
  std::string transport;
};
using McpEntryWriter =
    std::function<Result<McpEntry>(const fs::path& root, std::string_view id, std::string_view url,
                                   std::string_view transport, const std::map<std::string, std::string>& headers)>;
void set_mcp_entry_writer(McpEntryWriter writer);

// A file a caller who is not the person may send: a regular file whose real
// path lies inside the projects root and outside every `.rez` folder; else
// the 403 sentence.
std::optional<std::string> agent_path_refusal(const fs::path& root, const fs::path& file);

}  // namespace rez::dodezidov
