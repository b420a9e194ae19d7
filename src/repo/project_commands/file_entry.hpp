#pragma once
// A target that names a file of the repository, and maybe an entry inside
// it, as the command that runs it: make, just and task recipes through their
// runners, a JSON or YAML file's script text through bash, a shell script
// itself.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.hpp"

namespace rez::project_commands {

// What a resolved reference runs: a label for the person, the program and
// its arguments, and variables of its own.
struct RunCommand {
  std::string label;
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;
  bool operator==(const RunCommand&) const = default;
};

// The command of `file` (as stored, relative to `repository`) and its
// `entry`; `shell` is the program that runs shell text ("bash" here). The
// runners get the file's name, not its path: they run in its own folder.
Result<RunCommand> file_entry_command(const std::filesystem::path& repository, std::string_view file,
                                      const std::optional<std::string>& entry, std::string_view shell = "bash");

// The string value of `entry` in a JSON or YAML text: a top-level member,
// else one inside "scripts", else inside "commands". A parse failure is its
// message; a missing or non-string entry is nothing.
Result<std::optional<std::string>> entry_text(std::string_view text, bool yaml, std::string_view entry);

// A folder text trimmed, leading "./" and trailing "/" removed, "." when empty;
// and whether a path (both normalised) lies in a folder.
std::string normalize_folder(std::string_view folder);
bool folder_contains(std::string_view path, std::string_view folder);

}  // namespace rez::project_commands
