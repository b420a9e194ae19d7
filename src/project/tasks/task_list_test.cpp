// The guide's tickable entries, and the task tree's states over a plain
// project's own files: broken parent links, empty and half-done
// containers, statuses the tree reads as todo, missing dependencies and a
// repeated id.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/tasks/planning_counts.hpp"
#include "project/tasks/task_list.hpp"
#include "project/tasks/task_states.hpp"

namespace rez::tasks {
namespace {

namespace fs = std::filesystem;

TEST(Tickables, TaskBlocksAndChecklistItemsInBlockOrder) {
  auto step = json::parse(R"({"id":"s","title":"S","blocks":[
      {"id":"b1","type":"text","text":"not tickable"},
      {"id":"b2","type":"task","text":"Write it","detail":"carefully"},
      {"id":"b3","type":"task"},
      {"id":"b4","type":"checklist","items":["a",{"id":"own","text":"b"},{"text":"c"},5,{"id":7,"text":"d"},{}]},
      {"id":"b5","type":"checklist","items":"none"}]})");
  ASSERT_TRUE(step);
  auto s = json::from_value<project::Step>(*step);
  ASSERT_TRUE(s) << s.error().message;
  std::vector<std::string> got;
  for (const auto& t : tickables(*s))
    got.push_back(t.kind + " " + t.id + " " + t.text + (t.detail ? " (" + *t.detail + ")" : ""));
  // An element that is neither text nor object gives nothing, but counts.
  EXPECT_EQ(got,
            (std::vector<std::string>{"task b2 Write it (carefully)", "task b3 ", "checklist b4:0 a", "checklist own b",
                                      "checklist b4:2 c", "checklist b4:4 d", "checklist b4:5 "}));
}

std::string task_tree_task(const std::string& id, const std::string& members) {
  const std::string status = members.find("\"status\"") == std::string::npos ? R"("status":"todo",)" : "";
  return R"({"id":")" + id + R"(","title":")" + id + R"(",)" + status + R"("createdAt":"2026-01-01T00:00:00Z",)" +
         members + "}";
}

TEST(TaskStates, ContainersReadinessAndBlockers) {
  testing::TempDir root;
  testing::write_file(root / "p" / "project.json", R"({"meta":{"id":"p","title":"P"}})");
  // e1 and e2 name each other as parent: neither link holds, nor t1's under
  // e1, whose ancestors never end. e3 holds only a blocked task; e4 holds
  // nothing and waits on the question t5. The later t6 stands for both.
  const std::vector<std::string> tasks = {
      task_tree_task("e1", R"("kind":"epic","parent":"e2")"),
      task_tree_task("e2", R"("kind":"epic","parent":"e1")"),
      task_tree_task("t1", R"("parent":"e1","status":"done")"),
      task_tree_task("e3", R"("kind":"epic")"),
      task_tree_task("t2", R"("parent":"e3","status":"blocked")"),
      task_tree_task("e4", R"("kind":"story")"),
      task_tree_task("t3", R"("status":"in-progress")"),
      task_tree_task("t4", R"("status":"review")"),
      task_tree_task("t5", R"("kind":"question")"),
      task_tree_task("t6", "\"labels\":[]"),
      task_tree_task("t6", R"("status":"done")"),
  };
  std::string list;
  for (const auto& t : tasks) list += (list.empty() ? "" : ",") + t;
  testing::write_file(root / "p" / "tasks.json", R"({"tasks":[)" + list + R"(],"next":0,"migrated":[]})");
  auto edge = [](const std::string& id, const std::string& from, const std::string& to) {
    return R"({"id":")" + id + R"(","from":")" + from + R"(","to":")" + to +
           R"(","type":"depends_on","createdAt":"2026-01-01T00:00:00Z"})";
  };
  testing::write_file(root / "p" / "outline_edges.json", R"({"edges":[)" + edge("x1", "t3", "e4") + "," +
                                                             edge("x2", "e4", "t5") + "," + edge("x3", "t4", "gone") +
                                                             "," + edge("x4", "nobody", "t3") + "," +
                                                             edge("x5", "t6", "e1") + R"(],"next":5})");
  auto states = task_states(root.path(), "p");
  ASSERT_TRUE(states) << states.error().message;
  EXPECT_EQ(json::write(*states),
            R"({"states":{)"
            R"("e1":{"derivedStatus":"todo","done":0,"total":0,"ready":false,"blockedBy":[]},)"
            R"("e2":{"derivedStatus":"todo","done":0,"total":0,"ready":false,"blockedBy":[]},)"
            R"("t1":{"ready":false,"blockedBy":[]},)"
            R"("e3":{"derivedStatus":"todo","done":0,"total":1,"ready":false,"blockedBy":[]},)"
            R"("t2":{"ready":false,"blockedBy":[]},)"
            R"("e4":{"derivedStatus":"blocked","done":0,"total":0,"ready":false,"blockedBy":["t5"]},)"
            R"("t3":{"ready":false,"blockedBy":["e4"]},)"
            R"("t4":{"ready":false,"blockedBy":["gone"]},)"
            R"("t5":{"ready":false,"blockedBy":[]},)"
            R"("t6":{"ready":false,"blockedBy":[]}}})");
  EXPECT_EQ(task_states(root.path(), "nope").error().message, "no such project: nope");
}

