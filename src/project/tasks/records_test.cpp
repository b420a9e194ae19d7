/*
 * Runs the cases of one text file against the JSON records of the task document and its parts; a
 * result of 30 or less fails the test.
 */
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "project/tasks/doc.hpp"


namespace rez::tasks {
namespace {

TEST(TaskRecords, Cases) {
  testing::RecordCases cases;
  cases.add<Doc>("Doc").add<Task>("Task").add<v2_tasks::ChecklistItem>("ChecklistItem");
  cases.add<v2_tasks::Evidence>("Evidence").add<v2_tasks::ExternalRef>("ExternalRef");
  cases.add<v2_tasks::CodeReview>("CodeReview").add<v2_tasks::Verdict>("Verdict");
  EXPECT_GT(cases.run("src/project/tasks/testdata/records.txt"), 30);
}

}  // namespace
}  // namespace rez::tasks
