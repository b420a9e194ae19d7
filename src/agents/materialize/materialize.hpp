#pragma once
// The MCP server catalogue the project's agents choose from: the system's
// own server, the person's list (mcp-servers.json in the configuration
// folder, or the file REZ_MCP_SERVERS names) and the data plane's list
// (mcp-servers.json in the projects root). Also the check of a project's
// service choices.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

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

// One list file's entries as written: a missing file is none, silently; a
// file that cannot be read or is not an array of servers is none, with the
// warning "<path>: <error>".
std::vector<ServerDef> read_mcp_file(const fs::path& path, std::vector<std::string>& warnings);

// The merged catalogue; never fails, every problem is a warning. An earlier
// layer keeps an id a later one repeats.
McpServerList load_mcp_servers(const fs::path& projects_root);

// The ids of the catalogue, in catalogue order.
std::vector<std::string> server_ids(const McpServerList& list);

// The `serviceChoices` of a settings patch: an object of at most 16 known
// service ids to {mode, environment?}; the first refusal's sentence.
Status check_service_choices(const json::Value& choices);

}  // namespace rez::materialize
