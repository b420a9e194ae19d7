/*
 * Checks the watch's parsing and arithmetic: the poll interval and step, the usage read from
 * transcript text, the percent, and the reading of a file's tail. No seat, hook or watch pass is
 * run, and files are written only to a temporary folder.
 */
#include "orchestration/session_handoff_fresh/watch.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace {

namespace hf = rez::session_handoff_fresh;
using std::chrono::milliseconds;

// "150" is a number but below 200, so it falls back to 15000, whereas "200" is just accepted. The
// space in "5 00" makes the whole value invalid.
TEST(HandoffWatch, PollIntervalAndStep) {
  struct Case {
    const char* value;  // null: unset
    long interval, step;
  } cases[] = {
      {nullptr, 15000, 2000}, {"", 15000, 2000},   {"abc", 15000, 2000}, {"-500", 15000, 2000},
      {"150", 15000, 2000},   {"200", 200, 200},   {"+3000", 3000, 600}, {"20000", 20000, 2000},
      {"5 00", 15000, 2000},  {"500", 500, 200},
  };
  for (const auto& c : cases) {
    const auto i = hf::poll_interval(c.value);
    EXPECT_EQ(i, milliseconds(c.interval)) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(hf::poll_step(i), milliseconds(c.step)) << (c.value ? c.value : "(unset)");
  }
}

TEST(HandoffWatch, UsageOfTheLastReading) {
  const std::string claude =
      R"({"type":"assistant","message":{"usage":{"input_tokens":5,"cache_read_input_tokens":1}}})"
      "\n"
      R"({"type":"assistant","message":{"usage":{"input_tokens":100000,"cache_read_input_tokens":15000,)"
      R"("cache_creation_input_tokens":5000,"output_tokens":999}}})"
      "\n"
      R"({"type":"user","message":{"content":"next"}})"
      "\n{broken\n";
  auto u = hf::claude_usage(claude);
  ASSERT_TRUE(u);
  // 100000 + 15000 + 5000: the 999 output tokens are not counted, and the user line and the broken
  // line after this reply are passed over.
  EXPECT_EQ(u->tokens, 120000u);
  EXPECT_FALSE(u->window);
  EXPECT_FALSE(hf::claude_usage(R"({"type":"user"})"));
  // A reply that used nothing gives way to the one before it.
  EXPECT_EQ(hf::claude_usage(claude + R"({"type":"assistant","message":{"usage":{"output_tokens":3}}})")->tokens,
            120000u);
  EXPECT_DOUBLE_EQ(hf::context_percent(*u, 200000), 60.0);

  const std::string codex =
      R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":7},)"
      R"("model_context_window":100}}})"
      "\n"
      R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":50000},)"
      R"("model_context_window":100000}}})"
      "\r\n";
  auto c = hf::codex_usage(codex);
  ASSERT_TRUE(c);
  // The later of the two counts wins, with its own window of 100000.
  EXPECT_EQ(c->tokens, 50000u);
  EXPECT_EQ(c->window, 100000u);
  // The smaller window of the two counts; a model window of 0 does not.
  EXPECT_DOUBLE_EQ(hf::context_percent(*c, 200000), 50.0);
  // Here the configured 200000 is the smaller window: 50000 × 100 ÷ 200000 is 25.
  EXPECT_DOUBLE_EQ(hf::context_percent({50000, 1000000}, 200000), 25.0);
  EXPECT_DOUBLE_EQ(hf::context_percent({50000, 0}, 200000), 25.0);
  EXPECT_DOUBLE_EQ(hf::context_percent({50, std::nullopt}, 0), 5000.0);
}

TEST(HandoffWatch, ReadTail) {
  rez::testing::TempDir d;
  rez::testing::write_file(d / "small", std::string(1000, 'a'));
  EXPECT_EQ(hf::read_tail(d / "small"), std::string(1000, 'a'));
  rez::testing::write_file(d / "big", std::string(600000, 'b'));
  // The file is longer than the 524288 bytes read and has no line break, so the tail is one
  // partial line and is dropped. The result is empty, not none, since the file was readable.
  EXPECT_EQ(hf::read_tail(d / "big"), "");
  rez::testing::write_file(d / "lines", std::string(600000, 'c') + "\nlast\n");
  EXPECT_EQ(hf::read_tail(d / "lines"), "last\n");
  EXPECT_FALSE(hf::read_tail(d / "missing"));
  EXPECT_FALSE(hf::read_tail(d.path()));
}

}  // namespace
