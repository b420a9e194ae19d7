#include "service/logs/logs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <sstream>

#include "base/testing/testing.hpp"

using namespace rez;

TEST(Logs, EntriesLandAsJsonLinesInTheDaysFileAndTheRing) {
  rez::testing::TempDir dir;
  setenv("REZ_LOG_DIR", dir.path().c_str(), 1);
  logs::warn("loops", "the x loop panicked; starting it again in 1000 ms");
  logs::info_with_details("root-files", "wrote \"a\"\n");
  logs::error_detail("handbook", std::string(3000, 'e'));
  ASSERT_TRUE(logs::flush(std::chrono::seconds(5)));
  unsetenv("REZ_LOG_DIR");

  std::vector<std::filesystem::path> files;
  for (auto& f : std::filesystem::directory_iterator(dir.path())) files.push_back(f.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(app-\d{4}-\d{2}-\d{2}\.jsonl)")));

  std::istringstream in(rez::testing::read_file(files[0]));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  std::regex head(R"(\{"id":"\d{13}-\d{6}","ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","level":"warn","source":"service","scope":"loops","message":"the x loop panicked; starting it again in 1000 ms"\})");
  EXPECT_TRUE(std::regex_match(lines[0], head)) << lines[0];
  EXPECT_NE(lines[1].find(R"("message":"wrote \"a\"\n")"), std::string::npos) << lines[1];
  // Long messages are cut at 2,048 bytes and marked.
  EXPECT_NE(lines[2].find(std::string(2048, 'e') + "\xE2\x80\xA6truncated\""), std::string::npos);

  auto ring = logs::ring_snapshot();
  ASSERT_GE(ring.size(), 3u);
  EXPECT_EQ(ring[ring.size() - 3].scope, "loops");
  EXPECT_EQ(ring.back().level, logs::Level::Error);
}
