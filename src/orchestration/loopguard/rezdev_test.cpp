// rezdev loopguard: the guard's readings from the command line, on the built program.
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace {

using rez::testing::rezdev;

// Runs the program as a user would and compares whole output lines, so key order and number form
// are fixed too.
TEST(LoopGuardRezdev, ObserveAndVerdict) {
  auto o = rezdev("loopguard observe",
                  R"({"hook_event_name":"PostToolUseFailure","session_id":"s","cwd":"/w","tool_name":"Bash",)"
                  R"("tool_input":{"command":"cargo test > out.txt"},"error":"exit code 101\nthread panicked"})");
  ASSERT_EQ(o.code, 0) << o.err;
  // From one failed command the guard takes the error without its "exit code 101" line, the
  // redirect target out.txt as an edited file, and cargo test as a verifying run.
  EXPECT_EQ(o.out,
            R"({"observation":{"kind":"Tool","session":"s","cwd":"/w","event":"PostToolUseFailure","tool":"Bash",)"
            R"("what":"cargo test > out.txt","error":"thread panicked","edits":["out.txt"],"failed":true,)"
            R"("verify":true,"shellEdit":true}})"
            "\n");
  EXPECT_EQ(rezdev("loopguard observe", R"({"hook_event_name":"PreToolUse","session_id":"s"})").out,
            "{\"observation\":null}\n");
  // The judge may wrap its answer in prose: the object after "Here: " is still found, and the
  // fields it did not give are filled in.
  auto v = rezdev("loopguard verdict", R"(Here: {"stuck":true,"confidence":0.8,"reason":"same error","redirect":"read it"})");
  ASSERT_EQ(v.code, 0) << v.err;
  EXPECT_EQ(v.out,
            R"({"stuck":true,"confidence":0.8,"reason":"same error","redirect":"read it","source":"judge","at_calls":0,"cost_usd":0.0,"model":""})"
            "\n");
  auto bad = rezdev("loopguard verdict", "no idea");
  // An answer without an object exits 1 with the sentence on stderr, not on stdout.
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("the judge answered no JSON object"), std::string::npos) << bad.err;
}

}  // namespace
