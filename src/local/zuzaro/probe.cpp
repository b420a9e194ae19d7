#include "local/zuzaro/probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "base/loopback/loopback.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"

namespace rez::zuzaro {

namespace fs = std::filesystem;

namespace {

enum class Health { Running, SomethingElse, Nothing, Undecided };

bool timed_out_errno(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT || e == EINPROGRESS; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Connect within the limit: 0 when connected, else the errno of the
// failure (ETIMEDOUT when the time ran out).
int connect_within(int fd, const sockaddr* addr, socklen_t len) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, addr, len);
  if (rc != 0 && errno != EINPROGRESS) return errno;
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kProbeLimit.count()));
    if (ready == 0) return ETIMEDOUT;
    if (ready < 0) return errno;
    int err = 0;
    socklen_t el = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) return errno;
    if (err != 0) return err;
  }
  ::fcntl(fd, F_SETFL, flags);
  return 0;
}

Health ask_health(bool ipv6, std::uint16_t port) {
  const loopback::Address where = loopback::address(ipv6, port);
  Fd fd(::socket(where.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Health::Nothing;
  if (const int e = connect_within(fd.get(), where.get(), where.length); e != 0)
    return timed_out_errno(e) ? Health::Undecided : Health::Nothing;
  timeval tv{};
  tv.tv_usec = static_cast<suseconds_t>(kProbeLimit.count() * 1000);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::size_t sent = 0;
  while (sent < kHealthRequest.size()) {
    const ssize_t n = ::send(fd.get(), kHealthRequest.data() + sent, kHealthRequest.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Health::Undecided;
    sent += static_cast<std::size_t>(n);
  }
  std::string got;
  char buf[4096];
  while (got.size() < kProbeReadMax) {
    const ssize_t n = ::recv(fd.get(), buf, std::min(sizeof buf, kProbeReadMax - got.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0) {
      if (!got.empty()) break;
      return timed_out_errno(errno) ? Health::Undecided : Health::SomethingElse;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  const std::string textual = text::lossy_utf8(got);
  const std::size_t head = textual.find("\r\n\r\n");
  const std::string body(head == std::string::npos ? std::string_view() : text::trim(std::string_view(textual).substr(head + 4)));
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return Health::SomethingElse;
  const json::Value* service = parsed->find("service");
  return service && service->is_string() && service->as_string() == "rez-zuzaro" ? Health::Running
                                                                                 : Health::SomethingElse;
}

// A small regular file's bytes; none when it cannot be read.
std::optional<std::string> read_text(const fs::path& p) { return filesys::read_regular(p, 1u << 20, false).bytes; }

}  // namespace

bool process_alive(std::uint64_t pid) {
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

Result<ZuzaroEndpoint> probe_zuzaro(const fs::path& agents_root) {
  const fs::path folder = agents_root / ".zuzaro";
  const fs::path p = folder / "daemon.json";
  const std::string P = p.string();
  const std::string start = " Start it with `rez-zuzaro`.";
  auto raw = read_text(p);
  if (!raw) return fail("rez-zuzaro is not running: there is no " + P + "." + start);
  auto doc = json::parse(*raw);
  if (!doc) return fail(P + " is not JSON");
  const json::Value* h = doc->is_object() ? doc->find("host") : nullptr;
  const std::string host = h && h->is_string() ? h->as_string() : std::string("127.0.0.1");
  if (host != "127.0.0.1" && host != "localhost" && host != "::1" && host != "[::1]")
    return fail(P + " names the host \"" + host +
                           "\", which is not a loopback address: the owner's token is not sent there");
  const json::Value* pv = doc->is_object() ? doc->find("port") : nullptr;
  std::uint64_t port = 0;
  if (!pv || !pv->is_integer() || !pv->get_u64(port) || port < 1 || port > 65535)
    return fail(P + " has no usable port");
  const json::Value* pid = doc->is_object() ? doc->find("pid") : nullptr;
  std::uint64_t pid_n = 0;
  if (pid && pid->is_integer() && pid->get_u64(pid_n) && !process_alive(pid_n))
    return fail("rez-zuzaro is not running: " + P + " names process " + std::to_string(pid_n) +
                           ", which has gone." + start);
  const bool ipv6 = host.find(':') != std::string::npos;
  const std::string ports = std::to_string(port);
  switch (ask_health(ipv6, static_cast<std::uint16_t>(port))) {
    case Health::SomethingElse:
      return fail("rez-zuzaro is not running: something else answers on port " + ports + ", which " + P +
                             " names (a file left by a daemon that stopped)." + start);
    case Health::Nothing:
      return fail("rez-zuzaro is not running: nothing answers on port " + ports + ", which " + P +
                             " names (a file left by a daemon that stopped)." + start);
    case Health::Running:
    case Health::Undecided: break;
  }
  const fs::path t = folder / "token";
  auto token = read_text(t);
  if (!token) return fail("cannot read the rez-zuzaro token at " + t.string());
  const std::string trimmed(text::trim(*token));
  if (trimmed.empty() || trimmed.size() > kTokenMax) return fail(t.string() + " does not hold a token");
  const std::string shown = ipv6 && !host.starts_with("[") ? "[" + host + "]" : host;
  return ZuzaroEndpoint{"ws://" + shown + ":" + ports + "/ws", trimmed};
}

}  // namespace rez::zuzaro
