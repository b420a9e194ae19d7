#pragma once
// Running a preview: the supervising task that starts the project's
// development server in a process group of its own, with none of the
// service's credentials, feeds its output lines into the registry, probes
// the loopback address the output names until it answers, and, when the
// server ends or is told to stop, ends the whole group and records the exit.
// Project code runs here: the group is killed at stop and at service end.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::preview {
class Registry;
}

namespace rez::previews {

struct RunJob {
  std::string key;
  std::vector<std::string> command;  // the program and its arguments
  std::filesystem::path dir;
  std::optional<std::string> url;
};

// The command a preview starts: its argv in its folder, no input, output
// and errors piped, and the service's secrets, machine token and terminal
// credential removed from what it inherits.
Result<launch::Command> preview_command(const RunJob& job);

// Starts the supervising task on the runtime and returns at once.
void start(std::shared_ptr<preview::Registry> registry, RunJob job);

// At service end: every running preview's notice fired and its process
// group killed.
void stop_all(preview::Registry& registry);

}  // namespace rez::previews
