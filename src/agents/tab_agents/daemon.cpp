/*
 * Turns one daemon operation into an HTTP POST over a loopback socket and its JSON answer into a
 * value or a DaemonError. call_daemon finds the folder, takes host and port from daemon.json,
 * reads the token, builds the request and hands it to exchange, which knows nothing of JSON and
 * returns a status and a body. The order matters: the host check comes before the token is read.
 * One deadline is fixed at the start and passed down, so connecting, sending and receiving share a
 * single allowance. Nothing is kept between calls.
 */
#include "agents/tab_agents/daemon.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agents/session_journal/files.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"

namespace rez::tab_agents {

namespace fs = std::filesystem;

namespace {

// A variable that is unset or only blanks falls back to the home directory. The lookup is repeated
// on each call_daemon, which lets a test point it at its own directory.
fs::path agents_root() {
  const auto v = env::raw("REZ_AGENTS_ROOT");
  if (v && !text::trim(*v).empty()) return *v;
  return paths::home_dir() / "Agents";
}

using Clock = std::chrono::steady_clock;

// poll takes a negative timeout as "wait forever", so a deadline already past must become 0.
// Fractions are cut: 0.9 ms left also gives 0, and poll then only looks once.
int left_ms(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// One HTTP/1.1 exchange on a fresh connection, bounded by the deadline.
Result<std::pair<std::uint16_t, std::string>, std::string> exchange(const std::string& host, std::uint16_t port,
                                                                    const std::string& request,
                                                                    Clock::time_point deadline) {
  // The host text is never resolved. "::1" picks IPv6 loopback and any other value connects to
  // 127.0.0.1.
  const bool v6 = host == "::1";
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // Closes the socket on every return path below, early errors included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The socket is non-blocking, so EINPROGRESS is the ordinary case of a connect still under way,
  // not a failure.
  if (rc != 0 && errno != EINPROGRESS) return std::unexpected(std::string(std::strerror(errno)));
  // False means the time ran out or poll failed. A signal restarts the wait with the time left
  // recomputed, so interruptions do not extend the deadline.
  auto wait_for = [&](short what) -> bool {
    pollfd p{fd, what, 0};
    for (;;) {
      int n = ::poll(&p, 1, left_ms(deadline));
      if (n < 0 && errno == EINTR) continue;
      return n > 0;
    }
  };
  // A nonzero rc here means the connect was pending. Writability only says that it finished;
  // SO_ERROR says whether it succeeded, for instance a refused connection.
  if (rc != 0) {
    if (!wait_for(POLLOUT)) return std::unexpected(std::string("it did not answer in time"));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(std::string(std::strerror(err)));
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a peer that has hung up into an EPIPE error instead of a SIGPIPE that
    // would end the process. A short send is normal, hence the offset.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        if (!wait_for(POLLOUT)) return std::unexpected(std::string("it did not answer in time"));
        continue;
      }
      return std::unexpected(std::string(std::strerror(errno)));
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  // 8 MiB, counted over headers and body together.
  constexpr std::size_t kMax = 8u << 20;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      in.append(buf, static_cast<std::size_t>(n));
      if (in.size() > kMax) return std::unexpected(std::string("its answer is larger than this app takes"));
      continue;
    }
    // The end of the answer is the peer closing the connection; Content-Length is not consulted.
    // This relies on the request's "Connection: close".
    if (n == 0) break;
    if (errno == EAGAIN || errno == EINTR) {
      if (!wait_for(POLLIN)) return std::unexpected(std::string("it did not answer in time"));
      continue;
    }
    return std::unexpected(std::string(std::strerror(errno)));
  }
  auto head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos || in.compare(0, 5, "HTTP/") != 0)
    return std::unexpected(std::string("its answer is not HTTP"));
  // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200. Text
  // that is not a number leaves 0.
  auto sp = in.find(' ');
  std::uint16_t status = 0;
  if (sp != std::string::npos && sp + 4 <= in.size())
    status = static_cast<std::uint16_t>(std::atoi(in.substr(sp + 1, 3).c_str()));
  std::string body = in.substr(head_end + 4);
  // A chunked answer is joined; the stub and the daemon answer with a length.
  std::string head = in.substr(0, head_end);
  // Header names are case-insensitive, so the search runs on an ASCII-lowered copy.
  std::string lower_head;
  for (char c : head) lower_head.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  if (lower_head.find("transfer-encoding: chunked") != std::string::npos) {
    std::string joined;
    std::size_t at = 0;
    while (at < body.size()) {
      auto eol = body.find("\r\n", at);
      if (eol == std::string::npos) break;
      // Sizes are hexadecimal. For "5\r\nhello\r\n0\r\n\r\n", eol is 1 and size 5: "hello" is
      // taken from 3, and at becomes 1+2+5+2 = 10, where the size 0 ends the loop.
      std::size_t size = std::strtoul(body.substr(at, eol - at).c_str(), nullptr, 16);
      if (size == 0) break;
      joined += body.substr(eol + 2, size);
      at = eol + 2 + size + 2;
    }
    body = std::move(joined);
  }
  return std::make_pair(status, std::move(body));
}

}  // namespace

