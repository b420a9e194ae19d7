// The record views, display numbers, id lists and roll-ups of the read
// side, as tables; the roll-ups over real task and edge files.
#include <fstream>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/collections/list.hpp"
#include "project/collections/load.hpp"
#include "project/collections/views.hpp"
#include "storedb/razud/razud.hpp"

namespace rez::collections {
namespace {

namespace fs = std::filesystem;

// A bad text fails the calling test through non-fatal expectations, and JSON that is no task comes
// back as a default Task, so the remaining table cases still run.
v2_tasks::Task task_of(std::string json_text) {
  auto v = json::parse(json_text);
  EXPECT_TRUE(v) << json_text;
  auto t = v2_tasks::task_from_value(*v);
  EXPECT_TRUE(t) << (t ? "" : t.error());
  return t ? *t : v2_tasks::Task{};
}

// A cell's position is its meaning, so a gap before the last set cell must stay as null and only
// the nulls after it go. A plain task ends at its status, the fourth cell, while the epic runs on
// to the seventh because a kind other than "task" is written there. The case with labels ends at
// the sixteenth cell, which holds 1 for its single evidence entry, and its empty parent gives no
// text at all.
TEST(TaskIndexRow, CellsFollowTheColumnsAndDropTrailingNulls) {
  struct Case {
    std::string task, row;
  } cases[] = {
      {R"({"id":"task_001","title":"A","status":"todo","kind":"task"})", R"(["task_001","A",null,"todo"])"},
      {R"({"id":"task_001","title":"A","status":"todo","kind":"epic","updatedAt":"U"})",
       R"(["task_001","A","U","todo",null,null,"epic"])"},
      {R"({"id":"task_001","title":"A","status":"done","kind":"task","review":{"agent":{"verdict":"approve","by":"a","at":"t"}}})",
       R"(["task_001","A",null,"done",null,null,null,null,null,null,null,null,null,null,null,null,)"
       R"({"agent":{"verdict":"approve","by":"a","at":"t"}}])"},
      {R"({"id":"task_001","title":"A","status":"todo","kind":"task","assignee":"","priority":""})",
       R"(["task_001","A",null,"todo",null,null,null,""])"},
      {R"({"id":"task_001","title":"A","status":"todo","kind":"task","parent":"","labels":["x"],"estimate":2.5,)"
       R"("evidence":[{"kind":"note","ref":"r","at":"t"}]})",
       R"(["task_001","A",null,"todo",null,["x"],null,null,null,2.5,null,null,null,null,null,1])"},
  };
  // Comparing the written text rather than single cells also catches a wrong cell order and a
  // trailing null left in place.
  for (const auto& c : cases) EXPECT_EQ(json::write(task_index_row(task_of(c.task))), c.row) << c.task;
  // The review case fills the last cell, so its row is exactly this long; a new column changes the
  // count and needs the table looked at again.
  EXPECT_EQ(INDEX_COLUMNS.size(), 17u);
}

// Unset values are still written, as null or as an empty list, so a reader finds the same keys on
// every task. The task's own extra fields are the exception: the nested "fields" key appears only
// when the task has some.
TEST(TaskView, FieldsInOrderWithPlanKeysOnlyWhenSet) {
  auto bare = task_view(
      task_of(R"({"id":"task_001","title":"A","status":"todo","kind":"task","origin":"authored","createdAt":"C"})"));
  EXPECT_EQ(json::write(bare),
            R"({"id":"task_001","kind":"task","title":"A","body":null,"fields":{"status":"todo","priority":null,)"
            R"("stepId":null,"blockId":null,"prd":null,"assignee":null,"labels":[],"due":null,"checklist":[],)"
            R"("qaVerdict":null,"qaNote":null,"review":null,"evidence":[],"parent":null,"kind":"task",)"
            R"("estimate":null,"links":[]},"origin":"authored","createdAt":"C","updatedAt":null})");
  auto custom = task_view(
      task_of(R"({"id":"task_002","title":"B","status":"todo","kind":"story","createdAt":"C","fields":{"risk":"low"}})"));
  const json::Object& f = custom.find("fields")->as_object();
  // The extra fields come after all the built-in ones, so adding them does not move any key pinned
  // by the text above.
  EXPECT_EQ(f.members().back().first, "fields");
  EXPECT_EQ(json::write(f.members().back().second), R"({"risk":"low"})");
  // Two kinds live in one view: the outer one names the sort of record and stays "task", and the
  // inner one is the task's own, here "story".
  EXPECT_EQ(custom.find("kind")->as_string(), "task");
  EXPECT_EQ(f.find("kind")->as_string(), "story");
}

// Level 1 opens a new group and level 2 counts within it, starting again at each group: 1, 2, 2,
// 1, 2 gives 1, 1.1, 1.2, 2, 2.1. A level 2 with no group before it takes a group number itself,
// so 2, 1, 2 gives 1, 2, 2.1. Level 0 counts as a group.
TEST(OutlineNumbers, GroupsAndRequirements) {
  auto sections = [](std::vector<int> levels) {
    std::vector<item_file::PrdSection> out;
    // Only the level is set, as the numbers must follow from it alone; the cast is needed because
    // braces refuse to narrow an int.
    for (int l : levels) out.push_back(item_file::PrdSection{.level = static_cast<std::uint8_t>(l)});
    return out;
  };
  struct Case {
    std::vector<int> levels;
    std::vector<std::string> numbers;
  } cases[] = {
      {{1, 2, 2, 1, 2}, {"1", "1.1", "1.2", "2", "2.1"}},
      {{2, 1, 2}, {"1", "2", "2.1"}},
      {{1, 1, 2, 2}, {"1", "2", "2.1", "2.2"}},
      {{0, 2}, {"1", "1.1"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_numbers(sections(c.levels)), c.numbers);
}

TEST(ListParams, IdsAndNumbers) {
  // Blanks around an id are trimmed and empty entries dropped, while the order given is kept
  // rather than sorted.
  EXPECT_EQ(parse_ids("task_002, task_001,,task_009 , "),
            (std::vector<std::string>{"task_002", "task_001", "task_009"}));
  // One id more than the limit: t0 to t500 are 501 ids, the first 500 are kept and t500 is cut
  // without an error.
  std::string many;
  for (int i = 0; i < 501; ++i) many += "t" + std::to_string(i) + ",";
  auto ids = parse_ids(many);
  ASSERT_EQ(ids.size(), kMaxIds);
  EXPECT_EQ(ids.back(), "t499");

  auto q = json::read_query<CollectionListQuery>("view=index&limit=0&offset=5&ids=a%2Cb");
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->ids, "a,b") << "the record keeps the ids as one text";
  const ListParams p = list_params(*q);
  EXPECT_EQ(p.view, "index");
  // A limit of 0 that was asked for arrives as 0 and is not taken for a missing one.
  EXPECT_EQ(p.limit, 0u);
  EXPECT_EQ(p.offset, 5u);
  EXPECT_EQ(p.ids, (std::vector<std::string>{"a", "b"}));
  // An empty query sets no parameter, which any() reports as false.
  EXPECT_FALSE(list_params(json::read_query<CollectionListQuery>("").value()).any());
  EXPECT_EQ(json::read_query<CollectionListQuery>("limit=-1").error().message, "invalid digit found in string");
  // A key with nothing after the equals sign is an error of its own, not the same as leaving the
  // key out.
  EXPECT_EQ(json::read_query<CollectionListQuery>("offset=").error().message, "cannot parse integer from empty string");
}

// Builds one task as JSON text by joining strings, so the arguments must not hold quotes or
// backslashes. The parent key is left out when empty, which keeps "no parent" apart from an empty
// one.
std::string t(std::string id, std::string kind, std::string status = "todo", std::string parent = "") {
  return R"({"id":")" + id + R"(","title":"x","status":")" + status + R"(","kind":")" + kind +
         R"(","createdAt":"C")" + (parent.empty() ? "" : R"(,"parent":")" + parent + "\"") + "}";
}

TEST(Loaders, PlainFilesMissingMalformedAndWellFormed) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "p");
  // Missing: empty, no fault.
  auto none = load_tasks(root, "p");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->doc.tasks->empty());
  EXPECT_FALSE(none->fault);
  // Malformed: empty for readers, the fault for writers, the file kept.
  for (std::string file : {"tasks.json", "brainstorm.json", "outline_edges.json", "scope.json", "prd.json"})
    std::ofstream(root / "p" / file) << "{\"x\":";
  // A malformed file still loads: the result holds a value with an empty list, and the fault
  // beside it tells a writer not to replace the file.
  auto bad = load_tasks(root, "p");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->doc.tasks->empty());
  ASSERT_TRUE(bad->fault);
  // Only the start and end of the sentence are pinned, leaving the parser's own reason between the
  // brackets free to change.
  EXPECT_TRUE(bad->fault->starts_with((root / "p/tasks.json").string() + " does not parse (")) << *bad->fault;
  EXPECT_TRUE(bad->fault->ends_with(") \u2014 fix or move the file; it is not overwritten")) << *bad->fault;
  EXPECT_TRUE(load_brainstorm(root, "p")->fault);
  EXPECT_TRUE(load_edges(root, "p")->fault);
  EXPECT_TRUE(load_scope(root, "p")->fault);
  EXPECT_TRUE(load_prd(root, "p")->fault);
  // Loading must leave the broken text byte for byte, since it may be the only copy of the user's
  // tasks.
  EXPECT_EQ(testing::read_file(root / "p/tasks.json"), "{\"x\":");
  // Ids and collection names are checked before any path is made.
  EXPECT_FALSE(load_tasks(root, "../p"));
  EXPECT_EQ(records_file_path(root, "p", "../x").error(), "'../x' is not a collection id");
  EXPECT_EQ(records_file_path(root, "p", "risks").value(), root / "p/records/risks.json");
}

