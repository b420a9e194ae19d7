/*
 * Checks field splitting and both decoders on their edge cases: empty sequences, a missing or
 * second "=", broken escapes and ill-formed UTF-8.
 */
#include "base/text/form.hpp"

#include <gtest/gtest.h>

namespace rez::text {
namespace {

TEST(Form, FieldsSplitAndDecode) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_fields(""), Fields{});
  EXPECT_EQ(form_fields("&&a&=&b=1=2&c+d=e%20f"),
            (Fields{{"a", ""}, {"", ""}, {"b", "1=2"}, {"c d", "e f"}}));
  EXPECT_EQ(form_fields("x=%zz%4&y=%41%e2%82%ac"), (Fields{{"x", "%zz%4"}, {"y", "A\xE2\x82\xAC"}}));
  // Ill-formed UTF-8 is replaced, one U+FFFD per maximal ill-formed part.
  EXPECT_EQ(form_fields("x=%C3%28&y=%E2%82"), (Fields{{"x", "\xEF\xBF\xBD("}, {"y", "\xEF\xBF\xBD"}}));
}

TEST(Form, PercentDecodeKeepsPlusAndBytes) {
  EXPECT_EQ(percent_decode("a+b%2Fc%"), "a+b/c%");
  // FF alone is not UTF-8, yet it comes back as it is, where form_fields would replace it.
  EXPECT_EQ(percent_decode("%FF"), "\xFF");
}

}  // namespace
}  // namespace rez::text
