// The system's command service, the process-wide state and discovery on it.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text/text.hpp"
#include "local/emulator/emulator.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::emulator {

namespace {

launch::Command to_launch(const Command& cmd) {
  launch::Command c(cmd.program, cmd.args);
  for (const auto& [k, v] : cmd.env) c.set_env(k, v);
  // Children never see the service's own credential (launch drops it too).
  c.remove_env(launch::kMachineTokenVar);
  return c;
}

CommandOutput from_status(const launch::ExitStatus& s) {
  CommandOutput o;
  o.exited = s.exited;
  o.code = s.code;
  o.signal = s.signal;
  return o;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

class SystemChild final : public ChildHandle {
 public:
  SystemChild(launch::Spawned s, int pidfd) : s_(std::move(s)), pidfd_(pidfd) {}
  ~SystemChild() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  pid_t pid() const override { return s_.child.pid(); }
  std::optional<CommandOutput> try_wait() override {
    auto r = s_.child.try_wait();
    if (!r) return CommandOutput{};
    if (!*r) return std::nullopt;
    return from_status(**r);
  }
  void terminate() override { send(SIGTERM); }
  void kill() override {
    send(SIGKILL);
    (void)launch::kill_tree(s_.job);
  }

 private:
  void send(int sig) {
    // Through the pidfd: a pid the kernel has handed on is never signalled.
    if (pidfd_ >= 0) (void)::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
  }
  launch::Spawned s_;
  int pidfd_ = -1;
};

class SystemCommands final : public CommandService {
 public:
  Result<CommandOutput> run(const Command& cmd) override {
    launch::RunLimits limits;
    limits.timeout = cmd.limit;
    launch::Command c = to_launch(cmd);
    if (cmd.leave_descendants) {
      limits.leave_descendants = true;
      c.new_session = true;
    } else {
      limits.end_job_on_exit = true;
    }
    if (cmd.input) c.in = launch::Stdio::Pipe;
    // One cutter per stream, so a line of one never runs into the other's.
    std::optional<OutputLines> out_lines, err_lines;
    if (cmd.on_line) {
      out_lines.emplace(cmd.on_line);
      err_lines.emplace(cmd.on_line);
      limits.on_output = [&](bool err, std::string_view piece) { (err ? *err_lines : *out_lines).feed(piece); };
    }
    auto r = launch::run(std::move(c), limits, cmd.input);
    if (out_lines) {
      out_lines->finish();
      err_lines->finish();
    }
    if (!r) return std::unexpected(r.error());
    CommandOutput o = from_status(r->status);
    o.out = std::move(r->out);
    o.err = std::move(r->err);
    o.timed_out = r->timed_out;
    return o;
  }

  Result<std::unique_ptr<ChildHandle>> spawn(const Command& cmd, const fs::path& log) override {
    std::error_code ec;
    fs::create_directories(log.parent_path(), ec);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("cannot open " + log.string() + ": " + std::strerror(errno));
    launch::Command c = to_launch(cmd);
    c.in = launch::Stdio::Null;
    c.out = launch::Stdio::Fd;
    c.err = launch::Stdio::Fd;
    c.fds[1] = fd;
    c.fds[2] = fd;
    auto s = launch::spawn_in_job_blocking(c);
    ::close(fd);
    if (!s) return std::unexpected(s.error());
    int pidfd = pidfd_open(s->child.pid());
    return std::unique_ptr<ChildHandle>(std::make_unique<SystemChild>(std::move(*s), pidfd));
  }
};

}  // namespace

void OutputLines::feed(std::string_view piece) {
  for (char c : piece) {
    if (c == '\n' || c == '\r')
      flush();
    else
      pending_ += c;
  }
}

void OutputLines::finish() { flush(); }

void OutputLines::flush() {
  if (pending_.empty()) return;
  std::string line(text::trim(text::lossy_utf8(pending_)));
  pending_.clear();
  if (!line.empty()) handler_(std::move(line));
}

std::shared_ptr<CommandService> system_commands() { return std::make_shared<SystemCommands>(); }

Command adb_command(const fs::path& adb, std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::string>> env, std::chrono::milliseconds limit) {
  Command c{adb.string(), std::move(args), std::move(env), limit};
  c.leave_descendants = true;
  return c;
}

Result<CommandOutput> run_tool(EmulatorState& st, const Command& cmd) {
  const fs::path program(cmd.program);
  const std::string name = program.has_filename() ? program.filename().string() : cmd.program;
  auto r = st.commands->run(cmd);
  if (!r) return std::unexpected(Error{"could not start " + name + ": " + r.error().message});
  if (r->timed_out)
    return std::unexpected(
        Error{name + " timed out after " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(cmd.limit).count()) + "s"});
  return r;
}

std::shared_ptr<EmulatorState> new_state(std::shared_ptr<CommandService> commands, std::optional<HostEnv> host_override,
                                         std::shared_ptr<DownloadService> downloads) {
  auto st = std::make_shared<EmulatorState>();
  st->commands = std::move(commands);
  st->downloads = downloads ? std::move(downloads) : system_downloads();
  st->host_override = std::move(host_override);
  return st;
}

EmulatorState& state() {
  // Kept for the life of the process: the exit watch and the boot wait may
  // still look at it while the process ends.
  static auto* st = new std::shared_ptr<EmulatorState>(new_state(system_commands()));
  return **st;
}

HostEnv host_env(const EmulatorState& st) { return st.host_override ? *st.host_override : capture_host_env(); }

std::pair<HostEnv, SdkInfo> discover(const EmulatorState& st) {
  auto env = host_env(st);
  auto sdk = discover_sdk(env);
  return {std::move(env), std::move(sdk)};
}

}  // namespace rez::emulator
