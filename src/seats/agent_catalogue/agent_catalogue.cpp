/*
 * Builds one flat list of what Claude Code, Codex and Gemini CLI have set up, by reading their
 * settings files and folders, and looks up single entries in it. The load functions pass one
 * vector through a reader per program, and each reader only appends, so the call order is the
 * catalogue order. That order matters beyond display, because find returns the first match. A
 * source that is missing, linked or does not parse adds no rows and does not stop the others.
 * Nothing is kept between calls: each load reads the disk again.
 */
#include "seats/agent_catalogue/agent_catalogue.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <set>

#include "seats/agent_trust/agent_trust.hpp"
#include "terminals/hook_channel/small_file.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"

namespace rez::agent_catalogue {

namespace {

// A listing is cut here: a folder of more entries is not a program's.
constexpr std::size_t kMaxListed = 2000;
// 1 << 20 is 1048576 bytes, the size limit handed to the reader of the Codex configuration.
constexpr std::uint64_t kMaxToml = 1 << 20;

// symlink_status looks at the path itself and not at what it points to, so a link is neither a
// plain folder nor a plain file here, whatever its target. A missing path matches neither kind as
// well.
bool is_kind(const fs::path& p, fs::file_type want) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == want && !ec;
}
bool is_plain_dir(const fs::path& p) { return is_kind(p, fs::file_type::directory); }
bool is_plain_file(const fs::path& p) { return is_kind(p, fs::file_type::regular); }

// The entries of a folder in name order; links are skipped.
std::vector<fs::path> listing(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!is_plain_dir(dir)) return out;
  std::error_code ec;
  // The error_code overloads keep an unreadable folder from throwing: the loop ends at the first
  // failed step and what was read so far is kept.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    out.push_back(it->path());
    // The cut comes before the sort, so in a larger folder the order the file system gives decides
    // which 2000 entries stay. Skipped links do not count towards it.
    if (out.size() >= kMaxListed) break;
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string name_of(const fs::path& p) { return text::lossy_utf8(p.filename().string()); }

// A skill is a folder holding SKILL.md; an agent is a .md file.
void skills_in(std::vector<Entry>& out, const fs::path& dir, const std::string& agent, const std::string& scope,
               const std::optional<std::string>& plugin, bool enabled) {
  for (const auto& p : listing(dir))
    if (is_plain_dir(p) && is_plain_file(p / "SKILL.md"))
      out.push_back({"skill", agent, scope, name_of(p), plugin, p, enabled});
}
void agents_in(std::vector<Entry>& out, const fs::path& dir, const std::string& agent, const std::string& scope,
               const std::optional<std::string>& plugin, bool enabled) {
  for (const auto& p : listing(dir))
    if (p.extension() == ".md" && is_plain_file(p))
      out.push_back({"agent", agent, scope, text::lossy_utf8(p.stem().string()), plugin, p, enabled});
}

// The names of a JSON document's member `key` (an object), in its order.
void servers_in(std::vector<Entry>& out, const json::Value* servers, const fs::path& file, const std::string& agent,
                const std::string& scope) {
  if (!servers || !servers->is_object()) return;
  // Only the member names are used; the server definitions are not looked at. Each row points to
  // the file that defines it and counts as enabled.
  for (const auto& [name, v] : servers->as_object()) out.push_back({"mcp", agent, scope, name, std::nullopt, file, true});
}

std::optional<json::Value> read_json(const fs::path& p) { return jsonfile::read_small(p); }

// The pointer leads into doc, so the document must outlive its use. Passing a temporary straight
// into servers_in works, because the temporary lives until that whole call has ended and the names
// are copied by then.
const json::Value* member(const std::optional<json::Value>& doc, std::string_view key) {
  return doc && doc->is_object() ? doc->find(key) : nullptr;
}

// Skill and agent names the system wrote into the folder, from the keys of
// its materialization record.
struct Materialized {
  std::set<std::string> skills, agents;
};
// Takes the names from the paths used as keys; the values are ignored. A key
// "/p1/.claude/skills/code-review/SKILL.md" gives the skill "code-review", and
// "/p1/.claude/agents/critic.md" the agent "critic". Keys with neither folder in them, such as one
// for .mcp.json, are passed over.
Materialized materialized_names(const fs::path& folder) {
  Materialized out;
  auto doc = read_json(folder / ".rez" / "materialized.json");
  if (!doc || !doc->is_object()) return out;
  for (const auto& [key, v] : doc->as_object()) {
    std::string k = key;
    // Keys written with backslashes are brought to the one form that the searches below look for.
    std::replace(k.begin(), k.end(), '\\', '/');
    if (auto at = k.find(".claude/skills/"); at != std::string::npos) {
      // 15 is the length of ".claude/skills/", and of ".claude/agents/" below; a change to either
      // text needs its offset changed too.
      auto rest = k.substr(at + 15);
      rest = rest.substr(0, rest.find('/'));
      if (!rest.empty()) out.skills.insert(rest);
    } else if (auto at2 = k.find(".claude/agents/"); at2 != std::string::npos) {
      const auto rest = k.substr(at2 + 15);
      // More than three characters, so that a bare ".md" does not become an empty name.
      if (rest.size() > 3 && rest.ends_with(".md")) out.agents.insert(rest.substr(0, rest.size() - 3));
    }
  }
  return out;
}

void claude(std::vector<Entry>& out, const Places& pl, const std::optional<fs::path>& folder) {
  skills_in(out, pl.claude_dir / "skills", "claude", "user", std::nullopt, true);
  agents_in(out, pl.claude_dir / "agents", "claude", "user", std::nullopt, true);
  const auto config = read_json(pl.claude_json);
  servers_in(out, member(config, "mcpServers"), pl.claude_json, "claude", "user");
  // The projects object is keyed by folder path, and the lookup is an exact text match: another
  // spelling of the same folder finds no local servers.
  if (folder)
    if (const auto* projects = member(config, "projects"); projects && projects->is_object())
      if (const auto* mine = projects->find(text::lossy_utf8(folder->string())); mine && mine->is_object())
        servers_in(out, mine->find("mcpServers"), pl.claude_json, "claude", "local");

  // Installed plug-ins, switched on by the person's settings; then their parts.
  const auto settings = read_json(pl.claude_dir / "settings.json");
  const json::Value* enabled = member(settings, "enabledPlugins");
  const auto installed = read_json(pl.claude_dir / "plugins" / "installed_plugins.json");
  if (const auto* plugins = member(installed, "plugins"); plugins && plugins->is_object())
    for (const auto& [id, v] : plugins->as_object()) {
      // Version 2 keeps a list of installs per plug-in, version 1 one object.
      const json::Value* install = v.is_array() ? (v.as_array().empty() ? nullptr : &v.as_array().front()) : &v;
      // Also covers an empty install list, which leaves install null.
      if (!install || !install->is_object()) continue;
      const auto* at = install->find("installPath");
      // A relative path would be resolved against the working directory of this process, so such a
      // plug-in is left out altogether.
      if (!at || !at->is_string() || !fs::path(at->as_string()).is_absolute()) continue;
      const fs::path dir = at->as_string();
      const auto* on = enabled && enabled->is_object() ? enabled->find(id) : nullptr;
      // On only when the settings say true: a missing id or a value that is no boolean counts as
      // off. A plug-in that is off is still listed, and its skills and agents carry the same flag.
      const bool is_on = on && on->is_bool() && on->as_bool();
      out.push_back({"plugin", "claude", "plugin", id, std::nullopt, dir, is_on});
      skills_in(out, dir / "skills", "claude", "plugin", id, is_on);
      agents_in(out, dir / "agents", "claude", "plugin", id, is_on);
    }

  if (!folder) return;
  const auto made = materialized_names(*folder);
  // Marks where the folder's rows begin, so that the loop below rescopes only these. A user or
  // plug-in skill with the same name as a materialized one keeps its scope.
  const std::size_t from = out.size();
  skills_in(out, *folder / ".claude" / "skills", "claude", "project", std::nullopt, true);
  agents_in(out, *folder / ".claude" / "agents", "claude", "project", std::nullopt, true);
  for (std::size_t i = from; i < out.size(); ++i)
    if ((out[i].kind == "skill" && made.skills.contains(out[i].name)) ||
        (out[i].kind == "agent" && made.agents.contains(out[i].name)))
      out[i].scope = "rez-materialized";
  servers_in(out, member(read_json(*folder / ".mcp.json"), "mcpServers"), *folder / ".mcp.json", "claude", "project");
}

void codex(std::vector<Entry>& out, const Places& pl) {
  auto r = jsonfile::read_regular(pl.codex_config, kMaxToml, false);
  if (!r.bytes) return;
  toml::table doc;
  try {
    doc = toml::parse(*r.bytes);
  } catch (const toml::parse_error&) {
    return;
  }
  for (const char* kind : {"mcp", "plugin"}) {
    const auto* table = doc.get_as<toml::table>(std::string_view(kind) == "mcp" ? "mcp_servers" : "plugins");
    if (!table) continue;
    std::vector<Entry> found;
    for (const auto& [key, node] : *table) {
      const auto* t = node.as_table();
      if (!t) continue;
      // Without an enabled key, or with one that is no boolean, the entry counts as on, the
      // reverse of the rule for Claude's plug-ins.
      const auto* on = t->get_as<bool>("enabled");
      found.push_back({kind, "codex", "user", std::string(key.str()), std::nullopt, pl.codex_config,
                       on ? on->get() : true});
    }
    // toml++ keeps its own key order; a catalogue is in name order.
    std::stable_sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    out.insert(out.end(), found.begin(), found.end());
  }
}

void gemini(std::vector<Entry>& out, const Places& pl, const std::optional<fs::path>& folder) {
  auto extensions = [&](const fs::path& dir, const std::string& scope) {
    for (const auto& p : listing(dir)) {
      if (!is_plain_dir(p)) continue;
      const auto manifest = read_json(p / "gemini-extension.json");
      // The manifest makes a folder an extension; one without a readable manifest is skipped. The
      // name in the manifest wins, and the folder's name stands in when there is none.
      if (!manifest) continue;
      const auto* n = member(manifest, "name");
      out.push_back({"plugin", "gemini", scope, n && n->is_string() ? n->as_string() : name_of(p), std::nullopt, p,
                     true});
    }
  };
  const fs::path user = pl.gemini_dir / "settings.json";
  servers_in(out, member(read_json(user), "mcpServers"), user, "gemini", "user");
  extensions(pl.gemini_dir / "extensions", "user");
  if (!folder) return;
  const fs::path own = *folder / ".gemini" / "settings.json";
  servers_in(out, member(read_json(own), "mcpServers"), own, "gemini", "project");
  extensions(*folder / ".gemini" / "extensions", "project");
}

}  // namespace

