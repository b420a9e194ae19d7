// The application-graph routes under /v1/projects/:id/app.
#include "app_ops/app_ops.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "server/stores.hpp"
#include "zid/app_generations/app_generations.hpp"
#include "zid/app_graph/app_graph.hpp"
#include "zid/authored/authored.hpp"

namespace rez::app_ops {

namespace {

using zavava_server::Answer;
using zavava_server::ApiError;
using zavava_server::Outcome;
using zavava_server::Request;
using zavava_server::Route;
using zavava_server::ZavavaState;
using StatePtr = std::shared_ptr<ZavavaState>;

// A store error's status held to 100..500: below 100 is 400, 500 and more
// is 500 internal.
ApiError routes_clamped(const app_graph::ApiError& e) {
  if (e.status >= 500) return ApiError::internal(e.message);
  return ApiError{static_cast<std::uint16_t>(e.status < 100 ? 400 : e.status), e.code, e.message};
}

// The write frame: actor, machine scope, project folder, store, then the
// write under the store's lock.
template <class F>
Outcome<json::Value> routes_write(ZavavaState& s, const std::string& id, const std::optional<std::string>& actor,
                                  F&& write) {
  if (actor) {
    auto ok = authored::check_actor(actor);
    if (!ok) return fail_with(ApiError{400, ok.error().code, ok.error().message});
  }
  if (id == zavava_server::kMachineScope)
    return fail_with(ApiError::bad_request("an Application lives in a project: the machine scope has none"));
  auto store = zavava_server::store_for_write(s, id);
  if (!store) return fail_with(store.error());
  auto r = (*store)->with_conn([&](sqlite::Conn& c) { return write(c); });
  if (!r) return fail_with(routes_clamped(r.error()));
  return std::move(*r);
}

// The read frame: the project's store (none made), the view under its lock.
template <class F>
Outcome<json::Value> routes_read(ZavavaState& s, const std::string& id, F&& view) {
  auto store = zavava_server::read_store(s, id);
  if (!store) return fail_with(store.error());
  auto r = (*store)->with_conn([&](sqlite::Conn& c) { return view(c); });
  if (!r) return fail_with(routes_clamped(r.error()));
  return std::move(*r);
}

Answer routes_put_generation(const StatePtr& s, Request& req) {
  if (req.body_error) return zavava_server::render(ApiError::bad_request(*req.body_error));
  auto in = json::read<app_graph::GenerationInput>(req.body);
  if (!in) return zavava_server::render(ApiError::bad_request("the body is not a generation: " + in.error().text()));
  if (in->actor && text::trim(*in->actor).empty()) in->actor.reset();
  if (in->actor && in->actor->size() > 120)
    return zavava_server::render(ApiError::bad_request("actor is at most 120 characters"));
  const std::string id = req.param("id");
  return zavava_server::run_job(*s, [&]() -> Outcome<Answer> {
    auto r = routes_write(*s, id, in->actor, [&](sqlite::Conn& c) -> app_graph::Answer<json::Value> {
      auto w = app_graph::write_generation(c, *in);
      if (!w) return fail_with(std::move(w.error()));
      return app_graph::write_answer(w->first, w->second);
    });
    if (!r) return fail_with(r.error());
    return zavava_server::json_answer(*r);
  });
}

Answer routes_generations(const StatePtr& s, Request& req) {
  const std::string id = req.param("id");
  return zavava_server::run_job(*s, [&]() -> Outcome<Answer> {
    auto r = routes_read(*s, id, [](sqlite::Conn& c) { return app_generations::list_generations(c); });
    if (!r) return fail_with(r.error());
    return zavava_server::json_answer(*r);
  });
}

}  // namespace

std::vector<Route> routes() {
  const std::string p = "/v1/projects/:id/app";
  std::vector<Route> out;
  out.push_back({"POST", p + "/generation", &routes_put_generation});
  out.push_back({"GET", p + "/generations", &routes_generations});
  return out;
}

}  // namespace rez::app_ops
