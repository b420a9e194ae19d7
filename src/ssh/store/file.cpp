/*
 * Loads the saved connections into a File and writes a whole list back. A load opens the path once
 * and does its checks and its reading through that one descriptor, then tries the File form before
 * the bare array. A save makes the folder first and then hands the finished text to an atomic
 * write.
 */
#include "ssh/store/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/paths/paths.hpp"

namespace rez::ssh_store {

namespace fs = std::filesystem;

namespace {

std::string cannot_read(const fs::path& path, const std::string& reason) {
  return path.string() + " cannot be read: " + reason;
}

// A bare array of connections, the older form of the file.
Result<File> from_array(const json::Value& v, const fs::path& path) {
  File f;
  // One item that does not read fails the whole array, so a later save cannot write back a
  // shortened list.
  for (const auto& item : v.as_array()) {
    auto c = json::from_value<Connection>(item);
    if (!c) return fail(cannot_read(path, c.error().detail()));
    f.connections.push_back(std::move(*c));
  }
  return f;
}

}  // namespace

Result<File> load(const fs::path& path) {
  // O_NOFOLLOW makes a link fail with ELOOP. O_NONBLOCK keeps a FIFO without a writer from hanging
  // the open; the S_ISREG check then turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return File{};
    if (errno == ELOOP) return fail(path.string() + " is readable by other users; chmod 600 it");
    return fail(cannot_read(path, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(cannot_read(path, "it is not a regular file"));
  }
  // Any group or other bit counts: 0644 & 077 is 044, so the owner's file is set to 0600.
  if ((st.st_mode & 077) != 0) {
    if (st.st_uid != ::geteuid() || ::fchmod(fd, 0600) != 0) {
      ::close(fd);
      return fail(path.string() + " is readable by other users; chmod 600 it");
    }
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may change errno.
      const int e = errno;
      ::close(fd);
      return fail(cannot_read(path, std::strerror(e)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto file = json::read<File>(text);
  if (file) return std::move(*file);
  // Not a File: perhaps the bare array of connections.
  if (auto v = json::parse(text); v && v->is_array() && (v->as_array().empty() || v->as_array()[0].is_object()))
    return from_array(*v, path);
  return fail(cannot_read(path, file.error().text()));
}

Status save(const fs::path& path, const std::vector<Connection>& connections) {
  if (!path.has_parent_path()) return fail(path.string() + " has no folder");
  const fs::path folder = path.parent_path();
  if (auto made = paths::create_dirs(folder, true); !made) return made;
  // The version written is 1, whatever the loaded file said.
  File f{1, connections};
  std::string text = json::to_json_pretty(f);
  return paths::write_atomic(path, text, 0600);
}

}  // namespace rez::ssh_store
