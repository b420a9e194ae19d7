// rezdev loops, checkpoint and stall: the loop rules from the command line,
// on the built program.
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace {

using rez::testing::rezdev;

TEST(LoopsRezdev, ValidateNameFenceCountsAndStalls) {
  struct Case {
    std::string args, input, out;
  };
  const std::string call = R"({"session_id":"s","hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"npm test"}})";
  const Case cases[] = {
      {"loops validate", R"({"id":"t","label":"T","stages":[]})", R"({"problems":["stages: between 1 and 20 stages, got 0"]})"},
      {"loops agent-name t1 research", "", "loop-t1-research"},
      {"loops fence", "a ``` b\n\n", "````\na ``` b\n````"},
      {"checkpoint counts", "Tests: 2 failed, 40 passed, 42 total\n", R"({"passed":40,"failed":2,"skipped":0})"},
      {"checkpoint counts", "nothing\n", "null"},
      {"stall record s1", call + "\n" + call + "\n" + call + "\n" + call + "\n", "null"},
      {"stall record -", R"({"seat":"a","payload":)" + call + "}\n" + R"({"seat":"b","payload":{"hook_event_name":"Stop"}})" + "\n",
       R"({"seats":1,"names":["a"]})"},
  };
  for (const auto& c : cases) {
    auto r = rezdev(c.args, c.input);
    EXPECT_EQ(r.code, 0) << c.args << " " << r.err;
    EXPECT_EQ(r.out, c.out + "\n") << c.args;
  }
  const std::string five = call + "\n" + call + "\n" + call + "\n" + call + "\n" + call + "\n";
  EXPECT_NE(rezdev("stall record s1", five).out.find(R"("message":"it made the same call 5 times in a row: Bash npm test")"),
            std::string::npos);
  EXPECT_EQ(rezdev("loops validate", "not json").code, 1);
}

}  // namespace
