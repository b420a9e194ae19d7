/*
 * Starts programs on Linux and looks after them until they end. A Command gets its environment and
 * program path worked out, its streams set up, and is started by posix_spawn or, when it must die
 * with its parent, by vfork and exec. The result pairs a Child, which owns the pipe ends and the
 * right to wait, with a JobGuard, which kills the child's process group when destroyed unless
 * released. run() builds on both: it feeds input, collects output under limits, ends the group
 * when needed and reaps the child last. A Child dropped early goes to a background reaper.
 */
#include "proc/launch/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/env/env.hpp"
#include "base/text/text.hpp"

namespace rez::launch {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Setting the descriptor to -1 makes a second close harmless. Without it, a later close could hit
// an unrelated file that had been given the same number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Children dropped before they ended are reaped here, so none stays a zombie.
// The thread that reaps them starts with the first such child and is stopped
// and joined at the process's end (the static Stop below); a child dropped
// after that is left to the process's end, which reparents it.
class Reaper {
 public:
  static Reaper& instance() {
    // Lives as long as the process: a static destroyed after the stop may
    // still drop a child here.
    static Reaper* r = new Reaper();
    static Stop stop{*r};
    return *r;
  }
  void adopt(pid_t pid) {
    std::lock_guard lock(mu_);
    pids_.push_back(pid);
    // The thread starts at most once. After the stop the pid is still recorded, but no thread is
    // left to look at it.
    if (!thread_.joinable() && !stopping_) {
      owner_ = ::getpid();
      thread_ = std::thread([this] { loop(); });
    }
  }

 private:
  struct Stop {
    Reaper& r;
    ~Stop() { r.stop(); }
  };
  // Ends the thread and joins it. A process forked from this one holds no
  // such thread (only its handle) and leaves it be.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    // The join happens without mu_, because loop() needs the mutex to come out of its wait.
    // Reading thread_ unlocked is sound here: stopping_ is already set, so adopt() no longer
    // assigns it.
    if (thread_.joinable() && owner_ == ::getpid()) thread_.join();
  }
  // Asks about the adopted pids one by one. Waiting for any child with waitpid(-1) would also take
  // the exit status of children that a live Child still wants to wait for. The mutex is free
  // during the wait, so adopt() can add pids, and a new one is looked at within about a quarter of
  // a second.
  void loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      for (std::size_t i = 0; i < pids_.size();) {
        int st = 0;
        const pid_t r = ::waitpid(pids_[i], &st, WNOHANG);
        // ECHILD means that the pid has been reaped elsewhere, so there is nothing left to wait
        // for and the entry goes too.
        if (r == pids_[i] || (r < 0 && errno == ECHILD)) {
          // The last entry fills the gap and i stays put, so the moved entry is checked next.
          pids_[i] = pids_.back();
          pids_.pop_back();
        } else {
          ++i;
        }
      }
      wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; });
    }
  }
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<pid_t> pids_;
  std::thread thread_;  // under mu_ until the stop
  pid_t owner_ = -1;    // the process that started thread_
  bool stopping_ = false;
};

// Either exited and code are set or signal is: exit(3) gives exited with code 3, a death by
// SIGKILL gives signal 9 and leaves exited at its default.
ExitStatus from_wait_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// The size test keeps the index in range, and the = test tells names with a common start apart:
// PATH matches PATH=/bin but not PATHEXT=.exe, where the character at index 4 is E.
bool env_name_is(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

// The first match counts. PATH= yields an empty string, which is different from no value at all.
std::optional<std::string> lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env)
    if (env_name_is(e, name)) return e.substr(name.size() + 1);
  return std::nullopt;
}

