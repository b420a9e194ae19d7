// The graph node and link routes on the real kivd, first with no graph
// service, then forwarding to the real doz_irodaz of the same root; a work
// record posted to kivd is indexed in that service.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/pattern.hpp"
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

// The order of the steps matters: everything before GraphService is built runs without a graph
// service, everything after it with one, on the same kivd and project.
TEST(GraphApiKivd, NoServiceThenWritesAsTheVerifiedCaller) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);

  auto down = s.call("POST", "/api/projects/p1/graph/link", "{}");
  EXPECT_EQ(down.status, 503u) << down.body;
  EXPECT_EQ(error_code(down), "zavava_unavailable");
  // The answer layer names the stopped service and the action that starts it.
  EXPECT_EQ(kf::str(down.json(), "code"), "service_unavailable") << down.body;
  EXPECT_EQ(kf::str(down.json(), "cause"), "zavava_unavailable") << down.body;
  EXPECT_EQ(kf::str(down.json(), "service"), "zavava") << down.body;
  const auto fix = kf::member(down.json(), "fix");
  EXPECT_EQ(kf::str(fix, "label"), "Start") << down.body;
  EXPECT_EQ(kf::str(fix, "method"), "POST") << down.body;
  EXPECT_EQ(kf::str(fix, "path"), "/api/zavava/service/start") << down.body;
  EXPECT_EQ(error_message(down),
            "the graph daemon is not running: the graph's own reads and writes need it (doz_irodaz_service can start "
            "it)");
  // %20 decodes to a single space, which counts as no id; the 400 comes although the service is
  // still down, so this check doesn't depend on it.
  auto blank = s.call("GET", "/api/projects/p1/graph/node?id=%20");
  EXPECT_EQ(blank.status, 400u);
  EXPECT_EQ(error_code(blank), "bad_request");
  EXPECT_EQ(error_message(blank), "'id' is required: the node to open, like task:50.61-T15");
  // The project is unknown and the service is down: the 404 shows that the project is looked up
  // first on each of these routes.
  for (const char* route : {"/api/projects/nope/graph/node", "/api/projects/nope/graph/unlink",
                            "/api/projects/nope/graph/query"}) {
    auto nope = s.call("POST", route, "{}");
    EXPECT_EQ(nope.status, 404u) << route;
    EXPECT_EQ(error_code(nope), "unknown_project") << route;
    EXPECT_EQ(error_message(nope), "no such project: nope") << route;
  }

  // The service runs over the same root as kivd; waiting for its port and token files keeps the
  // next write from reaching a service that is still starting.
  GraphService graph(s.home.root());
  ASSERT_TRUE(GraphService::wait_port(s.home.root()));
  // The body claims the actor agent:forged, but createdBy must show the verified caller. The node
  // is also written locked, which the terminal call below relies on.
  auto made = kf::call(s.port, "POST", "/api/projects/p1/graph/node",
                       R"({"id":"task:t1","kind":"task","title":"Fix","locked":true,"actor":"agent:forged"})", "ui");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200u) << made->body;
  EXPECT_NE(made->body.find(R"("createdBy":"person:owner")"), std::string::npos) << made->body;

  const std::string term = s.terminal_credential();
  ASSERT_FALSE(term.empty());
  // The same node is written again with the terminal credential; although the call says "ui", it
  // doesn't count as the person, so the lock refuses it with 403.
  auto locked = kf::call_as(s.port, term, "POST", "/api/projects/p1/graph/node",
                            R"({"id":"task:t1","kind":"task","title":"Fix it"})", "ui");
  EXPECT_EQ(locked.status, 403u) << locked.body;
  EXPECT_EQ(error_code(locked), "locked") << locked.body;

  // Valid JSON, but an array and not an object, so it's refused for its shape.
  auto list = s.call("POST", "/api/projects/p1/graph/node", "[1]");
  EXPECT_EQ(list.status, 400u);
  EXPECT_EQ(error_message(list), "the fields of a write are a JSON object");

  // The id is padded with spaces and the rel list has a blank entry and a trailing space; the read
  // still finds task:t1.
  auto read = s.call("GET", "/api/projects/p1/graph/node?id=%20task:t1%20&rel=calls,%20,imports%20");
  ASSERT_EQ(read.status, 200u) << read.body;
  EXPECT_EQ(kf::str(kf::member(read.json(), "node"), "id"), "task:t1") << read.body;
  auto missing = s.call("GET", "/api/projects/p1/graph/node?id=task:none");
  EXPECT_EQ(missing.status, 404u) << missing.body;
  EXPECT_EQ(error_code(missing), "unknown_node");
  auto bad_limit = s.call("GET", "/api/projects/p1/graph/node?id=task:t1&limit=x");
  EXPECT_EQ(bad_limit.status, 400u);
}

