#include "files/search_files/ignore_rules.hpp"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/text/text.hpp"

namespace rez::rg_search {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIgnoreNames[] = {".gitignore", ".ignore", ".rgignore"};

// One "[...]" class at the start of p against c; the class's length in
// `used`, or 0 when it is not a closed class (then "[" is a plain letter).
bool class_match(std::string_view p, char c, std::size_t& used) {
  std::size_t i = 1;
  bool negate = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  while (i < p.size() && (p[i] != ']' || first)) {
    first = false;
    char lo = p[i];
    if (lo == '\\' && i + 1 < p.size()) lo = p[++i];
    char hi = lo;
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      hi = p[i + 2];
      if (hi == '\\' && i + 3 < p.size()) hi = p[++i + 2];
      i += 2;
    }
    if (c >= lo && c <= hi) hit = true;
    ++i;
  }
  if (i >= p.size()) {
    used = 0;
    return false;
  }
  used = i + 1;
  return hit != negate && c != '/';
}

// git's wildcard match, run as a search over (pattern offset, path offset)
// states. Most patterns settle in a few steps; one whose stars make the
// plain backtracking blow up (an ignore file is outside input: "*a*a*a…b"
// against a long name is exponential) is run again remembering the states
// that failed, which bounds it by the states there are.
class GlobRun {
 public:
  GlobRun(std::string_view p, std::string_view t) : p_(p), t_(t) {}

  bool run() {
    const Got g = at(0, 0);
    if (g != Got::Over) return g == Got::Yes;
    failed_.assign((p_.size() + 1) * (t_.size() + 1), false);
    return at(0, 0) == Got::Yes;
  }

 private:
  enum class Got : std::uint8_t { No, Yes, Over };
  static constexpr std::size_t kPlainSteps = 4096;

  Got at(std::size_t pi, std::size_t ti) {
    if (failed_.empty()) {
      if (++steps_ > kPlainSteps) return Got::Over;
      return from(pi, ti);
    }
    const std::size_t key = pi * (t_.size() + 1) + ti;
    if (failed_[key]) return Got::No;
    const Got g = from(pi, ti);
    if (g == Got::No) failed_[key] = true;
    return g;
  }

  Got from(std::size_t pi, std::size_t ti) {
    const std::string_view p = p_, t = t_;
    while (pi < p.size()) {
      if (p.substr(pi).starts_with("**")) {
        const std::size_t rest = pi + 2;
        if (rest == p.size()) return Got::Yes;  // "**" at the end: everything below
        if (p[rest] == '/') {
          // zero or more whole components
          for (std::size_t k = ti;;) {
            if (const Got g = at(rest + 1, k); g != Got::No) return g;
            const std::size_t slash = t.find('/', k);
            if (slash == std::string_view::npos) return Got::No;
            k = slash + 1;
          }
        }
        ++pi;  // "**" inside a component reads as "*"
        continue;
      }
      const char c = p[pi];
      if (c == '*') {
        for (std::size_t k = ti;; ++k) {
          if (const Got g = at(pi + 1, k); g != Got::No) return g;
          if (k >= t.size() || t[k] == '/') return Got::No;
        }
      }
      if (ti >= t.size()) return Got::No;
      if (c == '?') {
        if (t[ti] == '/') return Got::No;
        ++pi;
        ++ti;
        continue;
      }
      if (c == '[') {
        std::size_t used = 0;
        const bool hit = class_match(p.substr(pi), t[ti], used);
        if (used > 0) {
          if (!hit) return Got::No;
          pi += used;
          ++ti;
          continue;
        }
      }
      char lit = c;
      if (c == '\\' && pi + 1 < p.size()) lit = p[++pi];
      if (t[ti] != lit) return Got::No;
      ++pi;
      ++ti;
    }
    return ti == t.size() ? Got::Yes : Got::No;
  }

  std::string_view p_, t_;
  std::size_t steps_ = 0;
  std::vector<bool> failed_;  // set once the plain run gave up
};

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

bool glob_match(std::string_view pattern, std::string_view path) { return GlobRun(pattern, path).run(); }

IgnoreChain ignore_level(const IgnoreChain& parent, const std::string& dir) {
  auto rules = rules_of_folder(dir);
  if (rules.empty()) return parent;
  auto level = std::make_shared<IgnoreLevel>();
  level->parent = parent;
  level->dir = dir;
  level->rules = std::move(rules);
  return level;
}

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
      if (rel.front() != '/') continue;
      rel.remove_prefix(1);
    }
    for (auto r = level->rules.rbegin(); r != level->rules.rend(); ++r) {
      if (r->dir_only && !is_dir) continue;
      if (glob_match(r->pattern, r->anchored ? rel : name)) return !r->negate;
    }
  }
  return false;
}

}  // namespace rez::rg_search
