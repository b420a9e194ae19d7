#pragma once
// The MCP server catalogue the project's agents choose from: the system's
// own server, the catalogue shipped inside the program, the person's list
// (mcp-servers.json in the configuration folder, or the file
// REZ_MCP_SERVERS names) and the data plane's list (mcp-servers.json in the
// projects root). Also the check of a project's service choices.
//
// Seat materialization (run.hpp, files.hpp) writes a seat into its project
// from this catalogue.
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::mcp_oauth {
struct Account;
}

namespace rez::materialize {

namespace fs = std::filesystem;

struct ServerDef {
  std::string id;
  std::string transport = "stdio";  // stdio, http or sse
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  bool builtin = false;
  std::string source;  // builtin, user, data
  std::optional<std::string> requires_program;  // key `requires`
  std::optional<std::string> min_version;
  std::optional<std::string> unavailable;
  static const json::Record<ServerDef>& json_record();
};

struct McpServerList {
  std::vector<ServerDef> servers;
  std::vector<std::string> warnings;
};

// The person's list: REZ_MCP_SERVERS when set, else mcp-servers.json in the
// per-user configuration folder.
fs::path mcp_servers_env();

// The system's own server "rez": node running the MCP server script of the
// installed tools, with the callback variables as ${...} references.
ServerDef builtin_server();

// The ids no list may define: "rez" and the shipped servers.
std::span<const std::string_view> reserved_ids();

// Whether an environment name names a secret: REZ_API_TOKEN, a REZ_VAULT_
// name, or one holding TOKEN, KEY or SECRET.
bool names_a_secret(std::string_view name);
// Whether a text holds a path separator: "/" or a backslash.
bool has_path_separator(std::string_view text);
// Whether a text holds a Unicode white-space character anywhere.
bool has_white_space(std::string_view text);
// The catalogue document the program carries (mcp-catalog.json).
std::string_view shipped_catalogue_text();
// The catalogue's entries that pass the bundled rules, in document order,
// source "bundled"; one "mcp-catalog.json: ..." sentence per entry left out.
// Never fails.
McpServerList parse_builtin_catalogue(std::string_view text);

// The servers shipped with the program (dart, convex, graphify,
// supabase-local), source "bundled": each stdio server's `requires` looked
// up on the PATH programs get (not found: `unavailable` says so), "@tools/"
// arguments made paths in the installed tools folder.
McpServerList shipped_catalogue();

// The check of one more entry against the servers gathered so far; none
// when accepted, else its sentence. `data_plane` marks the projects root's
// list (its headers may not name vault references).
std::optional<std::string> check_server_entry(const ServerDef& d, const std::vector<ServerDef>& have,
                                              std::span<const std::string_view> transports, bool data_plane = false,
                                              const fs::path& person_list = {});

// One list file's entries as written: a missing file is none, silently; a
// file that cannot be read or is not an array of servers is none, with the
// warning "<path>: <error>".
std::vector<ServerDef> read_mcp_file(const fs::path& path, std::vector<std::string>& warnings);

// The merged catalogue; never fails, every problem is a warning. An earlier
// layer keeps an id a later one repeats.
McpServerList load_mcp_servers(const fs::path& projects_root);

// The rows of every switched-on product of the connected accounts that its
// provider still lists, in account order then product-id order: each an
// http server at the service's own door /api/mcp-remote/<provider>-<product>
// with the session's credential, never a vendor token.
std::vector<ServerDef> oauth_rows(const std::vector<mcp_oauth::Account>& accounts);

// The ids of the catalogue, in catalogue order.
std::vector<std::string> server_ids(const McpServerList& list);

// The `serviceChoices` of a settings patch: an object of at most 16 known
// service ids to {mode, environment?}; the first refusal's sentence.
Status check_service_choices(const json::Value& choices);

}  // namespace rez::materialize
