// A project's own .mcp.json against the servers the system ships: a file
// the system did not write may redefine "rez" or a bundled server; the
// session is then handed the system's definitions in a file of its own.
#include <algorithm>
#include <system_error>

#include "terminals/hook_channel/small_file.hpp"
#include "seats/materialize/parts.hpp"
#include "base/json/parse.hpp"
#include "v2/project_records/ids.hpp"
#include "project/skills/skills.hpp"

namespace rez::materialize {

namespace {

// The definitions a project's file may not replace. An entry from any other source is skipped by
// project_mcp_conflicts, so a project may define that id as it likes.
bool is_shipped_conflicts(const ServerDef& d) { return d.id == "rez" || d.source == "bundled"; }

// Servers whose availability depends on the folder the seat works in. The prefix test takes in the
// whole supabase-cloud- family, one id per project reference.
bool folder_bound(std::string_view id) { return id == "convex" || id.rfind("supabase-cloud-", 0) == 0; }

// The result points into the vector, so it is good only while the list lives unchanged; null when
// no entry has the id.
const ServerDef* find_def(const std::vector<ServerDef>& servers, std::string_view id) {
  auto it = std::find_if(servers.begin(), servers.end(), [&](const ServerDef& d) { return d.id == id; });
  return it == servers.end() ? nullptr : &*it;
}

// JSON equality with object key order ignored.
bool same_json(const json::Value& a, const json::Value& b) {
  const json::Object* oa = a.get_object();
  const json::Object* ob = b.get_object();
  if (oa || ob) {
    // An object never equals a non-object. With equal sizes, finding each key of one side in the
    // other is enough: {"a":1,"b":2} matches {"b":2,"a":1}.
    if (!oa || !ob || oa->size() != ob->size()) return false;
    for (const auto& [k, v] : *oa) {
      const json::Value* w = ob->find(k);
      if (!w || !same_json(v, *w)) return false;
    }
    return true;
  }
  const json::Array* xa = a.get_array();
  const json::Array* xb = b.get_array();
  if (xa || xb) {
    // In arrays the order counts, so the same arguments in another order are a different command
    // line.
    if (!xa || !xb || xa->size() != xb->size()) return false;
    for (std::size_t i = 0; i < xa->size(); ++i)
      if (!same_json((*xa)[i], (*xb)[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

// None means the session may use the file as it is. Otherwise names lists the shipped ids it
// redefines, or one stand-alone label when it could not be judged entry by entry, and servers
// holds the file's entries when they could be read.
std::optional<ProjectMcpConflict> project_mcp_conflicts(const fs::path& mcp_file, const fs::path& record_path,
                                                        const std::vector<ServerDef>& servers) {
  ExistingFile found = read_existing(mcp_file);
  if (found.kind == ExistingFile::Absent) return std::nullopt;
  if (found.kind == ExistingFile::NotPlain) {
    std::error_code ec;
    const auto st = fs::status(mcp_file, ec);
    if (ec) return std::nullopt;
    // A directory or an oversized file is reported as a conflict. file_size returns the largest
    // value when it fails, so a size that cannot be read counts as over the cap.
    if (st.type() == fs::file_type::directory ||
        (st.type() == fs::file_type::regular && fs::file_size(mcp_file, ec) > kPlainFileCap))
      return ProjectMcpConflict{{}, {"(unreadable file)"}};
    auto r = jsonfile::read_regular(mcp_file, kPlainFileCap, false);
    if (!r.bytes) return std::nullopt;
    found = {ExistingFile::Bytes, std::move(*r.bytes)};
  }
  const MaterializedRecord record = read_record(record_path);
  // The recorded hash still matches, so these are the very bytes that were recorded for this path
  // and need no comparison. One edited byte sends the file through the full check.
  if (auto it = record.find(mcp_file.string()); it != record.end() && it->second == skills::sha256_hex(found.bytes))
    return std::nullopt;
  auto v = json::parse(found.bytes);
  if (!v || !v->is_object()) return ProjectMcpConflict{{}, {"(unreadable file)"}};
  const json::Value* s = v->find("mcpServers");
  // No mcpServers key means nothing is redefined, but a key of the wrong type is a conflict under
  // its own name.
  if (!s) return std::nullopt;
  if (!s->is_object()) return ProjectMcpConflict{{}, {"mcpServers"}};
  ProjectMcpConflict out{s->as_object(), {}};
  for (const ServerDef& d : servers) {
    if (!is_shipped_conflicts(d)) continue;
    const json::Value* entry = out.servers.find(d.id);
    if (!entry) continue;
    // The change is made on a copy so that out.servers keeps the entry as the project wrote it.
    // {"command":"node"} gains "type":"stdio" and can then equal a shipped definition that spells
    // its type out.
    json::Value copy = *entry;
    if (json::Object* o = copy.get_object(); o && o->contains("command") && !o->contains("type"))
      o->push_back("type", "stdio");
    // Repeating the shipped definition exactly is no conflict. For an unavailable server even an
    // exact repeat is one, since the file would start what the system holds back.
    if (!d.unavailable && same_json(server_json(d, std::nullopt), copy)) continue;
    out.names.push_back(d.id);
  }
  if (out.names.empty()) return std::nullopt;
  return out;
}

// Answers with the sentence to show, or none when the config in use still holds. It looks first
// for folder-bound servers that have become unavailable, then for shipped servers the project
// redefines.
std::optional<std::string> check_mcp_config(const fs::path& root, std::string_view project_id, std::string_view agent,
                                            const fs::path& workdir) {
  auto dir = project::project_dir(root, project_id);
  if (!dir) return std::nullopt;
  const fs::path seat_file = *dir / ".rez" / "agents" / (std::string(agent) + ".mcp.json");
  const McpServerList list = load_mcp_servers(root);
  std::error_code ec;
  // symlink_status does not follow links, so a link at this path is not taken for the seat's own
  // file.
  const bool seat_is_file = fs::symlink_status(seat_file, ec).type() == fs::file_type::regular;
  const fs::path in_use = seat_is_file ? seat_file : workdir / ".mcp.json";
  if (auto r = jsonfile::read_regular(in_use, kPlainFileCap, true); r.bytes) {
    auto v = json::parse(*r.bytes);
    const json::Value* s = v ? v->find("mcpServers") : nullptr;
    if (s && s->is_object())
      for (const auto& [name, entry] : s->as_object()) {
        if (!folder_bound(name)) continue;
        const ServerDef* d = find_def(list.servers, name);
        if (d && d->unavailable)
          return "MCP server '" + name + "' would not be started for this folder now (" + *d->unavailable +
                 "); start the seat again so REZ writes its config for what the folder holds";
      }
  }
  // With a seat file in place the folder's own .mcp.json is not the one in use, so its clashes do
  // not matter.
  if (seat_is_file) return std::nullopt;
  auto conflict = project_mcp_conflicts(workdir / ".mcp.json", *dir / ".rez" / "materialized.json", list.servers);
  if (!conflict) return std::nullopt;
  std::string names;
  for (const auto& n : conflict->names) names += (names.empty() ? "" : ", ") + n;
  return (workdir / ".mcp.json").string() + " defines " + names +
         ", which REZ ships and a project's file cannot replace; start the seat again so REZ writes its own config";
}

}  // namespace rez::materialize
