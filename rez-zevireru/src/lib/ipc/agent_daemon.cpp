#include "lib/ipc/agent_daemon.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/loopback/loopback.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"

namespace rez::ipc::agent_daemon {

namespace {

namespace fs = std::filesystem;

constexpr int kLimitMs = 300;
const std::string kStart = ". Start it with `rez-zuzaro`.";

std::optional<std::string> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

fs::path agents_root() {
  if (auto v = env::given("REZ_AGENTS_ROOT")) return fs::path(*v);
  if (auto home = paths::home_env()) return fs::path(*home) / "Agents";
  return fs::path("Agents");
}

enum class Probe { answers, nothing, something_else, busy };

// One GET /health with short limits; a time-out or a failed send counts as
// a daemon that is there but busy.
Probe probe(bool v6, std::uint16_t port) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Probe::nothing;
  const loopback::Address where = loopback::address(v6, port);
  auto finish = [fd](Probe p) {
    ::close(fd);
    return p;
  };
  if (::connect(fd, where.get(), where.length) != 0) {
    if (errno != EINPROGRESS) return finish(Probe::nothing);
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, kLimitMs);
    if (r == 0) return finish(Probe::busy);
    int err = 0;
    socklen_t el = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (r < 0 || err != 0) return finish(err == ETIMEDOUT ? Probe::busy : Probe::nothing);
  }
  const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < req.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kLimitMs) <= 0) return finish(Probe::busy);
    const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return finish(Probe::busy);
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, kLimitMs);
    if (r == 0) return finish(Probe::busy);
    if (r < 0) return finish(Probe::something_else);
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return finish(errno == EAGAIN ? Probe::busy : Probe::something_else);
    if (n == 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    if (in.size() > (1u << 20)) break;
  }
  const auto gap = in.find("\r\n\r\n");
  if (gap == std::string::npos) return finish(Probe::something_else);
  auto body = json::parse(text::trim(std::string_view(in).substr(gap + 4)));
  const json::Value* service = body ? body->find("service") : nullptr;
  const bool ours = service && service->get_string() && *service->get_string() == "rez-zuzaro";
  return finish(ours ? Probe::answers : Probe::something_else);
}

bool process_gone(const json::Value& pid) {
  std::int64_t n = 0;
  if (!pid.get_i64(n) || n <= 0 || n > std::numeric_limits<std::int32_t>::max()) return true;
  return ::kill(static_cast<pid_t>(n), 0) != 0 && errno == ESRCH;
}

}  // namespace

std::expected<Found, std::string> locate() {
  const fs::path dir = agents_root() / ".zuzaro";
  const fs::path record_path = dir / "daemon.json";
  const std::string rp = record_path.string();
  auto text = read_whole(record_path);
  if (!text) return std::unexpected("rez-zuzaro is not running: there is no " + rp + kStart);
  auto record = json::parse(*text);
  if (!record) return std::unexpected(rp + " is not JSON");

  std::string host = "127.0.0.1";
  if (const json::Value* h = record->find("host"); h && h->get_string()) host = *h->get_string();
  if (host != "127.0.0.1" && host != "localhost" && host != "::1" && host != "[::1]")
    return std::unexpected(rp + " names the host \"" + host +
                           "\", which is not a loopback address: the owner's token is not sent there");
  std::uint64_t port = 0;
  const json::Value* pv = record->find("port");
  if (!pv || !pv->get_u64(port) || port < 1 || port > 65535) return std::unexpected(rp + " has no usable port");
  if (const json::Value* pid = record->find("pid"); pid && !pid->is_null() && process_gone(*pid)) {
    std::string shown = pid->is_string() ? pid->as_string() : json::write(*pid);
    return std::unexpected("rez-zuzaro is not running: " + rp + " names process " + shown + ", which has gone" + kStart);
  }

  const bool v6 = host.find(':') != std::string::npos;
  const std::string port_text = std::to_string(port);
  switch (probe(v6, static_cast<std::uint16_t>(port))) {
    case Probe::nothing:
      return std::unexpected("rez-zuzaro is not running: nothing answers on port " + port_text + ", which " + rp +
                             " names (a file left by a daemon that stopped)" + kStart);
    case Probe::something_else:
      return std::unexpected("rez-zuzaro is not running: something else answers on port " + port_text + ", which " +
                             rp + " names (a file left by a daemon that stopped)" + kStart);
    case Probe::answers:
    case Probe::busy:
      break;
  }

  const fs::path token_path = dir / "token";
  auto token = read_whole(token_path);
  if (!token) return std::unexpected("cannot read the rez-zuzaro token at " + token_path.string());
  const std::string trimmed(text::trim(*token));
  if (trimmed.empty()) return std::unexpected(token_path.string() + " does not hold a token");
  const std::string shown_host = v6 && !host.starts_with("[") ? "[" + host + "]" : host;
  return Found{"ws://" + shown_host + ":" + port_text + "/ws", trimmed};
}

}  // namespace rez::ipc::agent_daemon
