/*
 * Turns a configuration file into plain JSON in two clean-up passes, takes baseUrl and paths from
 * it, and fills whichever is missing from the files it extends. read_ts_config calls itself for
 * each relative extends entry, and the depth it passes on is what ends a cycle. Base URLs and
 * extends targets both go through join_normalized, so one that would climb out of the repository
 * is dropped. No state is kept between calls.
 */
#include "kg/razud/ts_config.hpp"

#include <fstream>
#include <sstream>
#include <vector>

#include "base/json/parse.hpp"
#include "base/text/text.hpp"

namespace rez::razud {

namespace {

// Copies a string literal starting at text[i] (a double quote) to out and
// returns the index after its closing quote.
std::size_t ts_copy_string(std::string_view text, std::size_t i, std::string& out) {
  out += text[i++];
  while (i < text.size()) {
    const char c = text[i];
    out += c;
    ++i;
    // An escaped character is copied together with its backslash, so an escaped quote does not end
    // the string.
    if (c == '\\' && i < text.size()) {
      out += text[i++];
      continue;
    }
    if (c == '"') break;
  }
  // A string that is never closed ends at text.size(), which also ends the caller's loop.
  return i;
}

// "web/tsconfig.json" gives "web"; a file at the top gives an empty string, which join_normalized
// takes as the repository root.
std::string ts_folder_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

// The index must lie inside s. On true, len is the number of bytes to step over, for example 2 for
// a no-break space stored as C2 A0.
bool ts_is_space_at(std::string_view s, std::size_t i, std::size_t& len) {
  // ASCII white space and the common Unicode spaces (NBSP, BOM, line and
  // paragraph separators, the U+2000 block, ideographic space).
  const auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return true;
  if (c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) == 0xA0 || static_cast<unsigned char>(s[i + 1]) == 0x85)) {
    len = 2;
    return true;
  }
  if (c == 0xE2 && i + 2 < s.size()) {
    const auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
    // In UTF-8, E2 80 80 to E2 80 8A are U+2000 to U+200A, and E2 81 9F is U+205F.
    if ((b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) || (b1 == 0x81 && b2 == 0x9F)) {
      len = 3;
      return true;
    }
  }
  if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) == 0x80) {
    len = 3;
    return true;
  }
  if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
      static_cast<unsigned char>(s[i + 2]) == 0xBF) {
    len = 3;
    return false;  // a byte-order mark is not white space here
  }
  return false;
}

std::optional<std::string> ts_text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  if (m && m->is_string()) return m->as_string();
  return std::nullopt;
}

}  // namespace

// Keeps a stack of components. For "a/b/./c/../d" the dot is skipped, c is pushed and popped
// again, and "a/b/d" is left. An empty result means the repository root and is not a failure.
std::optional<std::string> normalize_repo_path(std::string_view path) {
  std::vector<std::string> kept;
  std::string part;
  auto flush = [&]() -> bool {
    // Doubled and trailing separators produce empty parts, which are dropped like ".".
    if (part.empty() || part == ".") {
      part.clear();
      return true;
    }
    if (part == "..") {
      if (kept.empty()) return false;
      kept.pop_back();
    } else {
      kept.push_back(part);
    }
    part.clear();
    return true;
  };
  // This has to come before the split: a leading separator would only yield an empty part, and
  // "/abs" would turn into "abs".
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return std::nullopt;
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) return std::nullopt;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!flush()) return std::nullopt;
    } else {
      part += c;
    }
  }
  // The last component has no separator after it, so it is handled here, and it too can be a ".."
  // that climbs too far.
  if (!flush()) return std::nullopt;
  std::string out;
  for (const auto& k : kept) {
    if (!out.empty()) out += '/';
    out += k;
  }
  return out;
}

std::optional<std::string> join_normalized(std::string_view folder, std::string_view relative) {
  if (folder.empty()) return normalize_repo_path(relative);
  // Checked before joining, since "web" and "/abs" would otherwise become "web/abs".
  if (!relative.empty() && (relative[0] == '/' || relative[0] == '\\')) return std::nullopt;
  return normalize_repo_path(std::string(folder) + "/" + std::string(relative));
}

std::string strip_json_comments(std::string_view text) {
  std::string first;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      i = ts_copy_string(text, i, first);
    } else if (text.substr(i, 2) == "//") {
      const auto nl = text.find('\n', i);
      i = nl == std::string_view::npos ? text.size() : nl;
    } else if (text.substr(i, 2) == "/*") {
      const auto end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      first += text[i++];
    }
  }
  std::string out;
  const std::string_view s(first);
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '"') {
      i = ts_copy_string(s, i, out);
      continue;
    }
    // Only looks ahead: the comma alone is dropped, and the white space after it is copied in
    // later rounds.
    if (s[i] == ',') {
      std::size_t j = i + 1, len = 1;
      while (j < s.size() && ts_is_space_at(s, j, len)) j += len;
      if (j < s.size() && (s[j] == '}' || s[j] == ']')) {
        ++i;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

std::optional<TsPathConfig> read_ts_config(const std::filesystem::path& repo, std::string_view rel_path,
                                           std::size_t depth) {
  std::ifstream in(repo / std::string(rel_path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string raw = ss.str();
  if (!text::valid_utf8(raw)) return std::nullopt;
  auto doc = json::parse(strip_json_comments(raw));
  if (!doc) return std::nullopt;
  const std::string folder = ts_folder_of(rel_path);
  TsPathConfig cfg;
  if (const json::Value* co = doc->is_object() ? doc->find("compilerOptions") : nullptr; co && co->is_object()) {
    // A baseUrl that leaves the repository stays unset, so an extended file may still supply one.
    if (auto b = ts_text(*co, "baseUrl")) cfg.base_url = join_normalized(folder, *b);
    if (const json::Value* p = co->find("paths"); p && p->is_object()) {
      cfg.paths = p->as_object();
      cfg.paths_base = cfg.base_url ? *cfg.base_url : folder;
    }
  }
  // The file asked for has depth 0, so a file at depth 8 is still read but its own extends is not
  // followed.
  if ((cfg.base_url && cfg.paths) || depth >= 8) return cfg;
  const json::Value* ext = doc->is_object() ? doc->find("extends") : nullptr;
  std::vector<std::string> entries;
  if (ext && ext->is_string()) {
    entries.push_back(ext->as_string());
  } else if (ext && ext->is_array()) {
    const auto& arr = ext->as_array();
    // Later entries of an extends array override earlier ones. As the loop below only fills gaps,
    // it must meet the last entry first.
    for (auto it = arr.rbegin(); it != arr.rend(); ++it)
      if (it->is_string()) entries.push_back(it->as_string());
  }
  for (const auto& e : entries) {
    if (!e.starts_with("./") && !e.starts_with("../")) continue;
    auto joined = join_normalized(folder, e);
    if (!joined) continue;
    // "../base" extended from app/tsconfig.json is "base" by now and becomes "base.json".
    if (joined->size() < 5 || !joined->ends_with(".json")) *joined += ".json";
    auto base = read_ts_config(repo, *joined, depth + 1);
    if (!base) continue;
    if (!cfg.base_url && base->base_url) cfg.base_url = base->base_url;
    if (!cfg.paths && base->paths) {
      cfg.paths = base->paths;
      // Inherited paths hang from the baseUrl in effect, even one set by the extending file, so
      // base_url must be settled just above first. Without one they keep the base found for the
      // extended file.
      cfg.paths_base = cfg.base_url ? *cfg.base_url : base->paths_base.value_or("");
    }
    if (cfg.base_url && cfg.paths) break;
  }
  return cfg;
}

}  // namespace rez::razud
