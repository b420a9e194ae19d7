/*
 * Runs the outside commands of a harness build and passes their output to a sink while they run.
 * vite_runner builds the argument lists, with the words of scoped_command in front where a scope
 * can be had, and run_check_command starts them with the environment from check_environment, polls
 * their pipes and enforces the time limit. The runner in use sits in one process-wide slot behind
 * a mutex, and callers get a copy of it.
 */
#include "ui/harness_server/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "proc/launch/argv.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::harness_server {

namespace fs = std::filesystem;

namespace {

// Names outside this list and the two prefixes in kept_name are left out of the child's
// environment, so a tool that needs another variable must have it added here or passed as `extra`.
// PATH is listed but check_environment replaces it before this list is asked.
constexpr std::string_view kKeptNames[] = {"PATH",        "HOME",          "TMPDIR",         "LANG",
                                           "LC_ALL",      "USER",          "SHELL",          "XDG_RUNTIME_DIR",
                                           "DBUS_SESSION_BUS_ADDRESS", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                                           "XDG_CONFIG_HOME", "SYSTEMROOT", "USERPROFILE",   "APPDATA",
                                           "LOCALAPPDATA"};

bool kept_name(std::string_view name) {
  if (name.starts_with("npm_config_") || name.starts_with("PNPM_")) return true;
  return std::find(std::begin(kKeptNames), std::end(kKeptNames), name) != std::end(kKeptNames);
}

std::string joined(const std::vector<std::string>& argv) { return text::join(argv, " "); }

bool scopes_available() {
  // The probe runs once per process and its answer is kept, so a user manager that comes up later
  // is not noticed. The first caller can wait up to two seconds for each of the two commands.
  static const bool available = [] {
    launch::Command probe("systemctl", {"--user", "show-environment"});
    probe.out = launch::Stdio::Null;
    probe.err = launch::Stdio::Null;
    launch::RunLimits limits;
    limits.timeout = std::chrono::milliseconds(2000);
    auto r = launch::run(probe, limits);
    if (!r || !r->status.success()) return false;
    launch::Command which("systemd-run", {"--version"});
    which.out = launch::Stdio::Null;
    which.err = launch::Stdio::Null;
    auto w = launch::run(which, limits);
    return w && w->status.success();
  }();
  return available;
}

// Never destroyed, so a thread that is still building while the process exits can go on using it;
// the slot below is kept the same way.
std::mutex& runner_mu() {
  static auto* mu = new std::mutex();  // lives as long as the process
  return *mu;
}
HarnessRunner& runner_slot() {
  static auto* r = new HarnessRunner(vite_runner());  // lives as long as the process
  return *r;
}

// Reads what a pipe holds now; false at its end.
bool drain_pipe(int fd, const OutputSink& sink) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink(text::lossy_utf8(std::string_view(buf, static_cast<std::size_t>(n))));
      // A short read means the pipe is empty for now, which saves a further call. A full buffer
      // may have more behind it, so the loop reads again; on a pipe set to non-blocking that read
      // ends with EAGAIN.
      if (static_cast<std::size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n == 0) return false;
    // These two errors mean nothing to read yet, so the pipe stays open. Any other error counts as
    // its end.
    return errno == EAGAIN || errno == EINTR;
  }
}

// Waits up to `ms` for output and hands on what came.
void pump(std::vector<int>& fds, int ms, const OutputSink& sink) {
  // With both pipes closed, poll would have nothing to wait for. The sleep keeps the caller's loop
  // at the same pace instead of letting it spin until the child exits.
  if (fds.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  if (::poll(p.data(), p.size(), ms) <= 0) return;
  std::vector<int> open;
  for (const auto& e : p) {
    // A pipe with no event is kept for the next round. A hang-up also sets revents, so the closed
    // end of a pipe reaches drain_pipe and is dropped from the set.
    if (e.revents == 0) {
      open.push_back(e.fd);
      continue;
    }
    if (drain_pipe(e.fd, sink)) open.push_back(e.fd);
  }
  fds = std::move(open);
}

}  // namespace

std::vector<std::string> scoped_command(std::string_view name) {
  if (env::raw("REZ_HARNESS_NO_SCOPE")) return {};
  if (!scopes_available()) return {};
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1);
  // Together with the counter, the time keeps unit names apart between calls. A clock set before
  // 1970 would give a negative number and a second dash in the name, so it is held at 0.
  const auto ms = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count());
  return {"systemd-run", "--user", "--scope", "--quiet", "--collect",
          "--unit=" + std::string(name) + "-" + std::to_string(n) + "-" + std::to_string(ms),
          "-p", "MemoryMax=8G", "-p", "MemorySwapMax=2G", "-p", "OOMPolicy=continue", "--"};
}

EnvPairs check_environment(const std::vector<std::string>& entries, const EnvPairs& extra) {
  EnvPairs out;
  for (const auto& e : entries) {
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string name = text::lossy_utf8(std::string_view(e).substr(0, eq));
    // The search path is never the service's as it stands: the fresh one
    // a newly started user program would get replaces it.
    if (text::ascii_iequals(name, "PATH")) continue;
    if (kept_name(name)) out.emplace_back(std::move(name), e.substr(eq + 1));
  }
  // The fresh search path goes after the kept variables and before `extra`. run_check_command uses
  // the first PATH it finds in this list to look up the program, so a PATH in `extra` would not
  // change that look-up.
  out.emplace_back("PATH", agent_cli::fresh_path());
  for (const auto& kv : extra) out.push_back(kv);
  out.emplace_back("CI", "1");
  out.emplace_back("npm_config_ignore_scripts", "true");
  return out;
}

