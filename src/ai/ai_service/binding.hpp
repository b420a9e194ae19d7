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
// One entry of the `tokens` list of a project template's manifest: the
// member `field` of the JSON file `file` (relative to the repository) that
// the template leaves for a value of the project's own.
struct TemplateToken {
  std::string token, file, field, note;
};

// The files a project's template binds to its tenant: in each file its
// tokens name (in the order of file names), the members "tenantId" and
// "appKey" the tokens name are set to the tenant id and the publishable
// key, and "baseUrl" to the service's address; other members stay and the
// file is written whole, pretty-printed. Tokens of any other field are no
// binding. A file that is missing, outside the repository (absolute, "..",
// a link out) or not a JSON object is skipped with a note, never rebuilt.
// The notes, in the order the problems arose.
std::vector<std::string> bind_template_files(const std::filesystem::path& repo, const std::vector<TemplateToken>& tokens,
                                             const std::string& tenant_id, const std::string& app_key,
                                             const std::string& base_url);

// The secret app key of a new tenant: minted, written to .dev.vars, kept
// in the vault; the template's bound files written beside it (whether or
// not a key came); the notes of what went wrong.
std::vector<std::string> mint_secret_app_key(const std::string& project_id, const std::optional<std::string>& repo,
                                             const AiServiceAccess& access, const std::string& tenant_id,
                                             const std::string& app_key, const std::vector<TemplateToken>& tokens);

}  // namespace rez::ai_service
