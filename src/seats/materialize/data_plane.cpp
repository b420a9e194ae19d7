/*
 * Edits the data-plane tier of the MCP server catalogue, the mcp-servers.json of one folder, and
 * holds the small URL, header and name predicates the entry rules are built from. An add or a
 * remove first checks its arguments, then takes one process-wide lock, reads the file, changes the
 * list in memory and hands it to save_data_plane, which writes it whole through a temporary file.
 * The merged catalogue is loaded beside it to tell which tier owns an id, because entries of the
 * other tiers are not edited here. Refusals come back as complete sentences, and a refused edit
 * leaves the file as it was.
 */
#include "seats/materialize/data_plane.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/filesys/leftovers.hpp"
#include "project/mcp/mcp.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"

namespace rez::materialize {

namespace {

// Every add and remove of any data-plane file in this process: a read, the
// change and the write back under one lock, so no edit is lost.
std::mutex& data_plane_edits() {
  // A function-local static is built on first use, safely even when several threads arrive
  // together. The mutex does not guard against other processes and cannot be taken twice by one
  // thread.
  static std::mutex m;
  return m;
}

constexpr std::string_view kVaultOpen = "${vault:";

bool is_url_data_plane(std::string_view url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

// What a value's vault references say: none, at least one named, or one
// that does not read (an unclosed or empty reference).
enum class VaultRefs { None, Named, Broken };
VaultRefs vault_refs_of(std::string_view value) {
  VaultRefs seen = VaultRefs::None;
  for (std::size_t at = value.find(kVaultOpen); at != std::string_view::npos; at = value.find(kVaultOpen, at + 1)) {
    const auto end = value.find('}', at);
    // In "${vault:}" the opening text is 8 characters long and the brace stands at 8, so the name
    // is empty. In "Bearer ${vault:k}" the opening starts at 7, the brace is at 16 and not 15, and
    // the reference is named. One broken reference decides for the whole value, whatever came
    // before it.
    if (end == std::string_view::npos || end == at + kVaultOpen.size()) return VaultRefs::Broken;
    seen = VaultRefs::Named;
  }
  return seen;
}

const ServerDef* find_id_data_plane(const std::vector<ServerDef>& list, std::string_view id) {
  for (const auto& d : list)
    if (d.id == id) return &d;
  return nullptr;
}

bool is_reserved_data_plane(std::string_view id) {
  const auto r = reserved_ids();
  return std::find(r.begin(), r.end(), id) != r.end();
}

}  // namespace

std::optional<std::string> url_host(std::string_view url) { return mcp::url_host(url); }

bool is_loopback_url(std::string_view url) {
  const auto h = url_host(url);
  // The whole host is compared, so 127.0.0.1.evil.example does not pass as loopback.
  return h && (*h == "localhost" || *h == "127.0.0.1" || *h == "::1" || *h == "[::1]");
}

bool headers_name_vault(const std::map<std::string, std::string>& headers) {
  // A broken reference counts as well, so a header with an unclosed "${vault:" is not mistaken for
  // plain text.
  return std::any_of(headers.begin(), headers.end(),
                     [](const auto& kv) { return vault_refs_of(kv.second) != VaultRefs::None; });
}

bool is_project_ref(std::string_view s) { return mcp::is_project_ref(s); }

bool is_secret_env_name(std::string_view name) {
  // The match is by upper case and anywhere in the name, so OPENAI_KEY is secret and api_key is
  // not.
  return name == "REZ_API_TOKEN" || name.rfind("REZ_VAULT_", 0) == 0 || name.find("KEY") != std::string_view::npos ||
         name.find("SECRET") != std::string_view::npos || name.find("TOKEN") != std::string_view::npos;
}

std::optional<std::string> check_entry(const ServerDef& d, const std::vector<ServerDef>& earlier,
                                       std::span<const std::string_view> transports, bool data_plane,
                                       const fs::path& person_list) {
  return check_server_entry(d, earlier, transports, data_plane, person_list);
}

// Takes no lock of its own: add and remove call it while they hold data_plane_edits(), and locking
// again here would deadlock.
Status save_data_plane(const fs::path& folder, const std::vector<ServerDef>& entries) {
  json::Array list;
  for (const auto& d : entries) list.push_back(json::to_value(d));
  const std::string text = json::write_pretty(json::Value(std::move(list))) + "\n";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("write mcp-servers.json: " + ec.message());
  static std::atomic<unsigned> serial{0};
  const fs::path target = folder / "mcp-servers.json";
  (void)filesys::remove_leftovers_once(folder, {".mcp-servers.json"});  // what killed writers left staged
  // Process id and counter keep two writers off the same staged file, giving for instance
  // .mcp-servers.json.4242.0.tmp. The name starts with the prefix handed to the leftover removal
  // above, so the two must change together.
  const fs::path tmp = folder / (".mcp-servers.json." + std::to_string(::getpid()) + "." +
                                 std::to_string(serial.fetch_add(1)) + ".tmp");
  auto done = paths::replace_via(tmp, target, text, 0644);
  if (!done) {
    const std::string why = std::strerror(done.error().error);
    // Tells a failed swap from a failed write, so the sentence says which step went wrong.
    if (done.error().step == paths::ReplaceError::Step::Replace) return fail("replace mcp-servers.json: " + why);
    return fail("write mcp-servers.json: " + why);
  }
  return {};
}

// Checks that need only the arguments run before the lock, those that need the catalogue run under
// it, and the write comes last. The first rule broken gives the sentence, so moving a check
// changes which answer a caller sees.
Result<ServerDef> add_data_entry(const fs::path& folder, std::string_view id, std::string_view url,
                                              std::string_view transport,
                                              const std::map<std::string, std::string>& headers) {
  const std::string sid(id);
  if (auto st = mcp::validate_server_id(id); !st) return std::unexpected(to_error(st.error().message));
  const fs::path person = mcp_servers_env();
  if (transport != "http" && transport != "sse")
    return std::unexpected(to_error("transport '" + std::string(transport) +
                           "' cannot be added over the API — only http, sse can; stdio servers are command lines and "
                           "belong in " +
                           person.string()));
  if (!is_url_data_plane(url)) return std::unexpected(to_error("'" + std::string(url) + "' is not an http(s) URL"));
  bool names_vault = false;
  // Each header is looked at before the host rule, so a malformed reference is refused even for a
  // server on this machine.
  for (const auto& [name, value] : headers) {
    const VaultRefs refs = vault_refs_of(value);
    if (refs == VaultRefs::Broken) return std::unexpected(to_error(sid + ": " + name + ": a vault reference is ${vault:<name>}"));
    names_vault = names_vault || refs == VaultRefs::Named;
  }
  // A vault reference stands for a secret, and this keeps it from being sent to another host on
  // the word of an API call.
  if (names_vault && !is_loopback_url(url))
    return std::unexpected(to_error("'" + sid +
                           "': a header may name a vault reference only for an entry on this machine; for another "
                           "host, write the entry in " +
                           person.string() + " yourself"));
  // Hosted Supabase entries come only in the one form the program writes.
  if (id.rfind(mcp::kHostedSupabasePrefix, 0) == 0 || mcp::is_supabase_host_url(url)) {
    // Reached by the id prefix or by the URL's host, so neither half can be used without the
    // other: the check wants both in the expected form.
    if (auto ref = mcp::check_hosted_supabase_entry(id, std::string(url), headers, person); !ref)
      return std::unexpected(ref.error());
    if (transport != "http") return std::unexpected(to_error("'" + sid + "': a hosted Supabase entry is http"));
  }

  // Held until return, from the lookup through the save, so no other add or remove in this process
  // can claim the id in between.
  std::lock_guard lock(data_plane_edits());
  const McpServerList catalogue = load_mcp_servers(folder);
  const ServerDef* have = find_id_data_plane(catalogue.servers, id);
  if (have && have->source == "bundled")
    return std::unexpected(to_error("'" + sid + "' ships with REZ (the bundled catalogue) and cannot be replaced or shadowed over the API"));
  // Refuses a reserved id even when the loaded catalogue has no such entry. "rez" is let through
  // to the next check, which names the tier that defines it.
  if (sid != "rez" && is_reserved_data_plane(id))
    return std::unexpected(to_error("'" + sid + "' is reserved for the bundled catalogue (REZ ships it) and cannot be added over the API"));
  if (have && have->source != "data")
    return std::unexpected(to_error("'" + sid + "' is already defined outside the data plane (the " + have->source +
                           " catalogue)"));

  ServerDef d;
  d.id = sid;
  d.transport = std::string(transport);
  d.url = std::string(url);
  d.headers = headers;
  d.source = "data";
  std::vector<std::string> warnings;
  // The file is read on its own, since the merged catalogue also holds other tiers' entries, and
  // saving those would copy them into the data plane.
  std::vector<ServerDef> entries = read_mcp_file(folder / "mcp-servers.json", warnings);
  // A file that does not read is left as it is, never replaced.
  if (!warnings.empty()) return std::unexpected(to_error(warnings.front()));
  // Dropping the old entry before appending keeps one entry per id and puts a replaced one last.
  std::erase_if(entries, [&](const ServerDef& e) { return e.id == sid; });
  entries.push_back(d);
  if (auto st = save_data_plane(folder, entries); !st) return std::unexpected(to_error(st.error().message));
  return d;
}

// Tries the data-plane file first and asks who else owns the id only when nothing was erased
// there. The later checks serve to choose the sentence.
Status remove_data_entry(const fs::path& folder, std::string_view id) {
  const std::string sid(id);
  if (auto st = mcp::validate_server_id(id); !st) return st;
  if (sid == "rez") return fail("'rez' is compiled in and cannot be removed");
  std::lock_guard lock(data_plane_edits());
  std::vector<std::string> warnings;
  std::vector<ServerDef> entries = read_mcp_file(folder / "mcp-servers.json", warnings);
  if (!warnings.empty()) return fail(warnings.front());
  // Comes before the reserved-id check, so an entry written into the file by hand under a reserved
  // id can still be removed.
  if (std::erase_if(entries, [&](const ServerDef& e) { return e.id == sid; }) > 0) return save_data_plane(folder, entries);
  if (is_reserved_data_plane(id)) return fail("'" + sid + "' ships with REZ (the bundled catalogue) and cannot be removed");
  const McpServerList catalogue = load_mcp_servers(folder);
  if (const ServerDef* have = find_id_data_plane(catalogue.servers, id))
    return fail("'" + sid + "' comes from the " + have->source +
                " catalogue — the API only removes data-plane entries; edit " + mcp_servers_env().string() +
                " instead");
  return fail("no such MCP server: " + sid);
}

}  // namespace rez::materialize
