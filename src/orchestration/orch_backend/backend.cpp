/*
 * Carries registry operations to the backend in the slot and turns each outcome into an HTTP
 * answer or a plain value. The blocking paths go through one guarded call that catches whatever
 * the backend throws, so an outcome has two layers: the outer one says whether the call itself
 * broke, the inner one what the registry answered. The asynchronous path lets the daemon's client
 * run without a waiting thread and uses the same mapping to an answer.
 */
#include "orchestration/orch_backend/backend.hpp"

#include <exception>
#include <mutex>
#include <shared_mutex>

#include "base/json/write.hpp"
#include "service/runtime/runtime.hpp"
#include "service/runtime/timer.hpp"
#include "control/errors/errors.hpp"

namespace rez::orchestrations {

namespace {

// The slot starts filled and set_backend replaces null, so a reader gets a usable handle.
struct BackendSlot {
  std::shared_mutex lock;
  std::shared_ptr<const OrchBackend> backend = std::make_shared<const ZuzaroRpc>();
};

BackendSlot& slot() {
  static BackendSlot s;
  return s;
}

// The backend's outcome, or the text of what it threw.
Result<Result<json::Value, CallError>, std::string> backend_call(std::string_view op, const json::Value& args,
                                                                 std::chrono::milliseconds within) {
  // The shared handle keeps this backend alive until the call returns, even if set_backend swaps
  // the slot meanwhile.
  auto b = backend();
  try {
    return b->call(op, args, within);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the blocking job panicked: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("the blocking job panicked"));
  }
}

}  // namespace

Result<json::Value, CallError> ZuzaroRpc::call(std::string_view op, const json::Value& args,
                                               std::chrono::milliseconds within) const {
  return zuzaro::orch_call(op, args, within);
}

std::shared_ptr<const OrchBackend> backend() {
  std::shared_lock lk(slot().lock);
  return slot().backend;
}

void set_backend(std::shared_ptr<const OrchBackend> b) {
  // Done before the lock is taken, so readers do not wait for the allocation.
  if (!b) b = std::make_shared<const ZuzaroRpc>();
  std::unique_lock lk(slot().lock);
  slot().backend = std::move(b);
}

http::Response error_json(std::uint16_t status, std::string_view sentence) {
  return api::error_reply(status, std::string(sentence));
}

namespace {

// The operation's outcome as the forwarded routes answer it.
http::Response orch_forward_answer(const Result<Result<json::Value, CallError>, std::string>& got) {
  // The layers are read from the outside in: a broken call is 500, then comes a result, then the
  // registry's own error.
  if (!got) return error_json(500, got.error());
  if (*got) return http::Response::json_text(200, json::write(**got));
  const CallError& e = got->error();
  if (e.unreachable()) {
    json::Object o;
    o.push_back("error", std::string(kDownPrefix) + e.message);
    o.push_back("hint", std::string(kStartHint));
    return http::Response::json_text(503, json::write(json::Value(std::move(o))));
  }
  return refusal_json(e);
}

}  // namespace

http::Response forward(std::string_view op, json::Value args) {
  return orch_forward_answer(backend_call(op, args, zuzaro::kRequestLimit));
}

void forward_async(std::string_view op, json::Value args, std::function<void(http::Response)> done) {
  auto b = backend();
  // The type decides the path: another backend has a blocking call alone, which must not hold up
  // the I/O threads.
  if (dynamic_cast<const ZuzaroRpc*>(b.get())) {
    zuzaro::orch_call_async(op, args, zuzaro::kRequestLimit, [done = std::move(done)](Result<json::Value, CallError> r) {
      // The plain outcome is wrapped as an unbroken call so that both paths share one mapping.
      done(orch_forward_answer(Result<Result<json::Value, CallError>, std::string>(std::move(r))));
    });
    return;
  }
  // The job runs after this function has returned, so it owns a copy of the operation name; the
  // view could dangle by then.
  runtime::global().pool().post([op = std::string(op), args = std::move(args), done = std::move(done)] {
    auto answer = orch_forward_answer(backend_call(op, args, zuzaro::kRequestLimit));
    // Back from the pool to the runtime, where `done` is promised to run.
    runtime::post([answer = std::move(answer), done] { done(answer); });
  });
}

http::Response refusal_json(const CallError& refused) {
  return error_json(refused.status >= 100 && refused.status <= 999 ? refused.status : 502, refused.message);
}

Result<json::Value, ValueError> call_value(std::string_view op, json::Value args, std::chrono::milliseconds within) {
  auto got = backend_call(op, args, within);
  if (!got) return std::unexpected(ValueError{500, got.error()});
  if (*got) return std::move(**got);
  const CallError& e = got->error();
  if (e.unreachable())
    return std::unexpected(ValueError{503, e.timed_out ? "the agent daemon did not answer in time" : e.message, true});
  // Unlike refusal_json, the status is not limited: a refusal with 0 or 1200 reaches the caller
  // with that number.
  return std::unexpected(ValueError{e.status, e.message});
}

}  // namespace rez::orchestrations
