// The charter's composition from its records: sections in their fixed
// order, what counts as approved, the entry lines and the counts.
#include "planning/charter/charter.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"

using namespace rez;

namespace {

// A text that does not parse to an array is recorded as a failure and read as no records, so the
// loop carries on with the other cases. ASSERT would not compile in a function that returns a
// value.
json::Array records_of_charter_test(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->is_array()) << text;
  return v && v->is_array() ? v->as_array() : json::Array{};
}

}  // namespace

TEST(Charter, ComposesApprovedRecordsBySection) {
  struct Case {
    const char* name;
    const char* records;
    const char* markdown;
    // Compared as JSON text, so the order of the kinds in byKind is checked along with the
    // numbers.
    const char* counts;
    bool approved;
  };
  // In the last case "Approved" does not match the exact status, giving 1 of 2. The other record
  // is approved although its title is 7 and its body a list: both read as empty, and the entry
  // shrinks to a bare "-" once trailing white space is gone. In the case before it, "Purpose" with
  // a capital matches no known kind, so X joins Y under Other and byKind counts the floor alone,
  // although approved is 3.
  const Case cases[] = {
      {"no records", "[]", "", R"({"total":0,"approved":0,"byKind":{}})", false},
      {"only proposed",
       R"([{"title":"A","fields":{"kind":"purpose","body":"x","status":"proposed"}},
           {"title":"B","fields":{"kind":"dod","status":"proposed"}}])",
       "", R"({"total":2,"approved":0,"byKind":{}})", false},
      {"a checklist line beside a proposed record",
       R"([{"title":"Tests","fields":{"kind":"dod","body":"All green.","status":"approved"}},
           {"title":"Help","fields":{"kind":"purpose","body":"x","status":"proposed"}}])",
       "### Definition of done\n\n- [ ] Tests — All green.", R"({"total":2,"approved":1,"byKind":{"dod":1}})", false},
      {"table order wins over collection order; equal kinds keep theirs",
       R"([{"title":"S1","fields":{"kind":"standard","body":"one","status":"approved"}},
           {"title":"S2","fields":{"kind":"standard","body":"two","status":"approved"}},
           {"title":"P","fields":{"kind":"purpose","body":"why","status":"approved"}}])",
       "### Purpose\n\n- P — why\n\n### Standards\n\n- S1 — one\n- S2 — two",
       R"({"total":3,"approved":3,"byKind":{"purpose":1,"standard":2}})", true},
      {"a body of three lines stays in its item; an empty body has no dash",
       R"([{"title":" N ","fields":{"kind":"note","body":"a\nb\nc\n","status":"approved"}},
           {"title":"  Bare  ","fields":{"kind":"note","body":"  ","status":"approved"}}])",
       "### Notes\n\n- N — a\n  b\n  c\n- Bare", R"({"total":2,"approved":2,"byKind":{"note":2}})", true},
      {"unknown, other-cased and missing kinds go under Other, uncounted by kind",
       R"([{"title":"X","fields":{"kind":"Purpose","status":"approved"}},
           {"title":"Y","fields":{"status":"approved"}},
           {"title":"Z","fields":{"kind":"floor","body":"LCP 2.5 s","status":"approved"}}])",
       "### Floors\n\n- Z — LCP 2.5 s\n\n### Other\n\n- X\n- Y", R"({"total":3,"approved":3,"byKind":{"floor":1}})",
       true},
      {"a status in other capitals and values that are not texts",
       R"([{"title":"A","fields":{"kind":"audience","status":"Approved"}},
           {"title":7,"fields":{"kind":"audience","body":[1],"status":"approved"}}])",
       "### Audience\n\n-", R"({"total":2,"approved":1,"byKind":{"audience":1}})", false},
  };
  for (const auto& c : cases) {
    const auto got = charter::compose(records_of_charter_test(c.records));
    EXPECT_EQ(got.markdown, c.markdown) << c.name;
    EXPECT_EQ(json::to_json(got.counts), c.counts) << c.name;
    // The flag is all or nothing: 3 of 3 gives true, while 1 of 2 and 0 of 0 both give false.
    EXPECT_EQ(got.approved, c.approved) << c.name;
  }
}
