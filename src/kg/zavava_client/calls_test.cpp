// The graph service's reads, queries and project operations against a
// loopback stub, and the one form of a failed call.
#include "kg/zavava_client/calls.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"

using namespace rez;
namespace rt = rez::testing;
using namespace rez::zavava_client;

TEST(ZavavaCalls, NeighboursQueryAndProjectOperations) {
  // The stub picks its reply from the target alone: a node path containing "gone" gives 404, the
  // project "denied" gives 401, and the rest get 200 with a `protocol` member.
  rt::HttpStub stub([](const rt::HttpStub::Seen& r) {
    if (r.target.find("/nodes/") != std::string::npos && r.target.find("gone") != std::string::npos)
      return rt::HttpStub::Reply{404, "application/json",
                                 R"({"protocol":1,"error":{"code":"unknown_node","message":"no node 'gone'"}})",
                                 "Not Found"};
    if (r.target.find("/denied/") != std::string::npos)
      return rt::HttpStub::Reply{401, "application/json", R"({"error":{"code":"unauthorized","message":"bad token"}})",
                                 "Unauthorized"};
    return rt::HttpStub::Reply{200, "application/json", R"({"protocol":1,"rows":[1]})", "OK"};
  });
  // No root is given, so exchange sends straight to the stub's port instead of going through a
  // root's connection.
  const Service svc{stub.port(), "t0k"};
  auto n = neighbours(svc, "p1", "task:50.61-T15 x/y", std::string("in"), {"calls", "imports"}, 7);
  ASSERT_TRUE(n) << n.error().message;
  // The `protocol` member of the stub's reply has been dropped on the way.
  EXPECT_EQ(json::write(*n), R"({"rows":[1]})");
  auto bare = neighbours(svc, "p1", "file:a", std::nullopt, {}, std::nullopt);
  ASSERT_TRUE(bare);
  // An array shows that a query's body need not be an object, unlike the fields of a graph write.
  auto q = query(svc, "p1", json::Value(json::Array{json::Value(1)}));
  ASSERT_TRUE(q);
  auto op = post_json(svc, "@machine", "kg/subgraph", *json::parse(R"({"lens":"all"})"));
  ASSERT_TRUE(op);
  // Taken before the failing calls below, so the four entries are the successful calls in the
  // order they were made.
  auto seen = stub.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "GET");
  // The slash and space of the node id are escaped, which keeps the id one path segment.
  EXPECT_EQ(seen[0].target, "/v1/projects/p1/nodes/task%3A50.61-T15%20x%2Fy/neighbours?dir=in&rel=calls%2Cimports&limit=7");
  EXPECT_EQ(seen[0].header("x-zid-edada-token"), "t0k");
  EXPECT_EQ(seen[1].target, "/v1/projects/p1/nodes/file%3Aa/neighbours");
  EXPECT_EQ(seen[2].target, "/v1/projects/p1/graph/query");
  EXPECT_EQ(seen[2].body, "[1]");
  EXPECT_EQ(seen[3].target, "/v1/projects/@machine/kg/subgraph");

  auto gone = neighbours(svc, "p1", "gone", std::nullopt, {}, std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "unknown_node");
  EXPECT_EQ(gone.error().status, 404);
  EXPECT_EQ(error_text(gone.error()), "no node 'gone'");
  auto denied = query(svc, "denied", json::Object{});
  ASSERT_FALSE(denied);
  // The stub's 401 "unauthorized" has passed through error_record, hence the new code and the 503.
  EXPECT_EQ(denied.error().code, "zavava_unavailable");
  EXPECT_EQ(denied.error().status, 503);
  EXPECT_EQ(denied.error().message, "the daemon refused this app's token (bad token)");
  EXPECT_EQ(error_text(denied.error()), "the graph daemon is not running: it refused this app's token");
  // check_project refuses this id before anything is sent, so the code is the client's own and not
  // the stub's.
  auto bad = query(svc, "../x", json::Object{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "bad_project_id");
  auto refused = post_json(svc, "denied", "kg/subgraph", json::Object{});
  ASSERT_FALSE(refused);
  // post_json's error carries the finished text and no code or status.
  EXPECT_EQ(refused.error().message, "the graph daemon is not running: it refused this app's token");
}

// Runs sample failures through error_record and then error_text, the order post_json uses. The 403
// "forbidden" row is left alone by the first and worded by the second.
TEST(ZavavaCalls, FailureTexts) {
  struct Case {
    CallError e;
    const char* text;
  } cases[] = {
      {{"zavava_unavailable", 503, "connection refused"}, "the graph daemon is not running: connection refused"},
      {{"bad_pattern", 400, "no pattern"}, "no pattern"},
      {{"unknown_node", 404, "no node"}, "no node"},
      {{"forbidden", 403, "no"}, "the graph daemon is not running: it refused this app's token"},
      {{"stale_rev", 409, "old"}, "the graph daemon failed: old"},
      {{"internal", 500, "boom"}, "the graph daemon failed: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(error_record(c.e)), c.text) << c.e.code;
  EXPECT_EQ(error_record({"forbidden_refused", 403, "m"}).code, "zavava_unavailable");
  EXPECT_EQ(error_record({"locked", 403, "m"}).code, "locked");  // a refusal of the write, not of the token
  // The last character is two bytes in UTF-8, and they are escaped one by one as %C3%A9.
  EXPECT_EQ(percent_encode("aZ09-._~:/ %\xc3\xa9"), "aZ09-._~%3A%2F%20%25%C3%A9");
}
