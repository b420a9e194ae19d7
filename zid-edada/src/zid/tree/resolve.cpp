// Import specifiers to project files: candidates in a fixed order, offered
// to the caller's existence test.
#include <string>
#include <vector>

#include "zid/tree/tree.hpp"

namespace rez::tree {

namespace fs = std::filesystem;

// Turns an import specifier into the path of a project file. resolve_import picks the rules of the
// language and passes on the importer's directory; each resolver builds candidates in order and
// returns the first that the caller's exists accepts, so the order decides between files that both
// exist. Paths are folded by text alone, without looking at links on disk. A .. with no name left
// before it is dropped, so a/../../b becomes b.
fs::path normalize_path(const fs::path& p) {
  std::vector<fs::path> kept;
  for (const auto& c : p) {
    if (c == ".") continue;
    if (c == "..") {
      // A root or drive stays; only a name before it is folded.
      if (!kept.empty() && kept.back() != p.root_name() && kept.back() != p.root_directory() &&
          kept.back() != p.root_path()) {
        kept.pop_back();
      }
      continue;
    }
    kept.push_back(c);
  }
  fs::path out;
  for (const auto& c : kept) out /= c;
  return out;
}

namespace {

// Keeps empty parts and gives at least one part even for empty text, which the callers rely on
// when they take the last one.
std::vector<std::string> resolve_split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + sep.size());
  }
}

// Bare names such as react are not looked up; only relative specifiers are. The path as written
// wins, then the added extensions, then an index file.
std::optional<fs::path> resolve_script(const fs::path& dir, std::string_view spec, const ExistsFn& exists) {
  if (!spec.starts_with("./") && !spec.starts_with("../")) return std::nullopt;
  const fs::path base = normalize_path(dir / fs::path(std::string(spec)));
  if (exists(base)) return base;
  for (const char* ext : {".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs"}) {
    fs::path c = base;
    // Appends to the name and replaces nothing: ./a.b is tried as a.b.ts.
    c += ext;
    if (exists(c)) return c;
  }
  for (const char* index : {"index.ts", "index.tsx", "index.js", "index.jsx"}) {
    fs::path c = base / index;
    if (exists(c)) return c;
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_rust_module(const fs::path& base, const std::vector<std::string>& segs,
                                            const ExistsFn& exists) {
  // Goes from the longest path to the shortest, since the last segments may name an item inside a
  // module. For a::b::C it tries a/b/C.rs, a/b/C/mod.rs, then a/b.rs, and so on down to a/mod.rs.
  for (std::size_t n = segs.size(); n >= 1; --n) {
    fs::path p = base;
    for (std::size_t i = 0; i + 1 < n; ++i) p /= segs[i];
    fs::path file = p / (segs[n - 1] + ".rs");
    if (exists(file)) return normalize_path(file);
    fs::path mod = p / segs[n - 1] / "mod.rs";
    if (exists(mod)) return normalize_path(mod);
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_rust(const fs::path& dir, std::string_view spec, const ExistsFn& exists) {
  fs::path base;
  std::vector<std::string> segs;
  if (spec.size() > 6 && spec.starts_with("crate::")) {
    base = "src";
    // Climbs to the nearest directory named src; without one, the relative src set above stays the
    // base.
    for (fs::path d = dir;; d = d.parent_path()) {
      if (d.filename() == "src") {
        base = d;
        break;
      }
      // The parent of a root is the root itself, so without this test the climb would not end.
      if (d.empty() || d == d.parent_path()) break;
    }
    segs = resolve_split(spec.substr(7), "::");
  } else if (spec.starts_with("self::")) {
    base = dir;
    segs = resolve_split(spec.substr(6), "::");
  } else if (spec.starts_with("super::")) {
    base = dir.has_parent_path() ? dir.parent_path() : dir;
    segs = resolve_split(spec.substr(7), "::");
  } else if (!spec.empty() && spec.find("::") == std::string_view::npos) {
    base = dir;
    segs = {std::string(spec)};
  } else {
    return std::nullopt;
  }
  return resolve_rust_module(base, segs, exists);
}

std::optional<fs::path> resolve_python(const fs::path& dir, std::string_view spec, const ExistsFn& exists) {
  if (!spec.starts_with(".")) return std::nullopt;
  std::size_t k = spec.find_first_not_of('.');
  if (k == std::string_view::npos) k = spec.size();
  std::string_view rest = spec.substr(k);
  fs::path base = dir;
  // The first dot means the importer's own directory, so the climb starts at 1: ..pkg.mod goes up
  // once, then tries pkg/mod.py and pkg/mod/__init__.py.
  for (std::size_t i = 1; i < k; ++i) {
    if (base.has_parent_path()) base = base.parent_path();
  }
  std::vector<fs::path> candidates;
  if (rest.empty()) {
    candidates.push_back(base / "__init__.py");
  } else {
    auto parts = resolve_split(rest, ".");
    fs::path p = base;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) p /= parts[i];
    candidates.push_back(p / (parts.back() + ".py"));
    candidates.push_back(p / parts.back() / "__init__.py");
  }
  for (const auto& c : candidates) {
    if (exists(c)) return normalize_path(c);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> resolve_import(Language lang, const fs::path& importer, std::string_view spec,
                                       const ExistsFn& exists) {
  const fs::path dir = importer.parent_path();
  switch (lang) {
    case Language::TypeScript:
    case Language::Tsx:
    case Language::JavaScript: return resolve_script(dir, spec, exists);
    case Language::Rust: return resolve_rust(dir, spec, exists);
    case Language::Python: return resolve_python(dir, spec, exists);
    // A Go specifier is never matched to a file here.
    case Language::Go: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace rez::tree
