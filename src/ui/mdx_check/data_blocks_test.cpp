// Data blocks: which fences count, the id rules, JSON, CSV and TSV content,
// the typing of cells and the row limit.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "ui/mdx_check/data_blocks.hpp"

namespace rez::mdx_check {
namespace {

// Collects the results of one or more add calls. Because the blocks stay between calls, a second
// add can run into an id taken by the first. shown() writes a problem per line as line:col, rule,
// message and an optional fix, so one comparison covers position, wording and order.
struct Read {
  std::vector<DataBlock> blocks;
  std::vector<Problem> problems;
  std::string shown() const {
    std::string out;
    for (const auto& p : problems) {
      out += std::to_string(p.line) + ":" + std::to_string(p.col) + " " + p.rule + " " + p.message;
      if (p.fix) out += " | " + *p.fix;
      out += "\n";
    }
    return out;
  }
  // at() makes a missing block throw instead of reading past the end of the vector.
  std::string rows(std::size_t i = 0) const {
    json::Array a;
    for (const auto& r : blocks.at(i).rows) a.push_back(r);
    return json::write(json::Value(std::move(a)));
  }
};

void add(Read& r, std::string_view lang, std::string_view meta, std::string_view content, std::uint64_t line = 10,
         std::uint64_t limit = 5000) {
  FenceBlock b;
  b.content = content;
  // An empty lang is left unset, which is how a test describes a fence with no language.
  if (!lang.empty()) b.lang = lang;
  b.meta = meta;
  b.line = line;
  b.col = 1;
  read_data_block(b, r.blocks, limit, r.problems);
}

TEST(MdxDataBlocks, IdsAndFences) {
  EXPECT_EQ(data_block_id("data=kpis"), "kpis");
  // Words are split at tabs as well as spaces, and the first data= word wins over later ones.
  EXPECT_EQ(data_block_id("title x\tdata=a data=b"), "a");
  EXPECT_EQ(data_block_id("data="), "");
  EXPECT_EQ(data_block_id("data"), std::nullopt);
  EXPECT_EQ(data_block_id(std::nullopt), std::nullopt);
  EXPECT_TRUE(is_plain_name("$a_1"));
  EXPECT_FALSE(is_plain_name("1a"));
  EXPECT_FALSE(is_plain_name(""));
  EXPECT_FALSE(is_plain_name("a-b"));
  struct Case {
    std::string_view lang, meta, want;
  };
  // All cases share the content "[]". The csv cases fail on their id before the content is read,
  // and the upper-case JSON case passes because the language is lowercased first.
  const Case cases[] = {
      {"yaml", "data=kpis", "10:1 data a data block must be a json, csv or tsv fence (this one is `yaml`) | write ```json data=kpis\n"},
      {"yaml", "data=2024", "10:1 data a data block must be a json, csv or tsv fence (this one is `yaml`) | write ```json data=name\n"},
      {"", "data=x", "10:1 data a data block must be a json, csv or tsv fence (this one is plain) | write ```json data=x\n"},
      {"csv", "data=2024", "10:1 data the data id `2024` must be a plain name: letters, digits, _ and $, not starting with a digit | write data=revenue\n"},
      {"csv", "data=", "10:1 data the data id `` must be a plain name: letters, digits, _ and $, not starting with a digit | write data=revenue\n"},
      {"JSON", "data=ok", ""},
  };
  for (const auto& c : cases) {
    Read r;
    add(r, c.lang, c.meta, "[]");
    EXPECT_EQ(r.shown(), c.want) << c.lang << " " << c.meta;
  }
  Read twice;
  add(twice, "csv", "data=sales", "a\n1\n", 4);
  add(twice, "json", "data=sales", "[]", 9);
  EXPECT_EQ(twice.shown(), "9:1 data the data id `sales` is already used on line 4 | give each data block its own id\n");
  ASSERT_EQ(twice.blocks.size(), 1u);
  EXPECT_EQ(twice.blocks[0].lang, "csv");
}

TEST(MdxDataBlocks, CsvTsvAndJsonContent) {
  Read r;
  add(r, "csv", "data=sales", "name,amount\na,1\nb\n", 10);
  EXPECT_EQ(r.shown(), "13:1 data row has 1 field but the header of `sales` has 2\n");
  EXPECT_EQ(r.rows(), R"([{"name":"a","amount":1}])");
  EXPECT_EQ(r.blocks[0].fields, (std::vector<std::string>{"name", "amount"}));

  Read cells;
  // The literal is split after the byte order mark because the hex escape would otherwise take the
  // following "a" as one more digit. The blank line is skipped, and 007, 01 and 1e999 stay text.
  add(cells, "csv", "data=c", "\xEF\xBB\xBF" "a,b,c,d,e,f,g,h,i\n\n007,1.5,-2,true,,x,01,1e999,\"a\"\"b\"\n");
  EXPECT_EQ(cells.shown(), "");
  EXPECT_EQ(cells.rows(), R"([{"a":"007","b":1.5,"c":-2,"d":true,"e":null,"f":"x","g":"01","h":"1e999","i":"a\"b"}])");

