/*
 * Finds the script a process document declares for a check and runs it through the shell, one run
 * at a time for each project and check. check_script only reads JSON; run_check reserves the key
 * in the shared g_running, launches the command and releases the key when it returns. The lock is
 * held only around changes to the map, never while the script runs, so different checks can
 * overlap.
 */
#include "planning/process_doc/checks.hpp"

#include <map>
#include <mutex>
#include <sstream>

#include "control/machine_token/machine_token.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::process_checks {

namespace {
std::mutex g_running_lock;
std::map<std::string, std::string> g_running;  // "<project>/<check>" -> run id
}  // namespace

Result<std::string> check_script(const json::Value& process, std::string_view id) {
  const json::Value* checks = process.find("checks");
  if (checks && checks->is_object())
    if (const json::Value* c = checks->find(id)) {
      if (const json::Value* s = c->find("script"); s && s->is_string() && !s->as_string().empty())
        return s->as_string();
      return fail("check '" + std::string(id) + "' of the project's process names no script");
    }
  std::string known;
  if (checks && checks->is_object())
    for (const auto& [k, v] : checks->as_object()) known += (known.empty() ? "" : ", ") + k;
  return fail("the project's process declares no check '" + std::string(id) +
              "' (it declares: " + (known.empty() ? std::string("none") : known) + ")");
}

Result<CheckRun> run_check(std::string_view project, std::string_view id, const std::string& script,
                           const std::filesystem::path& folder, std::chrono::seconds limit) {
  const std::string key = std::string(project) + "/" + std::string(id);
  CheckRun run;
  run.run_id = "chk_" + machine_token::random_hex(6);
  {
    std::lock_guard g(g_running_lock);
    if (auto it = g_running.find(key); it != g_running.end())
      return fail("busy: check '" + std::string(id) + "' is already running as " + it->second +
                  " — poll GET /api/projects/:id/check-runs until it finishes");
    g_running[key] = run.run_id;
  }
  // Frees the key on each way out from here, including a failed launch; otherwise the check would
  // stay busy until the program restarts. It is declared after the busy return, so a refused call
  // does not erase the key of the run in progress.
  struct Done {
    std::string key;
    ~Done() {
      std::lock_guard g(g_running_lock);
      g_running.erase(key);
    }
  } done{key};
  launch::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", script};
  cmd.cwd = folder;
  cmd.new_session = true;
  launch::RunLimits limits;
  limits.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  auto out = launch::run(std::move(cmd), limits);
  if (!out) return fail(out.error());
  // Standard error follows all of standard output, so the lines do not show how the two were
  // interleaved; blank lines are dropped.
  std::istringstream lines(out->out + (out->err.empty() ? "" : "\n" + out->err));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) run.lines.push_back(line);
  if (!out->timed_out && out->status.exited) run.exit_code = out->status.code;
  return run;
}

}  // namespace rez::process_checks
