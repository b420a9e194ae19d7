#include "proc/launch/async.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>

namespace rez::launch {

namespace asio = boost::asio;

AsyncChild::AsyncChild(asio::any_io_executor ex, Child child) : ex_(ex), child_(std::move(child)) {
  auto wrap = [&](int fd, std::optional<asio::posix::stream_descriptor>& slot) {
    if (fd >= 0) slot.emplace(ex_, fd);
  };
  wrap(child_.take_stdin(), in_);
  wrap(child_.take_stdout(), out_);
  wrap(child_.take_stderr(), err_);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child_.pid(), 0));
  if (pidfd >= 0) exit_.emplace(ex_, pidfd);
}

asio::awaitable<Result<ExitStatus, std::string>> AsyncChild::wait() {
  in_.reset();
  // A wait that was cancelled (a race it lost) looks once more without
  // blocking: an I/O thread is never held until the child ends.
  auto cancelled = [this]() -> Result<ExitStatus, std::string> {
    auto st = child_.try_wait();
    if (!st) return std::unexpected(st.error());
    if (*st) return **st;
    return std::unexpected("the wait for process " + std::to_string(child_.pid()) + " was cancelled");
  };
  if (exit_) {
    boost::system::error_code ec;
    co_await exit_->async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return cancelled();
    // Readable means ended; the wait below does not block then.
    co_return child_.wait();
  }
  // Without a pidfd: look again every few milliseconds.
  asio::steady_timer timer(ex_);
  while (true) {
    auto st = child_.try_wait();
    if (!st) co_return std::unexpected(st.error());
    if (*st) co_return **st;
    timer.expires_after(std::chrono::milliseconds(20));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return cancelled();
  }
}

Result<AsyncSpawned, std::string> spawn_in_job(asio::any_io_executor ex, const Command& cmd) {
  auto s = spawn_in_job_blocking(cmd);
  if (!s) return std::unexpected(s.error());
  return AsyncSpawned{AsyncChild(ex, std::move(s->child)), std::move(s->job)};
}

}  // namespace rez::launch
