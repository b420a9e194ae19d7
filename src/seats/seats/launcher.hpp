#pragma once
// The launch of an agent program that is a batch script. Under Windows
// rules such a program runs through cmd.exe with one quoted command line,
// which cannot carry every argument: the arguments are rewritten so that
// inline values travel in files of the seat's launch folder
// (<root>/.rez-catalog/launch/<name>). Everywhere else a program is started
// as it is, so these are plain decisions, tested with a probe of a Windows
// disk; the Linux spawn path never takes them.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "proc/launch/launch.hpp"

namespace rez::seats {

// How a program is found on a PATH value: its path, or none.
using FindProgram = std::function<std::optional<std::string>(std::string_view name, std::string_view path_value)>;

// The rules a launch is decided under: this build's own unless a test
// says otherwise.
struct LaunchRules {
  bool windows = launch::kWindows;
  FindProgram find;                          // none: launch::resolve_program
  std::function<std::string()> fresh_path;   // none: the fresh user PATH
};

// The PATH a program is looked up on: the environment's entry named PATH
// in any letter case, else a fresh user PATH.
std::string launch_path(const std::map<std::string, std::string>& env, const LaunchRules& rules = {});

// The folder a seat's launch files go into.
std::filesystem::path launch_folder(const std::filesystem::path& root, std::string_view name);

// Whether the program runs through cmd.exe: under Windows rules, a batch
// script by its own name (no search), or found on the launch PATH as one.
// A program that is not found is started as it is.
bool runs_through_cmd(std::string_view program, const std::map<std::string, std::string>& env,
                      const LaunchRules& rules = {});

// The arguments to start the program with: unchanged unless it runs
// through cmd.exe, else rewritten into <root>/.rez-catalog/launch/<name>;
// the rewrite's refusal as its sentence.
Result<std::vector<std::string>, std::string> launcher_args(const std::filesystem::path& root, std::string_view name,
                                                             std::string_view program,
                                                             const std::vector<std::string>& args,
                                                             const std::map<std::string, std::string>& env,
                                                             const LaunchRules& rules = {});

// An agent started outside the seat start (an orchestration's node).
struct AgentCommand {
  std::string display_name;
  std::string program;
  std::vector<std::string> args;
};

// Gives the command the arguments its launcher carries, its launch files
// under <root>/.rez-catalog/launch/<launcher_name>. Fails, leaving the
// command unchanged, with "its arguments cannot be given to <display
// name>: <reason>".
std::optional<std::string> batch_launcher_command(const std::filesystem::path& root, std::string_view launcher_name,
                                                  AgentCommand& command,
                                                  const std::map<std::string, std::string>& env,
                                                  const LaunchRules& rules = {});

}  // namespace rez::seats