// A plain task list that cannot be read is the read's error for every
// reader, never the empty list that a missing tasks.json gives.
TEST(Loaders, AnUnreadableTaskListIsAnErrorNotEmpty) {
  // Two ways to make the read itself fail: a root that is a regular file, so the path cannot be
  // walked, and a tasks.json that is a directory, so it opens but cannot be read. Neither depends
  // on file permissions, which would not stop a test run as root.
  testing::TempDir dir;
  testing::write_file(dir / "file", "not a folder");
  fs::create_directories(dir / "root/p/tasks.json");
  struct Case {
    fs::path root;
    std::string error;
  } cases[] = {
      {dir / "file", "read " + (dir / "file/p/tasks.json").string() + ": Not a directory"},
      {dir / "root", "read " + (dir / "root/p/tasks.json").string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto loaded = load_tasks(c.root, "p");
    ASSERT_FALSE(loaded) << c.root;
    EXPECT_EQ(loaded.error(), c.error);
    // The cached list and the single lookup must pass on the same error; a lookup answering "no
    // such task" here would hide the failed read.
    auto cached = load_tasks_cached(c.root, "p");
    ASSERT_FALSE(cached) << c.root;
    EXPECT_EQ(cached.error(), c.error);
    auto one = find_task(c.root, "p", "t1");
    ASSERT_FALSE(one) << c.root;
    EXPECT_EQ(one.error(), c.error);
  }
}

TEST(Loaders, TheTaskCacheSharesAListUntilAWriteIsNoted) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "p");
  std::ofstream(root / "p/tasks.json") << R"({"tasks":[)" << t("a", "task") << "]}";
  auto first = load_tasks_cached(root, "p");
  auto second = load_tasks_cached(root, "p");
  ASSERT_TRUE(first && second);
  // Equal pointers show that the second load handed out the same list rather than an equal one
  // read again.
  EXPECT_EQ(first->get(), second->get());
  // Same size, same second: only the noted write tells the cache.
  std::ofstream(root / "p/tasks.json") << R"({"tasks":[)" << t("b", "task") << "]}";
  // Taken before the note so that the next check can ask for a rise of exactly one, whatever the
  // counter stood at.
  const auto marked = razud::file_activity(root, "p");
  note_project_write(root, "p", "tasks");
  EXPECT_EQ(razud::file_activity(root, "p"), marked + 1) << "readers of the project's files learn of it too";
  auto third = load_tasks_cached(root, "p");
  ASSERT_TRUE(third);
  // Seeing "b" proves the file was read again, because the list cached earlier holds only "a".
  EXPECT_EQ((*third)->front()->task.id, "b");
}

}  // namespace
}  // namespace rez::collections
