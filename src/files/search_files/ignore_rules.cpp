/*
 * Decides whether a path is hidden by ignore files. parse_ignore turns text into rules, root_chain
 * builds the levels that apply from above the search root, and ignore_level adds one for a folder
 * as the walk enters it. Each level points to its parent, and ignored() climbs from the innermost
 * level outward until a rule matches.
 */
#include "files/search_files/ignore_rules.hpp"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/text/glob.hpp"
#include "base/text/text.hpp"

namespace rez::rg_search {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIgnoreNames[] = {".gitignore", ".ignore", ".rgignore"};

std::optional<std::string> read_small(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<IgnoreRule> rules_of_folder(const std::string& dir) {
  std::vector<IgnoreRule> out;
  for (auto name : kIgnoreNames) {
    auto text = read_small(fs::path(dir) / name);
    if (!text) continue;
    auto rules = parse_ignore(*text);
    out.insert(out.end(), rules.begin(), rules.end());
  }
  return out;
}

}  // namespace

// Strips a line from the outside in. `!/build/` loses `!` (negate), then the last slash
// (dir_only), then the first (anchored), and leaves `build`.
std::vector<IgnoreRule> parse_ignore(std::string_view content) {
  std::string_view text_left = content;
  std::vector<IgnoreRule> out;
  while (!text_left.empty()) {
    std::string_view line = text::take_line(text_left);
    // trailing spaces go unless the last is escaped
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\'))
      line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    IgnoreRule r;
    if (line.front() == '!') {
      r.negate = true;
      line.remove_prefix(1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.remove_prefix(1);
    }
    // Must come before the search for a slash, or `build/` would count as anchored.
    if (!line.empty() && line.back() == '/') {
      r.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    if (line.front() == '/') {
      r.anchored = true;
      line.remove_prefix(1);
    } else if (line.find('/') != std::string_view::npos) {
      r.anchored = true;
    }
    if (line.empty()) continue;
    r.pattern = std::string(line);
    out.push_back(std::move(r));
  }
  return out;
}

// A folder without rules shares its parent's chain, so no empty levels build up.
IgnoreChain ignore_level(const IgnoreChain& parent, const std::string& dir) {
  auto rules = rules_of_folder(dir);
  if (rules.empty()) return parent;
  auto level = std::make_shared<IgnoreLevel>();
  level->parent = parent;
  level->dir = dir;
  level->rules = std::move(rules);
  return level;
}

// Pushes the weakest rules first: the global file, .git/info/exclude, then the folders from the
// repository's top down. The root's own ignore files are not read here; ignore_level adds them.
IgnoreChain root_chain(const fs::path& root, const std::optional<fs::path>& global_ignore) {
  // The folders above the root, up to the one holding `.git`.
  std::vector<fs::path> above;
  std::optional<fs::path> top;
  std::error_code ec;
  if (fs::exists(root / ".git", ec)) {
    top = root;
  } else {
    for (fs::path p = root.parent_path(); !p.empty(); p = p.parent_path()) {
      above.push_back(p);
      if (fs::exists(p / ".git", ec)) {
        top = p;
        break;
      }
      if (p == p.root_path()) break;
    }
  }
  // Outside a repository the ignore files of the folders above do not count.
  if (!top) above.clear();
  IgnoreChain chain;
  auto push = [&](const fs::path& dir, std::vector<IgnoreRule> rules) {
    if (rules.empty()) return;
    auto level = std::make_shared<IgnoreLevel>();
    level->parent = chain;
    std::string d = dir.string();
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    level->dir = std::move(d);
    level->rules = std::move(rules);
    chain = level;
  };
  const fs::path base = top ? *top : root;
  if (global_ignore)
    if (auto text = read_small(*global_ignore)) push(base, parse_ignore(*text));
  if (top)
    if (auto text = read_small(*top / ".git" / "info" / "exclude")) push(*top, parse_ignore(*text));
  // `above` was collected from the nearest folder upward, so it is walked backwards to leave the
  // nearest one innermost.
  for (auto it = above.rbegin(); it != above.rend(); ++it) push(*it, rules_of_folder(it->string()));
  return chain;
}

bool ignored(const IgnoreChain& chain, std::string_view full, bool is_dir) {
  const auto slash = full.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? full : full.substr(slash + 1);
  for (const IgnoreLevel* level = chain.get(); level; level = level->parent.get()) {
    const std::string& dir = level->dir;
    if (full.size() <= dir.size() || !full.starts_with(dir)) continue;
    std::string_view rel = full.substr(dir.size());
    if (dir != "/") {
      // Keeps a level for /a/b from applying to /a/bc.
      if (rel.front() != '/') continue;
      rel.remove_prefix(1);
    }
    // The last matching rule of a level decides, and a negated one ends the search with "not
    // ignored", so outer levels are not asked.
    for (auto r = level->rules.rbegin(); r != level->rules.rend(); ++r) {
      if (r->dir_only && !is_dir) continue;
      if (glob_match(r->pattern, r->anchored ? rel : name)) return !r->negate;
    }
  }
  return false;
}

}  // namespace rez::rg_search
