#include "project/project_store/artifacts_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "base/filesys/filesys.hpp"
#include "base/paths/paths.hpp"

namespace rez::project::artifact_files {

namespace {

std::string reason(int e) { return std::generic_category().message(e); }

constexpr std::string_view kEscapes = "artifact path escapes the project root";

// The projects root with its links resolved; as given when it cannot be.
fs::path resolved_root(const fs::path& root) {
  std::error_code ec;
  fs::path r = fs::canonical(root, ec);
  if (ec) return fs::absolute(root, ec).lexically_normal();
  return r;
}

// The folders from the root down to the file's own folder.
std::vector<std::string> folders_of(const Place& at) {
  std::vector<std::string> out;
  for (const auto& c : at.dir.lexically_relative(at.root))
    if (c != ".") out.push_back(c.string());
  out.insert(out.end(), at.parts.begin(), at.parts.end() - 1);
  return out;
}

// The resolved folder of the file, each step checked against the root; with
// make, missing folders are made (only ever inside a checked folder).
// Nothing (and no failure) when the folder is missing and make is off.
Result<std::optional<fs::path>> settle_folder(const Place& at, bool make) {
  const fs::path root = resolved_root(at.root);
  if (at.dir.lexically_relative(at.root).empty() || *at.dir.lexically_relative(at.root).begin() == "..")
    return fail(std::string(kEscapes));
  fs::path cur = root;
  for (const std::string& c : folders_of(at)) {
    const fs::path next = cur / c;
    struct stat st {};
    if (filesys::current().stat(next, st, false) == ENOENT) {
      if (!make) return std::optional<fs::path>();
      if (int e = filesys::current().make_dir(next, 0777); e != 0 && e != EEXIST)
        return fail("create " + next.string() + ": " + reason(e));
    }
    std::error_code ec;
    fs::path real = fs::canonical(next, ec);
    if (ec) {
      if (!make && ec == std::errc::no_such_file_or_directory) return std::optional<fs::path>();
      return fail("create " + next.string() + ": " + ec.message());
    }
    if (!paths::is_within(real, root)) return fail(std::string(kEscapes));
    cur = std::move(real);
  }
  return std::optional<fs::path>(cur);
}

std::string staging_name(std::string_view name) {
  static std::atomic<unsigned long> counter{0};
  return std::string(name) + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++counter);
}

}  // namespace

std::optional<std::vector<std::string>> parts_of(std::string_view path) {
  if (path.find("..") != std::string_view::npos) return std::nullopt;
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return std::nullopt;
  // A drive ("C:", "C:x"): a prefix on Windows, refused everywhere.
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (path.size() >= 2 && letter(path[0]) && path[1] == ':') return std::nullopt;
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!cur.empty() && cur != ".") parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty() && cur != ".") parts.push_back(cur);
  return parts;
}

Result<fs::path> settle(const Place& at) {
  if (at.parts.empty()) return fail("write " + at.shown + ": " + reason(EISDIR));
  auto folder = settle_folder(at, true);
  if (!folder) return std::unexpected(folder.error());
  return **folder / at.parts.back();
}

Result<fs::path> write(const Place& at, std::string_view bytes) {
  auto target = settle(at);
  if (!target) return target;
  // The rename replaces whatever holds the name, a link included, inside
  // the folder just checked.
  const fs::path tmp = target->parent_path() / staging_name(at.parts.back());
  if (auto r = paths::replace_via(tmp, *target, bytes, 0644); !r)
    return fail("write " + at.shown + ": " + reason(r.error().error));
  return target;
}

Result<std::optional<std::string>> read_capped(const Place& at, std::uint64_t max_bytes) {
  if (at.parts.empty()) return fail("read " + at.shown + ": " + reason(EISDIR));
  const auto rel = at.dir.lexically_relative(at.root);
  if (rel.empty() || *rel.begin() == "..") return fail(std::string(kEscapes));
  const fs::path root = resolved_root(at.root);
  const std::vector<std::string> folders = folders_of(at);
  // The path from the root down to step `upto` (counted in folders, the file last).
  auto walked = [&](std::size_t upto) {
    fs::path p = root;
    for (std::size_t i = 0; i <= upto && i < folders.size(); ++i) p /= folders[i];
    if (upto >= folders.size()) p /= at.parts.back();
    return p;
  };
  // A link met on the way: one that leads out of the root is named so; any
  // other is refused too, as no link is followed.
  auto link_met = [&](std::size_t step) -> Result<std::optional<std::string>> {
    // Where the link points, by its own text: a dangling link is judged by
    // where it would lead too.
    const fs::path link = walked(step);
    std::error_code ec;
    fs::path to = fs::read_symlink(link, ec);
    if (!ec && to.is_relative()) to = link.parent_path() / to;
    if (!ec) to = fs::weakly_canonical(to, ec);
    if (ec || !paths::is_within(to, root)) return fail(std::string(kEscapes));
    return fail("read " + at.shown + ": a symbolic link is in the way; links are not followed");
  };
  auto failed = [&](int e) -> Result<std::optional<std::string>> {
    return fail("read " + at.shown + ": " + reason(e));
  };
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return failed(errno);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const int next = ::openat(dir, folders[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      const int e = errno;
      // O_NOFOLLOW with O_DIRECTORY reports a link in a folder's place as
      // ENOTDIR (or ELOOP): look at the name itself.
      struct stat st {};
      const bool link = ::fstatat(dir, folders[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      ::close(dir);
      if (link) return link_met(i);
      return failed(e);
    }
    ::close(dir);
    dir = next;
  }
  // Non-blocking, so a FIFO in the file's place never holds the reader.
  const int fd = ::openat(dir, at.parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  const int open_errno = errno;
  ::close(dir);
  if (fd < 0) return open_errno == ELOOP ? link_met(folders.size()) : failed(open_errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(errno);
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail("read " + at.shown + ": not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::optional<std::string>();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // At most one byte past the cap: that byte tells a file that grew since the fstat.
    const std::uint64_t room = max_bytes + 1 - out.size();
    const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, room)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(out));
}

Result<std::optional<fs::path>> locate(const Place& at) {
  if (at.parts.empty()) return std::optional<fs::path>();
  auto folder = settle_folder(at, false);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return std::optional<fs::path>();
  return std::optional<fs::path>(**folder / at.parts.back());
}

Status remove(const Place& at) {
  auto found = locate(at);
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  const fs::path& target = **found;
  struct stat st {};
  if (filesys::current().stat(target, st, false) != 0) return {};
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return {};
  if (int e = filesys::current().remove(target); e != 0 && e != ENOENT)
    return fail("remove " + at.shown + ": " + reason(e));
  return {};
}

}  // namespace rez::project::artifact_files
