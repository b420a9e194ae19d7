/*
 * Finds the kivd service that serves a data folder, or starts one and waits until it answers.
 * Locks on files in that folder show who is alive: desktop.lock for the window and kivd.lock for
 * the service. find_service looks at the lock, then the info file, then the health reply.
 * start_service tries a systemd unit, a transient unit and a detached process, and polls
 * find_service whichever of them worked. claim_info and remove_own_info handle the info file from
 * the side of the process that serves.
 */
#include "lib/attach/find.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "app/control_plane/control_plane.hpp"
#include "control/machine_token/machine_token.hpp"
#include "proc/launch/spawn.hpp"
#include "project/config/store.hpp"

extern char** environ;

namespace rez::desktop {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Strips ASCII white space alone, whatever the locale.
std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Opens the lock file and creates it if needed, but takes no lock. A flock belongs to the open
// file, so a child that inherited the descriptor through exec could keep the lock after this
// process ended; O_CLOEXEC prevents that.
Result<LockFile, std::string> open_lock(const fs::path& data, const char* name) {
  if (auto ec = paths::create_private_dirs(data)) return std::unexpected("create " + data.string() + ": " + ec.message());
  const fs::path p = data / name;
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(p.string() + ": " + std::strerror(errno));
  return LockFile(fd);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Gives an empty path when the link cannot be read, which service_binary checks for.
fs::path self_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

}  // namespace

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    // The old descriptor is closed before it is overwritten, or it would leak along with any lock
    // on it. The source is left at -1, so it cannot close the descriptor it gave away.
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

// Closing the last descriptor of an open file also drops its flock. The -1 makes a second call do
// nothing.
void LockFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A probe_lock in another process holds the lock for an instant, which would look like a real
// owner. The second try, 150 ms later, gets past that. Errors other than a held lock are reported
// at once.
Result<LockTry, std::string> try_lock_with_retry(const LockFile& f) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::flock(f.fd(), LOCK_EX | LOCK_NB) == 0) return LockTry::Taken;
    if (errno != EWOULDBLOCK) return std::unexpected(std::string("lock: ") + std::strerror(errno));
    if (attempt == 0) std::this_thread::sleep_for(150ms);
  }
  return LockTry::NotTaken;
}

// Tests the lock by taking it and letting go at once. f must not hold the lock itself: flock
// succeeds again on the same open file, and the unlock would then drop the caller's lock.
Result<Probe, std::string> probe_lock(const LockFile& f) {
  if (::flock(f.fd(), LOCK_EX | LOCK_NB) == 0) {
    (void)::flock(f.fd(), LOCK_UN);
    return Probe::Free;
  }
  if (errno == EWOULDBLOCK) return Probe::Held;
  return std::unexpected(std::string("lock: ") + std::strerror(errno));
}

// A lock held elsewhere and an error both give nullopt. On success the lock lives in the returned
// LockFile, so the caller has to keep that object.
std::optional<LockFile> take_window_lock(const fs::path& data) {
  auto f = open_lock(data, "desktop.lock");
  if (!f) return std::nullopt;
  auto t = try_lock_with_retry(*f);
  if (!t || *t != LockTry::Taken) return std::nullopt;
  return std::move(*f);
}

Result<LockFile, std::string> open_service_lock(const fs::path& data) { return open_lock(data, "kivd.lock"); }

// An error counts as not free, so true means the lock was really obtained for a moment.
bool service_lock_free(const fs::path& data) {
  auto f = open_service_lock(data);
  if (!f) return false;
  auto p = probe_lock(*f);
  return p && *p == Probe::Free;
}

// Attaching is on unless the variable says exactly "never" in lower case, with white space around
// it ignored.
bool attach_allowed() {
  auto v = env::raw("REZ_ATTACH");
  return !v || trim(*v) != "never";
}

