/*
 * Sends item text through the reader and the writer together and compares the resulting JSON as a
 * string, so one expected value covers what was read and the order it is written in. One test
 * looks at the error of a repeated key, which the table does not reach. The last test starts from
 * an object parsed beforehand and checks the slots directly.
 */
#include "v2/schedule/fields.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json/write.hpp"

namespace rez::schedule {
namespace {

// Reads an item's text and writes its five keys back into an empty object.
std::string round_trip(std::string_view text) {
  // A failed read gives text starting with "error: ", which equals none of the expected objects,
  // so the failing case shows its reason.
  auto f = read_item(text);
  if (!f) return "error: " + f.error().text();
  json::Object out;
  write_into(*f, out);
  return json::write(json::Value(std::move(out)));
}

// A baseline array is read by position: one or two entries fill start and end, none gives a
// present but empty baseline, and three drop it. A key repeated inside the baseline costs only the
// baseline; the "end" beside it survives.
TEST(PlanItemFields, ReadsForgivinglyAndWritesInOrder) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"title":"x","end":5,"start":"2026-01-02"})", R"({"start":"2026-01-02"})"},
      {R"({"duration":"3"})", R"({})"},
      {R"({"duration":2})", R"({"duration":2.0})"},
      {R"({"duration":1.25,"start":null})", R"({"duration":1.25})"},
      {R"({"baseline":{"start":"a","end":7},"start":"s"})", R"({"start":"s"})"},
      {R"({"baseline":["a","b"]})", R"({"baseline":{"start":"a","end":"b"}})"},
      {R"({"baseline":["a"]})", R"({"baseline":{"start":"a"}})"},
      {R"({"baseline":[]})", R"({"baseline":{}})"},
      {R"({"baseline":["a","b","c"]})", R"({})"},
      {R"({"baseline":null})", R"({})"},
      {R"({"baseline":"2026"})", R"({})"},
      {R"({"baseline":{"start":null,"other":[1,{"x":2}],"end":"e"}})", R"({"baseline":{"end":"e"}})"},
      {R"({"baseline":{"start":"a","start":"b"},"end":"e"})", R"({"end":"e"})"},
      {R"({"fields":[1,2]})", R"({})"},
      {R"({"fields":{"b":1,"a":{"x":[true]}}})", R"({"fields":{"b":1,"a":{"x":[true]}}})"},
      {R"({"id":"p1","kind":"task"})", R"({})"},
      {R"({"fields":{},"end":"e","start":"s"})", R"({"start":"s","end":"e"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.in;
}

TEST(PlanItemFields, ARepeatedKeyMakesTheItemUnreadable) {
  auto r = read_item("{\"start\":\"a\",\n \"start\":\"b\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "duplicate field `start`");
  EXPECT_EQ(r.error().line, 2u);
  // Other keys may repeat: they belong to the item's own form.
  EXPECT_TRUE(read_item(R"({"title":1,"title":2})"));
  // Text after the closing brace fails the read even though the object itself is complete.
  EXPECT_FALSE(read_item(R"({"start":"a"} x)"));
}

TEST(PlanItemFields, FromAParsedObjectMatchesTheTextReader) {
  json::Object item{{"start", "s"}, {"duration", 4}, {"baseline", json::Array{"a", nullptr}}, {"fields", 3}};
  const auto f = from_object(item);
  EXPECT_EQ(f.start, "s");
  EXPECT_EQ(f.duration, 4.0);
  EXPECT_EQ(f.baseline, (Baseline{"a", std::nullopt}));
  EXPECT_TRUE(f.fields.empty());
  // NaN has no JSON number form: it is written as null, and null reads back as no duration.
  PlanItemFields nan;
  nan.duration = std::nan("");
  json::Object out;
  write_into(nan, out);
  EXPECT_EQ(json::write(json::Value(out)), R"({"duration":null})");
  EXPECT_FALSE(from_object(out).duration.has_value());
}

}  // namespace
}  // namespace rez::schedule
