// The repeated-turn key: signatures, blanked paths and numbers, the cut.
#include "orchestration/loopguard/fingerprint.hpp"

#include <gtest/gtest.h>

namespace rez::loopguard {
namespace {

TEST(TurnFingerprint, SignaturesAndNormalisedText) {
  EXPECT_EQ(turn_fingerprint("Bash", "git commit -m x", "Error: file src/a/b.rs line 12"),
            "Bash:git commit:error: file <p> line #");
  // Spacing, letter case, path and line number all differ from the case above, yet the key must be
  // the same.
  EXPECT_EQ(turn_fingerprint("Bash", "git  commit\t-m y", "error: FILE src/x/y.rs line 907"),
            "Bash:git commit:error: file <p> line #");
  struct Case {
    const char* command;
    const char* signature;
  } cases[] = {{"cat ./notes.md", "cat"}, {"npm run build", "npm run"}, {"npm --prefix web test", "npm"},
               {"make -j4 test", "make"}, {"FOO=1 make", "FOO=1 make"}, {"ls a=b", "ls"}, {"", ""}, {"ls\u00a0a=b", "ls"},
               // White space before, between and after; an invalid byte is a letter of its word.
               {"  \u2003git \t status  --short ", "git status"}, {"\xff x", "\xff x"}, {"\xc3 y", "\xc3 y"},
               {"a\x85" "b c", "a\x85" "b c"}, {"one", "one"}, {"one two three", "one two"}};
  // An empty failure leaves nothing behind the last colon, so only the command's signature can
  // differ.
  for (const auto& c : cases)
    EXPECT_EQ(turn_fingerprint("T", c.command, ""), std::string("T:") + c.signature + ":") << c.command;
  // The text is lower-cased before the patterns run, and the hex number must become a single "#".
  EXPECT_EQ(turn_fingerprint("T", "x", "at 0x1F"), "T:x:at #");
}

TEST(TurnFingerprint, CutsAtEightyCharacters) {
  const std::string long_text(200, 'a');
  EXPECT_EQ(turn_fingerprint("T", "x", long_text), "T:x:" + std::string(80, 'a'));
  // Each of the 100 letters takes two bytes, so a cut by bytes would show.
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "\xC3\xA9";
  // "T:x:" is 4 bytes and the 80 characters kept are 160: the limit counts characters.
  EXPECT_EQ(turn_fingerprint("T", "x", accented).size(), 4u + 160u);
}

}  // namespace
}  // namespace rez::loopguard
