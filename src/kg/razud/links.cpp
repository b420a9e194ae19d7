/*
 * Re-points import edges from the specifier as written to the repository file it names. augment
 * goes through the edges: resolve_import tries relative paths and configured aliases against the
 * files known to the wiring, and what stays unresolved is tried as an alias of a file on disk.
 * Configuration lookups and alias tables are kept in one ResolveContext for the whole run, so each
 * is worked out once. The symbol step comes last and sees the corrected targets.
 */
#include "kg/razud/links.hpp"

#include <algorithm>

namespace rez::razud {

namespace {

// A path without a slash gives "", which stands for the repository root and ends the upward walk
// in nearest_ts_config.
std::string links_folder_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

bool links_is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

// Looks in the known set, not on disk, and the order decides: exact path, added extension, index
// file, swapped extension. With both src/util.ts and src/util/index.ts known, "src/util" gives the
// first.
std::optional<std::string> probe_module_file(std::string_view module, const std::set<std::string>& known) {
  const std::string m(module);
  if (known.contains(m)) return m;
  for (const char* ext : {".ts", ".tsx", ".d.ts", ".js", ".jsx", ".mjs", ".cjs", ".mts", ".cts"})
    if (known.contains(m + ext)) return m + ext;
  for (const char* index : {"index.ts", "index.tsx", "index.js", "index.jsx"}) {
    // An empty module is the root folder, where a leading "/" would match no known path.
    const std::string p = m.empty() ? std::string(index) : m + "/" + index;
    if (known.contains(p)) return p;
  }
  // Tried last, so a real .js file wins over its .ts namesake. "src/a.js" has the stem "src/a" and
  // is then tried as src/a.ts and src/a.tsx.
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> swaps{
      {".js", {".ts", ".tsx"}}, {".jsx", {".tsx", ".ts"}}, {".mjs", {".mts", ".ts"}}, {".cjs", {".cts", ".ts"}}};
  for (const auto& [end, with] : swaps)
    if (module.ends_with(end)) {
      const std::string stem(module.substr(0, module.size() - end.size()));
      for (auto w : with)
        if (known.contains(stem + std::string(w))) return stem + std::string(w);
    }
  return std::nullopt;
}

// Walks up from the folder, for example src/ui, src, then the root, and stops at the first
// configuration. A miss is remembered as well, so the disk is not searched again for that folder.
std::optional<std::string> nearest_ts_config(ResolveContext& cx, std::string_view folder) {
  std::string f(folder);
  if (auto it = cx.nearest.find(f); it != cx.nearest.end()) return it->second;
  std::optional<std::string> found;
  std::string at = f;
  for (;;) {
    for (const char* name : {"tsconfig.json", "jsconfig.json"}) {
      const std::string p = at.empty() ? std::string(name) : at + "/" + name;
      if (links_is_file(cx.repo / p)) {
        found = p;
        break;
      }
    }
    if (found || at.empty()) break;
    at = links_folder_of(at);
  }
  cx.nearest[f] = found;
  return found;
}

std::vector<std::string> path_alias_candidates(ResolveContext& cx, std::string_view importer, std::string_view spec) {
  auto config = nearest_ts_config(cx, links_folder_of(importer));
  if (!config) return {};
  auto it = cx.aliases.find(*config);
  // The table is stored even when the configuration cannot be read; it is then empty, and the file
  // is not read again in this run.
  if (it == cx.aliases.end()) {
    ResolveContext::Aliases table;
    if (auto read = read_ts_config(cx.repo, *config)) {
      table.base = read->base_url;
      if (read->paths) {
        for (const auto& [key, value] : *read->paths) {
          ResolveContext::Pattern p;
          const auto star = key.find('*');
          p.star = star != std::string::npos;
          p.prefix = p.star ? key.substr(0, star) : key;
          p.suffix = p.star ? key.substr(star + 1) : std::string();
          if (value.is_array())
            for (const auto& t : value.as_array())
              if (t.is_string())
                if (auto j = join_normalized(read->paths_base.value_or(""), t.as_string())) p.targets.push_back(*j);
          table.patterns.push_back(std::move(p));
        }
        // The longest prefix comes first because the search below stops at its first match; the
        // stable sort keeps equal lengths in reading order.
        std::stable_sort(table.patterns.begin(), table.patterns.end(),
                         [](const auto& a, const auto& b) { return a.prefix.size() > b.prefix.size(); });
      }
    }
    it = cx.aliases.emplace(*config, std::move(table)).first;
  }
  std::vector<std::string> out;
  for (const auto& p : it->second.patterns) {
    std::string captured;
    if (p.star) {
      // The size check stops prefix and suffix from overlapping: for "ab*ba" the text "aba" passes
      // both tests, but 3 is less than 4. Without it the length subtracted below would wrap
      // around.
      if (!(spec.starts_with(p.prefix) && spec.ends_with(p.suffix) && spec.size() >= p.prefix.size() + p.suffix.size()))
        continue;
      captured = std::string(spec.substr(p.prefix.size(), spec.size() - p.prefix.size() - p.suffix.size()));
    } else if (spec != p.prefix) {
      continue;
    }
    for (const auto& t : p.targets) {
      std::string c = t;
      if (auto s = c.find('*'); s != std::string::npos) c.replace(s, 1, captured);
      out.push_back(std::move(c));
    }
    // Later patterns are not tried, even if none of this one's targets turns out to exist.
    break;
  }
  // The base folder is the last resort, after the pattern's targets. An empty base is the root and
  // so adds no slash.
  if (it->second.base) out.push_back(it->second.base->empty() ? std::string(spec) : *it->second.base + "/" + std::string(spec));
  return out;
}

std::optional<std::string> resolve_import(ResolveContext& cx, const std::set<std::string>& known,
                                          std::string_view importer, std::string_view spec) {
  // Drops a query such as "?raw"; without a "?" the whole text stays.
  spec = spec.substr(0, spec.find('?'));
  if (spec.empty()) return std::nullopt;
  if (spec.starts_with("./") || spec.starts_with("../")) {
    auto joined = join_normalized(links_folder_of(importer), spec);
    if (!joined) return std::nullopt;
    return probe_module_file(*joined, known);
  }
  if (spec.size() > 4 && spec.starts_with("node:")) return std::nullopt;
  for (const auto& c : path_alias_candidates(cx, importer, spec)) {
    auto n = normalize_repo_path(c);
    if (!n) continue;
    if (auto hit = probe_module_file(*n, known)) return hit;
  }
  return std::nullopt;
}

LinkCounts augment(const std::filesystem::path& repo, Wiring& w) {
  LinkCounts counts;
  std::set<std::string> known_files, known_ids;
  for (const auto& n : w.nodes) {
    if (n.kind == "file") known_files.insert(n.path);
    known_ids.insert(n.id);
  }
  ResolveContext cx{repo, {}, {}};
  for (auto& e : w.edges) {
    if (e.relation != "imports" || known_ids.contains(e.target)) continue;
    // The source may be a symbol of the file: "src/app.ts#main" gives the importer "src/app.ts".
    const std::string importer = e.source.substr(0, e.source.find('#'));
    if (auto hit = resolve_import(cx, known_files, importer, e.target)) {
      // A specifier that leads back to the importer itself keeps its text and is not counted, so
      // no edge from a file to itself arises here.
      if (*hit != importer) {
        e.target = *hit;
        ++counts.imports_resolved;
      }
      continue;
    }
    // Relative specifiers never go through aliases. The rest may still name a file on disk without
    // a wiring node, such as a stylesheet; those are re-pointed but not counted as resolved.
    if (!e.target.empty() && e.target.starts_with(".")) continue;
    const std::string spec = e.target.substr(0, e.target.find('?'));
    for (const auto& c : path_alias_candidates(cx, importer, spec)) {
      auto n = normalize_repo_path(c);
      if (n && !n->empty() && links_is_file(repo / *n)) {
        e.target = *n;
        break;
      }
    }
  }
  augment_symbols(repo, w, counts);
  return counts;
}

}  // namespace rez::razud
