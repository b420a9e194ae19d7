// rezdev handoff: the texts and checks from the command line, on the built program.
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace {

using rez::testing::rezdev;

TEST(HandoffRezdev, TextsSectionsAndNames) {
  // 59.7 must show up as 60%, so the percent is rounded to a whole number for the text.
  auto req = rezdev("handoff text request", R"({"path":"/r/p1/.rez/handoffs/w1-1.md","percent":59.7})");
  ASSERT_EQ(req.code, 0) << req.err;
  EXPECT_TRUE(req.out.starts_with("\"REZ: time to hand this work to a fresh session (your context is at 60%). Write "
                                  "your hand-off now to /r/p1/.rez/handoffs/w1-1.md as Markdown"))
      << req.out;
  EXPECT_EQ(rezdev("handoff text retired-label", R"({"label":"lead-1","successor":"lead-1-c2"})").out,
            "\"lead-1 (retired → lead-1-c2)\"\n");
  // 61 s is told as 2 minutes: the wait is rounded up.
  EXPECT_NE(rezdev("handoff text drain", R"({"path":"/d","project":"p1","waitSecs":61})").out.find("within 2 minutes"),
            std::string::npos);
  EXPECT_NE(rezdev("handoff text lead-prompt", R"({"path":"/d","project":"p1","seat":"lead-1"})")
                .out.find("You are the new lead of project p1."),
            std::string::npos);
  // The input is a valid object, so the exit code 1 comes from the unknown kind.
  EXPECT_EQ(rezdev("handoff text nope", "{}").code, 1);
  // Three headings are enough for `written`, although four sections and the lead's Ledger are
  // still missing.
  EXPECT_EQ(rezdev("handoff sections", "## Goal\n## Original request\n## Done\n").out,
            R"({"missing":["Left","Current step","Files","Open questions"],"missingLead":["Ledger"],"written":true})"
            "\n");
  // The old -f3 ending is dropped and counting starts again at 2, as no seat is live here.
  EXPECT_EQ(rezdev("handoff seat-name alpha-f3 f").out, "\"alpha-f2\"\n");
  EXPECT_EQ(rezdev("handoff seat-name alpha").code, 1);
}

}  // namespace
