// The production audit's query read from query strings.
#include <gtest/gtest.h>

#include "shipping/ship_audit/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::ship_audit {
namespace {

TEST(ShipAuditQueries, Cases) {
  testing::RecordCases cases;
  cases.add<ProdAuditQuery>("ProdAuditQuery");
  EXPECT_GE(cases.run("src/shipping/ship_audit/testdata/queries.txt"), 3);
}

}  // namespace
}  // namespace rez::ship_audit
