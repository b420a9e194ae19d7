#include "planning/verify/check_exec.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>

#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"
#include "terminals/child_env/env_rules.hpp"
#include "terminals/terminal_scope/scope.hpp"

namespace rez::checks {

namespace {

// Both streams' lines into one ring, as they arrive; a stream's unfinished
// last line waits for the rest of it. A line keeps its first kLineBytes
// (the rest is counted, not held, and the line marked cut); the ring drops
// its oldest lines past kTailLines lines or kTailBytes bytes.
struct ExecRing {
  struct Partial {
    std::string head;
    std::size_t dropped = 0;  // bytes past what head holds
  };
  std::deque<std::string> lines;
  std::size_t bytes = 0;
  Partial partial[2];
  // A line that is not valid text is kept with its bad bytes replaced, and
  // reading goes on: the pipe is always drained to its end.
  void push(std::string line, std::size_t dropped = 0) {
    if (dropped == 0 && !line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t all = line.size() + dropped;
    if (!text::valid_utf8(line)) line = text::lossy_utf8(line);
    if (dropped > 0 || line.size() > kLineBytes) {
      line.resize(text::prefix_bytes(line, kLineBytes).size());
      line += " \u2026 (cut: the line had " + std::to_string(all) + " bytes)";
    }
    bytes += line.size();
    lines.push_back(std::move(line));
    while (lines.size() > 1 && (lines.size() > kTailLines || bytes > kTailBytes)) {
      bytes -= lines.front().size();
      lines.pop_front();
    }
  }
  // Holds at most a little over kLineBytes of a line (a cut never splits a
  // character, so a few bytes more are kept to cut at).
  static void hold(Partial& p, const char* data, std::size_t n) {
    const std::size_t room = kLineBytes + 4 > p.head.size() ? kLineBytes + 4 - p.head.size() : 0;
    const std::size_t kept = std::min(room, n);
    p.head.append(data, kept);
    p.dropped += n - kept;
  }
  void end_line(Partial& p) {
    push(std::move(p.head), p.dropped);
    p = Partial{};
  }
  void take(int stream, const char* data, std::size_t n) {
    Partial& p = partial[stream];
    while (n > 0) {
      const auto* nl = static_cast<const char*>(std::memchr(data, '\n', n));
      const std::size_t len = nl ? static_cast<std::size_t>(nl - data) : n;
      hold(p, data, len);
      if (!nl) break;
      end_line(p);
      data += len + 1;
      n -= len + 1;
    }
  }
  void flush() {
    for (auto& p : partial)
      if (!p.head.empty() || p.dropped > 0) end_line(p);
  }
};

void exec_close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Names the service's credentials go by: never in a check's child, not
// even when the caller's variables name them.
constexpr std::string_view kExecNeverPassed[] = {"MACHINE_TOKEN", "REZ_MACHINE_TOKEN", "REZ_API_TOKEN"};

bool exec_never_passed(std::string_view name) {
  for (auto n : kExecNeverPassed)
    if (name == n) return true;
  return false;
}

// The child's environment over the service's: plain keeps only the allowed
// names, else the terminals' secret names go unless the caller sets them.
void exec_compose_env(launch::Command& cmd, const std::map<std::string, std::string>& env, bool plain) {
  if (plain) cmd.clear_env = true;
  const auto rules = plain ? terminal_scope::EnvRules{} : terminal_scope::env_rules();
  for (const std::string& entry : env::process_entries()) {
    std::string_view kv(entry);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string name(kv.substr(0, eq));
    if (plain) {
      if (child_env_allowed(name) && text::valid_utf8(kv)) cmd.set_env(name, std::string(kv.substr(eq + 1)));
    } else if (terminal_scope::is_secret_name(name, rules)) {
      if (auto it = env.find(name); it == env.end() || it->second.empty()) cmd.remove_env(name);
    }
  }
  if (plain)
    for (const auto& [k, v] : launch::inherited_overrides())
      if (child_env_allowed(k)) cmd.set_env(k, v);
  if (!env.contains("CI")) cmd.set_env("CI", "1");
  if (!env.contains("NO_COLOR")) cmd.set_env("NO_COLOR", "1");
  for (const auto& [k, v] : env)
    if (!exec_never_passed(k)) cmd.set_env(k, v);
  for (auto n : kExecNeverPassed) cmd.remove_env(std::string(n));
}

// One prepared command started and collected; `program` is the caller's
// first word, for the messages.
Outcome exec_run_child(std::chrono::milliseconds limit, const std::string& program,
                       const terminal_scope::ScopedCommand& command, const std::filesystem::path& folder,
                       const std::map<std::string, std::string>& env, bool plain, std::chrono::milliseconds grace) {
  using steady = std::chrono::steady_clock;
  Outcome o;
  const auto start = steady::now();
  auto took = [&] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count());
  };
  launch::Command cmd(command.program, command.args);
  cmd.cwd = folder;
  cmd.new_session = true;
  cmd.die_with_parent = true;
  cmd.in = launch::Stdio::Null;
  cmd.out = launch::Stdio::Pipe;
  cmd.err = launch::Stdio::Pipe;
  exec_compose_env(cmd, env, plain);
  auto spawned = launch::spawn_in_job_blocking(cmd);
  if (!spawned) {
    o.tail = {command.scoped ? "!! could not start `" + program + "` (in a memory scope, with `" + command.program +
                                   "`): " + spawned.error()
                             : "!! could not start `" + program + "`: " + spawned.error()};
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

}  // namespace

bool child_env_allowed(std::string_view name) {
  static constexpr std::string_view allowed[] = {
      "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LANGUAGE", "TERM", "TZ", "TMPDIR", "DISPLAY",
      "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
      "XDG_DATA_HOME", "JAVA_HOME", "ANDROID_HOME", "ANDROID_SDK_ROOT", "ANDROID_AVD_HOME", "ANDROID_USER_HOME",
      "ANDROID_SERIAL", "ANDROID_ADB_SERVER_PORT", "ADB_SERVER_SOCKET", "PLAYWRIGHT_BROWSERS_PATH",
      "MAESTRO_CLI_NO_ANALYTICS", "MAESTRO_CLI_ANALYSIS_NOTIFICATION_DISABLED", "MAESTRO_DISABLE_UPDATE_CHECK"};
  if (name.starts_with("LC_")) return true;
  for (auto a : allowed)
    if (a == name) return true;
  return false;
}

namespace {
std::atomic<TestWorkerLimit> g_worker_limit{nullptr};
}  // namespace

void set_test_worker_limit(TestWorkerLimit limit) { g_worker_limit.store(limit); }

Outcome execute(std::chrono::milliseconds limit, const std::vector<std::string>& argv,
                const std::filesystem::path& folder, const std::map<std::string, std::string>& given, bool plain,
                std::string_view label, std::chrono::milliseconds grace, std::string_view worker_reason) {
  if (argv.empty()) {
    Outcome o;
    o.tail = {"!! the script has no command"};
    return o;
  }
  std::map<std::string, std::string> env = given;
  if (const TestWorkerLimit cap = g_worker_limit.load(); cap && !env.contains("VITEST_MAX_WORKERS"))
    for (auto& [k, v] : cap(worker_reason)) env.emplace(std::move(k), std::move(v));
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  const terminal_scope::ScopedCommand bare{argv[0], args, false};
  const auto command = plain ? bare : terminal_scope::check_command(argv[0], args, std::string(label));
  Outcome first = exec_run_child(limit, argv[0], command, folder, env, plain, grace);
  // The scope tool itself failed (it says so within seconds): scopes are
  // noted as failing and the check runs once more, plainly started.
  if (command.scoped && first.exit_code && *first.exit_code != 0 && first.duration_ms <= 9999) {
    std::string joined;
    for (const auto& line : first.tail) joined += (joined.empty() ? "" : "\n") + line;
    if (auto reason = terminal_scope::scope_failure_line(joined)) {
      terminal_scope::note_scope_failure(*reason);
      return exec_run_child(limit, argv[0], bare, folder, env, plain, grace);
    }
  }
  return first;
}

}  // namespace rez::checks
