// The code-graph service's manager on the real machine: systemctl through
// PATH, the health probe and the shutdown request on loopback, the
// detached start and the end of a process group.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/json/parse.hpp"
#include "local/zavava_service/zavava_service.hpp"
#include "proc/launch/spawn.hpp"
#include "service/daemon/http_client.hpp"

namespace rez::zavava_service {

namespace fs = std::filesystem;

namespace {

const std::optional<daemon::HttpClient>& loopback_client(std::chrono::milliseconds limit) {
  static const auto health = daemon::HttpClient::make(std::chrono::milliseconds(1500),
                                                      std::chrono::milliseconds(1500), 1u << 20);
  static const auto shutdown = daemon::HttpClient::make(std::chrono::seconds(3), std::chrono::seconds(3), 1u << 20);
  return limit <= std::chrono::milliseconds(1500) ? health : shutdown;
}

bool zombie_or_gone(pid_t pid) {
  auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;  // no /proc to ask: kill(0) said it lives
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

class MachineHost final : public ZavavaHost {
 public:
  Result<RunOutcome> run(const std::string& program, const std::vector<std::string>& args) override {
    return user_service::run(program, args, std::chrono::seconds(60));
  }

  std::optional<json::Value> health(std::uint16_t port) override {
    const auto& client = loopback_client(std::chrono::milliseconds(1500));
    if (!client) return std::nullopt;
    daemon::HttpExchange x;
    x.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    auto a = client->send(x);
    if (!a || !a->body_whole) return std::nullopt;
    auto v = json::parse(a->body);
    if (!v) return std::nullopt;
    return *v;
  }

  Result<pid_t> spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& env,
                               const fs::path& log) override {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return fail("cannot write " + log.string() + ": " + std::strerror(errno));
    launch::Command cmd(program.string(), args);
    cmd.clear_env = true;
    for (const auto& [k, v] : env) cmd.set_env(k, v);
    cmd.in = launch::Stdio::Null;
    cmd.out = cmd.err = launch::Stdio::Fd;
    cmd.fds[1] = cmd.fds[2] = fd;
    cmd.new_session = true;
    auto started = launch::spawn_in_job_blocking(cmd);
    ::close(fd);
    if (!started) return fail("cannot start " + program.string() + ": " + started.error());
    // The service outlives this process: its group is not ended with the
    // guard, and the child is reaped in the background.
    launch::release_job(started->job);
    return static_cast<pid_t>(started->child.pid());
  }

  // SIGTERM to the process's group (or the process when it leads none),
  // which doz-irodaz answers with a clean stop; SIGKILL after 5 s.
  Status terminate(pid_t pid) override {
    const bool leads = ::getpgid(pid) == pid;
    auto signal = [&](int sig) { return leads ? ::killpg(pid, sig) : ::kill(pid, sig); };
    if (signal(SIGTERM) != 0) {
      if (errno == ESRCH) return {};
      return fail("cannot stop process " + std::to_string(pid) + ": " + std::strerror(errno));
    }
    for (int i = 0; i < 100 && is_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (is_alive(pid) && signal(SIGKILL) != 0 && errno != ESRCH)
      return fail("cannot end process " + std::to_string(pid) + ": " + std::strerror(errno));
    return {};
  }

  Status request_shutdown(std::uint16_t port, const std::string& token) override {
    const auto& client = loopback_client(std::chrono::seconds(3));
    if (!client) return fail("no HTTP client in this process");
    daemon::HttpExchange x;
    x.method = "POST";
    x.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/shutdown";
    x.headers.emplace_back("X-ZID-Edada-Token", token);
    x.body = "";
    auto a = client->send(x);
    if (!a) return fail(a.error().text);
    if (a->status < 200 || a->status >= 300) return fail("the daemon answered " + std::to_string(a->status));
    return {};
  }

  bool is_alive(pid_t pid) override {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    return !zombie_or_gone(pid);
  }

  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

ZavavaHost& machine_host() {
  static MachineHost host;
  return host;
}

}  // namespace rez::zavava_service
