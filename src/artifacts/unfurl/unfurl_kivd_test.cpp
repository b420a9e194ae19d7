// The unfurl route on the real program: this machine and other schemes are
// refused before anything is fetched, whatever project the path names.
#include <gtest/gtest.h>

#include "base/testing/http_stub.hpp"
#include "fixture.hpp"

namespace rez::unfurl {
namespace {

namespace kf = rez::kivd_fixture;

TEST(UnfurlOnKivd, RefusesThisMachineAndOtherSchemes) {
  // A live listener on loopback: an empty record of requests then shows that the address was
  // refused, not that a connection failed.
  testing::HttpStub stub([](const testing::HttpStub::Seen&) { return testing::HttpStub::Reply{}; });
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  const std::string local = "http://localhost:" + std::to_string(stub.port()) + "/";
  // Both project names must give the same refusal.
  for (const char* project : {"p1", "no-such-project"}) {
    auto r = s.call("POST", std::string("/api/projects/") + project + "/unfurl", R"({"url":")" + local + R"("})");
    EXPECT_EQ(r.status, 400u) << r.body;
    const std::string error = kf::str(r.json(), "error");
    EXPECT_TRUE(error.starts_with("the unfurl reads a public page, not this machine: 'localhost' resolves to ")) << error;
    EXPECT_NE(error.find(", which is loopback, private, link-local or otherwise off the public internet — refused"),
              std::string::npos)
        << error;
  }
  // Checked after the loop, so it covers both calls.
  EXPECT_TRUE(stub.seen().empty());
  auto ftp = s.call("POST", "/api/projects/p1/unfurl", R"({"url":"ftp://x"})");
  EXPECT_EQ(ftp.status, 400u);
  EXPECT_EQ(kf::str(ftp.json(), "error"), "the url must be http(s)://…");
  // A body without `url` is answered 422, apart from the 400 for an address that was read and then
  // refused.
  EXPECT_EQ(s.call("POST", "/api/projects/p1/unfurl", R"({"link":"x"})").status, 422u);
}

}  // namespace
}  // namespace rez::unfurl
