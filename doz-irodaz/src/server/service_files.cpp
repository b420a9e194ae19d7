/*
 * Claims the service folder of one root for this process and prepares a loopback TCP listener,
 * leaving both in a BoundListener. bind drives the work and takes the lock before it changes the
 * other files in the folder, since until then they may belong to a running instance. The token is
 * settled before the port opens, and the port number is published last. Each failed step returns
 * early, and the BoundListener's destructor then closes whatever descriptors it already holds.
 */
#include "server/service_files.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/filesys/leftovers.hpp"
#include "base/fault/fault.hpp"
#include "base/filesys/replace.hpp"
#include "base/json/value.hpp"
#include "base/paths/paths.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "log/log.hpp"

namespace rez::zavava_server {

namespace {

std::string service_files_reason(int err) { return std::error_code(err, std::generic_category()).message(); }

fs::path service_files_tmp(const fs::path& target) { return filesys::staging_sibling(target); }

// Removes what earlier runs left half-written: only this run writes here now.
void service_files_sweep_tmp(const fs::path& dir) {
  std::error_code ec;
  // A folder that can't be opened, or an error while stepping, ends the sweep quietly; a failed
  // remove has its own error code, so the loop goes on to the next file.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 4 && name.ends_with(".tmp")) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

// Returns the listening descriptor, or -1 with the cause in err. errno is copied before close,
// which could overwrite it.
int service_files_listen(std::uint16_t port, int& err) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  // Lets a restarted service bind its port again while old connections still linger in TIME_WAIT.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

BoundListener::BoundListener(BoundListener&& o) noexcept
    : root(std::move(o.root)), token(std::move(o.token)), lock_fd(o.lock_fd), listener_fd(o.listener_fd), port(o.port) {
  // The moved-from object must give up both descriptors, or its destructor would close them and
  // free the lock under the new owner.
  o.lock_fd = -1;
  o.listener_fd = -1;
}

BoundListener::~BoundListener() {
  // The listener closes before the lock is freed, so the next holder of the lock doesn't find this
  // port still listening.
  if (listener_fd >= 0) ::close(listener_fd);
  release_lock();
}

void BoundListener::release_lock() {
  if (lock_fd >= 0) ::close(lock_fd);
  // Makes a second call, or the destructor after an early release, do nothing instead of closing a
  // reused descriptor number.
  lock_fd = -1;
}

fs::path service_dir(const fs::path& root) { return root / ".rez" / "zavava"; }
fs::path socket_path(const fs::path& root) { return root / ".rez" / "zavava.sock"; }

Result<void> write_whole(const fs::path& target, std::string_view bytes) {
  const fs::path tmp = service_files_tmp(target);
  auto r = filesys::replace(tmp, target, bytes, filesys::StageOptions{0600, true, true});
  if (r) return {};
  if (r.error().step == filesys::ReplaceError::Step::Replace)
    return fail("rename into " + target.string() + ": " + service_files_reason(r.error().error));
  return fail("write " + tmp.string() + ": " + service_files_reason(r.error().error));
}

Result<std::string> write_token(const fs::path& dir) {
  const fs::path path = dir / "token";
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 65536) text.append(buf, n);
    std::fclose(f);
    if (text::valid_utf8(text)) {
      // Surrounding whitespace, such as a final newline, doesn't count towards the 32 bytes; an
      // accepted token is kept, so it survives restarts.
      const std::string_view t = text::trim(text);
      if (t.size() >= 32) return std::string(t);
    }
  }
  std::array<std::uint8_t, 32> raw{};
  REZ_ASSERT(random::random_bytes(raw), "doz-irodaz: the system's random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (std::uint8_t b : raw) {
    // High four bits first: 0xa7 gives "a7". The 32 bytes become 64 characters, which pass the
    // length check above on the next start.
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  const fs::path tmp = service_files_tmp(path);
  auto r = filesys::replace(tmp, path, token, filesys::StageOptions{0600, true, true});
  if (!r) return fail("write token: " + service_files_reason(r.error().error));
  return token;
}

Result<BoundListener, BindFailure> bind(const ZavavaArgs& args, bool fallback) {
  auto failed = [](std::string text, bool held = false) { return fail_with(BindFailure{std::move(text), held}); };
  const fs::path dir = service_dir(args.root);
  std::error_code ec = paths::create_service_dirs(dir);
  if (ec) return failed("create " + dir.string() + ": " + ec.message());
  // The folder may already exist with a wider mode, so it is set each time.
  if (::chmod(dir.c_str(), 0700) != 0) return failed("create " + dir.string() + ": " + service_files_reason(errno));

  BoundListener out;
  out.root = args.root;
  const fs::path lock_path = dir / "lock";
  out.lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (out.lock_fd < 0) return failed("open lock: " + service_files_reason(errno));
  // LOCK_NB refuses at once instead of waiting. The lock belongs to the open descriptor, not to
  // the file's presence, so a lock file left by a dead process doesn't block a start.
  if (::flock(out.lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EWOULDBLOCK)
      return failed("another doz-irodaz already runs for " + args.root.string() + " (its lock is held)", true);
    return failed("lock " + lock_path.string() + ": " + service_files_reason(e));
  }
  fs::remove(dir / "port", ec);
  fs::remove(dir / "pid", ec);
  service_files_sweep_tmp(dir);

  auto token = write_token(dir);
  if (!token) return failed(token.error().message);
  out.token = std::move(*token);

  int err = 0;
  int fd = service_files_listen(args.port, err);
  // With fallback, a taken port 7481 leads to a second try on port 0, where the kernel picks a
  // free one; without it, the same error is returned as a failure.
  if (fd < 0 && args.port != 0 && fallback && (err == EADDRINUSE || err == EACCES)) {
    zavava_log::log("info", "the default port is taken: a free one instead", json::Object{{"port", args.port}});
    fd = service_files_listen(0, err);
    if (fd < 0) return failed("bind 127.0.0.1:0: " + service_files_reason(err));
  } else if (fd < 0) {
    return failed("bind 127.0.0.1:" + std::to_string(args.port) + ": " + service_files_reason(err));
  }
  out.listener_fd = fd;
  // After a bind to port 0, only getsockname tells the real number.
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return failed("listener: " + service_files_reason(errno));
  out.port = ntohs(a.sin_port);
  zavava_log::log("info", "no local socket on this platform: loopback TCP only");

  // By the time the port file appears, the pid file is written and the socket is already
  // listening.
  if (auto w = write_whole(dir / "pid", std::to_string(::getpid())); !w) return failed(w.error().message);
  if (auto w = write_whole(dir / "port", std::to_string(out.port)); !w) return failed(w.error().message);
  return out;
}

}  // namespace rez::zavava_server
