#pragma once
// Between the launcher and the places that start programs: an argument list
// turned into what is really started (with the sentence for a program that
// is nowhere on the PATH the child will see), a prepared command rebuilt
// through the launcher, the PATH a prepared command gives its child, whether
// an environment variable may pass to a child, and a child stopped with its
// descendants.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"
#include "proc/launch/launch.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::proc {

// "there is no command to run" for an empty list; a program the launcher
// finds on no folder of `path_value` gets missing_program_message.
Result<launch::Invocation> run_argv(const std::vector<std::string>& argv, std::string_view path_value);
// "`<program>` was not found on this computer's PATH, so it cannot be
// started. Install it (or add its folder to the PATH), then try again."
std::string missing_program_message(std::string_view program);

// The command rebuilt through the launcher, its working folder and every
// environment change carried over in order. Where programs need no
// resolving (Linux), the command as it is.
Result<launch::Command> relaunch(const launch::Command& cmd);

// The value the command sets for PATH (the name compared without ASCII
// case), or none: it inherits its PATH, or removes it.
std::optional<std::string> command_path(const launch::Command& cmd);

// Whether a variable may pass: one of the caller's names (exactly, or
// without ASCII case when the built-in list counts too), or one of the 18
// Windows names every child needs.
bool env_name_allowed(std::string_view name, const std::vector<std::string>& allowed, bool with_builtin);
const std::vector<std::string_view>& builtin_env_names();

// Ends the child's whole process group when its job is given; else, or
// when that fails, the child itself. Never reports.
void kill_tree(launch::Child& child, const launch::JobGuard* job = nullptr);

}  // namespace rez::proc
