#pragma once
// Starting child processes on Linux. Each child runs in its own process
// group (the job): a JobGuard ends the whole group when it is dropped,
// unless the job is released. Children never inherit the service's
// MACHINE_TOKEN; whatever a caller sets explicitly is passed on.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"
#include "proc/launch/launch.hpp"

namespace rez::launch {

// The service's own variable that no child inherits.
inline constexpr const char* kMachineTokenVar = "MACHINE_TOKEN";

// Fd: the descriptor the command names for that stream (the caller keeps
// it open until the spawn returns).
enum class Stdio { Inherit, Null, Pipe, Fd };

// A prepared child process; nothing is started until spawn.
struct Command {
  std::string program;  // a path, or a bare name resolved on PATH
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  // Start from an empty environment instead of the service's.
  bool clear_env = false;
  // Set (value) or remove (nullopt), applied in order after inheritance.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  // The child gets SIGKILL when the spawning thread ends
  // (spawn from a long-lived thread).
  bool die_with_parent = false;
  // The descriptors of the streams set to Stdio::Fd (in, out, err).
  int fds[3] = {-1, -1, -1};
  // The child leads a session of its own (and so its own group), with no
  // controlling terminal.
  bool new_session = false;

  Command() = default;
  explicit Command(std::string prog, std::vector<std::string> a = {}) : program(std::move(prog)), args(std::move(a)) {}
  Command& arg(std::string a) { args.push_back(std::move(a)); return *this; }
  Command& set_env(std::string k, std::string v) { env.emplace_back(std::move(k), std::move(v)); return *this; }
  Command& remove_env(std::string k) { env.emplace_back(std::move(k), std::nullopt); return *this; }
};

// A prepared command from a resolved invocation; a Refused one is an error.
Result<Command, std::string> command(const Invocation& inv);

// The environment a child gets: the service's (unless cleared) without
// MACHINE_TOKEN and with the values set through set_inherited, then the
// command's own settings.
std::vector<std::string> child_environment(const Command& cmd);

// What children inherit beside the process's own environment. A value the
// process learns once its threads run (the control plane's bound port, known
// only after the bind) reaches its children and its own readers through
// here: the process's environment is never written then, as setenv would
// race every getenv of another thread. A later call for a name wins.
void set_inherited(std::string name, std::string value);
// The value a child inherits for name: the one set above, else the
// process's own; none when neither has it.
std::optional<std::string> inherited(std::string_view name);
// The values set above, to lay over an environment a caller composes itself.
std::vector<std::pair<std::string, std::string>> inherited_overrides();

struct ExitStatus {
  bool exited = false;   // ended by exit(); else by a signal
  int code = -1;         // exit code, when exited
  int signal = 0;        // the signal, when not exited
  bool success() const { return exited && code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// A started child. The pipes are its standard streams (-1 when not piped).
// A child dropped without a wait is reaped in the background.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  // Takes ownership of a pipe (the child keeps -1 there).
  int take_stdin();
  int take_stdout();
  int take_stderr();
  void close_stdin();

  // Waits for the end; after the first answer it answers the same again.
  Result<ExitStatus, std::string> wait();
  // Nothing while still running.
  Result<std::optional<ExitStatus>, std::string> try_wait();
  // Sends a signal to the child alone.
  Status signal(int sig) const;

 private:
  void close_all();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<ExitStatus> status_;
};

// The child's job: its process group. Dropping the guard kills the group.
class JobGuard {
 public:
  JobGuard() = default;
  JobGuard(bool has_job, pid_t group, pid_t pid) : has_job_(has_job), group_(group), pid_(pid) {}
  JobGuard(JobGuard&& o) noexcept;
  JobGuard& operator=(JobGuard&& o) noexcept;
  JobGuard(const JobGuard&) = delete;
  JobGuard& operator=(const JobGuard&) = delete;
  ~JobGuard();

  bool has_job() const { return has_job_; }
  pid_t group() const { return group_; }
  pid_t pid() const { return pid_; }

 private:
  friend Status kill_tree(const JobGuard&);
  friend void release_job(JobGuard&);
  bool has_job_ = false;
  pid_t group_ = -1;
  pid_t pid_ = -1;
  bool released_ = false;
};

struct Spawned {
  Child child;
  JobGuard job;
};

// Starts the command in a new process group. Failures are sentences.
Result<Spawned, std::string> spawn_in_job_blocking(const Command& cmd);
// Ends every process of the job (SIGKILL to the group; without a group,
// to the child). A job that has already ended counts as success.
Status kill_tree(const JobGuard& job);
// Lets the job's processes live on after the guard is dropped.
void release_job(JobGuard& job);

// Under Windows rules a tree is ended with taskkill; its exit status 0 and
// 128 (no such process) count as success.
Status taskkill_verdict(int status, std::string_view error_output, pid_t pid);

// A whole run with captured output and a time limit.
struct RunLimits {
  std::optional<std::chrono::milliseconds> timeout;
  // After a time-out kills the job, how long the pipes may still be read.
  std::chrono::milliseconds drain = std::chrono::milliseconds(2000);
  // At most this much of each stream is kept (the rest is read and dropped).
  std::size_t max_output = 16 * 1024 * 1024;
  // Standard error keeps its last max_output bytes instead of its first,
  // for callers that report how a child ended.
  bool err_tail = false;
  // When set and it turns true (the request the run serves was dropped),
  // the job is ended as on a time-out, within a tenth of a second.
  std::shared_ptr<std::atomic<bool>> stop;
  // End the job as soon as the child itself has ended, so that what it
  // left running in its group lets go of the pipes before the drain.
  bool end_job_on_exit = false;
  // Once the child has ended by itself, what it started in its group runs
  // on (a server a client starts on first use, meant to outlive it); a
  // time-out or a stop still ends the whole job. Not with end_job_on_exit.
  bool leave_descendants = false;
  // Handed every piece as it is read, while the child still runs (true for
  // standard error), whatever max_output keeps.
  std::function<void(bool err, std::string_view piece)> on_output;
};

struct RunOutput {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
  bool truncated = false;
  bool stopped = false;  // ended by RunLimits::stop
  // A pipe was still open when the drain time ran out (a process outside
  // the job holds it): the output shown is not all there was.
  bool still_open = false;
};

// Runs the command with its output piped, optionally feeding stdin.
Result<RunOutput, std::string> run(Command cmd, const RunLimits& limits = {},
                                   std::optional<std::string> input = std::nullopt);

}  // namespace rez::launch
