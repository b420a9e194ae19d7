/*
 * Opens the remote listener's socket, runs an HTTP server on it as a coroutine of the global
 * runtime, and records it in the process-wide slot with a callback that shuts it down. A restart
 * copies the installed application factory, stops the running listener, asks the factory for a
 * service and only then binds again. The factory sits in one mutex-guarded slot and has to be
 * installed before the first restart.
 */
#include "bridge/remote/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdio>
#include <mutex>

#include "net/http_server/http_server.hpp"
#include "bridge/remote/routes.hpp"
#include "service/remote_slot/slot.hpp"
#include "service/runtime/runtime.hpp"
#include "base/fault/fault.hpp"

namespace rez::remote {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string address_text(const std::string& ip, bool v6, std::uint16_t port) {
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

Result<std::string, std::string> start_serving(const ServeSettings& settings, std::uint16_t port,
                                               std::shared_ptr<http::Service> service) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(settings.bind, ec);
  if (ec) return std::unexpected("bind address '" + settings.bind + "' is not an IP");
  tcp::endpoint ep(ip, port);
  tcp::acceptor acc(runtime::global().io());
  std::string where = address_text(ip.to_string(), ip.is_v6(), port);
  acc.open(ep.protocol(), ec);
  // Set before bind, which it affects: a restart can take the same port again while old
  // connections linger. Each step runs only while ec is clear, so the first failure is the one
  // reported.
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("bind " + where + ": " + ec.message());
  // Read back from the socket because port 0 lets the system choose one; the address printed,
  // stored and announced is then the real one.
  auto bound = acc.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  std::string addr = address_text(bound.address().to_string(), bound.address().is_v6(), bound.port());

  auto server = http_server::Server::create(std::move(acc), std::move(service), http::Listener::Remote,
                                            http_server::Limits::from_env());
  asio::co_spawn(
      runtime::global().io(),
      [server]() -> asio::awaitable<void> {
        std::string failure = co_await server->run();
        if (!failure.empty()) {
          std::fprintf(stderr, "[remote] listener failed: %s\n", failure.c_str());
          std::fflush(stderr);
        }
      },
      fault::report("remote listener"));
  std::fprintf(stderr, "[remote] serving on http://%s\n", addr.c_str());
  std::fflush(stderr);
  remote_slot::put_listener(remote_slot::RunningListener{addr, [server] { server->shutdown(); }});
  announce_to_directory(settings, bound.port());
  return addr;
}

namespace {
std::mutex& app_lock() {
  static auto* m = new std::mutex();
  return *m;
}
ListenerApp& app_slot() {
  static auto* a = new ListenerApp();
  return *a;
}
}  // namespace

void set_listener_app(ListenerApp app) {
  std::lock_guard lk(app_lock());
  app_slot() = std::move(app);
}

Result<std::string> restart_serving(const ServeSettings& settings) {
  ListenerApp app;
  {
    // Copied out so that the factory runs without the lock; one that called set_listener_app would
    // otherwise deadlock.
    std::lock_guard lk(app_lock());
    app = app_slot();
  }
  // The old listener goes first because the new one may need the same port. A failure after this
  // point does not bring the old one back.
  remote_slot::stop_serving();
  std::shared_ptr<http::Service> service = app ? app() : nullptr;
  if (!service) return std::unexpected(std::string("the serve listener has no application to serve"));
  auto started = start_serving(settings, serve_port(settings), std::move(service));
  if (!started) return std::unexpected(std::move(started.error()));
  return std::move(*started);
}

}  // namespace rez::remote
