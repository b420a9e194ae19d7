/*
 * Carries one ssh prompt to the control plane on the loopback address and prints what it answers.
 * run takes the address and nonce from the environment, goes on if own_port can read the address,
 * and then speaks plain HTTP/1.1 over a blocking socket: one POST, then reading until the peer
 * closes. The answer goes to stdout, where ssh reads it, so failures are written to stderr and end
 * with status 1.
 */
#include "service/askpass/askpass.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/env/env.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"

namespace rez::askpass {

bool requested() { return env::raw("REZ_SSH_ASKPASS_URL") && env::raw("REZ_SSH_ASKPASS_NONCE"); }

namespace {
// The port of "http://127.0.0.1:<digits>/api/ssh/askpass", or -1.
long own_port(std::string_view url) {
  constexpr std::string_view head = "http://127.0.0.1:", tail = "/api/ssh/askpass";
  // The size test leaves room for at least one digit between head and tail: with port 8080 the
  // address is 37 characters, 33 of them fixed, and the digits are the 4 from position 17.
  if (!url.starts_with(head) || !url.ends_with(tail) || url.size() <= head.size() + tail.size()) return -1;
  std::string_view digits = url.substr(head.size(), url.size() - head.size() - tail.size());
  long port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    port = port * 10 + (c - '0');
    // Checked at each digit, so a long run of digits cannot overflow port.
    if (port > 65535) return -1;
  }
  return port;
}

int refuse(const std::string& why) {
  std::fprintf(stderr, "REZ askpass: %s\n", why.c_str());
  return 1;
}
}  // namespace

int run(const char* prompt) {
  std::string url = env::raw("REZ_SSH_ASKPASS_URL").value_or("");
  std::string nonce = env::raw("REZ_SSH_ASKPASS_NONCE").value_or("");
  long port = own_port(url);
  if (port < 0) {
    std::fputs("REZ askpass: the address is not REZ's own\n", stderr);
    return 1;
  }
  json::Object o;
  o.push_back("nonce", nonce);
  o.push_back("prompt", std::string(prompt ? prompt : ""));
  std::string body = json::write(json::Value(std::move(o)));
  std::string req = "POST /api/ssh/askpass HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return refuse(std::strerror(errno));
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved first, since close may change errno.
    int e = errno;
    ::close(fd);
    return refuse(std::string("error sending request: ") + std::strerror(e));
  }
  std::size_t sent = 0;
  while (sent < req.size()) {
    // A send may take part of the request, so the loop goes on from sent; MSG_NOSIGNAL turns a
    // closed peer into an error instead of a SIGPIPE that would end the process.
    ssize_t k = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (k <= 0) {
      int e = errno;
      ::close(fd);
      return refuse(std::string("error sending request: ") + std::strerror(e));
    }
    sent += static_cast<std::size_t>(k);
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      int e = errno;
      ::close(fd);
      return refuse(std::string("error reading the answer: ") + std::strerror(e));
    }
    // The request asked for Connection: close, so the end of the stream marks the end of the
    // answer.
    if (k == 0) break;
    answer.append(buf, static_cast<std::size_t>(k));
  }
  ::close(fd);
  auto line_end = answer.find("\r\n");
  auto head_end = answer.find("\r\n\r\n");
  if (line_end == std::string::npos || head_end == std::string::npos || answer.size() < 12)
    return refuse("error reading the answer: it is not HTTP");
  std::string status_line = answer.substr(0, line_end);
  // "HTTP/1.1 200 OK" gives "200 OK", which atoi reads as 200; without a space the code is 0 and
  // is refused.
  auto sp = status_line.find(' ');
  std::string status = sp == std::string::npos ? "" : status_line.substr(sp + 1);
  int code = std::atoi(status.c_str());
  if (code < 200 || code > 299) return refuse("refused (" + status + ")");
  std::string rest = answer.substr(head_end + 4);
  std::fwrite(rest.data(), 1, rest.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace rez::askpass
