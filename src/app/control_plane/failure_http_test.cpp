// Handlers that fail, behind kivd's own router, request log and transport on
// a loopback port: every failure is answered 500 and logged, and the service
// goes on answering.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <stdexcept>

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "control/api/adapter.hpp"
#include "app/control_plane/listen.hpp"
#include "control/machine_token/machine_token.hpp"
#include "control/router/router.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime/blocking.hpp"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace rez;

namespace {

// The test puts this same value in MACHINE_TOKEN and the client sends it in x-rez-token, so
// requests get past the token check and reach the failing handlers.
constexpr const char* kToken_failure_http = "failure-test-token";

struct Reply_failure_http {
  unsigned status = 0;
  std::string body;
};

// Sends one blocking request over a new connection with its own io_context, so the client does not
// lean on the service's event loop. Connect and write throw on failure. A failed read is reported
// through ec, and that check matters: a Beast response starts out with status 200, so the status
// alone would not show that nothing arrived.
Reply_failure_http call_failure_http(unsigned short port, bhttp::verb v, const std::string& target) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::string_body> req(v, target, 11);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set("x-rez-token", kToken_failure_http);
  // Sets the framing headers from the body. The POST case has an empty body and so goes out with
  // Content-Length: 0.
  req.prepare_payload();
  bhttp::write(sock, req);
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  boost::system::error_code ec;
  bhttp::read(sock, buf, res, ec);
  EXPECT_FALSE(ec) << target << ": " << ec.message();
  return {res.result_int(), res.body()};
}

// True when the ring holds at least one Error entry equal in source, scope and message. It shows
// that an entry is there, not how many there are.
bool logged(std::string_view source, std::string_view scope, std::string_view message) {
  for (const auto& e : logs::ring_snapshot())
    if (e.source == source && e.scope == scope && e.message == message && e.level == logs::Level::Error) return true;
  return false;
}

namespace {
http::Response store_on_fire(api::Context&) { throw std::runtime_error("the store is on fire"); }
// An int is not a std::exception, so it has no what() to quote. The expected body for this route
// therefore says "an unknown failure".
http::Response throws_a_number(api::Context&) { throw 42; }
}  // namespace

TEST(FailingHandlers, AreAnswered500AndLoggedAndTheServiceGoesOn) {
  rez::testing::TempDir root;
  rez::env::set_process("MACHINE_TOKEN", kToken_failure_http);
  auto st = state::make(root.path());
  auto built = control_plane::build(st);
  ASSERT_TRUE(built) << built.error().message;
  auto& router = *built;
  // A synchronous handler throwing a standard exception and one throwing
  // something else; an asynchronous handler throwing as it starts; one whose
  // own job fails on the pool before it answers.
  api::Routes project(*router, "project", st);
  project.get("/api/projects", &store_on_fire);
  ASSERT_TRUE(project.status()) << project.status().error().message;
  api::Routes bundles(*router, "project_export", st);
  bundles.get("/api/projects/:id/export", &throws_a_number);
  ASSERT_TRUE(bundles.status()) << bundles.status().error().message;
  ASSERT_TRUE(router->set_async_handler("POST", "/api/projects/:id/find",
                                        [](std::shared_ptr<router::Call>, http::Respond) {
                                          throw std::logic_error("the finder broke");
                                        }));
  ASSERT_TRUE(router->set_async_handler("GET", "/api/projects-folder",
                                        [](std::shared_ptr<router::Call>, http::Respond respond) {
                                          // The job throws before it calls respond, so its copy of
                                          // respond is dropped unused. That is why the expected
                                          // body says the handler "ended without an answer" and
                                          // does not quote the exception, which is counted under
                                          // "blocking pool" instead.
                                          runtime::spawn_blocking([respond] {
                                            throw std::runtime_error("the folder job broke");
                                            respond(http::Response::text(200, "never"));
                                          });
                                        }));

  auto& io = runtime::global().io();
  // Port 0 lets the system pick a free port. The acceptor is already listening once constructed,
  // so a client may connect before the listen coroutine first runs.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Read here because the acceptor is moved into listen below.
  const auto port = acceptor.local_endpoint().port();
  auto shutdown = std::make_shared<runtime::Event>();
  auto served = asio::co_spawn(io,
                               control_plane::listen(std::move(acceptor), st,
                                                     router::router_with_layers(router), shutdown),
                               asio::use_future);

  // The log row has the path as it was sent, such as /api/projects/p1/export, while the body names
  // the route's pattern, /api/projects/:id/export.
  struct Case {
    bhttp::verb verb;
    const char* target;
    const char* row;  // the request log's scope
    const char* body;
  } cases[] = {
      {bhttp::verb::get, "/api/projects", "GET /api/projects",
       "the handler of /api/projects failed: the store is on fire"},
      {bhttp::verb::get, "/api/projects/p1/export", "GET /api/projects/p1/export",
       "the handler of /api/projects/:id/export failed: an unknown failure"},
      {bhttp::verb::post, "/api/projects/p1/find", "POST /api/projects/p1/find",
       "the handler of /api/projects/:id/find failed: the finder broke"},
      {bhttp::verb::get, "/api/projects-folder", "GET /api/projects-folder",
       "the handler of /api/projects-folder ended without an answer"},
  };
  // The counter belongs to the whole process, so the test compares against its value before the
  // first request.
  const auto pool_failures = fault::count("blocking pool");
  // The second round repeats every failure, which shows that the first one left the handlers, the
  // pool and the listener working.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      auto r = call_failure_http(port, c.verb, c.target);
      EXPECT_EQ(r.status, 500u) << c.target;
      EXPECT_EQ(r.body, c.body) << c.target;
      // The flush gets up to 5 seconds, and the ring is read only after it has succeeded.
      ASSERT_TRUE(logs::flush(std::chrono::seconds(5)));
      EXPECT_TRUE(logged("http", c.row, std::string("500 ") + c.row)) << c.target;
      // Between failures the service answers as before.
      EXPECT_EQ(call_failure_http(port, bhttp::verb::get, "/api/health").status, 200u) << "after " << c.target;
    }
  }
  // The failures themselves are in the log once each, and counted.
  EXPECT_TRUE(logged("service", "handler", "caught: the store is on fire"));
  // One request per round goes to /api/projects-folder, so two rounds add exactly 2.
  EXPECT_EQ(fault::count("blocking pool"), pool_failures + 2);
  // Four failing cases in two rounds make 8. No earlier value was taken for this counter, so other
  // tests in the process may have raised it and the check is a lower bound.
  EXPECT_GE(fault::count("handler"), 8u);

  shutdown->set();
  // The wait is bounded so that a listener that does not stop fails the test here instead of
  // blocking in get(), which would also rethrow an exception from the coroutine.
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(served.get());
  rez::env::unset_process("MACHINE_TOKEN");
}

}  // namespace
