#include "service/unix_process/unix_process.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/json/value.hpp"
#include "service/logs/logs.hpp"

namespace rez::unix_process {

namespace {

// Whether a listener could be opened on 127.0.0.1 at the port; any failure
// (in use, no permission, no socket) counts as not.
bool can_listen(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A port whose last listener left connections in TIME_WAIT is free for
  // the child, which binds with the same option.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::string> port_busy_message(std::uint16_t port, std::string_view label) {
  if (can_listen(port)) return std::nullopt;
  const std::string p = std::to_string(port);
  std::string message = std::string(label) + ": port " + p +
                        " is already in use but not answering healthy — likely a stale process left over from a "
                        "previous run that crashed or was killed before it could clean up. Refusing to spawn a new one "
                        "on top of it (it would just fail to bind). Find and stop the stale process by hand (e.g. `lsof "
                        "-i :" + p + "` or `ss -ltnp | grep :" + p + "`), then try again.";
  logs::More more;
  more.detail = json::Value(json::Object{{"port", static_cast<std::int64_t>(port)}, {"label", std::string(label)}});
  logs::write_entry(logs::Level::Error, logs::kServiceSource, "child-lifecycle", message, std::move(more));
  return message;
}

Result<launch::Spawned> spawn(launch::Command cmd) {
  auto started = launch::spawn_in_job_blocking(cmd);
  const launch::Stdio streams[3] = {cmd.in, cmd.out, cmd.err};
  for (int i = 0; i < 3; ++i)
    if (streams[i] == launch::Stdio::Fd && cmd.fds[i] >= 0) {
      // One descriptor may stand for two streams (out and err together).
      bool shared = false;
      for (int j = 0; j < i; ++j) shared = shared || (streams[j] == launch::Stdio::Fd && cmd.fds[j] == cmd.fds[i]);
      if (!shared) ::close(cmd.fds[i]);
    }
  if (!started) return fail(started.error());
  return std::move(*started);
}

}  // namespace rez::unix_process
