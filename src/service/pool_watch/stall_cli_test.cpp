// rezdev pool stall as a child process: a held pool is logged once as
// stalled, with the threads, then once as running again; a short hold is
// not logged at all.
#include <gtest/gtest.h>

#include <sstream>

#include "base/json/parse.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"

namespace {

namespace json = rez::json;

TEST(PoolStallCli, AHeldPoolIsReportedOnceThenItsRecovery) {
  REZ_NEED_REZDEV();
  auto held = rez::testing::rezdev("pool stall blocking 12");
  ASSERT_EQ(held.code, 0) << held.err;
  std::istringstream lines(held.out);
  std::vector<json::Value> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(json::parse(line).value());
  ASSERT_EQ(rows.size(), 2u) << held.out;
  EXPECT_EQ(rows[0].find("level")->as_string(), "error");
  EXPECT_EQ(rows[0].find("message")->as_string(),
            "the blocking pool has not begun a task for 10 s: something holds its threads");
  EXPECT_TRUE(rows[0].find("threads")->is_array());
  EXPECT_EQ(rows[1].find("level")->as_string(), "info");
  EXPECT_EQ(rows[1].find("message")->as_string(), "the blocking pool runs again: a task waited 12 s to begin");
  auto brief = rez::testing::rezdev("pool stall async 3");
  ASSERT_EQ(brief.code, 0) << brief.err;
  EXPECT_EQ(brief.out, "");
  EXPECT_NE(rez::testing::rezdev("pool stall sideways 3").code, 0);
}

}  // namespace
