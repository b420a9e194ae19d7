// The plan CSV's cells and its reader, as pure functions.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "planning/plan_io/cells.hpp"
#include "planning/plan_io/plan_io.hpp"
#include "planning/charter/dependency_label.hpp"

namespace rez::plan_io {
namespace {

// Pins the cell forms that export and import share, so a change to one direction shows up as a
// text that no longer comes back.
TEST(PlanCells, GuardListsNumbersAndRows) {
  struct Guard {
    std::string in, out;
  } guards[] = {{"=1+2", "'=1+2"}, {"'=x", "''=x"}, {"-5", "'-5"}, {"@a", "'@a"}, {"\tx", "'\tx"},
                {"plain", "plain"}, {"'quoted", "'quoted"}, {"", ""}};
  for (const auto& g : guards) {
    EXPECT_EQ(guard_cell(g.in), g.out) << g.in;
    // The round trip matters most for 'quoted: it opens with a quote but holds no formula, so
    // unguard_cell must leave that quote in place.
    EXPECT_EQ(unguard_cell(guard_cell(g.in)), g.in) << g.in;
  }
  EXPECT_EQ(list_cell({"a", "b"}), "a; b");
  // The semicolon inside a;b would split it into two parts, so the whole list goes to JSON, the
  // second plain text included.
  EXPECT_EQ(list_cell({"a;b", "c"}), R"(["a;b","c"])");
  EXPECT_EQ(list_cell({}), "");
  EXPECT_EQ(*list_from_cell(" a ;; b "), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*list_from_cell(R"(["a;b","c"])"), (std::vector<std::string>{"a;b", "c"}));
  EXPECT_TRUE(list_from_cell("[1]").error().message.starts_with("'[1]' is not a list: "));
  EXPECT_EQ(number_cell(2.0), "2");
  EXPECT_EQ(number_cell(2.5), "2.5");
  EXPECT_EQ(number_cell(std::nullopt), "");
  const json::Value t(true), three(3), three_f(3.0), minus("-x");
  EXPECT_EQ(field_value_cell(&t), "true");
  EXPECT_EQ(field_value_cell(&three), "3");
  // Unlike number_cell, a custom value keeps the JSON writer's form, so a double 3.0 stays apart
  // from the integer 3.
  EXPECT_EQ(field_value_cell(&three_f), "3.0");
  EXPECT_EQ(field_value_cell(&minus), "'-x");
  std::string row;
  write_csv_row(row, {"a", "b,c", "say \"hi\"", "line\nbreak", ""});
  // The empty last cell still leaves its comma, which keeps the column count; only the cells with
  // a comma, quote or line break are wrapped.
  EXPECT_EQ(row, "a,\"b,c\",\"say \"\"hi\"\"\",\"line\nbreak\",\r\n");
  EXPECT_EQ(id_number("task_001"), 1u);
  EXPECT_EQ(id_number("edge_+12"), 12u);
  EXPECT_EQ(id_number("task_"), std::nullopt);
  // The part after the last underscore must be digits to its end, so x1 gives nothing and not 1.
  EXPECT_EQ(id_number("task_x1"), std::nullopt);
  EXPECT_EQ(id_number("42"), 42u);
}

TEST(PlanCells, DependencyLabels) {
  // FS without lag is the default and has an empty label, which lets the export leave out the
  // brackets.
  EXPECT_EQ(charter::dependency_label("FS", 0), "");
  EXPECT_EQ(charter::dependency_label("SS", 0), "SS");
  EXPECT_EQ(charter::dependency_label("FS", 2), "FS+2d");
  EXPECT_EQ(charter::dependency_label("SS", -1), "SS-1d");
  struct Case {
    const char* in;
    std::string type;
    std::int64_t lag;
  } ok[] = {{"FS", "FS", 0}, {"ss+2d", "SS", 2}, {" FF-1d ", "FF", -1}, {"SF + 3", "SF", 3}};
  // Reading accepts either letter case and spaces around the parts, though writing gives just one
  // form.
  for (const auto& c : ok) {
    auto r = charter::parse_dependency_label(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message;
    EXPECT_EQ(r->first, c.type);
    EXPECT_EQ(r->second, c.lag);
  }
  EXPECT_EQ(charter::parse_dependency_label("XX").error().message, "'XX': a dependency type is one of FS, SS, FF, SF");
  EXPECT_EQ(charter::parse_dependency_label("FS+2w").error().message, "'FS+2w': the lag is a whole number of days, like +2d or -1d");
}

TEST(PlanCells, NearestStoryOrEpic) {
  auto item = [](std::string id, std::string kind, std::optional<std::string> parent) {
    v2_tasks::Task t;
    t.id = std::move(id);
    t.kind = std::move(kind);
    t.parent = std::move(parent);
    return t;
  };
  // x and y are each other's parent, so the search would not end without its step limit.
  std::vector<v2_tasks::Task> items{item("e", "epic", std::nullopt), item("s", "story", "e"), item("t", "task", "s"),
                                    item("x", "task", "y"), item("y", "task", "x")};
  EXPECT_EQ(story_or_epic_of(items, "t"), "s");
  EXPECT_EQ(story_or_epic_of(items, "e"), "e");
  EXPECT_EQ(story_or_epic_of(items, "x"), std::nullopt) << "a loop of tasks ends after 32 steps";
  EXPECT_EQ(story_or_epic_of(items, "gone"), std::nullopt);
}

TEST(PlanCsv, ReadsRowsCellsAndDependencies) {
  {
    // The byte order mark must not become part of the first header name, or the id column would be
    // unknown.
    auto p = read_csv("\xEF\xBB\xBFid,title\r\nt1,Hello\r\n", std::nullopt);
    ASSERT_TRUE(p) << p.error().message;
    ASSERT_EQ(p->items.size(), 1u);
    EXPECT_EQ(p->items[0].id, "t1");
    EXPECT_EQ(p->items[0].kind, "task");
    EXPECT_EQ(p->items[0].status, "todo");
    EXPECT_EQ(p->items[0].origin, "imported");
    EXPECT_TRUE(p->deps.empty());
  }
  {
    // A quoted line break stays one cell; rows are counted, not lines.
    const std::string csv =
        "title,dependsOn,\"Risk {\"\"id\"\":\"\"f_risk\"\",\"\"type\"\":\"\"select\"\"}\"\n"
        "\"two\nlines\",,high\n"
        "\n"
        "b,\"~row2 (SS+2d); t9@other\",\n";
    auto p = read_csv(csv, std::string("X"));
    ASSERT_TRUE(p) << p.error().message;
    ASSERT_EQ(p->items.size(), 2u);
    // Generated ids count the header as row 1, so the first item is ~row2; the second data row can
    // then name it in dependsOn.
    EXPECT_EQ(p->items[0].id, "~row2");
    EXPECT_EQ(p->items[0].title, "two\nlines");
    EXPECT_EQ(json::write(p->items[0].plan.fields), R"({"f_risk":"high"})");
    EXPECT_EQ(p->items[1].id, "~row3") << "a blank line is no row";
    ASSERT_EQ(p->deps.size(), 2u);
    EXPECT_EQ(p->deps[0].to, "~row2");
    EXPECT_EQ(p->deps[0].dep_type, "SS");
    EXPECT_EQ(p->deps[0].lag, 2);
    EXPECT_EQ(p->deps[1].to_project, "other");
    ASSERT_EQ(p->fields.size(), 1u);
    // Both rows came without an id, so both are listed as generated for renumber_items to replace.
    EXPECT_EQ(p->generated.size(), 2u);
  }
  struct Bad {
    std::string csv, out;
  } bad[] = {
      {"", "the CSV is empty: it needs a header row with at least a title column."},
      {"title\n\"open", "the CSV ends inside a quoted cell (it opened before line 2): a closing \" is missing"},
      {"id,kind\nt1,task\n", "the CSV has no title column. Its header row should name these columns: id, kind, title, "},
      {"Title\n", "column 'Title' is not one this import reads. It reads id, kind, "},
      {"title,duration\na,soon\n", "row 2 (~row2): duration 'soon' is not a number"},
      {"title,dependsOn\na,(SS)\n", "row 2 (~row2): '(SS)' names no item"},
      {"title,dependsOn\na,t1 (FS+100001d)\n", "row 2 (~row2): 't1 (FS+100001d)': the lag is at most 100000 days"},
  };
  for (const auto& b : bad) {
    // Only the start of each message is compared, as some go on with the full column list.
    auto p = read_csv(b.csv, std::nullopt);
    ASSERT_FALSE(p) << b.csv;
    EXPECT_TRUE(p.error().message.starts_with(b.out)) << p.error().message;
  }
}

}  // namespace
}  // namespace rez::plan_io
