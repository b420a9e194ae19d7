#include "planning/verify/check_exec.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "proc/launch/spawn.hpp"

namespace rez::checks {

namespace {

// Both streams' lines into one ring, as they arrive; a stream's unfinished
// last line waits for the rest of it.
struct ExecRing {
  std::deque<std::string> lines;
  std::string partial[2];
  void push(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (lines.size() > kTailLines) lines.pop_front();
  }
  void take(int stream, const char* data, std::size_t n) {
    std::string& part = partial[stream];
    part.append(data, n);
    std::size_t start = 0;
    for (std::size_t nl = part.find('\n'); nl != std::string::npos; nl = part.find('\n', start)) {
      push(part.substr(start, nl - start));
      start = nl + 1;
    }
    part.erase(0, start);
    // A line longer than 64 KiB is kept as it stands.
    if (part.size() > 65536) {
      push(std::move(part));
      part.clear();
    }
  }
  void flush() {
    for (auto& part : partial)
      if (!part.empty()) {
        push(std::move(part));
        part.clear();
      }
  }
};

void exec_close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Outcome run(std::chrono::milliseconds limit, const std::filesystem::path& folder, const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& env, std::string_view, std::chrono::milliseconds grace) {
  using steady = std::chrono::steady_clock;
  Outcome o;
  if (argv.empty()) {
    o.tail = {"!! the script has no command"};
    return o;
  }
  const auto start = steady::now();
  auto took = [&] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count());
  };
  launch::Command cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.cwd = folder;
  cmd.new_session = true;
  cmd.die_with_parent = true;
  cmd.in = launch::Stdio::Null;
  cmd.out = launch::Stdio::Pipe;
  cmd.err = launch::Stdio::Pipe;
  if (!env.contains("CI")) cmd.set_env("CI", "1");
  if (!env.contains("NO_COLOR")) cmd.set_env("NO_COLOR", "1");
  cmd.remove_env("REZ_API_TOKEN");
  for (const auto& [k, v] : env) cmd.set_env(k, v);
  auto spawned = launch::spawn_in_job_blocking(cmd);
  if (!spawned) {
    o.tail = {"!! could not start `" + argv[0] + "`: " + spawned.error()};
    o.duration_ms = took();
    return o;
  }
  launch::Child& child = spawned->child;
  int fds[2] = {child.take_stdout(), child.take_stderr()};
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  ExecRing ring;
  std::optional<steady::time_point> until;  // the pipes' last chance once the program ended
  char chunk[8192];
  while (fds[0] >= 0 || fds[1] >= 0) {
    const auto now = steady::now();
    if (!o.timed_out && now - start >= limit) {
      o.timed_out = true;
      (void)launch::kill_tree(spawned->job);
      until = now + grace;
    }
    if (until && now >= *until) {
      if (!o.timed_out) ring.push("!! the output was still open after the program ended (a process it started holds it); the rest is not shown");
      break;
    }
    pollfd p[3];
    int np = 0, at[3] = {-1, -1, -1};
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        at[i] = np;
        p[np++] = {fds[i], POLLIN, 0};
      }
    if (pidfd >= 0 && !until) {
      at[2] = np;
      p[np++] = {pidfd, POLLIN, 0};
    }
    auto wait = until ? *until - now : (start + limit) - now;
    const int ms = static_cast<int>(std::clamp<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(), 1, 1000));
    if (::poll(p, static_cast<nfds_t>(np), ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (at[i] < 0 || !(p[at[i]].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i], chunk, sizeof chunk);
      if (n > 0) ring.take(i, chunk, static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN)) exec_close(fds[i]);
    }
    if (at[2] >= 0 && (p[at[2]].revents & POLLIN)) until = steady::now() + grace;
  }
  exec_close(fds[0]);
  exec_close(fds[1]);
  exec_close(pidfd);
  ring.flush();
  auto status = child.wait();
  // Whatever the program left running in its group ends with it.
  (void)launch::kill_tree(spawned->job);
  if (o.timed_out)
    ring.push("!! timed out after " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
              " s and was killed");
  else if (!status)
    ring.push("!! " + status.error());
  else if (status->exited)
    o.exit_code = status->code;
  o.tail.assign(ring.lines.begin(), ring.lines.end());
  o.duration_ms = took();
  return o;
}

}  // namespace rez::checks
