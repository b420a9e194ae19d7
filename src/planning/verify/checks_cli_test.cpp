// rezdev checks run as a child process: a command run by the check runner,
// its outcome as JSON, and a body that does not read.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"

namespace {

using rez::testing::rezdev;

TEST(ChecksCli, RunAnswersTheOutcome) {
  REZ_NEED_REZDEV();
  auto ran = rezdev("checks run", R"({"argv":["sh","-c","echo hi; echo ci=$CI; exit 4"],"plain":true})");
  ASSERT_EQ(ran.code, 0) << ran.err;
  auto out = *rez::json::parse(ran.out);
  EXPECT_EQ(rez::json::write(*out.find("tail")), R"(["hi","ci=1"])");
  EXPECT_EQ(*out.find("exitCode"), rez::json::Value(std::int64_t{4}));
  EXPECT_EQ(*out.find("timedOut"), rez::json::Value(false));
  auto cut = rezdev("checks run", R"({"argv":["sleep","5"],"limitMs":1000})");
  ASSERT_EQ(cut.code, 0) << cut.err;
  EXPECT_NE(cut.out.find(R"("tail":["!! timed out after 1 s and was killed"])"), std::string::npos) << cut.out;
  auto bad = rezdev("checks run", R"({"argv":"sh"})");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("invalid type"), std::string::npos) << bad.err;
}

}  // namespace
