/*
 * Checks scalar and is_plain against one table of texts and their written forms, from plain words
 * through YAML's boolean and null words to characters that force quotes.
 */
#include "pipeline/yaml_out/yaml_out.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rez::yaml_out {
namespace {

TEST(YamlOut, PlainOrQuotedByTable) {
  struct Case {
    std::string text;
    std::string written;
  };
  // "yesterday" and "Nope" begin like listed words but equal none of them, so they stay plain.
  const Case cases[] = {
      {"ubuntu-22-04", "ubuntu-22-04"},
      {"pnpm run build", "pnpm run build"},
      {"_private/x@1.2", "_private/x@1.2"},
      {"yesterday", "yesterday"},
      {"Nope", "Nope"},
      {"1.0", "\"1.0\""},
      {"20", "\"20\""},
      {"yes", "\"yes\""},
      {"No", "\"No\""},
      {"ON", "\"ON\""},
      {"off", "\"off\""},
      {"TRUE", "\"TRUE\""},
      {"Null", "\"Null\""},
      {"False", "\"False\""},
      {"y", "\"y\""},
      {"N", "\"N\""},
      {"a:b", "\"a:b\""},
      {"a #b", "\"a #b\""},
      {"a#b", "\"a#b\""},
      {"a\tb", "\"a\\tb\""},
      {"trail ", "\"trail \""},
      {"two  blanks", "\"two  blanks\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"-dash", "\"-dash\""},
      {" lead", "\" lead\""},
      {".hidden", "\".hidden\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"two\nlines", "\"two\\nlines\""},
      {"[x]", "\"[x]\""},
      {"a,b", "\"a,b\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scalar(c.text), c.written) << c.text;
    // Quoting adds at least the two quotation marks, so the columns are equal just for plain texts
    // and one table serves both checks.
    EXPECT_EQ(is_plain(c.text), c.written == c.text) << c.text;
  }
}

}  // namespace
}  // namespace rez::yaml_out
