#include <gtest/gtest.h>

#include "server/server.hpp"

namespace rez::zavava_server {
namespace {

TEST(ZavavaGuard, LoopbackHosts) {
  for (const char* ok : {"127.0.0.1:7481", "localhost", "LocalHost:1", "[::1]:7481", "127.0.0.1:99999999", "[::1]"})
    EXPECT_TRUE(is_loopback_host(ok)) << ok;
  for (const char* no : {"127.0.0.1:", "localhost:http", "::1", "[::1]x", "127.0.0.2", "localhost.", "", "0.0.0.0",
                         "[::1", "localhost:1:2"})
    EXPECT_FALSE(is_loopback_host(no)) << no;
}

TEST(ZavavaGuard, OrderAndTokenForms) {
  ZavavaState s;
  s.token = std::string(64, 'a');
  auto req = [](std::vector<std::pair<std::string, std::string>> h) {
    Request r;
    r.headers = std::move(h);
    return r;
  };
  const std::string bearer = "Bearer " + s.token;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* code;  // nullptr: let through
  } cases[] = {
      {{{"Host", "127.0.0.1"}, {"X-ZID-Edada-Token", s.token}}, nullptr},
      {{{"Host", "localhost"}, {"Authorization", bearer}}, nullptr},
      {{{"Host", "127.0.0.1"}, {"X-ZID-Edada-Token", s.token}, {"Origin", "null"}}, "origin_refused"},
      {{{"Host", "example.com"}}, "host_refused"},
      {{{"X-ZID-Edada-Token", s.token}}, "host_refused"},
      {{{"Host", "127.0.0.1"}}, "unauthorized"},
      {{{"Host", "127.0.0.1"}, {"X-ZID-Edada-Token", ""}, {"Authorization", bearer}}, "unauthorized"},
      {{{"Host", "127.0.0.1"}, {"X-ZID-Edada-Token", "\xc3\xa9"}, {"Authorization", bearer}}, nullptr},
      {{{"Host", "127.0.0.1"}, {"Authorization", "bearer " + s.token}}, "unauthorized"},
      {{{"Host", "127.0.0.1"}, {"Authorization", "Bearer  " + s.token}}, "unauthorized"},
      {{{"Host", "127.0.0.1"}, {"X-ZID-Edada-Token", std::string(63, 'a') + "b"}}, "unauthorized"},
      {{{"Host", "127.0.0.1"}, {"X-ZID-Edada-Token", s.token + "a"}}, "unauthorized"},
  };
  for (const auto& c : cases) {
    auto refused = guard(s, req(c.headers));
    if (!c.code) {
      EXPECT_FALSE(refused) << refused->message;
    } else {
      ASSERT_TRUE(refused) << c.code;
      EXPECT_EQ(refused->code, c.code);
    }
  }
}

TEST(ZavavaAnswers, ProtocolStampSplicesObjectsOnly) {
  struct Case {
    const char* type;
    const char* body;
    const char* want;
  } cases[] = {
      {"application/json", "{}", R"({"protocol":1})"},
      {"application/json", R"({"a":2})", R"({"protocol":1,"a":2})"},
      {"application/json; charset=utf-8", "{", R"({"protocol":1,)"},
      {"application/json", "[1]", "[1]"},
      {"APPLICATION/JSON", "{}", "{}"},
      {"text/plain; charset=utf-8", "{}", "{}"},
  };
  for (const auto& c : cases) {
    Answer a{200, c.type, c.body, {{"x-zid-edada-protocol", "7"}}};
    stamp_protocol(a);
    EXPECT_EQ(a.body, c.want) << c.type << " " << c.body;
    ASSERT_EQ(a.headers.size(), 1u);
    EXPECT_EQ(a.headers[0].second, "1");
  }
  Answer e = render(ApiError{404, "not_found", "no such route"});
  stamp_protocol(e);
  EXPECT_EQ(e.body, R"({"protocol":1,"error":{"code":"not_found","message":"no such route"}})");
  Answer hidden = render(ApiError::internal("disk I/O error"));
  EXPECT_EQ(hidden.body, R"({"error":{"code":"internal","message":"internal error: see the daemon's log"}})");
}

TEST(ZavavaRoutes, MatchingParametersAndMethods) {
  std::vector<Route> table;
  auto none = [](const std::shared_ptr<ZavavaState>&, Request&) { return Answer{}; };
  table.push_back({"GET", "/v1/projects/:id/nodes/:node_ref", none});
  table.push_back({"GET", "/v1/projects/:id/nodes/:node_ref/neighbours", none});
  table.push_back({"POST", "/v1/projects/:id/store", none});
  Request r;
  auto m = match_route(table, "GET", "/v1/projects/p1/nodes/file:src%2Fconfig.rs", r);
  ASSERT_TRUE(m.route);
  EXPECT_EQ(r.param("id"), "p1");
  EXPECT_EQ(r.param("node_ref"), "file:src/config.rs");
  m = match_route(table, "GET", "/v1/projects/p1/store", r);
  EXPECT_FALSE(m.route);
  EXPECT_TRUE(m.path_known);
  EXPECT_EQ(m.allow, (std::vector<std::string_view>{"POST"}));
  for (const char* unknown : {"/v1/projects/p1/store/", "/V1/projects/p1/store", "/v1/projects/p1/nodes/", "/", "/v1"}) {
    m = match_route(table, "POST", unknown, r);
    EXPECT_FALSE(m.route || m.path_known) << unknown;
  }
  Request bad;
  m = match_route(table, "GET", "/v1/projects/p1/nodes/a%ZZ", bad);
  EXPECT_TRUE(m.route);
  EXPECT_TRUE(bad.bad_path);
}

}  // namespace
}  // namespace rez::zavava_server
