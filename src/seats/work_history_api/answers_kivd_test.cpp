// The work-record route's answers on the real program over real HTTP: the
// author's hourly limit answered 429 with the wait both in the body and as
// Retry-After, and the three forms of a refused request side by side (the
// body reader's plain 415, 400 and 422, the route's own JSON refusal).
#include <string>

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;

namespace {

constexpr const char* kRecords = "/api/projects/p1/work-records";

}  // namespace

TEST(WorkRecordAnswers, TheThirtyFirstRecordWaitsAndSaysHowLongInBothPlaces) {
  kf::Served s({{"REZ_STORE_IDS", "counter"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);

  for (int i = 1; i <= 30; ++i) {
    auto a = kf::call(s.port, "POST", kRecords, R"({"summary":"s","outcome":"done"})");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 201u) << i << ": " << a->body;
    EXPECT_FALSE(a->header("retry-after")) << i;
  }
  auto limited = kf::call(s.port, "POST", kRecords, R"({"summary":"s","outcome":"done"})");
  ASSERT_TRUE(limited);
  ASSERT_EQ(limited->status, 429u) << limited->body;
  const rez::json::Value body = limited->json();
  const auto& error = kf::member(body, "error");
  EXPECT_EQ(kf::str(error, "code"), "rate_limited");
  const std::int64_t wait = kf::num(error, "retryAfterSeconds");
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, 3600);
  ASSERT_TRUE(limited->header("retry-after")) << limited->body;
  EXPECT_EQ(*limited->header("retry-after"), std::to_string(wait));
  EXPECT_EQ(limited->header("content-type"), std::optional<std::string>("application/json"));

  // Refusals before the limit is looked at carry no wait.
  auto bad = kf::call(s.port, "POST", kRecords, R"({"summary":"  "})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400u);
  const rez::json::Value refused = bad->json();
  EXPECT_EQ(kf::str(kf::member(refused, "error"), "message"),
            "'summary' is required: a few sentences on what the run did");
  EXPECT_FALSE(bad->header("retry-after"));
}

TEST(WorkRecordAnswers, BodyRefusalsArePlainTextAndRouteRefusalsJson) {
  kf::Served s({{"REZ_STORE_IDS", "counter"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const kf::Fields token{{"x-rez-token", kf::kToken}, {"x-rez-client", "cli"}};
  struct Case {
    const char* what;
    std::string body, content_type;
    unsigned status;
    std::string starts;  // the plain text's beginning
  } cases[] = {
      {"not JSON's type", R"({"summary":"s"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"not JSON", "{", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"the wrong shape", R"({"outcome":5})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    auto a = kf::request(s.port, "POST", kRecords, "127.0.0.1", token, c.body, c.content_type);
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->status, c.status) << c.what << ": " << a->body;
    EXPECT_TRUE(a->body.starts_with(c.starts)) << c.what << ": " << a->body;
    EXPECT_TRUE(a->json().is_null()) << c.what << ": a plain text, not JSON: " << a->body;
    EXPECT_TRUE(a->header("content-type").value_or("").starts_with("text/plain")) << c.what;
  }
  // A body that reads but that the route refuses: its JSON {"error": …}.
  auto route = kf::request(s.port, "POST", kRecords, "127.0.0.1", token, R"({"summary":"s","outcome":"maybe"})");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->status, 400u);
  const rez::json::Value refused = route->json();
  EXPECT_EQ(kf::str(kf::member(refused, "error"), "message"),
            "'outcome' is done, partial, failed or exploratory, not 'maybe'");
  EXPECT_EQ(route->header("content-type"), std::optional<std::string>("application/json"));
}
