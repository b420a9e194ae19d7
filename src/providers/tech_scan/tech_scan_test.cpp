#include "providers/tech_scan/tech_scan.hpp"

#include <gtest/gtest.h>

namespace rez::tech_scan {
namespace {

TEST(TechScanUrl, OnlyRemoteAddresses) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://github.com/o/r.git", true},
      {"http://host/r", true},
      {"git@github.com:o/r.git", true},
      {"", false},
      {"-uhttps://x", false},
      {"--upload-pack=touch /tmp/x", false},
      {"https://github.com/o/r name", false},
      {"https://github.com/o/r\n", false},
      {"https://github.com/o/\u00a0r", false},
      {"ssh://git@host/r", false},
      {"file:///etc", false},
      {"/srv/repo", false},
      {"git@host", false},
      {"ext::sh -c touch% /tmp/pwned", false},
      {"HTTPS://host/r", false},
  };
  for (auto [url, want] : cases) EXPECT_EQ(url_allowed(url), want) << url;
}

}  // namespace
}  // namespace rez::tech_scan
