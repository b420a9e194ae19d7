#pragma once
// A call waited for at most a limit, on a thread of the process's own: for
// work that may hang on something outside (a file on a stuck mount, a
// program that does not answer) while its caller must go on. A hung call
// keeps its thread until it ends; `running` counts such threads, and past
// `cap` of them no new one starts.
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "service/runtime_threads/threads.hpp"

namespace rez::runtime_threads {

// The value of `body`, or nothing when it did not come within `within`,
// when `cap` threads of `running` are already at work, when no thread could
// start or when body threw.
template <class T>
std::optional<T> call_within(const std::string& name, std::atomic<int>& running, int cap,
                             std::chrono::milliseconds within, std::move_only_function<T()> body) {
  if (running.fetch_add(1) >= cap) {
    running.fetch_sub(1);
    return std::nullopt;
  }
  auto answer = std::make_shared<std::promise<T>>();
  auto waiting = answer->get_future();
  try {
    start_thread(name, [answer, &running, body = std::move(body)]() mutable {
      try {
        answer->set_value(body());
      } catch (...) {
        answer->set_exception(std::current_exception());
      }
      running.fetch_sub(1);
    });
  } catch (const std::system_error&) {
    running.fetch_sub(1);
    return std::nullopt;
  }
  if (waiting.wait_for(within) != std::future_status::ready) return std::nullopt;
  try {
    return waiting.get();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace rez::runtime_threads
