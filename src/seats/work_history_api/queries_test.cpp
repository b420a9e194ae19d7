// The work records' queries read from query strings.
#include <gtest/gtest.h>

#include "seats/work_history_api/routes.hpp"
#include "base/json/record.hpp"
#include "base/testing/record_cases.hpp"
#include "control/errors/errors.hpp"

namespace rez::work_history_api {
namespace {

// The error body: only `error`, holding exactly `code` then `message`; the
// owned and the borrowed words give one body.
TEST(WorkRecordErrors, CodeThenMessageUnderError) {
  const std::pair<std::string, std::string> cases[] = {
      {"'order' is desc or asc, not 'up'",
       R"({"error":{"code":"bad_request","message":"'order' is desc or asc, not 'up'"}})"},
      {"", R"({"error":{"code":"bad_request","message":""}})"},
  };
  for (const auto& [message, body] : cases) {
    const auto owned = api::render(json_error::work_records_response(400, "bad_request", message));
    const auto borrowed =
        api::render(json_error::work_records_response_text(400, std::string_view("bad_request"), message));
    EXPECT_EQ(owned.status, 400u);
    EXPECT_EQ(owned.body, body);
    EXPECT_EQ(borrowed.body, body);
  }
}

TEST(WorkRecordQueries, Cases) {
  testing::RecordCases cases;
  cases.add<WorkRecordListQuery>("WorkRecordListQuery").add<WorkRecordQuery>("WorkRecordQuery");
  EXPECT_GE(cases.run("src/seats/work_history_api/testdata/queries.txt"), 9);
}

}  // namespace
}  // namespace rez::work_history_api
