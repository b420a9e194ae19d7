#pragma once
// A model provider on loopback for the gateway's benchmark, in C++ so that
// its own cost is small and steady: the floor both roads are measured
// against does not swing with an interpreter's pauses. It runs in a child
// forked before the benchmark starts any thread, one thread per
// connection, and answers
//   POST .../chat/completions  an event stream of `kStreamBytes` and more:
//                              events of about 1 KB, each in its own write
//                              (as a provider sends them one by one), the
//                              usage event, "data: [DONE]", then the
//                              connection closes;
//   POST .../messages          one small JSON answer (kept connection);
//   GET  .../models            a short model list;
//   anything else              404.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace rez::bench {

constexpr std::size_t kStreamBytes = 1048576;

namespace stub_detail {

inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline std::string json_answer(int status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                    "\r\ncontent-type: application/json\r\nx-upstream: stub\r\ncontent-length: " +
                    std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// Serves one connection until the client closes it or a stream ends it.
inline void serve(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string in;
  char buf[16384];
  for (;;) {
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return (void)::close(fd);
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = in.substr(0, head_end);
    for (auto& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::size_t length = 0;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
      length = static_cast<std::size_t>(std::strtoull(head.c_str() + at + 17, nullptr, 10));
    while (in.size() < head_end + 4 + length) {
      const auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return (void)::close(fd);
      in.append(buf, static_cast<std::size_t>(n));
    }
    in.erase(0, head_end + 4 + length);
    const std::string path = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    const std::string_view p = std::string_view(path).substr(0, path.find('?'));
    if (head.starts_with("post ") && p.ends_with("/chat/completions")) {
      (void)write_all(fd,
                      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nx-upstream: stub\r\nconnection: "
                      "close\r\n\r\n");
      const std::string filler =
          "data: {\"choices\": [{\"delta\": {\"content\": \"" + std::string(1000, 'x') + "\"}}]}\n\n";
      bool ok = true;
      for (std::size_t sent = 0; ok && sent <= kStreamBytes; sent += filler.size()) ok = write_all(fd, filler);
      ok = ok &&
           write_all(fd,
                     "data: {\"id\": \"c1\", \"model\": \"m1\", \"choices\": [], \"usage\": {\"prompt_tokens\": 12, "
                     "\"completion_tokens\": 5, \"prompt_tokens_details\": {\"cached_tokens\": 2}}}\n\n");
      ok = ok && write_all(fd, "data: [DONE]\n\n");
      ::shutdown(fd, SHUT_WR);
      return (void)::close(fd);
    }
    std::string answer;
    if (head.starts_with("post ") && p.ends_with("/messages"))
      answer = json_answer(
          200, R"({"type": "message", "model": "claude-x", "usage": {"input_tokens": 7, "output_tokens": 3}})");
    else if (head.starts_with("get ") && p.ends_with("/models"))
      answer = json_answer(200, R"({"data": [{"id": "models/gpt-x"}, {"name": "n2"}, {}]})");
    else
      answer = json_answer(404, R"({"error": {"message": "no such path"}})");
    if (!write_all(fd, answer)) return (void)::close(fd);
  }
}

}  // namespace stub_detail

// Starts the stub in a child process on a port of its own; the child's pid
// (-1 when it could not start) and the port. Call it before any thread of
// the caller starts. The child ends when it is killed or its parent ends.
inline pid_t fork_provider_stub(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 256) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(fd);
    return pid;
  }
  ::signal(SIGPIPE, SIG_IGN);
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the benchmark killed: the stub goes too
  if (::getppid() == 1) ::_exit(0);
  for (;;) {
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::thread(stub_detail::serve, conn).detach();
  }
}

}  // namespace rez::bench
