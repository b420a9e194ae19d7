#include "base/text/label.hpp"

#include <gtest/gtest.h>

namespace t = rez::text;

TEST(CleanLine, DropsHiddenCharactersCutsThenTrims) {
  const std::string letters70(70, 'a');
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"two\twords", 60, "twowords"},                             // a tab joins, it is not a blank
      {"line one\r\nline two", 60, "line oneline two"},          // line ends dropped
      {"\u200B" + letters70, 60, std::string(60, 'a')},          // hidden characters do not count
      {"   abcdef", 5, "ab"},                                     // the cut counts the blanks, trimming comes after
      {"x\u202Ey\u2066z\uFEFF\u061C\x7F\xC2\x85", 60, "xyz"},     // overrides, isolates, BOM, ALM, DEL, C1
      {"a\u2028b\u2065c", 60, "a\u2028b\u2065c"},                 // outside the set: kept
      {"\u00e9t\u00e9 \U0001F600", 3, "\u00e9t\u00e9"},           // characters, not bytes
      {"anything", 0, ""},
      {"a\xFF" "b", 10, "a\uFFFD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(t::clean_line(c.in, c.max), c.out) << c.in;
  // A name is accepted only when cleaning leaves it as it is: one of 64
  // characters ending in a right-to-left override is not.
  const std::string name = std::string(63, 'n') + "\u202E";
  EXPECT_NE(t::clean_line(name, 64), name);
  const std::string plain(64, 'n');
  EXPECT_EQ(t::clean_line(plain, 64), plain);
}

TEST(DisplayLabel, FirstGivenTextElseTheLastPathPart) {
  using O = std::optional<std::string>;
  EXPECT_EQ(t::display_label(O(""), O("second"), O("third"), "/bin/sh"), "");
  EXPECT_EQ(t::display_label(std::nullopt, O("second"), O("third"), "/bin/sh"), "second");
  EXPECT_EQ(t::display_label(std::nullopt, std::nullopt, O("third"), "/bin/sh"), "third");
  EXPECT_EQ(t::display_label(std::nullopt, std::nullopt, std::nullopt, "/usr/local/bin/agent"), "agent");
  EXPECT_EQ(t::display_label(std::nullopt, std::nullopt, std::nullopt, "agent"), "agent");
  EXPECT_EQ(t::display_label(std::nullopt, std::nullopt, std::nullopt, "/"), "/");
  EXPECT_EQ(t::display_label(std::nullopt, std::nullopt, std::nullopt, "/opt/\xFF"), "/opt/\xFF");
}
