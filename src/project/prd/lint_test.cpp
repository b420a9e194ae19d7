// The requirement lint over sections and tasks built in place.
#include "project/prd/lint.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace rez::prd {
namespace {

// Criteria become acceptance items numbered from one, so the first is the ac_1 that messages
// quote.
item_file::PrdSection lint_section(std::string id, std::uint8_t level, std::string title, std::optional<std::string> body,
                                   std::optional<std::string> priority = std::nullopt,
                                   std::vector<std::string> criteria = {}) {
  item_file::PrdSection s;
  s.id = std::move(id);
  s.level = level;
  s.title = std::move(title);
  s.body = std::move(body);
  s.priority = std::move(priority);
  int n = 0;
  for (auto& c : criteria) s.acceptance.push_back({"ac_" + std::to_string(++n), std::move(c), "unit", {}, {}, {}});
  return s;
}

v2_tasks::TaskPtr lint_task(std::optional<std::string> prd, std::string status) {
  auto r = std::make_shared<v2_tasks::TaskRecord>();
  r->task.prd = std::move(prd);
  r->task.status = std::move(status);
  return r;
}

// Puts all four fields of a finding on one line, so one string comparison checks order, code,
// severity and wording together.
std::string lint_lines(const std::vector<PrdFinding>& f) {
  std::string out;
  for (const auto& x : f) out += x.section_id + " " + std::string(x.code) + " " + std::string(x.severity) + ": " + x.message + "\n";
  return out;
}

// The sections that stay quiet matter as much as the others. h1 has no body or criteria, but level
// 1 ends before those rules. r3 has no task, and its "No task" text waives the warning. r4 says
// "MUST", which is not the exact "must", so its lack of a task is not reported. For r2 only
// "properly" is named, though "etc." is there too.
TEST(PrdLint, RulesInSectionAndRuleOrder) {
  const std::vector<item_file::PrdSection> sections = {
      lint_section("h1", 1, "TBD and todo heading", std::nullopt),
      lint_section("r1", 2, "Login", std::nullopt, "must"),
      lint_section("r2", 2, "Search", "   ", "should", {"works properly etc."}),
      lint_section("r3", 2, "Export", "No task: informational", "must", {"a file appears"}),
      lint_section("r4", 2, "Import", "[needs clarification: which format]", "MUST", {"rows appear"}),
      lint_section("r5", 2, "Share", "a link", "must", {"a link works"}),
  };
  // "R1" differs in case from r1, so r1 still gets its no-task warning. The task of r5 is not
  // done, yet its existence is enough.
  const std::vector<v2_tasks::TaskPtr> tasks = {lint_task("r5", "todo"), lint_task("R1", "done"), lint_task(std::nullopt, "done")};
  EXPECT_EQ(lint_lines(lint(sections, tasks)),
            "h1 placeholder error: 'tbd' is a placeholder — decide it or take it out\n"
            "r1 no-acceptance error: a must-have requirement with no acceptance criteria cannot be verified\n"
            "r1 empty-body warn: the requirement has a title and nothing else\n"
            "r1 no-task warn: a must-have requirement with no task pointing at it — add one, or say 'no task' in the "
            "body if it is informational\n"
            "r2 vague-criterion warn: acceptance item ac_1 says 'properly' — say what a tester would observe instead\n"
            "r2 empty-body warn: the requirement has a title and nothing else\n"
            "r4 needs-clarification error: carries a [NEEDS CLARIFICATION] marker — answer it before review\n");
  EXPECT_TRUE(lint({}, tasks).empty());
  // Neither a missing priority nor "should" counts as a must, so absent criteria stay a warning
  // here.
  const std::vector<item_file::PrdSection> shoulds = {lint_section("s", 2, "S", "b"), lint_section("w", 2, "W", "b", "should")};
  for (const auto& f : lint(shoulds, {})) EXPECT_EQ(std::string(f.severity), "warn") << f.message;
}

TEST(PrdLint, CountsOverSectionsAndTasks) {
  // Two tasks name p1 and one of them is done, giving {2, 1}; "P1" and the task without a `prd`
  // are not counted.
  const std::vector<v2_tasks::TaskPtr> tasks = {lint_task("p1", "done"), lint_task("p1", "doing"), lint_task("P1", "done"),
                                                lint_task(std::nullopt, "done")};
  EXPECT_EQ(task_counts(tasks, "p1"), (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
  EXPECT_EQ(task_counts(tasks, "p9"), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_TRUE(says_no_task(std::string("Says NO TASK here")));
  EXPECT_FALSE(says_no_task(std::nullopt));
  std::vector<item_file::PrdSection> s = {lint_section("a", 1, "A", {}), lint_section("b", 2, "B", {})};
  s[0].status = "approved";
  // The capital letter keeps this section out of the count, so the result is 1.
  s[1].status = "Approved";
  EXPECT_EQ(count_approved(s), 1u);
}

}  // namespace
}  // namespace rez::prd
