#pragma once
// The data plane of the MCP server catalogue: mcp-servers.json in the
// projects root, which only the control plane writes (URL servers only),
// its add and remove rules, the check every person's and data-plane entry
// passes, the small predicates they share, and the registration of the
// system's own server with the Claude Code command line.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "seats/materialize/materialize.hpp"
#include "base/result/result.hpp"

namespace rez::materialize {

// Adds or replaces one data-plane entry of `folder`/mcp-servers.json (it
// moves to the end of the list); the stored entry, or the refusal's
// sentence. Edits of every data-plane file of the process are serialised.
Result<ServerDef> add_data_entry(const fs::path& folder, std::string_view id, std::string_view url,
                                              std::string_view transport,
                                              const std::map<std::string, std::string>& headers);
// Removes every data-plane entry with the id; the refusal's sentence when
// there is none ("no such MCP server: <id>" when no tier has it).
Status remove_data_entry(const fs::path& folder, std::string_view id);

// The entries as one two-space JSON array, written whole through a
// temporary file (folder made when missing).
Status save_data_plane(const fs::path& folder, const std::vector<ServerDef>& entries);

// The catalogue's check of one entry against the earlier ones (earlier
// tiers first); none when it may join, else the sentence.
std::optional<std::string> check_entry(const ServerDef& d, const std::vector<ServerDef>& earlier,
                                       std::span<const std::string_view> transports, bool data_plane,
                                       const fs::path& person_list);

// The URL's host, lower-cased, without trailing dots (an IPv6 host keeps
// its brackets); none when the text has no scheme and host.
std::optional<std::string> url_host(std::string_view url);
// localhost, 127.0.0.1, ::1 or [::1].
bool is_loopback_url(std::string_view url);
// Whether any header value names a ${vault:...} reference, or holds one
// that does not read.
bool headers_name_vault(const std::map<std::string, std::string>& headers);
// 1 to 40 of a-z, 0-9 and '-'.
bool is_project_ref(std::string_view s);
// REZ_API_TOKEN, REZ_VAULT_*, or a name holding KEY, SECRET or TOKEN.
bool is_secret_env_name(std::string_view name);

// ---- the Claude Code registration ----------------------------------------------

// The system's MCP server script: mcp/server.mjs of the tools folder.
fs::path server_script_path();

// One run of the claude program: its exit code and output (standard output
// then standard error), or the sentence why it could not run.
struct ClaudeRun {
  int code = -1;
  std::string output;
};
using ClaudeRunner = std::function<Result<ClaudeRun>(const std::vector<std::string>& args)>;
// claude looked up on the PATH, waited for (at most 60 s).
Result<ClaudeRun> run_claude(const std::vector<std::string>& args);

// Registers the system's MCP server with Claude Code at user scope, talking
// to the control plane at http://127.0.0.1:<port>/api. None when there is
// nothing to do (no script, claude cannot run, already registered with this
// script and this address), else the success or failure sentence.
std::optional<std::string> register_with_claude_code(const ClaudeRunner& run, std::uint16_t port);

}  // namespace rez::materialize
