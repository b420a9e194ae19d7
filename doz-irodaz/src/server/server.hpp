#pragma once
// The code-graph service's core: the shared state of one run, the error
// value every refusal is, the request and answer the routes see, and the
// route table the listener serves. No Asio or Beast here: the transport
// lives in serve.cpp alone.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::sqlite_store {
class GraphStore;
}

namespace rez::zavava_server {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

inline constexpr std::uint64_t kProtocolVersion = 1;
inline constexpr std::uint64_t kBodyLimit = 134217728;  // 128 MiB, every /v1 route
inline constexpr std::string_view kServiceName = "doz-irodaz";
inline constexpr std::string_view kServiceVersion = "0.1.0";

// Every refusal and failure the service answers: rendered in one place.
struct ApiError {
  std::uint16_t status = 500;
  std::string_view code = "internal";
  std::string message;
  static ApiError internal(std::string message) { return {500, "internal", std::move(message)}; }
  static ApiError bad_request(std::string message) { return {400, "bad_request", std::move(message)}; }
  // ApiError { status: 500, code: "internal", message: "..." }
  std::string debug() const;
};

struct Answer {
  unsigned status = 200;
  std::string content_type;  // empty: none
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

template <class T>
using Outcome = Result<T, ApiError>;

// A JSON answer of a value (compact).
Answer json_answer(const json::Value& v, unsigned status = 200);
// A JSON answer of a record.
template <class R>
Answer record_answer(const R& r, unsigned status = 200) {
  Answer a{status, "application/json", {}, {}};
  a.body.reserve(128);
  json::write_json_to(a.body, r);
  return a;
}
// The error's answer; a 500 is logged and answered with the general sentence.
Answer render(const ApiError& e);
// The protocol header on every answer; "protocol" first in a JSON object.
void stamp_protocol(Answer& a);

struct Request {
  std::string method;  // GET for a HEAD
  bool head = false;
  std::string path, query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> params;  // percent-decoded
  std::optional<std::string> bad_path;                      // the decoding's refusal
  std::string body;
  std::optional<std::string> body_error;  // "Failed to buffer the request body: ..."
  // The first header of that name (ASCII case-insensitive).
  const std::string* header(std::string_view name) const;
  const std::string& param(std::string_view name) const;
};

// One open store of the table.
struct StoreEntry {
  std::optional<std::int64_t> mtime;  // ns since 1970 the service last left
  dev_t dev = 0;
  ino_t ino = 0;
  std::optional<SteadyClock::time_point> last_check;
  std::shared_ptr<sqlite_store::GraphStore> store;
  SteadyClock::time_point last_used;
  // Jobs (and replays) under way on this store: while any runs, the file's
  // time moves with the service's own writes, so only a replaced file
  // (device or inode) counts as another writer's.
  int in_flight = 0;
};

struct ZavavaState {
  fs::path root;
  std::string token;
  SteadyClock::time_point started = SteadyClock::now();
  std::function<void()> stop_notifier;  // set by the server before it serves
  std::mutex stores_mu;
  std::map<std::string, StoreEntry, std::less<>> stores;
  std::mutex stamps_mu;
  std::map<std::string, std::string, std::less<>> replay_stamps;
};

std::shared_ptr<ZavavaState> new_state(fs::path root, std::string token);

using Handler = std::function<Answer(const std::shared_ptr<ZavavaState>&, Request&)>;
struct Route {
  std::string_view method;  // GET (HEAD too) or POST
  std::string path;         // full, ":name" segments are parameters
  Handler handler;
  bool guarded = true;   // the /v1 routes
  bool blocking = true;  // run on the blocking pool
};

// The path's route and its decoded parameters; when none matches, whether
// some route has this path (and then its methods for Allow).
struct RouteMatch {
  const Route* route = nullptr;
  std::vector<std::string_view> allow;
  bool path_known = false;
};
RouteMatch match_route(const std::vector<Route>& table, std::string_view method, std::string_view path,
                       Request& into);

// The guard's refusal of a request, or none to let it through.
std::optional<ApiError> guard(const ZavavaState& s, const Request& r);
// The guard's Host check alone (also /health's): a missing Host, or one that
// is not a loopback name, is refused with "host_refused".
std::optional<ApiError> host_refusal(const Request& r);
bool is_loopback_host(std::string_view host);
// The unknown path and wrong method answers.
ApiError not_found();
ApiError method_not_allowed();

// /health and /v1/shutdown.
Answer health(ZavavaState& s);
Answer shutdown_handler(ZavavaState& s);
// Those two, the table's own rows.
std::vector<Route> core_routes();

// The refusal of a body not received whole or not sent as JSON; none for a
// JSON body.
std::optional<ApiError> body_refusal(const Request& r);
// The body as one JSON value: its content type, receipt and syntax checked.
Outcome<json::Value> body_value(const Request& r);

}  // namespace rez::zavava_server
