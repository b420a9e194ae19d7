// The state document's records read and written as the case file lists.
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "project/project_state/state_doc.hpp"

namespace rez::project_state {
namespace {

TEST(ProjectStateRecords, Cases) {
  testing::RecordCases cases;
  cases.add<ProjectState>("ProjectState").add<MachineState>("MachineState").add<AcceptanceMark>("AcceptanceMark");
  cases.add<Feedback>("Feedback").add<Prompt>("Prompt").add<UploadRecord>("UploadRecord");
  cases.add<PublishRecord>("PublishRecord").add<Verify>("Verify").add<A11yResult>("A11yResult");
  cases.add<PerfResult>("PerfResult");
  EXPECT_GE(cases.run("src/project/project_state/testdata/records.txt"), 40);
}

}  // namespace
}  // namespace rez::project_state
