// The source census over a real folder tree, and the secret-file names.
#include "project/app_scan/census.hpp"

#include <map>

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::app_scan {
namespace {

// Upper-case names such as MY_SECRET.txt and ID_RSA.pub are in the list to show that letter case
// does not hide a secret. The failing name is streamed into the message, since one assertion
// serves the whole loop.
TEST(AppScanCensus, SecretNames) {
  for (const char* yes : {".env.local", "prod.env", "MY_SECRET.txt", "ID_RSA.pub", "credentials", "service-account.json",
                          "state.tfstate"})
    EXPECT_TRUE(is_secret_file(yes)) << yes;
  // Near misses: template env files are not secrets, and credentials counts as a bare name but not
  // with .yaml after it.
  for (const char* no : {".env.example", ".env.sample", "main.ts", "credentials.yaml"})
    EXPECT_FALSE(is_secret_file(no)) << no;
}

TEST(AppScanCensus, CountsWhatAScanWouldRead) {
  testing::TempDir dir;
  const auto app = dir / "app";
  testing::write_file(app / "src/a.ts", "12345");
  testing::write_file(app / "src/lib/b.RS", "123");
  testing::write_file(app / "Dockerfile", "FROM x");
  testing::write_file(app / "README", "not counted");
  testing::write_file(app / "src/.env.local", "K=V");
  // 614,400 bytes, enough to land in large; the file then adds nothing to files or bytes.
  testing::write_file(app / "big.js", std::string(600 * 1024, 'x'));
  testing::write_file(app / "node_modules/x/index.js", "skipped");
  // The first two sources overlap, and src/lib also lies inside src, so a file reached by several
  // routes must still count once. The other three are a folder that does not exist, one with its
  // flag off, and one the callback refuses.
  std::vector<CensusSource> sources{{app, {"src", "src/lib"}, true},
                                    {app, {}, true},
                                    {dir / "gone", {}, true},
                                    {app, {}, false},
                                    {dir / "refused", {}, true}};
  // canonical() needs an existing folder, so this comes first. The callback compares path text, so
  // the spelling must match the resolved path the census passes in.
  std::filesystem::create_directories(dir / "refused");
  const auto refused = std::filesystem::canonical(dir / "refused");
  auto c = census_sources(sources, [&](const std::filesystem::path& p) { return p != refused; });
  EXPECT_EQ(c.files, 3u) << json::write(c.to_json());
  EXPECT_EQ(c.code_files, 2u);
  // a.ts, b.RS and Dockerfile; the README, the env file and big.js add no bytes.
  EXPECT_EQ(c.bytes, 5u + 3u + 6u);
  EXPECT_EQ(c.large, 1u);
  EXPECT_EQ(c.secret_like, 1u) << "seen once though two sources reach it";
  EXPECT_EQ(c.missing_sources, 2u);
  EXPECT_EQ(c.refused_sources, 1u);
  // b.RS is listed as rs, so the extension is lower-cased. If the key were absent, the null value
  // would fail the comparison instead of dereferencing a null pointer.
  EXPECT_EQ(json::write(c.to_json().find("languages") ? *c.to_json().find("languages") : json::Value()),
            R"({"dockerfile":1,"rs":1,"ts":1})");
}

TEST(AppScanCensus, TheWalkFollowsNoLinkAndEntersWhatItIsTold) {
  testing::TempDir dir;
  const auto app = dir / "app";
  testing::write_file(app / "a.ts", "1");
  testing::write_file(app / "keep/b.ts", "22");
  testing::write_file(app / "skip/c.ts", "333");
  testing::write_file(app / "node_modules/d.js", "4444");
  testing::write_file(dir / "outside/e.ts", "55555");
  std::filesystem::create_symlink(dir / "outside", app / "dirlink");
  std::filesystem::create_symlink(dir / "outside/e.ts", app / "filelink.ts");
  // The start itself is a link and is followed; links met below it are reported but not entered.
  const auto via = dir / "via";
  std::filesystem::create_symlink(app, via);

  std::map<std::string, std::string> seen;  // path below the start -> what the walk said of it
  walk_source(via, [&](const WalkEntry& e) {
    // Cuts the start and one separator. This relies on the walk reporting paths under the link as
    // given, not under its resolved target.
    const std::string rel(e.path.substr(via.native().size() + 1));
    // A size that cannot be read would show up as "file 99" and fail the comparison.
    seen[rel] = e.folder ? "folder" : e.regular ? "file " + std::to_string(e.size().value_or(99)) : "other";
    return rel == "skip" ? WalkStep::skip : WalkStep::go_on;
  });
  // skip is reported before the callback turns it down, so the folder is here but c.ts is not.
  // node_modules is not even reported, and nothing from outside appears.
  const std::map<std::string, std::string> want{{"a.ts", "file 1"},    {"keep", "folder"},    {"keep/b.ts", "file 2"},
                                                {"skip", "folder"},    {"dirlink", "other"},  {"filelink.ts", "other"}};
  EXPECT_EQ(seen, want);

  int visits = 0;
  walk_source(app, [&](const WalkEntry&) { return ++visits == 2 ? WalkStep::stop : WalkStep::go_on; });
  EXPECT_EQ(visits, 2) << "stop ends the walk";
  walk_source(dir / "gone", [&](const WalkEntry&) { return WalkStep::go_on; });  // nothing to read: no visit
  EXPECT_EQ(visits, 2);

  auto c = census_sources({{app, {}, true}}, nullptr);
  EXPECT_EQ(c.files, 3u) << "links are not counted: " << json::write(c.to_json());
  EXPECT_EQ(c.bytes, 6u);
}

}  // namespace
}  // namespace rez::app_scan
