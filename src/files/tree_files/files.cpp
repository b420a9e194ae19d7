/*
 * Turns relative path text into a real path below a root folder, then reads, creates or writes the
 * entry there. Rules on the text run first, then the filesystem resolves links, and the resolved
 * path is tested again against the root, the root's own .git and the settings folder, because a
 * harmless-looking name can be a link leading elsewhere. Reads resolve the whole path; creates and
 * writes resolve the parent and keep the last name as it is. Failures come back as FsError values,
 * and the shared state is a fixed table of mutexes that serialises checked writes.
 */
#include "files/tree_files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/filesys/regular_file.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "store/digest/digest.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::tree_files {

namespace fs = std::filesystem;

namespace {

FsError refused(std::string sentence) { return FsError{FsError::Kind::Refusal, std::move(sentence)}; }
std::unexpected<FsError> refuse(std::string sentence) { return std::unexpected(refused(std::move(sentence))); }

// Splits at both separators, although POSIX takes a backslash as an ordinary name character, so
// `a\..\x` gives "a", "..", "x" and its ".." is seen. The views point into `text` and must not
// outlive it.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The end of the text counts as a separator, which is how the last component gets pushed; an
  // empty text gives one empty component.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The hash check and the write of one file happen under one lock of a fixed
// stripe, so two saves against the same hash never both succeed.
std::mutex& write_stripe(const fs::path& target) {
  static std::mutex stripes[64];
  // The key is the resolved parent plus the name, so spellings that go through different links
  // share one mutex. Unrelated paths may share one too and then just wait, so a thread holding one
  // stripe must not take another.
  return stripes[std::hash<std::string>{}(target.string()) % 64];
}

// Rounding up keeps a size just over the cap from looking equal to it: 4,000,001 bytes gives 3907,
// while the cap itself divides down to 3906.
std::string kb_rounded_up(std::size_t bytes) { return std::to_string((bytes + 1023) / 1024); }

}  // namespace

// Compares names without touching the disk. Working by whole components keeps "/a/code2" from
// counting as inside "/a/code", which a string prefix test would allow.
bool is_inside(const fs::path& base, const fs::path& path) {
  auto b = base.begin(), p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    // "/a/code/" iterates with an empty last element, which would match no real component.
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (p == path.end() || *b != *p) return false;
  }
  return true;
}

Result<fs::path, FsError> canonical_root(const fs::path& root) {
  std::error_code ec;
  fs::path c = fs::canonical(root, ec);
  if (ec) return refuse("could not resolve the project root: " + ec.message());
  return c;
}

std::optional<fs::path> root_git_dir(const fs::path& canonical_root) {
  std::error_code ec;
  // Resolved because .git may itself be a link; callers compare it with paths that are already
  // canonical.
  fs::path g = fs::canonical(canonical_root / ".git", ec);
  if (ec) return std::nullopt;
  return g;
}

Result<std::string> check_relative(std::string_view text) {
  const std::string_view t = text::trim(text);
  // Must come before any join: `root / "/etc/passwd"` drops the root and yields "/etc/passwd".
  if (fs::path(std::string(t)).is_absolute() || t.starts_with('/')) return fail("that path must be relative, not absolute");
  // Whole components are compared, so "a/../b" is refused even though it stays inside, while a
  // name such as "..x" passes.
  for (std::string_view c : components(t))
    if (c == "..") return fail("that path may not contain '..'");
  // Text that is empty after trimming still succeeds here. Each caller decides: resolve_existing
  // takes it for the root, the others refuse it.
  return std::string(t);
}

bool has_git_segment(std::string_view text) {
  // An exact match at any depth: "sub/.git/x" is caught, ".gitignore" is not.
  for (std::string_view c : components(text))
    if (c == ".git") return true;
  return false;
}

