// The card checks as tables: props of each kind normalised or refused with
// their sentence, answers checked against a card, question options read,
// and answer summaries.
#include "planning/interactive_cards/props.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"

namespace ic = rez::interactive_cards;
namespace json = rez::json;

namespace {

// A literal that does not parse fails the test with its text, and a default Value is handed back
// so the remaining rows still run.
json::Value js_props(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Folds both ways a check can end into one string, so a single want column serves accepted and
// refused input. The JSON is compared as written text, so the order of keys, the filled-in
// defaults and the form of numbers all count.
std::string outcome(const ic::Checked<json::Value>& r) { return r ? json::write(*r) : "ERR " + r.error().message; }

// One row: the kind as handed to check_props, the props as JSON text, and the outcome string
// wanted. The kind is not tidied on the way, which is why 'Confirm' with a capital is refused.
struct Case {
  const char* kind;
  const char* props;
  const char* want;
};

// A bare option gets its id from its position, o1, o2 and so on, and a repeated id gets the
// position appended, so a second x in place two becomes x-2. Recommended entries may name an id or
// a label in either case: c, o3 and C all lead to option o3, which is then listed once. Thirteen
// numbers as options draw the sentence about the count, not one about their type, so the length is
// checked before the items.
TEST(CardProps, NormalisesOrRefusesEachKind) {
  const std::string s200(200, 'a');
  // Names from a fixed set match exactly, so 'Done', 'Center' and 'Text' are refused, while a null
  // status becomes pending and a blank confirmLabel becomes Yes. A line of 12.0 is taken and
  // written as 12, but a maxLength of 10.0 is refused, so one shared integer reader for both would
  // break a row. Code keeps its leading spaces and loses only the blank end, whereas a language is
  // trimmed and lowercased. Angle brackets pass in Markdown when they stand in backticks or a
  // fence, or open no tag, as in 'x <3'.
  const Case cases[] = {
      {"Confirm", R"({})",
       "ERR unknown card kind 'Confirm' (kinds: choice, confirm, form, steps, table, markdown, code, diff, files, image)"},
      {"confirm", R"([1])", "ERR props must be an object"},
      {"confirm", R"({"prompt":"Ship it?"})",
       R"({"prompt":"Ship it?","confirmLabel":"Yes","cancelLabel":"No","danger":false})"},
      {"confirm", R"({"prompt":"Ship?","x":1})",
       "ERR 'x' is not a field of this card (it takes: prompt, detail, confirmLabel, cancelLabel, danger)"},
      {"confirm", R"({"prompt":"   "})", "ERR prompt must not be empty"},
      {"confirm", R"({"prompt":"a","confirmLabel":"   "})",
       R"({"prompt":"a","confirmLabel":"Yes","cancelLabel":"No","danger":false})"},
      {"choice", R"({"options":["Yes","No","Maybe"]})",
       R"({"options":[{"id":"o1","label":"Yes"},{"id":"o2","label":"No"},{"id":"o3","label":"Maybe"}],"multi":false,"allowFree":false,"recommended":[]})"},
      {"choice", R"({"options":[{"id":"x","label":"A"},{"id":"x","label":"B"},"C"],"recommended":["c","o3","C"]})",
       R"({"options":[{"id":"x","label":"A"},{"id":"x-2","label":"B"},{"id":"o3","label":"C"}],"multi":false,"allowFree":false,"recommended":["o3"]})"},
      {"choice", R"({"options":[1,2,3,4,5,6,7,8,9,10,11,12,13]})", "ERR options may hold at most 12 items"},
      {"choice", R"({})", "ERR options is required"},
      {"choice", R"({"options":["a"],"recommended":["zz"]})", "ERR recommended[0] is not one of the options"},
      {"choice", R"({"options":[{"label":"a","preview":"data:image/PNG;base64,AAAA"}]})",
       "ERR options[0].preview must be a png, jpeg, gif or webp data URI"},
      {"choice", R"({"options":[{"label":"a","preview":"data:image/png;base64,AA=="}]})",
       R"({"options":[{"id":"o1","label":"a","preview":"data:image/png;base64,AA=="}],"multi":false,"allowFree":false,"recommended":[]})"},
      {"choice", R"({"options":[{"label":"a","preview":"data:image/png;base64,AA==="}]})",
       "ERR options[0].preview must be a png, jpeg, gif or webp data URI"},
      {"steps", R"({"steps":["a",{"label":"b","status":"Done"}]})",
       "ERR steps[1].status is not one of: pending, active, done, failed, skipped"},
      {"steps", R"({"steps":["a",{"label":"b","status":null}]})",
       R"({"steps":[{"id":"s1","label":"a","status":"pending"},{"id":"s2","label":"b","status":"pending"}]})"},
      {"markdown", R"({"text":"see `<b>` and\n```\n<div>\n```"})",
       R"({"text":"see `<b>` and\n```\n<div>\n```"})"},
      {"markdown", R"({"text":"a <!-- c --> b"})",
       "ERR text must not contain HTML tags (write Markdown; put code in backticks)"},
      {"markdown", R"({"text":"1 < 2 and x <3"})", R"({"text":"1 < 2 and x <3"})"},
      {"code", R"({"code":"  x = 1\n\n","language":" F# "})", R"({"code":"  x = 1","language":"f#"})"},
      {"code", R"({"code":"x","language":"c plus"})",
       "ERR language must be a short name (letters, digits and + # _ . -, at most 24)"},
      {"form", R"({"fields":[{"name":"n","label":"Name","type":"text"}]})",
       R"({"submitLabel":"Send","fields":[{"name":"n","label":"Name","type":"text","required":false,"maxLength":200}]})"},
      {"form", R"({"fields":[]})", "ERR fields needs at least 1 item"},
      {"form", R"({"fields":[{"name":"Email","label":"E","type":"text"}]})",
       "ERR fields[0].name must start with a lowercase letter and use only lowercase letters, digits and '_' (at most "
       "40 characters)"},
      {"form", R"({"fields":[{"name":"t","label":"T","type":"Text"}]})",
       "ERR fields[0].type is not one of: text, number, select, toggle, textarea"},
      {"form", R"({"fields":[{"name":"c","label":"C","type":"select","options":["a",{"value":"a"}]}]})",
       "ERR fields[0].options[1].value is used twice"},
      {"form", R"({"fields":[{"name":"n","label":"N","type":"number","min":1,"max":10,"default":11}]})",
       "ERR fields[0].default must be between 1 and 10"},
      {"form", R"({"fields":[{"name":"t","label":"T","type":"text","maxLength":10.0}]})",
       "ERR fields[0].maxLength must be between 1 and 5000"},
      {"form", R"({"fields":[{"name":"t","label":"T","type":"text","options":["a"]}]})",
       "ERR fields[0].options is not allowed for a text field"},
      {"form", R"({"fields":[{"name":"c","label":"C","type":"select","options":["red","blue"],"default":" red "}]})",
       R"({"submitLabel":"Send","fields":[{"name":"c","label":"C","type":"select","required":false,"default":"red","options":[{"value":"red","label":"red"},{"value":"blue","label":"blue"}]}]})"},
      {"table", R"({"columns":[{"key":"a","label":"A"}],"rows":[{"a":" x "},{"b":1}]})",
       "ERR rows[1].b is not a column of this table"},
      {"table", R"({"columns":[{"key":"a","label":"A","align":"Center"}]})",
       "ERR columns[0].align is not one of: left, right, center"},
      {"table", R"({"columns":[{"key":"a","label":"A"}]})",
       R"({"columns":[{"key":"a","label":"A","align":"left"}],"rows":[]})"},
      {"files", R"({"items":["HTTPS://X.org/a","src/a.cpp",{"path":"b","line":12.0}]})",
       R"({"items":[{"url":"HTTPS://X.org/a"},{"path":"src/a.cpp"},{"path":"b","line":12}]})"},
      {"files", R"({"items":[{"url":"https://x","line":3}]})", "ERR items[0].line is not allowed for a url"},
      {"files", R"({"items":[{"path":"b","line":0}]})", "ERR items[0].line must be between 1 and 10000000"},
      {"image", R"({"src":"data:image/png;base64,AA","path":"  ","alt":"a"})",
       "ERR an image card takes a src or a path, not both"},
      {"image", R"({"path":"a.png"})", "ERR alt is required"},
  };
  // The kind and props are printed with a mismatch because all rows share this one assertion, and
  // the loop goes on after a failing row.
  for (const auto& c : cases) EXPECT_EQ(outcome(ic::check_props(c.kind, js_props(c.props))), c.want) << c.kind << " " << c.props;
  // A text of exactly the limit passes, one more fails.
  EXPECT_TRUE(ic::check_props("confirm", json::Value(json::Object{{"prompt", "p"}, {"confirmLabel", std::string(40, 'y')}})));
  EXPECT_EQ(outcome(ic::check_props("confirm", json::Value(json::Object{{"prompt", "p"}, {"confirmLabel", std::string(41, 'y')}}))),
            "ERR confirmLabel may be at most 40 characters");
  (void)s200;
}

// The cards are run through check_props first because an answer is checked against normalised
// props: the ids o1 and o2 that the answers name exist only after that step.
TEST(CardAnswers, ChecksEachKind) {
  // With multi and allowFree left at their default of false, this card takes a single option and
  // no text.
  const json::Value choice = *ic::check_props("choice", js_props(R"({"options":["A","B"]})"));
  // The same options with free text allowed, so a text without any option is a full answer here.
  const json::Value free = *ic::check_props("choice", js_props(R"({"options":["A","B"],"allowFree":true})"));
  // One required field, one optional number with a lower bound and one toggle without a default.
  // Left out of an answer, the three behave differently: the name is refused as required, the age
  // stays absent, and the toggle is written as false.
  const json::Value form = *ic::check_props(
      "form", js_props(R"({"fields":[{"name":"name","label":"Name","type":"text","required":true},)"
                 R"({"name":"age","label":"Age","type":"number","min":0},{"name":"ok","label":"OK","type":"toggle"}]})"));
  // The card is held by pointer so that many rows can share one; the values pointed to are locals
  // declared before the table and outlive it.
  struct A {
    const char* kind;
    const json::Value* props;
    const char* response;
    const char* want;
  };
  // The confirm and markdown rows are judged by the response alone, so an empty Value stands in
  // for their props.
  const json::Value none;
  // Repeated ids are merged before the single-choice rule is applied: o1, o1 comes out as one o1
  // and passes, while o1, o2 is refused. A text of blanks counts as no text, so with an empty
  // optionIds nothing is left to answer with. When only a text is given, optionIds is still
  // written, as an empty list.
  const A cases[] = {
      {"confirm", &none, R"([])", "ERR response must be an object"},
      {"confirm", &none, R"({})", "ERR confirmed is required"},
      {"confirm", &none, R"({"confirmed":"yes"})", "ERR confirmed must be true or false"},
      {"confirm", &none, R"({"confirmed":false})", R"({"confirmed":false})"},
      {"choice", &choice, R"({"optionIds":["o1","o1"]})", R"({"optionIds":["o1"]})"},
      {"choice", &choice, R"({"optionIds":["o1","o2"]})", "ERR this card takes one choice, not several"},
      {"choice", &choice, R"({"optionIds":["c"]})", "ERR 'c' is not an option of this card (options: o1, o2)"},
      {"choice", &choice, R"({"optionIds":[1]})", "ERR optionIds[0] must be a string"},
      {"choice", &choice, R"({"optionIds":"o1"})", "ERR optionIds must be a list"},
      {"choice", &choice, R"({"optionIds":["o1"],"text":"hi"})",
       "ERR this card did not ask for free text — choose one of its options"},
      {"choice", &choice, R"({"optionIds":[],"text":"  "})", "ERR an answer needs a choice or some text"},
      {"choice", &choice, R"({"note":1})", "ERR 'note' is not a field of a response to this card (it takes: optionIds, text)"},
      {"choice", &free, R"({"text":" hi "})", R"({"optionIds":[],"text":"hi"})"},
      {"markdown", &none, R"({"ack":false})", "ERR ack must be true"},
      {"markdown", &none, R"({})", "ERR ack is required"},
      {"form", &form, R"({"values":{"age":3}})", "ERR values.name is required"},
      {"form", &form, R"({"values":{"name":" n ","age":-1}})", "ERR values.age must be at least 0"},
      {"form", &form, R"({"values":{"nick":1}})", "ERR 'values.nick' is not a field of this form (it has: name, age, ok)"},
      {"form", &form, R"({"values":{"name":" n "}})", R"({"values":{"name":"n","ok":false}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(ic::check_response(c.kind, *c.props, js_props(c.response))), c.want) << c.kind << " " << c.response;
}

// These rows fix how ids are made, which blanks count as missing, and how each refusal names its
// option.
TEST(QuestionOptions, ReadsLooseLists) {
  // Flattens the options to 'id=label' with '+d' when a detail survived. Each option is followed
  // by a space, so the wanted strings end in one too.
  auto names = [](const json::Array& items) -> std::string {
    auto r = ic::parse_options(items);
    if (!r) return "ERR " + r.error().message;
    std::string out;
    for (const auto& o : *r) out += o.id + "=" + o.label + (o.detail ? "+d" : "") + " ";
    return out;
  };
  // The Value made by js_props lives until the end of the whole expression, so its array is still
  // there while names reads it.
  EXPECT_EQ(names(js_props(R"(["Yes","No"])").as_array()), "o1=Yes o2=No ");
  // The suffix is the option's position and not a count of repeats: the second a stands third, so
  // it becomes a-3.
  EXPECT_EQ(names(js_props(R"([{"id":"a","label":"x"},{"id":"b","label":"y"},{"id":"a","label":"z"}])").as_array()),
            "a=x b=y a-3=z ");
  // A given id can take the one a later bare option would get. The third item would be o3, finds
  // it used by the first, and becomes o3-3.
  EXPECT_EQ(names(js_props(R"([{"id":"o3","label":"x"},"y","z"])").as_array()), "o3=x o2=y o3-3=z ");
  // A blank id counts as missing and gives way to o1, and a blank detail is dropped, hence no
  // '+d'.
  EXPECT_EQ(names(js_props(R"([{"id":" ","label":"A","detail":"  "}])").as_array()), "o1=A ");
  // Options are counted from 1 in these sentences, unlike the paths of check_props, where the
  // first is options[0].
  EXPECT_EQ(names(js_props(R"([1])").as_array()), "ERR option 1 must be a string or {id?, label, detail?, preview?}");
  // The blank label sits at index 3 and is reported as option 4.
  EXPECT_EQ(names(js_props(R"(["a","b","c","   "])").as_array()), "ERR option 4 needs a label");
  // A space inside an id is refused, not replaced, although an id of nothing but blanks is
  // accepted as missing.
  EXPECT_EQ(names(js_props(R"([{"id":"a b","label":"x"}])").as_array()),
            "ERR option id 'a b' may only contain letters, digits, '_', '-' and '.'");
  // By the time the preview is looked at the label is known, so the sentence names the option by
  // its label.
  EXPECT_EQ(names(js_props(R"([{"label":"x","preview":"https://x"}])").as_array()),
            "ERR option 'x': a preview is a data:image/… URI or a small HTML snippet starting with '<' — never a URL");
  // Each of these items would be refused for its type, so getting the count sentence shows that
  // the length is checked first.
  EXPECT_EQ(names(js_props(R"([1,2,3,4,5,6,7,8,9,10,11,12,13])").as_array()),
            "ERR a question may offer at most 12 options, got 13");
}

// Summaries take their wording from the normalised props, so labels appear where the answer holds
// only ids or booleans.
TEST(AnswerSummary, OneLinePerKind) {
  const json::Value confirm = *ic::check_props("confirm", js_props(R"({"prompt":"p"})"));
  // The 'No' is the cancelLabel that check_props filled in by default.
  EXPECT_EQ(ic::answer_summary("confirm", confirm, js_props(R"({"confirmed":false})")), "No");
  const json::Value choice = *ic::check_props("choice", js_props(R"({"options":["A","B"],"multi":true,"allowFree":true})"));
  // An id that matches no option, here zz, is shown as it is and not dropped; the free text
  // follows after a dash.
  EXPECT_EQ(ic::answer_summary("choice", choice, js_props(R"({"optionIds":["o1","o2","zz"],"text":"t"})")), "A, B, zz — t");
  // Without chosen options the text stands alone, with no dash before it.
  EXPECT_EQ(ic::answer_summary("choice", choice, js_props(R"({"optionIds":[],"text":"t"})")), "t");
  const json::Value form = *ic::check_props("form", js_props(R"({"fields":[{"name":"ok","label":"OK","type":"toggle"}]})"));
  // A toggle reads as yes behind its field's label, not as true behind its name.
  EXPECT_EQ(ic::answer_summary("form", form, js_props(R"({"values":{"ok":true}})")), "OK: yes");
  // An acknowledgement needs nothing from the props, so an empty Value will do.
  EXPECT_EQ(ic::answer_summary("markdown", json::Value(), js_props(R"({"ack":true})")), "seen");
}

}  // namespace
