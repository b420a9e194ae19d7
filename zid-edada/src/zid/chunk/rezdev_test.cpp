// rezdev kg chunks on the real program.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace {

using rez::testing::TempDir;

TEST(KgChunksCli, CodeWithLinesMarkdownWithHeadingPaths) {
  TempDir dir;
  // The source ends in a line break, but the chunk is trimmed to the closing brace, so endLine is
  // 3.
  rez::testing::write_file(dir / "a.ts", "export function parseConfigFile(p: string) {\n  return p;\n}\n");
  auto code = rez::testing::rezdev("kg chunks '" + (dir / "a.ts").string() + "'");
  ASSERT_EQ(code.code, 0) << code.err;
  auto c = rez::json::parse(code.out);
  ASSERT_TRUE(c) << code.out;
  EXPECT_EQ(rez::json::write(*c),
            "{\"kind\":\"code\",\"chunks\":[{\"text\":\"export function parseConfigFile(p: string) {\\n  return "
            "p;\\n}\",\"startLine\":1,\"endLine\":3}]}");
  rez::testing::write_file(dir / "README.md", "# Guide\n\n## Setup\n\nRun it.\n");
  auto md = rez::testing::rezdev("kg chunks '" + (dir / "README.md").string() + "'");
  ASSERT_EQ(md.code, 0) << md.err;
  // The file fits in one chunk, whose path is taken at its start: only "Guide" is open there,
  // although "Setup" stands further down in the text. The comparison is on raw output, final line
  // break included.
  EXPECT_EQ(md.out, "{\"kind\":\"markdown\",\"chunks\":[{\"text\":\"# Guide\\n\\n## Setup\\n\\nRun it.\","
                    "\"headingPath\":\"Guide\"}]}\n");
}

}  // namespace
