/*
 * Runs the schedule and custom field rules on small JSON inputs and compares the stored value or
 * the exact refusal sentence. One set of six definitions serves the value and item tests, and
 * lambdas stand in for the project's callbacks. The item tests cover patches over a stored part,
 * creates without one, and projects with and without definitions. The last test checks definitions
 * themselves, with a fake count of the items holding a value. A changed refusal text shows up here
 * as a failure.
 */
#include "v2/schedule/item_rules.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace rez::schedule {
namespace {

// Text that does not parse records a failure and gives a null value, so the message shows which
// input was at fault.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The value cases pick definitions by position, 0 for f1 up to 5 for f6, so a new one belongs at
// the end. Only f2 is required, which is why every missing-field sentence names Owner (f2) alone.
std::vector<PlanFieldDef> defs() {
  return field_defs_from_records({
      parsed(R"({"id":"f1","title":"Risk","fields":{"type":"select","options":["low","high"]}})"),
      parsed(R"({"id":"f2","title":"Owner","fields":{"type":"person","required":true}})"),
      parsed(R"({"id":"f3","title":"Site","fields":{"type":"url"}})"),
      parsed(R"({"id":"f4","title":"Tags","fields":{"type":"multiSelect","options":["a","b"]}})"),
      parsed(R"({"id":"f5","title":"Count","fields":{"type":"number"}})"),
      parsed(R"({"id":"f6","title":"Due","fields":{"type":"date"}})"),
  });
}

TEST(PlanDates, CalendarDaysWithOptionalTime) {
  // 2000 is a leap year by the 400 rule, while 1900 in the list below is not. "2024-05-01 9" shows
  // that the text after the blank is not checked as a time.
  for (const char* ok : {"2024-02-29", "2024-05-01T10:00", "2025-12-31", "2000-02-29", "2024-05-01 9"})
    EXPECT_TRUE(is_date(ok)) << ok;
  for (const char* bad : {"2023-02-29", "2024-13-01", "2024-00-10", "2024-04-31", "2024-4-01", "2024-05-01x",
                          "1900-02-29", "", "2024/05/01"})
    EXPECT_FALSE(is_date(bad)) << bad;
}

TEST(PlanFieldValues, EachTypeTakesItsFormAndNamesTheFieldInRefusals) {
  const auto d = defs();
  struct Case {
    std::size_t def;
    const char* value;
    const char* out;  // the stored value, or the refusal
  } cases[] = {
      {0, R"("low")", R"("low")"},
      {0, R"("mid")", R"(field 'Risk' (f1) is a select: it takes one of low, high, got "mid")"},
      {1, R"("  ann ")", R"("  ann ")"},
      {1, R"("  ")", R"(field 'Owner' (f2) is a person: it takes a non-empty string, got "  ")"},
      {2, R"(" https://a ")", R"("https://a")"},
      {2, R"("http://a")", R"(field 'Site' (f3) is a url: it takes an http(s) URL, got "http://a")"},
      {2, R"("http://ab")", R"("http://ab")"},
      {2, R"("https://a b")", R"(field 'Site' (f3) is a url: it takes an http(s) URL, got "https://a b")"},
      {3, R"(["a","b","a"])", R"(["a","b"])"},
      {3, R"([])", R"([])"},
      {3, R"(["c"])", R"(field 'Tags' (f4) is a multiSelect: it takes a list of a, b, got ["c"])"},
      {4, R"("5")", R"(field 'Count' (f5) is a number: it takes a number, got "5")"},
      {4, R"(2.5)", R"(2.5)"},
      {5, R"("2025-02-30")", R"(field 'Due' (f6) is a date: it takes a date, YYYY-MM-DD, got "2025-02-30")"},
  };
  for (const auto& c : cases) {
    // A refusal quotes the value as JSON, so a string appears in its quotes: "5" in quotes is
    // refused by the number field, while 2.5 is taken.
    auto got = check_field_value(d[c.def], parsed(c.value));
    EXPECT_EQ(got ? json::write(*got) : got.error().text, c.out) << c.value;
  }
}

// One write's schedule part over a stored one: the stored part, the write's
// fields, patch or create, the kind after the write and the kind it sets.
TEST(PlanItemChecks, MergesOrRefusesWithTheItemSentence) {
  // Must outlive `plan` and its copies, because the `defs` lambda holds it by reference.
  const auto d = defs();
  ItemContext plan;
  plan.has_plan_fields = [] { return Checked<bool>(true); };
  plan.defs = [&] { return Checked<std::vector<PlanFieldDef>>(d); };
  // The stored part has an end but no start, so a patch with a later start collides with it. It
  // also holds f2, so the patches pass the required-field rule until one clears Owner.
  PlanItemFields stored;
  stored.end = "2025-03-01";
  stored.fields.push_back("f2", "ann");
  struct Case {
    const char* fields;
    bool patch;
    const char* kind;
    std::optional<std::string> kind_set;
    const char* out;
  } cases[] = {
      {R"({"title":"x"})", true, "story", std::nullopt, "none"},
      {R"({})", false, "story", std::nullopt,
       "a story of this plan needs the required field(s) Owner (f2) in fields (or make the field optional in Custom "
       "fields)"},
      {R"({})", false, "milestone", std::nullopt, "none"},
      {R"({"start":"2025-02-30"})", true, "task", std::nullopt,
       R"(start must be a date, YYYY-MM-DD (or null to clear), got "2025-02-30")"},
      {R"({"start":"2025-03-10"})", true, "task", std::nullopt, "end 2025-03-01 is before start 2025-03-10"},
      {R"({"start":"2025-03-01","duration":0})", true, "task", std::nullopt,
       R"({"start":"2025-03-01","end":"2025-03-01","duration":0.0,"fields":{"f2":"ann"}})"},
      {R"({"start":"2025-03-10","end":null})", true, "task", std::nullopt,
       R"({"start":"2025-03-10","fields":{"f2":"ann"}})"},
      {R"({"duration":-1})", true, "task", std::nullopt,
       "duration must be a number of days, 0 or more (or null to clear), got -1"},
      {R"({"baseline":{"finish":"2025-01-01"}})", true, "task", std::nullopt, "baseline takes start and end, not 'finish'"},
      {R"({"baseline":{"end":"2025-01-01"}})", true, "task", std::nullopt,
       R"({"end":"2025-03-01","baseline":{"end":"2025-01-01"},"fields":{"f2":"ann"}})"},
      {R"({"fields":{"Risk":"low"}})", true, "task", std::nullopt, R"({"end":"2025-03-01","fields":{"f2":"ann","f1":"low"}})"},
      {R"({"fields":{"Owner":null}})", true, "task", std::nullopt,
       "a task of this plan needs the required field(s) Owner (f2) in fields (or make the field optional in Custom "
       "fields)"},
      {R"({"fields":{"Nope":1}})", true, "task", std::nullopt,
       "no custom field 'Nope' — fields are named by id: f1 (Risk), f2 (Owner), f3 (Site), f4 (Tags), f5 (Count), f6 "
       "(Due)"},
      {R"({"fields":5})", true, "task", std::nullopt,
       "fields must be an object of custom field values by field id, got 5"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the patch flag and kind of one case out of the next.
    ItemContext cx = plan;
    cx.is_patch = c.patch;
    cx.kind_set = c.kind_set;
    auto fields = parsed(c.fields).as_object();
    // Creates get no stored part, so the "ann" held for f2 does not count for them and an empty
    // story is refused. The milestone passes because its kind is outside the rule.
    auto got = check_item_fields(fields, c.patch ? &stored : nullptr, c.kind, cx);
    std::string out;
    if (!got) {
      out = got.error().text;
    } else if (!*got) {
      // Tells a write that names no schedule key from one that yields a part, which is compared as
      // JSON. That JSON also shows the order: f1 is set after f2 was stored, so it follows it.
      out = "none";
    } else {
      json::Object o;
      write_into(**got, o);
      out = json::write(json::Value(std::move(o)));
    }
    EXPECT_EQ(out, c.out) << c.fields;
  }
}

TEST(PlanItemChecks, SettingAKindChecksRequiredFieldsAndNoDefinitionsRefuseValues) {
  ItemContext plan;
  plan.is_patch = true;
  // Setting the kind is what triggers the check here: the write names only a title, and a patch
  // without schedule keys would otherwise return early.
  plan.kind_set = "story";
  const auto d = defs();
  plan.has_plan_fields = [] { return Checked<bool>(true); };
  plan.defs = [&] { return Checked<std::vector<PlanFieldDef>>(d); };
  json::Object title_only{{"title", "x"}};
  auto refused = check_item_fields(title_only, nullptr, "story", plan);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("a story of this plan needs"), std::string::npos);

  // `is_patch` stays false, so these are creates. Having no definitions, the project also has no
  // required fields, and the task passes with an empty "fields" object.
  ItemContext bare;
  bare.has_plan_fields = [] { return Checked<bool>(false); };
  bare.defs = [] { return Checked<std::vector<PlanFieldDef>>(std::vector<PlanFieldDef>{}); };
  json::Object empty_values{{"fields", json::Object{}}};
  EXPECT_TRUE(check_item_fields(empty_values, nullptr, "task", bare));
  // A single value is enough to be refused, before its key is looked up.
  json::Object some{{"fields", json::Object{{"x", 1}}}};
  auto none = check_item_fields(some, nullptr, "task", bare);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text,
            "fields holds custom field values, and this project defines no custom fields: add one to its plan_fields "
            "collection first");
  // Two definitions titled alike are named by id only.
  auto twins = field_defs_from_records({parsed(R"({"id":"a","title":"Owner"})"), parsed(R"({"id":"b","title":"Owner"})")});
  // Both titles match and neither id does, so the key is ambiguous.
  EXPECT_EQ(field_by_id(twins, "Owner").error().text, "two custom fields are called 'Owner': name it by its id");
  // An id match is taken at once although the titles clash. The pointer leads into `twins`, which
  // is still alive here.
  EXPECT_EQ((*field_by_id(twins, "b"))->id, "b");
}

TEST(PlanFieldDefinitions, TypesOptionsAndATypeThatStays) {
  auto no_items = [] { return Checked<std::size_t>(std::size_t{0}); };
  auto two_items = [] { return Checked<std::size_t>(std::size_t{2}); };
  // The current definition for the cases that have one. Changing it from number to text is refused
  // with two holders and passes with none.
  PlanFieldDef number;
  number.id = "plan_fields_001";
  number.title = "Cost";
  number.type = "number";
  struct Case {
    const char* fields;
    bool current;
    bool held;
    const char* out;
  } cases[] = {
      {R"({"type":"select","options":["low","high"]})", false, false, ""},
      {R"({"type":"select"})", false, false, "a select field needs options: the values it allows"},
      {R"({"type":7})", false, false,
       "type must be one of text, number, select, multiSelect, date, person, url, checkbox, got 7"},
      {R"({"type":"color"})", false, false,
       "type 'color' must be one of text, number, select, multiSelect, date, person, url, checkbox"},
      {R"({"options":[" a","a"]})", false, false, "option 'a' is listed twice"},
      {R"({"options":["a",3]})", false, false, "an option cannot be empty"},
      {R"({"type":"text"})", true, true,
       "field 'Cost' (plan_fields_001) is a number and 2 item(s) hold a value for it: its type stays; add a new field "
       "instead"},
      {R"({"type":"text"})", true, false, ""},
      {R"({"type":"date"})", false, false, ""},
  };
  for (const auto& c : cases) {
    // Without a current definition there is no old type to protect, so a create as date passes
    // whatever the count.
    auto ok = check_field_def(c.current ? std::optional(number) : std::nullopt, parsed(c.fields).as_object(),
                              c.held ? std::function<Checked<std::size_t>()>(two_items) : no_items);
    // An accepted definition has no value to compare, so success is written as the empty string in
    // the table.
    EXPECT_EQ(ok ? std::string() : ok.error().text, c.out) << c.fields;
  }
}

}  // namespace
}  // namespace rez::schedule
