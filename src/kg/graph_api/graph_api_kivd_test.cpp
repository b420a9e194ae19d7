// The graph node and link routes on the real kivd, first with no graph
// service, then forwarding to the real doz_irodaz of the same root.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "graph_service_child.hpp"

namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;
using namespace rez;

std::string error_code(const kf::Answer& a) { return kf::str(kf::member(a.json(), "error"), "code"); }
std::string error_message(const kf::Answer& a) { return kf::str(kf::member(a.json(), "error"), "message"); }

using graph_api_test::GraphService;

TEST(GraphApiKivd, NoServiceThenWritesAsTheVerifiedCaller) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);

  auto down = s.call("POST", "/api/projects/p1/graph/link", "{}");
  EXPECT_EQ(down.status, 503u) << down.body;
  EXPECT_EQ(error_code(down), "zavava_unavailable");
  EXPECT_EQ(error_message(down),
            "the graph daemon is not running: the graph's own reads and writes need it (doz_irodaz_service can start "
            "it)");
  auto blank = s.call("GET", "/api/projects/p1/graph/node?id=%20");
  EXPECT_EQ(blank.status, 400u);
  EXPECT_EQ(error_code(blank), "bad_request");
  EXPECT_EQ(error_message(blank), "'id' is required: the node to open, like task:50.61-T15");
  for (const char* route : {"/api/projects/nope/graph/node", "/api/projects/nope/graph/unlink",
                            "/api/projects/nope/graph/query"}) {
    auto nope = s.call("POST", route, "{}");
    EXPECT_EQ(nope.status, 404u) << route;
    EXPECT_EQ(error_code(nope), "unknown_project") << route;
    EXPECT_EQ(error_message(nope), "no such project: nope") << route;
  }

  GraphService graph(s.home.root());
  ASSERT_TRUE(GraphService::wait_port(s.home.root()));
  auto made = kf::call(s.port, "POST", "/api/projects/p1/graph/node",
                       R"({"id":"task:t1","kind":"task","title":"Fix","locked":true,"actor":"agent:forged"})", "ui");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200u) << made->body;
  EXPECT_NE(made->body.find(R"("createdBy":"person:owner")"), std::string::npos) << made->body;

  const std::string term = s.terminal_credential();
  ASSERT_FALSE(term.empty());
  auto locked = kf::call_as(s.port, term, "POST", "/api/projects/p1/graph/node",
                            R"({"id":"task:t1","kind":"task","title":"Fix it"})", "ui");
  EXPECT_EQ(locked.status, 403u) << locked.body;
  EXPECT_EQ(error_code(locked), "locked") << locked.body;

  auto list = s.call("POST", "/api/projects/p1/graph/node", "[1]");
  EXPECT_EQ(list.status, 400u);
  EXPECT_EQ(error_message(list), "the fields of a write are a JSON object");

  auto read = s.call("GET", "/api/projects/p1/graph/node?id=%20task:t1%20&rel=calls,%20,imports%20");
  ASSERT_EQ(read.status, 200u) << read.body;
  EXPECT_EQ(kf::str(kf::member(read.json(), "node"), "id"), "task:t1") << read.body;
  auto missing = s.call("GET", "/api/projects/p1/graph/node?id=task:none");
  EXPECT_EQ(missing.status, 404u) << missing.body;
  EXPECT_EQ(error_code(missing), "unknown_node");
  auto bad_limit = s.call("GET", "/api/projects/p1/graph/node?id=task:t1&limit=x");
  EXPECT_EQ(bad_limit.status, 400u);
}

}  // namespace
