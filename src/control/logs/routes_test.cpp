#include "base/env/env.hpp"
#include "control/logs/routes.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/testing/testing.hpp"
#include "service/logs/logs.hpp"

using namespace rez;

TEST(LogRoutes, QueriesAndBodiesThatCannotBeReadAreRefusedBeforeAnythingRuns) {
  rez::testing::TempDir dir;
  rez::env::set_process("REZ_LOG_DIR", dir.path().c_str());
  struct Case {
    http::Response got;
    unsigned status;
    std::string body;
  } cases[] = {
      {logs::get_logs("level=warn&level=info"), 400, "Failed to deserialize query string: duplicate field `level`"},
      {logs::get_logs("q=%FF"), 400, "Failed to deserialize query string: invalid UTF-8 in field `q`"},
      {logs::get_logs("source=%20UI&other=1&&limit=%2B3"), 200, ""},
      {logs::get_logs("source=nobody"), 400, R"({"error":"unknown source 'nobody'"})"},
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
  EXPECT_TRUE(cases[2].got.body.starts_with(R"({"entries":[)")) << cases[2].got.body;
  rez::env::unset_process("REZ_LOG_DIR");
}
