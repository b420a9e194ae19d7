#pragma once
// A project's binding to a tenant of the hosted AI service: provisioned,
// adopted or patched through PUT /api/ai/projects/:id and kept in the
// project document under `ai`; a new tenant's secret app key goes to the
// vault and to the repository's .dev.vars (kept out of git).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai_service/client.hpp"
#include "base/json/record_fwd.hpp"

namespace rez::ai_service {

struct AiBudgetPatch {
  json::Patch<double> monthly_usd, per_user_daily_usd;
  static const json::Record<AiBudgetPatch>& json_record();
};

struct ProjectAiPatch {
  std::optional<std::string> tenant_id, mode, model;
  std::optional<std::vector<std::string>> agents;
  std::optional<AiBudgetPatch> budget;
  static const json::Record<ProjectAiPatch>& json_record();
};

json::Value budget_patch_json(const AiBudgetPatch& b);

AiAnswer bind_project(const std::filesystem::path& root, const std::string& id, const ProjectAiPatch& patch);
AiAnswer project_card(const std::filesystem::path& root, const std::string& id);

// The .dev.vars text with the secret key's line set (CRLF read as LF).
std::string dev_vars_with_key(std::string_view text, std::string_view key);
// The secret app key of a new tenant: minted, written to .dev.vars, kept
// in the vault; the notes of what went wrong.
std::vector<std::string> mint_secret_app_key(const std::string& project_id, const std::optional<std::string>& repo,
                                             const AiServiceAccess& access, const std::string& tenant_id);

}  // namespace rez::ai_service
