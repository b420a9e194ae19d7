#pragma once
// The task that carries one command-block run to its end: the probe, the
// command under its time limit with its output streamed into the run, the
// outcome and the block's verdict. Brings in Asio: include only where a run
// is started.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "service/exec/exec.hpp"
#include "service/runs/runs.hpp"

namespace rez::exec {

// Never fails: every failure ends in the run's outcome.
boost::asio::awaitable<void> run_block(std::shared_ptr<runs::Registry> registry, std::string run_id, RunJob job,
                                       SetVerdict set_verdict);

// Starts run_block as a task of its own and lets it go.
void start_run_block(boost::asio::any_io_executor ex, std::shared_ptr<runs::Registry> registry, std::string run_id,
                     RunJob job, SetVerdict set_verdict);

// Starts a run of a command block given as its JSON object ("run",
// "skipIf", "cwd", "timeoutMs") in the project's folder. A run of the same
// block still running is answered instead and nothing starts. Refused: a
// block without a command, or a `cwd` outside the project.
Result<runs::BlockRun, std::string> start_block(boost::asio::any_io_executor ex,
                                               std::shared_ptr<runs::Registry> registry,
                                               const std::string& project_id,
                                               const std::filesystem::path& project_dir,
                                               const std::string& block_id, const json::Value& block,
                                               SetVerdict set_verdict);

}  // namespace rez::exec
