// Which addresses count as this machine: the rule that lets plain http
// through to a peer.
#include "service/daemon/http_client.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LoopbackUrl, OnlyAddressesOfThisMachine) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8080/x", true},
      {"http://127.1.2.3", true},
      {"http://localhost:3000", true},
      {"http://[::1]:54321/rest", true},
      {"http://[::1]", true},
      {"http://user:pw@127.0.0.1:1/", true},
      {"http://127.example.com/", false},
      {"http://127.0.0.1.nip.io:80/", false},
      {"http://127.0.0.256/", false},
      {"http://127.0.0/", false},
      {"http://[::1].evil.com/", false},
      {"http://localhost.evil.com/", false},
      {"http://10.0.0.5:5432", false},
      {"http://127.0.0.1@evil.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rez::daemon::is_loopback_url(c.url), c.loopback) << c.url;
}

}  // namespace
