/*
 * Checks the dependency notation by itself, then the edge functions against task files in a
 * temporary project. The fixture writes the files before it opens the store, and the edge tests
 * then look at both sides: the edges returned and the `needs` lists or file bytes left on disk.
 * Several checks repeat a write and compare the bytes, because leaving unchanged files alone is
 * part of what callers are promised.
 */
#include "v2/edges/edges.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "store/handle/handle.hpp"
#include "v2/edges/dep_spec.hpp"
#include "v2/tasks/tasks.hpp"

namespace fs = std::filesystem;
namespace json = rez::json;
using namespace rez::edges;
using rez::dep_spec::Spec;
using rez::testing::read_file;
using rez::testing::write_file;

TEST(DepSpec, ParsesTheNotationAndRefusesWithTheSentence) {
  struct Case {
    std::string text;
    std::optional<Spec> spec;  // none: refused
    std::string error;
  };
  const std::string lag_error = ": the lag is a whole number of days, like +2d or -1d";
  const std::string type_error = ": a dependency type is one of FS, SS, FF, SF";
  // Accepted forms cover letter case, a missing sign, a missing d and inner spaces. Among the
  // refused ones, a capital D is not the day suffix, and the two-byte é is tried in either place
  // to show that a character is not cut in half.
  const std::vector<Case> cases = {
      {"", Spec{"FS", 0}, ""},           {"   ", Spec{"FS", 0}, ""},        {"ss", Spec{"SS", 0}, ""},
      {"sS", Spec{"SS", 0}, ""},         {"fs+3d", Spec{"FS", 3}, ""},      {"SS 2d", Spec{"SS", 2}, ""},
      {"SS+ 2 d", Spec{"SS", 2}, ""},    {"SS2", Spec{"SS", 2}, ""},        {"SS+2", Spec{"SS", 2}, ""},
      {"FF-1d", Spec{"FF", -1}, ""},     {"FF-0d", Spec{"FF", 0}, ""},      {" SF ", Spec{"SF", 0}, ""},
      {"FS+2D", {}, "'FS+2D'" + lag_error}, {"FS+2days", {}, "'FS+2days'" + lag_error},
      {"FS+1.5d", {}, "'FS+1.5d'" + lag_error}, {"FS+-2d", {}, "'FS+-2d'" + lag_error},
      {"F", {}, "'F'" + type_error},     {"XY", {}, "'XY'" + type_error},  {"\xc3\xa9S", {}, "'\xc3\xa9S'" + type_error},
      {"S\xc3\xa9", {}, "'S\xc3\xa9'" + type_error},
  };
  for (const auto& c : cases) {
    auto r = rez::dep_spec::parse(c.text);
    if (c.spec) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.spec) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(rez::dep_spec::render("FS", 0), "");
  EXPECT_EQ(rez::dep_spec::render("SF", 0), "SF");
  EXPECT_EQ(rez::dep_spec::render("SS", -3), "SS-3d");
  // Rendering and parsing must return the same pair even at both ends of the 64-bit range, where
  // negating the lowest value would overflow.
  for (const char* type : {"FS", "SS", "FF", "SF"})
    for (std::int64_t lag : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-7}, std::int64_t{INT64_MAX},
                             std::int64_t{INT64_MIN}}) {
      const std::string text = rez::dep_spec::render(type, lag);
      auto back = rez::dep_spec::parse(text);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, (Spec{type, lag})) << text;
    }
}

namespace {

// Gives each test a project p3 with three tasks that start without needs.
class EdgesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The project and its tasks must be on disk before open_store runs.
    write_file(t.path() / "p3/rez.json", R"({"format":2,"id":"p3"})");
    for (const char* id : {"task_a", "task_b", "task_c"})
      write_file(dir() / (std::string(id) + ".md"),
                 "---\nid: " + std::string(id) + "\ntitle: " + id + "\ncreatedAt: 2026-01-01T00:00:00Z\n---\n");
    h = *rez::store::projects::open_store(t.path(), "p3");
  }
  fs::path dir() const { return t.path() / "p3/tasks"; }
  std::vector<std::string> needs(const char* id) {
    // Unwraps twice without checking, so it may be called only for a task that exists.
    return **rez::v2_tasks::needs_of(*rez::v2_tasks::store_of(*h), id);
  }
  rez::testing::TempDir t;
  rez::store::HandlePtr h;
};

}  // namespace