// The environment flag wins over the workspace file. Without it, terminal.restore.daemonHost must
// be the JSON value true; a missing file, bad JSON, a missing step or the string "true" all give
// false.
bool daemon_host_enabled(const fs::path& root) {
  if (auto on = env::flag("REZ_DAEMON_HOST")) return *on;
  std::ifstream in(config::workspace_files(root), std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = json::parse(text);
  if (!doc) return false;
  const json::Value* v = doc->find("terminal");
  if (v) v = v->find("restore");
  if (v) v = v->find("daemonHost");
  return v && v->is_bool() && v->as_bool();
}

// Looks at least once, even with a limit of 0. A free lock ends the search at once, whatever time
// is left, because no service is running. The time is spent on a service that holds the lock but
// has not yet written its info or begun to answer.
std::optional<daemon::DaemonInfo> find_service(const fs::path& data, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    {
      auto f = open_service_lock(data);
      if (!f) return std::nullopt;
      auto p = probe_lock(*f);
      if (!p || *p == Probe::Free) return std::nullopt;
    }
    if (auto info = daemon::read_info_file(data)) {
      if (auto health = daemon::probe_health(info->port); health && health->is_object()) {
        // The info file may be stale and its port in use by another program, so the reply must
        // name both the service and the headless mode. Any other reply leads to another round.
        const auto* service = health->find("service");
        const auto* mode = health->find("mode");
        if (service && service->is_string() && service->as_string() == "rez-platform" && mode && mode->is_string() &&
            mode->as_string() == "headless")
          return info;
      }
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(150ms);
  }
}

std::string_view kind_name(StartKind k) {
  switch (k) {
    case StartKind::Unit: return "Unit";
    case StartKind::Transient: return "Transient";
    case StartKind::Detached: return "Detached";
  }
  // Reached for a value outside the enumeration.
  return "Detached";
}

// Looks at REZ_KIVD_BIN, then beside the running program, then along the search path. If the
// variable is set but names no regular file, the search stops there instead of picking another
// kivd.
std::optional<fs::path> service_binary() {
  if (auto v = env::raw("REZ_KIVD_BIN"); v && !v->empty()) {
    if (is_file(*v)) return fs::path(*v);
    return std::nullopt;
  }
  if (auto dir = self_dir(); !dir.empty() && is_file(dir / "kivd")) return dir / "kivd";
  const std::string path = user_env::fresh_path();
  std::size_t at = 0;
  // For "/a::/b" the parts start at 0, 3 and 4: "/a", an empty part that is skipped, and "/b",
  // after which no colon is left and the loop ends.
  while (at <= path.size()) {
    const auto end = path.find(':', at);
    const std::string part = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!part.empty() && is_file(fs::path(part) / "kivd")) return fs::path(part) / "kivd";
    if (end == std::string::npos) break;
    at = end + 1;
  }
  const fs::path home = paths::home_dir();
  if (!home.empty() && is_file(home / ".local" / "bin" / "kivd")) return home / ".local" / "bin" / "kivd";
  return std::nullopt;
}

std::vector<std::string> systemd_run_args(const std::string& unit,
                                          const std::vector<std::pair<std::string, std::string>>& envs,
                                          const fs::path& program, const fs::path& root, std::uint16_t port,
                                          const fs::path& data) {
  // OOMPolicy=continue keeps the unit up when the kernel kills one of its processes for memory.
  // KillMode=mixed sends the stop signal to the main process alone and kills what is left
  // afterwards, here after at most 30 seconds. --collect unloads the unit even if it failed.
  std::vector<std::string> a = {"--user",
                                "--quiet",
                                "--collect",
                                "--unit=" + unit,
                                "--description=Rez Zevireru control plane (kivd), started for the window",
                                "-p",
                                "OOMPolicy=continue",
                                "--slice=session.slice",
                                "-p",
                                "ManagedOOMPreference=avoid",
                                "-p",
                                "KillMode=mixed",
                                "-p",
                                "TimeoutStopSec=30"};
  // A transient unit gets the environment of the user's systemd manager, not of this process, so
  // needed variables are passed by name.
  for (const auto& [k, v] : envs) a.push_back("--setenv=" + k + "=" + v);
  // The "--" ends systemd-run's own options; what follows belongs to the program.
  a.insert(a.end(), {"--", program.string(), "--root", root.string(), "--port", std::to_string(port), "--data-dir",
                     data.string()});
  return a;
}