// A brainstorming question counts unless it was lifted from a Brainstorm
// record; the kind and the prefix compare exactly, byte for byte.
TEST(PlanningCounts, WhichAskedQuestionsAreBrainstorming) {
  struct Case {
    const char* type;
    std::optional<std::string> source;
    bool counts;
  } cases[] = {
      {"brainstorming", std::nullopt, true},
      {"brainstorming", "bank:q1", true},
      {"brainstorming", "", true},
      {"brainstorming", "brainstorm", true},  // shorter than the prefix
      {"brainstorming", "Brainstorm:b1", true},
      {"brainstorming", "brainstorm:", false},
      {"brainstorming", "brainstorm:b1", false},
      {"decision", std::nullopt, false},
      {"Brainstorming", std::nullopt, false},
      {"brainstorming ", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_brainstorm_question(c.type, c.source), c.counts) << c.type << " " << c.source.value_or("(none)");
}

// The brainstorming count reads the questions asked in the Inbox only
// through the reader the composition sets: unset, none is counted; set, the
// brainstorming questions asked there count (one lifted from a Brainstorm
// record and one of another kind do not), and the reader's error is the
// counts' error.
TEST(PlanningCounts, AskedQuestionsComeThroughTheReader) {
  testing::TempDir root;
  testing::write_file(root / "p" / "project.json", R"({"meta":{"id":"p","title":"P"}})");
  struct Reset {
    ~Reset() { set_asked_questions(nullptr); }
  } reset;
  set_asked_questions(nullptr);
  auto unset = planning_counts(root.path(), "p");
  ASSERT_TRUE(unset) << unset.error().message;
  const std::string none = json::write(*unset);
  EXPECT_NE(none.find(R"("brainstorm":{"open":0,"resolved":0,"deferred":0,"total":0,)"), std::string::npos) << none;

  set_asked_questions([](const fs::path&, std::string_view) -> Result<std::vector<AskedQuestion>> {
    return std::vector<AskedQuestion>{{"brainstorming", std::nullopt, "open"},
                                      {"brainstorming", std::string("bank:q1"), "answered"},
                                      {"brainstorming", std::string("brainstorm:b1"), "open"},
                                      {"decision", std::nullopt, "open"}};
  });
  auto asked = planning_counts(root.path(), "p");
  ASSERT_TRUE(asked) << asked.error().message;
  const std::string two = json::write(*asked);
  EXPECT_NE(two.find(R"("brainstorm":{"open":1,"resolved":1,"deferred":0,"total":2,)"), std::string::npos) << two;

  set_asked_questions([](const fs::path&, std::string_view) -> Result<std::vector<AskedQuestion>> {
    return std::unexpected(to_error("the questions do not read"));
  });
  auto failed = planning_counts(root.path(), "p");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "the questions do not read");
}

}  // namespace
}  // namespace rez::tasks
