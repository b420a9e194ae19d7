/*
 * Does three independent chores for a data repository, with no state shared between them.
 * write_exclude copies .kivignore under a marker line into git's exclude file, and on later runs
 * that marker tells the engine's own file from a person's. housekeep reads git's loose-object
 * counts and runs gc past either limit. sweep_staging deletes aged entries under .rez, judged by
 * name prefix and modification time.
 */
#include "sync/repo/upkeep.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/paths/paths.hpp"
#include "base/text/text.hpp"

namespace rez::sync::repo {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (!text::valid_utf8(s.str())) return std::nullopt;
  return s.str();
}

// True at the first line that is neither blank nor a comment. The '#' is looked for in the
// untrimmed line because git takes it as a comment sign only in the first column: "  # x" is a
// pattern and counts as a rule.
bool has_rule(std::string_view content) {
  std::size_t start = 0;
  while (start < content.size()) {
    auto nl = content.find('\n', start);
    if (nl == std::string_view::npos) nl = content.size();
    const auto line = content.substr(start, nl - start);
    if (!text::trim(line).empty() && line[0] != '#') return true;
    start = nl + 1;
  }
  return false;
}

// Written whole: git reads the exclude file at any moment.
Status rewrite(const fs::path& file, const std::string& content) {
  if (auto made = paths::create_dirs(file.parent_path()); !made) return made;
  return paths::write_atomic(file, content);
}

std::optional<std::uint64_t> count_value(std::string_view s) {
  s = text::trim(s);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

Status write_exclude(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder / ".git", ec)) return {};
  std::optional<std::string> wanted;
  // A missing or blank .kivignore leaves wanted unset, and an exclude file that starts with the
  // mark is then emptied rather than deleted.
  if (auto kiv = read_text(folder / ".kivignore"); kiv && !text::trim(*kiv).empty())
    wanted = std::string(kExcludeMark) + ": edit that file, not this one\n" + *kiv;
  const auto file = folder / ".git" / "info" / "exclude";
  const std::string current = read_text(file).value_or("");
  if (current.size() >= kExcludeMark.size() && current.starts_with(kExcludeMark)) {
    if (!wanted) {
      if (!current.empty()) return rewrite(file, "");
    } else if (*wanted != current) {
      return rewrite(file, *wanted);
    }
    return {};
  }
  // Without the mark the file is replaced only if it holds no rule, as with the comment-only
  // template git init puts there.
  if (!wanted || has_rule(current)) return {};
  if (*wanted != current) return rewrite(file, *wanted);
  return {};
}

bool housekeep(const git::GitCall& repo) {
  auto out = git::exec_text(repo, {"count-objects", "-v"});
  if (!out) return false;
  std::uint64_t count = 0, size = 0;
  bool seen_count = false, seen_size = false;
  std::size_t start = 0;
  const std::string& t = *out;
  while (start <= t.size()) {
    auto nl = t.find('\n', start);
    if (nl == std::string::npos) nl = t.size();
    const std::string_view line(t.data() + start, nl - start);
    if (!seen_count && line.starts_with("count: ")) {
      seen_count = true;
      // A number that does not parse counts as 0, so garbled output such as "count: 9999x" does
      // not by itself start gc.
      count = count_value(line.substr(7)).value_or(0);
    } else if (!seen_size && line.starts_with("size: ")) {
      seen_size = true;
      size = count_value(line.substr(6)).value_or(0);
    }
    start = nl + 1;
  }
  // Either limit is enough, and both are exclusive: 5000 objects stay, 5001 are packed. git gives
  // size in KiB, so 32768 is 32 MiB.
  if (count <= 5000 && size <= 32768) return false;
  return git::exec_checked(repo, {"gc", "--quiet"}).has_value();
}

std::uint64_t sweep_staging(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder / ".rez", ec);
  if (ec) return 0;
  std::uint64_t removed = 0;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : it) {
    const std::string name = text::lossy_utf8(entry.path().filename().string());
    if (!name.starts_with("import-") && !name.starts_with("pull-")) continue;
    std::error_code e;
    const auto written = fs::last_write_time(entry.path(), e);
    // An entry dated in the future has no usable age and is kept.
    if (e || written > now) continue;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - written).count();
    // The age is cut to whole seconds, so 3600.9 seconds counts as 3600 and the entry stays;
    // removal starts at 3601.
    if (age < 3601) continue;
    // On failure remove_all returns the largest uintmax_t, which is also above 0, so the error
    // code has to be tested too.
    if (fs::remove_all(entry.path(), e) > 0 && !e) ++removed;
  }
  return removed;
}

}  // namespace rez::sync::repo