// A write to a pipe whose reader is gone fails with EPIPE instead of
// raising SIGPIPE in the service.
ssize_t write_no_sigpipe(int fd, const void* data, std::size_t len) {
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  // A SIGPIPE that was pending before the write belongs to someone else and must not be swallowed
  // below.
  const bool was_pending = sigismember(&pending, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t r = ::write(fd, data, len);
  const int e = errno;
  // The failed write left a SIGPIPE pending on this thread, held back by the mask. It is taken off
  // with a zero timeout before the old mask returns; otherwise it would be delivered at that
  // moment.
  if (r < 0 && e == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The signal calls may change errno, and callers tell EAGAIN and EINTR from real failures by it.
  errno = e;
  return r;
}

}  // namespace

// ---- environment -----------------------------------------------------------------

void set_inherited(std::string name, std::string value) { env::set_inherited(std::move(name), std::move(value)); }

std::vector<std::pair<std::string, std::string>> inherited_overrides() { return env::inherited_overrides(); }

std::optional<std::string> inherited(std::string_view name) { return env::raw(std::string(name).c_str()); }

// Builds the environment in layers, later ones winning: the process's entries, the inherited
// overrides, then the command's own. With clear_env only the last layer is used. Each step erases
// the old entry before adding the new one, so a name it sets appears once.
std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> env;
  if (!cmd.clear_env) {
    env = env::process_entries();
    std::erase_if(env, [](const std::string& e) { return env_name_is(e, kMachineTokenVar); });
    for (auto& [name, value] : inherited_overrides()) {
      std::erase_if(env, [&](const std::string& e) { return env_name_is(e, name); });
      env.push_back(name + "=" + value);
    }
  }
  for (const auto& [name, value] : cmd.env) {
    std::erase_if(env, [&](const std::string& e) { return env_name_is(e, name); });
    // A name without a value is a removal: the entry erased above is not put back.
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Turns a plan into something that can be spawned; a refused plan becomes the error, carrying its
// own sentence.
Result<Command, std::string> command(const Invocation& inv) {
  switch (inv.kind) {
    case Invocation::Kind::Direct:
      return Command(inv.program, inv.args);
    case Invocation::Kind::CommandLine:
      // A raw command line only exists under Windows rules; on Linux the
      // nearest is the shell reading the tail.
      return Command(inv.program, {std::string(raw_tail(inv.program, inv.command_line))});
    case Invocation::Kind::Refused:
      break;
  }
  return std::unexpected(inv.message);
}

// ---- Child -----------------------------------------------------------------------

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      status_(std::exchange(o.status_, std::nullopt)) {}

// The old child is let go exactly as in the destructor: pipes closed, then reaped or handed to the
// Reaper. The self check is needed because o would otherwise be destroyed before it is moved from.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

void Child::close_all() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

// Neither kills nor blocks. A child that has already ended is reaped on the spot; one still
// running goes to the Reaper. With status_ set the pid has been given back to the system and may
// name another process, so it is not waited for again.
Child::~Child() {
  close_all();
  if (pid_ > 0 && !status_) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0) Reaper::instance().adopt(pid_);
  }
  pid_ = -1;
}

// The descriptor now belongs to the caller, who must close it; a second call returns -1.
int Child::take_stdin() { return std::exchange(in_, -1); }
int Child::take_stdout() { return std::exchange(out_, -1); }
int Child::take_stderr() { return std::exchange(err_, -1); }
void Child::close_stdin() { close_fd(in_); }

// Blocks until the child ends and keeps the status, since the system hands it out only once. The
// pipes for output are not read here, so a caller expecting much output must drain them first or
// the child can block on a full pipe.
Result<ExitStatus, std::string> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(std::string("no child to wait for"));
  // A child that reads its input to the end would otherwise never finish while this side waits for
  // it.
  close_fd(in_);
  int st = 0;
  while (true) {
    const pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected("wait for process " + std::to_string(pid_) + ": " + errno_text(errno));
  }
  status_ = from_wait_status(st);
  return *status_;
}

// An empty optional means still running. Unlike wait(), this leaves the child's input open.
Result<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(std::string("no child to wait for"));
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return std::optional<ExitStatus>();
  if (r < 0) return std::unexpected("wait for process " + std::to_string(pid_) + ": " + errno_text(errno));
  status_ = from_wait_status(st);
  return status_;
}

