#pragma once
// Children for the asynchronous runtime: the same start as
// spawn_in_job_blocking, with the pipes and the end of the child as Asio
// objects, so that waiting holds no thread. Include only where needed:
// this header brings in Asio.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <optional>

#include "proc/launch/spawn.hpp"

namespace rez::launch {

class AsyncChild {
 public:
  AsyncChild(boost::asio::any_io_executor ex, Child child);
  AsyncChild(AsyncChild&&) = default;
  AsyncChild& operator=(AsyncChild&&) = default;

  pid_t pid() const { return child_.pid(); }
  // The piped standard streams; empty when not piped.
  std::optional<boost::asio::posix::stream_descriptor>& stdin_pipe() { return in_; }
  std::optional<boost::asio::posix::stream_descriptor>& stdout_pipe() { return out_; }
  std::optional<boost::asio::posix::stream_descriptor>& stderr_pipe() { return err_; }

  // Waits for the child's end without holding a thread.
  boost::asio::awaitable<Result<ExitStatus, std::string>> wait();
  Result<std::optional<ExitStatus>, std::string> try_wait() { return child_.try_wait(); }

 private:
  boost::asio::any_io_executor ex_;
  Child child_;
  std::optional<boost::asio::posix::stream_descriptor> in_, out_, err_;
  std::optional<boost::asio::posix::stream_descriptor> exit_;  // a pidfd, readable once the child ended
};

struct AsyncSpawned {
  AsyncChild child;
  JobGuard job;
};

// Starts the command in a new process group for the runtime.
Result<AsyncSpawned, std::string> spawn_in_job(boost::asio::any_io_executor ex, const Command& cmd);

}  // namespace rez::launch
