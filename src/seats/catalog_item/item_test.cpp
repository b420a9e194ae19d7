// The catalogue's item form and its readers: front matter, the token
// estimate, the size cap, and a FIFO that never hangs a read.
#include "seats/catalog_item/item.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json/record.hpp"
#include "base/testing/testing.hpp"

namespace rez::catalog {
namespace {

TEST(CatalogItem, FrontMatterAndEstimates) {
  // One text holds many cases: a byte order mark, a quoted value, a block with a blank line, a key
  // with a space and an unpaired quote. "nested: no" lies inside the block, so it stays text, and
  // "indented: y" follows a refused key, so it is dropped.
  auto fm = parse_frontmatter(
      "\xEF\xBB\xBF---\nname: \"s1\"\ndescription: >\n  one\n\n  two\n  nested: no\nbad key: x\n  indented: y\nq: 'half\n---\nbody");
  EXPECT_EQ(fm["name"], "s1");
  EXPECT_EQ(fm["description"], "one two nested: no");
  EXPECT_EQ(fm["q"], "half");
  EXPECT_FALSE(fm.contains("bad key"));
  EXPECT_FALSE(fm.contains("indented"));
  EXPECT_TRUE(parse_frontmatter("---\nname: x\nno closing").empty());

  // The name key is present but empty, which must fall back to the default just as a missing key
  // does.
  auto e = entry_from_text("---\nname: \ndescription: d\n---\n", "folder");
  EXPECT_EQ(e.name, "folder");
  EXPECT_EQ(e.description, "d");
  // (10 + 100 + 3) / 4 is 28, and 4 more make 32. In the next line the 5000 characters count as
  // 1536, which gives 387 + 4 = 391.
  EXPECT_EQ(estimate_tokens("0123456789", std::string(100, 'x'), ""), 32u);
  EXPECT_EQ(estimate_tokens("0123456789", std::string(5000, 'x'), ""), (10u + 1536u + 3u) / 4u + 4u);

  auto item = item_new("claude", "skill", "user", "global", "s1");
  EXPECT_EQ(json::to_json(item),
            R"({"id":"","kind":"skill","agent":"claude","source":"user","scope":"global","name":"s1","tokens":null,"loads":true})");
  item_with_description(item, "");
  item_set_detail(item, "plugin", json::Value("p"));
  EXPECT_EQ(json::to_json(item).find("description"), std::string::npos);
  EXPECT_NE(json::to_json(item).find(R"("detail":{"plugin":"p"})"), std::string::npos);
}

TEST(CatalogItem, ReadsAreCappedAndNeverBlock) {
  testing::TempDir dir;
  // The two sizes sit on either side of the limit: exactly the cap is read, one byte more is
  // refused.
  testing::write_file(dir / "exact", std::string(kMaxReadBytes, 'a'));
  testing::write_file(dir / "over", std::string(kMaxReadBytes + 1, 'a'));
  testing::write_file(dir / "bad.json", "{");
  // Nobody opens the FIFO for writing, so a blocking open would hang the test here.
  ASSERT_EQ(::mkfifo((dir / "SKILL.md").c_str(), 0600), 0);
  EXPECT_TRUE(read_text_if_small(dir / "exact"));
  EXPECT_FALSE(read_text_if_small(dir / "over"));
  EXPECT_FALSE(read_text_if_small(dir / "SKILL.md")) << "a FIFO is not read";
  EXPECT_FALSE(read_json_if_small(dir / "bad.json"));
  std::filesystem::create_symlink(dir / "exact", dir / "link");
  EXPECT_FALSE(read_text_if_small(dir / "link")) << "a link is not followed";
  EXPECT_FALSE(read_text_if_small(dir.path()));
  EXPECT_TRUE(files_with_extension(dir / "missing", "md").empty());
  testing::write_file(dir / "b.md", "");
  testing::write_file(dir / "a.md", "");
  testing::write_file(dir / "c.MD", "");
  // The result is sorted, so a.md comes first although b.md was written before it.
  auto md = files_with_extension(dir.path(), "md");
  ASSERT_EQ(md.size(), 2u) << "the FIFO and the upper-case name are left out";
  EXPECT_EQ(md[0].filename(), "a.md");
}

}  // namespace
}  // namespace rez::catalog