Status Child::signal(int sig) const {
  // Once the status is collected the pid may be reused, so nothing is sent. A process that is
  // already gone (ESRCH) counts as success.
  if (pid_ <= 0 || status_) return {};
  if (::kill(pid_, sig) != 0 && errno != ESRCH) return fail("signal process " + std::to_string(pid_) + ": " + errno_text(errno));
  return {};
}

// ---- JobGuard --------------------------------------------------------------------

JobGuard::JobGuard(JobGuard&& o) noexcept
    : has_job_(std::exchange(o.has_job_, false)),
      group_(std::exchange(o.group_, -1)),
      pid_(std::exchange(o.pid_, -1)),
      released_(std::exchange(o.released_, true)) {}

JobGuard& JobGuard::operator=(JobGuard&& o) noexcept {
  if (this != &o) {
    this->~JobGuard();
    new (this) JobGuard(std::move(o));
  }
  return *this;
}

// Kills whatever is left in the group unless the guard was released or moved from. The test for a
// positive group matters, because killpg(0) would hit the service's own group.
JobGuard::~JobGuard() {
  if (has_job_ && !released_ && group_ > 0) ::killpg(group_, SIGKILL);
  has_job_ = false;
}

// Signals the whole group when there is one, else the single process. It neither reaps nor changes
// the guard, so it can be called again; a group that is already gone is a success. Processes that
// moved to another group are not reached.
Status kill_tree(const JobGuard& job) {
  if (job.has_job_ && job.group_ > 0) {
    if (::killpg(job.group_, SIGKILL) != 0 && errno != ESRCH)
      return fail("kill process group " + std::to_string(job.group_) + ": " + errno_text(errno));
    return {};
  }
  if (job.pid_ <= 0) return {};
  if (::kill(job.pid_, SIGKILL) != 0 && errno != ESRCH)
    return fail("kill process " + std::to_string(job.pid_) + ": " + errno_text(errno));
  return {};
}

// Only the kill in the destructor is switched off; kill_tree still works on a released guard.
void release_job(JobGuard& job) {
  if (job.has_job_) job.released_ = true;
}

// Starts nothing and decides from its inputs alone. Statuses 0 and 128 both count as success;
// otherwise the trimmed error output becomes part of the sentence.
Status taskkill_verdict(int status, std::string_view error_output, pid_t pid) {
  if (status == 0 || status == 128) return {};
  return fail("taskkill /T /F /PID " + std::to_string(pid) + ": " +
              std::string(text::trim(text::lossy_utf8(error_output))));
}

// ---- spawning ----------------------------------------------------------------------