// Blocks until the program exits. Failing to start it and a non-zero exit both give false.
bool run_ok(const std::string& program, const std::vector<std::string>& args) {
  launch::Command cmd(program, args);
  cmd.in = launch::Stdio::Null;
  cmd.out = launch::Stdio::Null;
  cmd.err = launch::Stdio::Null;
  auto spawned = launch::spawn_in_job_blocking(cmd);
  if (!spawned) return false;
  launch::release_job(spawned->job);
  auto status = spawned->child.wait();
  return status && status->success();
}

// Starts the program through two forks, so that it outlives the window and is not its child.
// Success means the exec went through, not that the service is ready.
Status spawn_detached(const fs::path& program, const fs::path& root, std::uint16_t port, const fs::path& data,
                      const fs::path& log) {
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log_fd < 0) return std::unexpected(Error{log.string() + ": " + std::strerror(errno)});
  // Everything the children need is made before the fork.
  std::vector<std::string> args = {program.string(), "--root", root.string(), "--port", std::to_string(port),
                                   "--data-dir", data.string()};
  // The pointers lead into the strings of args, which must not change from here on. envp below
  // depends on envs in the same way.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Copies the environment without the machine token variable, so the service does not inherit it.
  std::vector<std::string> envs;
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(std::string(launch::kMachineTokenVar) + "=")) envs.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Tells the parent how the exec went. A successful exec closes the write end and the parent
  // reads end of file; a failure sends errno through it first.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(log_fd);
    return std::unexpected(Error{std::strerror(err)});
  }
  const pid_t first = ::fork();
  if (first < 0) {
    const int err = errno;
    ::close(log_fd);
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(Error{std::strerror(err)});
  }
  if (first == 0) {
    ::setsid();
    const pid_t second = ::fork();
    // The first child leaves at once, so the parent's waitpid is short and the second child passes
    // to another parent that will reap it. Not being a session leader, the second child does not
    // pick up a controlling terminal by opening one.
    if (second != 0) ::_exit(second < 0 ? 1 : 0);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0) {
      const int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    // No descriptor of the window goes further: the report pipe closes on exec.
    for (int fd = 3; fd < 65536; ++fd)
      if (fd != report[1]) ::close(fd);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(log_fd);
  ::close(report[1]);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  // Waits for the exec or the child's end. The parent has closed its own write end above;
  // otherwise end of file would not come.
  do n = ::read(report[0], &err, sizeof err);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return std::unexpected(Error{std::strerror(err)});
  // Covers a second fork that failed: nobody wrote to the pipe, and the first child exited with 1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(Error{"the start did not go through"});
  return {};
}

