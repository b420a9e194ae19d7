// The probe's query read from query strings.
#include <gtest/gtest.h>

#include "local/port_probe/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::port_probe {
namespace {

TEST(ProbeQueries, Cases) {
  testing::RecordCases cases;
  cases.add<ProbeQuery>("ProbeQuery");
  EXPECT_GE(cases.run("src/local/port_probe/testdata/queries.txt"), 3);
}

}  // namespace
}  // namespace rez::port_probe
