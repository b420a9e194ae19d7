#pragma once
// The control-plane router: the whole route table in a trie over path
// segments, and the layers every request passes, outermost first: the
// loopback Host check, the origin guard, CORS, the gate, the request log,
// desktop forwarding, the storage-boot guard, (failure hints and the
// repository-status layer, passed through until their owners exist), the
// actor, the route's body limit and its handler.
//
// Handlers come in two kinds: plain synchronous functions run on the
// blocking pool, and awaitable ones that get a Respond callback and may
// answer later without holding a thread (long waits, streams). A route
// whose handler is not built answers 501 "not_implemented".
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/actor/actor.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/gate/gate.hpp"
#include "net/http/http.hpp"
#include "control/routes/table.hpp"

namespace rez::router {

using Params = std::vector<std::pair<std::string, std::string>>;

// What a handler gets: the request with its body, the matched route, the
// path parameters (percent-decoded), the caller's seat and actor, and the
// route's query record when it declares one (decoded before the handler).
struct Call {
  http::Request request;
  std::string pattern;
  Params params;
  std::optional<gate::Seat> seat;
  actor::RequestActor actor;
  std::shared_ptr<void> query;
  std::optional<std::string_view> param(std::string_view name) const;
};

// The query record a route declares: how its query text becomes the record
// (or the failure's text), and how a decoded one is written as JSON.
struct QueryForm {
  std::string_view record;  // the record's name
  Result<std::shared_ptr<void>> (*decode)(std::string_view query) = nullptr;
  std::string (*json)(const void* record) = nullptr;
};

// The answer to a query that does not decode: 400, plain text, kQueryRefused
// and the failure's text.
inline constexpr std::string_view kQueryRefused = "Failed to deserialize query string: ";
http::Response query_refusal(std::string_view why);

// Runs on the blocking pool with the request's actor installed.
using Handler = std::function<http::Response(Call&)>;
// Runs where the request finished reading; must not block. Answers once
// through respond, from any thread, now or later.
using AsyncHandler = std::function<void(std::shared_ptr<Call>, http::Respond)>;
// Taken before a synchronous handler's job is posted: calls `go` once, from
// any thread and without blocking the caller, when the job may run, with
// what the job holds until it ends (its permits). Empty: the job is posted
// at once.
using Admission = std::function<void(std::function<void(std::shared_ptr<void> held)> go)>;
// Looks at a request's head once every layer has let it in, before its
// body is read; an answer refuses it there (the body is never read, and
// the connection closes when a body follows). Runs where the head was
// read: must not block.
using HeadCheck = std::function<std::optional<http::Response>(const http::Request& head)>;

struct RequestLogEntry {
  std::string method;
  std::string path;
  http::StatusCode status = 0;
  std::optional<std::string> error;  // the "error" sentence of a JSON failure
  std::optional<std::string> pattern;  // the route the path matched
  bool verified = false;  // the gate verified a credential of the caller's
};

enum class ProcessMode { Desktop, Headless, Attached };

struct Options {
  // Where synchronous handlers run; empty: paths::post_blocking.
  std::function<void(std::function<void()>)> post_blocking;
  gate::Config gate;
  // One entry per request the request-log layer passes; empty: no log.
  std::function<void(const RequestLogEntry&)> request_log;
  // Which answers the request log keeps, by status: the entry of any other
  // is never made. Unset: every answer's entry goes to request_log.
  bool (*request_log_wants)(http::StatusCode status) = nullptr;
  ProcessMode mode = ProcessMode::Headless;
  // Hands a desktop-only request to the registered window (blocking, run on
  // the pool); none when no live window is registered.
  std::function<std::optional<http::Response>(const http::Request&)> forward_desktop;
  // Whether a live window is registered. Without one the computer's own
  // terminal programs (/api/terminal/external) are started by the service
  // itself instead of being forwarded. Empty: forwarded whenever
  // forward_desktop is set.
  std::function<bool()> desktop_present;
  // While start-up has marked the project storage blocked: its boot report
  // (an object with "error", "storage" and "options"), else none.
  std::function<std::optional<json::Value>()> storage_boot_report;
  // Rewriters of the answers from inside the actor layer (the failure-hint
  // layer, then the repository-status layer outside it); each may change the
  // answer. They run where the answer was made. Empty: passed through. A
  // failure (400 and up) comes to them with a body of its own; another
  // answer's body may be shared (http::Response::body_bytes()).
  std::function<void(const http::Request& head, http::Response& answer)> repo_status;
  std::function<void(const http::Request& head, http::Response& answer)> failure_hints;
  // Outside those two: the answer that names a stopped local service
  // becomes the one service-unavailable answer. Empty: passed through.
  std::function<void(http::Response& answer)> service_unavailable;
};

// A route-scoped layer: runs around the handlers of the routes that carry
// it (synchronous handlers only) and may answer instead of them.
using RouteLayer = std::function<http::Response(Call& call, const Handler& next)>;

struct Match;
// One method entry of the table (opaque outside the router).
struct Entry;
// The text of a binding's place ("src/x/routes.cpp:12"), made only when a
// listing asks for it.
using PlaceText = std::string (*)(std::source_location at);

class Router {
 public:
  // Builds the router over the rows (the whole table by default). Fails,
  // naming the path, on the same method twice on a path or a conflicting
  // catch-all.
  static Result<std::shared_ptr<Router>> build(Options options = {},
                                               std::span<const routes::Row> rows = routes::all());
  ~Router();

