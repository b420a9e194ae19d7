#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "orchestration/task_loop/routes.hpp"
#include "orchestration/task_loop/task_loop.hpp"

namespace rez::task_loop {
namespace {

// The route bodies declare themselves in the routes' own file; holding its
// router keeps that file in a test program of its own, where nothing else
// calls into it.
void (*volatile routes_file)(api::Routes&) = &router;

TEST(TaskLoopRecords, Cases) {
  ASSERT_NE(routes_file, nullptr);
  testing::RecordCases cases;
  cases.add<Loop>("Loop").add<PastRun>("PastRun");
  // The route bodies live beside their routes: reached by their names.
  cases.add_declared("NewLoop").add_declared("DoneRoute").add_declared("UpdateBody");
  EXPECT_GE(cases.run("src/orchestration/task_loop/testdata/records.txt"), 25);
}

}  // namespace
}  // namespace rez::task_loop
