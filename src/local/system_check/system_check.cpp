/*
 * Finds which mounted volume a path lives on by reading a mountinfo table. volume_root first
 * resolves the path, then scans the table once, decoding each mount point with
 * unescape_mount_point and testing it with holds. The longest match so far is carried along, so
 * the table's order does not matter except between equal mount points.
 */
#include "local/system_check/system_check.hpp"

#include <fstream>
#include <sstream>

namespace rez::system_check {

namespace fs = std::filesystem;

std::string unescape_mount_point(std::string_view f) {
  std::string out;
  out.reserve(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size()) {
      const char a = f[i + 1], b = f[i + 2], c = f[i + 3];
      // A first digit of at most 3 keeps the value within a byte: \040 gives 0*64 + 4*8 + 0 = 32,
      // a space.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(f[i]);
  }
  return out;
}

namespace {

// Whether mount point m holds path p, comparing whole components.
bool holds(const std::string& m, const std::string& p) {
  if (m == "/") return !p.empty() && p[0] == '/';
  if (!p.starts_with(m)) return false;
  // The slash test keeps /home from holding /homework.
  return p.size() == m.size() || p[m.size()] == '/';
}

}  // namespace

std::optional<fs::path> volume_root(const fs::path& path, const fs::path& proc) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::weakly_canonical(abs, ec);
  if (ec) real = abs.lexically_normal();
  std::string p = real.string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();

  std::ifstream in(proc / "self/mountinfo");
  if (!in) return std::nullopt;
  std::optional<std::string> best;
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options ...
    std::istringstream words(line);
    std::string id, parent, dev, root, point;
    if (!(words >> id >> parent >> dev >> root >> point)) continue;
    std::string m = unescape_mount_point(point);
    while (m.size() > 1 && m.back() == '/') m.pop_back();
    // On equal length the later line wins, as a later mount covers an earlier one at the same
    // point.
    if (holds(m, p) && (!best || m.size() >= best->size())) best = std::move(m);
  }
  if (!best) return std::nullopt;
  return fs::path(*best);
}

}  // namespace rez::system_check
