#pragma once
// Binding a project's backends: the answers checked against the template's
// binding specs, the env files written in the code folder, `.gitignore`
// kept naming them, the secret keys put into the vault, and the non-secret
// half recorded on the project. Production environment names are refused
// everywhere: no production address or key is ever written.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "ui/templates/bindings.hpp"
#include "ui/templates/project_side.hpp"

namespace rez::templates {

// The answer's field of a placeholder name, trimmed; none when absent or
// blank, and for every other name.
std::optional<std::string> answer_value(const BindingAnswer& a, std::string_view name);
// One answer against its spec: the environment (never a guarded one), the
// keys (never a production key), a cloud answer's named environment, the
// publishable key and the project reference.
std::optional<std::string> check_binding_answer(const BindingSpec& spec, const BindingAnswer& a);
// An env-file value as written: as it is when plain, else single-quoted.
Result<std::string> quote_env_value(std::string_view var, std::string_view value);

struct AppliedBindings {
  std::vector<project::ProjectBinding> bindings;  // one per answered spec, in spec order
  json::Array written;                            // {file, vars} per env file written
};
// The answers applied to the folder, spec by spec: env files, .gitignore,
// vault and the records; warnings appended.
Result<AppliedBindings> apply_bindings(std::string_view project_id, const std::filesystem::path& folder,
                                       const std::vector<BindingSpec>& specs, const std::vector<BindingAnswer>& answers,
                                       const std::vector<project::ProjectBinding>& current,
                                       std::vector<std::string>& warnings);
// The names removed from the block's file, sorted.
Result<std::vector<std::string>> remove_env_vars(const std::filesystem::path& folder, const BindingEnv& env,
                                                 const std::vector<std::string>& names);

// The data plane of the MCP server catalogue, which stands above this
// floor: the composition hands in its add and remove.
struct McpDataPlane {
  std::function<Status(const std::filesystem::path& root, std::string_view id, std::string_view url)> add;
  std::function<Status(const std::filesystem::path& root, std::string_view id)> remove;
};
void set_mcp_data_plane(McpDataPlane plane);

// The project's hosted Supabase MCP entry kept in line with its bindings:
// the one a development cloud binding asks for written and named in `mcp`
// (sorted), stale ones dropped from it and, once no other project lists
// them, from the catalogue. Never fails; the warnings.
std::vector<std::string> write_hosted_supabase_entry(const std::filesystem::path& root, std::string_view id,
                                                     const std::vector<project::ProjectBinding>& bindings,
                                                     std::vector<std::string>& mcp);

// A staging environment: neither "local" nor a guarded production name.
bool is_staging_env(std::string_view env);

}  // namespace rez::templates