  // Binds a handler to a registered method and path (the pattern as
  // listed). Call before serving; an unknown route is an error.
  Status set_handler(std::string_view method, std::string_view path, Handler h, Admission admission = {});
  Status set_async_handler(std::string_view method, std::string_view path, AsyncHandler h);
  // Marks a registered method entry as one its module serves later (it keeps
  // its 501 answer), with the work that will serve it; an unknown route is an
  // error.
  Status serve_later(std::string_view method, std::string_view path, std::string_view by);
  // Notes where a registered method entry was bound ("src/x/routes.cpp:12");
  // an unknown route is an error.
  Status set_place(std::string_view method, std::string_view path, std::string where);
  // Declares the query record of a registered method entry: every request
  // of it, served or not yet, is refused with query_refusal when its query
  // does not decode; a served one hands the record to its handler (Call::
  // query). An unknown route is an error.
  Status set_query(std::string_view method, std::string_view path, QueryForm form);
  // Sets the head check of a registered method entry; an unknown route is
  // an error.
  Status set_head_check(std::string_view method, std::string_view path, HeadCheck check);
  // The same settings on a method entry found once: a binding looks its
  // entry up a single time for all of them. `entry` is none when the route
  // or its method entry is not in the table.
  Entry* entry(std::string_view method, std::string_view path) const;
  static std::string_view owner_of(const Entry& e);
  static void set_handler(Entry& e, Handler h, Admission admission = {});
  static void set_async_handler(Entry& e, AsyncHandler h);
  static void serve_later(Entry& e, std::string_view by);
  static void set_place(Entry& e, std::source_location at, PlaceText text);
  static void set_query(Entry& e, QueryForm form);
  static void set_head_check(Entry& e, HeadCheck check);

  // Installs the layer that a module table wraps around some of its routes.
  void set_route_layer(routes::Layer which, RouteLayer layer);

  // The module that owns a method entry of a registered route ("any" for an
  // any-method route), or none when the route has no such entry.
  std::optional<std::string_view> owner_of(std::string_view method, std::string_view path) const;

  // Every method entry with its owning module and whether a handler is bound.
  struct EntryInfo {
    std::string_view method;  // "GET", ..., "any"
    std::string_view path;
    std::string_view owner;
    bool bound = false;
    bool later = false;  // its module serves it later; it answers 501 until then
    std::string_view later_by;  // the work that will serve it, when later
    std::string_view where;     // the file and line that bound it or listed it for later; empty: none
    std::string_view query;     // the name of the query record it declares; empty: none
  };
  std::vector<EntryInfo> entries() const;

  // The route pattern a request path matches, for tests and benchmarks.
  std::optional<std::string> match_pattern(std::string_view path, Params* params = nullptr) const;
  std::size_t route_count() const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  Router();
  std::unique_ptr<Impl> impl_;
};

struct ServiceOptions {
  http::Listener listener = http::Listener::Loopback;
  // Remote listener only: serves paths no route matches, outside every layer.
  Handler remote_fallback;
};

std::shared_ptr<http::Service> make_service(std::shared_ptr<const Router> router, ServiceOptions options = {});

// The two steps under the names the rest of the system uses: the routes of
// the whole table, and the finished service with every layer around them.
inline Result<std::shared_ptr<Router>> build_router(Options options = {}) { return Router::build(std::move(options)); }
inline std::shared_ptr<http::Service> router_with_layers(std::shared_ptr<const Router> router,
                                                         ServiceOptions options = {}) {
  return make_service(std::move(router), std::move(options));
}

// Answers of the layers, for callers that build the same ones.
http::Response needs_desktop();
bool is_desktop_path(std::string_view path);
bool storage_boot_exempt(std::string_view path);

}  // namespace rez::router
