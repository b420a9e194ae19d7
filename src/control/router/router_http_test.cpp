// The router behind the real HTTP transport, on a loopback port of its own.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/clock/clock.hpp"
#include "net/http_server/http_server.hpp"
#include "control/router/router.hpp"
#include "service/runtime/runtime.hpp"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace rez::router {
namespace {

constexpr const char* kToken_router_http = "http-test-token";

// Owns a running server for one test. Members are destroyed in reverse order, so rt, which both
// the server's coroutine and the handlers run on, goes last. post_blocking keeps a pointer to this
// object, which must therefore stay where it was built.
struct Server {
  runtime::Runtime rt{2};
  std::shared_ptr<http_server::Server> server;
  std::future<std::string> done;
  unsigned short port = 0;

  Server() {
    Options opt;
    opt.post_blocking = [this](std::function<void()> f) { rt.pool().post(std::move(f)); };
    opt.gate.machine_token = [] { return std::optional<std::string>(kToken_router_http); };
    auto r = Router::build(std::move(opt));
    EXPECT_TRUE(r);
    auto router = *r;
    (void)router->set_handler("GET", "/api/health", [](Call&) { return http::Response::json_text(200, "{}"); });
    (void)router->set_handler("PUT", "/api/projects/:id/repo/file", [](Call& c) {
      return http::Response::text(200, std::to_string(c.request.body.size()));
    });
    // Port 0 lets the system choose a free port. The acceptor already listens once constructed, so
    // a client may connect before run() starts accepting; the port is read here because the
    // acceptor is moved away below.
    tcp::acceptor a(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
    server = http_server::Server::create(std::move(a), make_service(router));
    done = asio::co_spawn(rt.io(), server->run(), asio::use_future);
  }
  ~Server() {
    // The order matters: wait() returns once the run() coroutine has ended, which shutdown()
    // brings about, and rt must not be torn down under it. wait() also leaves an exception from
    // run() in the future, where get() would throw it out of a destructor.
    server->shutdown();
    done.wait();
  }
};

bhttp::response<bhttp::string_body> call(unsigned short port, bhttp::verb v, const std::string& target,
                                         std::vector<std::pair<std::string, std::string>> headers = {},
                                         std::string body = "") {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::string_body> req(v, target, 11);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  // set replaces a field of the same name, so a caller's Host entry would stand in for the
  // loopback one above.
  for (auto& [k, val] : headers) req.set(k, val);
  req.body() = std::move(body);
  req.prepare_payload();
  // The server may answer (413) and close before the whole body is sent.
  boost::system::error_code ec;
  bhttp::write(sock, req, ec);
  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // An answer to HEAD may name a Content-Length and send no body; without skip the parser would
  // wait for those bytes.
  if (v == bhttp::verb::head) parser.skip(true);
  // This overwrites the ec of the write, so a send cut short by an early answer does not fail the
  // test; a failed read does.
  bhttp::read(sock, buf, parser, ec);
  EXPECT_FALSE(ec) << target << ": " << ec.message();
  return parser.release();
}

TEST(RouterOverHttp, TheMainRoads) {
  Server s;
  auto p = s.port;
  // Preflight before the gate.
  auto pre = call(p, bhttp::verb::options, "/api/projects",
                  {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(pre.result_int(), 200);
  EXPECT_EQ(pre["access-control-max-age"], "600");
  // Beast's operator[] gives an empty string for an absent field, so this holds when the foreign
  // origin is granted nothing.
  EXPECT_EQ(pre["access-control-allow-origin"], "");
  // Cross-origin mutation.
  auto evil = call(p, bhttp::verb::post, "/api/projects", {{"Origin", "http://evil.example"}});
  // No token was sent, yet the answer is 403 and not the gate's 401: the origin guard comes first.
  EXPECT_EQ(evil.result_int(), 403);
  EXPECT_EQ(evil.body(), "cross-origin mutation refused");
  EXPECT_EQ(evil[bhttp::field::content_type], "text/plain; charset=utf-8");
  // The gate, the public health route and the doubled prefix.
  auto anon = call(p, bhttp::verb::get, "/api/projects");
  EXPECT_EQ(anon.result_int(), 401);
  EXPECT_EQ(anon.body(), R"({"error":"authentication required"})");
  EXPECT_EQ(call(p, bhttp::verb::get, "/api/health").result_int(), 200);
  auto dbl = call(p, bhttp::verb::get, "/api/api/projects");
  EXPECT_EQ(dbl.result_int(), 404);
  EXPECT_NE(dbl.body().find(R"("code":"doubled_api_prefix")"), std::string::npos);
  // The machine token in both headers; Basic is no bearer.
  EXPECT_EQ(call(p, bhttp::verb::get, "/api/projects", {{"x-rez-token", kToken_router_http}}).result_int(), 501);
  EXPECT_EQ(call(p, bhttp::verb::get, "/api/projects", {{"Authorization", std::string("Bearer ") + kToken_router_http}})
                .result_int(),
            501);
  EXPECT_EQ(call(p, bhttp::verb::get, "/api/projects", {{"Authorization", std::string("Basic ") + kToken_router_http}})
                .result_int(),
            401);
  auto unknown = call(p, bhttp::verb::get, "/api/nowhere", {{"x-rez-token", kToken_router_http}});
  EXPECT_EQ(unknown.result_int(), 404);
  EXPECT_EQ(unknown.body(), "");
  auto wrong = call(p, bhttp::verb::delete_, "/api/projects", {{"x-rez-token", kToken_router_http}});
  EXPECT_EQ(wrong.result_int(), 405);
  EXPECT_EQ(wrong[bhttp::field::allow], "GET,HEAD,POST");
  // Body limits: over the default, and a big body under a bigger route's limit.
  // The transport's 413 still passes the outer layers, so the window can read it.
  auto big = call(p, bhttp::verb::post, "/api/projects", {{"x-rez-token", kToken_router_http}, {"Origin", "rez://localhost"}},
                  std::string(2'200'000, 'x'));
  EXPECT_EQ(big.result_int(), 413);
  EXPECT_EQ(big.body(), "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(big["access-control-allow-origin"], "rez://localhost");
  EXPECT_NE(big[bhttp::field::vary], "");
  // 3,000,000 bytes pass here although 2,200,000 were too many above, so the limit belongs to the
  // route. The handler echoes the size it received, which shows the whole body arrived.
  auto file = call(p, bhttp::verb::put, "/api/projects/p1/repo/file", {{"x-rez-token", kToken_router_http}},
                   std::string(3'000'000, 'x'));
  EXPECT_EQ(file.result_int(), 200);
  EXPECT_EQ(file.body(), "3000000");
  // A foreign Host is refused on the loopback listener.
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p));
  bhttp::request<bhttp::string_body> req(bhttp::verb::get, "/api/health", 11);
  req.set(bhttp::field::host, "attacker.example:" + std::to_string(p));
  bhttp::write(sock, req);
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(sock, buf, res);
  // Health is public and answered 200 above, so the 403 comes from the Host header alone.
  EXPECT_EQ(res.result_int(), 403);
}

TEST(RouterOverHttp, SignedUrlOpensAGetUntilFiveSecondsAfterExpiry) {
  // The clock counts milliseconds and exp counts seconds: this is 1,800,000,000 s, 60 s before
  // exp. It is declared before the server and so outlives it.
  clock::ManualClock clk(1'800'000'000'000);
  Server s;
  const std::string path = "/api/projects/p1/export";
  const std::int64_t exp = 1'800'000'060;
  std::string url = path + "?exp=" + std::to_string(exp) + "&sig=" + gate::url_signature(kToken_router_http, path, exp);
  EXPECT_EQ(call(s.port, bhttp::verb::get, url).result_int(), 501);
  // Five seconds past exp is 1,800,000,065 s and still opens the route (501, no handler bound);
  // the sixth second gives 401.
  clk.set((exp + 5) * 1000);
  EXPECT_EQ(call(s.port, bhttp::verb::get, url).result_int(), 501);
  clk.set((exp + 6) * 1000);
  EXPECT_EQ(call(s.port, bhttp::verb::get, url).result_int(), 401);
}

}  // namespace
}  // namespace rez::router
