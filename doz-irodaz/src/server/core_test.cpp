/*
 * Checks host and token admission, protocol stamping, route matching and store paths by calling
 * the functions directly on hand-built values, with no server running. In a served request
 * match_route comes first, then guard on guarded routes, then the handler, and stamp_protocol last
 * on whatever answer came out. The tests share no state, so they can run in any order. Tables
 * stream the failing input into the message, since one assertion covers many cases.
 */
#include <gtest/gtest.h>

#include "server/server.hpp"

namespace rez::zavava_server {
namespace {

TEST(ZavavaGuard, LoopbackHosts) {
  // The port only has to be digits: 99999999 passes although no TCP port is that large. The name
  // matches in any letter case.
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
  // A token header that is present decides alone, even when empty, so a good bearer cannot rescue
  // it; only one with non-ASCII bytes is passed over for Authorization. "Bearer " is matched
  // exactly: another case or a second space fails.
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
      // ASSERT, because the next line dereferences the optional.
      ASSERT_TRUE(refused) << c.code;
      EXPECT_EQ(refused->code, c.code);
    }
  }
}

// The stamp goes in right after the opening brace without parsing the body, so even a lone "{"
// gets it, trailing comma included. The comma is left out for "{}". Arrays and other content types
// keep their body.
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
    // Starts with a stale header value: the stamp must replace it, not add a second, even where
    // the body stays untouched.
    Answer a{200, c.type, c.body, {{"x-zid-edada-protocol", "7"}}};
    stamp_protocol(a);
    EXPECT_EQ(a.body, c.want) << c.type << " " << c.body;
    ASSERT_EQ(a.headers.size(), 1u);
    EXPECT_EQ(a.headers[0].second, "1");
  }
  Answer e = render(ApiError{404, "not_found", "no such route"});
  stamp_protocol(e);
  EXPECT_EQ(e.body, R"({"protocol":1,"error":{"code":"not_found","message":"no such route"}})");
  // The detail passed to internal() must not reach the client; the body carries a fixed text
  // instead.
  Answer hidden = render(ApiError::internal("disk I/O error"));
  EXPECT_EQ(hidden.body, R"({"error":{"code":"internal","message":"internal error: see the daemon's log"}})");
}

TEST(ZavavaRoutes, MatchingParametersAndMethods) {
  std::vector<Route> table;
  // Matching never calls the handler, so an empty one will do.
  auto none = [](const std::shared_ptr<ZavavaState>&, Request&) { return Answer{}; };
  table.push_back({"GET", "/v1/projects/:id/nodes/:node_ref", none});
  table.push_back({"GET", "/v1/projects/:id/nodes/:node_ref/neighbours", none});
  table.push_back({"POST", "/v1/projects/:id/store", none});
  Request r;
  // The path is split before it is decoded: %2F stays inside one segment and becomes a slash only
  // in the parameter. Decoded first, it would add a segment and miss the route.
  auto m = match_route(table, "GET", "/v1/projects/p1/nodes/file:src%2Fconfig.rs", r);
  ASSERT_TRUE(m.route);
  EXPECT_EQ(r.param("id"), "p1");
  EXPECT_EQ(r.param("node_ref"), "file:src/config.rs");
  // Right path, wrong method: no route, but path_known and allow let the session answer with an
  // allow header.
  m = match_route(table, "GET", "/v1/projects/p1/store", r);
  EXPECT_FALSE(m.route);
  EXPECT_TRUE(m.path_known);
  EXPECT_EQ(m.allow, (std::vector<std::string_view>{"POST"}));
  // A trailing slash, another letter case or an empty parameter makes the path unknown, not just
  // the method wrong.
  for (const char* unknown : {"/v1/projects/p1/store/", "/V1/projects/p1/store", "/v1/projects/p1/nodes/", "/", "/v1"}) {
    m = match_route(table, "POST", unknown, r);
    EXPECT_FALSE(m.route || m.path_known) << unknown;
  }
  // A fresh request, so bad_path can only come from this match.
  Request bad;
  // A broken escape still yields the route, so the session runs the guard before it answers
  // bad_path.
  m = match_route(table, "GET", "/v1/projects/p1/nodes/a%ZZ", bad);
  EXPECT_TRUE(m.route);
  EXPECT_TRUE(bad.bad_path);
}

}  // namespace
}  // namespace rez::zavava_server

#include "server/stores.hpp"

namespace rez::zavava_server {
namespace {

TEST(ZavavaStores, ProjectIdsAndPaths) {
  for (const std::string& ok : std::vector<std::string>{"p1", "a-b_c", "0", std::string(64, 'a')}) EXPECT_TRUE(is_project_id(ok)) << ok;
  // Reserved words fail despite their valid letters, and 65 characters is one over the limit.
  // "@machine" is no project id, yet the path functions below accept it as a scope.
  for (const std::string& no : std::vector<std::string>{"", "P1", "a.b", "workspace", "session", "rez", std::string(65, 'a'), "a b", "@machine"})
    EXPECT_FALSE(is_project_id(no)) << no;
  ZavavaState s;
  s.root = "/r";
  // A project's database sits under the shared root, its graph files inside the project's own
  // directory.
  EXPECT_EQ(db_path(s, "p1"), fs::path("/r/.rez/index/p1/graph.sqlite"));
  EXPECT_EQ(db_path(s, "@machine"), fs::path("/r/.rez/machine.sqlite"));
  EXPECT_EQ(files_dir(s, "@machine").value(), fs::path("/r/.rez/graph-machine"));
  EXPECT_EQ(files_dir(s, "p1").value(), fs::path("/r/p1/.rez/graph"));
  EXPECT_EQ(files_dir(s, "P1").error().message, "'P1' is not a project id");
  EXPECT_EQ(unknown_project("@machine").message, "the machine scope has no graph yet (nothing has been written to it)");
  EXPECT_EQ(graph_busy("p1", "another writer holds it").message,
            "the graph database of 'p1' reported damage and could not be checked (another writer holds it): tried "
            "again within 30 s");
}

}  // namespace
}  // namespace rez::zavava_server
