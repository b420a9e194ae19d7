/*
 * Checks the log handlers by direct calls, without a server or a router. Query strings go through
 * the same record reader that the route's query type uses, then into get_logs, while bodies go
 * straight to post_logs. The handlers work on a log folder named by REZ_LOG_DIR, so that variable
 * has to be set before the first of them is called.
 */
#include "base/env/env.hpp"
#include "control/logs/routes.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/testing/testing.hpp"
#include "base/json/record_fwd.hpp"
#include "service/logs/logs.hpp"

using namespace rez;

namespace {

// The route's record as the router decodes it.
logs::LogsQuery logs_query(std::string_view query) { return json::read_query<logs::LogsQuery>(query).value(); }

}  // namespace

// Every member of the record is text: only a repeated key fails to decode,
// and the log reader reads `limit` and `since` itself.
TEST(LogRoutes, TheQueryRecordFailsOnlyForARepeatedKey) {
  EXPECT_EQ(json::read_query<logs::LogsQuery>("level=warn&level=warn").error().message, "duplicate field `level`");
  EXPECT_EQ(json::read_query<logs::LogsQuery>("limit=5&limit=x").error().message, "duplicate field `limit`");
  // The byte %FF is not valid UTF-8 and decodes to U+FFFD instead of failing. The lower-case
  // projectid is a different key from projectId, so "p" lands nowhere and project_id takes the
  // later empty value.
  auto q = json::read_query<logs::LogsQuery>("limit=ten&since=&q=%FF&projectid=p&projectId=");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->limit, "ten");
  EXPECT_EQ(q->since, "");
  EXPECT_EQ(q->q, "\uFFFD");
  EXPECT_EQ(q->project_id, "");
}

TEST(LogRoutes, QueriesAndBodiesThatCannotBeReadAreRefusedBeforeAnythingRuns) {
  rez::testing::TempDir dir;
  rez::env::set_process("REZ_LOG_DIR", dir.path().c_str());
  // The handlers run while this array is being initialised, in the order of the rows, so the
  // folder must already be set. An empty body means the text is not compared.
  struct Case {
    http::Response got;
    unsigned status;
    std::string body;
  } cases[] = {
      {logs::get_logs(logs_query("limit=ten")), 400, R"({"error":"limit must be a number"})"},
      {logs::get_logs(logs_query("source=%20UI&other=1&&limit=%2B3")), 200, ""},
      {logs::get_logs(logs_query("source=nobody")), 400, R"({"error":"unknown source 'nobody'"})"},
      {logs::post_logs(std::nullopt, R"({"entries":[]})"), 415, "Expected request with `Content-Type: application/json`"},
      {logs::post_logs("application/json", "{"), 400, ""},
      {logs::post_logs("application/json", R"({"entries":[{"level":"info","source":"ui","scope":"s"}]})"), 422, ""},
      {logs::post_logs("application/json", R"({"entries":[]})"), 200, R"({"accepted":0})"},
      {logs::delete_logs(), 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.status, c.status) << c.got.body;
    if (!c.body.empty()) EXPECT_EQ(c.got.body, c.body);
  }
  // Row 1 shows that a source with a leading space and upper case, an unknown key, an empty pair
  // and a limit of "+3" are all accepted.
  EXPECT_TRUE(cases[1].got.body.starts_with(R"({"entries":[)")) << cases[1].got.body;
  rez::env::unset_process("REZ_LOG_DIR");
}
