#pragma once
// The terminal profile catalogue: the profile names a terminal tab may
// open. Least form: the built-in profiles (the plain shell and every agent
// program's profiles); the user's catalogue file joins them once the file
// subsystem reads it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::terminal_profiles {

std::vector<std::string> load_catalogue();
// Where the user adds profiles: terminal-profiles.json in the
// configuration folder.
std::filesystem::path catalogue_path();

// What a profile starts as a coding agent: the agent kind, the program and
// the arguments of its permission level.
struct AgentProgram {
  std::string kind;
  std::string program;
  std::vector<std::string> args;
};
// The agent program of a profile, or the sentence why it cannot start one.
Result<AgentProgram, std::string> resolve_program(std::string_view profile);

}  // namespace rez::terminal_profiles
