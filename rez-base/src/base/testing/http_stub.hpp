/*
 * One background thread does all the serving: serve() waits for a connection, one() reads and
 * parses the request, records it in seen_, calls the handler and writes the reply. Connections are
 * handled one after another, so a slow handler delays the next client. The handler runs on that
 * thread, so data it shares with the test body needs its own locking. The stub itself shares seen_
 * under mu_ and the atomic stop_.
 */
#pragma once
// A loopback HTTP/1.1 stub for tests: listens on 127.0.0.1 at a free port,
// answers each request (one per connection, then closes) with what the
// test's handler returns, and keeps every request it was sent. Stands in
// for peers that cannot run here, or for a peer whose answers a test
// chooses. Its thread is joined when the stub goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rez::testing {

class HttpStub {
 public:
  struct Seen {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;
    // The comparison is exact and stored names are lower-cased, so ask for "content-type", not
    // "Content-Type". The first of repeated headers wins; an absent header and an empty one both
    // give "", which has() tells apart.
    std::string header(const std::string& name) const {
      for (const auto& [k, v] : headers)
        if (k == name) return v;
      return {};
    }
    bool has(const std::string& name) const {
      for (const auto& [k, v] : headers)
        if (k == name) return true;
      return false;
    }
  };
  struct Reply {
    int status = 200;
    // An empty content_type leaves the header out of the reply.
    std::string content_type = "application/json";
    std::string body = "{}";
    std::string reason = "OK";
    // Further header lines, written as given.
    std::vector<std::pair<std::string, std::string>> headers = {};
  };
  using Handler = std::function<Reply(const Seen&)>;

  explicit HttpStub(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serve() uses fd_ without a lock and so needs it set beforehand.
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpStub() {
    stop_ = true;
    // Joined before the close, so the loop cannot poll or accept on a closed descriptor. An idle
    // loop ends within about 50 ms; a request in progress is finished first.
    thread_.join();
    ::close(fd_);
  }
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout is what lets the loop notice stop_ when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      one(c);
      ::close(c);
    }
  }

  static std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  void one(int c) {
    std::string in;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      // A client silent for 5 seconds before its head is complete gets no reply and is not
      // recorded.
      if (::poll(&p, 1, 5000) <= 0) return;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
      // Searches all the bytes so far, so a blank line split between two reads is still found.
      head_end = in.find("\r\n\r\n");
    }
    Seen s;
    std::size_t at = 0;
    std::size_t line_end = in.find("\r\n");
    const std::string first = in.substr(0, line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    s.method = first.substr(0, sp1);
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2
    // characters from 4: "/x".
    s.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    at = line_end + 2;
    std::size_t length = 0;
    while (at < head_end) {
      line_end = in.find("\r\n", at);
      const std::string line = in.substr(at, line_end - at);
      at = line_end + 2;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      s.headers.emplace_back(lower(line.substr(0, colon)), v);
      if (lower(line.substr(0, colon)) == "content-length") length = std::stoul(v);
    }
    // The reads for the head may already have brought some or all of the body.
    s.body = in.substr(head_end + 4);
    while (s.body.size() < length) {
      pollfd p{c, POLLIN, 0};
      // Unlike a cut-off head, a body that stays short is still recorded and answered.
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      s.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      // The lock ends before the handler runs, so the handler may call seen() without deadlock.
      // Recording first also means that a client holding its reply can already find its request in
      // seen().
      std::lock_guard lk(mu_);
      seen_.push_back(s);
    }
    const Reply r = handler_(s);
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    if (!r.content_type.empty()) out += "Content-Type: " + r.content_type + "\r\n";
    for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
      // the test process. send may take only part of the data, hence the loop.
      const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

}  // namespace rez::testing
