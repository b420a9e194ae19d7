// The files of a component folder: listed, read as small texts, and
// written into a project through the journal that can undo them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "base/text/text.hpp"
#include "repo/repofs/files.hpp"
#include "ui/project_components/components.hpp"

namespace rez::project_components {

namespace fs = std::filesystem;

// Gives the text only when the path is a regular file within the limit, holding valid UTF-8 and no
// NUL byte. Every failure gives the same empty result, so a caller cannot tell a missing file from
// one that is too large.
std::optional<std::string> read_small_text(const fs::path& path) {
  struct stat st {};
  // The type is checked before the open because opening a FIFO for reading would wait for a
  // writer. O_NOFOLLOW then refuses a link put in the file's place between the two calls.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  // The one extra byte tells a file of exactly kSmallTextLimit bytes, which is accepted, from a
  // longer one, without trusting the size that lstat gave.
  text.resize(kSmallTextLimit + 1);
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated until the end of the file or a
  // full buffer.
  while (got < text.size()) {
    auto n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kSmallTextLimit) return std::nullopt;
  text.resize(got);
  if (!text::valid_utf8(text) || text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

// Appends paths relative to the first folder, which callers pass with depth 0 and an empty prefix.
// Files up to six folders down are listed; a seventh level returns at once. A folder that cannot
// be opened adds nothing.
void walk_folder(const fs::path& folder, const std::string& prefix, std::vector<std::string>& out, int depth) {
  if (depth >= 7) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::pair<std::string, fs::file_status>> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.emplace_back(it->path().filename().string(), it->symlink_status(ec));
  }
  // Directory order is unspecified, so names are sorted to give a stable result. The order holds
  // per level, not over whole paths: folder a comes before file a.ts, so a/b is listed before
  // a.ts.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, st] : entries) {
    if (name.starts_with(".") || name == "node_modules" || name == "storybook-static") continue;
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    // Links are not followed, so the walk cannot leave the folder or run in a circle.
    if (fs::is_symlink(st)) continue;
    if (fs::is_directory(st))
      walk_folder(folder / name, rel, out, depth + 1);
    else if (fs::is_regular_file(st))
      out.push_back(rel);
  }
}

Outcome<void> write_project_file(const fs::path& root, std::string_view rel, std::string_view text) {
  auto fail = [&](const std::string& why) { return std::unexpected(bad_request(std::string(rel) + ": " + why)); };
  // The folders first; a file already there is no failure (the write
  // replaces it).
  auto made = repofs::create_entry(root, rel, "file", true);
  if (!made && made.error().kind != repofs::FsError::Kind::Conflict) return fail(made.error().message);
  auto written = repofs::write_file_checked(root, rel, text, std::nullopt);
  if (!written) return fail(written.error().message);
  return {};
}

// The old state is recorded before the write, so a write that fails halfway can still be undone.
Outcome<void> journal_write(ChangeJournal& journal, const fs::path& root, std::string_view rel,
                            std::string_view text) {
  auto before = repofs::read_file(root, rel);
  if (!before || !before->content || before->truncated)
    // A file that is not there (or not a text this journal can put back)
    // is recorded as made by this write.
    journal.created.emplace_back(rel);
  else
    journal.previous.emplace_back(std::string(rel), *before->content);
  return write_project_file(root, rel, text);
}

void undo_journal(const ChangeJournal& journal, const fs::path& root) {
  // Newest first matters when one path was written twice: with texts A, B and C in turn, undo
  // writes B and then A. A file made and then rewritten gets its first text back here and is
  // removed by the loop below.
  for (auto it = journal.previous.rbegin(); it != journal.previous.rend(); ++it)
    (void)write_project_file(root, it->first, it->second);
  std::error_code ec;
  // The climb through parent folders ends at this path, so the project root itself is not removed.
  const auto canon_root = fs::weakly_canonical(root, ec);
  for (auto it = journal.created.rbegin(); it != journal.created.rend(); ++it) {
    auto target = repofs::resolve_write_target(root, *it);
    if (!target || !target->exists) continue;
    fs::remove(target->path, ec);
    for (auto dir = target->path.parent_path(); !dir.empty() && dir != canon_root && dir.has_relative_path();
         dir = dir.parent_path()) {
      // Only empty folders go. Removing web/Button/Button.tsx takes Button and web with it, but
      // stops at components while another set is there.
      if (!fs::is_directory(fs::symlink_status(dir, ec)) || !fs::is_empty(dir, ec) || ec) break;
      if (!fs::remove(dir, ec)) break;
    }
  }
}

}  // namespace rez::project_components
