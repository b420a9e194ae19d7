#include "seats/materialize/terminal_start.hpp"

#include <vector>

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

void add_vault_values(const agy::AgyOutcome& outcome, pty::SpawnSpec& spec) {
  if (outcome.vault_names.empty()) return;
  const std::vector<std::string> names(outcome.vault_names.begin(), outcome.vault_names.end());
  auto answered = session_start::run_bounded(names, session_start::kVaultWait);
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
  const auto session = terminal_session_folder(project, folder);
  if (*kind != "agy" || !project || !session) return;
  auto outcome = agy::prepare_at_start(root, *project, *session, {root});
  if (!outcome) return;  // session starts switched off, or a folder it may not write in
  logs::info_with_details("session-start",
                          "agy files in " + session->string() + ": " + json::write(agy::outcome_json(*outcome)));
  add_vault_values(*outcome, spec);
}

}  // namespace rez::materialize
