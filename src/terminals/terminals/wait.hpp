#pragma once
// Waiting on a terminal: the request body of POST /api/terminals/:id/wait
// and the settled values it gives, and the exit wait that opening a
// terminal shares.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "control/api/param.hpp"

namespace rez::api {
class Context;
template <class R>
class Async;
}  // namespace rez::api
namespace rez::http {
struct Response;
}

namespace rez::terminals {

struct WaitBody {
  std::optional<std::string> kind;  // "for"
  std::optional<std::string> match;
  bool regex = false;
  bool case_sensitive = false;
  std::optional<std::uint64_t> idle;
  std::optional<std::string> status;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> project;
  static const json::Record<WaitBody>& json_record();
};

// What a body asks for: the kind (for, else match, idle or status by the
// members given, else exit), the time limit (60 s; 1 to 600), the quiet
// period (20 s; 1 to 3600) and the wanted state ("blocked").
struct WaitPlan {
  std::string kind;
  std::chrono::seconds timeout{60};
  std::chrono::seconds idle{20};
  std::string status;
};
WaitPlan plan_wait(const WaitBody& body);

// Waits for the exited event of the terminal's current run (`stable_id`):
// {"outcome":"exited", code, signal, cause, reason, terminal}, or
// {"outcome":"timeout","terminal":{"id"}} when the time runs out.
api::Async<json::Object> wait_exit(std::chrono::seconds timeout, std::string stable_id);
api::Async<http::Response> wait_route(api::Context& cx, const WaitBody& body, api::Param<"id"> path_id);

}  // namespace rez::terminals
