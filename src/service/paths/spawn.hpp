#pragma once
// paths::spawn hands one blocking job to the blocking pool and runs it under
// the caller's run context and document format (not its client name), so
// that whatever the job stamps or writes looks as if the caller did it.
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "service/actor_slots/actor_slots.hpp"
#include "base/result/result.hpp"

namespace rez::paths {

// Where blocking jobs go. Set once by the runtime at start-up; until then
// they go to the runtime's blocking pool.
using BlockingPost = std::function<void(std::function<void()>)>;
void set_blocking_pool(BlockingPost post);
void post_blocking(std::function<void()> job);

// Why a job gave no result: it threw, or was never run.
struct JoinError {
  std::string message;
};

// The job's outcome. Dropping the handle detaches the job: it still runs.
template <class R>
class JoinHandle {
 public:
  explicit JoinHandle(std::future<R> f) : f_(std::move(f)) {}
  // Waits for the job; its result, or why there is none.
  Result<R, JoinError> join() {
    try {
      if constexpr (std::is_void_v<R>) {
        f_.get();
        return {};
      } else {
        return f_.get();
      }
    } catch (const std::future_error&) {
      return std::unexpected(JoinError{"the blocking job was cancelled"});
    } catch (const std::exception& e) {
      return std::unexpected(JoinError{std::string("the blocking job panicked: ") + e.what()});
    } catch (...) {
      return std::unexpected(JoinError{"the blocking job panicked"});
    }
  }

 private:
  std::future<R> f_;
};

namespace detail {
// Installs a carried run context and format on the pool thread and puts the
// previous ones back, also when the job throws.
class CarriedScope {
 public:
  CarriedScope(std::optional<actor::RunContext> run, std::uint8_t format)
      : run_(std::exchange(actor::thread_slots::run(), std::move(run))),
        format_(std::exchange(actor::thread_slots::format(), format)) {}
  ~CarriedScope() {
    actor::thread_slots::format() = format_;
    actor::thread_slots::run() = std::move(run_);
  }
  CarriedScope(const CarriedScope&) = delete;
  CarriedScope& operator=(const CarriedScope&) = delete;

 private:
  std::optional<actor::RunContext> run_;
  std::uint8_t format_;
};
}  // namespace detail

template <class F>
auto spawn(F job) -> JoinHandle<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto run = actor::current_run();
  std::uint8_t format = actor::doc_format();
  auto task = std::make_shared<std::packaged_task<R()>>(
      [run = std::move(run), format, job = std::move(job)]() mutable -> R {
        detail::CarriedScope scope(std::move(run), format);
        return job();
      });
  JoinHandle<R> handle(task->get_future());
  post_blocking([task] { (*task)(); });
  return handle;
}

}  // namespace rez::paths
