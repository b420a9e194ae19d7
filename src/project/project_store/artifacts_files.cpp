#include "project/project_store/artifacts_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

Result<std::string> read(const Place& at) {
  fs::path target = at.dir;
  for (const std::string& p : at.parts) target /= p;
  std::error_code ec;
  const fs::path real = fs::canonical(target, ec);
  if (ec) return fail("read " + at.shown + ": " + ec.message());
  if (!paths::is_within(real, resolved_root(at.root))) return fail(std::string(kEscapes));
  const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("read " + at.shown + ": " + reason(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return fail("read " + at.shown + ": " + reason(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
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
