#include "seats/catalog/scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "seats/agent_catalogue/agent_catalogue.hpp"
#include "seats/loaded/loaded.hpp"
#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"

namespace rez::catalog {

namespace {

constexpr std::size_t kReportsReadScan = 50;
constexpr std::size_t kMaxCacheEntriesScan = 32;
constexpr auto kMaxAgeScan = std::chrono::seconds(119);

std::optional<fs::path> env_path_scan(const char* name) {
  auto v = env::raw(name);
  if (!v || v->empty()) return std::nullopt;
  return fs::path(*v);
}

// ---- the scanners' shared pieces

const char* scope_of_scan(std::string_view source) {
  return source == "project" || source == "local" || source == "rez-materialized" ? "project" : "global";
}

// A skill's or sub-agent's name, description and estimate from its file.
void described_scan(CatalogItem& item, const fs::path& file, std::string_view default_name) {
  item_with_path(item, file);
  auto t = read_front_matter_if_small(file);
  if (!t) return;
  auto e = entry_from_text(*t, default_name);
  item.name = e.name;
  item_with_description(item, e.description);
  item.tokens = e.tokens;
}

// A file taken whole into context at start: its characters / 4.
void whole_file_scan(Catalogue& out, std::string_view agent, std::string_view kind, std::string_view source,
                     const fs::path& file, std::string name) {
  auto t = read_text_if_small(file);
  if (!t) return;
  auto item = item_new(agent, kind, source, scope_of_scan(source), name);
  item_with_path(item, file);
  item.tokens = (text::char_count(*t) + 3) / 4;
  out.items.push_back(std::move(item));
}

// The transport of an MCP server definition and the file name of its
// program or the host of its address; never its environment, headers or
// arguments.
void mcp_detail_scan(CatalogItem& item, const json::Value* def) {
  if (!def || !def->is_object()) return;
  const json::Value* type = def->find("type");
  if (!type) type = def->find("transport");
  const json::Value* command = def->find("command");
  const json::Value* url = def->find("url");
  if (!url) url = def->find("httpUrl");
  std::string transport = type && type->is_string() ? type->as_string() : command ? "stdio" : url ? "http" : "";
  if (!transport.empty()) item_set_detail(item, "transport", json::Value(transport));
  if (command && command->is_string())
    item_set_detail(item, "command", json::Value(fs::path(command->as_string()).filename().string()));
  if (url && url->is_string()) {
    std::string_view u = url->as_string();
    if (auto at = u.find("://"); at != std::string_view::npos) u.remove_prefix(at + 3);
    u = u.substr(0, u.find_first_of("/?#"));
    if (auto cred = u.rfind('@'); cred != std::string_view::npos) u.remove_prefix(cred + 1);
    item_set_detail(item, "host", json::Value(std::string(u)));
  }
  if (const auto* off = def->find("disabled"); off && off->is_bool() && off->as_bool()) item.loads = false;
}

const json::Value* servers_of_scan(const std::optional<json::Value>& doc, std::string_view key = "mcpServers") {
  if (!doc || !doc->is_object()) return nullptr;
  const auto* s = doc->find(key);
  return s && s->is_object() ? s : nullptr;
}

void mcp_items_scan(Catalogue& out, std::string_view agent, std::string_view source, const json::Value* servers,
                    const fs::path& file) {
  if (!servers) return;
  for (const auto& [name, def] : servers->as_object()) {
    auto item = item_new(agent, "mcp", source, scope_of_scan(source), name);
    item_with_path(item, file);
    mcp_detail_scan(item, &def);
    out.items.push_back(std::move(item));
  }
}

// One hook item per event a settings file names, with its handler count.
void hook_items_scan(Catalogue& out, std::string_view agent, std::string_view source, const std::optional<json::Value>& doc,
                     const fs::path& file) {
  const auto* hooks = servers_of_scan(doc, "hooks");
  if (!hooks) return;
  for (const auto& [event, groups] : hooks->as_object()) {
    std::uint64_t n = 0;
    if (groups.is_array())
      for (const auto& g : groups.as_array())
        if (const auto* hs = g.find("hooks"); hs && hs->is_array()) n += hs->as_array().size();
    auto item = item_new(agent, "hook", source, scope_of_scan(source), event);
    item_with_path(item, file);
    item_set_detail(item, "handlers", json::Value(n));
    item.tokens = 0;
    out.items.push_back(std::move(item));
  }
}

agent_catalogue::Places places_scan(const CatalogEnv& env) {
  agent_catalogue::Places p;
  p.home = env.home;
  p.claude_dir = env.claude_dir;
  p.claude_json = env.claude_json;
  p.codex_config = env.codex_dir / "config.toml";
  p.gemini_dir = env.gemini_dir;
  return p;
}

std::string source_of_scan(const agent_catalogue::Entry& e) { return e.scope; }

// ---- stamps and the cache

struct StampScan {
  bool present = false;
  std::int64_t mtime_ns = 0;
  bool operator==(const StampScan&) const = default;
};

std::vector<StampScan> stamps_scan(const CatalogEnv& env) {
  std::vector<StampScan> out;
  for (const auto& p : watched_paths(env)) {
    struct stat st {};
    StampScan s;
    if (::stat(p.c_str(), &st) == 0) {
      s.present = true;
      s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    out.push_back(s);
  }
  return out;
}

struct CacheEntryScan {
  CatalogEnv env;
  std::vector<StampScan> stamps;
  std::chrono::steady_clock::time_point stored;
  std::shared_ptr<const Catalogue> catalogue;
};

std::mutex& cache_mutex_scan() {
  static std::mutex m;
  return m;
}
std::vector<CacheEntryScan>& cache_scan() {
  static std::vector<CacheEntryScan> c;
  return c;
}
std::chrono::steady_clock::time_point real_clock_scan() { return std::chrono::steady_clock::now(); }
CacheClock& clock_scan() {
  static CacheClock c = &real_clock_scan;
  return c;
}

void assign_ids_scan(std::vector<CatalogItem>& items) {
  std::map<std::string, std::size_t> seen;
  for (auto& item : items) {
    std::string prefix;
    if (const auto* p = item.detail.find("plugin"); p && p->is_string()) prefix = p->as_string() + "/";
    const std::string base = item.agent + ":" + item.kind + ":" + item.source + ":" + prefix + item.name;
    const std::size_t n = ++seen[base];
    item.id = n == 1 ? base : base + "~" + std::to_string(n);
  }
}

std::string underscored_scan(std::string s) {
  for (char& c : s)
    if (c == ' ' || c == '.') c = '_';
  return s;
}

void tool_counts_scan(const CatalogEnv& env, std::vector<CatalogItem>& items) {
  if (!env.loaded_dir) return;
  std::map<std::string, std::pair<std::uint64_t, std::string>> counts;
  const auto files = loaded::list_reports(*env.loaded_dir);
  for (std::size_t i = 0; i < files.size() && i < kReportsReadScan; ++i) {
    auto r = loaded::read_report(files[i].path);
    if (!r) continue;
    for (const auto& e : r->mcp)
      if (e.tools) counts.try_emplace(e.name, *e.tools, files[i].path.stem().string());
  }
  if (counts.empty()) return;
  for (auto& item : items) {
    if (item.agent != "claude" || (item.kind != "mcp" && item.kind != "connector") || item.detail.find("toolCount"))
      continue;
    auto hit = counts.find(item.name);
    if (hit == counts.end()) hit = counts.find(underscored_scan(item.name));
    if (hit == counts.end()) continue;
    const auto [n, session] = hit->second;
    item_set_detail(item, "toolCount", json::Value(n));
    item_set_detail(item, "toolCountFrom", json::Value("session " + session));
    item.tokens = n > std::numeric_limits<std::uint64_t>::max() / 9 ? std::numeric_limits<std::uint64_t>::max() : n * 9;
  }
}

}  // namespace

CatalogEnv env_of(const fs::path& projects_root, const std::optional<fs::path>& project_folder) {
  CatalogEnv e;
  e.home = env_path_scan("REZ_CATALOG_HOME").value_or(paths::home_dir());
  const auto claude = env_path_scan("CLAUDE_CONFIG_DIR");
  e.claude_dir = claude.value_or(e.home / ".claude");
  e.claude_json = claude ? *claude / ".claude.json" : e.home / ".claude.json";
  e.codex_dir = env_path_scan("CODEX_HOME").value_or(e.home / ".codex");
  e.gemini_dir = e.home / ".gemini";
  if (project_folder) {
    e.project = *project_folder;
    e.materialized = *project_folder / ".rez" / "materialized.json";
  }
  e.tools = paths::tools_dir();
  if (!projects_root.empty()) {
    loaded::remember_catalog_folder(loaded::catalog_loaded_dir(projects_root));
    e.loaded_dir = loaded::catalog_folder();
  }
  return e;
}

std::string claude_project_dir_name(const fs::path& folder) {
  std::string out = folder.string();
  for (char& c : out)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) c = '-';
  return out;
}

std::vector<fs::path> watched_paths(const CatalogEnv& env) {
  std::vector<fs::path> out{env.claude_json};
  for (const char* p : {"settings.json", "skills", "skills/synced", "agents", "CLAUDE.md", "output-styles",
                        "plugins/installed_plugins.json", "plugins/synced"})
    out.push_back(env.claude_dir / p);
  for (const char* p : {"config.toml", "skills", "AGENTS.md", "hooks.json"}) out.push_back(env.codex_dir / p);
  for (const char* p : {"settings.json", "skills", "GEMINI.md", "extensions", "antigravity-cli/settings.json",
                        "antigravity-cli/mcp"})
    out.push_back(env.gemini_dir / p);
  if (env.project) {
    for (const char* p : {".claude/settings.json", ".claude/settings.local.json", ".claude/skills", ".claude/agents",
                          ".claude/rules", ".claude/output-styles", ".claude/CLAUDE.md", "CLAUDE.local.md", ".mcp.json",
                          "CLAUDE.md", "AGENTS.md", "GEMINI.md"})
      out.push_back(*env.project / p);
    out.push_back(env.claude_dir / "projects" / claude_project_dir_name(*env.project) / "memory" / "MEMORY.md");
  }
  if (env.materialized) out.push_back(*env.materialized);
  if (env.tools) out.push_back(*env.tools / "mcp" / "server.mjs");
  if (env.loaded_dir) out.push_back(*env.loaded_dir);
  return out;
}

namespace {

using EntriesScan = std::vector<agent_catalogue::Entry>;

void claude_items_scan(const CatalogEnv& env, const std::vector<std::string>& bank_skills, const EntriesScan& entries,
                       Catalogue& out) {
  const std::set<std::string> bank(bank_skills.begin(), bank_skills.end());
  for (const auto& e : entries) {
    if (e.agent != "claude") continue;
    const std::string source = source_of_scan(e);
    auto item = item_new("claude", e.kind, source, scope_of_scan(source), e.name);
    item.loads = e.enabled;
    if (e.plugin) item_set_detail(item, "plugin", json::Value(*e.plugin));
    if (e.kind == "skill" && e.path) {
      described_scan(item, *e.path / "SKILL.md", e.name);
      if (bank.contains(e.name)) item_set_detail(item, "bank", json::Value(true));
    } else if (e.kind == "agent" && e.path) {
      described_scan(item, *e.path, e.name);
    } else if (e.kind == "mcp" && e.path) {
      item_with_path(item, *e.path);
      // The definition itself, for its transport.
      if (auto doc = read_json_if_small(*e.path)) {
        const json::Value* def = nullptr;
        if (const auto* s = servers_of_scan(doc)) def = s->find(e.name);
        if (!def && env.project)
          if (const auto* projects = servers_of_scan(doc, "projects"))
            if (const auto* mine = projects->find(env.project->string()); mine && mine->is_object())
              if (const auto* s = mine->find("mcpServers"); s && s->is_object()) def = s->find(e.name);
        mcp_detail_scan(item, def);
      }
    } else if (e.path) {
      item_with_path(item, *e.path);
    }
    out.items.push_back(std::move(item));
  }
  // Memory files, taken whole at start.
  whole_file_scan(out, "claude", "memory", "user", env.claude_dir / "CLAUDE.md", "CLAUDE.md");
  if (env.project) {
    whole_file_scan(out, "claude", "memory", "project", *env.project / "CLAUDE.md", "CLAUDE.md");
    whole_file_scan(out, "claude", "memory", "project", *env.project / ".claude" / "CLAUDE.md", ".claude/CLAUDE.md");
    whole_file_scan(out, "claude", "memory", "local", *env.project / "CLAUDE.local.md", "CLAUDE.local.md");
    whole_file_scan(out, "claude", "memory", "auto-memory",
                    env.claude_dir / "projects" / claude_project_dir_name(*env.project) / "memory" / "MEMORY.md",
                    "MEMORY.md");
  }
  // Output styles load only when the settings pick one.
  const auto settings = read_json_if_small(env.claude_dir / "settings.json");
  std::optional<std::string> style;
  if (settings && settings->is_object())
    if (const auto* s = settings->find("outputStyle"); s && s->is_string()) style = s->as_string();
  for (const auto& f : files_with_extension(env.claude_dir / "output-styles", "md")) {
    auto item = item_new("claude", "output-style", "user", "global", f.stem().string());
    described_scan(item, f, f.stem().string());
    item.loads = style && *style == item.name;
    out.items.push_back(std::move(item));
  }
  hook_items_scan(out, "claude", "user", settings, env.claude_dir / "settings.json");
  if (env.project) {
    const fs::path own = *env.project / ".claude" / "settings.json";
    hook_items_scan(out, "claude", "project", read_json_if_small(own), own);
    const fs::path local = *env.project / ".claude" / "settings.local.json";
    hook_items_scan(out, "claude", "local", read_json_if_small(local), local);
  }
  if (settings && settings->is_object())
    if (const auto* m = settings->find("model"); m && m->is_string())
      out.notes.push_back("Claude Code's settings name the model " + m->as_string());
}

void codex_items_scan(const CatalogEnv& env, const EntriesScan& entries, Catalogue& out) {
  for (const auto& e : entries) {
    if (e.agent != "codex") continue;
    auto item = item_new("codex", e.kind, e.scope, scope_of_scan(e.scope), e.name);
    item.loads = e.enabled;
    if (e.path) item_with_path(item, *e.path);
    out.items.push_back(std::move(item));
  }
  for (const auto& dir : sub_folders(env.codex_dir / "skills")) {
    auto item = item_new("codex", "skill", "user", "global", dir.filename().string());
    described_scan(item, dir / "SKILL.md", dir.filename().string());
    if (item.tokens) out.items.push_back(std::move(item));
  }
  whole_file_scan(out, "codex", "memory", "user", env.codex_dir / "AGENTS.md", "AGENTS.md");
  if (env.project) whole_file_scan(out, "codex", "memory", "project", *env.project / "AGENTS.md", "AGENTS.md");
  const fs::path hooks = env.codex_dir / "hooks.json";
  hook_items_scan(out, "codex", "user", read_json_if_small(hooks), hooks);
}

}  // namespace

void scan_antigravity(const CatalogEnv& env, Catalogue& out) {
  const fs::path dir = env.gemini_dir / "antigravity-cli";
  const fs::path settings = dir / "settings.json";
  mcp_items_scan(out, "antigravity", "user", servers_of_scan(read_json_if_small(settings)), settings);
  // One definition file per server in its MCP folder, with its tools where
  // the file lists them.
  for (const auto& f : files_with_extension(dir / "mcp", "json")) {
    auto doc = read_json_if_small(f);
    if (!doc || !doc->is_object()) continue;
    auto item = item_new("antigravity", "mcp", "user", "global", f.stem().string());
    item_with_path(item, f);
    mcp_detail_scan(item, &*doc);
    if (const auto* tools = doc->find("tools"); tools && tools->is_array()) {
      item_set_detail(item, "toolCount", json::Value(static_cast<std::uint64_t>(tools->as_array().size())));
      item.tokens = 9 * static_cast<std::uint64_t>(tools->as_array().size());
    }
    out.items.push_back(std::move(item));
  }
}

namespace {

void gemini_items_scan(const CatalogEnv& env, const EntriesScan& entries, Catalogue& out) {
  for (const auto& e : entries) {
    if (e.agent != "gemini") continue;
    auto item = item_new("gemini", e.kind, e.scope, scope_of_scan(e.scope), e.name);
    item.loads = e.enabled;
    if (e.path) item_with_path(item, *e.path);
    if (e.kind == "mcp" && e.path) {
      if (auto doc = read_json_if_small(*e.path))
        if (const auto* s = servers_of_scan(doc)) mcp_detail_scan(item, s->find(e.name));
    }
    out.items.push_back(std::move(item));
  }
  whole_file_scan(out, "gemini", "memory", "user", env.gemini_dir / "GEMINI.md", "GEMINI.md");
  if (env.project) whole_file_scan(out, "gemini", "memory", "project", *env.project / "GEMINI.md", "GEMINI.md");
  const auto settings = read_json_if_small(env.gemini_dir / "settings.json");
  if (settings && settings->is_object())
    if (const auto* m = settings->find("model"); m && m->is_object())
      if (const auto* n = m->find("name"); n && n->is_string())
        out.notes.push_back("Gemini CLI's settings name the model " + n->as_string());
}

}  // namespace

void scan_claude(const CatalogEnv& env, const std::vector<std::string>& bank_skills, Catalogue& out) {
  claude_items_scan(env, bank_skills, agent_catalogue::load(places_scan(env), env.project), out);
}
void scan_codex(const CatalogEnv& env, Catalogue& out) {
  codex_items_scan(env, agent_catalogue::load(places_scan(env), env.project), out);
}
void scan_gemini(const CatalogEnv& env, Catalogue& out) {
  gemini_items_scan(env, agent_catalogue::load(places_scan(env), env.project), out);
}

std::shared_ptr<const Catalogue> scan(const CatalogEnv& env, const std::vector<std::string>& bank_skills) {
  auto c = std::make_shared<Catalogue>();
  c->scanned_at = time::now_rfc3339();
  if (env.project) c->project = text::lossy_utf8(env.project->string());
  // The programs' own files are read once for the three scanners over them.
  const EntriesScan entries = agent_catalogue::load(places_scan(env), env.project);
  claude_items_scan(env, bank_skills, entries, *c);
  codex_items_scan(env, entries, *c);
  scan_antigravity(env, *c);
  gemini_items_scan(env, entries, *c);
  assign_ids_scan(c->items);
  tool_counts_scan(env, c->items);
  return c;
}

std::shared_ptr<const Catalogue> scan_cached(const CatalogEnv& env, const BankSkills& bank_skills, bool force) {
  auto stamps = stamps_scan(env);
  const auto now = clock_scan()();
  if (!force) {
    std::lock_guard lk(cache_mutex_scan());
    for (const auto& e : cache_scan())
      if (e.env == env && e.stamps == stamps &&
          std::chrono::duration_cast<std::chrono::seconds>(now - e.stored) <= kMaxAgeScan)
        return e.catalogue;
  }
  auto fresh = scan(env, bank_skills ? bank_skills() : std::vector<std::string>{});
  std::lock_guard lk(cache_mutex_scan());
  auto& cache = cache_scan();
  if (cache.size() > kMaxCacheEntriesScan) cache.clear();
  std::erase_if(cache, [&](const CacheEntryScan& e) { return e.env == env; });
  cache.push_back({env, std::move(stamps), now, fresh});
  return fresh;
}

void set_cache_clock(CacheClock clock) { clock_scan() = clock ? clock : &real_clock_scan; }

}  // namespace rez::catalog
