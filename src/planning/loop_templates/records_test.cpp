/*
 * Runs the cases in records.txt against the File, Template and Clause records, and expects a
 * result of at least 14.
 */
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "planning/loop_templates/loop_templates.hpp"

namespace rez::loop_templates {
namespace {

TEST(LoopTemplateRecords, Cases) {
  testing::RecordCases cases;
  cases.add<File>("File").add<Template>("Template").add<Clause>("Clause");
  EXPECT_GE(cases.run("src/planning/loop_templates/testdata/records.txt"), 14);
}

}  // namespace
}  // namespace rez::loop_templates
