// The text functions of pushed context.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "kg/context/text.hpp"

namespace {

using namespace rez;

TEST(ContextText, ClipCutScopeLabelAndStatusClass) {
  struct Clip {
    const char* in;
    // n counts characters, not bytes: the accented case has n 3 and keeps five bytes before the
    // ellipsis.
    std::size_t n;
    const char* out;
  } clips[] = {
      {"a\n\n\tb  c", 10, "a b  c"},
      {"abcdef", 3, "abc\u2026"},
      {"\n\nstart\x7f", 20, "start"},
      {"\xc3\xa9t\xc3\xa9 \xc3\xa9t\xc3\xa9", 3, "\xc3\xa9t\xc3\xa9\u2026"},
      {"line\r\nnext \n", 20, "line next"},
  };
  // In the first case the three control characters give one space, while the two real spaces
  // between b and c both stay; in the third the final 0x7f becomes a space that trimming then
  // removes.
  for (const auto& c : clips) EXPECT_EQ(context::clip_text(c.in, c.n), c.out) << c.in;
  EXPECT_EQ(context::cut_bytes("a\xc3\xa9", 2), "a");
  EXPECT_EQ(context::cut_bytes("abc", 3), "abc");
  EXPECT_EQ(context::after_scope("plan::T15"), "T15");
  EXPECT_EQ(context::after_scope("a::b::c"), "b::c");
  EXPECT_EQ(context::after_scope("task:1"), "task:1");

  graph::NodeLite n;
  n.title = "run";
  EXPECT_EQ(context::node_label(n), "run");
  n.origin = json::parse(R"({"path":"src/a.rs","line":10})").value();
  EXPECT_EQ(context::node_label(n), "run (src/a.rs:10)");
  n.origin = json::parse(R"({"path":"src/a.rs"})").value();
  EXPECT_EQ(context::node_label(n), "run (src/a.rs)");
  // An origin that is a plain string has no path member, so the label falls back to the title.
  n.origin = json::Value("src/a.rs");
  EXPECT_EQ(context::node_label(n), "run");

  EXPECT_TRUE(context::status_in_class("done", std::string("done")));
  EXPECT_FALSE(context::status_in_class("done", std::string("Done")));  // exact words
  // The status need not equal the class word; it has to be in that class's list.
  EXPECT_TRUE(context::status_in_class("pending", std::string("doing")));
  EXPECT_FALSE(context::status_in_class("closed", std::nullopt));
  EXPECT_TRUE(context::status_in_class("whatever", std::nullopt));
}

}  // namespace
