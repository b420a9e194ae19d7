/*
 * Keeps one service process per data folder and tells other programs where it listens. take_lock
 * holds an flock on kivd.lock, then write_info publishes the pid, port and root in kivd.json; a
 * taker that finds the lock held reads that file to name the holder. The lock decides who runs and
 * the file only describes it, so the file is removed when the lock is taken and again when it is
 * released. refresh_info rewrites it when the zavava details have changed. probe_health stands
 * apart and asks a local port over a plain socket.
 */
#include "service/daemon/daemon.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"

namespace rez::daemon {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// kivd.json

const json::Record<ZavavaInfo>& ZavavaInfo::json_record() {
  static const auto r = json::record<ZavavaInfo>("ZavavaInfo", json::field("root", &ZavavaInfo::root),
                                                 json::field("port", &ZavavaInfo::port),
                                                 json::field("socket", &ZavavaInfo::socket));
  return r;
}

// The order here is the order of the members in the written file and of the elements in the array
// form. Only zavava is defaulted, so a text without it still reads.
const json::Record<DaemonInfo>& DaemonInfo::json_record() {
  static const auto r = json::record<DaemonInfo>(
      "DaemonInfo", json::field("pid", &DaemonInfo::pid), json::field("port", &DaemonInfo::port),
      json::field("root", &DaemonInfo::root), json::field("version", &DaemonInfo::version),
      json::field("startedAt", &DaemonInfo::started_at), json::field("zavava", &DaemonInfo::zavava).defaulted());
  return r;
}

std::optional<DaemonInfo> read_info(std::string_view text) {
  auto r = json::read<DaemonInfo>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<ZavavaInfo> zavava_details(const fs::path& root) {
  // A port file is a few bytes; anything else in its place (a FIFO, a
  // device, a huge file) is no port file and never holds the start.
  auto read = filesys::read_regular(root / ".rez" / "zavava" / "port", 64, false);
  if (!read.bytes) return std::nullopt;
  std::string text = std::move(*read.bytes);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  unsigned port = 0;
  // The number must fill the whole trimmed text: "7481\n" gives 7481, "74x1" stops at the x and is
  // refused, and an empty text is an error of from_chars. "65536" fits an unsigned, so the range
  // needs its own check before the cast below would cut it to 0.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || p != text.data() + text.size() || port > 65535) return std::nullopt;
  return ZavavaInfo{root.string(), static_cast<std::uint16_t>(port), std::nullopt};
}

// ---------------------------------------------------------------------------
// The lock

std::string LockError::sentence() const {
  switch (kind) {
    case Kind::Io: return message;
    case Kind::AlreadyRunning:
      return "kivd is already running (pid " + std::to_string(holder.pid) + ", port " + std::to_string(holder.port) +
             ", projects at " + holder.root + ")";
    case Kind::NotPublished: return "kivd is already running (it has not published its port yet)";
    case Kind::DesktopServing:
      return "the REZ desktop app is running and serving the control plane itself; close it first (or let it find "
             "kivd: start kivd before the app)";
  }
  // Reached only by a kind outside the enumerators.
  return message;
}

// The source gives up its descriptor, so its destructor neither deletes kivd.json nor frees the
// lock that now belongs here.
ServiceLock::ServiceLock(ServiceLock&& o) noexcept : fd_(o.fd_), info_path_(std::move(o.info_path_)) { o.fd_ = -1; }

ServiceLock& ServiceLock::operator=(ServiceLock&& o) noexcept {
  // Without this check a self-move would release the very lock it is meant to keep.
  if (this != &o) {
    release();
    fd_ = o.fd_;
    info_path_ = std::move(o.info_path_);
    o.fd_ = -1;
  }
  return *this;
}

void ServiceLock::release() {
  // Makes a second release, or that of an empty or moved-from lock, do nothing.
  if (fd_ < 0) return;
  std::error_code ec;
  // The file goes while the lock is still held. After the close another process may take the lock
  // and publish its own kivd.json, which a later removal would delete.
  fs::remove(info_path_, ec);
  ::close(fd_);
  fd_ = -1;
}

namespace {
LockError io_error(std::string msg) { return LockError{LockError::Kind::Io, std::move(msg), {}}; }
}  // namespace

Result<ServiceLock, LockError> take_lock(const fs::path& dir, std::chrono::milliseconds retry_wait) {
  const fs::path lock_path = dir / "kivd.lock";
  std::error_code ec = paths::create_private_dirs(dir);
  if (ec) return std::unexpected(io_error(lock_path.string() + ": " + ec.message()));
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error(lock_path.string() + ": " + std::strerror(errno)));

  // Hands back errno as a value, so the calls made before it is looked at can't overwrite it.
  auto try_lock = [&]() -> int { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; };
  int err = try_lock();
  // Only a lock held elsewhere is worth a second try, which lets a holder that is just ending get
  // out of the way. Other errors fall through to the Io answer.
  if (err == EWOULDBLOCK) {
    std::this_thread::sleep_for(retry_wait);
    err = try_lock();
  }
  if (err == EWOULDBLOCK) {
    ::close(fd);
    // The holder may have the lock and not yet have written the file; that case is told apart as
    // NotPublished.
    const auto info = read_info_file(dir);
    if (info) return std::unexpected(LockError{LockError::Kind::AlreadyRunning, {}, *info});
    return std::unexpected(LockError{LockError::Kind::NotPublished, {}, {}});
  }
  if (err != 0) {
    ::close(fd);
    return std::unexpected(io_error("lock " + lock_path.string() + ": " + std::strerror(err)));
  }

  // A desktop program that serves the control plane itself holds desktop.lock;
  // without the file there is no such program, and none is made here.
  int dfd = ::open((dir / "desktop.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (dfd >= 0) {
    // Taking the lock is the test for a holder, so it is dropped at once when it succeeds. Only
    // EWOULDBLOCK means that someone serves; another error does not stop the start.
    if (::flock(dfd, LOCK_EX | LOCK_NB) == 0) {
      ::flock(dfd, LOCK_UN);
    } else if (errno == EWOULDBLOCK) {
      ::close(dfd);
      ::close(fd);
      return std::unexpected(LockError{LockError::Kind::DesktopServing, {}, {}});
    }
    ::close(dfd);
  }
  // With the lock held, a kivd.json found here was left by a process that ended without releasing.
  // It must go before others read it as the details of this one.
  fs::remove(dir / "kivd.json", ec);
  return ServiceLock(fd, dir / "kivd.json");
}

Result<DaemonInfo, std::string> write_info_file(const ServiceLock& lock, std::uint16_t port, const fs::path& root) {
  const fs::path& path = lock.info_path();
  // A lock built without a path has nowhere to publish to.
  if (!path.has_parent_path()) return std::unexpected(std::string("kivd.json has no folder"));
  return write_info(path.parent_path(), port, root);
}

std::optional<DaemonInfo> read_info_file(const fs::path& data) {
  std::ifstream in(data / "kivd.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return read_info(text);
}

namespace {
// The data folder whose kivd.json this process wrote last.
std::mutex g_written_mu;
std::optional<fs::path> g_written;
}  // namespace

Result<DaemonInfo, std::string> write_info(const fs::path& data, std::uint16_t port, const fs::path& root) {
  const fs::path path = data / "kivd.json";
  DaemonInfo info;
  info.pid = static_cast<std::uint32_t>(::getpid());
  info.port = port;
  info.root = root.string();
  info.version = kVersion;
  std::int64_t now = clock::now_unix_secs();
  // A clock set before 1970 gives a negative time, which is recorded as 0.
  info.started_at = now < 0 ? 0 : now;
  info.zavava = zavava_details(root);

  // Every start writes it again (the lock removed the last one): no flush
  // for a file no crash of the machine could make worth keeping.
  if (auto w = paths::write_atomic_unflushed(path, json::to_json_pretty(info), 0644); !w)
    return std::unexpected(w.error().message);
  {
    // Set only after the write succeeded, and the mutex is not held during the file work.
    std::lock_guard lock(g_written_mu);
    g_written = data;
  }
  return info;
}

std::optional<fs::path> written_data_dir() {
  std::lock_guard lock(g_written_mu);
  return g_written;
}

Result<bool> refresh_info(const fs::path& data) {
  auto info = read_info_file(data);
  if (!info) return false;
  // A file with another pid belongs to another process and is left alone.
  if (info->pid != static_cast<std::uint32_t>(::getpid())) return false;
  // The whole records are compared. With 7301 recorded and 7302 in the port file they differ and
  // the file is written; if the port file is gone they differ too, and zavava becomes null.
  if (info->zavava && info->zavava == zavava_details(info->root)) return false;
  if (!info->zavava && !zavava_details(info->root)) return false;
  auto w = write_info(data, info->port, info->root);
  if (!w) return fail(w.error());
  return true;
}

std::optional<std::uint16_t> parse_port(std::string_view t) { return env::port_word(t); }

// ---------------------------------------------------------------------------
// The health probe

std::optional<json::Value> probe_health(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  // Closes the socket on each of the early returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The socket is non-blocking so that the connect can be bounded: it goes on in the background
    // and poll waits at most 500 ms for it.
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, 500) != 1) return std::nullopt;
    // poll also reports a failed connect as an event, so SO_ERROR has to tell whether the
    // connection stands.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) return std::nullopt;
  }
  // Back to blocking mode, since the two-second time-outs set below act on blocking calls. They
  // bound each send and receive, not the whole exchange.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  static constexpr std::string_view req =
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAccept: application/json\r\n\r\n";
  std::size_t sent = 0;
  // send may take only part of the request, so the rest is sent from where it stopped.
  while (sent < req.size()) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // a time-out keeps what came
    }
    if (n == 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    // Gives up above 8 MiB, so a peer that keeps sending can't fill the memory.
    if (answer.size() > (8u << 20)) return std::nullopt;
  }
  // Twelve characters are the length of "HTTP/1.1 200", the shortest start that can match.
  if (answer.size() < 12) return std::nullopt;
  std::string_view a = answer;
  if (!(a.starts_with("HTTP/1.1 200") || a.starts_with("HTTP/1.0 200"))) return std::nullopt;
  auto cut = a.find("\r\n\r\n");
  if (cut == std::string_view::npos) return std::nullopt;
  std::string_view body = a.substr(cut + 4);
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.remove_prefix(1);
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.remove_suffix(1);
  // No Content-Length is looked at: the request asked for the connection to close, and a body cut
  // short by a time-out normally fails to parse here.
  auto v = json::parse(body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace rez::daemon

REZ_JSON_RECORD(rez::daemon::ZavavaInfo);
REZ_JSON_RECORD(rez::daemon::DaemonInfo);
