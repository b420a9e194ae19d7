/*
 * Runs the AI gateway's loopback HTTP server and decides which requests go on to a provider. start
 * spawns the listener task once; the task binds a port, publishes its address and serves until the
 * stop event is set, then withdraws the address. For each request, begin checks the head and
 * either answers at once or stores a PendingCall, which finish hands to a worker thread for
 * forward_call. The published address is also what serve_service_calls polls for, so it must be
 * set only after the bind has succeeded.
 */
#include "ai/ai_gateway_routes/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <mutex>
#include <thread>

#include "ai/acp_gateway/adapters.hpp"
#include "ai/acp_gateway/route_for.hpp"
#include "ai/ai_gateway/gateway.hpp"
#include "ai/ai_gateway/tokens.hpp"
#include "ai/ai_gateway/proxy.hpp"
#include "ai/ai_gateway_routes/forward.hpp"
#include "ai/spend_gateway/spend_gateway.hpp"
#include "base/env/env.hpp"
#include "base/fault/fault.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "control/gate/gate.hpp"
#include "net/http_server/http_server.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime/runtime.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::ai_gateway_routes {

using namespace ai_gateway;
using http::Response;

namespace asio = boost::asio;

namespace {

void gateway_log(logs::Level level, const std::string& message) {
  logs::write_entry(level, logs::kServiceSource, "gateway", message);
}

bool loopback_peer(std::string_view ip) { return ip.starts_with("127.") || ip == "::1"; }

std::string preset_ids() {
  std::string out;
  for (const auto& p : presets()) {
    if (!out.empty()) out += ", ";
    out += p.id;
  }
  return out;
}

// The threads the calls run on; an idle one ends after two seconds.
runtime_threads::KeptThreads& call_threads() {
  static auto* kept = new runtime_threads::KeptThreads(runtime_threads::threads(), "gateway-call",
                                                       std::chrono::seconds(2));  // lives as long as the process
  return *kept;
}

class GatewayService final : public http::Service {
 public:
  Begin begin(const http::Request& head) override {
    Begin b;
    PendingCall pending;
    b.answer = check_head(head, &pending);
    // An answer here ends the request without a state or body limit being set; only a call that
    // passed every check gets them.
    if (b.answer) return b;
    b.body_limit = proxy::kBodyLimit;
    // The server carries this as a shared_ptr<void>. finish and refused cast it back unchecked, so
    // the type stored here must stay PendingCall.
    b.state = std::make_shared<PendingCall>(std::move(pending));
    return b;
  }
  void finish(http::Request req, std::shared_ptr<void> state, http::Respond respond) override {
    auto pending = std::static_pointer_cast<PendingCall>(state);
    // Without a checked call there is nothing to forward, so the answer is made again from the
    // head alone.
    if (!pending || !pending->preset) {
      respond(handle_head(req));
      return;
    }
    // Tokens, caps, keys and the upstream call block, the last one for as
    // long as the answer streams: a thread to each call, kept a little
    // while for the next one (a burst of calls leaves none behind).
    auto shared = std::make_shared<http::Respond>(std::move(respond));
    try {
      call_threads().run([req = std::move(req), pending, shared]() mutable {
        // Whatever the call throws is turned into an answer here on the worker. The outer catch
        // covers only the handing over, and the request has already been moved into the lambda by
        // then.
        try {
          forward_call(std::move(req), *pending, *shared);
        } catch (...) {
          (*shared)(error_answer(pending->preset, 500, "api_error", fault::caught("gateway call")));
        }
      });
    } catch (const std::system_error& e) {
      (*shared)(error_answer(pending->preset, 503, "api_error", std::string("no thread for the call: ") + e.what()));
    }
  }
  Response refused(std::shared_ptr<void> state, Response answer) override {
    auto pending = std::static_pointer_cast<PendingCall>(state);
    // Only a body over the limit is reworded, in the preset's own error format so that the client
    // can read it; other refusals pass unchanged.
    if (answer.status != 413 || !pending) return answer;
    return error_answer(pending->preset, 413, "invalid_request_error",
                        "the request body is larger than Rez's gateway passes (64 MB)");
  }
};

// Binds 127.0.0.1 on the first free port of the ten from the chosen one,
// never Rez's own 7420 to 7422.
std::optional<asio::ip::tcp::acceptor> bind_gateway(asio::any_io_executor ex, std::uint16_t first,
                                                    std::string& last_error) {
  // From 65530 the range is cut to 65530 through 65535. The counter is wider than a port so that
  // it can step past 65535 and end the loop; a 16-bit one would wrap to 0.
  const unsigned last = std::min<unsigned>(65535u, static_cast<unsigned>(first) + 9u);
  for (unsigned port = first; port <= last; ++port) {
    // Skipped ports still use up the ten: from 7415 the range ends at 7424 and seven ports are
    // tried.
    if (port >= 7420 && port <= 7422) continue;
    asio::ip::tcp::acceptor a(ex);
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port));
    a.open(ep.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec keeps the first failure. A failed
    // acceptor closes as it leaves the scope, before the next port is tried.
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return a;
    last_error = "127.0.0.1:" + std::to_string(port) + ": " + ec.message();
  }
  return std::nullopt;
}

