// Reading the values of an agent's vault references, for the environment
// its servers start with. No value is logged here.
#include <vector>

#include "secrets/openbao/openbao.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"
#include "secrets/vault_refs/vault_refs.hpp"
#include "service/logs/logs.hpp"

namespace rez::vault_refs {

namespace {

// The reference's text without its "${vault:" ... "}" or "vault:" wrapping.
std::string_view unwrap_ref(std::string_view written) {
  // Nine characters go with the wrapping, eight in front and the closing brace: "${vault:a}" has
  // 10, so substr(8, 1) leaves "a". Text with neither form comes back unchanged, and parse then
  // judges it.
  if (written.starts_with("${vault:") && written.ends_with("}")) return written.substr(8, written.size() - 9);
  if (written.starts_with("vault:")) return written.substr(6);
  return written;
}

// Empty parts are kept: "a//b" gives three parts and an empty path gives one empty part. The
// callers tell path kinds apart by the exact count, so dropping empties would let a malformed path
// pass as a shorter one.
std::vector<std::string> path_parts(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t from = 0;;) {
    const auto slash = path.find('/', from);
    out.emplace_back(path.substr(from, slash == std::string_view::npos ? path.npos : slash - from));
    if (slash == std::string_view::npos) return out;
    from = slash + 1;
  }
}

// One field of a KV v2 secret on OpenBao: none when the server has no such
// secret or the secret no such field.
Result<std::optional<std::string>> read_openbao(const openbao::OpenBaoClient& c, const VaultRef& r) {
  std::vector<std::string> segments{"v1", c.contract().mount, "data"};
  for (auto& p : path_parts(r.path)) segments.push_back(std::move(p));
  auto a = c.send_authed("GET", segments, std::nullopt);
  if (!a) return std::unexpected(a.error());
  // Tested ahead of check_status so that a missing secret becomes an empty optional, which the
  // caller words as "does not exist", while other failing statuses stay errors.
  if (a->status == 404) return std::optional<std::string>();
  auto body = c.check_status("reading " + display(r), *a);
  if (!body) return std::unexpected(body.error());
  // KV v2 nests the fields twice, as in {"data":{"data":{"value":"x"}}}. A level that is absent or
  // no object, or a field that is no string, counts as not found.
  const auto* outer = body->find("data");
  const auto* data = outer && outer->is_object() ? outer->find("data") : nullptr;
  const auto* field = data && data->is_object() ? data->find(r.field) : nullptr;
  if (!field || !field->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(field->as_string());
}

// The project a projects/<id>/... path belongs to.
std::optional<std::string> project_of(const VaultRef& r) {
  // The id is all that is needed here, so two parts are enough; path length is judged elsewhere.
  // Global, machine and test paths give none and so belong to no project.
  const auto parts = path_parts(r.path);
  if (parts.size() < 2 || parts[0] != "projects") return std::nullopt;
  return parts[1];
}

// One reference's value from the active back end, or why it cannot be given.
Result<std::string> read_active(const VaultRef& r) {
  // Asked for anew with each reference, and held as a shared pointer so that a back end replaced
  // meanwhile lives until this read ends.
  const auto backend = vault::current_backend();
  if (auto why = backend->unavailable_reason()) return fail(*why);
  if (const auto client = backend->as_openbao()) {
    auto got = read_openbao(*client, r);
    if (!got) return std::unexpected(got.error());
    if (!*got) return fail(display(r) + " does not exist in the vault (or has no '" + r.field + "' field)");
    return std::move(**got);
  }
  // The local file takes exact lengths only: global/<service>/<name> has 3 parts with the service
  // at index 1, projects/<id>/<service>/<name> has 4 with it at index 2. Machine and test paths,
  // longer paths, and fields other than "value" are refused with a sentence naming the back end
  // they need.
  const auto parts = path_parts(r.path);
  const bool global = parts.size() == 3 && parts[0] == "global";
  const bool project = parts.size() == 4 && parts[0] == "projects";
  if (!(global || project) || r.field != "value")
    return fail(display(r) + " needs the OpenBao backend \u2014 the local vault only holds global/ and projects/ entries");
  const std::size_t at = project ? 2 : 1;
  auto entry = vault::find_entry(project ? std::optional<std::string>(parts[1]) : std::nullopt, parts[at], parts[at + 1]);
  if (!entry) return fail(display(r) + " does not exist in the vault");
  return vault::reveal_value(*entry);
}

}  // namespace

// One bad reference never stops the rest: it adds a sentence to problems and leaves its variable
// out of env, so a caller has to look at both.
AgentValues resolve_values(const NameMap& refs, const std::optional<std::string>& project) {
  AgentValues out;
  for (const auto& [name, r] : refs) {
    // Decided from the path before any read, so another project's value is never fetched. An agent
    // without a project gets no projects/ reference at all.
    if (const auto owner = project_of(r); owner && (!project || *owner != *project)) {
      out.problems.push_back(display(r) + " belongs to project '" + *owner + "', not this agent's \u2014 not resolved into $" +
                             name);
      continue;
    }
    // Only a placeholder, since a Result must hold something; the try or the catch replaces it.
    Result<std::string> value = fail("");
    // An exception from the vault becomes this reference's problem instead of losing the values
    // already resolved.
    try {
      value = read_active(r);
    } catch (const std::exception& e) {
      value = fail(std::string("the vault failed: ") + e.what());
    }
    if (!value) {
      out.problems.push_back(display(r) + " could not be resolved into $" + name + ": " + value.error().message);
      continue;
    }
    // Must come before the value is moved into env below, and ahead of the log entry, which names
    // the reference only.
    vault::remember_secret_value(*value);
    logs::write_entry(logs::Level::Info, logs::kServiceSource, "vault", "\tresolved " + display(r));
    out.env.insert_or_assign(name, std::move(*value));
  }
  return out;
}

// References that do not parse are dropped before resolve_values runs; their sentences are then
// put in front of the ones it reports.
AgentValues resolve_written(const std::map<std::string, std::string>& refs, const std::optional<std::string>& project) {
  NameMap parsed;
  std::vector<std::string> bad;
  for (const auto& [name, written] : refs) {
    auto r = parse(unwrap_ref(written));
    if (!r) {
      bad.push_back(r.error().message);
      continue;
    }
    parsed.insert_or_assign(name, std::move(*r));
  }
  auto out = resolve_values(parsed, project);
  out.problems.insert(out.problems.begin(), bad.begin(), bad.end());
  return out;
}

// Reads by listing one scope, without asking which back end is active. An empty optional means the
// reference names nothing the local file has; an error means that listing or revealing failed.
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
  // With no project set, this filter asks for the global scope, not for every entry.
  auto entries = vault::list_entries(vault::ScopeFilter{project});
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    if (e.service != parts[at] || e.name != parts[at + 1] || e.project != project) continue;
    auto value = vault::reveal_value(e);
    if (!value) return std::unexpected(value.error());
    return std::optional<std::string>(std::move(*value));
  }
  return std::optional<std::string>();
}

// All or nothing, unlike resolve_values: the first reference that does not parse, cannot be read
// or has no value ends the call with an error, and no partial environment is returned. Where
// values come from is up to `read`.
Result<std::map<std::string, std::string>> resolve_for_servers(const std::map<std::string, std::string>& refs,
                                                               const ValueReader& read) {
  std::map<std::string, std::string> env;
  for (const auto& [name, written] : refs) {
    auto r = parse(unwrap_ref(written));
    if (!r) return std::unexpected(r.error());
    auto value = read(*r);
    if (!value) return std::unexpected(value.error());
    // The reader's empty optional is a missing secret or field, which is a failure here because
    // the servers would otherwise start without the variable.
    if (!*value) return fail("vault:" + r->path + " does not exist in the vault (or has no '" + r->field + "' field)");
    env.emplace(name, std::move(**value));
  }
  return env;
}

}  // namespace rez::vault_refs
