/*
 * Turns an argument list or a prepared command into something the launcher can start, decides
 * which environment variables a child may see, and stops a child with its group. relaunch flattens
 * a command back into an argument list and sends it through run_argv, so both share one resolver
 * and one wording for a missing program. The PATH that is searched is the one the command sets for
 * its child, where it sets one.
 */
#include "proc/launch/argv.hpp"

#include <signal.h>

#include "base/env/env.hpp"

namespace rez::proc {

namespace {

bool same_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string missing_program_message(std::string_view program) {
  return "`" + std::string(program) +
         "` was not found on this computer's PATH, so it cannot be started. Install it (or add its folder to the "
         "PATH), then try again.";
}

Result<launch::Invocation> run_argv(const std::vector<std::string>& argv, std::string_view path_value) {
  // The check comes first because begin() + 1 and front() below need at least one element.
  if (argv.empty()) return fail("there is no command to run");
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  launch::Invocation inv = launch::resolve_invocation(argv.front(), args, path_value);
  if (inv.kind == launch::Invocation::Kind::Refused) {
    // This matches the wording of not_found_message in launch.cpp; if that sentence changes, the
    // text here must follow, or callers get the launcher's wording instead of
    // missing_program_message.
    if (inv.message.find("was not found in any folder of the PATH") != std::string::npos)
      return fail(missing_program_message(argv.front()));
    return fail(std::move(inv.message));
  }
  return inv;
}

std::optional<std::string> command_path(const launch::Command& cmd) {
  // The first entry whose name matches decides, even when it holds no value because the command
  // removes PATH; later entries are not looked at.
  for (const auto& [name, value] : cmd.env)
    if (same_ci(name, "PATH")) return value;
  return std::nullopt;
}

Result<launch::Command> relaunch(const launch::Command& cmd) {
  if (!launch::kWindows) return cmd;
  std::vector<std::string> argv{cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  const std::string path = command_path(cmd).value_or(env::text("PATH").value_or(""));
  auto inv = run_argv(argv, path);
  if (!inv) return std::unexpected(std::move(inv.error()));
  auto rebuilt = launch::command(*inv);
  if (!rebuilt) return fail(std::move(rebuilt.error()));
  // run_argv was given only the arguments and the PATH, so the folder and the environment changes
  // have to be put back here; an entry without a value is a removal and must stay one.
  if (cmd.cwd) rebuilt->cwd = cmd.cwd;
  for (const auto& [name, value] : cmd.env) {
    if (value)
      rebuilt->set_env(name, *value);
    else
      rebuilt->remove_env(name);
  }
  return std::move(*rebuilt);
}

const std::vector<std::string_view>& builtin_env_names() {
  static const std::vector<std::string_view> names{
      "SystemRoot", "windir",       "SystemDrive",  "ComSpec",          "PATHEXT",         "TEMP",
      "TMP",        "USERPROFILE",  "USERNAME",     "HOMEDRIVE",        "HOMEPATH",        "APPDATA",
      "LOCALAPPDATA", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "ProgramData", "PROCESSOR_ARCHITECTURE"};
  return names;
}

bool env_name_allowed(std::string_view name, const std::vector<std::string>& allowed, bool with_builtin) {
  for (const auto& a : allowed)
    if (with_builtin ? same_ci(a, name) : a == name) return true;
  if (!with_builtin) return false;
  for (auto b : builtin_env_names())
    if (same_ci(b, name)) return true;
  return false;
}

void kill_tree(launch::Child& child, const launch::JobGuard* job) {
  if (job && job->has_job() && launch::kill_tree(*job)) return;
  (void)child.signal(SIGKILL);
}

}  // namespace rez::proc