asio::awaitable<void> listener_task(std::shared_ptr<runtime::Event> stop, Console console) {
  auto ex = co_await asio::this_coro::executor;
  const std::uint16_t first = port();
  std::string last_error = "no port to try";
  auto acceptor = bind_gateway(ex, first, last_error);
  if (!acceptor) {
    gateway_log(logs::Level::Warn, "Rez's gateway found no free port from " + std::to_string(first) + " (" +
                                       last_error + "); ACP and side calls take the next route");
    co_return;
  }
  boost::system::error_code ec;
  // Read from the socket because the bound port may be later than the chosen one, and read now
  // because the acceptor is moved into the server below.
  const auto ep = acceptor->local_endpoint(ec);
  const std::string address = ep.address().to_string() + ":" + std::to_string(ep.port());
  // Callers may connect from here on although run has not begun: the socket already listens, so
  // early connections wait in its queue.
  set_listening_address(address);
  start_settle_thread(stop);
  if (console == Console::Announce) {
    std::printf("[rez] AI gateway listening on http://%s\n", address.c_str());
    std::fflush(stdout);
  }
  gateway_log(logs::Level::Info, "Rez's AI gateway listens on http://" + address + " (loopback only)");
  auto server = http_server::Server::create(std::move(*acceptor), std::make_shared<GatewayService>(),
                                            http::Listener::Loopback, http_server::Limits::from_env());
  if (stop) {
    // The captured server pointer keeps the server alive until the shutdown call.
    auto stopper = [server, stop]() -> asio::awaitable<void> {
      co_await stop->wait();
      server->shutdown();
    };
    // The lambda is passed, not called: co_spawn then keeps the function object, whose captures
    // the coroutine reads after each suspension.
    asio::co_spawn(ex, std::move(stopper), fault::report("gateway stopper"));
  }
  std::string failure = co_await server->run();
  // Withdrawn on a clean stop and on a failure alike, so that nobody is sent to a closed port.
  set_listening_address(std::nullopt);
  if (!failure.empty()) gateway_log(logs::Level::Warn, "Rez's gateway stopped: " + failure);
}

}  // namespace

http::Response error_answer(const GatewayPreset* preset, http::StatusCode status, std::string_view type,
                            std::string_view message) {
  return http::Response::json_text(status, proxy::error_body(preset, status, type, message));
}

