/*
 * Decides whether an agent program must go through cmd.exe and, if so, replaces its arguments with
 * ones that launch can carry. Each step leans on the next: batch_launcher_command asks
 * launcher_args, which asks runs_through_cmd, which searches the PATH chosen by launch_path. The
 * functions keep no state; the rules passed in supply the platform and, optionally, the lookups.
 */
#include "seats/seats/launcher.hpp"

#include "seats/spawn/spawn.hpp"
#include "base/text/text.hpp"
#include "files/agent_cli/agent_cli.hpp"

namespace rez::seats {

std::string launch_path(const std::map<std::string, std::string>& env, const LaunchRules& rules) {
  // An entry that is present but empty still wins over the fresh PATH. If several spellings exist,
  // the map's order decides: "PATH" sorts before "Path".
  for (const auto& [k, v] : env)
    if (text::ascii_iequals(k, "PATH")) return v;
  return rules.fresh_path ? rules.fresh_path() : agent_cli::fresh_path();
}

std::filesystem::path launch_folder(const std::filesystem::path& root, std::string_view name) {
  return root / ".rez-catalog" / "launch" / std::string(name);
}

bool runs_through_cmd(std::string_view program, const std::map<std::string, std::string>& env,
                      const LaunchRules& rules) {
  // Returning here first means that no PATH is fetched or searched outside Windows rules.
  if (!rules.windows) return false;
  if (launch::is_batch_script(program)) return true;
  const std::string path = launch_path(env, rules);
  const auto found = rules.find ? rules.find(program, path) : launch::resolve_program(program, path);
  return found && launch::is_batch_script(*found);
}

Result<std::vector<std::string>, std::string> launcher_args(const std::filesystem::path& root, std::string_view name,
                                                             std::string_view program,
                                                             const std::vector<std::string>& args,
                                                             const std::map<std::string, std::string>& env,
                                                             const LaunchRules& rules) {
  if (!runs_through_cmd(program, env, rules)) return args;
  return spawn::agent_command_line(args, launch_folder(root, name), true);
}

std::optional<std::string> batch_launcher_command(const std::filesystem::path& root, std::string_view launcher_name,
                                                  AgentCommand& command,
                                                  const std::map<std::string, std::string>& env,
                                                  const LaunchRules& rules) {
  auto args = launcher_args(root, launcher_name, command.program, command.args, env, rules);
  if (!args) return "its arguments cannot be given to " + command.display_name + ": " + args.error();
  command.args = std::move(*args);
  return std::nullopt;
}

}  // namespace rez::seats
