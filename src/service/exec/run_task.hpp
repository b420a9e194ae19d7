#pragma once
// The task that carries one command-block run to its end, for code that
// awaits it or picks its executor. Brings in Asio: include only there.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "service/exec/run_block.hpp"

namespace rez::exec {

// Never fails: every failure ends in the run's outcome.
boost::asio::awaitable<void> run_block(std::shared_ptr<runs::Registry> registry, std::string run_id, RunJob job,
                                       SetVerdict set_verdict);

// start_run_block and start_block on the given executor.
void start_run_block(boost::asio::any_io_executor ex, std::shared_ptr<runs::Registry> registry, std::string run_id,
                     RunJob job, SetVerdict set_verdict);
Result<runs::BlockRun, std::string> start_block(boost::asio::any_io_executor ex,
                                               std::shared_ptr<runs::Registry> registry,
                                               const std::string& project_id,
                                               const std::filesystem::path& project_dir,
                                               const std::string& block_id, const json::Value& block,
                                               SetVerdict set_verdict);

}  // namespace rez::exec
