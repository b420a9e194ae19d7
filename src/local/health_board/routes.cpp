/*
 * Serves the services health request by building the board away from the request and waiting for
 * it under a time limit. The handler copies what it needs from the query, posts a job that fills a
 * shared Later, and returns the board, a 500 when building throws, or a 504 when the limit passes
 * first. The limit is an atomic, so it can be changed while requests run.
 */
#include "local/health_board/routes.hpp"

#include <atomic>
#include <chrono>
#include <memory>

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "local/health_board/health_board.hpp"

namespace rez::health_board {
namespace {

std::atomic<std::int64_t> g_limit_ms{20000};

using Reply = Result<json::Value, api::ApiError>;

// The board is built on the blocking pool; the request waits for it, holding
// no thread, at most the limit. A board that comes later is dropped: the
// job runs to its end by itself.
api::Async<Reply> services_route(api::Context& cx, const ServicesHealthQuery& q) {
  // Just the exact text "1" asks for a fresh reading; "true" or an empty value does not.
  const bool fresh = q.fresh && *q.fresh == "1";
  const std::optional<std::string> project = q.project;
  std::shared_ptr<state::ControlPlaneState> st = cx.shared_state();
  api::Later<Reply> later;
  // The job can outlive the request after a timeout, so it captures copies, and its shared pointer
  // keeps the state alive.
  api::post_carried([later, st, project, fresh] {
    // Each path out of the job gives a reply; without one the request would wait out the whole
    // limit.
    try {
      later.give(Reply(build_in_default_format(*st, project, fresh)));
    } catch (const std::exception& e) {
      later.give(Reply(std::unexpect, api::ApiError{500, std::string("checking the services failed: ") + e.what()}));
    } catch (...) {
      later.give(Reply(std::unexpect, api::ApiError{500, "checking the services failed"}));
    }
  });
  auto got = co_await later.wait(std::chrono::milliseconds(g_limit_ms.load()));
  if (!got)
    co_return std::unexpected(api::ApiError{504,
                                            "checking the services took over 20 s: the vault (a keyring waiting to "
                                            "be unlocked) or Docker does not answer"});
  co_return std::move(*got);
}

}  // namespace

const json::Record<ServicesHealthQuery>& ServicesHealthQuery::json_record() {
  static const auto r = json::record<ServicesHealthQuery>("ServicesHealthQuery",
                                                          json::field("project", &ServicesHealthQuery::project),
                                                          json::field("fresh", &ServicesHealthQuery::fresh));
  return r;
}

void set_route_limit(std::chrono::milliseconds limit) { g_limit_ms.store(limit.count()); }

void router(api::Routes& routes) { routes.get("/api/health/services", &services_route); }

}  // namespace rez::health_board

REZ_QUERY_RECORD(rez::health_board::ServicesHealthQuery);
