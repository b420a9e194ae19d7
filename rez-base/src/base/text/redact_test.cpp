// Absolute paths redacted word by word, spacing kept.
#include "base/text/redact.hpp"

#include <gtest/gtest.h>

namespace {

// Compares whole outputs of redact_paths over a table: punctuation kept around the marker,
// single-slash, relative and backslash words left alone, and doubled or trailing spaces preserved.
TEST(TextRedact, PathsBecomeMarkers) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"open /home/u/p/file.txt: denied", "open <path>: denied"},
      {"at (/var/lib/x), then", "at (<path>), then"},
      {"/tmp and / stay", "/tmp and / stay"},
      {"a/b/c C:\\x\\y stay", "a/b/c C:\\x\\y stay"},
      {"two  spaces ", "two  spaces "},
      {"/a/b", "<path>"},
  };
  for (const auto& c : cases) EXPECT_EQ(rez::text::redact_paths(c.in), c.out) << c.in;
}

}  // namespace
