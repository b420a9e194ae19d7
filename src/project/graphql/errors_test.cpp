// The GraphQL route's error body: the message with the known vault values
// hidden, the rest unchanged.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json/write.hpp"
#include "control/errors/errors.hpp"
#include "project/graphql/routes.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::graphql {
namespace {

TEST(GraphqlErrors, KnownVaultValuesAreHiddenInTheMessage) {
  known_values::note_known_value("pw-s3cret");
  const std::pair<std::string, std::string> cases[] = {
      {"could not reach the database: auth failed for pw-s3cret at host",
       R"({"error":"could not reach the database: auth failed for [vault:redacted] at host"})"},
      {"query must not be empty", R"({"error":"query must not be empty"})"},
      {"", R"({"error":""})"},
  };
  for (const auto& [message, body] : cases) {
    const auto owned = api::render(json_error::graphql_response(500, message));
    const auto borrowed = api::render(json_error::graphql_response_text(500, std::string_view(message)));
    EXPECT_EQ(owned.status, 500u);
    EXPECT_EQ(owned.body, body);
    EXPECT_EQ(borrowed.body, body);
  }
  known_values::forget_all_known_values();
  EXPECT_EQ(api::render(json_error::graphql_response(400, "pw-s3cret")).body, R"({"error":"pw-s3cret"})");
}

// A request the database refused is answered in GraphQL's own form, the
// known vault values hidden there too; an answer passes as it is.
TEST(GraphqlErrors, RefusalsAreGraphqlErrorsWithTheValuesHidden) {
  known_values::note_known_value("pw-s3cret");
  EXPECT_EQ(json::write(answer_or_errors(fail("permission denied for pw-s3cret"))),
            R"({"errors":[{"message":"permission denied for [vault:redacted]"}]})");
  const json::Value answer = json::Object{{"data", json::Value(nullptr)}, {"errors", json::Array{}}};
  EXPECT_EQ(answer_or_errors(answer), answer);
  known_values::forget_all_known_values();
}

}  // namespace
}  // namespace rez::graphql
