// The screen's query read from query strings.
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "local/emulator/records.hpp"

namespace rez::emulator {
namespace {

TEST(EmulatorQueries, Cases) {
  testing::RecordCases cases;
  cases.add<EmulatorScreenQuery>("EmulatorScreenQuery");
  cases.add<ApkListQuery>("ApkListQuery");
  EXPECT_GE(cases.run("src/local/emulator/testdata/queries.txt"), 6);
}

}  // namespace
}  // namespace rez::emulator
