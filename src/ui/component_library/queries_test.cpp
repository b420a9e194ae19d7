// The component library's query records as the router decodes them.
#include <gtest/gtest.h>

#include "base/testing/record_cases.hpp"
#include "ui/component_library/queries.hpp"

namespace rez::component_library {
namespace {

TEST(ComponentLibraryQueries, Cases) {
  testing::RecordCases cases;
  cases.add<ComponentsQuery>("ComponentsQuery").add<ConfirmQuery>("ConfirmQuery");
  EXPECT_GE(cases.run("src/ui/component_library/testdata/queries.txt"), 6);
}

}  // namespace
}  // namespace rez::component_library
