#include "storedb/containers/containers.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cctype>
#include <mutex>

#include "base/env/env.hpp"
#include "proc/launch/launch.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::containers {

const char* const kNoRuntime = "Docker is not installed or not on PATH. Install Docker, then retry.";

namespace {

bool has_text(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return !std::isspace(c); });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The kept engine answer: one for the process, renewed after 10 s.
struct KeptAnswer {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> at;
  bool value = false;
};
KeptAnswer& kept_answer() {
  static KeptAnswer k;
  return k;
}

}  // namespace

std::optional<std::string> find_runtime() {
  const std::string path = env::raw("PATH").value_or("");
  for (const char* name : {"docker", "podman"})
    if (auto found = launch::resolve_program(name, path)) return found;
  return std::nullopt;
}

Result<ProcessOutput> run_timed(const std::string& program, const std::vector<std::string>& args,
                                const std::optional<std::filesystem::path>& cwd, std::chrono::seconds limit) {
  launch::Command cmd(program, args);
  cmd.cwd = cwd;
  cmd.in = launch::Stdio::Null;
  // The service's own credentials stay with the service.
  for (const char* var : {"REZ_API_TOKEN", "REZ_MACHINE_TOKEN", "REZ_TOKEN", "REZ_VAULT_TOKEN"}) cmd.remove_env(var);
  launch::RunLimits limits;
  limits.timeout = limit;
  limits.end_job_on_exit = true;
  auto r = launch::run(std::move(cmd), limits);
  if (!r) return fail("could not run " + program + ": " + r.error());
  if (r->timed_out)
    return fail(program + " " + (args.empty() ? std::string() : args[0]) + " gave up after " +
                std::to_string(limit.count()) + "s");
  ProcessOutput out;
  out.output = std::move(r->out);
  if (has_text(r->err)) {
    if (!out.output.empty()) out.output += '\n';
    out.output += r->err;
  }
  out.success = r->status.success();
  return out;
}

Result<ProcessOutput> compose(const std::string& project, const std::filesystem::path& file,
                              const std::vector<std::string>& extra, const std::optional<std::filesystem::path>& cwd,
                              std::chrono::seconds limit) {
  auto program = find_runtime();
  if (!program) return fail(kNoRuntime);
  std::vector<std::string> args = {"compose", "-p", project, "-f", file.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_timed(*program, args, cwd, limit);
}

Result<std::string> compose_logs(const std::string& project, const std::filesystem::path& file,
                                 const std::optional<std::filesystem::path>& cwd, std::size_t lines) {
  auto out = compose(project, file, {"logs", "--no-color", "--tail", std::to_string(lines)}, cwd,
                     std::chrono::seconds(20));
  if (!out) return std::unexpected(out.error());
  return std::move(out->output);
}

bool compose_running(const std::string& project) {
  auto program = find_runtime();
  if (!program) return false;
  auto out = run_timed(*program, {"compose", "-p", project, "ps", "--format", "json", "--status", "running"},
                       std::nullopt, std::chrono::seconds(10));
  if (!out || !out->success) return false;
  const std::string_view t = trimmed(out->output);
  return !t.empty() && t != "[]";
}

bool docker_available() {
  KeptAnswer& k = kept_answer();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(k.mu);
    if (k.at && now - *k.at < std::chrono::seconds(10)) return k.value;
  }
  bool answer = false;
  if (auto program = find_runtime()) {
    auto out = run_timed(*program, {"info", "--format", "{{.ServerVersion}}"}, std::nullopt, std::chrono::seconds(10));
    answer = out && out->success;
  }
  std::lock_guard lock(k.mu);
  k.at = std::chrono::steady_clock::now();
  k.value = answer;
  return answer;
}

void forget_docker_available() {
  KeptAnswer& k = kept_answer();
  std::lock_guard lock(k.mu);
  k.at.reset();
}

bool is_already_message(std::string_view text) {
  std::string low(text);
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
  return low.find("already exists") != std::string::npos || low.find("already connected") != std::string::npos;
}

std::string first_nonempty_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, nl));
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

Status ensure_network(const std::string& program, const std::string& network) {
  auto made = run_timed(program, {"network", "create", network}, std::nullopt, std::chrono::seconds(15));
  if (!made) return std::unexpected(made.error());
  if (made->success || is_already_message(made->output)) return {};
  return fail("could not create docker network '" + network + "': " + first_nonempty_line(made->output));
}

Status connect_network(const std::string& program, const std::string& network, const std::string& container,
                       const std::string& alias) {
  auto joined = run_timed(program, {"network", "connect", "--alias", alias, network, container}, std::nullopt,
                          std::chrono::seconds(15));
  if (!joined) return std::unexpected(joined.error());
  if (joined->success || is_already_message(joined->output)) return {};
  return fail("could not connect '" + container + "' to docker network '" + network + "' with alias '" + alias +
              "': " + first_nonempty_line(joined->output));
}

bool tcp_reachable(std::string_view address, std::chrono::milliseconds limit) {
  const std::size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view hostport = address.substr(scheme + 3);
  hostport = hostport.substr(0, hostport.find('/'));
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == hostport.size()) return false;
  std::string host(hostport.substr(0, colon));
  const std::string port(hostport.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return false;
  bool open = false;
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
  if (fd >= 0) {
    int rc = connect(fd, found->ai_addr, found->ai_addrlen);
    if (rc == 0) {
      open = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(limit.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        open = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    close(fd);
  }
  freeaddrinfo(found);
  return open;
}

}  // namespace rez::containers
