// The feature scan's text rules and folder walk.
#include "planning/feature_scan/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "base/text/text.hpp"

namespace rez::features_scan {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> SKIPPED_PATHS = {"node_modules", "target", "dist", "build", "coverage", "vendor"};

std::vector<std::string_view> segments_paths(std::string_view text, char sep = '/') {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t at = text.find(sep, start);
    const std::string_view piece = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!piece.empty()) out.push_back(piece);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

std::vector<std::string_view> split_any_paths(std::string_view text, std::string_view seps) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || seps.find(text[i]) != std::string_view::npos) {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The first character upper-cased (full mapping), the rest unchanged.
std::string capitalise_paths(std::string_view word) {
  if (word.empty()) return {};
  const text::Decoded d = text::decode_step(word);
  const std::size_t len = d.len == 0 ? 1 : d.len;
  return text::to_upper(word.substr(0, len)) + std::string(word.substr(len));
}

bool is_param_paths(std::string_view seg) {
  return seg == "*" || seg.front() == '$' || seg.front() == ':' || seg.front() == '[';
}

bool is_ident_char_paths(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

std::string_view skip_space_paths(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return t.substr(i);
}

// One folder already open (the descriptor is this call's to close): its
// entries in name order, each sub-folder opened from it, so no path is
// walked again from the top for every folder of a deep tree. The entry's
// type comes from the listing (one look of its own only where the file
// system gives none), and a link is never followed.
void walk_at(int dir_fd, const fs::path& folder, std::size_t depth, std::vector<fs::path>& out) {
  DIR* d = ::fdopendir(dir_fd);
  if (!d) {
    ::close(dir_fd);
    return;
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  struct Item {
    std::string name;
    unsigned char type;
  };
  std::vector<Item> items;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    items.push_back(Item{std::string(name), e->d_type});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  for (Item& item : items) {
    if (item.type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      item.type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (item.type == DT_DIR) {
      if (item.name.starts_with('.') ||
          std::find(SKIPPED_PATHS.begin(), SKIPPED_PATHS.end(), item.name) != SKIPPED_PATHS.end())
        continue;
      if (depth <= 1 || out.size() > WALK_CAP) continue;
      const int sub = ::openat(::dirfd(d), item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walk_at(sub, folder / item.name, depth - 1, out);
    } else if (item.type == DT_REG) {
      out.push_back(folder / item.name);
    }
  }
}

void walk_paths(const fs::path& folder, std::size_t depth, std::vector<fs::path>& out) {
  if (depth == 0 || out.size() > WALK_CAP) return;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  walk_at(fd, folder, depth, out);
}

}  // namespace

void walk_files(const fs::path& folder, std::size_t depth, std::vector<fs::path>& out) { walk_paths(folder, depth, out); }

std::vector<fs::path> files_named(const fs::path& folder, std::string_view name) {
  std::vector<fs::path> all, out;
  walk_files(folder, 5, all);
  for (auto& p : all)
    if (p.filename() == name) out.push_back(std::move(p));
  return out;
}

std::string route_to_path(std::string_view route) {
  std::string out;
  for (std::string_view seg : segments_paths(route)) {
    out += '/';
    if (seg == "$") {
      out += '*';
    } else if (seg.size() > 1 && seg.front() == '$') {
      out += ':';
      out += seg.substr(1);
    } else if (seg.front() == '[' && seg.back() == ']') {
      std::string_view inner = seg;
      while (!inner.empty() && inner.front() == '[') inner.remove_prefix(1);
      while (!inner.empty() && inner.back() == ']') inner.remove_suffix(1);
      if (inner.starts_with("...")) {
        out += '*';
      } else {
        out += ':';
        out += inner;
      }
    } else {
      out += seg;
    }
  }
  return out.empty() ? "/" : out;
}

std::string join_route(std::string_view parent, std::string_view child) {
  if (!child.empty() && child.front() == '/') return route_to_path(child);
  return route_to_path(std::string(parent) + "/" + std::string(child));
}

std::string strip_extension_index(std::string_view path) {
  std::string stem(path);
  if (const std::size_t dot = stem.rfind('.'); dot != std::string::npos) stem.resize(dot);
  if (stem == "index") return {};
  if (stem.ends_with("/index")) stem.resize(stem.size() - 6);
  return stem;
}

std::optional<std::string> route_from_file(std::string_view path) {
  for (std::string_view seg : segments_paths(path))
    if (seg.front() == '_') return std::nullopt;
  return route_to_path(strip_extension_index(path));
}

std::optional<std::string> next_segment_route(std::string_view folder) {
  std::string joined;
  for (std::string_view seg : segments_paths(folder)) {
    if (seg.front() == '@' || seg.front() == '_') return std::nullopt;
    if (seg.front() == '(' && seg.back() == ')') continue;
    joined += '/';
    joined += seg;
  }
  return route_to_path(joined);
}

std::optional<std::string> astro_page_route(std::string_view path) { return route_from_file(path); }

std::string layout_title(std::string_view folder) {
  const auto segs = segments_paths(folder);
  std::string_view last = segs.empty() ? folder : segs.back();
  while (!last.empty() && last.front() == '_') last.remove_prefix(1);
  while (!last.empty() && last.front() == '(') last.remove_prefix(1);
  while (!last.empty() && last.back() == ')') last.remove_suffix(1);
  std::string title = route_title("/" + std::string(last));
  return title == "Home" ? "Layout" : title;
}

std::optional<std::string> route_role(std::string_view route) {
  const auto segs = segments_paths(route);
  if (segs.empty()) return "home";
  if (segs.size() == 1 && segs[0] == "*") return "not-found";
  if (segs.back() == "not-found" || segs.back() == "__404" || segs.back() == "404") return "not-found";
  return std::nullopt;
}

bool is_route_ancestor(std::string_view route, std::string_view candidate) {
  const auto r = segments_paths(route);
  const auto c = segments_paths(candidate);
  return !c.empty() && c.size() < r.size() && std::equal(c.begin(), c.end(), r.begin());
}

std::string route_title(std::string_view route) {
  const auto segs = segments_paths(route);
  std::size_t i = segs.size();
  while (i > 0 && is_param_paths(segs[i - 1])) --i;
  if (i == 0) return "Home";
  std::string words;
  for (std::string_view w : split_any_paths(segs[i - 1], "-_.")) {
    if (!words.empty()) words += ' ';
    words += capitalise_paths(w);
  }
  if (i == segs.size()) return words;
  if (words.ends_with('s') && words.size() - 1 >= 3) words.pop_back();
  return words + " detail";
}

std::string slugify(std::string_view input) {
  std::string out;
  std::string_view rest = text::trim(input);
  while (!rest.empty()) {
    const text::Decoded d = text::decode_step(rest);
    const std::size_t len = d.len == 0 ? 1 : d.len;
    if (d.valid && (text::is_alphabetic(d.cp) || text::is_numeric(d.cp))) {
      out += text::to_lower(rest.substr(0, len));
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
    rest.remove_prefix(len);
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string humanize(std::string_view name) {
  std::string joined;
  for (std::string_view w : split_any_paths(name, "_-.")) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  return capitalise_paths(joined);
}

std::optional<std::pair<std::string, std::string>> string_literal(std::string_view input) {
  const std::string_view t = skip_space_paths(input);
  if (t.empty() || (t[0] != '"' && t[0] != '\'' && t[0] != '`')) return std::nullopt;
  const std::size_t close = t.find(t[0], 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(t.substr(1, close - 1)), std::string(t.substr(close + 1))};
}

std::optional<std::pair<std::string, std::string>> identifier(std::string_view input) {
  const std::string_view t = skip_space_paths(input);
  std::size_t n = 0;
  while (n < t.size() && is_ident_char_paths(t[n])) ++n;
  if (n == 0) return std::nullopt;
  return std::pair{std::string(t.substr(0, n)), std::string(t.substr(n))};
}

std::set<std::string> quoted_identifiers(std::string_view input) {
  std::set<std::string> out;
  for (char q : {'"', '\''}) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
      const std::size_t at = input.find(q, start);
      pieces.push_back(input.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
    for (std::size_t i = 1; i + 1 < pieces.size(); i += 2) {
      const std::string_view inside = pieces[i];
      if (!inside.empty() && inside.size() <= 64 &&
          std::all_of(inside.begin(), inside.end(), [](char c) { return c != '$' && is_ident_char_paths(c); }))
        out.emplace(inside);
    }
  }
  return out;
}

std::vector<Import> parse_imports(std::string_view source) {
  std::vector<Import> out;
  std::vector<std::string_view> pieces;
  std::size_t at = source.find("import ");
  while (at != std::string_view::npos) {
    const std::size_t next = source.find("import ", at + 7);
    pieces.push_back(source.substr(at + 7, next == std::string_view::npos ? std::string_view::npos : next - at - 7));
    at = next;
  }
  for (std::string_view piece : pieces) {
    const std::size_t from = piece.find(" from ");
    if (from == std::string_view::npos) continue;
    std::string_view spec = skip_space_paths(piece.substr(from + 6));
    if (spec.empty() || (spec[0] != '"' && spec[0] != '\'')) continue;
    spec.remove_prefix(1);
    const std::size_t end = spec.find_first_of("\"'");
    Import imp;
    imp.specifier = std::string(spec.substr(0, end));
    std::string_view clause = text::trim(piece.substr(0, from));
    if (clause.starts_with("type ")) clause.remove_prefix(5);
    for (std::string_view part : split_any_paths(clause, ",{}")) {
      if (const std::size_t as = part.find(" as "); as != std::string_view::npos) part = part.substr(0, as);
      part = text::trim(part);
      if (part.starts_with("type ")) part = text::trim(part.substr(5));
      if (!part.empty() && std::all_of(part.begin(), part.end(), is_ident_char_paths)) imp.names.emplace_back(part);
    }
    out.push_back(std::move(imp));
  }
  return out;
}

namespace {
// The probes of the ImportProbes living on this thread (full path -> plain
// file), and how many live.
thread_local std::unordered_map<std::string, bool> probes_paths;
thread_local int probes_live_paths = 0;

bool plain_file_paths(const fs::path& full) {
  const bool remember = probes_live_paths > 0;
  if (remember)
    if (auto it = probes_paths.find(full.native()); it != probes_paths.end()) return it->second;
  std::error_code ec;
  // A link is never followed out of the repository: only plain files count.
  const fs::file_status st = fs::symlink_status(full, ec);
  const bool plain = !ec && fs::is_regular_file(st);
  if (remember) probes_paths.emplace(full.native(), plain);
  return plain;
}
}  // namespace

ImportProbes::ImportProbes() { ++probes_live_paths; }

ImportProbes::~ImportProbes() {
  if (--probes_live_paths == 0) probes_paths.clear();
}

std::optional<std::string> resolve_import(const fs::path& folder, std::string_view importing, std::string_view specifier) {
  if (specifier.size() < 2) return std::nullopt;
  std::vector<std::string> base;
  const auto importing_segs = segments_paths(importing);
  std::string_view rest;
  if (specifier.starts_with("./") || specifier.starts_with("../")) {
    for (std::size_t i = 0; i + 1 < importing_segs.size(); ++i) base.emplace_back(importing_segs[i]);
    rest = specifier;
  } else if (specifier.starts_with("@/") || specifier.starts_with("~/")) {
    std::size_t src = importing_segs.size();
    for (std::size_t i = importing_segs.size(); i-- > 0;)
      if (i + 1 < importing_segs.size() && importing_segs[i] == "src") {
        src = i;
        break;
      }
    if (src == importing_segs.size())
      base = {"src"};
    else
      for (std::size_t i = 0; i <= src; ++i) base.emplace_back(importing_segs[i]);
    rest = specifier.substr(2);
  } else {
    return std::nullopt;
  }
  for (std::string_view seg : segments_paths(rest)) {
    if (seg == ".") continue;
    if (seg == "..") {
      if (base.empty()) return std::nullopt;
      base.pop_back();
      continue;
    }
    base.emplace_back(seg);
  }
  std::string joined;
  for (const auto& s : base) {
    if (!joined.empty()) joined += '/';
    joined += s;
  }
  static constexpr std::array<std::string_view, 13> SUFFIXES = {"",       ".tsx",   ".ts",         ".jsx",        ".js",
                                                                ".mjs",   ".astro", ".vue",        ".svelte",     "/index.tsx",
                                                                "/index.ts", "/index.jsx", "/index.js"};
  for (std::string_view suffix : SUFFIXES) {
    const std::string candidate = joined + std::string(suffix);
    if (plain_file_paths(folder / candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace rez::features_scan