// Blocks until the command ends or the limit passes, calling `sink` on this same thread. An exit
// code other than 0, a signal, a failed start and a timeout all come back as a failure with a
// message; an empty argv fails in proc::run_argv.
Status run_check_command(const std::vector<std::string>& argv, const fs::path& cwd, const EnvPairs& extra,
                         std::uint32_t limit_secs, const OutputSink& sink) {
  const std::string first = argv.empty() ? "" : argv[0];
  const EnvPairs vars = check_environment(env::process_entries(), extra);
  // The program is looked up on the child's own search path.
  std::string path;
  for (const auto& [k, v] : vars)
    if (text::ascii_iequals(k, "PATH")) {
      path = v;
      break;
    }
  auto invocation = proc::run_argv(argv, path);
  if (!invocation) return fail("cannot start `" + first + "`: " + invocation.error().message);
  auto made = launch::command(*invocation);
  if (!made) return fail("cannot start `" + first + "`: " + made.error());
  launch::Command cmd = std::move(*made);
  cmd.cwd = cwd;
  cmd.clear_env = true;
  cmd.in = launch::Stdio::Null;
  cmd.out = launch::Stdio::Pipe;
  cmd.err = launch::Stdio::Pipe;
  for (const auto& [k, v] : vars) cmd.set_env(k, v);
  auto spawned = launch::spawn_in_job_blocking(cmd);
  if (!spawned) return fail("cannot start `" + first + "`: " + spawned.error());
  std::vector<int> fds;
  // drain_pipe reads until nothing is left, so the pipes must not block. Otherwise output that
  // exactly fills its buffer would hang the loop, and the time limit with it.
  for (int fd : {spawned->child.stdout_fd(), spawned->child.stderr_fd()}) {
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    fds.push_back(fd);
  }
  const auto started = std::chrono::steady_clock::now();
  while (true) {
    pump(fds, 60, sink);
    auto ended = spawned->child.try_wait();
    if (!ended) return fail("cannot wait for `" + first + "`: " + ended.error());
    if (*ended) {
      // The child may have written its last words just before it ended, so the pipes get up to 30
      // ms more. The bound matters when a process it started still holds a pipe open, because the
      // end of that pipe would then not come.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
      while (!fds.empty() && std::chrono::steady_clock::now() < until) pump(fds, 10, sink);
      const launch::ExitStatus& st = **ended;
      if (st.success()) return {};
      return fail("`" + joined(argv) + "` exited with " + (st.exited ? std::to_string(st.code) : "a signal"));
    }
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(limit_secs)) {
      (void)launch::kill_tree(spawned->job);
      (void)spawned->child.wait();
      // Whole minutes by integer division: a limit of 900 seconds reads as 15 minutes, and one
      // below 60 seconds reads as 0.
      return fail("`" + joined(argv) + "` took longer than " + std::to_string(limit_secs / 60) +
                  " minutes and was stopped");
    }
  }
}

HarnessRunner vite_runner() {
  HarnessRunner r;
  const std::string pid = std::to_string(::getpid());
  // The process id is copied into the closures and becomes part of the scope name, so two services
  // on one computer do not ask for the same unit.
  r.install = [pid](const fs::path& folder, const OutputSink& sink) {
    auto argv = scoped_command("rez-harness-install-" + pid);
    for (const char* w : {"pnpm", "install", "--ignore-scripts", "--ignore-pnpmfile", "--prefer-offline",
                          "--no-frozen-lockfile"})
      argv.emplace_back(w);
    return run_check_command(argv, folder, {}, 900, sink);
  };
  // Both builds share this body. The command runs in `home`, where vite and its config are looked
  // up, while LIB_ROOT names the library to be built. A library build passes the same folder for
  // both.
  auto build = [pid](const fs::path& home, const fs::path& library, const fs::path& out, const OutputSink& sink,
                     const char* missing) -> Status {
    const fs::path vite = home / "node_modules" / "vite" / "bin" / "vite.js";
    std::error_code ec;
    if (!fs::exists(vite, ec)) return fail(missing);
    auto argv = scoped_command("rez-harness-build-" + pid);
    for (std::string w : {std::string("node"), vite.string(), std::string("build"), std::string("-c"),
                          (home / ".rez" / "harness" / "vite.config.mjs").string()})
      argv.push_back(std::move(w));
    return run_check_command(argv, home, {{"LIB_ROOT", library.string()}, {"HARNESS_OUT", out.string()}}, 600, sink);
  };
  r.build_library = [build](const fs::path& library, const fs::path& out, const OutputSink& sink) {
    return build(library, library, out, sink, "vite is not installed in the library (the install did not finish)");
  };
  r.build_shell = [build](const fs::path& home, const fs::path& library, const fs::path& out, const OutputSink& sink) {
    return build(home, library, out, sink, "vite is not installed in the harness's own folder (the install did not finish)");
  };
  return r;
}

HarnessRunner runner() {
  // The lock covers the copy alone. A build then runs on its own copy without holding the mutex,
  // and set_runner can swap the slot in the meantime.
  std::lock_guard lock(runner_mu());
  return runner_slot();
}

void set_runner(HarnessRunner r) {
  std::lock_guard lock(runner_mu());
  runner_slot() = std::move(r);
}

}  // namespace rez::harness_server
