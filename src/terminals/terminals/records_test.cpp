/*
 * Runs the cases of a testdata file against four terminal record types, each registered under its
 * name, and expects the run to return at least 14.
 */
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "terminals/terminals/answers.hpp"
#include "terminals/terminals/file_routes.hpp"

namespace rez::terminals {
namespace {

TEST(TerminalAnswerRecords, Cases) {
  testing::RecordCases cases;
  cases.add<SpawnAnswer>("SpawnAnswer").add<TerminalDetail>("TerminalDetail");
  cases.add<ReadFileBody>("ReadFileBody").add<ReadBlobBody>("ReadBlobBody");
  EXPECT_GE(cases.run("src/terminals/terminals/testdata/records.txt"), 14);
}

}  // namespace
}  // namespace rez::terminals
