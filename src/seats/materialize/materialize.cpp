/*
 * Builds the merged list of MCP servers and checks a project's service choices. The list grows in
 * a fixed order: the system's own server, the shipped ones, the person's file, then the data
 * plane's file. Each entry from a file is checked against what has been gathered so far, so the
 * earlier holder of an id keeps it, and a refused entry becomes a warning while loading goes on.
 * The shipped catalogue is parsed once and shared, but every load works on a fresh copy fitted to
 * the machine. The check of service choices stands apart and uses none of this state.
 */
#include "seats/materialize/materialize.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/json_file/json_file.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "seats/materialize/data_plane.hpp"
#include "project/mcp/mcp.hpp"
#include "project/services/services.hpp"
#include "proc/launch/launch.hpp"
#include "repo/targets_file/file.hpp"
#include "files/agent_cli/agent_cli.hpp"

namespace rez::materialize {

const json::Record<ServerDef>& ServerDef::json_record() {
  using T = ServerDef;
  // Built once, on the first call. An entry that leaves out its transport is read as stdio, which
  // load_mcp_servers relies on when it turns command lines away from the data plane. The key
  // "requires" maps to a member of another name because requires is a C++ keyword.
  static const auto r = json::record<T>(
      "ServerDef", json::field("id", &T::id), json::field("transport", &T::transport).defaults_to(std::string("stdio")),
      json::field("command", &T::command).defaulted().skip_if_empty(), json::field("args", &T::args).defaulted().skip_if_empty(),
      json::field("env", &T::env).defaulted().skip_if_empty(), json::field("url", &T::url).defaulted().skip_if_empty(),
      json::field("headers", &T::headers).defaulted().skip_if_empty(), json::field("builtin", &T::builtin).defaulted(),
      json::field("source", &T::source).defaulted(), json::field("requires", &T::requires_program).defaulted().skip_if_empty(),
      json::field("minVersion", &T::min_version).defaulted().skip_if_empty(),
      json::field("unavailable", &T::unavailable).defaulted().skip_if_empty());
  return r;
}

namespace {

std::string program_missing(const std::string& program) {
  return "'" + program + "' was not found on the PATH programs get here";
}

// A list file can carry these keys too, since the same record reads them. Overwriting them keeps a
// file from naming its own source or marking an entry unavailable; in this catalogue
// shipped_catalogue does the program lookup.
void clear_program_fields(ServerDef& d, const char* source) {
  d.source = source;
  d.requires_program.reset();
  d.min_version.reset();
  d.unavailable.reset();
}

}  // namespace

ServerDef builtin_server() {
  ServerDef d;
  d.id = "rez";
  d.transport = "stdio";
  d.command = "node";
  // The memory flag has to stand before the script path, because node hands whatever follows the
  // script to the script itself.
  d.args = {"--max-semi-space-size=1", server_script_path().string()};
  // The values are literal ${...} references, not the variables' contents, so the definition holds
  // no token. The ":-" after REZ_ACTOR is shell notation for an empty default when the variable is
  // unset.
  d.env = {{"REZ_ACTOR", "${REZ_ACTOR:-}"},
           {"REZ_API", "${REZ_API}"},
           {"REZ_API_TOKEN", "${REZ_API_TOKEN}"},
           {"REZ_PROJECT", "${REZ_PROJECT}"}};
  d.builtin = true;
  d.source = "builtin";
  return d;
}

std::span<const std::string_view> reserved_ids() {
  // Static storage keeps the returned span valid after the call. The list is fixed rather than
  // taken from the parsed catalogue, so an id stays reserved even if its shipped entry was left
  // out.
  static constexpr std::string_view ids[] = {"rez", "dart", "convex", "graphify", "supabase-local"};
  return ids;
}

namespace {

// The shipped servers as the program carries them, read once: programs by
// name, files beside the MCP server script as "@tools/<name>".
const McpServerList& shipped_portable() {
  static const McpServerList list = parse_builtin_catalogue(shipped_catalogue_text());
  return list;
}

}  // namespace

McpServerList shipped_catalogue() {
  // A copy bound to this machine on every call, so installs made after start
  // are seen: each stdio server's program must resolve on the PATH the
  // programs the service starts get, and "@tools/" names a file beside the
  // MCP server script.
  constexpr std::string_view kTools = "@tools/";
  // Works on a copy because the shared list must keep its "@tools/" arguments and carry no lookup
  // result. Otherwise a server once marked unavailable would stay so after its program was
  // installed.
  McpServerList out = shipped_portable();
  const fs::path beside = server_script_path().parent_path();
  const std::string path_value = agent_cli::fresh_path();
  for (ServerDef& d : out.servers) {
    // With the script at /opt/t/server.js, "@tools/x.js" becomes /opt/t/x.js. A bare "@tools/"
    // names no file and is left as written.
    for (std::string& a : d.args)
      if (a.size() > kTools.size() && a.rfind(kTools, 0) == 0) a = (beside / a.substr(kTools.size())).string();
    // A server whose program is not found stays in the list with the reason attached; it is not
    // dropped.
    if (d.requires_program && !launch::resolve_program(*d.requires_program, path_value))
      d.unavailable = program_missing(*d.requires_program);
  }
  return out;
}

// Returns the first refusal, so the order of the tests decides which sentence the person reads.
// The caller must add each accepted entry to `have` before checking the next, or a repeated id
// inside one file would go unnoticed.
std::optional<std::string> check_server_entry(const ServerDef& d, const std::vector<ServerDef>& have,
                                              std::span<const std::string_view> transports, bool data_plane,
                                              const fs::path& person_list) {
  if (auto st = mcp::validate_server_id(d.id); !st) return st.error().message;
  for (const auto& h : have)
    if (h.id == d.id)
      return "'" + d.id + "' is already defined by the " + h.source + " catalogue, which keeps its definition";
  const auto reserved = reserved_ids();
  if (std::find(reserved.begin(), reserved.end(), d.id) != reserved.end())
    return "'" + d.id + "' is reserved for the bundled catalogue (REZ ships it), so it cannot be defined here";
  constexpr std::string_view kCloud = mcp::kHostedSupabasePrefix;
  // The person's list may not use the hosted prefix at all. The data plane's list may, but then
  // the entry has to pass the hosted check below, as does one under another id whose url points at
  // a Supabase host.
  if (!data_plane && d.id.rfind(kCloud, 0) == 0)
    return "'" + d.id + "' starts with " + std::string(kCloud) +
           ", which is reserved for the hosted Supabase entries REZ writes for a connected cloud environment";
  if (data_plane && (d.id.rfind(kCloud, 0) == 0 || (d.url && mcp::is_supabase_host_url(*d.url))))
    if (auto ref = mcp::check_hosted_supabase_entry(d.id, d.url, d.headers, person_list); !ref)
      return ref.error().message;
  // A vault reference in a header is sent only to a server on this machine.
  if (data_plane && headers_name_vault(d.headers) && !(d.url && is_loopback_url(*d.url)))
    return "'" + d.id +
           "': a header may name a vault reference only for an entry on this machine; for another host the "
           "person writes the entry in " +
           person_list.string();
  // The caller decides what is allowed: for the data plane the sentence ends with "expected one
  // of: http, sse".
  if (std::find(transports.begin(), transports.end(), d.transport) == transports.end()) {
    std::string allowed;
    for (auto t : transports) allowed += (allowed.empty() ? "" : ", ") + std::string(t);
    return "'" + d.id + "' has transport '" + d.transport + "' — expected one of: " + allowed;
  }
  if (d.transport != "stdio" && !(d.url && (d.url->rfind("http://", 0) == 0 || d.url->rfind("https://", 0) == 0)))
    return "'" + d.id + "' needs an http(s) url for transport " + d.transport;
  return std::nullopt;
}

fs::path mcp_servers_env() {
  if (auto p = env::raw("REZ_MCP_SERVERS")) return *p;
  return paths::rez_config_dir() / "mcp-servers.json";
}

std::vector<ServerDef> read_mcp_file(const fs::path& path, std::vector<std::string>& warnings) {
  auto text = json_file::read_text(path);
  if (!text) {
    warnings.push_back(path.string() + ": " + text.error());
    return {};
  }
  // The outer result tells whether reading worked, the inner one whether there was a file. A
  // missing file is normal and gives no warning.
  if (!*text) return {};
  // The file is read as one value, so an error anywhere in that read yields no servers from it,
  // not a partial list.
  auto list = json::read<std::vector<ServerDef>>(**text);
  if (!list) {
    warnings.push_back(path.string() + ": " + list.error().text());
    return {};
  }
  return std::move(*list);
}

McpServerList load_mcp_servers(const fs::path& projects_root) {
  static constexpr std::string_view kAll[] = {"stdio", "http", "sse"};
  static constexpr std::string_view kUrls[] = {"http", "sse"};
  McpServerList out;
  out.servers.push_back(builtin_server());
  McpServerList ship = shipped_catalogue();
  // Moving is fine here: shipped_catalogue returned its own copy, and the shared parsed list is
  // untouched.
  for (auto& d : ship.servers) out.servers.push_back(std::move(d));
  for (auto& w : ship.warnings) out.warnings.push_back(std::move(w));
  // The connected accounts' servers join here once accounts exist.
  const fs::path user = mcp_servers_env();
  for (ServerDef& d : read_mcp_file(user, out.warnings)) {
    // The source has to be set before the entry is added, because a later refusal of the same id
    // quotes it.
    clear_program_fields(d, "user");
    if (auto why = check_server_entry(d, out.servers, kAll, false, user))
      out.warnings.push_back(user.string() + ": " + *why);
    else
      out.servers.push_back(std::move(d));
  }
  const fs::path data = projects_root / "mcp-servers.json";
  for (ServerDef& d : read_mcp_file(data, out.warnings)) {
    clear_program_fields(d, "data");
    // Comes before the general check so that the person is told where the entry belongs. It also
    // catches an entry with no transport, which defaults to stdio, and an http entry that carries
    // a command.
    if (d.transport == "stdio" || d.command) {
      out.warnings.push_back(data.string() + ": '" + d.id +
                             "' is a stdio server — a command line — and the data plane holds URLs only; add it to " +
                             user.string() + " instead");
      continue;
    }
    if (auto why = check_server_entry(d, out.servers, kUrls, true, user))
      out.warnings.push_back(data.string() + ": " + *why);
    else
      out.servers.push_back(std::move(d));
  }
  return out;
}

std::vector<std::string> server_ids(const McpServerList& list) {
  std::vector<std::string> ids;
  ids.reserve(list.servers.size());
  for (const auto& s : list.servers) ids.push_back(s.id);
  return ids;
}

namespace {

// 1-16 characters: a lowercase letter, then lowercase letters, digits, '-'.
bool is_environment_name(std::string_view s) {
  // For example, "Production" fails on its capital letter, while "prod-eu" passes here and is
  // stopped later by the production check.
  if (s.empty() || s.size() > 16 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

// Stops at the first refusal, going through the services in the object's order. The sentences do
// not quote an unknown key, field or value, so a secret pasted in the wrong place is not repeated
// in the message.
Status check_service_choices(const json::Value& choices) {
  constexpr std::size_t kMax = 16;
  const json::Object* o = choices.get_object();
  if (!o) return fail("serviceChoices: an object of service id to {mode, environment?}");
  if (o->size() > kMax)
    return fail("serviceChoices: at most " + std::to_string(kMax) + " services; there are " + std::to_string(o->size()));
  const std::vector<std::string> known = services::catalogue();
  for (const auto& [key, choice] : *o) {
    const std::string at = "serviceChoices." + key + ": ";
    if (std::find(known.begin(), known.end(), key) == known.end())
      return fail("serviceChoices: a key of this object is not a known service. Known: " + text::join(known));
    const json::Object* c = choice.get_object();
    if (!c) return fail(at + "an object {mode, environment?}");
    // Unknown fields are looked for before the mode, so an entry with a valid mode and a "url" is
    // still refused.
    for (const auto& [k, v] : *c)
      if (k != "mode" && k != "environment")
        return fail(at +
                    "a field of the entry has no place here: a choice is a mode and an environment name, never a key, "
                    "an address or a project reference (connect the project in the Services panel)");
    const json::Value* mode = c->find("mode");
    if (!mode || !mode->is_string()) return fail(at + "mode is 'local' or 'cloud'");
    if (mode->as_string() != "local" && mode->as_string() != "cloud")
      return fail(at + "the mode is not one of 'local' or 'cloud'");
    const json::Value* env = c->find("environment");
    // A missing or null environment ends the check of this service; a mode alone is a complete
    // choice.
    if (!env || env->is_null()) continue;
    if (!env->is_string()) return fail(at + "environment is a name");
    const std::string& e = env->as_string();
    if (!is_environment_name(e))
      return fail(at + "the environment is not an environment name (a name such as 'dev', never an address or a key)");
    if (targets::is_production_name(e)) return fail(at + "that environment is guarded: REZ never connects a production project");
    // Both sides must agree on being local. Mode local with dev gives true against false and is
    // refused, as is cloud with local; cloud with dev gives false on both sides and passes.
    if ((mode->as_string() == "local") != (e == "local"))
      return fail(at + "the environment 'local' goes with the mode 'local' and no other");
  }
  return {};
}

}  // namespace rez::materialize

REZ_JSON_RECORD(rez::materialize::ServerDef);
