#pragma once
// How orchestration operations reach their registry. The registry
// (orchestrations, their nodes, edges, members, runs, dispatches and event
// log) is kept by the agent daemon; the service keeps none of it. Each
// route turns its request into one named operation with a JSON argument
// object and hands it to the backend; the registry's result is the route's
// answer unchanged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "local/zuzaro/zuzaro.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "net/http/http.hpp"

namespace rez::orchestrations {

using CallError = zuzaro::CallError;

// The replaceable way to the registry: one blocking operation, called from
// the blocking pool, from several threads at once.
class OrchBackend {
 public:
  virtual ~OrchBackend() = default;
  virtual Result<json::Value, CallError> call(std::string_view op, const json::Value& args,
                                              std::chrono::milliseconds within) const = 0;
};

// The agent daemon's client (the default backend); it holds nothing.
class ZuzaroRpc final : public OrchBackend {
 public:
  Result<json::Value, CallError> call(std::string_view op, const json::Value& args,
                                      std::chrono::milliseconds within) const override;
};

// The backend slot, one per process: a shared handle behind a
// reader-writer lock, cloned for each call and never held during one.
// Filled with ZuzaroRpc; a test puts its own in (null puts ZuzaroRpc back).
std::shared_ptr<const OrchBackend> backend();
void set_backend(std::shared_ptr<const OrchBackend> b);

// 503 hint of every forwarded route while the daemon is down.
inline constexpr std::string_view kStartHint = "start it: rez zuzaro service start (or the Agent section's button)";
inline constexpr std::string_view kDownPrefix =
    "the orchestrations are kept by the agent daemon, and it is not answering: ";

// {"error": sentence} with the status.
http::Response error_json(std::uint16_t status, std::string_view sentence);

// The registry's refusal as a route's answer: its status when it is 100 to
// 999, else 502, with its sentence.
http::Response refusal_json(const CallError& refused);

// The operation through the backend (up to the daemon client's 20 s), as
// the route's answer: the result with 200; unreachable: 503 with `error`
// (kDownPrefix and the reason) and `hint`; refused: its status when it is
// 100 to 999, else 502, with its sentence; a backend that throws: 500.
// Blocking: called by the handlers on the blocking pool.
http::Response forward(std::string_view op, json::Value args);

// The same with no thread waiting on the daemon: `done` is called once with
// the answer, on the runtime's I/O threads. The daemon's client runs there
// itself; a backend a test put in is called on the blocking pool.
void forward_async(std::string_view op, json::Value args, std::function<void(http::Response)> done);

// A registry read for the service's own use: the result, or the status and
// sentence of the failure (unreachable: 503 and the reason without the
// routes' prefix; no answer within `within`: 503 "the agent daemon did not
// answer in time"; refused: its status as it came; a backend that throws:
// 500). Blocking, from the blocking pool. The 1.5 s default is the bound of
// the briefs and rosters that must not wait on a silent daemon.
struct ValueError {
  std::uint16_t status = 500;
  std::string message;
  bool unreachable = false;  // the daemon gave no answer (status 503)
};
inline constexpr std::chrono::milliseconds kReadLimit{1500};
Result<json::Value, ValueError> call_value(std::string_view op, json::Value args,
                                           std::chrono::milliseconds within = kReadLimit);

}  // namespace rez::orchestrations
