#pragma once
// Starting command-block runs: the probe, the command under its time limit
// with its output streamed into the run, the outcome and the block's
// verdict, carried to the end by a task of the process's runtime. No Asio
// here; run_task.hpp has the task itself for code that awaits it.
#include <filesystem>
#include <memory>
#include <string>

#include "service/exec/exec.hpp"
#include "service/runs/runs.hpp"

namespace rez::exec {

// Starts the run as a task of its own on the process's runtime and lets it
// go. Never fails: every failure ends in the run's outcome.
void start_run_block(std::shared_ptr<runs::Registry> registry, std::string run_id, RunJob job,
                     SetVerdict set_verdict);

// Starts a run of a command block given as its JSON object ("run",
// "skipIf", "cwd", "timeoutMs") in the project's folder. A run of the same
// block still running is answered instead and nothing starts. Refused: a
// block without a command, or a `cwd` outside the project.
Result<runs::BlockRun, std::string> start_block(std::shared_ptr<runs::Registry> registry,
                                               const std::string& project_id,
                                               const std::filesystem::path& project_dir,
                                               const std::string& block_id, const json::Value& block,
                                               SetVerdict set_verdict);

}  // namespace rez::exec
