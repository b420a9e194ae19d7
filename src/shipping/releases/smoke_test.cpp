// The release smoke probe against a real listener: the guard's address is
// the one connected to, the status decides, no redirect is followed.
#include "shipping/releases/smoke.hpp"

#include <gtest/gtest.h>

#include "base/testing/http_stub.hpp"

namespace rez::releases {
namespace {

// The app's public name stands for the stub's loopback address: what the
// guard passed is where the probe connects.
AddressGuard to_stub(std::vector<std::string>* asked) {
  // The guard keeps the pointer, so the vector must outlive it. One entry is added for each call,
  // which lets a test count the lookups as well as read them.
  return [asked](const std::string& host, std::uint16_t port) -> Result<net_guard::Checked> {
    asked->push_back(host + ":" + std::to_string(port));
    // Only the address is swapped. The port stays the one in the URL, which is the stub's.
    return net_guard::Checked{*net_guard::parse_ip("127.0.0.1"), port};
  };
}

TEST(ReleaseSmoke, TheStatusDecidesAndTheGuardsAddressIsTheOneReached) {
  struct Case {
    int status;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> want;  // with <url> for the probed URL
  } cases[] = {
      {204, "No Content", {}, std::nullopt},
      {200, "OK", {}, std::nullopt},
      {301, "Moved Permanently", {{"Location", "https://elsewhere.example/"}},
       "GET <url> redirects to https://elsewhere.example/ \u2014 smoke the destination directly"},
      {302, "Found", {}, "GET <url> redirects to ? \u2014 smoke the destination directly"},
      {404, "Not Found", {}, "GET <url> answered 404 Not Found"},
      {503, "Service Unavailable", {}, "GET <url> answered 503 Service Unavailable"},
  };
  // Each case gets a new stub, so the count of requests seen starts at zero.
  for (const auto& c : cases) {
    testing::HttpStub stub([&](const testing::HttpStub::Seen&) {
      testing::HttpStub::Reply r;
      r.status = c.status;
      r.reason = c.reason;
      r.headers = c.headers;
      return r;
    });
    std::vector<std::string> asked;
    const std::string url = "http://app.example.test:" + std::to_string(stub.port()) + "/";
    const auto got = release_smoke(url, to_stub(&asked));
    std::optional<std::string> want = c.want;
    // The stub's port is known only at run time, so the five characters of "<url>" are replaced
    // here and not in the table.
    if (want) want->replace(want->find("<url>"), 5, url);
    EXPECT_EQ(got, want) << c.status;
    // The guard was asked exactly once, with the public name and not the loopback address.
    EXPECT_EQ(asked, std::vector<std::string>{"app.example.test:" + std::to_string(stub.port())});
    ASSERT_EQ(stub.seen().size(), 1u) << "one GET, no redirect followed";
    EXPECT_EQ(stub.seen()[0].header("user-agent"), "rez-platform release-smoke");
    EXPECT_EQ(stub.seen()[0].header("host"), "app.example.test:" + std::to_string(stub.port()));
  }
}

TEST(ReleaseSmoke, RefusedBeforeAnyRequest) {
  // Only the beginning is compared, since the guard's own error text follows it.
  struct Case {
    std::string url, begins;
  } cases[] = {
      {"ftp://example.org/", "smoke URL must be http(s)://\u2026, got ftp://example.org/"},
      {"HTTPS://example.org/", "smoke URL must be http(s)://\u2026, got HTTPS://example.org/"},
      {"http:///path", "the url has no host"},
      {"http://127.0.0.1:9/", "the smoke probe reads the public app, not this machine: '127.0.0.1' resolves to"},
      {"http://10.1.2.3/", "the smoke probe reads the public app, not this machine: "},
      {"http://[::1]:8080/", "the smoke probe reads the public app, not this machine: "},
  };
  for (const auto& c : cases) {
    const auto got = release_smoke(c.url);
    // Has to be an ASSERT: the next line dereferences the result.
    ASSERT_TRUE(got) << c.url;
    EXPECT_TRUE(got->starts_with(c.begins)) << c.url << ": " << *got;
  }
}

}  // namespace
}  // namespace rez::releases
