// The source census over a real folder tree, and the secret-file names.
#include "project/app_scan/census.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::app_scan {
namespace {

TEST(AppScanCensus, SecretNames) {
  for (const char* yes : {".env.local", "prod.env", "MY_SECRET.txt", "ID_RSA.pub", "credentials", "service-account.json",
                          "state.tfstate"})
    EXPECT_TRUE(is_secret_file(yes)) << yes;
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
  testing::write_file(app / "big.js", std::string(600 * 1024, 'x'));
  testing::write_file(app / "node_modules/x/index.js", "skipped");
  std::vector<CensusSource> sources{{app, {"src", "src/lib"}, true},
                                    {app, {}, true},
                                    {dir / "gone", {}, true},
                                    {app, {}, false},
                                    {dir / "refused", {}, true}};
  std::filesystem::create_directories(dir / "refused");
  const auto refused = std::filesystem::canonical(dir / "refused");
  auto c = census_sources(sources, [&](const std::filesystem::path& p) { return p != refused; });
  EXPECT_EQ(c.files, 3u) << json::write(c.to_json());
  EXPECT_EQ(c.code_files, 2u);
  EXPECT_EQ(c.bytes, 5u + 3u + 6u);
  EXPECT_EQ(c.large, 1u);
  EXPECT_EQ(c.secret_like, 1u) << "seen once though two sources reach it";
  EXPECT_EQ(c.missing_sources, 2u);
  EXPECT_EQ(c.refused_sources, 1u);
  EXPECT_EQ(json::write(c.to_json().find("languages") ? *c.to_json().find("languages") : json::Value()),
            R"({"dockerfile":1,"rs":1,"ts":1})");
}

}  // namespace
}  // namespace rez::app_scan
