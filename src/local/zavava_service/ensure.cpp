// The keep-up of the code-graph service: the installed program started
// detached for the projects folder, and the wait for its health answer.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "local/zavava_service/zavava_service.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::zavava_service {

namespace fs = std::filesystem;

fs::path installed_program() { return paths::home_dir() / ".local" / "bin" / "doz-irodaz"; }

fs::path log_file(const fs::path& root) { return root / ".rez" / "zavava" / "started-by-rez.log"; }

std::vector<std::pair<std::string, std::string>> start_environment(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("HOME", paths::home_dir().string());
  out.emplace_back("REZ_PROJECTS_DIR", root.string());
  if (auto p = env::port("DOZ_IRODAZ_PORT"); p && *p != 0) out.emplace_back("DOZ_IRODAZ_PORT", std::to_string(*p));
  for (const char* name : {"PATH", "USER", "LOGNAME", "LANG", "LC_ALL", "TMPDIR", "TEMP", "TMP", "USERPROFILE",
                           "APPDATA", "LOCALAPPDATA", "SystemRoot", "XDG_RUNTIME_DIR"})
    if (auto v = env::text(name)) out.emplace_back(name, *v);
  return out;
}

Result<int> start_process(const fs::path& program, const fs::path& root) {
  std::error_code ec;
  fs::create_directories(log_file(root).parent_path(), ec);
  const int log = ::open(log_file(root).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  launch::Command cmd(program.string(), {"--root", root.string()});
  cmd.clear_env = true;
  for (auto& [k, v] : start_environment(root)) cmd.set_env(k, v);
  cmd.in = launch::Stdio::Null;
  if (log >= 0) {
    cmd.out = cmd.err = launch::Stdio::Fd;
    cmd.fds[1] = cmd.fds[2] = log;
  } else {
    cmd.out = cmd.err = launch::Stdio::Null;
  }
  cmd.new_session = true;
  auto started = launch::spawn_in_job_blocking(cmd);
  if (log >= 0) ::close(log);
  if (!started) return fail("doz-irodaz could not be started: " + started.error());
  // The service outlives this process: its group is not ended with the
  // guard, and the child is reaped in the background.
  launch::release_job(started->job);
  return static_cast<int>(started->child.pid());
}

bool wait_until_answers(const Probe& probe, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (probe.answers()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

std::string started_message(std::string_view word, bool answered, std::uint16_t port) {
  if (answered) return std::string(word) + "; it answers on 127.0.0.1:" + std::to_string(port) + ".";
  return std::string(word) + ", but it does not answer yet. Show the logs if it stays that way.";
}

namespace {

json::Value status_ensure(const fs::path& root, bool answering, std::optional<int> pid, std::string message) {
  json::Object o;
  o.push_back("root", root.string());
  o.push_back("running", answering || pid.has_value());
  o.push_back("answering", answering);
  o.push_back("pid", pid ? json::Value(static_cast<std::int64_t>(*pid)) : json::Value());
  o.push_back("message", std::move(message));
  return json::Value(std::move(o));
}

}  // namespace

Result<json::Value> ensure(const fs::path& root, bool wait, const Probe& probe) {
  if (probe.answers()) return status_ensure(root, true, std::nullopt, "The graph daemon is running.");
  const fs::path program = installed_program();
  std::error_code ec;
  if (!fs::is_regular_file(program, ec))
    return fail("the graph daemon does not answer for " + root.string() + ", and doz-irodaz is not installed at " +
                program.string() + ": install it, or run doz-irodaz --root " + root.string());
  auto pid = start_process(program, root);
  if (!pid) return std::unexpected(pid.error());
  const bool answered = wait ? wait_until_answers(probe, kStartWait) : probe.answers();
  return status_ensure(root, answered, *pid, started_message("Started", answered, probe.port()));
}

}  // namespace rez::zavava_service
