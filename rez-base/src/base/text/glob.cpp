#include "base/text/glob.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rez::text {

namespace {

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

}  // namespace

bool glob_match(std::string_view pattern, std::string_view path) { return GlobRun(pattern, path).run(); }

}  // namespace rez::text