Result<json::Value, DaemonError> call_daemon(std::string_view op, const json::Value& args,
                                             std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  const fs::path folder = agents_root() / ".zuzaro";
  // Without a status the failure means no HTTP answer was obtained; callers use that difference to
  // choose their own status.
  auto fail = [](std::string m, std::optional<std::uint16_t> status = std::nullopt) {
    return std::unexpected(DaemonError{status, std::move(m)});
  };
  auto info_text = session_journal::read_small_file(folder / "daemon.json", 1 << 20);
  std::optional<json::Value> info;
  if (info_text)
    if (auto parsed = json::parse(*info_text)) info = std::move(*parsed);
  // A file that cannot be read and one that does not parse both end here.
  if (!info) return fail("no rez-zuzaro is running for " + folder.string() + " (no daemon.json)");
  const json::Value* h = info->is_object() ? info->find("host") : nullptr;
  // A missing or non-string host means 127.0.0.1.
  const std::string host = h && h->is_string() ? h->as_string() : "127.0.0.1";
  if (host != "127.0.0.1" && host != "localhost" && host != "::1")
    return fail("rez-zuzaro names " + host + ", which is not this machine; the token stays here");
  const json::Value* p = info->is_object() ? info->find("port") : nullptr;
  // The kind check turns away strings such as "9", and the upper bound keeps the cast to 16 bits
  // from changing the number.
  if (!p || p->kind() != json::Kind::Uint || p->as_uint() > 65535) return fail("daemon.json names no port");
  const auto port = static_cast<std::uint16_t>(p->as_uint());
  auto token = session_journal::read_small_file(folder / "token", 1 << 16);
  if (!token) return fail("cannot read the daemon's token: " + token.error());
  // Token files commonly end in a newline, which would break the header line it is placed in.
  const std::string bearer(text::trim(*token));
  // An IPv6 address needs brackets in a URL and Host header, or its colons would run into the
  // port.
  const std::string shown_host = host == "::1" ? "[::1]" : host;
  const std::string url = "http://" + shown_host + ":" + std::to_string(port) + "/rpc";
  json::Object body;
  body.push_back("op", std::string(op));
  body.push_back("args", args);
  const std::string payload = json::write(json::Value(std::move(body)));
  const std::string request = "POST /rpc HTTP/1.1\r\nHost: " + shown_host + ":" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + bearer +
                              "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(payload.size()) + "\r\n\r\n" + payload;
  auto got = exchange(host == "localhost" ? "127.0.0.1" : host, port, request, deadline);
  if (!got) return fail("could not reach rez-zuzaro at " + url + ": " + got.error());
  auto answer = json::parse(got->second);
  // A body that is not JSON becomes null and so reaches the general error at the end.
  json::Value v = answer ? std::move(*answer) : json::Value(nullptr);
  if (v.is_object()) {
    const json::Value* ok = v.find("ok");
    // Success is decided by "ok" alone, not by the HTTP status. An absent result is a success with
    // null.
    if (ok && ok->is_bool() && ok->as_bool()) {
      const json::Value* r = v.find("result");
      return r ? *r : json::Value(nullptr);
    }
    const json::Value* err = v.find("error");
    const json::Value* m = err && err->is_object() ? err->find("message") : nullptr;
    // The status goes along unchanged, so a refusal sent with 200 reports 200 and callers must not
    // take it for success.
    if (m && m->is_string()) return fail(m->as_string(), got->first);
  }
  return fail("rez-zuzaro answered with an error", got->first);
}

}  // namespace rez::tab_agents