Status guard_settings_folder(const fs::path& path) {
  for (const fs::path& candidate : {paths::rez_config_dir(), paths::config_home() / "rez-zevireru"}) {
    std::error_code ec;
    fs::path c = fs::canonical(candidate, ec);
    // A settings folder that cannot be resolved, for instance because it does not exist yet, is
    // compared by its plain spelling.
    if (ec) c = candidate;
    if (is_inside(c, path)) return fail("this is REZ's own settings folder; the file routes do not reach it");
  }
  return {};
}

Result<fs::path, FsError> resolve_existing(const fs::path& root, std::string_view rel) {
  auto checked = check_relative(rel);
  if (!checked) return refuse(std::move(checked.error().message));
  const std::string& t = *checked;
  if (has_git_segment(t)) return refuse("'.git' is not part of the working tree this panel shows");
  auto base = canonical_root(root);
  if (!base) return std::unexpected(std::move(base.error()));
  std::error_code ec;
  // Follows links in every component, the last included, so `c` is where a read would land. Any
  // failure gets the same sentence, also for a path that continues below a plain file.
  const fs::path c = fs::canonical(t.empty() ? *base : *base / t, ec);
  if (ec) return refuse("'" + (t.empty() ? std::string(".") : t) + "' does not exist");
  if (!is_inside(*base, c)) return refuse("'" + t + "' escapes the project root — refusing");
  // The text test above cannot see a link with another name that leads into .git; comparing
  // resolved paths does.
  if (auto git = root_git_dir(*base); git && is_inside(*git, c))
    return refuse("'.git' is not part of the working tree this panel shows");
  if (auto guarded = guard_settings_folder(c); !guarded) return refuse(std::move(guarded.error().message));
  return c;
}

Result<fs::path, FsError> resolve_new(const fs::path& root, std::string_view rel) {
  auto checked = check_relative(rel);
  if (!checked) return refuse(std::move(checked.error().message));
  const std::string& t = *checked;
  if (t.empty()) return refuse("no file path given");
  if (has_git_segment(t)) return refuse("refusing to touch a .git directory");
  const fs::path joined = root / t;
  const fs::path name = joined.filename();
  // A trailing slash leaves an empty file name, so "docs/" is refused here.
  if (name.empty() || name == "." || name == "..") return refuse("'" + t + "' has no file name");
  auto base = canonical_root(root);
  if (!base) return std::unexpected(std::move(base.error()));
  std::error_code ec;
  // Just the parent is resolved, since the entry may not exist yet. For a bare "x.md" the parent
  // is empty and this gives the root itself.
  const fs::path parent = fs::canonical(*base / fs::path(t).parent_path(), ec);
  // A parent that is a file passes here: the write target's own look at the
  // entry names it ("is a file, not a directory").
  if (ec) return refuse("the parent directory for '" + t + "' does not exist — create it first");
  if (!is_inside(*base, parent)) return refuse("'" + t + "' escapes the project root — refusing");
  if (auto git = root_git_dir(*base); git && is_inside(*git, parent)) return refuse("refusing to touch a .git directory");
  const fs::path target = parent / name;
  // Tests the full target rather than the parent, so the settings folder itself cannot be named as
  // a new entry.
  if (auto guarded = guard_settings_folder(target); !guarded) return refuse(std::move(guarded.error().message));
  return target;
}

Result<WriteTarget, FsError> resolve_write_target(const fs::path& root, std::string_view rel) {
  auto target = resolve_new(root, rel);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::string t(text::trim(rel));
  struct stat st {};
  if (::lstat(target->c_str(), &st) != 0) {
    // Saved at once, because the string building below may change errno.
    const int err = errno;
    if (err == ENOENT) return WriteTarget{*target, false};
    if (err == ENOTDIR) return refuse("'" + target->parent_path().string() + "' is a file, not a directory");
    return refuse("stat " + target->string() + ": " + std::strerror(err));
  }
  if (S_ISLNK(st.st_mode)) return refuse("'" + t + "' is a symlink — refusing to write through it");
  if (S_ISDIR(st.st_mode)) return refuse("'" + t + "' is a directory, not a file");
  return WriteTarget{*target, true};
}