// A work record kivd takes is written into the graph service of its root:
// its node (written as the verified caller), one link, the touched file
// not yet in the graph named as dangling; then the service stops on
// /v1/shutdown leaving its lock and token.
TEST(GraphApiKivd, AWorkRecordIsIndexedInTheGraphService) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  const fs::path root = s.home.root();
  // Started before the record is posted, since the answer to that post already reports the
  // indexing.
  GraphService graph(root);
  ASSERT_TRUE(GraphService::wait_port(root));
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p9","title":"P9","repo":false})").status, 200u);

  auto posted = s.call("POST", "/api/projects/p9/work-records", R"({"summary":"Goal: add login","touched":["file:src/a.ts"]})");
  ASSERT_EQ(posted.status, 201u) << posted.body;
  const json::Value v = posted.json();
  EXPECT_EQ(json::write(kf::member(v, "index")),
            R"({"nodes":1,"links":1,"dangling":["file:src/a.ts"],"failed":[],"unavailable":false,"skipped":null,"complete":true})");
  // The graph node's id is this id behind "work:", as the request below spells it.
  const std::string id = kf::str(v, "id");
  ASSERT_TRUE(rez::testing::matches(id, "work-rez-[0-9a-f]{24}")) << id;

  // The service was started with port 0, so the port it really got is read from its file.
  const auto port = static_cast<std::uint16_t>(std::stoi(rez::testing::read_file(root / ".rez/zavava/port")));
  const std::string token = rez::testing::read_file(root / ".rez/zavava/token");
  // Asked directly at the service's own port with its token, so the check doesn't rest on kivd's
  // answer.
  auto node = kf::request(port, "GET", "/v1/projects/p9/nodes/work:" + id, "127.0.0.1", {{"X-ZID-Edada-Token", token}});
  ASSERT_TRUE(node);
  ASSERT_EQ(node->status, 200u) << node->body;
  EXPECT_EQ(kf::str(kf::member(node->json(), "node"), "kind"), "work") << node->body;
  EXPECT_EQ(kf::str(kf::member(node->json(), "node"), "createdBy"), "person:owner") << node->body;

  // Read before the shutdown, for comparison with the pid in the reply.
  const std::string pid = rez::testing::read_file(root / ".rez/zavava/pid");
  auto stop = kf::request(port, "POST", "/v1/shutdown", "127.0.0.1", {{"X-ZID-Edada-Token", token}}, "{}");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->body, R"({"protocol":1,"ok":true,"stopping":true,"pid":)" + pid + "}");
  // Stopped: its port file goes, its lock and token stay.
  bool gone = false;
  // The reply comes while the service is still stopping, so the port file is polled for up to 200
  // times 50 ms, about 10 s.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::error_code ec;
    gone = !fs::exists(root / ".rez/zavava/port", ec);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(fs::exists(root / ".rez/zavava/lock"));
  // Compared with the token read before the stop, so a rewritten file would fail too.
  EXPECT_EQ(rez::testing::read_file(root / ".rez/zavava/token"), token);
}

}  // namespace
