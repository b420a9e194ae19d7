#include "kg/graph_api/routes.hpp"

#include <atomic>
#include <coroutine>
#include <exception>

#include "base/json/body.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/state/state.hpp"
#include "kg/graph_api/errors.hpp"
#include "kg/graph_api/queries.hpp"
#include "kg/graph_api/write_actor.hpp"
#include "kg/zavava_client/calls.hpp"
#include "project/project_store/project.hpp"
#include "service/runtime/permits.hpp"
#include "service/runtime/runtime.hpp"
#include "service/runtime/timer.hpp"

namespace rez::graph_api {

namespace {

constexpr const char* kNoService =
    "the graph daemon is not running: the graph's own reads and writes need it (doz_irodaz_service can start it)";

// The project, then the graph service of the root for this request.
Result<zavava_client::Service, api::Failure> graph_service(api::Context& cx, const std::string& id) {
  // Only whether the project is there, with the sentences of the project
  // lookup (the store's own failure, or "no such project: {id}"): the graph
  // lives in the service, so the project's document is not read.
  auto there = project::exists(cx.state().root, id);
  if (!there) return std::unexpected(classify_error_text(std::move(there.error().message)));
  if (!*there) return std::unexpected(classify_error_text("no such project: " + id));
  auto svc = zavava_client::service_for(cx.state().root);
  if (!svc) return std::unexpected(error_reply(503, "zavava_unavailable", kNoService));
  return std::move(*svc);
}

Result<json::Value, api::Failure> graph_body(api::Context& cx) {
  const auto& req = cx.request();
  auto body = json::read_body<json::Value>(req.headers.get("content-type"), req.body);
  if (!body) return std::unexpected(api::Failure(api::from_body(std::move(body.error()))));
  return std::move(*body);
}

Result<json::Value, api::Failure> graph_forwarded(Result<json::Value, zavava_client::CallError> got) {
  if (!got) return std::unexpected(forward_service_error(got.error()));
  return std::move(*got);
}

Result<json::Value, api::Failure> get_node(api::Context& cx, const NodeLinksQuery& q, const api::Param<"id">& id) {
  std::string node(text::trim(q.id));
  if (node.empty())
    return std::unexpected(error_reply(400, "bad_request", "'id' is required: the node to open, like task:50.61-T15"));
  auto svc = graph_service(cx, id.value);
  if (!svc) return std::unexpected(std::move(svc.error()));
  std::vector<std::string> rels;
  if (q.rel) {
    std::string_view rest = *q.rel;
    while (true) {
      auto at = rest.find(',');
      std::string_view item = text::trim(rest.substr(0, at));
      if (!item.empty()) rels.emplace_back(item);
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
  }
  return graph_forwarded(zavava_client::neighbours(*svc, id.value, node, q.dir, rels, q.limit));
}

using Written = Result<json::Value, api::Failure>;

Written write_answer(Result<json::Value, zavava_client::CallError> got) {
  if (!got) return std::unexpected(forward_service_error(zavava_client::error_record(std::move(got.error()))));
  return std::move(*got);
}

// co_await of a graph write: the project, the service's files and the body
// are looked at on the blocking pool, which sends the request; the answer
// is awaited with no thread held and the handler goes on on the I/O thread
// it came on (on the executor when it ended on the pool).
struct GraphWriteSent {
  api::Context& cx;
  std::string project, who;
  std::string_view op;
  std::optional<Written> out;
  std::coroutine_handle<> waiter;
  std::atomic<int> state{0};  // 1: suspended, 2: answered

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    waiter = h;
    static const runtime::Site site = runtime::Site::here();
    runtime::run_pooled(site, [this](runtime::Permits permits) {
      api::post_carried([this, held = std::make_shared<runtime::Permits>(std::move(permits))] {
        try {
          send();
        } catch (const std::exception& e) {
          give(std::unexpected(api::Failure(api::internal_error(std::string("the graph write failed: ") + e.what()))));
        }
      });
    });
    return state.exchange(1) != 2;  // answered already: go on at once
  }
  Written await_resume() { return std::move(*out); }

  void send() {
    auto svc = graph_service(cx, project);
    if (!svc) return give(std::unexpected(std::move(svc.error())));
    auto body = graph_body(cx);
    if (!body) return give(std::unexpected(std::move(body.error())));
    zavava_client::graph_write_async(*svc, project, op, who, *body,
                                     [this](Result<json::Value, zavava_client::CallError> got) {
                                       give(write_answer(std::move(got)));
                                     });
  }
  void give(Written r) {
    out.emplace(std::move(r));
    if (state.exchange(2) != 1) return;
    if (runtime::global().io().get_executor().running_in_this_thread())
      waiter.resume();
    else
      runtime::post([h = waiter] { h.resume(); });
  }
};

template <const char* Op>
api::Async<Written> post_write(api::Context& cx, api::Param<"id"> id) {
  // The verified caller, read where the request was read.
  GraphWriteSent sending{cx, std::move(id.value), request_actor(cx.request().headers), Op};
  Written answer = co_await sending;
  co_return answer;
}

Result<json::Value, api::Failure> post_query(api::Context& cx, const api::Param<"id">& id) {
  auto svc = graph_service(cx, id.value);
  if (!svc) return std::unexpected(std::move(svc.error()));
  auto body = graph_body(cx);
  if (!body) return std::unexpected(std::move(body.error()));
  return graph_forwarded(zavava_client::query(*svc, id.value, *body));
}

constexpr char kNodeOp[] = "node";
constexpr char kRemoveOp[] = "node/remove";
constexpr char kLinkOp[] = "link";
constexpr char kUnlinkOp[] = "unlink";

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/graph/node", &get_node);
  routes.post("/api/projects/:id/graph/node", &post_write<kNodeOp>);
  routes.post("/api/projects/:id/graph/node/remove", &post_write<kRemoveOp>);
  routes.post("/api/projects/:id/graph/link", &post_write<kLinkOp>);
  routes.post("/api/projects/:id/graph/unlink", &post_write<kUnlinkOp>);
  routes.post("/api/projects/:id/graph/query", &post_query);
}

}  // namespace rez::graph_api
