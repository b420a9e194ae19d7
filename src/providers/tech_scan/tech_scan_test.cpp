/*
 * Pins the repository scan from the outside: which addresses may be scanned, how a finding is
 * written to and read from JSON, and what a folder's files lead to. The scan cases lay files in a
 * temporary folder, run repo on it and compare its proposals, commands and summary, so neither
 * network nor git is needed. The layers helper flattens proposals into one string, which makes
 * their order part of each expectation.
 */
#include "providers/tech_scan/tech_scan.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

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

// Writing follows a fixed key order, while reading takes the keys in any order but needs all
// three: without "why" the read gives nothing. Empty fields are written as empty strings, not left
// out.
TEST(TechScanChoice, WrittenWithItsThreeKeysInOrder) {
  const ScanChoice c{"frontend", "React", "package.json names \"react\""};
  EXPECT_EQ(json::write(json::to_value(c)), R"({"layer":"frontend","choice":"React","why":"package.json names \"react\""})");
  EXPECT_EQ(json::to_json(ScanChoice{}), R"({"layer":"","choice":"","why":""})");
  auto back = json::read<ScanChoice>(R"({"why":"w","choice":"c","layer":"l"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (ScanChoice{"l", "c", "w"}));
  EXPECT_FALSE(json::read<ScanChoice>(R"({"layer":"l","choice":"c"})"));
}

// "layer:choice" per finding, in order.
std::string layers(const std::vector<ScanChoice>& found) {
  std::string out;
  // The comma goes before every entry but the first, so no trailing comma has to be cut off.
  for (const auto& c : found) out += (out.empty() ? "" : ",") + c.layer + ":" + c.choice;
  return out;
}

// Where several candidates fit one layer, one wins: Next.js and Tauri over React, Vitest over
// Jest, Rust over Node, Go over Python. A package.json that does not parse still counts as a sign
// of Node. Of the scripts, "dev" with the number 5 and "lint" are left out of the commands.
TEST(TechScanRepo, ManifestsConfigsScriptsAndTheReadme) {
  struct Case {
    std::map<std::string, std::string> files;
    std::string want;
    std::string commands = "{}";
    std::optional<std::string> summary = std::nullopt;
  } cases[] = {
      {{{"package.json", R"({"dependencies":{"react":"1","next":"1"}})"}}, "framework:Next.js,runtime:Node"},
      {{{"package.json", R"({"dependencies":{"react":"1"},"devDependencies":{"@tauri-apps/api":"1"}})"}},
       "framework:Tauri,runtime:Node"},
      {{{"package.json", R"({"dependencies":["hono"],"devDependencies":{"hono":"1","vitest":"1","jest":"1"}})"}},
       "server:Hono,testing:Vitest,runtime:Node"},
      {{{"package.json",
         R"({"dependencies":{"vue":"1","express":"1","tailwindcss":"1","pg":"1","@playwright/test":"1"},)"
         R"("scripts":{"build":"vite build","dev":5,"deploy":"wrangler deploy","lint":"x"}})"},
        {"wrangler.jsonc", "{}"}},
       "framework:Vue,server:Express,styling:Tailwind CSS,data:Postgres (pg),testing:Playwright,runtime:Node,"
       "hosting:Cloudflare",
       R"({"build":"vite build","deploy":"wrangler deploy"})"},
      {{{"package.json", "{not json"}, {"netlify.toml", ""}}, "runtime:Node,hosting:Netlify"},
      {{{"Cargo.toml", ""}, {"package.json", "{}"}, {"vercel.json", "{}"}}, "runtime:Rust,hosting:Vercel"},
      {{{"requirements.txt", ""}, {"go.mod", ""}}, "runtime:Go"},
      {{{"requirements.txt", ""}}, "runtime:Python"},
      {{{"README.md", "# Widget\r\n[![ci](b)](c)\n\nA small\n  widget maker.\n\nMore.\n"}}, "", "{}",
       "Widget \u2014 A small widget maker."},
      {{{"README.md", "intro\n\n## Widget  \n\n"}}, "", "{}", "Widget"},
      {{{"README.md", "no heading\n"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, so a manifest of one case cannot sway the next.
    testing::TempDir dir;
    for (const auto& [name, text] : c.files) testing::write_file(dir / name, text);
    const auto scan = repo(dir.path());
    EXPECT_EQ(layers(scan.proposals), c.want) << c.files.begin()->second;
    EXPECT_EQ(json::write(json::Value(scan.commands)), c.commands);
    EXPECT_EQ(scan.summary, c.summary);
  }
  testing::TempDir dir;
  testing::write_file(dir / "package.json", R"({"dependencies":{"drizzle-orm":"1"}})");
  const auto scan = repo(dir.path());
  // An assertion, not an expectation, because the lines after it index both proposals.
  ASSERT_EQ(scan.proposals.size(), 2u);
  EXPECT_EQ(scan.proposals[0].why, "package.json depends on drizzle-orm");
  EXPECT_EQ(scan.proposals[1].why, "the repository has a package.json and no other toolchain manifest");
}

// A dependency is a key, whatever its value: null and 1 both count. A string under "dependencies"
// holds no keys, "pgx" is not a partial match for "pg", and peerDependencies is not looked at.
TEST(TechScanRepo, DependenciesAreKeysOfEitherObject) {
  struct Case {
    const char* doc;
    bool has;
  } cases[] = {{R"({"dependencies":{"pg":null}})", true},   {R"({"devDependencies":{"pg":"1"}})", true},
               {R"({"dependencies":"pg","devDependencies":{"pg":1}})", true}, {R"({"dependencies":{"pgx":"1"}})", false},
               {R"({"peerDependencies":{"pg":"1"}})", false}, {R"(["pg"])", false}};
  for (const auto& c : cases) EXPECT_EQ(has_dependency(*json::parse(c.doc), "pg"), c.has) << c.doc;
}

}  // namespace
}  // namespace rez::tech_scan
