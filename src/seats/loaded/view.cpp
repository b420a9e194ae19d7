/*
 * Matches what sessions reported as loaded against the catalogue's items, in both directions. view
 * walks the lists of one report, looks up an item for each entry and adds up the tokens, while
 * loaded_in starts from one item and searches recent reports for it. Both use the same name rule
 * for MCP servers and path rule for memory files, and match_item for the other kinds. loaded_in
 * needs remember_catalog_folder to have been called before, else it finds nothing.
 */
#include "seats/loaded/view.hpp"

#include <limits>

#include "base/paths/paths.hpp"

namespace rez::loaded {

namespace {

using catalog::CatalogItem;
constexpr std::size_t kExamined = 50;

// An unknown source gives nullopt just like a missing one, and match_item then does not choose by
// source.
std::optional<std::string_view> mapped_source_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  if (*s == "user" || *s == "userSettings") return "user";
  if (*s == "local" || *s == "localSettings") return "local";
  if (*s == "plugin") return "plugin";
  if (*s == "project" || *s == "projectSettings") return "project";
  if (*s == "bundled" || *s == "built-in") return "bundled";
  if (*s == "claude-ai" || *s == "synced" || *s == "syncedSkills") return "claude-ai";
  return std::nullopt;
}

std::string underscored_view(std::string name) {
  for (char& c : name)
    if (c == ' ' || c == '.') c = '_';
  return name;
}

// The item's name is rewritten, not the entry's: "Team Notes 2.0" becomes "Team_Notes_2_0" and
// then equals the reported name.
bool mcp_name_matches_view(const CatalogItem& item, std::string_view entry) {
  return item.name == entry || underscored_view(item.name) == entry;
}

bool same_path_view(const std::optional<std::string>& path, std::string_view entry) {
  return path && paths::same_path(*path, entry, false);
}

// MCP servers and memory files take the first item that fits, with the entry's plugin and source
// ignored; connectors count as MCP servers.
const CatalogItem* match_in_view(const std::vector<CatalogItem>& items, std::string_view kind, const Entry& e) {
  if (kind == "mcp") {
    for (const auto& i : items)
      if (i.agent == "claude" && (i.kind == "connector" || i.kind == "mcp") && mcp_name_matches_view(i, e.name)) return &i;
    return nullptr;
  }
  if (kind == "memory") {
    for (const auto& i : items)
      if (i.agent == "claude" && i.kind == "memory" && same_path_view(i.path, e.name)) return &i;
    return nullptr;
  }
  return match_item(items, kind, e);
}

std::uint64_t add_sat_view(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

json::Value num_or_null_view(const std::optional<std::uint64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value text_or_null_view(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

struct ListOfKind {
  std::vector<Entry> Report::*list;
  std::string_view kind;
};
constexpr ListOfKind kLists[] = {{&Report::skills, "skill"},
                                 {&Report::agents, "agent"},
                                 {&Report::mcp, "mcp"},
                                 {&Report::memory, "memory"},
                                 {&Report::plugins, "plugin"}};

}  // namespace

// Collects the claude items of the kind whose name fits, then lets the plugin decide, or the
// source when no plugin is known; if that singles none out, the first candidate is given. The
// pointer leads into items, so it lasts as long as that vector is unchanged.
const CatalogItem* match_item(const std::vector<CatalogItem>& items, std::string_view kind, const Entry& e) {
  const std::string_view name = e.name;
  const std::size_t last = name.rfind(':');
  // The bare name follows the last colon, the plugin precedes the first: "a:b:c" gives "c" and
  // "a".
  const std::string_view bare = last == std::string_view::npos ? name : name.substr(last + 1);
  std::optional<std::string> plugin = e.plugin;
  if (!plugin)
    if (const std::size_t first = name.find(':'); first != std::string_view::npos) plugin = std::string(name.substr(0, first));
  const auto wanted = mapped_source_view(e.source);
  std::vector<const CatalogItem*> candidates;
  for (const auto& i : items) {
    if (i.agent != "claude" || i.kind != kind) continue;
    bool hit = i.name == name || i.name == bare;
    // A plugin's item name may carry a suffix after '@', so the item "x@y" is matched by the entry
    // "x". Without '@' the whole name is compared again.
    if (!hit && kind == "plugin") hit = std::string_view(i.name).substr(0, i.name.find('@')) == name;
    if (hit) candidates.push_back(&i);
  }
  if (candidates.empty()) return nullptr;
  if (plugin) {
    for (const auto* c : candidates)
      if (const auto* p = c->detail.find("plugin"); p && p->is_string() && p->as_string() == *plugin) return c;
    return candidates.front();
  }
  if (wanted)
    for (const auto* c : candidates)
      if (c->source == *wanted || (*wanted == "project" && c->source == "rez-materialized")) return c;
  return candidates.front();
}

json::Value view(const Report& r, const std::vector<CatalogItem>& items) {
  json::Array loaded;
  std::uint64_t missing = 0, estimated = 0;
  for (const auto& [list, kind] : kLists)
    for (const auto& e : r.*list) {
      const CatalogItem* item = match_in_view(items, kind, e);
      if (!item) ++missing;
      // The reported count comes first, then the item's own, then for MCP 9 per tool, so 4 tools
      // give 36. The division keeps the product from wrapping, and an entry with none of these
      // stays null and adds nothing.
      std::optional<std::uint64_t> tokens = e.tokens;
      if (!tokens && item) tokens = item->tokens;
      if (!tokens && kind == "mcp" && e.tools)
        tokens = *e.tools > std::numeric_limits<std::uint64_t>::max() / 9 ? std::numeric_limits<std::uint64_t>::max()
                                                                          : *e.tools * 9;
      if (tokens) estimated = add_sat_view(estimated, *tokens);
      json::Object o;
      o.push_back("kind", std::string(kind));
      o.push_back("name", e.name);
      o.push_back("source", text_or_null_view(e.source));
      o.push_back("plugin", text_or_null_view(e.plugin));
      o.push_back("tools", num_or_null_view(e.tools));
      o.push_back("tokens", num_or_null_view(tokens));
      o.push_back("catalogId", item ? json::Value(item->id) : json::Value(nullptr));
      loaded.emplace_back(std::move(o));
    }
  json::Object report;
  report.push_back("at", text_or_null_view(r.at));
  report.push_back("cwd", text_or_null_view(r.cwd));
  report.push_back("project", text_or_null_view(r.project));
  report.push_back("tab", text_or_null_view(r.tab));
  report.push_back("model", text_or_null_view(r.model));
  report.push_back("context", r.context ? json::to_value(*r.context) : json::Value(nullptr));
  report.push_back("hooks", num_or_null_view(r.hooks));
  json::Object o;
  o.push_back("report", std::move(report));
  o.push_back("counts", counts(r));
  o.push_back("loaded", std::move(loaded));
  o.push_back("notInCatalogue", missing);
  o.push_back("estimatedTokens", estimated);
  return json::Value(std::move(o));
}

std::vector<std::string> loaded_in(const CatalogItem& item) {
  std::vector<std::string> out;
  const auto dir = catalog_folder();
  if (!dir) return out;
  std::vector<Entry> Report::*list = nullptr;
  if (item.kind == "mcp" || item.kind == "connector") list = &Report::mcp;
  else if (item.kind == "skill") list = &Report::skills;
  else if (item.kind == "agent") list = &Report::agents;
  else if (item.kind == "memory") list = &Report::memory;
  else if (item.kind == "plugin") list = &Report::plugins;
  if (!list) return out;
  // match_item takes a vector, so the item is copied into one of length one.
  const std::vector<CatalogItem> one{item};
  const auto files = list_reports(*dir);
  // The files are newest first, so at most the 50 newest are opened; one that cannot be read still
  // uses up a place.
  for (std::size_t i = 0; i < files.size() && i < kExamined; ++i) {
    auto r = read_report(files[i].path);
    if (!r) continue;
    bool hit = false;
    for (const auto& e : (*r).*list) {
      // The list pointer tells which rule applies: it points to mcp for connectors as well, so
      // both kinds compare by name.
      if (list == &Report::mcp) hit = mcp_name_matches_view(item, e.name);
      else if (list == &Report::memory) hit = same_path_view(item.path, e.name);
      else hit = match_item(one, item.kind, e) != nullptr;
      if (hit) break;
    }
    if (hit) out.push_back(files[i].path.stem().string());
  }
  return out;
}

}  // namespace rez::loaded
