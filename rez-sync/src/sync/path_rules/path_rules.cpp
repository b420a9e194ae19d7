/*
 * Decides which paths and tree entries may be taken from another machine. path_allowed checks the
 * whole path first, then its characters, then each component in lower case. foreign_paths applies
 * that and the mode check to every file of a tree and collects what fails either one.
 */
#include "sync/path_rules/path_rules.hpp"

#include "base/text/text.hpp"
#include "store/text/names.hpp"

namespace rez::sync::integrate {

namespace {

// Expects a lower-cased component. "git~1" and "rez~12" match, while "git~" has no digit and
// "git~1a" ends in a letter, so they do not.
bool short_name(const std::string& c) {
  const auto tilde = c.find('~');
  if (tilde == std::string::npos) return false;
  const std::string_view head(c.data(), tilde);
  const bool fits = (tilde == 3 && (head == "git" || head == "rez")) || (tilde == 5 && head == "local");
  if (!fits || tilde + 1 >= c.size()) return false;
  for (std::size_t i = tilde + 1; i < c.size(); ++i)
    if (c[i] < '0' || c[i] > '9') return false;
  return true;
}

}  // namespace

bool path_allowed(std::string_view path) {
  if (!store::is_safe_rel_path(path)) return false;
  for (std::size_t i = 0; i < path.size();) {
    const auto d = text::decode_step(path.substr(i));
    // Refuses control characters, including DEL and the range 0x80 to 0x9F: the bytes C2 85 decode
    // to 0x85 and fail.
    if (d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) return false;
    // Moves on by at least one byte, so the loop ends even if a step reports no length.
    i += d.len ? d.len : 1;
  }
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Lower case makes "Repo" and ".REZ" match too, as they could name the same folder where the
    // file system ignores case.
    const std::string c = text::ascii_lower(path.substr(start, end - start));
    // These names are refused only at the top, so "docs/repo/x" passes; short names are refused at
    // any depth.
    if (first && (c == "repo" || c == ".rez" || c == ".local")) return false;
    if (short_name(c)) return false;
    first = false;
    start = end + 1;
  }
  return true;
}

bool is_regular_mode(std::string_view mode) { return mode == "100644" || mode == "100755"; }

Result<std::vector<std::string>, git::GitError> foreign_paths(const git::GitCall& repo, const std::string& rev) {
  auto out = git::exec_checked(repo, {"ls-tree", "-r", "-z", rev});
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> found;
  const std::string text = text::lossy_utf8(out->stdout_bytes);
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view rec(text.data() + start, end - start);
    start = end + 1;
    const auto tab = rec.find('\t');
    if (tab == std::string_view::npos) continue;
    const auto path = rec.substr(tab + 1);
    // Without a space, find gives npos and the minimum falls back to the tab, which keeps the path
    // out of the mode.
    const auto mode = rec.substr(0, std::min(rec.find(' '), tab));
    if (!is_regular_mode(mode) || !path_allowed(path)) found.emplace_back(path);
  }
  return found;
}

}  // namespace rez::sync::integrate
