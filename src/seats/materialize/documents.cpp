// MCP configuration documents: the system's server definitions as the
// entries of a {"mcpServers": {...}} document.
#include <algorithm>

#include "seats/materialize/mcp_share.hpp"
#include "seats/materialize/parts.hpp"
#include "base/json/write.hpp"

namespace rez::materialize {

namespace {

// The package runners that are batch files under Windows, where an agent
// program cannot start them without cmd.exe.
bool is_windows_runner(std::string_view command) {
  // Lower-cases the ASCII letters and then strips each trailing ".cmd", so "NPX.CMD" compares as
  // "npx". The whole string is compared at the end: a runner given with its folder in front does
  // not match and is started as written.
  std::string c(command);
  for (char& ch : c)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  while (c.size() >= 4 && c.compare(c.size() - 4, 4, ".cmd") == 0) c.resize(c.size() - 4);
  return c == "npx" || c == "npm" || c == "pnpm" || c == "pnpx" || c == "yarn";
}

}  // namespace

// Entries come out in the map's key order, so equal maps give equal text. The settled order
// matters because file contents are later compared by digest.
json::Value string_map_json(const std::map<std::string, std::string>& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.push_back(k, v);
  return o;
}

json::Value server_json(const ServerDef& d, const std::optional<std::vector<std::string>>& toolsets,
                        bool windows_rules) {
  json::Object o;
  o.push_back("type", d.transport);
  // Anything but "stdio" is treated as remote: only the url and the headers are written, and
  // command, args, env and toolsets are left out.
  if (d.transport != "stdio") {
    if (d.url) o.push_back("url", *d.url);
    if (!d.headers.empty()) o.push_back("headers", string_map_json(d.headers));
    return o;
  }
  // With windows_rules, command "npx" and args "-y", "pkg" become command "cmd" with args "/c",
  // "npx", "-y", "pkg". A definition without a command falls to the other branch.
  if (windows_rules && d.command && is_windows_runner(*d.command)) {
    o.push_back("command", "cmd");
    json::Array args{"/c", *d.command};
    for (const auto& a : d.args) args.push_back(a);
    o.push_back("args", std::move(args));
  } else {
    if (d.command) o.push_back("command", *d.command);
    if (!d.args.empty()) {
      json::Array args;
      for (const auto& a : d.args) args.push_back(a);
      o.push_back("args", std::move(args));
    }
  }
  std::map<std::string, std::string> env = d.env;
  // No toolsets leaves the environment as defined, whereas a present but empty list still sets
  // REZ_TOOLSETS to an empty string. The value replaces one from the definition, and works on a
  // copy so the definition stays unchanged.
  if (toolsets) {
    std::string joined;
    for (const auto& t : *toolsets) joined += (joined.empty() ? "" : ",") + t;
    env["REZ_TOOLSETS"] = joined;
  }
  if (!env.empty()) o.push_back("env", string_map_json(env));
  return o;
}

std::string pretty_json(const json::Value& v) { return json::write_pretty(v); }

std::string mcp_servers_document(const std::vector<ServerDef>& servers, const std::vector<std::string>& names,
                                 std::vector<std::string>* warnings,
                                 const std::optional<std::vector<std::string>>& toolsets, bool shared) {
  json::Object out;
  // The names drive the order of the entries, not the catalogue. An unknown or unavailable server
  // is skipped even when warnings is null, and the rest are still written.
  for (const auto& name : names) {
    auto it = std::find_if(servers.begin(), servers.end(), [&](const ServerDef& d) { return d.id == name; });
    if (it == servers.end()) {
      if (warnings) warnings->push_back("MCP server '" + name + "' is enabled but not in the catalogue — skipped");
      continue;
    }
    if (it->unavailable) {
      if (warnings) warnings->push_back("MCP server '" + name + "' was not started: " + *it->unavailable);
      continue;
    }
    // A bridge to a remote server reaches the agent as that server.
    out.set(name, server_json(mcp_share::to_remote(*it, shared), name == "rez" ? toolsets : std::nullopt));
  }
  return pretty_json(json::Object{{"mcpServers", std::move(out)}});
}

}  // namespace rez::materialize
