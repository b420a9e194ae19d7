#include "seats/materialize/terminal_start.hpp"

#include <vector>

#include "automations/n8n/secrets.hpp"
#include "base/json/write.hpp"
#include "seats/materialize/agy.hpp"
#include "seats/session_start/session_start.hpp"
#include "service/logs/logs.hpp"

namespace rez::materialize {

namespace {

// The folder the session's files go in: none for the reserved scopes.
std::optional<std::filesystem::path> terminal_session_folder(const std::optional<std::string>& project,
                                                             const std::optional<std::string>& folder) {
  if (project && *project == "__global__") return std::nullopt;
  return session_folder(project, folder);
}

void add_vault_values(const agy::AgyOutcome& outcome, const std::string& project, pty::SpawnSpec& spec) {
  if (outcome.vault_refs.empty()) return;
  auto answered = session_start::run_bounded(outcome.vault_refs, session_start::kVaultWait, project);
  if (!answered) return;  // run_bounded logged the wait
  if (!*answered) {
    logs::info_with_details("session-start", "agy vault: " + answered->error().message);
    return;
  }
  for (auto& [name, value] : (*answered)->env) spec.env[name] = std::move(value);
  for (const auto& problem : (*answered)->problems) logs::info_with_details("session-start", "agy vault: " + problem);
}

}  // namespace

void terminal_session_start(const std::filesystem::path& root, const std::optional<std::string>& project,
                            const std::optional<std::string>& folder, const std::optional<std::string>& agent,
                            pty::SpawnSpec& spec) {
  if (!spec.program) return;
  std::optional<std::string_view> hint;
  if (agent && (*agent == "claude" || *agent == "codex")) hint = *agent;
  const auto kind = launch::agent_kind(*spec.program, hint);
  if (!kind) return;
  // n8n's address and the agents' narrower key and MCP token, when held, as
  // a seat's agent gets them (never the service's own key).
  for (auto& [k, v] : n8n::child_env()) spec.env[k] = std::move(v);
  const auto session = terminal_session_folder(project, folder);
  // A folder whose servers file runs REZ's servers otherwise is not the
  // session's folder for its catalogue, so it is not trusted for them.
  std::optional<std::filesystem::path> catalogued = session;
  if (*kind == "agy" && session)
    if (const auto differing = agy::server_conflicts(root, *session); !differing.empty()) {
      std::string names;
      for (const auto& n : differing) names += (names.empty() ? "" : ", ") + n;
      logs::info_with_details("session-start", "agy: " + session->string() + " defines " + names +
                                                   " differently from REZ's definition; the folder is not added to "
                                                   "Antigravity's trusted folders");
      catalogued.reset();
    }
  logs::info_with_details("session-start",
                          session_start::catalogue_line(session_start::catalogue(*kind, project, catalogued, spec.env)));
  if (*kind != "agy" || !project || !session) return;
  auto outcome = agy::prepare_at_start(root, *project, *session, {root});
  if (!outcome) return;  // session starts switched off, or a folder it may not write in
  logs::info_with_details("session-start",
                          "agy files in " + session->string() + ": " + json::write(agy::outcome_json(*outcome)));
  add_vault_values(*outcome, *project, spec);
}

}  // namespace rez::materialize
