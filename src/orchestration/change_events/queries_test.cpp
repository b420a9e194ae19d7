// The deliveries' query read from query strings.
#include <gtest/gtest.h>

#include "orchestration/change_events/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::change_events {
namespace {

TEST(DeliveryQueries, Cases) {
  testing::RecordCases cases;
  cases.add<DeliveriesQuery>("DeliveriesQuery");
  EXPECT_GE(cases.run("src/orchestration/change_events/testdata/queries.txt"), 4);
}

}  // namespace
}  // namespace rez::change_events
