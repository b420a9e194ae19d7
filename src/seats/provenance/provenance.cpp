/*
 * Builds JSON reports on where a project's skills and MCP servers come from, and on what was
 * materialised in its repository for one agent. The skills and mcp reports collect rows origin by
 * origin and list beside them the places looked at, each with an ok flag and sometimes an error.
 * The manifest .rez/materialized.json maps paths to digests, and the files it names are hashed
 * again to tell whether they still match. A project that cannot be loaded fails the call, while an
 * absent optional file just yields fewer rows.
 */
#include "seats/provenance/provenance.hpp"

#include <algorithm>
#include <set>

#include "seats/catalog_item/item.hpp"
#include "seats/materialize/materialize.hpp"
#include "base/env/env.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "project/project_store/project.hpp"
#include "project/skills/skills.hpp"
#include "repo/resolve/repo_report.hpp"
#include "store/digest/digest.hpp"

namespace rez::provenance {

namespace {

// 64 MiB, or 67,108,864 bytes: the limit given to the reader for one file that is to be hashed.
constexpr std::uint64_t kMaxManifestFileBytes = 64u << 20;

// symlink_status does not follow links, so a link to a folder is not a plain directory here. A
// missing path or an error gives false.
bool plain_kind_prov(const fs::path& p, fs::file_type t) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == t && !ec;
}
// Unlike plain_kind_prov this follows links, so a linked folder counts as a directory.
bool is_dir_prov(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// One entry of the "roots" list. The path goes through lossy_utf8 because file names may hold
// bytes that are not UTF-8, and "error" is left out when there is none.
json::Value root_prov(std::string_view origin, const fs::path& path, bool ok,
                      std::optional<std::string> error = std::nullopt) {
  json::Object o;
  o.push_back("origin", std::string(origin));
  o.push_back("path", text::lossy_utf8(path.string()));
  o.push_back("ok", ok);
  if (error) o.push_back("error", std::move(*error));
  return json::Value(std::move(o));
}

// The parts of a project these reports need: the skill and server ids it enables, and its
// repository, which is empty when none could be resolved.
struct ProjectOf {
  std::vector<std::string> skills, mcp;
  std::optional<fs::path> repo;
};

// Existence is asked first, so that an unknown id gets its own sentence and a project that exists
// but cannot be loaded keeps the message of its load error.
Result<ProjectOf> project_prov(const fs::path& root, std::string_view id) {
  auto there = project::exists(root, id);
  if (!there) return fail(there.error().message);
  if (!*there) return fail("no such project: " + std::string(id));
  auto p = project::get(root, id);
  if (!p) return fail(p.error().message);
  ProjectOf out{p->ai.skills, p->ai.mcp, std::nullopt};
  if (auto repo = resolve::project_repo_path(p->meta.repo, p->meta.working_dir, id)) out.repo = fs::path(*repo);
  return out;
}

// REZ_CLAUDE_HOME replaces the home folder, so .claude is appended, while CLAUDE_CONFIG_DIR names
// the configuration folder itself. With the first set to /h the result is /h/.claude; with just
// the second set to /c it is /c.
fs::path claude_home_prov() {
  if (auto h = env::given("REZ_CLAUDE_HOME")) return fs::path(*h) / ".claude";
  if (auto c = env::given("CLAUDE_CONFIG_DIR")) return fs::path(*c);
  return paths::home_dir() / ".claude";
}
// This file sits beside the .claude folder and not inside it: REZ_CLAUDE_HOME=/h gives
// /h/.claude.json.
fs::path claude_user_file_prov() {
  if (auto h = env::given("REZ_CLAUDE_HOME")) return fs::path(*h) / ".claude.json";
  return paths::home_dir() / ".claude.json";
}

std::optional<std::string> read_bytes_prov(const fs::path& p) {
  return filesys::read_regular(p, kMaxManifestFileBytes, false).bytes;
}

// The manifest's entries as written (path text -> digest), in key order.
std::vector<std::pair<std::string, std::string>> manifest_prov(const fs::path& repo) {
  // An absent, unreadable or non-object manifest gives the same empty list as one without entries,
  // and callers treat these cases alike. Values that are not strings are dropped.
  std::vector<std::pair<std::string, std::string>> out;
  auto v = catalog::read_json_if_small(repo / ".rez" / "materialized.json");
  if (!v || !v->is_object()) return out;
  for (const auto& [k, d] : v->as_object())
    if (d.is_string()) out.emplace_back(k, d.as_string());
  std::sort(out.begin(), out.end());
  return out;
}

// The shared shape of a skill row for every origin. hash is passed only where a manifest digest
// exists to compare with; without it the row has no hashMatches key, which differs from false.
json::Value skill_row_prov(std::string slug, std::string name, std::string description, std::string origin,
                           std::string path, bool in_bank, bool on_disk, std::optional<bool> hash,
                           bool enabled, std::uint64_t size) {
  json::Object o;
  o.push_back("slug", std::move(slug));
  o.push_back("name", std::move(name));
  o.push_back("description", std::move(description));
  o.push_back("origin", std::move(origin));
  o.push_back("path", std::move(path));
  o.push_back("inBank", in_bank);
  o.push_back("onDisk", on_disk);
  if (hash) o.push_back("hashMatches", *hash);
  o.push_back("enabledForProject", enabled);
  o.push_back("sizeBytes", size);
  return json::Value(std::move(o));
}

std::string description_prov(const std::string& text) { return skills::parse_skill_md(text).description; }

// The defaults describe a file that could not be read: not present, size 0 and no match.
struct FileCheck {
  std::uint64_t size = 0;
  bool matches = false;
  bool present = false;
};
FileCheck check_prov(const std::string& path, const std::string& digest) {
  FileCheck c;
  if (auto b = read_bytes_prov(path)) {
    c.present = true;
    c.size = b->size();
    // Size and digest are taken from the same bytes, so they describe one state of the file. The
    // digests are compared as text and must therefore be spelled the way sha256_hex writes them.
    c.matches = store::digest::sha256_hex(*b) == digest;
  }
  return c;
}

// A manifest key as a file: relative keys are inside the repository.
std::string at_repo_prov(const fs::path& repo, const std::string& key) {
  // With the repository at /r, the key .claude/skills/x/SKILL.md becomes
  // /r/.claude/skills/x/SKILL.md, and an absolute key is returned as it is.
  const fs::path k(key);
  return k.is_absolute() ? key : (repo / k).string();
}

}  // namespace

std::optional<std::pair<std::string, std::uint64_t>> read_text_file(const fs::path& path) {
  auto t = catalog::read_text_if_small(path);
  if (!t) return std::nullopt;
  // The size counts bytes, not characters.
  const std::uint64_t n = t->size();
  return std::make_pair(std::move(*t), n);
}

// Finds the direct subfolders that hold a SKILL.md and pairs each folder name with that file.
// Linked subfolders are passed over, though the folder given may itself be a link. A missing
// folder gives an empty list, and an error while reading ends the loop with what was found so far.
std::vector<std::pair<std::string, fs::path>> skill_dirs(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (plain_kind_prov(it->path(), fs::file_type::directory) && fs::is_regular_file(it->path() / "SKILL.md", ec))
      out.emplace_back(text::lossy_utf8(it->path().filename().string()), it->path() / "SKILL.md");
  // Directories are read in no particular order, so sorting keeps the report the same from run to
  // run.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Picks the name out of the front matter line by line without a YAML parser. The text "---\nname:
// \"Foo\"\n---" leaves an empty line and then name: "Foo", which gives Foo. Without an opening or
// closing marker, or without a usable name, the fallback is returned.
std::string skill_display_name(std::string_view t, std::string_view fallback) {
  if (!t.starts_with("---")) return std::string(fallback);
  // The search starts right after the opening marker, so its line break can also begin the closing
  // one; an empty block then leads to the fallback.
  const std::size_t close = t.find("\n---", 3);
  if (close == std::string_view::npos) return std::string(fallback);
  std::string_view fm = t.substr(3, close - 3);
  while (!fm.empty()) {
    const std::size_t nl = fm.find('\n');
    std::string_view line = fm.substr(0, nl);
    // After the last line there is no break left, and the empty view ends the loop.
    fm = nl == std::string_view::npos ? std::string_view() : fm.substr(nl + 1);
    // The key must start in the first column, so an indented name: inside a nested block is not
    // taken.
    if (line.size() < 5 || !line.starts_with("name:")) continue;
    std::string_view v = text::trim(line.substr(5));
    // The length check keeps a lone quote from being read as both the opening and the closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // An empty value does not end the search; a later name: line can still supply one.
    if (!v.empty()) return std::string(v);
  }
  return std::string(fallback);
}

// Takes the keys alone, so a server is named even if its definition is malformed. An absent or
// unreadable file gives an empty list.
std::vector<std::string> mcp_server_names(const fs::path& file) {
  std::vector<std::string> out;
  auto v = catalog::read_json_if_small(file);
  if (!v || !v->is_object()) return out;
  if (const auto* s = v->find("mcpServers"); s && s->is_object())
    for (const auto& [k, _] : s->as_object()) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

// Turns an mcpServers object into report rows sorted by name. Definitions that are not objects are
// left out, and servers that is not an object gives no rows.
std::vector<json::Value> mcp_rows(const json::Value& servers, std::string_view origin, const fs::path& file) {
  std::vector<std::pair<std::string, json::Value>> rows;
  if (!servers.is_object()) return {};
  for (const auto& [name, def] : servers.as_object()) {
    if (!def.is_object()) continue;
    const auto* type = def.find("type");
    const auto* command = def.find("command");
    const auto* url = def.find("url");
    // A written type wins, then a command means stdio, then a url means http. A definition with
    // both command and url but no type is therefore stdio, and its row still shows both.
    std::string transport = type && type->is_string()         ? type->as_string()
                            : command && command->is_string() ? "stdio"
                            : url && url->is_string()         ? "http"
                                                              : "unknown";
    json::Object o;
    o.push_back("name", name);
    o.push_back("transport", transport);
    if (command && command->is_string()) {
      // Joined with single spaces for display and without quoting, so argument boundaries are
      // lost. The command sh with args ["-c","x",3] reads "sh -c x", as the number is not a
      // string.
      std::string line = command->as_string();
      if (const auto* args = def.find("args"); args && args->is_array())
        for (const auto& a : args->as_array())
          if (a.is_string()) line += " " + a.as_string();
      o.push_back("command", line);
    }
    if (url && url->is_string()) o.push_back("url", url->as_string());
    o.push_back("origin", std::string(origin));
    o.push_back("path", text::lossy_utf8(file.string()));
    rows.emplace_back(name, json::Value(std::move(o)));
  }
  // Compares names alone, because the JSON values beside them are not meant to be ordered.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<json::Value> out;
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

// Returns the folder name when the path ends in .claude/skills/<slug>/SKILL.md. From
// /r/.claude/skills/pdf/SKILL.md the rest is pdf/SKILL.md and the result pdf. With
// .claude/skills/pdf/a/SKILL.md the part after the first slash is a/SKILL.md, so nothing is
// returned.
std::optional<std::string> manifest_skill_slug(std::string_view path) {
  std::string p(path);
  // Keys written with backslashes then match the same pattern.
  std::replace(p.begin(), p.end(), '\\', '/');
  const std::size_t at = p.find(".claude/skills/");
  if (at == std::string::npos) return std::nullopt;
  // 15 is the length of ".claude/skills/" and has to change together with that text.
  const std::string rest = p.substr(at + 15);
  const std::size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string::npos || rest.substr(slash + 1) != "SKILL.md") return std::nullopt;
  return rest.substr(0, slash);
}

// Adds rows in the order bank, global, plug-ins, repository, manifest. A slug found in several
// places gets a row for each of them; nothing is merged. The bank comes first because the later
// rows look up inBank in the slugs it collects.
Result<json::Value> skills(const fs::path& root, std::string_view id) {
  auto p = project_prov(root, id);
  if (!p) return std::unexpected(p.error());
  const std::set<std::string> enabled(p->skills.begin(), p->skills.end());
  json::Array items, roots;
  std::set<std::string> bank_slugs;
  const fs::path bank_dir = root / "skills";
  auto listed = skills::list(skills::shared_bank(root));
  if (!listed) {
    // A bank that cannot be listed becomes a root with an error and does not fail the report.
    // bank_slugs then stays empty, so the remaining rows all say inBank false.
    roots.push_back(root_prov("bank", bank_dir, false, listed.error().message));
  } else {
    auto own = skills::project_bank(root, id);
    for (const auto& s : *listed) {
      // When the project's own bank has the skill, path and size are those of that copy under
      // root/<id>/skills; otherwise they are those of the shared one.
      const fs::path base = own && skills::has_skill_file(*own, s.slug) ? root / std::string(id) / "skills" : bank_dir;
      const fs::path file = base / s.slug / "SKILL.md";
      std::error_code ec;
      const auto size = fs::file_size(file, ec);
      // file_size returns a huge value on failure, so the error code decides and 0 is reported
      // instead.
      items.push_back(skill_row_prov(s.slug, s.slug, s.description, "bank", file.string(), true, true, std::nullopt,
                                     enabled.contains(s.slug), ec ? 0 : size));
      bank_slugs.insert(s.slug);
    }
    roots.push_back(root_prov("bank", bank_dir, true));
  }
  // Adds the rows for one scanned folder. A SKILL.md that cannot be read as text is skipped
  // without an entry.
  auto dir_rows = [&](const std::vector<std::pair<std::string, fs::path>>& found, const std::string& origin) {
    for (const auto& [slug, file] : found) {
      auto t = read_text_file(file);
      if (!t) continue;
      items.push_back(skill_row_prov(slug, skill_display_name(t->first, slug), description_prov(t->first), origin,
                                     file.string(), bank_slugs.contains(slug), true, std::nullopt,
                                     enabled.contains(slug), t->second));
    }
  };
  const fs::path home = claude_home_prov();
  auto global = skill_dirs(home / "skills");
  // An absent folder gives an empty list and so counts as ok: having no global skills is not an
  // error.
  roots.push_back(root_prov("global", home / "skills", is_dir_prov(home / "skills") || global.empty()));
  dir_rows(global, "global");

  // Plug-ins: the plugins folder and its data sub-folder; the first sighting
  // of a skill wins.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, fs::path>>>> plugin_skills;
  // Holds canonical paths, so two plug-ins whose skills folders link to one place do not list the
  // same skill twice.
  std::set<fs::path> seen;
  bool any_plugin_skill = false;
  // The order matters, since the first sighting wins: plugins itself is scanned before its data
  // folder.
  std::vector<fs::path> plugin_dirs{home / "plugins"};
  if (is_dir_prov(home / "plugins" / "data")) plugin_dirs.push_back(home / "plugins" / "data");
  for (const auto& dir : plugin_dirs) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    // Sorted so that which plug-in keeps a shared skill does not depend on the order the directory
    // is read in.
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
      const std::string name = e.filename().string();
      // data is scanned as a folder of its own, and cache and marketplaces are not treated as
      // plug-ins. Linked folders are passed over too.
      if (!plain_kind_prov(e, fs::file_type::directory) || name == "data" || name == "cache" || name == "marketplaces")
        continue;
      std::vector<std::pair<std::string, fs::path>> kept;
      for (auto& [slug, file] : skill_dirs(e / "skills")) {
        std::error_code cec;
        fs::path canon = fs::canonical(file, cec);
        // If the path cannot be resolved, the plain one is used, so the skill is still listed.
        if (cec) canon = file;
        if (!seen.insert(canon).second) continue;
        any_plugin_skill = true;
        kept.emplace_back(slug, file);
      }
      plugin_skills.emplace_back(name, std::move(kept));
    }
  }
  roots.push_back(root_prov("plugin", home / "plugins", is_dir_prov(home / "plugins") || !any_plugin_skill));
  for (const auto& [plugin, found] : plugin_skills) dir_rows(found, "plugin:" + plugin);

  if (p->repo) {
    const fs::path repo_skills = *p->repo / ".claude" / "skills";
    auto found = skill_dirs(repo_skills);
    roots.push_back(root_prov("repo", repo_skills, is_dir_prov(repo_skills) || found.empty()));
    dir_rows(found, "repo");
    const fs::path manifest_file = *p->repo / ".rez" / "materialized.json";
    const auto manifest = manifest_prov(*p->repo);
    roots.push_back(root_prov("materialized", manifest_file,
                              manifest.empty() || plain_kind_prov(manifest_file, fs::file_type::regular)));
    for (const auto& [key, digest] : manifest) {
      auto slug = manifest_skill_slug(key);
      if (!slug) continue;
      // A manifest entry gets a row even when its file is gone: onDisk and hashMatches are then
      // false, the size is 0 and the slug serves as the name. The path shown is the key as
      // written.
      const FileCheck c = check_prov(at_repo_prov(*p->repo, key), digest);
      auto t = read_text_file(at_repo_prov(*p->repo, key));
      items.push_back(skill_row_prov(*slug, t ? skill_display_name(t->first, *slug) : *slug,
                                     t ? description_prov(t->first) : "", "materialized", key,
                                     bank_slugs.contains(*slug), c.present, c.matches, enabled.contains(*slug), c.size));
    }
  }
  return json::Value(json::Object{{"items", json::Value(std::move(items))}, {"roots", json::Value(std::move(roots))}});
}

// Lists the catalogue's servers first, then those in the user's Claude file, and with a repository
// also that file's entry for it and the repository's .mcp.json. Names are not merged across
// origins, so one name can have several rows.
Result<json::Value> mcp(const fs::path& root, std::string_view id) {
  auto p = project_prov(root, id);
  if (!p) return std::unexpected(p.error());
  const std::set<std::string> enabled(p->mcp.begin(), p->mcp.end());
  json::Array items, roots;
  const fs::path data_file = root / "mcp-servers.json";
  const fs::path user_file = materialize::mcp_servers_env();
  const auto catalogue = materialize::load_mcp_servers(root);
  // Each warning adds a failed root of its own, beside the general data-catalogue entry added
  // further down.
  for (const auto& w : catalogue.warnings) roots.push_back(root_prov("data-catalogue", data_file, false, w));
  for (const auto& d : catalogue.servers) {
    std::string origin = d.source;
    std::string path = data_file.string();
    // The comma keeps both assignments in one statement, which the else chain needs. Built-in and
    // bundled servers have no file and show a marker such as <builtin>; any other source keeps its
    // own name and the data file's path.
    if (d.source == "user") origin = "user-catalogue", path = user_file.string();
    else if (d.source == "data") origin = "data-catalogue";
    else if (d.source == "builtin" || d.source == "bundled") path = "<" + d.source + ">";
    json::Object o;
    o.push_back("name", d.id);
    o.push_back("transport", d.transport);
    if (d.transport == "stdio") {
      std::string line = d.command.value_or("");
      for (const auto& a : d.args) line += " " + a;
      o.push_back("command", line);
    }
    if (d.url) o.push_back("url", *d.url);
    o.push_back("origin", origin);
    o.push_back("path", path);
    o.push_back("enabled", enabled.contains(d.id));
    items.emplace_back(std::move(o));
  }
  roots.push_back(root_prov("builtin", "<builtin>", true));
  roots.push_back(root_prov("user-catalogue", user_file, true));
  roots.push_back(root_prov("data-catalogue", data_file, true));

  const fs::path claude_file = claude_user_file_prov();
  // Stays empty when the file is absent or does not parse; the check for a regular file below
  // tells the two apart, and an absent file is reported as ok.
  std::optional<json::Value> user_doc;
  if (auto t = catalog::read_text_if_small(claude_file))
    if (auto v = json::parse(*t)) user_doc = std::move(*v);
  const bool regular = plain_kind_prov(claude_file, fs::file_type::regular);
  roots.push_back(regular && !user_doc ? root_prov("claude-global", claude_file, false, "not valid JSON")
                                       : root_prov("claude-global", claude_file, true));
  if (user_doc && user_doc->is_object())
    if (const auto* s = user_doc->find("mcpServers"); s && s->is_object())
      for (auto& r : mcp_rows(*s, "claude-global", claude_file)) items.push_back(std::move(r));

  if (p->repo) {
    // The user's explicit choices for servers in .mcp.json. They are collected from the Claude
    // file before the repository's own file is read, because the rows below depend on them.
    std::set<std::string> on, off;
    if (user_doc && user_doc->is_object())
      if (const auto* projects = user_doc->find("projects"); projects && projects->is_object())
        if (const auto* mine = projects->find(p->repo->string()); mine && mine->is_object()) {
          if (const auto* s = mine->find("mcpServers"); s && s->is_object())
            for (auto& r : mcp_rows(*s, "claude-project", claude_file)) items.push_back(std::move(r));
          auto names = [&](const char* key, std::set<std::string>& into) {
            if (const auto* a = mine->find(key); a && a->is_array())
              for (const auto& n : a->as_array())
                if (n.is_string()) into.insert(n.as_string());
          };
          names("enabledMcpjsonServers", on);
          names("disabledMcpjsonServers", off);
        }
    roots.push_back(root_prov("claude-project", claude_file, true));
    const fs::path mcp_json = *p->repo / ".mcp.json";
    auto t = catalog::read_text_if_small(mcp_json);
    // Having no .mcp.json is normal and reported as ok; a file that does not parse is listed with
    // the parser's message.
    if (!t) {
      roots.push_back(root_prov("repo-mcp-json", mcp_json, true));
    } else if (auto v = json::parse(*t); !v) {
      roots.push_back(root_prov("repo-mcp-json", mcp_json, false, v.error().message));
    } else if (const auto* s = v->is_object() ? v->find("mcpServers") : nullptr; s && s->is_object()) {
      auto rows = mcp_rows(*s, "repo-mcp-json", mcp_json);
      // Stays false unless the settings file can be read and holds a real boolean.
      bool all_on = false;
      const fs::path settings = *p->repo / ".claude" / "settings.json";
      if (auto sv = catalog::read_json_if_small(settings); sv && sv->is_object())
        if (const auto* b = sv->find("enableAllProjectMcpServers"); b && b->is_bool()) all_on = b->as_bool();
      roots.push_back(root_prov("repo-claude-settings", settings, true));
      for (auto& r : rows) {
        const std::string name = r.find("name")->as_string();
        // The enabled list goes first, then the disabled list, then the general switch. With the
        // switch on, a server in the disabled list still gets false, and one in both lists gets
        // true. If none applies the row has no enabled key, which marks an open choice.
        if (on.contains(name)) r.as_object().push_back("enabled", true);
        else if (off.contains(name)) r.as_object().push_back("enabled", false);
        else if (all_on) r.as_object().push_back("enabled", true);
        items.push_back(std::move(r));
      }
      roots.push_back(root_prov("repo-mcp-json", mcp_json, true));
    } else {
      roots.push_back(root_prov("repo-mcp-json", mcp_json, true));
    }
  }
  return json::Value(json::Object{{"items", json::Value(std::move(items))}, {"roots", json::Value(std::move(roots))}});
}

// Reports what the manifest holds for one agent: its append file, its MCP config and the
// repository's skills. An empty optional means there is nothing to report, because of no
// repository, no manifest entries or none for this agent, and is distinct from the error for a
// project that cannot be loaded.
Result<std::optional<json::Value>> agent(const fs::path& root, std::string_view id, std::string_view name) {
  auto p = project_prov(root, id);
  if (!p) return std::unexpected(p.error());
  if (!p->repo) return std::nullopt;
  const auto manifest = manifest_prov(*p->repo);
  if (manifest.empty()) return std::nullopt;
  // Matches the key's exact text. The pointer refers into manifest, which has to outlive its use.
  auto digest_of = [&](const std::string& key) -> const std::string* {
    for (const auto& [k, d] : manifest)
      if (k == key) return &d;
    return nullptr;
  };
  json::Array warnings;
  // A file that cannot be read adds a warning but does not drop its entry, which then shows
  // hashMatches false.
  auto checked = [&](const std::string& path, const std::string& digest) {
    const FileCheck c = check_prov(path, digest);
    if (!c.present) warnings.emplace_back(path + " is in the manifest but missing on disk");
    return c;
  };
  json::Object o;
  o.push_back("agentName", std::string(name));
  bool any = false;
  const std::string append = (*p->repo / ".rez" / "agents" / (std::string(name) + ".md")).string();
  if (const auto* d = digest_of(append)) {
    const FileCheck c = checked(append, *d);
    o.push_back("appendFile", json::Object{{"path", json::Value(append)}, {"sizeBytes", json::Value(c.size)},
                                           {"hashMatches", json::Value(c.matches)}});
    any = true;
  }
  // The server names are read from the file as it is now, not from the manifest, so a missing file
  // gives an empty list.
  auto mcp_config = [&](const std::string& path, const std::string& digest) {
    const FileCheck c = checked(path, digest);
    json::Array servers;
    for (auto& s : mcp_server_names(path)) servers.emplace_back(std::move(s));
    o.push_back("mcpConfig", json::Object{{"path", json::Value(path)}, {"servers", json::Value(std::move(servers))},
                                          {"hashMatches", json::Value(c.matches)}});
    any = true;
  };
  const std::string narrowed = (*p->repo / ".rez" / "agents" / (std::string(name) + ".mcp.json")).string();
  const std::string shared = (*p->repo / ".mcp.json").string();
  // The agent's own config takes precedence over the shared one, so the report has at most one
  // mcpConfig.
  if (const auto* d = digest_of(narrowed)) {
    mcp_config(narrowed, *d);
  } else if (const auto* d2 = digest_of(shared)) {
    warnings.emplace_back(std::string(name) + " has no narrowed MCP config — showing the shared " + shared +
                          ", which every agent spawned in this checkout uses");
    mcp_config(shared, *d2);
  }
  // Skills alone do not make a report, since they belong to the whole repository and say nothing
  // of this agent.
  if (!any) return std::nullopt;
  warnings.emplace_back(
      "skills below are the project's shared `.claude/skills/` — the manifest does not record which spawn asked for "
      "which skill, only what is on disk in this one cwd");
  // The manifest is sorted by whole key, which can differ from slug order:
  // .claude/skills/b/SKILL.md comes before /r/.claude/skills/a/SKILL.md. The rows are therefore
  // sorted again by slug.
  std::vector<std::pair<std::string, json::Value>> skill_rows;
  for (const auto& [key, digest] : manifest)
    if (auto slug = manifest_skill_slug(key)) {
      // Calls check_prov directly, so a missing skill file adds no warning and shows only as
      // hashMatches false.
      const FileCheck c = check_prov(at_repo_prov(*p->repo, key), digest);
      skill_rows.emplace_back(*slug, json::Object{{"slug", json::Value(*slug)}, {"path", json::Value(key)},
                                                  {"hashMatches", json::Value(c.matches)}});
    }
  std::stable_sort(skill_rows.begin(), skill_rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Array skills_out;
  for (auto& r : skill_rows) skills_out.push_back(std::move(r.second));
  o.push_back("skills", std::move(skills_out));
  // Moved in last, because the steps above still add to the list.
  o.push_back("warnings", std::move(warnings));
  return json::Value(std::move(o));
}

}  // namespace rez::provenance
