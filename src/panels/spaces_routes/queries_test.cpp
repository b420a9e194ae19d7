// The type delete's query as the router decodes it, and the force flag it gives.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "panels/spaces_routes/queries.hpp"

namespace rez::spaces_routes {
namespace {

TEST(SpacesRoutesQueries, TypeDeleteQueryCasesAndTheForceFlag) {
  testing::RecordCases cases;
  cases.add<TypeDeleteQuery>("TypeDeleteQuery");
  EXPECT_GE(cases.run("src/panels/spaces_routes/testdata/queries.txt"), 6);
  struct Case {
    std::optional<std::string> force;
    bool on;
  } flags[] = {{std::nullopt, false}, {"1", true}, {"true", true}, {"yes", true},
               {"0", false},          {"TRUE", false}, {"on", false}, {"", false}};
  for (const auto& c : flags) EXPECT_EQ(TypeDeleteQuery{c.force}.forced(), c.on) << c.force.value_or("(none)");
}

}  // namespace
}  // namespace rez::spaces_routes
