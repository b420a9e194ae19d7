/*
 * Checks that stamping and parsing an origin undo each other, and that the diff text equals what
 * the system's diff command prints for the same two texts. The second test needs a shell with diff
 * on its path.
 */
#include "planning/plan_copies/copies.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace rez::plan_copies {
namespace {

TEST(LinkedCopies, StampedCopiesReadBackAsTheyWere) {
  const Origin o{"p", "docs/a.md", "r"};
  EXPECT_EQ(stamp_origin("Hello", o),
            "---\norigin:\n  plan: \"p\"\n  path: \"docs/a.md\"\n  rev: \"r\"\n---\nHello");
  // These cover no front matter, front matter that closes, one that never does, CRLF line ends, an
  // empty document and empty front matter. Each must come back byte for byte.
  for (const char* doc : {"Hello", "---\ntitle: A\n---\nbody\n", "---\nnever closes\n", "---\r\ntitle: W\r\n---\r\nx",
                          "", "---\n---\nempty front matter"}) {
    auto back = parse_origin(stamp_origin(doc, o));
    ASSERT_TRUE(back) << doc;
    EXPECT_EQ(back->text, doc);
    EXPECT_EQ(back->origin, o);
  }
  EXPECT_NE(stamp_origin("---\ntitle: A\n---\nbody\n", o).find("  merged: true\n"), std::string::npos);
  EXPECT_FALSE(parse_origin("---\norigin:\n  plan: p\n  path: x\n---\nno rev"));
  // \q is no JSON escape, so this value takes the fallback that only strips the quotes; plan and
  // path show that unquoted values are read too.
  auto bare = parse_origin("---\norigin:\n  plan: p\n  path: x\n  rev: \"bad\\q\"\n---\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->origin, (Origin{"p", "x", "bad\\q"}));
  // Seven characters of "sha256:" and sixteen digits.
  EXPECT_EQ(text_rev("").size(), 23u);
  EXPECT_EQ(text_rev("abc"), "sha256:ba7816bf8f01cfea");
}

TEST(LinkedCopies, UnifiedDiffMatchesDiff) {
  testing::TempDir dir;
  struct Case {
    const char* a;
    const char* b;
  } cases[] = {
      {"a\nb\nc\n", "a\nB\nc\n"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n", "1\n2\nx\n4\n5\n6\n7\n8\n9\n10\n11\n12\ny\n14\n15\n"},
      {"1\n2\n3\n4\n5\n6\n7\n", "0\n1\n2\n3\n4\n5\n6\n7\n8\n"},
      {"one\ntwo", "one\ntwo\n"},
      {"", "new\n"},
      {"gone\n", ""},
      {"a\nb\nc\nd\ne\nf\ng\nh\n", "a\nb\nd\ne\nf\nh\n"},
  };
  // The labels stand in for the file names and times diff would print in its header, which differ
  // from run to run.
  for (const auto& c : cases) {
    testing::write_file(dir / "a", c.a);
    testing::write_file(dir / "b", c.b);
    auto ran = testing::run_shell("cd '" + dir.path().string() + "' && diff -u --label old --label new a b");
    EXPECT_EQ(unified_diff(c.a, c.b, "old", "new"), ran.out) << c.a << " | " << c.b;
  }
  EXPECT_EQ(unified_diff("same\n", "same\n", "old", "new"), "");
}

}  // namespace
}  // namespace rez::plan_copies