Places current_places() {
  Places p;
  p.home = paths::home_dir();
  const auto claude_dir = env::given("CLAUDE_CONFIG_DIR");
  p.claude_dir = claude_dir ? fs::path(*claude_dir) : p.home / ".claude";
  // These two paths come from agent_trust, so its rules for where the files live are not repeated
  // here.
  const auto trust = agent_trust::config_paths();
  p.claude_json = trust.claude;
  p.codex_config = trust.codex;
  p.gemini_dir = p.home / ".gemini";
  return p;
}

std::vector<Entry> load(const Places& places, const std::optional<fs::path>& folder) {
  std::vector<Entry> out;
  claude(out, places, folder);
  codex(out, places);
  gemini(out, places, folder);
  return out;
}

std::vector<Entry> load(const std::optional<fs::path>& folder) { return load(current_places(), folder); }

// Returns a pointer into catalogue, valid only while that vector lives and is not changed. A
// reference with a colon is first tried as plug-in and name, and if that finds nothing the whole
// text is tried as a name.
const Entry* find(const std::vector<Entry>& catalogue, std::string_view agent, std::string_view kind,
                  std::string_view reference) {
  std::optional<std::string_view> plugin;
  std::string_view name = reference;
  // "sp@mkt:brainstorm" becomes the plug-in "sp@mkt" and the name "brainstorm".
  if (auto colon = reference.find(':'); colon != std::string_view::npos) {
    plugin = reference.substr(0, colon);
    name = reference.substr(colon + 1);
  }
  for (const auto& e : catalogue) {
    if ((!agent.empty() && e.agent != agent) || e.kind != kind) continue;
    // A bare name also matches a plug-in's skill or agent. As the rows run user, plug-in, project,
    // a user entry wins over a plug-in's, and that one over the folder's own.
    if (e.name == reference && !plugin) return &e;
    if (plugin && e.name == name && e.plugin && *e.plugin == *plugin) return &e;
  }
  // A plug-in's own row may be named with its colon-free full id.
  if (plugin)
    for (const auto& e : catalogue)
      if ((agent.empty() || e.agent == agent) && e.kind == kind && e.name == reference) return &e;
  return nullptr;
}

}  // namespace rez::agent_catalogue
