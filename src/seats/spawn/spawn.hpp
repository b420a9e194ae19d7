#pragma once
// An agent program that is a batch script runs through cmd.exe with one
// quoted command line, and cmd.exe cannot carry every argument unchanged.
// The inline values an agent takes (settings, MCP configuration, system
// prompts) then travel in files of the seat's launch folder; any other
// argument cmd.exe would misread is refused with a sentence naming it.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result/result.hpp"

namespace rez::spawn {

// The argument list to start the program with. Not through cmd.exe, or
// every argument carriable: the list unchanged. Otherwise each flag among
// --settings, --mcp-config, --append-system-prompt and --system-prompt
// whose value cmd.exe cannot carry gets that value written to
// <launch_folder>/<flag name>-<position>.<json|md> and is handed on as the
// file flag and the file's path. Fails with the first refusal's sentence;
// files written before it stay.
Result<std::vector<std::string>, std::string> agent_command_line(const std::vector<std::string>& args,
                                                                  const std::filesystem::path& launch_folder,
                                                                  bool through_cmd);

}  // namespace rez::spawn
