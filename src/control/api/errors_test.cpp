/*
 * Pins the exact status, body bytes and content type of the error answers. Most tests walk a table
 * of inputs and expected bodies, comparing JSON as text, so key order and escaping count as part
 * of the contract. Where several functions build the same form, one table row is run through each
 * of them to hold them together. The last tests go the other way, reading a sentence back out of
 * an answer and deriving a header from a body.
 */
#include "control/errors/errors.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "base/json/write.hpp"

namespace rez::api {
namespace {

// The near misses matter as much as the hits: a different capitalisation or a missing word "file"
// leaves the status at 400, and an empty text is accepted as a 400 too.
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
  // An empty message gives an empty body, yet the content type is still set.
  auto r = render(bad_request(""));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
}

// A message passes through untouched only when it parses as a JSON object. Broken JSON such as
// "{not json" and an array such as "[1]" are treated as sentences and wrapped under "error".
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

// Status 42 lies below 100 and is sent as 500. The detail "code" overwrites "bad_thing" where it
// stands, so it still comes before "hint", although it was added after it.
TEST(ApiErrors, CodedErrorKeepsOrderAndClampsStatus) {
  auto e = error_new(42, "bad_thing", "it broke");
  e.details.push_back("hint", "try again");
  e.details.push_back("code", "replaced");
  auto r = render(e);
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"it broke","code":"replaced","hint":"try again"})");
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
}

// Each row gives one record error and the answer expected from both conversions. The Store rows
// are where the statuses part: the store side reads the wording (400 or 404), the feature side
// answers 500 for both. A conflict with an empty record must still write the key, with null.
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
    // Both conversions take the error by value, so passing c.e hands each a copy and the row is
    // still intact for the second call.
    auto s = render(store_error_response(c.e));
    EXPECT_EQ(s.status, static_cast<unsigned>(c.store_status)) << c.e.diagnostic();
    EXPECT_EQ(s.body, c.store_body);
    EXPECT_EQ(s.headers.get("content-type"), "text/plain; charset=utf-8");
    auto f = feature_routes::error_reply(c.e);
    EXPECT_EQ(f.status, static_cast<unsigned>(c.feature_status));
    EXPECT_EQ(f.body, c.feature_body);
  }
  // Quotes inside the text come out escaped, which keeps the end of the diagnostic unambiguous.
  EXPECT_EQ((RecordError{K::NotFound, "a \"b\"", {}}).diagnostic(), R"(NotFound("a \"b\""))");
}


// The reply, the error body, the refusal and the bare object must agree byte for byte on the same
// sentence, under each of the four statuses. An empty sentence keeps its "error" key.
TEST(ApiErrors, ErrorObjectInEveryForm) {
  // The body is an ordinary JSON string whatever the sentence holds.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"({"error":""})"},
      {"no such card: c1", R"({"error":"no such card: c1"})"},
      {"say \"hi\"\nthen go", R"({"error":"say \"hi\"\nthen go"})"},
  };
  for (const auto& [sentence, body] : cases) {
    for (std::uint16_t status : {400, 403, 404, 500}) {
      auto reply = error_reply(status, sentence);
      EXPECT_EQ(reply.status, status);
      EXPECT_EQ(reply.body, body);
      EXPECT_EQ(reply.headers.get("content-type"), "application/json");
      auto failure = render(error_body(status, sentence));
      EXPECT_EQ(failure.status, status);
      EXPECT_EQ(failure.body, body);
      auto refused = error_refusal(status, sentence);
      EXPECT_EQ(refused.status, status);
      EXPECT_EQ(render(refused).body, body);
    }
    EXPECT_EQ(json::write(json::Value(error_object(sentence))), body);
  }
  // A sentence that happens to be the text of an object is still a sentence.
  EXPECT_EQ(error_reply(400, R"({"a":1})").body, R"({"error":"{\"a\":1}"})");
  // Without an explicit status, error_body takes it from the sentence by the same wording rule as
  // from_text.
  EXPECT_EQ(render(error_body("no such file")).status, 404u);
  EXPECT_EQ(render(error_body("No such directory")).status, 400u);
}

