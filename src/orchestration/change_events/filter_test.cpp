// The filter language: the lexical allow-list, compiling, and evaluating
// over the change row.
#include <gtest/gtest.h>

#include <string>

#include "orchestration/change_events/change_events.hpp"
#include "base/json/parse.hpp"

using namespace rez;
using namespace rez::change_events;

namespace {
// Follows the refused word: the filter "select 1" is answered with 'select and then this text,
// which itself begins with the closing quote.
const std::string kNotAllowedTail =
    "' is not allowed in a filter (it is an expression over new and old: comparisons, and/or/not, json_extract, ->, "
    "->>, lower, length …)";

// rid is left unset, which the row test below expects to see written as null.
ChangeEvent event_filter_test() {
  ChangeEvent e;
  e.id = "0123456789abcdef:1";
  e.entity = "tasks";
  e.fields = {"title"};
  e.source = "ui";
  e.project = "p1";
  e.item_id = "t1";
  return e;
}
}  // namespace

TEST(ChangeFilters, LexicalCheckAndValidation) {
  // The 501 and 500 character cases hold the length limit from both sides. "1e5" is refused at
  // 'e5, so the leading digit is read as a number of its own and the rest as a word. "NEW" passes,
  // so that name is not case-sensitive.
  struct Case {
    std::string filter;
    std::string error;  // empty: passes
  } cases[] = {
      {"", "the filter is empty"},
      {"   ", "the filter is empty"},
      {std::string(501, '1'), "a filter is at most 500 characters"},
      {std::string(500, '1'), ""},
      {"json_extract(new, '$.entity') = 'tasks' and new ->> '$.source' <> 'agent'", ""},
      {"NEW ->> '$.source' = 'ui'", ""},
      {"new::text", "':' is not allowed in a filter — SQLite has no :: cast; write CAST(x AS TEXT)"},
      {"1 -- b", "a comment is not allowed in a filter"},
      {"1 /* b */", "a comment is not allowed in a filter"},
      {"'it''s' = 'it''s'", ""},
      {"'open", "a string in the filter is not closed"},
      {"select 1", "'select" + kNotAllowedTail},
      {"1e5", "'e5" + kNotAllowedTail},
      {"\"new\" = 1", "'\"' is not allowed in a filter"},
      {"1; 2", "';' is not allowed in a filter"},
      {"new = é", "'é' is not allowed in a filter"},
  };
  // A good result has no error to read, so the conditional picks a placeholder text before error()
  // is touched.
  for (const auto& c : cases) {
    auto ok = validate_filter(c.filter);
    if (c.error.empty())
      EXPECT_TRUE(ok) << c.filter << ": " << (ok ? "" : ok.error().message);
    else
      EXPECT_EQ(ok ? std::string("<passed>") : ok.error().message, c.error) << c.filter;
  }
  // The refusal comes from compiling here, not from the lexical check, and only the fixed start of
  // its text is compared.
  auto bad = validate_filter("abs(");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("filter is not a valid boolean expression over new/old: ", 0), 0u)
      << bad.error().message;
}

TEST(ChangeFilters, EvaluationOverTheRow) {
  const json::Value row = filter_row(event_filter_test());
  // Comparing the written text also pins the order of the keys and the explicit null for rid.
  EXPECT_EQ(json::write(row), R"({"project":"p1","entity":"tasks","id":"t1","rid":null,"fields":["title"],"source":"ui"})");
  struct Case {
    std::string filter;
    // An optional holding false is still engaged, so the test of c.value below asks whether an
    // answer is expected, not which one.
    std::optional<bool> value;  // none: the error below
    std::string error;
  } cases[] = {
      {"json_extract(new,'$.project') = 'p1'", true, ""},
      {"json_extract(new,'$.project') = 'p2'", false, ""},
      {"json_extract(new,'$.project') = 'p1' and new ->> '$.source' <> 'agent'", true, ""},
      {"json_extract(new,'$.rid')", false, ""},  // NULL reads as false
      {"old is null", true, ""},
      {"1.5", true, ""},
      {"0.0", false, ""},
      {"'x'", std::nullopt, "the filter does not give true or false"},
      {"select", std::nullopt, "'select" + kNotAllowedTail},
  };
  for (const auto& c : cases) {
    // No validate_filter call comes first: the "select" case shows that eval_filter applies the
    // allow-list itself.
    auto r = eval_filter(row, c.filter);
    if (c.value)
      EXPECT_EQ(r ? std::optional<bool>(*r) : std::nullopt, c.value) << c.filter << (r ? "" : ": " + r.error().message);
    else
      EXPECT_EQ(r ? std::string("<value>") : r.error().message, c.error) << c.filter;
  }
}
