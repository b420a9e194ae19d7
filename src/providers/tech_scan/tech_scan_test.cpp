#include "providers/tech_scan/tech_scan.hpp"

#include <gtest/gtest.h>

#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"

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

TEST(TechScanChoice, WrittenWithItsThreeKeysInOrder) {
  const ScanChoice c{"frontend", "React", "package.json names \"react\""};
  EXPECT_EQ(json::write(json::to_value(c)), R"({"layer":"frontend","choice":"React","why":"package.json names \"react\""})");
  EXPECT_EQ(json::to_json(ScanChoice{}), R"({"layer":"","choice":"","why":""})");
  auto back = json::read<ScanChoice>(R"({"why":"w","choice":"c","layer":"l"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (ScanChoice{"l", "c", "w"}));
  EXPECT_FALSE(json::read<ScanChoice>(R"({"layer":"l","choice":"c"})"));
}

}  // namespace
}  // namespace rez::tech_scan
