// The automation list's query read from query strings.
#include <gtest/gtest.h>

#include "automations/automations_routes/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "control/errors/errors.hpp"

namespace rez::automations_routes {
namespace {

// The automation routes' error body is flat: `error` first, then `code`.
TEST(AutomationErrors, ErrorThenCodeInOneObject) {
  const std::pair<std::string, std::string> cases[] = {
      {"no such automation: a1", R"({"error":"no such automation: a1","code":"not_found"})"},
      {"", R"({"error":"","code":"not_found"})"},
  };
  for (const auto& [message, body] : cases) {
    const auto owned = api::render(json_error::automations_response(404, "not_found", message));
    const auto borrowed =
        api::render(json_error::automations_response_text(404, std::string_view("not_found"), message));
    EXPECT_EQ(owned.status, 404u);
    EXPECT_EQ(owned.body, body);
    EXPECT_EQ(borrowed.body, body);
  }
}

TEST(AutomationListQueries, Cases) {
  testing::RecordCases cases;
  cases.add<AutomationsQuery>("AutomationsQuery");
  EXPECT_GE(cases.run("src/automations/automations_routes/testdata/queries.txt"), 3);
}

}  // namespace
}  // namespace rez::automations_routes