TEST_F(EdgesTest, EdgesLiveInTheWaitingTasksNeeds) {
  // A fixed value: ids have to stay the same from run to run, so a change to the hashed key or the
  // alphabet fails here.
  EXPECT_EQ(edge_id("task_b", "task_a", std::nullopt), "edge_mtz4fks2z1");
  EXPECT_NE(edge_id("task_b", "task_a", "p9"), edge_id("task_b", "task_a", std::nullopt));
  struct Entry {
    std::optional<std::string> project;
    std::string type;
    std::int64_t lag;
    std::string text;
  };
  // The last case names the own project p3, which must not appear in the entry text.
  for (const auto& e : std::vector<Entry>{{{}, "FS", 0, "task_a"},
                                          {{}, "SS", 2, "task_a (SS+2d)"},
                                          {{}, "FF", -1, "task_a (FF-1d)"},
                                          {"proj_b", "FS", 0, "proj_b:task_a"},
                                          {"p3", "SF", 0, "task_a (SF)"}})
    EXPECT_EQ(render_entry("p3", "task_a", e.project, e.type, e.lag), e.text);

  ASSERT_TRUE(put_edge(*h, "task_b", "task_c", std::nullopt, "FS", 0, false));
  auto e = put_edge(*h, "task_b", "task_a", std::nullopt, "SS", 2, true);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->id, "edge_mtz4fks2z1");
  EXPECT_EQ(e->dep_type, "SS");
  EXPECT_EQ(e->lag, 2);
  EXPECT_EQ(needs("task_b"), (std::vector<std::string>{"task_c", "task_a (SS+2d)"}));
  // A changed type and lag replace the entry where it stands: task_c stays ahead of task_a.
  ASSERT_TRUE(put_edge(*h, "task_b", "task_c", std::nullopt, "FF", 1, true));
  EXPECT_EQ(needs("task_b"), (std::vector<std::string>{"task_c (FF+1d)", "task_a (SS+2d)"}));
  // The same edge again writes nothing.
  const std::string before = read_file(dir() / "task_b.md");
  // Naming p3 is the same as naming no project, so this is the edge already stored, and even
  // restamp must not touch the file.
  ASSERT_TRUE(put_edge(*h, "task_b", "task_a", "p3", "SS", 2, true));
  EXPECT_EQ(read_file(dir() / "task_b.md"), before);
  EXPECT_EQ(put_edge(*h, "nope", "task_a", std::nullopt, "FS", 0, true).error(), "no such task: nope");

  ASSERT_TRUE(put_edge(*h, "task_c", "task_a", "proj_b", "FS", 0, false));
  auto o = load_outline(*h);
  ASSERT_TRUE(o);
  ASSERT_EQ(o->edges.size(), 3u);
  // task_b contributes the first two edges, so the third is the one from task_c.
  EXPECT_EQ(o->edges[2].to_project, "proj_b");
  auto found = find_edge(*h, "edge_mtz4fks2z1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->from, "task_b");
  EXPECT_EQ(*delete_edge(*h, "edge_mtz4fks2z1"), true);
  // The second deletion finds nothing and answers false, not an error.
  EXPECT_EQ(*delete_edge(*h, "edge_mtz4fks2z1"), false);
  EXPECT_EQ(needs("task_b"), std::vector<std::string>{"task_c (FF+1d)"});
  ASSERT_TRUE(remove_edges_to(*h, "task_c"));
  EXPECT_EQ(needs("task_b"), std::vector<std::string>{});
  EXPECT_EQ(needs("task_c"), std::vector<std::string>{"proj_b:task_a"});  // another project's task_a stays
}

TEST_F(EdgesTest, MalformedEntriesAndRepeatsReadSoftly) {
  // Written through set_needs because put_edge would neither produce the bad note "XX" nor leave
  // two entries for task_c.
  ASSERT_TRUE(rez::v2_tasks::set_needs(*rez::v2_tasks::store_of(*h),
                                       {{"task_b", {"task_a (XX)", "task_c (SS+1d)", "task_c (FF+2d)"}}}, false));
  auto o = load_outline(*h);
  ASSERT_TRUE(o);
  // Three entries make two edges: the unreadable note falls back to FS with no lag, and the two
  // entries for task_c become one.
  ASSERT_EQ(o->edges.size(), 2u);
  EXPECT_EQ(o->edges[0].dep_type, "FS");
  EXPECT_EQ(o->edges[0].lag, 0);
  EXPECT_EQ(o->edges[1].dep_type, "FF");  // the later entry for a target wins
  EXPECT_EQ(o->edges[1].lag, 2);
  write_file(t.path() / "p3/outline.json", "not json");
  EXPECT_TRUE(read_layout(t.path() / "p3").empty());
}

TEST_F(EdgesTest, ReplacingTheOutlineWritesOnlyWhatDiffers) {
  Outline doc;
  doc.edges.push_back(Edge{.from = "task_b", .to = "task_a", .dep_type = "SS", .lag = 2});
  // An edge of another type must leave no trace in task_c's needs.
  doc.edges.push_back(Edge{.from = "task_c", .to = "task_a", .type = "other"});
  doc.layout["task_a"] = Position{1.5, -2};
  ASSERT_TRUE(replace_outline(*h, doc));
  EXPECT_EQ(needs("task_b"), std::vector<std::string>{"task_a (SS+2d)"});
  EXPECT_EQ(needs("task_c"), std::vector<std::string>{});
  const std::string outline = read_file(t.path() / "p3/outline.json");
  // Positions are floating-point numbers, so -2 is written as -2.0.
  EXPECT_EQ(outline, "{\n  \"layout\": {\n    \"task_a\": {\n      \"x\": 1.5,\n      \"y\": -2.0\n    }\n  }\n}\n");
  EXPECT_EQ(read_layout(t.path() / "p3"), doc.layout);
  // The same document again writes nothing.
  const std::string b = read_file(dir() / "task_b.md");
  // Equal bytes would not reveal a rewrite with the same content; the modification time does.
  const auto stamp = fs::last_write_time(t.path() / "p3/outline.json");
  ASSERT_TRUE(replace_outline(*h, *load_outline(*h)));
  EXPECT_EQ(read_file(dir() / "task_b.md"), b);
  EXPECT_EQ(fs::last_write_time(t.path() / "p3/outline.json"), stamp);
  // Edges all of another type and an empty layout clear everything.
  Outline none;
  // With no depends_on edge left, task_b loses its entry, and the empty layout removes
  // outline.json instead of writing an empty one.
  none.edges.push_back(Edge{.from = "task_b", .to = "task_a", .type = "blocks"});
  ASSERT_TRUE(replace_outline(*h, none));
  EXPECT_EQ(needs("task_b"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(t.path() / "p3/outline.json"));
}