  Read tsv;
  // CRLF ends must leave no "\r" in the last cell. 2.0 becomes a number and is written as 2, and
  // text after a closing quote joins the field.
  add(tsv, "tsv", "data=t", "k\tv\r\nx\t2.0\r\ny\t\"q\"z\r\n");
  EXPECT_EQ(tsv.rows(), R"([{"k":"x","v":2},{"k":"y","v":"qz"}])");

  // Header problems are placed on the header's line, 11, but a line break inside a field is placed
  // on the fence, 10. In all three cases the block is kept without rows.
  for (auto [content, want] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"name,,amount\n1,2,3\n", "11:1 data column 2 of the header in `s` has no name\n"},
           {"name,name\n1,2\n", "11:1 data the header in `s` has `name` twice\n"},
           {"a\n\"x\ny\"\n", "10:1 data the data block `s` has a field with a line break; keep each record on one line\n"},
       }) {
    Read h;
    add(h, "csv", "data=s", content);
    EXPECT_EQ(h.shown(), want) << content;
    ASSERT_EQ(h.blocks.size(), 1u);
    EXPECT_TRUE(h.blocks[0].rows.empty());
  }

  Read bad;
  // The first row is valid on its own, yet it is dropped with the second, because the list is
  // accepted or refused as a whole.
  add(bad, "json", "data=kpis", R"([{"a":1},{"b":[1]}])");
  EXPECT_EQ(bad.shown(),
            "10:1 data the json in `kpis` must be a list of rows, each an object of strings, numbers, booleans or null\n");
  EXPECT_TRUE(bad.blocks.at(0).rows.empty());
  Read broken;
  add(broken, "json", "data=kpis", "[{");
  EXPECT_EQ(broken.shown(), "10:1 data the data block `kpis` is not valid JSON\n");
  Read good;
  // "a" comes first in the fields although the second row lists "b" before it.
  add(good, "json", "data=kpis", R"([{"a":1},{"b":2,"a":null}])");
  EXPECT_EQ(good.blocks.at(0).fields, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(good.blocks.at(0).rows.size(), 2u);
}

TEST(MdxDataBlocks, RowsPastTheLimitAreCut) {
  std::string csv = "n\n";
  // The header is not a row, so 5001 data lines are one past the default limit. The message gives
  // the full count while 5000 rows are stored.
  for (int i = 0; i < 5001; ++i) csv += std::to_string(i) + "\n";
  Read r;
  add(r, "csv", "data=big", csv);
  EXPECT_EQ(r.shown(), "10:1 cap the data block `big` has 5001 rows; the limit is 5000\n");
  EXPECT_EQ(r.blocks.at(0).rows.size(), 5000u);
}

}  // namespace
}  // namespace rez::mdx_check
