#include "control/errors/errors.hpp"

#include <gtest/gtest.h>

namespace rez::api {
namespace {

TEST(ApiErrors, TextRule) {
  const std::pair<const char*, int> cases[] = {
      {"No such file or directory (os error 2)", 404},
      {"no such project: p1", 404},
      {"No such directory", 400},
      {"NO SUCH FILE", 400},
      {"", 400},
      {"database is locked", 400},
  };
  for (auto [text, status] : cases) {
    auto e = from_text(text);
    EXPECT_EQ(e.status, status) << text;
    EXPECT_EQ(e.message, text);
  }
  auto r = render(bad_request(""));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
}

TEST(ApiErrors, JsonFormWrapsASentenceAndPassesAnObjectText) {
  const std::pair<ApiError, std::string> cases[] = {
      {from_text("no such skill: x"), R"({"error":"no such skill: x"})"},
      {bad_request(R"({"error":"held","record":{"id":1}})"), R"({"error":"held","record":{"id":1}})"},
      {bad_request("{not json"), R"({"error":"{not json"})"},
      {bad_request("[1]"), R"({"error":"[1]"})"},
  };
  for (const auto& [e, body] : cases) {
    auto r = error_response(e);
    EXPECT_EQ(r.status, e.status);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
  }
}

TEST(ApiErrors, CodedErrorKeepsOrderAndClampsStatus) {
  auto e = error_new(42, "bad_thing", "it broke");
  e.details.push_back("hint", "try again");
  e.details.push_back("code", "replaced");
  auto r = render(e);
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"it broke","code":"replaced","hint":"try again"})");
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
}

TEST(ApiErrors, RecordErrorConversions) {
  using K = RecordError::Kind;
  struct Case {
    RecordError e;
    int store_status;
    std::string store_body;
    int feature_status;
    std::string feature_body;
  } cases[] = {
      {{K::BadRequest, "bad", {}}, 400, "bad", 400, R"({"error":"bad"})"},
      {{K::Forbidden, "nope", {}}, 403, "nope", 403, R"({"error":"nope"})"},
      {{K::Conflict, "", json::Value(json::Object{{"id", "task_001"}})},
       409,
       "{\"error\":\"the record changed since your baseUpdatedAt \u2014 merge onto this and retry\","
       "\"record\":{\"id\":\"task_001\"}}",
       409,
       R"({"error":"the feature changed underneath this write","current":{"id":"task_001"}})"},
      {{K::Conflict, "", json::Value()}, 409,
       "{\"error\":\"the record changed since your baseUpdatedAt \u2014 merge onto this and retry\","
       "\"record\":null}",
       409, R"({"error":"the feature changed underneath this write","current":null})"},
      {{K::NotFound, "gone", {}}, 404, "gone", 404, R"({"error":"gone"})"},
      {{K::GateNotReady, "later", {}}, 409, "later", 409, R"({"error":"later"})"},
      {{K::Store, "database is locked", {}}, 400, "database is locked", 500, R"({"error":"database is locked"})"},
      {{K::Store, "no such table", {}}, 404, "no such table", 500, R"({"error":"no such table"})"},
  };
  for (auto& c : cases) {
    auto s = render(store_error_response(c.e));
    EXPECT_EQ(s.status, static_cast<unsigned>(c.store_status)) << c.e.diagnostic();
    EXPECT_EQ(s.body, c.store_body);
    EXPECT_EQ(s.headers.get("content-type"), "text/plain; charset=utf-8");
    auto f = feature_routes::error_reply(c.e);
    EXPECT_EQ(f.status, static_cast<unsigned>(c.feature_status));
    EXPECT_EQ(f.body, c.feature_body);
  }
  EXPECT_EQ((RecordError{K::NotFound, "a \"b\"", {}}).diagnostic(), R"(NotFound("a \"b\""))");
}

}  // namespace
}  // namespace rez::api
