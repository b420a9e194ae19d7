/*
 * Checks the time texts, the exact bytes of a log line, the numbering of temporary paths, file
 * replacement and the digest. The log test captures standard error, and the file test works inside
 * its own temporary folder.
 */
#include "zid/graph_util/graph_util.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace rez::graph_util {
namespace {

TEST(GraphUtil, TimeTexts) {
  // The epoch, a leap day in a century year, the last second of another leap day, and the first
  // second of 2100.
  const std::pair<std::uint64_t, const char*> cases[] = {{0, "1970-01-01T00:00:00Z"},
                                                         {951782400, "2000-02-29T00:00:00Z"},
                                                         {1709251199, "2024-02-29T23:59:59Z"},
                                                         {4102444800, "2100-01-01T00:00:00Z"}};
  for (const auto& [secs, text] : cases) EXPECT_EQ(rfc3339_from_secs(secs), text) << secs;
  EXPECT_EQ(now_rfc3339().size(), 20u);
}

TEST(GraphUtil, LogLineKeepsItsFirstThreeKeysAndReplacesInPlace) {
  ::testing::internal::CaptureStderr();
  // "msg" comes second in the input but must show up in its fixed third place, with "path" added
  // after it.
  log_line("warn", "hello", json::parse(R"({"path":"a","msg":"other"})").value());
  log_line("info", "bare", json::Value());
  const std::string out = ::testing::internal::GetCapturedStderr();
  std::istringstream lines(out);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  // The opening {"ts":" takes seven characters and the time text twenty, so the clock's value is
  // cut out and put back into the expected line.
  const std::string ts = first.substr(7, 20);
  EXPECT_EQ(first, R"({"ts":")" + ts + R"(","level":"warn","msg":"other","path":"a"})");
  auto v = json::parse(second).value();
  EXPECT_EQ(v.get_object()->size(), 3u);
}

TEST(GraphUtil, TempPathsCountUpAndReplacementLeavesNoTemp) {
  rez::testing::TempDir tmp;
  const fs::path dir = tmp.path();
  const auto a = temp_path(dir / "port"), b = temp_path(dir / "port");
  const std::string prefix = (dir / "port").string() + "." + std::to_string(::getpid()) + "-";
  ASSERT_EQ(a.string().rfind(prefix, 0), 0u);
  EXPECT_NE(a, b);
  // The counter may already have moved in this process, so the test compares the two numbers with
  // each other and not with 0 and 1.
  EXPECT_EQ(std::stoull(b.string().substr(prefix.size())), std::stoull(a.string().substr(prefix.size())) + 1);

  const auto target = dir / "new" / "deep" / "f.txt";
  ASSERT_FALSE(write_atomic(target, "one"));
  ASSERT_FALSE(write_atomic(target, "two"));
  EXPECT_EQ(rez::testing::read_file(target), "two");
  // The target must be the one regular file left after two replacements.
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(target.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST(GraphUtil, Digest) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("").size(), 64u);
}

}  // namespace
}  // namespace rez::graph_util