// The order matters. The peer and Host come first, so that even the health answer stays on this
// machine; health needs no token; the route comes before the token because a refusal is logged and
// formatted for its preset. A null pending runs the same checks and keeps nothing.
std::optional<http::Response> check_head(const http::Request& head, PendingCall* pending) {
  if (!loopback_peer(head.peer_ip) || !gate::loopback_request(head))
    return error_answer(nullptr, 403, "forbidden", "Rez's gateway answers this machine only");
  if (head.path == "/" || head.path == "/health") {
    json::Array ids;
    for (const auto& p : presets()) ids.push_back(json::Value(std::string(p.id)));
    json::Object o;
    o.push_back("ok", true);
    o.push_back("service", "rez-ai-gateway");
    o.push_back("presets", json::Value(std::move(ids)));
    return http::Response::json_text(200, json::write(json::Value(std::move(o))));
  }
  auto route = route_request_path(head.path);
  if (!route)
    return error_answer(nullptr, 404, "not_found",
                        "Rez's gateway has no route " + head.path + ": use /<preset>/… (" + preset_ids() + ")");
  const GatewayPreset* preset = route->first;
  auto token = proxy::request_key(head.headers.items(), head.query);
  if (!token) {
    const std::string message = "no Rez gateway token: send the kgw_ token Rez gave this agent as its API key";
    proxy::log_refusal(*preset, head.method, head.path, 401, message, std::nullopt);
    return error_answer(preset, 401, "authentication_error", message);
  }
  // The token is looked up from the head, before a byte of the body is
  // read: a client with no live token never has the gateway hold its body.
  // The call's own checks look it up again once the body is in (it may
  // have been revoked meanwhile).
  if (!tokens::lookup(*token)) {
    const std::string message =
        "this Rez gateway token is not valid: it was revoked, rotated at the end of its session, or never issued";
    proxy::log_refusal(*preset, head.method, head.path, 401, message, std::nullopt);
    return error_answer(preset, 401, "authentication_error", message);
  }
  // Written only once every check has passed, so a refused request leaves the caller's PendingCall
  // as it was.
  if (pending) *pending = PendingCall{preset, std::move(route->second), std::move(*token)};
  return std::nullopt;
}

http::Response handle_head(const http::Request& head) {
  // With no place to keep a pending call, a head that passes every check cannot go on and ends in
  // the 500 below.
  if (auto answer = check_head(head, nullptr)) return std::move(*answer);
  return error_answer(nullptr, 500, "api_error", "the call was not read");
}

void start(std::shared_ptr<runtime::Event> stop, Console console) {
  // Tested before the once flag, so a start that is switched off does not use up the single real
  // one.
  if (auto off = env::raw("REZ_GATEWAY"); off && *off == "off") return;
  static std::once_flag once;
  // Only the first call's stop and console count; later calls return without effect.
  std::call_once(once, [&] {
    asio::co_spawn(runtime::global().io(), listener_task(std::move(stop), console), fault::report("gateway listener"));
  });
}

void route_service_calls() {
  // Model calls choose their route as the gateway does: the provider
  // registry's pick for the AI gateway kind.
  acp_gateway::set_gateway_choice([] { return ai_gateway::active_gateway(); });
  acp_gateway::set_gateway_route([](const acp_gateway::ProviderPreset& p, const std::optional<acp_gateway::RouteMeta>& m) {
    AcpOptions o;
    // Filled by position, so the order here must follow that of AcpOptions. Without metadata the
    // options keep their defaults.
    if (m) o = AcpOptions{m->adapter, m->session, m->project, m->orchestration, m->node, m->service};
    return acp_route(p.id, o);
  });
}

std::optional<std::string> serve_service_calls(std::shared_ptr<runtime::Event> stop, std::chrono::milliseconds limit) {
  // Set before the early returns, so the routing is in place even when no listener is started
  // here.
  route_service_calls();
  if (active_gateway() != "builtin") return std::nullopt;
  if (auto off = env::raw("REZ_GATEWAY"); off && *off == "off") return std::nullopt;
  start(std::move(stop), Console::Quiet);
  // The listener binds on the runtime's thread; a bind that finds no port
  // logs its warning and leaves no address, so the wait has its limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looked up before the deadline is tested, so a limit of zero still finds a listener that is
    // already up.
    if (auto a = listening_address()) return a;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    // This blocks the calling thread, so it must not be the runtime's thread, which has to do the
    // bind being waited for.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void start_settle_thread(std::shared_ptr<runtime::Event> stop) {
  static std::once_flag once;
  std::call_once(once, [&] {
    runtime_threads::start_thread("gateway-settle", [stop = std::move(stop)] {
      // The lambda owns its copy of stop, so this reference holds for the whole life of the
      // thread.
      runtime::Event& ends = stop ? *stop : runtime::global().stop_signal();
      // Each minute the ACP turns old enough are settled against the
      // gateway's requests around them.
      while (!ends.wait_blocking(std::chrono::seconds(60))) {
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // A failed settlement is only logged; the loop goes on and tries again after the next
        // wait.
        if (auto settled = spend_gateway::settle(static_cast<std::int64_t>(now)); !settled)
          gateway_log(logs::Level::Warn, "the gateway's requests could not be settled: " + settled.error().message);
      }
    });
  });
}

}  // namespace rez::ai_gateway_routes
