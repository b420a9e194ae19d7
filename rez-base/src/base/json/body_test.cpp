/*
 * Checks the way from a request's content type and bytes to a typed record, with AskBody as the
 * target. A wrong or absent content type answers 415 even when the body would fit, broken JSON
 * answers 400, and well-formed JSON that does not fit the record answers 422. Whole texts are
 * compared, so a changed wording or column shows up here.
 */
#include "base/json/body.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"

namespace rez::json {
namespace {

// Only the question is required: `{}` fails for want of it, while `{"q":"x"}` reads without
// options.
struct AskBody {
  std::string question;
  std::vector<std::string> options;
  static const Record<AskBody>& json_record() {
    static const auto r = record<AskBody>("AskBody",                                   //
                                          field("question", &AskBody::question).alias("q"),  //
                                          field("options", &AskBody::options).defaulted());
    return r;
  }
};

}  // namespace

TEST(JsonBody, ContentTypeCheck) {
  struct Case {
    std::optional<std::string_view> ct;
    bool json;
  };
  // Letter case does not matter and parameters may follow, but the type must be `application` and
  // the subtype `json` or one ending in `+json`. The last row is turned down for a non-ASCII byte
  // although it stands in a parameter.
  const Case cases[] = {
      {std::nullopt, false},
      {"text/plain", false},
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/problem+json; charset=utf-8", true},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"text/json", false},
      {"application/", false},
      {"application", false},
      {"", false},
      {"application/json\x01", false},
      {"application/json; charset=\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.ct), c.json) << c.ct.value_or("<none>");
}

TEST(JsonBody, FailureAnswers) {
  struct Case {
    std::optional<std::string_view> ct;
    std::string body;
    int status;
    std::string text;
  };
  // The alias and the full name fill one field, so the second key is a duplicate, reported at its
  // closing quote, column 19. The last row shows an array read as a record by position: `"a"` and
  // `[]` fill the two fields, and the `1` at column 9 is one item too many, which counts as broken
  // JSON.
  const Case cases[] = {
      {"text/plain", R"({"question":"x"})", 415, "Expected request with `Content-Type: application/json`"},
      {std::nullopt, R"({"question":"x"})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `question` at line 1 column 2"},
      {"application/json", "", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"application/json", "hello", 400, "Failed to parse the request body as JSON: expected value at line 1 column 1"},
      {"application/json", "nope", 400, "Failed to parse the request body as JSON: expected ident at line 1 column 2"},
      {"application/json", R"({"q":"a","options":["x",2]})", 422,
       "Failed to deserialize the JSON body into the target type: options[1]: invalid type: integer `2`, expected a "
       "string at line 1 column 25"},
      {"application/json", R"({"q":"a","question":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `question` at line 1 column 19"},
      {"application/json", R"({"question":"a","options":["x",)", 400,
       "Failed to parse the request body as JSON: options[1]: EOF while parsing a value at line 1 column 31"},
      {"application/json", R"(["a",[],1])", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto r = read_body<AskBody>(c.ct, c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_EQ(r.error().text, c.text) << c.body;
  }
  // The flag picks the status, 413 when true and 400 when false; the reason goes at the end of the
  // text.
  EXPECT_EQ(buffer_failure(true, "length limit exceeded"),
            (BodyFailure{413, "Failed to buffer the request body: length limit exceeded"}));
  EXPECT_EQ(buffer_failure(false, "connection reset").status, 400);
}

TEST(JsonBody, RecordsReachTheHandler) {
  // Reading stops after the first value, so ` and more` does not fail the body.
  auto r = read_body<AskBody>("application/json; charset=utf-8", R"({"q":"why?","options":["a"]} and more)");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->question, "why?");
  EXPECT_EQ(r->options, std::vector<std::string>{"a"});
  // An optional body never fails: it is there or it is not.
  EXPECT_FALSE(read_optional_body<AskBody>("application/json", "{"));
  EXPECT_FALSE(read_optional_body<AskBody>(std::nullopt, R"({"q":"x"})"));
  // The same body as one line up, so there it was the absent content type that left the result
  // empty.
  EXPECT_TRUE(read_optional_body<AskBody>("application/json", R"({"q":"x"})"));
}

}  // namespace rez::json