// Members of an extra object are added after "error" in their own order. One that is itself named
// "error" replaces the sentence but stays first, even when it sits between "a" and "b". An extra
// that is null, an array or a string adds nothing.
TEST(ApiErrors, ErrorWithExtraMembers) {
  const std::pair<json::Value, std::string> cases[] = {
      {json::Value(json::Object{{"origin", "https://example.test/r.git"}}),
       R"({"error":"held","origin":"https://example.test/r.git"})"},
      {json::Value(json::Object{{"a", 1}, {"error", "replaced"}, {"b", 2}}), R"({"error":"replaced","a":1,"b":2})"},
      {json::Value(nullptr), R"({"error":"held"})"},
      {json::Value(json::Array{json::Value(1)}), R"({"error":"held"})"},
      {json::Value("text"), R"({"error":"held"})"},
  };
  for (const auto& [extra, body] : cases) {
    auto r = error_with(409, "held", extra);
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(render(r).body, body);
  }
}

// The coded forms: the nested object of the graph and work-record routes
// and the coded error's bad request, an empty sentence kept as an empty
// text.
TEST(ApiErrors, CodedFormsKeepTheirKeysInOrder) {
  struct Case {
    std::uint16_t status;
    std::string code, sentence, body;
  };
  const Case cases[] = {
      {400, "bad_request", "'id' is required: the node to open, like task:50.61-T15",
       R"({"error":{"code":"bad_request","message":"'id' is required: the node to open, like task:50.61-T15"}})"},
      {503, "zavava_unavailable", "", R"({"error":{"code":"zavava_unavailable","message":""}})"},
      {429, "rate_limited", "say \"hi\"", R"({"error":{"code":"rate_limited","message":"say \"hi\""}})"},
  };
  for (const auto& c : cases) {
    // The code and message are nested under "error" here, and the refusal and the bare object must
    // write the same text.
    auto r = coded_refusal(c.status, c.code, c.sentence);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(render(r).body, c.body);
    EXPECT_EQ(json::write(json::Value(coded_error_object(c.code, c.sentence))), c.body);
  }
  // This form is flat, with "error" and "code" side by side. The expected body is joined by hand
  // without escaping, so sentences added to this list must not need any.
  for (const std::string sentence : {"", "a repo is required"}) {
    auto e = coded_error::bad_request(sentence);
    EXPECT_EQ(e.status, 400u);
    EXPECT_EQ(e.code, "bad_request");
    EXPECT_EQ(render(e).body, R"({"error":")" + sentence + R"(","code":"bad_request"})");
  }
  EXPECT_EQ(api_error::bad_request(""), (ApiError{400, ""}));
}

// Only a string under "error" is lifted out as the sentence. Any other body comes back whole: a
// JSON string keeps its quotes, and an object is written again in compact form, which is why the
// spaces in the nested case vanish. Text that isn't JSON is returned as it came.
TEST(ApiErrors, ErrorReadBack) {
  struct Case {
    std::string body;
    std::string sentence;
  } cases[] = {
      {R"({"error":"repo exists","origin":"o"})", "repo exists"},
      {R"("just text")", R"("just text")"},
      {R"({"message":"x"})", R"({"message":"x"})"},
      {R"({"error": {"code": "c", "message": "m"}})", R"({"error":{"code":"c","message":"m"}})"},
      {"Failed to parse the request body as JSON: x", "Failed to parse the request body as JSON: x"},
  };
  for (const auto& c : cases) {
    auto e = error_of(http::Response::text(409, c.body));
    EXPECT_EQ(e.status, 409u);
    EXPECT_EQ(e.message, c.sentence) << c.body;
  }
  // A refusal built from a sentence must read back to the same status and sentence; one without
  // "error" yields its whole body as the message.
  auto r = error_refusal(404, "no such project: p");
  EXPECT_EQ(error_of(r), (ApiError{404, "no such project: p"}));
  EXPECT_EQ(error_of(Refusal{400, json::Object{{"code", "x"}}}), (ApiError{400, R"({"code":"x"})"}));
}

// The header is taken from retryAfterSeconds inside the "error" object. Zero counts; a negative
// number, a fraction, a numeric string or an "error" that is no object gives no header.
TEST(ApiErrors, RetryAfterOnlyForAWholeNumberOfSeconds) {
  auto with = [](json::Value secs) {
    json::Object inner{{"code", "rate_limited"}, {"message", "later"}};
    // A null argument leaves the member out, so that row tests a missing member, not one holding
    // null.
    if (!secs.is_null()) inner.push_back("retryAfterSeconds", std::move(secs));
    return json::Value(json::Object{{"error", json::Value(std::move(inner))}});
  };
  const std::pair<json::Value, std::optional<std::string>> cases[] = {
      {with(json::Value(30)), "30"},
      {with(json::Value(0)), "0"},
      {with(json::Value(std::uint64_t{3600})), "3600"},
      {with(json::Value(-1)), std::nullopt},
      {with(json::Value(2.5)), std::nullopt},
      {with(json::Value("30")), std::nullopt},
      {with(json::Value(nullptr)), std::nullopt},
      {json::Value(json::Object{{"error", "a plain sentence"}}), std::nullopt},
      {json::Value("not an object"), std::nullopt},
  };
  for (const auto& [body, header] : cases) {
    // Status 200 is tried as well because the header depends on the body alone, not on the status.
    for (std::uint16_t status : {429, 200}) {
      auto r = with_retry_after(status, body);
      EXPECT_EQ(r.status, status);
      EXPECT_EQ(r.body, json::write(body));
      EXPECT_EQ(r.headers.get("content-type"), "application/json");
      auto got = r.headers.get("retry-after");
      // The header value is copied into a string so that absence and text can be compared in one
      // expectation.
      EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, header) << json::write(body);
    }
  }
}

}  // namespace
}  // namespace rez::api
