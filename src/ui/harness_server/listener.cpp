/*
 * Opens a loopback TCP socket on first demand and answers HTTP requests for build files.
 * ensure_listener binds it and starts an accept thread, which hands accepted connections to
 * threads of their own; there the request line goes to answer_request, which cuts the target into
 * folder, hash and file for serve_file. The port slot holds -1 until the accept thread has been
 * started, and the connection counter caps how many are served at once.
 */
#include "ui/harness_server/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "service/runtime_threads/threads.hpp"
#include "ui/harness_server/registry.hpp"

namespace rez::harness_server {

namespace {

constexpr std::size_t kHeadLimit = 16 * 1024;
constexpr int kMaxConnections = 64;

std::mutex& listener_mu() {
  static auto* mu = new std::mutex();  // lives as long as the process
  return *mu;
}
std::atomic<int>& port_slot() {
  static std::atomic<int> port{-1};
  return port;
}
std::atomic<int>& open_connections() {
  static std::atomic<int> n{0};
  return n;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns %XX into bytes, so "a%5Cb" becomes a\b; an escape that is cut short or not hexadecimal
// yields no value. A "+" stays a plus.
std::optional<std::string> percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string reason(std::uint16_t status) { return status == 200 ? "OK" : status == 404 ? "Not Found" : "Error"; }

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      // A signal can interrupt the call before any byte is sent, so it is tried again; other
      // errors end the sending, the 5 second timeout included.
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One connection: one request read, answered, closed.
void serve_connection(int fd, std::uint16_t port) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string head;
  char buf[4096];
  // The size is tested between reads, so the head can pass the limit by up to one buffer. A
  // timeout, an error or the peer closing ends the loop early.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kHeadLimit) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  auto line_end = head.find("\r\n");
  // A head without its closing blank line gets no answer: the connection is just closed.
  if (head.find("\r\n\r\n") != std::string::npos && line_end != std::string::npos) {
    std::string_view line(head.data(), line_end);
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) {
      http::Response r = answer_request(line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1), port);
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
      for (const auto& [k, v] : r.headers.items()) out += k + ": " + v + "\r\n";
      if (!r.headers.has("Content-Type")) out += "Content-Type: text/plain; charset=utf-8\r\n";
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
      send_all(fd, out);
      // HEAD gets the same headers, with the length the body would have, but no body.
      if (line.substr(0, sp1) != "HEAD") send_all(fd, r.body);
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

void serve_harness(int listen_fd, std::uint16_t port) {
  while (true) {
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // fetch_add returns the count before adding: the 64th open connection sees 63 and is served,
    // the 65th sees 64 and is closed after taking its count back.
    if (open_connections().fetch_add(1) >= kMaxConnections) {
      open_connections().fetch_sub(1);
      ::close(fd);
      continue;
    }
    try {
      runtime_threads::start_thread("harness-conn", [fd, port] {
        serve_connection(fd, port);
        open_connections().fetch_sub(1);
      });
    } catch (...) {
      // When the thread cannot start, its lambda never runs, so the count and the socket are given
      // back here.
      open_connections().fetch_sub(1);
      ::close(fd);
    }
  }
}

}  // namespace

http::Response answer_request(std::string_view method, std::string_view target, std::uint16_t port) {
  if (method != "GET" && method != "HEAD") return not_found();
  // The query is dropped and the slashes are found before decoding, so an escaped slash cannot
  // shift where the library or the hash ends. The file part is decoded whole, which is why
  // serve_file checks its segments afterwards.
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with('/')) return not_found();
  path.remove_prefix(1);
  auto s1 = path.find('/');
  if (s1 == std::string_view::npos) return not_found();
  auto s2 = path.find('/', s1 + 1);
  if (s2 == std::string_view::npos) return not_found();  // /:lib/:hash without its slash
  auto lib = percent_decoded(path.substr(0, s1));
  auto hash = percent_decoded(path.substr(s1 + 1, s2 - s1 - 1));
  std::string_view rest = path.substr(s2 + 1);
  auto file = rest.empty() ? std::optional<std::string>("index.html") : percent_decoded(rest);
  if (!lib || !hash || !file) return not_found();
  return serve_file(*lib, *hash, *file, port);
}

std::optional<std::uint16_t> listener_port() {
  int p = port_slot().load();
  if (p < 0) return std::nullopt;
  return static_cast<std::uint16_t>(p);
}

Result<std::uint16_t> ensure_listener() {
  if (auto p = listener_port()) return *p;
  std::lock_guard lock(listener_mu());
  // Another caller may have started the listener while this one waited for the lock.
  if (auto p = listener_port()) return *p;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("cannot open the harness port: " + std::string(std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_from(env::raw("REZ_HARNESS_PORT")));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    // The message is taken before close, which may overwrite errno.
    std::string err = std::strerror(errno);
    ::close(fd);
    return fail("cannot open the harness port: " + err);
  }
  socklen_t len = sizeof addr;
  // With port 0 the system picks the port, so the real one is read back from the socket.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return fail(err);
  }
  const std::uint16_t port = ntohs(addr.sin_port);
  try {
    runtime_threads::start_thread("harness-server", [fd, port] { serve_harness(fd, port); });
  } catch (const std::exception& e) {
    ::close(fd);
    return fail(e.what());
  }
  // Stored last, so a failed attempt leaves the slot at -1 and the next call tries again.
  port_slot().store(port);
  return port;
}

}  // namespace rez::harness_server