Result<RepoFile, FsError> read_file(const fs::path& root, std::string_view rel) {
  auto checked = check_relative(rel);
  if (!checked) return refuse(std::move(checked.error().message));
  // Refused here because resolve_existing would take the empty text for the root folder.
  if (checked->empty()) return refuse("no file path given");
  auto path = resolve_existing(root, *checked);
  if (!path) return std::unexpected(std::move(path.error()));
  auto opened = filesys::RegularFile::open(*path, false);
  if (!opened) {
    if (opened.error() == EINVAL) return refuse("'" + *checked + "' is not a file");
    return refuse("read " + path->string() + ": " + std::strerror(opened.error()));
  }
  const std::size_t size = static_cast<std::size_t>(opened->size());
  auto read = opened->read_at(0, std::min(size, kTextReadCap));
  if (!read) return refuse("read " + path->string() + ": " + std::strerror(read.error()));
  std::string bytes = std::move(*read);
  RepoFile f;
  f.path = *checked;
  f.size = size;
  f.mtime_ms = std::max<std::int64_t>(opened->mtime_ms(), 0);
  // NUL is valid UTF-8, so the validity test further down would not notice it.
  const bool nul = std::string_view(bytes).substr(0, kBinarySniff).find('\0') != std::string_view::npos;
  if (!nul && !text::valid_utf8(bytes) && size > kTextReadCap) {
    // Only a character cut off by the limit is forgiven: the bytes up to
    // the last whole one are kept.
    std::size_t lead = bytes.size();
    while (lead > 0 && bytes.size() - lead < 4 && (static_cast<unsigned char>(bytes[lead - 1]) & 0xC0) == 0x80) --lead;
    // `lead` now stands just after the last byte that is not a continuation byte (10xxxxxx). With
    // 1,999,999 'a's and then "é" (C3 A9), the read ends in C3, the loop does not move, and `lead`
    // drops to 1,999,999.
    if (lead > 0) {
      --lead;  // the first byte of the last character
      const std::string_view head(bytes.data(), lead);
      const unsigned char b = static_cast<unsigned char>(bytes[lead]);
      // The length announced by the first byte; 0 for a byte that cannot start a UTF-8 character,
      // which then prevents the cut.
      const std::size_t wants = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
      // Cuts only when the character is really incomplete: C3 wants 2 bytes and 1 is there. A
      // complete but invalid sequence stays and makes the file binary below.
      if (wants > bytes.size() - lead && text::valid_utf8(head)) bytes.resize(lead);
    }
  }
  if (nul || !text::valid_utf8(bytes)) {
    f.binary = true;
    return f;
  }
  f.truncated = size > kTextReadCap;
  // Has to come before the next line, which moves `bytes` away.
  f.hash = store::digest::sha256_hex(bytes);
  f.content = std::move(bytes);
  return f;
}

