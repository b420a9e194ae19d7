// Create-only writes that never follow a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/text/text.hpp"
#include "base/filesys/leftovers.hpp"
#include "planning/stack_flow/stack_flow.hpp"

namespace rez::stack_flow {

namespace {

// Reads errno, so call it straight after the failing call, before any other library call can
// change the value.
std::string system_error() { return std::strerror(errno); }

// One write may take fewer bytes than it was given. If 4 of 10 bytes go out, the view shrinks to
// the other 6 and the loop runs again; a signal before any byte was written just repeats the call.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

fs::path tmp_sibling_path(const fs::path& path) { return filesys::staging_sibling(path); }

CreateOutcome create_if_absent(const fs::path& path, std::string_view bytes) {
  const fs::path tmp = tmp_sibling_path(path);
  const int tfd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (tfd < 0) return {std::nullopt, "write " + tmp.string() + ": " + system_error()};
  const bool ok = write_all(tfd, bytes) && ::fsync(tfd) == 0;
  // The reason is taken here because the close and unlink that follow may overwrite errno.
  const std::string why = ok ? std::string() : system_error();
  ::close(tfd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return {std::nullopt, "write " + tmp.string() + ": " + why};
  }
  CreateOutcome out;
  // A hard link publishes the whole file or fails when the path is taken.
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    out.done = Created::Written;
  } else if (errno == EEXIST) {
    out.done = Created::AlreadyThere;
  } else {
    // Where the link fails for another reason, such as a file system without hard links, O_EXCL
    // still refuses a path that is taken.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) out.done = Created::AlreadyThere;
      else out.failure = "write " + path.string() + ": " + system_error();
    } else {
      if (write_all(fd, bytes)) out.done = Created::Written;
      else out.failure = "write " + path.string() + ": " + system_error();
      ::close(fd);
    }
  }
  ::unlink(tmp.c_str());
  return out;
}

CreateOutcome write_text_if_absent(const fs::path& path, std::string_view text) {
  struct stat st;
  // lstat also sees a dangling link, so that counts as already there. A path taken after this
  // check is caught by the link in create_if_absent.
  if (::lstat(path.c_str(), &st) == 0) return {Created::AlreadyThere, {}};
  std::string body(text::trim_end(text));
  body += "\n";
  return create_if_absent(path, body);
}

}  // namespace rez::stack_flow
