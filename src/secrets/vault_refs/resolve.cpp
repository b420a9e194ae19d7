// Reading the values of an agent's vault references, for the environment
// its servers start with. No value is logged here.
#include <vector>

#include "secrets/vault/local_file.hpp"
#include "secrets/vault_refs/vault_refs.hpp"

namespace rez::vault_refs {

namespace {

// The reference's text without its "${vault:" ... "}" or "vault:" wrapping.
std::string_view unwrap_ref(std::string_view written) {
  if (written.starts_with("${vault:") && written.ends_with("}")) return written.substr(8, written.size() - 9);
  if (written.starts_with("vault:")) return written.substr(6);
  return written;
}

std::vector<std::string> path_parts(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t from = 0;;) {
    const auto slash = path.find('/', from);
    out.emplace_back(path.substr(from, slash == std::string_view::npos ? path.npos : slash - from));
    if (slash == std::string_view::npos) return out;
    from = slash + 1;
  }
}

}  // namespace

Result<std::optional<std::string>> read_local(const VaultRef& r) {
  const auto parts = path_parts(r.path);
  std::optional<std::string> project;
  std::size_t at = 1;
  if (parts.size() == 4 && parts[0] == "projects") {
    project = parts[1];
    at = 2;
  } else if (!(parts.size() == 3 && parts[0] == "global")) {
    return std::optional<std::string>();  // not a path the local file keeps
  }
  if (r.field != "value") return std::optional<std::string>();
  auto entries = vault::list_entries(project);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    if (e.service != parts[at] || e.name != parts[at + 1] || e.project != project) continue;
    auto value = vault::reveal_value(e);
    if (!value) return std::unexpected(value.error());
    return std::optional<std::string>(std::move(*value));
  }
  return std::optional<std::string>();
}

Result<std::map<std::string, std::string>> resolve_for_servers(const std::map<std::string, std::string>& refs,
                                                               const ValueReader& read) {
  std::map<std::string, std::string> env;
  for (const auto& [name, written] : refs) {
    auto r = parse(unwrap_ref(written));
    if (!r) return std::unexpected(r.error());
    auto value = read(*r);
    if (!value) return std::unexpected(value.error());
    if (!*value) return fail("vault:" + r->path + " does not exist in the vault (or has no '" + r->field + "' field)");
    env.emplace(name, std::move(**value));
  }
  return env;
}

}  // namespace rez::vault_refs
