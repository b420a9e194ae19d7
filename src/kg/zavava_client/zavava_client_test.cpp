// The graph service's client against a loopback stub standing in for the
// code-graph service (not built here), which keeps what it was asked.
#include "kg/zavava_client/zavava_client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/private_umask.hpp"
#include "base/testing/testing.hpp"

namespace fs = std::filesystem;
using namespace rez;
namespace rt = rez::testing;
using namespace rez::zavava_client;

// Walks `find_service` through one folder state after another, and each step builds on what the
// last one left. The token is spoiled while the port file is good, then the port is spoiled while
// the token is good, so each refusal has one cause.
TEST(ZavavaClient, ServiceIsFoundThroughItsPortAndTokenFiles) {
  // The stand-in writes the service folder as the service does: private.
  rez::testing::PrivateUmask private_files;
  rt::TempDir d;
  const fs::path z = d / ".rez/zavava";
  EXPECT_FALSE(find_service(d.path()));
  rt::write_file(z / "port", "7481\n");
  EXPECT_FALSE(find_service(d.path()));  // no token
  rt::write_file(z / "token", "  \n");
  EXPECT_FALSE(find_service(d.path()));  // a blank token
  rt::write_file(d / "elsewhere", "t0k");
  fs::remove(z / "token");
  fs::create_symlink(d / "elsewhere", z / "token");
  EXPECT_FALSE(find_service(d.path()));  // never read through a link
  fs::remove(z / "token");
  rt::write_file(z / "token", "t0k\n");
  auto s = find_service(d.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->port, 7481);
  EXPECT_EQ(s->token, "t0k");
  // A word, zero, a number above 65535 and an empty file all give no service at all, rather than
  // one with port 0 or a wrapped number: 70000 cut to 16 bits would be 4464.
  for (std::string bad : {"http", "0", "70000", ""}) {
    rt::write_file(z / "port", bad);
    EXPECT_FALSE(find_service(d.path())) << bad;
  }
  fs::remove(z / "port");
  // Opening a FIFO for reading blocks until a writer comes, and none does here, so a
  // `find_service` that opened the path before checking its type would hang this test instead of
  // failing it.
  ASSERT_EQ(::mkfifo((z / "port").c_str(), 0600), 0);
  EXPECT_FALSE(find_service(d.path()));  // never waits on a FIFO
  // Files others could have written are not trusted.
  fs::remove(z / "port");
  rt::write_file(z / "port", "7481\n");
  // The baseline for the mode checks below: with the files restored the service is found again, so
  // the refusals that follow come from the changed modes alone.
  ASSERT_TRUE(find_service(d.path()));
  ::chmod((z / "token").c_str(), 0644);
  EXPECT_FALSE(find_service(d.path()));  // a token others may have written
  ::chmod((z / "token").c_str(), 0600);
  ::chmod(z.c_str(), 0755);
  EXPECT_FALSE(find_service(d.path()));  // a folder others could write into
}

TEST(ZavavaClient, WritesAndTheirFailures) {
  // The project id chooses the stub's answer, because it is a segment of the target: project
  // `down` gives `/v1/projects/down/graph/node`, which contains `/down/`.
  rt::HttpStub stub([](const rt::HttpStub::Seen& r) {
    rt::HttpStub::Reply a;
    if (r.target.find("/down/") != std::string::npos) return rt::HttpStub::Reply{503, "application/json", R"({"error":{"code":"starting","message":"not yet"}})", "Unavailable"};
    if (r.target.find("/odd/") != std::string::npos) return rt::HttpStub::Reply{200, "application/json", "[1]", "OK"};
    if (r.target.find("/plain/") != std::string::npos) return rt::HttpStub::Reply{409, "text/plain", "busy now", "Conflict"};
    a.body = r.target.ends_with("/link") ? R"({"protocol":1,"ok":true,"dangling":["file:x"]})" : R"({"protocol":1,"ok":true})";
    return a;
  });
  // With no root given, the service is called as it is, without a health check first, so the
  // request counts below are counts of writes.
  const Service svc{stub.port(), "t0k"};
  auto node = write_node(svc, "p1", "agent:rez-recorder", *json::parse(R"({"id":"work:w1","kind":"work"})"));
  ASSERT_TRUE(node) << node.error().message;
  EXPECT_EQ(json::write(*node), R"({"ok":true})");
  auto link = write_link(svc, "p1", "agent:a", *json::parse(R"({"from":"work:w1","to":"file:x"})"));
  ASSERT_TRUE(link);
  EXPECT_EQ(json::write(*link), R"({"ok":true,"dangling":["file:x"]})");
  const auto seen = stub.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/projects/p1/graph/node");
  EXPECT_EQ(seen[0].header("x-zid-edada-token"), "t0k");
  // Compared as text, so the order matters too: the caller's fields come first in their own order
  // and `actor` is appended after them.
  EXPECT_EQ(seen[0].body, R"({"id":"work:w1","kind":"work","actor":"agent:rez-recorder"})");
  EXPECT_EQ(seen[1].target, "/v1/projects/p1/graph/link");

  // The first two cases fail before anything is sent; the other three are made from what the stub
  // answers. A refusal without an error object becomes `graph_error` with the HTTP status kept and
  // the plain body as its message.
  struct Case {
    std::string project;
    json::Value fields;
    std::string code;
    std::uint16_t status;
    std::string message;
  } cases[] = {
      {"../x", json::Object{}, "bad_project_id", 400, "'../x' is not a project id"},
      {"p1", json::Value(3), "bad_request", 400, "the fields of a write are a JSON object"},
      {"down", json::Object{}, "starting", 503, "not yet"},
      {"plain", json::Object{}, "graph_error", 409, "busy now"},
      {"odd", json::Object{}, "bad_answer", 502, "its answer is not what this app reads (not a JSON object)"},
  };
  for (const auto& c : cases) {
    auto r = write_node(svc, c.project, "a", c.fields);
    ASSERT_FALSE(r) << c.project;
    EXPECT_EQ(r.error().code, c.code) << c.project;
    EXPECT_EQ(r.error().status, c.status) << c.project;
    EXPECT_EQ(r.error().message, c.message) << c.project;
  }
  // Two writes from the first part plus `down`, `plain` and `odd` make five.
  EXPECT_EQ(stub.seen().size(), 5u);  // the two refused before sending never went out

  // Takes a port that was just in use and whose stub is gone by the end of the block, so the
  // connection finds no listener there.
  std::uint16_t closed = 0;
  {
    rt::HttpStub gone([](const rt::HttpStub::Seen&) { return rt::HttpStub::Reply{}; });
    closed = gone.port();
  }
  auto down = write_node(Service{closed, "t"}, "p1", "a", json::Object{});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().status, 503);
  EXPECT_EQ(down.error().code, "zavava_unavailable");
}
