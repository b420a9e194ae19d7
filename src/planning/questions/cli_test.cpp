// rezdev questions run as a child process: the kind words give and where
// an answer goes for a few askers.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"

namespace {

using rez::testing::rezdev;

// Each case feeds a JSON object on the child's input. The two "a1" cases differ by `seatState`
// alone, which moves the target from Skip to ToSeat.
TEST(QuestionsCli, KindAndDelivery) {
  REZ_NEED_REZDEV();
  struct Case {
    const char* args;
    const char* input;
    const char* out;
  } cases[] = {
      {"questions kind", R"({"title":"Any ideas for the logo colour?"})", R"({"kind":"brainstorming"})"},
      {"questions kind", R"({"title":"Status","body":"heads up: the port changed"})", R"({"kind":"technical"})"},
      {"questions delivery", R"({"agent":"a1"})",
       R"({"target":"Skip","state":"no-pane","detail":"the asking agent is no longer running"})"},
      {"questions delivery", R"({"agent":"a1","seatState":"idle"})", R"({"target":"ToSeat","value":"a1"})"},
      {"questions delivery", R"({"terminal":"t1","shell":"agent"})", R"({"target":"TypeOnly","value":"t1"})"},
  };
  for (const auto& c : cases) {
    auto ran = rezdev(c.args, c.input);
    // A failed run stops the test here, before its output is parsed.
    ASSERT_EQ(ran.code, 0) << c.args << " " << ran.err;
    // Parsing and writing again takes the command's own spacing out of the comparison.
    EXPECT_EQ(rez::json::write(*rez::json::parse(ran.out)), c.out) << c.input;
  }
  // An array is valid JSON, so this reaches the check for an object and not a parse error.
  auto bad = rezdev("questions kind", "[1]");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("the input is not a JSON object"), std::string::npos) << bad.err;
}

}  // namespace
