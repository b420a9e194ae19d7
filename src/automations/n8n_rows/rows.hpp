#pragma once
// n8n's workflows as rows of the Automations view, beside the system's own
// automations: each with its triggers in words, its last execution and its
// state, and the connection's state; one workflow's executions in the shape
// of automation runs; a run of one workflow through the n8n action; and the
// secret n8n's production webhooks check. The owner's only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "automations/n8n/client.hpp"
#include "base/json/record_fwd.hpp"

namespace rez::api {
class Routes;
}

namespace rez::n8n_rows {

inline constexpr std::string_view kSecretEntry = "webhook_secret";
inline constexpr std::string_view kSecretHeader = "X-REZ-Webhook-Secret";
inline constexpr std::string_view kSecretCredential = "REZ webhook secret";

// 1 to 64 bytes of ASCII letters, digits, '-' and '_'.
bool is_valid_id(std::string_view id);

// {state, message, version, base, managed, installed, webhookSecret}.
json::Value status_json_full(std::string_view state, std::string_view message, const json::Value& version,
                             bool installed, bool webhook_secret);
// A trigger node in words {kind, detail}: "POST /lead", "every day at
// 08:00", "cron 0 8 * * *"; null for a node that is not a trigger.
json::Value trigger_in_words(std::string_view base, const json::Value& node);

// An evidence text as one line of a run row (500 bytes, vault values hidden).
std::string evidence_lines(std::string_view evidence);

// {rows, connection}; only an n8n answer that says nothing about the
// connection is an error.
n8n::N8nResult<json::Value> rows(const n8n::N8nSecrets& secrets);
// {runs, nextCursor}: the workflow's executions as run rows.
n8n::N8nResult<json::Value> executions(const n8n::N8nSecrets& secrets, std::string_view workflow_id,
                                       std::optional<std::uint64_t> limit, const std::optional<std::string>& cursor,
                                       const std::optional<std::string>& status);
// {made, stored, entry, header, credential, credentialError}; the secret
// itself never.
n8n::N8nResult<json::Value> make_webhook_secret(const n8n::N8nSecrets& secrets, bool replace);

// GET …/rows/:id/executions: a page of the workflow's executions.
struct RowExecutionsQuery {
  std::optional<std::uint64_t> limit;  // the most runs (20 when absent, at most 100)
  std::optional<std::string> cursor;   // n8n's cursor of the next page
  std::optional<std::string> status;   // only executions in this status
  static constexpr bool kQuery = true;
  static const json::Record<RowExecutionsQuery>& json_record();
};

void router(api::Routes& routes);

}  // namespace rez::n8n_rows