Result<Spawned, std::string> spawn_in_job_blocking(const Command& cmd) {
  // Built first, because the search for the program below uses the PATH found in it.
  const std::vector<std::string> env = child_environment(cmd);

  std::string program = cmd.program;
  if (program.empty()) return std::unexpected(std::string("no program to start"));
  // A name with a slash skips the search. If it is relative, it is resolved after the change of
  // folder: ./tool with cwd /srv starts /srv/tool.
  if (program.find('/') == std::string::npos) {
    // The child's own PATH when the caller gave one, else the service's.
    const std::string path_value = lookup(env, "PATH").value_or(env::raw("PATH").value_or(""));
    auto found = resolve_program(program, path_value);
    if (!found) return std::unexpected(not_found_message(program));
    // A relative PATH entry means the service's folder, not the child's.
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(*found, ec);
    program = ec ? *found : abs.string();
  }

  std::vector<std::string> argv_s;
  argv_s.reserve(cmd.args.size() + 1);
  // argv[0] stays the name as given: git is started from its resolved path but still sees git.
  argv_s.push_back(cmd.program);
  for (const auto& a : cmd.args) argv_s.push_back(a);
  std::vector<char*> argv, envp;
  // The pointers lead into argv_s and env_copy, so neither may change or go away before exec. They
  // are taken only after argv_s is complete, since growth could move the strings.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();

  int fds[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};  // [stream][read, write]
  int devnull = -1;
  int errpipe[2] = {-1, -1};
  int given[3] = {-1, -1, -1};  // the command's own descriptors, lifted above 2
  // Closes whatever is still held, on failure and success alike. Ends passed to the Child are set
  // to -1 beforehand, and given holds duplicates, so the caller's own descriptors stay open.
  auto cleanup = [&] {
    for (auto& p : fds) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    close_fd(devnull);
    close_fd(errpipe[0]);
    close_fd(errpipe[1]);
    for (int& g : given) close_fd(g);
  };
  const Stdio modes[3] = {cmd.in, cmd.out, cmd.err};
  // Every descriptor handed to the child sits above 2, so that placing
  // them on 0, 1 and 2 never overwrites one that is still needed.
  auto lift = [](int& fd) {
    // If the service itself runs with its standard input closed, a new pipe may get number 0; it
    // is then copied to the lowest free number from 3 up.
    if (fd >= 0 && fd < 3) {
      const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::close(fd);
      fd = high;
    }
    return fd >= 0;
  };
  // The error number comes in by value, so the closes in cleanup() cannot change what is reported.
  auto start_failed = [&](int e) {
    cleanup();
    return std::unexpected("could not start " + cmd.program + ": " + errno_text(e));
  };
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Fd) {
      if (cmd.fds[i] < 0) return start_failed(EBADF);
      given[i] = ::fcntl(cmd.fds[i], F_DUPFD_CLOEXEC, 3);
      if (given[i] < 0) return start_failed(errno);
    }
    if (modes[i] == Stdio::Pipe && (::pipe2(fds[i], O_CLOEXEC) != 0 || !lift(fds[i][0]) || !lift(fds[i][1])))
      return start_failed(errno);
    if (modes[i] == Stdio::Null && devnull < 0) {
      devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (devnull < 0 || !lift(devnull)) return start_failed(errno);
    }
  }
  // The child reads from its input pipe and writes to the other two. A result of -1 means that no
  // descriptor is placed, so the child keeps the service's own stream.
  auto child_end = [&](int i) {
    if (modes[i] == Stdio::Pipe) return (i == 0) ? fds[i][0] : fds[i][1];
    if (modes[i] == Stdio::Null) return devnull;
    if (modes[i] == Stdio::Fd) return given[i];
    return -1;
  };
  auto bad_cwd = [&](int e) -> std::unexpected<std::string> {
    cleanup();
    // ENOENT can mean a missing program or a missing working folder; the folder is named only when
    // it really is not a directory.
    if (!cwd.empty() && e == ENOENT && !std::filesystem::is_directory(cwd))
      return std::unexpected("could not start " + cmd.program + " in " + cwd + ": " + errno_text(e));
    return std::unexpected("could not start " + cmd.program + ": " + errno_text(e));
  };

  pid_t pid = -1;
  if (!cmd.die_with_parent) {
    // posix_spawn does not copy the service's address space.
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Both choices give the child a group whose id is its own pid, which is why JobGuard gets pid
    // twice. Ignored signals and the signal mask would survive exec, so both are reset.
    posix_spawnattr_setflags(&attr, (cmd.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                                        POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // The actions run in the order they are added: streams are placed first, then the folder is
    // changed, and descriptors from 3 up are closed last, because the sources of the copies lie
    // there.
    for (int i = 0; i < 3; ++i)
      if (const int src = child_end(i); src >= 0) posix_spawn_file_actions_adddup2(&actions, src, i);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number directly; errno is not used.
    if (rc != 0) return bad_cwd(rc);
    // The service's ends are taken out before cleanup() closes the child's ends. If this side kept
    // a write end of an output pipe, reading would never reach the end.
    const int in = std::exchange(fds[0][1], -1);
    const int out = std::exchange(fds[1][0], -1);
    const int err = std::exchange(fds[2][0], -1);
    cleanup();
    return Spawned{Child(pid, in, out, err), JobGuard(true, pid, pid)};
  }

  // The child must die with the spawning thread, so the death signal is set
  // before exec: vfork, as posix_spawn does, so that the service's address
  // space is never copied; the child shares it until exec and only makes
  // system calls. Every signal stays blocked across the vfork, so no handler
  // of the service runs in the child before its own are the defaults again.
  if (::pipe2(errpipe, O_CLOEXEC) != 0) return start_failed(errno);
  const pid_t parent = ::getpid();
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pid = ::vfork();
  if (pid == 0) {
    // Child: only async-signal-safe calls from here to exec, and no write
    // to memory the parent reads.
    auto die = [&](int e) {
      (void)!::write(errpipe[1], &e, sizeof e);
      ::_exit(127);
    };
    if (cmd.new_session)
      ::setsid();
    else
      ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before the death signal was set, no signal will come, so the child ends
    // itself.
    if (::getppid() != parent) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // SIGKILL and SIGSTOP cannot be changed; those calls fail and the result is ignored on
    // purpose.
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int i = 0; i < 3; ++i)
      if (const int src = child_end(i); src >= 0 && ::dup2(src, i) < 0) die(errno);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) die(errno);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve failed. close_range merely marked the descriptors for closing at
    // exec, so errpipe is still open to carry the error number.
    die(errno);
  }
  const int vfork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return start_failed(vfork_errno);

  // Parent. Setting the group here too closes the race with an early kill
  // (a session leader has its group already).
  if (!cmd.new_session) ::setpgid(pid, pid);
  // With its own write end open, the parent would never see the end of the pipe.
  close_fd(errpipe[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(errpipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(errpipe[0]);
  // A successful exec closes the child's write end and the read returns 0. A full int means that a
  // step before or at exec failed, and the child, already exiting with 127, is reaped here.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return bad_cwd(child_errno);
  }

  const int in = std::exchange(fds[0][1], -1);
  const int out = std::exchange(fds[1][0], -1);
  const int err = std::exchange(fds[2][0], -1);
  cleanup();
  return Spawned{Child(pid, in, out, err), JobGuard(true, pid, pid)};
}

// ---- whole runs ------------------------------------------------------------------------

Result<RunOutput, std::string> run(Command cmd, const RunLimits& limits, std::optional<std::string> input) {
  using clock = std::chrono::steady_clock;
  // run() sets all three streams itself, whatever the command asked for.
  cmd.out = Stdio::Pipe;
  cmd.err = Stdio::Pipe;
  cmd.in = input ? Stdio::Pipe : Stdio::Null;
  auto spawned = spawn_in_job_blocking(cmd);
  if (!spawned) return std::unexpected(spawned.error());
  Child& child = spawned->child;
  JobGuard& job = spawned->job;

  RunOutput result;
  // Taken from the child, so closing them is up to this function. The group is still killed on an
  // early return, through the guard inside spawned.
  int out = child.take_stdout(), err = child.take_stderr(), in = child.take_stdin();
  // Becomes readable when the child ends. If it cannot be opened it stays -1 and is simply not
  // polled.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  // A blocking write of a large input could hang on a full pipe while the child hangs on output
  // that nobody reads.
  if (in >= 0) ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  if (in >= 0 && input->empty()) close_fd(in);

  const auto start = clock::now();
  std::optional<clock::time_point> drain_until;
  auto append = [&](std::string& buf, const char* data, std::size_t len) {
    if (limits.err_tail && &buf == &result.err) {
      // Cut back only once it holds half as much again, so a long stream
      // is not moved on every read; the end of the run cuts it to size.
      buf.append(data, len);
      // With max_output 1000 the buffer may grow to 1500 bytes; at 1501 it is cut back to the last
      // 1000.
      if (buf.size() > limits.max_output + limits.max_output / 2) {
        buf.erase(0, buf.size() - limits.max_output);
        result.truncated = true;
      }
      return;
    }
    // Keeps the beginning: with a limit of 1000 and 900 bytes held, a chunk of 300 adds 100 and
    // marks the result as truncated.
    const std::size_t room = buf.size() < limits.max_output ? limits.max_output - buf.size() : 0;
    if (len > room) result.truncated = true;
    buf.append(data, std::min(len, room));
  };

  char chunk[65536];
  while (out >= 0 || err >= 0) {
    const auto now = clock::now();
    // False once the run has been stopped or has timed out, so the kill below happens once and the
    // drain time is not extended. When both apply, the stop is what gets reported.
    const bool ending = !result.timed_out && !result.stopped;
    const bool stop = ending && limits.stop && limits.stop->load();
    if (stop || (ending && limits.timeout && now - start >= *limits.timeout)) {
      (stop ? result.stopped : result.timed_out) = true;
      (void)kill_tree(job);
      close_fd(in);
      drain_until = now + limits.drain;
    }
    if (drain_until && now >= *drain_until) {
      // Something outside the killed group, or left alive, still holds an output pipe; what has
      // been read so far is returned.
      result.still_open = true;
      break;
    }

    pollfd p[4];
    int np = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1, idx_pid = -1;
    if (out >= 0) { idx_out = np; p[np++] = {out, POLLIN, 0}; }
    if (err >= 0) { idx_err = np; p[np++] = {err, POLLIN, 0}; }
    if (in >= 0) { idx_in = np; p[np++] = {in, POLLOUT, 0}; }
    // A pidfd stays readable after the child has ended, so polling it during the drain would
    // return at once every time.
    if (pidfd >= 0 && !drain_until) { idx_pid = np; p[np++] = {pidfd, POLLIN, 0}; }

    auto wait_for = std::chrono::milliseconds(1000);
    if (drain_until) wait_for = std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - now);
    if (!result.timed_out && limits.timeout) {
      wait_for = std::min(wait_for, std::chrono::duration_cast<std::chrono::milliseconds>(start + *limits.timeout - now));
    }
    // A change of the stop flag does not wake poll, so it is looked at least every 100 ms.
    if (!drain_until && limits.stop) wait_for = std::min(wait_for, std::chrono::milliseconds(100));
    // A rest of 0.4 ms is cut to 0 and a negative value would make poll wait without end, hence
    // the minimum of 1.
    const int ms = static_cast<int>(std::max<std::int64_t>(1, wait_for.count()));
    const int r = ::poll(p, static_cast<nfds_t>(np), ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto read_into = [&](int idx, int& fd, std::string& buf) {
      // A closed pipe may report only POLLHUP; the read then returns 0 and the descriptor is
      // closed, which is what ends the loop.
      if (idx < 0 || !(p[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        append(buf, chunk, static_cast<std::size_t>(n));
        // The callback sees the full chunk, including bytes that append() dropped.
        if (limits.on_output) limits.on_output(&buf == &result.err, std::string_view(chunk, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fd);
      }
    };
    read_into(idx_out, out, result.out);
    read_into(idx_err, err, result.err);
    if (idx_in >= 0 && (p[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write_no_sigpipe(in, input->data() + written, input->size() - written);
      // A write may take only part: of 100000 bytes, 65536 may go first and the rest in later
      // rounds.
      if (n > 0) written += static_cast<std::size_t>(n);
      // Closing tells the child that its input is complete. If the child no longer reads, the
      // input is given up but the run goes on.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written >= input->size()) close_fd(in);
    }
    // The child has ended: whatever still holds its pipes gets the drain time.
    if (idx_pid >= 0 && (p[idx_pid].revents & POLLIN)) {
      // The child is not reaped yet, so its pid, which is also the group id, cannot have been
      // reused.
      if (limits.end_job_on_exit && !limits.leave_descendants) (void)kill_tree(job);
      drain_until = clock::now() + limits.drain;
    }
  }
  close_fd(out);
  close_fd(err);
  close_fd(in);
  close_fd(pidfd);
  // The tail may still hold up to half as much again, for example 1200 bytes of 1000 allowed.
  if (limits.err_tail && result.err.size() > limits.max_output) {
    result.err.erase(0, result.err.size() - limits.max_output);
    result.truncated = true;
  }
  // Three endings: a stopped or timed-out group is killed again, which reaches members started
  // since the first kill; descendants to be left alive are released; otherwise the guard kills the
  // group on return.
  if (result.timed_out || result.stopped)
    (void)kill_tree(job);
  else if (limits.leave_descendants)
    release_job(job);
  auto st = child.wait();
  if (!st) return std::unexpected(st.error());
  result.status = *st;
  return result;
}

}  // namespace rez::launch
