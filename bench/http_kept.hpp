#pragma once
// HTTP requests from a benchmark on one kept loopback connection, as the
// window keeps its connection to kivd: each answer is read to the end of
// its body (Content-Length, or chunks), and a connection the server closed
// is opened again before the next request. `headers` are whole header
// lines, each ending in CRLF.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

namespace rez::bench {

class KeptConnection {
 public:
  explicit KeptConnection(int port) : port_(port) {}
  ~KeptConnection() { close_fd(); }
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  // The answer's status, or 0 when nothing answered (tried twice: once on
  // the kept connection, once on a fresh one).
  int request(const std::string& method, const std::string& target, const std::string& headers,
              const std::string& body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !open_fd()) return 0;
      if (int status = exchange(method, target, headers, body); status > 0) return status;
      close_fd();
    }
    return 0;
  }

 private:
  bool open_fd() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close_fd();
      return false;
    }
    pending_.clear();
    return true;
  }
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads more into pending_; false at the end of the stream or an error.
  bool fill() {
    char buf[16384];
    const auto n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int exchange(const std::string& method, const std::string& target, const std::string& headers,
               const std::string& body) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t off = 0; off < req.size();) {
      const auto n = ::write(fd_, req.data() + off, req.size() - off);
      if (n <= 0) return 0;
      off += static_cast<std::size_t>(n);
    }
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    head_at_ = std::chrono::steady_clock::now();
    std::string head = pending_.substr(0, head_end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    pending_.erase(0, head_end + 4);
    bytes_ = 0;
    const bool closes = head.find("\r\nconnection: close") != std::string::npos;
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      const auto length = static_cast<std::size_t>(std::strtoull(head.c_str() + at + 17, nullptr, 10));
      while (pending_.size() < length)
        if (!fill()) return 0;
      body_ = pending_.substr(0, length);
      bytes_ = length;
      pending_.erase(0, length);
    } else if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      // Chunks are walked in place; what was read is dropped from the
      // buffer only before it grows, so a stream of many small chunks costs
      // no copy of the buffer's rest per chunk (as a real client's decoder).
      std::size_t at = 0;
      auto more = [&] {
        pending_.erase(0, at);
        at = 0;
        return fill();
      };
      for (;;) {
        std::size_t line_end;
        while ((line_end = pending_.find("\r\n", at)) == std::string::npos)
          if (!more()) return 0;
        const auto size = static_cast<std::size_t>(std::strtoull(pending_.c_str() + at, nullptr, 16));
        while (pending_.size() < line_end + 2 + size + 2) {
          line_end -= at;
          if (!more()) return 0;
        }
        at = line_end + 2 + size + 2;
        bytes_ += size;
        if (size == 0) break;
      }
      pending_.erase(0, at);
    } else {
      // No length: the body ends with the connection.
      while (fill()) {
      }
      bytes_ = pending_.size();
      pending_.clear();
      close_fd();
      return status;
    }
    if (closes) close_fd();
    return status;
  }

  int port_;
  int fd_ = -1;
  std::string pending_;
  std::string body_;
  std::size_t bytes_ = 0;
  std::chrono::steady_clock::time_point head_at_{};

 public:
  // When the last answer's head was whole (read), to split an answer's
  // time into its wait for the head and its body.
  std::chrono::steady_clock::time_point last_head_at() const { return head_at_; }
  // How many body bytes the last answer had, whatever its form.
  std::size_t last_bytes() const { return bytes_; }
  // The body of the last answer that gave its length.
  const std::string& last_body() const { return body_; }
};

// Requests to kivd as the window sends them: its machine token and
// x-rez-client "ui", on one kept connection.
class TokenApi {
 public:
  TokenApi(int port, std::string token) : c_(port), token_(std::move(token)) {}
  int call(const std::string& method, const std::string& target, const std::string& body = "") {
    return c_.request(method, target, "x-rez-token: " + token_ + "\r\nx-rez-client: ui\r\n", body);
  }
  const std::string& body() const { return c_.last_body(); }

 private:
  KeptConnection c_;
  std::string token_;
};

}  // namespace rez::bench
