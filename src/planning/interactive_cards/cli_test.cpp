// rezdev cards, decisions and move reasons as child processes: JSON in, the result out,
// the sentence on standard error with exit 1.
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

using rez::testing::rezdev;

namespace {

// Runs rezdev once for each row and compares exit code, output and error text, so a new case needs
// only a new row. The two confirm rows show that kind names are case-sensitive: "confirm" gets its
// default labels filled in, while "Confirm" is refused with the list of kinds.
TEST(CardsCli, PropsAnswersOptionsAndDecisionFields) {
  REZ_NEED_REZDEV();
  struct Case {
    const char* args;
    const char* input;
    int code;
    const char* out;
    // Looked for as a part of standard error, not compared as a whole, so a row can name just the
    // sentence it cares about.
    const char* err;
  } cases[] = {
      {"cards props confirm", R"({"prompt":"Ship it?"})", 0,
       R"({"prompt":"Ship it?","confirmLabel":"Yes","cancelLabel":"No","danger":false})", ""},
      {"cards props Confirm", "{}", 1, "",
       "unknown card kind 'Confirm' (kinds: choice, confirm, form, steps, table, markdown, code, diff, files, image)"},
      {"cards answer confirm", R"({"props":{},"response":{"confirmed":"yes"}})", 1, "", "confirmed must be true or false"},
      {"cards answer choice", R"({"props":{"options":[{"id":"a","label":"A"}]},"response":{"optionIds":["a"]}})", 0,
       R"({"optionIds":["a"]})", ""},
      {"cards options", R"(["Yes","No"])", 0, R"([{"id":"o1","label":"Yes"},{"id":"o2","label":"No"}])", ""},
      {"decisions fields", R"({"fields":{"status":"accepted"},"prior":{"status":"proposed"},"id":"adr_001","via":"cli","today":"2026-12-28"})",
       0, R"({"status":"accepted","decidedVia":"cli","decidedAt":"2026-12-28"})", ""},
      {"decisions fields", R"({"fields":{"supersedes":"adr_001"},"id":"adr_001"})", 1, "",
       "a decision cannot supersede itself"},
      {"move reasons", R"({"projects":[{"project":"p1","outcome":"failed","reason":"boom"}],"failed":1,"verification":null})",
       0, R"("1 project(s) could not be copied: p1 (boom); the verification did not run")", ""},
      {"move reasons", "[]", 1, "", "a move report is a JSON object"},
  };
  for (const auto& c : cases) {
    auto ran = rezdev(c.args, c.input);
    // The checks in this loop are EXPECT, not ASSERT, so one failing row does not hide the results
    // of the rows after it.
    EXPECT_EQ(ran.code, c.code) << c.args << " " << ran.err;
    std::string out = ran.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Compared as exact text, so the key order of the printed JSON is part of what the row pins.
    EXPECT_EQ(out, c.out) << c.args;
    EXPECT_NE(ran.err.find(c.err), std::string::npos) << c.args << ": " << ran.err;
  }
}

}  // namespace
