/*
 * One mutex-guarded table holds the waiters by request id; answering and forgetting both take the
 * entry out under the lock, so a second call for that id finds nothing.
 */
#include "terminals/tab_bridge/answers.hpp"

#include <mutex>
#include <optional>
#include <unordered_map>

namespace rez::tab_bridge {

namespace {

struct Pending {
  std::mutex mu;
  std::unordered_map<std::string, api::Later<json::Value>> by_request;
};
Pending& pending() {
  // Allocated once and not destroyed, so threads still running at exit can use it.
  static auto* p = new Pending();
  return *p;
}

std::optional<api::Later<json::Value>> take(const std::string& request_id) {
  auto& p = pending();
  std::lock_guard hold(p.mu);
  auto it = p.by_request.find(request_id);
  if (it == p.by_request.end()) return std::nullopt;
  auto later = std::move(it->second);
  p.by_request.erase(it);
  return later;
}

}  // namespace

api::Later<json::Value> await_window_answer(const std::string& request_id) {
  api::Later<json::Value> later;
  std::optional<api::Later<json::Value>> replaced;
  {
    auto& p = pending();
    std::lock_guard hold(p.mu);
    auto [it, fresh] = p.by_request.try_emplace(request_id, later);
    if (!fresh) replaced = std::exchange(it->second, later);
  }
  // Ended after the lock is released, so code that runs on the close can call back into this
  // table.
  if (replaced) replaced->close();
  return later;
}

bool answer_window_request(const std::string& request_id, json::Value answer) {
  auto later = take(request_id);
  return later && later->give(std::move(answer));
}

void forget_window_request(const std::string& request_id) { (void)take(request_id); }

}  // namespace rez::tab_bridge
