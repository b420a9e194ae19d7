/*
 * Checks query lookup against a table of queries, each with a name and the value expected for it.
 */
#include "net/http/http.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

namespace rez::http {
namespace {

TEST(QueryValue, FormFieldsDecodedFirstPairWins) {
  // An empty text means the name is present without a value, while nullopt means it is absent;
  // "qq" and "query" show that only whole names match.
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {"q=code+review&projectId=app", "q", "code review"},
      {"q=a%20b%26c&q=second", "q", "a b&c"},
      {"projectId=app", "projectId", "app"},
      {"q", "q", ""},
      {"q=", "q", ""},
      {"%71=x", "q", "x"},
      {"qq=1&&q=2", "q", "2"},
      {"", "q", std::nullopt},
      {"query=1", "q", std::nullopt},
      {"q=%zz", "q", "%zz"},
  };
  for (const auto& [query, name, want] : cases) EXPECT_EQ(query_value(query, name), want) << query;
}

}  // namespace
}  // namespace rez::http