Result<std::string, FsError> create_entry(const fs::path& root, std::string_view rel, std::string_view kind,
                                          bool mkdir_parents) {
  auto checked = check_relative(rel);
  if (!checked) return refuse(std::move(checked.error().message));
  const std::string& t = *checked;
  if (t.empty()) return refuse("no file path given");
  if (has_git_segment(t)) {
    return refuse(kind == "dir" ? "refusing to create directories inside a .git directory"
                                : "refusing to create inside a .git directory");
  }
  if (kind != "file" && kind != "dir") return refuse("unknown create kind '" + std::string(kind) + "' — expected file or dir");
  if (mkdir_parents) {
    auto base = canonical_root(root);
    if (!base) return std::unexpected(std::move(base.error()));
    const fs::path parent = fs::path(t).parent_path();
    // Checked before the walk, since resolve_new runs its own guard only after the folders have
    // been made.
    if (auto guarded = guard_settings_folder(*base / parent); !guarded) return refuse(std::move(guarded.error().message));
    fs::path step = *base;
    for (const fs::path& part : parent) {
      if (part.empty() || part == ".") continue;
      step /= part;
      struct stat st {};
      // Looks at each step without following it; mkdir would follow a link among the earlier
      // components and create folders wherever it leads.
      if (::lstat(step.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return refuse("'" + step.string() + "' is a symlink — refusing to create directories through it");
        if (!S_ISDIR(st.st_mode)) return refuse("'" + step.string() + "' exists and is not a directory");
        continue;
      }
      if (errno != ENOENT) return refuse("stat " + step.string() + ": " + std::strerror(errno));
      // EEXIST is accepted because another caller may have made the same folder since the lstat.
      if (::mkdir(step.c_str(), 0777) != 0 && errno != EEXIST)
        return refuse("create " + step.string() + ": " + std::strerror(errno));
    }
  }
  const auto exists = [] { return FsError{FsError::Kind::Conflict, R"({"error":"exists"})"}; };
  if (kind == "file") {
    // Refuses a link or a folder with a sentence. An existing plain file passes, and the exclusive
    // open below turns it into the conflict.
    auto target = resolve_write_target(root, t);
    if (!target) return std::unexpected(std::move(target.error()));
    // Exclusive: a name taken meanwhile fails here, whatever it is.
    const int fd = ::open(target->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) return std::unexpected(exists());
      return refuse("create " + t + ": " + std::strerror(errno));
    }
    ::close(fd);
    return t;
  }
  // Not resolve_write_target, which would refuse an existing folder with a sentence; here mkdir
  // itself reports the taken name, and that becomes the conflict.
  auto target = resolve_new(root, t);
  if (!target) return std::unexpected(std::move(target.error()));
  if (::mkdir(target->c_str(), 0777) != 0) {
    if (errno == EEXIST) return std::unexpected(exists());
    return refuse("create " + t + ": " + std::strerror(errno));
  }
  return t;
}

Result<std::string, FsError> write_file_checked(const fs::path& root, std::string_view rel, std::string_view content,
                                                std::optional<std::string_view> expected_hash) {
  if (content.size() > kTextWriteCap) {
    return refuse("that file is " + kb_rounded_up(content.size()) + " KB — the working-tree write cap is " +
                  std::to_string(kTextWriteCap / 1024) + " KB");
  }
  if (content.find('\0') != std::string_view::npos) return refuse("refusing to write binary content through the text file route");
  auto target = resolve_write_target(root, rel);
  if (!target) return std::unexpected(std::move(target.error()));
  // Held until return, so it spans both the hash check and the write. It is taken without an
  // expected hash too, otherwise a plain save could land between another save's check and its
  // write.
  std::lock_guard serial(write_stripe(target->path));
  if (expected_hash) {
    std::string current;
    auto opened = filesys::RegularFile::open(target->path, true);
    // A missing file is no failure: `current` stays empty and is compared like any other hash.
    if (!opened && opened.error() != ENOENT)
      return refuse("stat " + target->path.string() + ": " + std::strerror(opened.error()));
    if (opened) {
      auto bytes = opened->read_at(0, kTextReadCap);
      if (!bytes) return refuse("read " + target->path.string() + ": " + std::strerror(bytes.error()));
      current = store::digest::sha256_hex(*bytes);
    }
    if (current != *expected_hash) {
      // Needs no JSON escaping: `current` is hexadecimal digits or empty.
      std::string conflict = R"({"error":"conflict","hash":")" + current + "\"}";
      return std::unexpected(FsError{FsError::Kind::Conflict, std::move(conflict)});
    }
  }
  if (auto written = project::write_file_mkdirs(target->path, content); !written)
    return refuse("write " + std::string(text::trim(rel)) + ": " + written.error().message);
  return store::digest::sha256_hex(content);
}

}  // namespace rez::tree_files