// With REZ_KIVD_START unset, the three ways are tried in turn. A set value allows that way alone,
// and an unknown value allows none.
Result<Started, std::string> start_service(const fs::path& data, const fs::path& root, std::chrono::seconds limit) {
  const std::uint16_t port = control_plane::port();
  std::optional<std::string> mode;
  if (auto v = env::raw("REZ_KIVD_START")) mode = ascii_lower(trim(*v));
  const bool session = env::raw("XDG_RUNTIME_DIR").has_value();
  std::string last;
  std::optional<StartKind> kind;

  if ((!mode || *mode == "unit") && session && run_ok("systemctl", {"--user", "cat", "kivd.service"})) {
    // --no-block returns once the start is queued, so success says nothing yet about the service;
    // the polling at the end decides.
    if (run_ok("systemctl", {"--user", "start", "--no-block", "kivd.service"}))
      kind = StartKind::Unit;
    else
      last = "systemctl --user start kivd.service failed";
  }
  if (!kind) {
    const auto program = service_binary();
    if (!program) return std::unexpected(std::string(
        "there is no kivd to start (it ships beside the app; set REZ_KIVD_BIN to say where it is)"));
    const auto fail_with_last = [&]() -> Result<Started, std::string> {
      return std::unexpected(last.empty() ? std::string("no way to start kivd was allowed") : last);
    };
    if (mode && *mode != "transient" && *mode != "detached") return fail_with_last();
    if (!mode || *mode == "transient") {
      // A cheap question that shows whether the user's systemd manager answers before a unit is
      // handed to it.
      if (session && run_ok("systemctl", {"--user", "show-environment"})) {
        std::vector<std::pair<std::string, std::string>> envs;
        for (const char* name : {"PATH", "HOME", "REZ_PROJECTS_DIR", "REZ_API_PORT"})
          if (auto v = env::raw(name); v && !v->empty()) envs.emplace_back(name, *v);
        // The random ending keeps two starts from asking for the same unit name.
        const std::string unit = "kivd-for-window-" + machine_token::random_hex(3);
        if (run_ok("systemd-run", systemd_run_args(unit, envs, *program, root, port, data)))
          kind = StartKind::Transient;
        else
          last = "systemd-run --user did not start it";
      }
      if (!kind && mode) return fail_with_last();
    }
    if (!kind) {
      (void)paths::create_private_dirs(data);
      if (auto s = spawn_detached(*program, root, port, data, data / "kivd.log"); !s)
        return std::unexpected("cannot start " + program->string() + ": " + s.error().message);
      kind = StartKind::Detached;
    }
  }

  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Just after the start the lock may still be free, and then find_service returns at once; the
    // 200 ms sleep keeps this loop from spinning. Once the lock is held, each call may wait up to
    // about 500 ms for an answer.
    if (auto info = find_service(data, 500ms)) return Started{*info, *kind};
    if (Clock::now() >= deadline)
      return std::unexpected("kivd was started (" + std::string(kind_name(*kind)) + ") and did not answer within " +
                             std::to_string(limit.count()) + "s; see " + (data / "kivd.log").string());
    std::this_thread::sleep_for(200ms);
  }
}

// An empty optional is not an error: another holder has the service lock, and the info file is
// left alone. Otherwise the info is written and returned.
Result<std::optional<daemon::DaemonInfo>, std::string> claim_info(const fs::path& data, std::uint16_t port,
                                                                  const fs::path& root) {
  if (auto ec = paths::create_private_dirs(data)) return std::unexpected("create " + data.string() + ": " + ec.message());
  auto f = open_service_lock(data);
  if (!f) return std::unexpected(f.error());
  if (auto p = probe_lock(*f); p && *p == Probe::Held) return std::optional<daemon::DaemonInfo>{};
  f->close();
  auto w = daemon::write_info(data, port, root);
  if (!w) return std::unexpected(w.error());
  return std::optional<daemon::DaemonInfo>(*w);
}

// Removes the file if it carries this process's id, so info written by another process stays. A
// file that is already gone is no error.
void remove_own_info(const fs::path& data) {
  auto info = daemon::read_info_file(data);
  if (!info || info->pid != static_cast<std::uint32_t>(::getpid())) return;
  std::error_code ec;
  fs::remove(data / "kivd.json", ec);
}

}  // namespace rez::desktop

namespace rez::user_env {

// With home /home/u, no NPM_CONFIG_PREFIX and PATH=/usr/bin, the result is
// "/home/u/.local/bin:/home/u/.npm-global/bin:/usr/bin". The inherited PATH comes last, so the
// user's own folders win. Repeated folders are kept.
std::string fresh_path() {
  std::vector<std::string> parts;
  const auto home = paths::home_dir();
  if (!home.empty()) parts.push_back((home / ".local" / "bin").string());
  if (const auto npm = env::given("NPM_CONFIG_PREFIX"))
    parts.push_back((std::filesystem::path(*npm) / "bin").string());
  else if (!home.empty())
    parts.push_back((home / ".npm-global" / "bin").string());
  if (auto p = env::given("PATH")) parts.push_back(std::move(*p));
  std::string out;
  for (const auto& s : parts) {
    if (!out.empty()) out.push_back(':');
    out += s;
  }
  return out;
}

}  // namespace rez::user_env
