#pragma once
// Shells that report their prompts, commands and working folder: four small
// scripts (bash, zsh, fish, PowerShell) that send OSC 133 marks and OSC 7,
// written to the per-user data folder, and the change to a shell's launch
// that makes it load its script without the person editing any start-up file.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.hpp"

namespace rez::shell_integration {

enum class ShellKind { Bash, Zsh, Fish, PowerShell };

// $XDG_DATA_HOME (else ~/.local/share)/shell-integration/v-<12 hex digits
// of the scripts' hash>: a new version of any script lands in a new folder.
std::filesystem::path scripts_dir();
// Writes the four scripts under `dir`, each only when its text differs.
Result<void, std::string> write_scripts(const std::filesystem::path& dir);
// Prepares a shell about to start: its arguments and the child's
// environment (`env`, what the child gets) are changed so that it loads its
// script. None, and nothing changed, for another program, a shell started
// with other arguments, REZ_SHELL_INTEGRATION off, or scripts that could not
// be written (a warning).
std::optional<ShellKind> apply(const std::string& program, std::vector<std::string>& args,
                               std::map<std::string, std::string>& env);

}  // namespace rez::shell_integration
