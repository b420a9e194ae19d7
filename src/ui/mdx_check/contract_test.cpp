/*
 * Checks the built-in contract against tables written out by hand, then the reader and the lookups
 * against small texts made on the spot. The built-in text is looked at in two ways: as the
 * MdxContract from contract(), and as generic JSON parsed from contract_text(), because members
 * such as group, host and signature are not kept in Component. A set of helpers rebuilds each
 * signature from its props schema, so the two descriptions of a component cannot drift apart. A
 * new component needs a row at its own position in kRows and new values for the counts 51 and, if
 * it has required props, 30.
 */
#include "ui/mdx_check/contract.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "ui/mdx_check/node.hpp"

namespace rez::mdx_check {
namespace {

// A contract text with the given members in place of the built-in ones.
std::string contract_with(std::string_view tags = R"({"br":[]})", std::string_view head = R"("format":1)",
                          std::string_view components = "[]") {
  // The arguments are spliced in as raw JSON, so a test can misspell or break a member. `head`
  // must hold at least one member, because the next piece starts with a comma. An empty `tags`
  // leaves the member out altogether, which is how the missing-field case is made. The limits run
  // from 1 to 8 so that two swapped fields would show.
  return "{" + std::string(head) +
         R"(,"_about":"x","limits":{"bytes":1,"depth":2,"dataRows":3,"components":4,"literalDepth":5,"literalNodes":6,"angles":7,"problems":8})" +
         (tags.empty() ? std::string() : R"(,"tags":)" + std::string(tags)) +
         R"(,"imports":["@rez/mdx"],"frontmatter":{"kinds":["doc"],"keys":{"title":["string"]}},"components":)" +
         std::string(components) + "}";
}

// Keeps the contract's order, which did_you_mean uses to settle ties.
std::vector<std::string> names_of(const MdxContract& c) {
  std::vector<std::string> out;
  for (const Component& k : c.components) out.push_back(k.name);
  return out;
}

TEST(MdxContract, TheBuiltInTextLoads) {
  const MdxContract& c = contract();
  // Compares addresses: the second call must return the same object, not an equal copy.
  EXPECT_EQ(&c, &contract());
  EXPECT_EQ(c.format, 1u);
  const Limits& l = c.limits;
  // A changed limit has to be changed here and in the raw text comparison of the next test.
  EXPECT_EQ(l.bytes, 2097152u);
  EXPECT_EQ(l.depth, 32u);
  EXPECT_EQ(l.data_rows, 5000u);
  EXPECT_EQ(l.components, 200u);
  EXPECT_EQ(l.literal_depth, 16u);
  EXPECT_EQ(l.literal_nodes, 100000u);
  EXPECT_EQ(l.angles, 20000u);
  EXPECT_EQ(l.problems, 100u);
  // The comparison is on written JSON, so the order of the tags counts as well as their attribute
  // lists.
  EXPECT_EQ(json::write(c.tags), R"({"details":["open"],"summary":[],"kbd":[],"sub":[],"sup":[],"br":[],"mark":[]})");
  EXPECT_EQ(c.imports, std::vector<std::string>{"@rez/mdx"});
  EXPECT_EQ(c.frontmatter_kinds, (std::vector<std::string>{"doc", "spec", "decision", "design", "artifact", "note"}));
  EXPECT_EQ(json::write(c.frontmatter_keys),
            R"({"title":["string"],"kind":["string"],"owner":["string"],"status":["string"],"version":["string","number"]})");
  EXPECT_EQ(c.components.size(), 51u);
}

TEST(MdxContract, TheTextIsTheDocumentOfTheContract) {
  // Parsed as generic JSON, which shows members that read_contract passes over, such as `_about`.
  auto doc = json::parse(contract_text());
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  ASSERT_TRUE(doc->is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->as_object()) keys.push_back(k);
  // A vector, not a set: the order of the top-level members is fixed too.
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "_about", "limits", "tags", "imports", "frontmatter", "components"}));
  EXPECT_EQ(json::write(*doc->find("limits")),
            R"({"bytes":2097152,"depth":32,"dataRows":5000,"components":200,"literalDepth":16,"literalNodes":100000,"angles":20000,"problems":100})");
  for (const json::Value& c : doc->find("components")->as_array()) {
    std::vector<std::string> members;
    for (const auto& [k, v] : c.as_object()) members.push_back(k);
    // Each entry carries all twelve members, used or not. A component without allowed children or
    // data has null there, which reads into Component as an empty optional.
    EXPECT_EQ(members, (std::vector<std::string>{"name", "group", "kind", "summary", "short", "children", "host",
                                                 "allowedChildren", "data", "props", "signature", "example"}))
        << json::write(*c.find("name"));
    // `short` is the summary's first sentence without its full stop.
    const std::string& summary = c.find("summary")->as_string();
    const std::string& short_text = c.find("short")->as_string();
    EXPECT_FALSE(short_text.empty());
    // One character more than `short` is taken, so the summary must go on with a full stop right
    // after it. The next check keeps `short` from running over two sentences.
    EXPECT_EQ(summary.substr(0, short_text.size() + 1), short_text + ".");
    EXPECT_EQ(short_text.find(". "), std::string::npos);
    EXPECT_FALSE(c.find("example")->as_string().empty());
  }
}

// The components as the contract lists them.
struct Row {
  const char* name;
  const char* group;
  const char* kind;
  const char* children;
  bool host;
  const char* allowed;  // the one allowed child, or nullptr
  const char* data;     // prop[,maxRows[,maxPoints[,seriesProp]]], or nullptr
};
// Row i is compared with component i, so the order here must be the contract's own. The lookups
// take the first match, which makes that order part of the behaviour and not just of the listing.
const Row kRows[] = {
    {"Callout", "core", "flow", "markdown", false, nullptr, nullptr},
    {"Palette", "design", "flow", "none", true, nullptr, nullptr},
    {"Swatch", "design", "text", "none", false, nullptr, nullptr},
    {"TypeScale", "design", "flow", "none", true, nullptr, nullptr},
    {"Tokens", "design", "flow", "none", true, nullptr, nullptr},
    {"DoDont", "design", "flow", "none", false, nullptr, nullptr},
    {"GuideSection", "design", "flow", "markdown", false, nullptr, nullptr},
    {"ComponentRef", "design", "flow", "none", false, nullptr, nullptr},
    {"Page", "design", "flow", "none", false, nullptr, nullptr},
    {"Mockup", "design", "flow", "tags", false, nullptr, nullptr},
    {"Story", "stories", "flow", "none", true, nullptr, nullptr},
    {"Canvas", "stories", "flow", "none", true, nullptr, nullptr},
    {"Stories", "stories", "flow", "none", true, nullptr, nullptr},
    {"Primary", "stories", "flow", "none", true, nullptr, nullptr},
    {"Controls", "stories", "flow", "none", true, nullptr, nullptr},
    {"ArgTypes", "stories", "flow", "none", true, nullptr, nullptr},
    {"Meta", "stories", "flow", "none", false, nullptr, nullptr},
    {"Tabs", "kit", "flow", "markdown", false, "Tabs.Tab", nullptr},
    {"Tabs.Tab", "kit", "flow", "markdown", false, nullptr, nullptr},
    {"Steps", "kit", "flow", "markdown", false, "Steps.Step", nullptr},
    {"Steps.Step", "kit", "flow", "markdown", false, nullptr, nullptr},
    {"Details", "kit", "flow", "markdown", false, nullptr, nullptr},
    {"Cards", "kit", "flow", "markdown", false, "Card", nullptr},
    {"Card", "kit", "flow", "markdown", false, nullptr, nullptr},
    {"Columns", "kit", "flow", "markdown", false, nullptr, nullptr},
    {"Badge", "kit", "text", "text", false, nullptr, nullptr},
    {"Kbd", "kit", "text", "text", false, nullptr, nullptr},
    {"Table", "kit", "flow", "markdown", false, nullptr, "data"},
    {"Chart", "kit", "flow", "none", false, nullptr, "data,2000,2000,y"},
    {"Stats", "kit", "flow", "markdown", false, "Stat", nullptr},
    {"Stat", "kit", "flow", "none", false, nullptr, nullptr},
    {"Progress", "kit", "flow", "none", false, nullptr, nullptr},
    {"Timeline", "kit", "flow", "none", false, nullptr, "items,100"},
    {"Code", "kit", "flow", "markdown", false, nullptr, nullptr},
    {"Diff", "kit", "flow", "none", false, nullptr, nullptr},
    {"Mermaid", "kit", "flow", "markdown", false, nullptr, nullptr},
    {"Tree", "kit", "flow", "none", false, nullptr, nullptr},
    {"Terminal", "kit", "flow", "markdown", false, nullptr, nullptr},
    {"FileRef", "kit", "text", "text", true, nullptr, nullptr},
    {"TaskRef", "kit", "text", "text", true, nullptr, nullptr},
    {"DecisionRef", "kit", "text", "text", true, nullptr, nullptr},
    {"SpecRef", "kit", "text", "text", true, nullptr, nullptr},
    {"LinkCard", "kit", "flow", "none", false, nullptr, nullptr},
    {"ComponentPreview", "kit", "flow", "none", false, nullptr, nullptr},
    {"Ask", "feedback", "flow", "none", true, nullptr, nullptr},
    {"Choice", "feedback", "flow", "none", true, nullptr, nullptr},
    {"Confirm", "feedback", "flow", "none", true, nullptr, nullptr},
    {"Rating", "feedback", "flow", "none", true, nullptr, nullptr},
    {"Approve", "feedback", "flow", "markdown", true, nullptr, nullptr},
    {"Checklist", "feedback", "flow", "none", true, nullptr, nullptr},
    {"Comment", "feedback", "flow", "none", true, nullptr, nullptr},
};

// Writes a data spec in the form of Row::data. Absent fields are dropped without leaving an empty
// place, so Chart gives "data,2000,2000,y", Timeline "items,100" and Table just "data". No spec
// gives "", which the caller also uses for a null row entry.
std::string data_text(const std::optional<DataSpec>& d) {
  if (!d) return "";
  std::string out = d->prop;
  if (d->max_rows) out += "," + std::to_string(*d->max_rows);
  if (d->max_points) out += "," + std::to_string(*d->max_points);
  if (d->series_prop) out += "," + *d->series_prop;
  return out;
}

TEST(MdxContract, EveryComponentAsTheTableSays) {
  const MdxContract& c = contract();
  auto doc = json::parse(contract_text());
  ASSERT_TRUE(doc.has_value());
  // A reference into doc, which must stay alive for the whole loop.
  const json::Array& entries = doc->find("components")->as_array();
  // Fatal on purpose: the loop below indexes both lists by the table's length and would run past
  // the end of a shorter one.
  ASSERT_EQ(c.components.size(), std::size(kRows));
  ASSERT_EQ(entries.size(), std::size(kRows));
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    const Row& row = kRows[i];
    const Component& k = c.components[i];
    // Adds the component's name to failures inside the loop, which otherwise show only the
    // compared values.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(k.name, row.name);
    EXPECT_EQ(k.kind, row.kind);
    EXPECT_EQ(k.children, row.children);
    if (row.allowed) EXPECT_EQ(k.allowed_children, std::vector<std::string>{row.allowed});
    else EXPECT_FALSE(k.allowed_children.has_value());
    EXPECT_EQ(data_text(k.data), row.data ? row.data : "");
    // Read from the raw entry, since Component has neither a group nor a host.
    EXPECT_EQ(entries[i].find("group")->as_string(), row.group);
    EXPECT_EQ(entries[i].find("host")->as_bool(), row.host);
    // The props schema is an object schema closed to other props.
    ASSERT_TRUE(k.props.is_object());
    EXPECT_EQ(json::write(*k.props.find("type")), R"("object")");
    EXPECT_TRUE(k.props.find("properties")->is_object());
    EXPECT_EQ(json::write(*k.props.find("additionalProperties")), "false");
    // The data prop is one of the props.
    if (k.data) EXPECT_NE(k.props.find("properties")->find(k.data->prop), nullptr);
  }
  // Counts schemas that have a `required` member at all. The other 21 of the 51 have none, and
  // optional_mark then treats each of their props as optional.
  std::size_t with_required = 0;
  for (const Component& k : c.components) with_required += k.props.find("required") ? 1 : 0;
  EXPECT_EQ(with_required, 30u);
}

// ----------------------------------------------------------------- signatures
// A props schema written as a signature: props joined by "; ", each its
// name, "?" when optional, ": " and its type, " = " and the default.

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

// Strings appear without quotes, other values as JSON: a default of "USD" prints as USD and 260 as
// 260.
std::string value_text(const json::Value& v) { return v.is_string() ? v.as_string() : json::write(v); }

// Tells whether type_text will print a "|" at the top level of this schema. An anyOf or enum with
// a single entry prints none and needs no parentheses in front of "[]".
bool has_alternatives(const json::Value& s) {
  const json::Value* any = s.find("anyOf");
  const json::Value* e = s.find("enum");
  return (any && any->as_array().size() > 1) || (e && e->as_array().size() > 1);
}

// Returns "" for a name in the schema's `required` list and "?" otherwise, also when there is no
// such list. It serves both whole props schemas and objects nested inside them.
std::string optional_mark(const json::Value& object_schema, const std::string& name) {
  const json::Value* required = object_schema.find("required");
  if (required)
    for (const json::Value& r : required->as_array())
      if (r.as_string() == name) return "";
  return "?";
}

// Works by recursion, from alternatives to plain types. anyOf and enum are tried first because
// such a schema need not have a `type`; one with neither must have it, as the lookup after them is
// dereferenced unchecked. Chart's y, a string or an array of strings, comes out as "text|text[]".
std::string type_text(const json::Value& s) {
  if (const json::Value* any = s.find("anyOf")) {
    std::vector<std::string> alts;
    for (const json::Value& a : any->as_array()) alts.push_back(type_text(a));
    return join(alts, "|");
  }
  if (const json::Value* e = s.find("enum")) {
    std::vector<std::string> words;
    for (const json::Value& w : e->as_array()) words.push_back(value_text(w));
    return join(words, "|");
  }
  const std::string& type = s.find("type")->as_string();
  // Filled when either bound is present and used by the two numeric types alone. 120 and 600 give
  // " 120..600"; a lone minimum of 1 gives " 1..", with the missing side left blank.
  std::string bounds;
  if (s.find("minimum") || s.find("maximum"))
    bounds = " " + (s.find("minimum") ? json::write(*s.find("minimum")) : "") + ".." +
             (s.find("maximum") ? json::write(*s.find("maximum")) : "");
  // String lengths are left out of a signature, so a changed maxLength passes here and has to be
  // caught by PropBoundsAsTabled. The mere presence of x-rez-url turns "text" into "url", whatever
  // its value.
  if (type == "string") return s.find("x-rez-url") ? "url" : "text";
  if (type == "number") return "number" + bounds;
  if (type == "integer") return "int" + bounds;
  if (type == "boolean") return "bool";
  if (type == "object") {
    // An object with named members lists their names and optional marks but not their types. The
    // object form of a Choice option, where just `label` is required, becomes "{id?, label,
    // detail?}".
    const json::Value* props = s.find("properties");
    if (!props) return "object";
    std::vector<std::string> members;
    for (const auto& [name, p] : props->as_object()) members.push_back(name + optional_mark(s, name));
    return "{" + join(members, ", ") + "}";
  }
  if (type == "array") {
    const json::Value& items = *s.find("items");
    // An array of objects without declared properties is table data and prints as "rows", so
    // Chart's data reads "text|rows" rather than "text|object[]".
    if (items.find("type") && items.find("type")->as_string() == "object" && !items.find("properties")) return "rows";
    const std::string t = type_text(items);
    // The parentheses keep "[]" from seeming to belong to the last alternative alone. Choice's
    // options give "(text|{id?, label, detail?})[]", while TypeScale's sizes give "number
    // 8..200[]".
    return has_alternatives(items) ? "(" + t + ")[]" : t + "[]";
  }
  // Non-fatal, because GoogleTest's ASSERT macros work only in functions returning void. The "?"
  // lets the caller go on and show the whole signature.
  ADD_FAILURE() << "no signature for the type " << type;
  return "?";
}

// Props come in schema order, so reordering them in the contract changes the signature. Terminal's
// prompt, if not required, gives "prompt?: text = $". A component without props gives "none", not
// an empty text.
std::string signature_of(const json::Value& props) {
  std::vector<std::string> parts;
  for (const auto& [name, p] : props.find("properties")->as_object()) {
    std::string part = name + optional_mark(props, name) + ": " + type_text(p);
    if (const json::Value* d = p.find("default")) part += " = " + value_text(*d);
    parts.push_back(std::move(part));
  }
  return parts.empty() ? "none" : join(parts, "; ");
}

// Only the keywords of the contract's schema subset occur.
void expect_known_keywords(const json::Value& s, const std::string& where) {
  // A keyword added to the contract's schemas must be listed here, and if it holds schemas of its
  // own, it also needs a branch in the loop below.
  static const std::set<std::string> known = {"type",     "properties", "additionalProperties", "required", "items",
                                              "anyOf",    "enum",       "minLength",            "maxLength", "minimum",
                                              "maximum",  "minItems",   "maxItems",             "default",   "x-rez-url"};
  // A fatal failure leaves only this call; the calls above it go on with their remaining members.
  ASSERT_TRUE(s.is_object()) << where;
  // Names under `properties` are prop names, not keywords, so the walk goes into their values
  // without checking the names. `where` grows on the way down: the label of a Choice option is
  // reported at "Choice.options[]|.label".
  for (const auto& [k, v] : s.as_object()) {
    EXPECT_TRUE(known.count(k)) << where << ": " << k;
    if (k == "properties")
      for (const auto& [name, p] : v.as_object()) expect_known_keywords(p, where + "." + name);
    if (k == "items") expect_known_keywords(v, where + "[]");
    if (k == "anyOf")
      for (const json::Value& a : v.as_array()) expect_known_keywords(a, where + "|");
  }
}

TEST(MdxContract, EverySignatureIsItsPropsSchema) {
  auto doc = json::parse(contract_text());
  ASSERT_TRUE(doc.has_value());
  // Counted so that an empty component list cannot let the test pass without comparing anything.
  std::size_t compared = 0;
  for (const json::Value& c : doc->find("components")->as_array()) {
    const std::string& name = c.find("name")->as_string();
    // Needed beside the signature check, since type_text ignores a keyword it does not know and
    // would print the same signature with or without it.
    expect_known_keywords(*c.find("props"), name);
    EXPECT_EQ(signature_of(*c.find("props")), c.find("signature")->as_string()) << name;
    ++compared;
  }
  EXPECT_EQ(compared, 51u);
}

// The bounds the signatures do not show, by component and prop: the schema
// written out in short (type, lengths, items), as the contract's table has
// them.
TEST(MdxContract, PropBoundsAsTabled) {
  // A null schema checks only that the prop exists. Checklist's items use this, and are compared
  // piece by piece after the loop.
  struct Case {
    const char* component;
    const char* prop;
    const char* schema;
  };
  // Schemas are compared as written text, so the order of keywords matters: minLength before
  // maxLength, and `default` last.
  const Case cases[] = {
      {"Callout", "title", R"({"type":"string","minLength":1,"maxLength":80})"},
      {"Meta", "title", R"({"type":"string","minLength":1,"maxLength":120})"},
      {"Code", "title", R"({"type":"string","maxLength":80})"},
      {"Chart", "title", R"({"type":"string","maxLength":120})"},
      {"Ask", "id", R"({"type":"string","minLength":1,"maxLength":48})"},
      {"TaskRef", "id", R"({"type":"string","minLength":1,"maxLength":64})"},
      {"Terminal", "prompt", R"({"type":"string","minLength":1,"maxLength":4,"default":"$"})"},
      {"ComponentRef", "of", R"({"type":"string","minLength":3,"maxLength":100})"},
      {"Stat", "note", R"({"type":"string","maxLength":120})"},
      {"Progress", "label", R"({"type":"string","maxLength":80})"},
      {"Rating", "lowLabel", R"({"type":"string","minLength":1,"maxLength":40})"},
      {"Swatch", "hex", R"({"type":"string","minLength":4,"maxLength":9})"},
      {"Confirm", "detail", R"({"type":"string","minLength":1,"maxLength":4000})"},
      {"Diff", "before", R"({"type":"string","maxLength":20000})"},
      {"Table", "currency", R"({"type":"string","minLength":3,"maxLength":3,"default":"USD"})"},
      {"Chart", "y",
       R"({"anyOf":[{"type":"string","minLength":1,"maxLength":64},{"type":"array","minItems":1,"maxItems":6,"items":{"type":"string","minLength":1,"maxLength":64}}]})"},
      {"Chart", "data",
       R"({"anyOf":[{"type":"string","minLength":1,"maxLength":64},{"type":"array","maxItems":5000,"items":{"type":"object"}}]})"},
      {"Chart", "height", R"({"type":"number","minimum":120,"maximum":600,"default":260})"},
      {"Choice", "options",
       R"({"type":"array","minItems":1,"maxItems":12,"items":{"anyOf":[{"type":"string","minLength":1,"maxLength":200},{"type":"object","properties":{"id":{"type":"string","minLength":1,"maxLength":48},"label":{"type":"string","minLength":1,"maxLength":200},"detail":{"type":"string","minLength":1,"maxLength":400}},"additionalProperties":false,"required":["label"]}]}})"},
      {"Checklist", "items", nullptr},
      {"Tree", "paths", R"({"type":"array","minItems":1,"maxItems":500,"items":{"type":"string","minLength":1,"maxLength":200}})"},
      {"Controls", "include", R"({"type":"array","maxItems":60,"items":{"type":"string","minLength":1,"maxLength":80}})"},
      {"TypeScale", "sizes", R"({"type":"array","maxItems":12,"items":{"type":"number","minimum":8,"maximum":200}})"},
      {"Stat", "value", R"({"anyOf":[{"type":"string","maxLength":40},{"type":"number"}]})"},
      {"Card", "href", R"({"type":"string","x-rez-url":true})"},
      {"Progress", "warnAt", R"({"type":"number","minimum":0,"maximum":1,"default":0.8})"},
      {"ComponentPreview", "props", R"({"type":"object"})"},
  };
  const MdxContract& c = contract();
  for (const Case& k : cases) {
    const Component* component = find_component(c, k.component);
    // Fatal, since the next line dereferences the component; the check on `schema` guards its use
    // in the same way.
    ASSERT_NE(component, nullptr) << k.component;
    const json::Value* schema = component->props.find("properties")->find(k.prop);
    ASSERT_NE(schema, nullptr) << k.component << "." << k.prop;
    if (k.schema) EXPECT_EQ(json::write(*schema), k.schema) << k.component << "." << k.prop;
  }
  // Checklist's items differ from Choice's options in their count only.
  const json::Value& items = *find_component(c, "Checklist")->props.find("properties")->find("items");
  // The counts are compared as JSON text, so "30" also rules out a spelling such as 30.0.
  EXPECT_EQ(json::write(*items.find("minItems")), "1");
  EXPECT_EQ(json::write(*items.find("maxItems")), "30");
  EXPECT_EQ(json::write(*items.find("items")),
            json::write(*find_component(c, "Choice")->props.find("properties")->find("options")->find("items")));
}

// ----------------------------------------------------------------- reading

TEST(MdxContractRead, AKnownFormOnlyAndEveryRequiredMember) {
  // The unchanged helper text must load first; otherwise the failures below could come from the
  // helper rather than from the member each case alters.
  auto ok = read_contract(contract_with());
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  // `problems` is the last limit, and 8 is its own value in the helper text, not the initial 100
  // of Limits.
  EXPECT_EQ(ok->limits.problems, 8u);

  // The text is complete apart from its format number, so it gets through the reader and fails in
  // read_contract's own check, which does not put "components.json: " in front.
  auto two = read_contract(contract_with(R"({"br":[]})", R"("format":2)"));
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message, "components.json has format 2, this build reads 1");

  struct Case {
    std::string text;
    std::string starts;  // the error's start
  };
  // Each text fails in the JSON reader, before the format number is compared. Member names are
  // case-sensitive, so "Format" counts as a missing `format`, and 1.0 is refused although its
  // value is whole.
  const Case cases[] = {
      {contract_with(""), "components.json: missing field `tags`"},
      {contract_with(R"({"br":[]})", R"("Format":1)"), "components.json: missing field `format`"},
      {contract_with("[]"), "components.json: invalid type: sequence, expected a map"},
      {contract_with("null"), "components.json: invalid type: null, expected a map"},
      {contract_with(R"({"br":[]})", R"("format":1.0)"), "components.json: invalid type: floating point `1.0`"},
      {contract_with(R"({"br":[]})", R"("format":-1)"), "components.json: invalid value: integer `-1`"},
      {"{", "components.json: EOF while parsing"},
      {"[1]", "components.json: "},
  };
  for (const Case& k : cases) {
    auto r = read_contract(k.text);
    ASSERT_FALSE(r.has_value()) << k.text;
    // Only the start is compared, leaving the rest of the reader's message open. For `[1]` that
    // start is just the prefix added by read_contract.
    EXPECT_EQ(r.error().message.substr(0, k.starts.size()), k.starts) << r.error().message;
  }
}

TEST(MdxContractRead, ARepeatedTagKeepsItsPlaceAndTakesItsLastValue) {
  auto r = read_contract(contract_with(R"({"br":[],"kbd":[],"br":["x"]})"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The first `br` fixes the position and the last one the value, so the result has one entry per
  // tag.
  EXPECT_EQ(json::write(r->tags), R"({"br":["x"],"kbd":[]})");
  // A tag whose value is no list still reads: the tag check refuses it.
  auto odd = read_contract(contract_with(R"({"br":true})"));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(json::write(odd->tags), R"({"br":true})");
}

TEST(MdxContractRead, ComponentsAndTheirDataSpecs) {
  // Holds the members a component cannot do without, plus `summary` and `host`, which the reader
  // passes over.
  auto least = json::read<Component>(R"({"name":"X","kind":"flow","children":"none","props":{},"summary":"s","host":true})");
  ASSERT_TRUE(least.has_value()) << least.error().text();
  EXPECT_EQ(least->name, "X");
  EXPECT_FALSE(least->allowed_children.has_value());
  EXPECT_FALSE(least->data.has_value());

  // Null means "absent" for the two optional members. `props` is a plain json::Value, for which
  // null is a value like any other, so it reads here while leaving `props` out fails further down.
  auto nulls = json::read<Component>(
      R"({"name":"X","allowedChildren":null,"kind":"flow","children":"none","data":null,"props":null})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().text();
  EXPECT_FALSE(nulls->allowed_children.has_value());
  EXPECT_FALSE(nulls->data.has_value());
  EXPECT_TRUE(nulls->props.is_null());

  // The array form, in the field order name, allowedChildren, kind, children, data, props. An
  // empty list stays distinct from no list: the optional is set and its vector is empty.
  auto empty_allowed = json::read<Component>(R"(["X",[],"text","text",null,{}])");
  ASSERT_TRUE(empty_allowed.has_value()) << empty_allowed.error().text();
  ASSERT_TRUE(empty_allowed->allowed_children.has_value());
  EXPECT_TRUE(empty_allowed->allowed_children->empty());

  auto short_array = json::read<Component>(R"(["X"])");
  ASSERT_FALSE(short_array.has_value());
  // Length 2 although one element is given: the defaulted allowedChildren fills the second place,
  // and `kind` is the first that cannot be filled.
  EXPECT_EQ(short_array.error().message, "invalid length 2, expected struct Component with 6 elements");

  auto missing = json::read<Component>(R"({"name":"X","kind":"flow","children":"none"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `props`");

  auto prop_only = json::read<DataSpec>(R"({"prop":"rows"})");
  ASSERT_TRUE(prop_only.has_value());
  EXPECT_EQ(prop_only->prop, "rows");
  EXPECT_FALSE(prop_only->max_rows || prop_only->max_points || prop_only->series_prop);

  // Optional members may be left out of an object but not of an array. DataSpec has no defaulted
  // field, so reading stops at length 1, and the array needs explicit nulls as in the next case.
  auto one = json::read<DataSpec>(R"(["rows"])");
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().message, "invalid length 1, expected struct DataSpec with 4 elements");

  auto four = json::read<DataSpec>(R"(["rows",null,null,null])");
  ASSERT_TRUE(four.has_value()) << four.error().text();
  EXPECT_EQ(four->prop, "rows");

  // The one case with all four members set, which shows that the camel-case JSON names reach their
  // fields.
  auto full = json::read<DataSpec>(R"({"prop":"data","maxRows":2000,"maxPoints":2000,"seriesProp":"y"})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->max_rows, 2000u);
  EXPECT_EQ(full->series_prop, "y");
}

TEST(MdxContractRead, LimitsAreWholeUnsignedNumbers) {
  // The remainder of a valid object after `bytes`, closing brace included, so that the spelling of
  // `bytes` is the one thing that varies.
  const std::string rest = R"(,"depth":2,"dataRows":3,"components":4,"literalDepth":5,"literalNodes":6,"angles":7,"problems":8})";
  EXPECT_TRUE(json::read<Limits>(R"({"bytes":2097152)" + rest).has_value());
  // The spelling decides, not the value: 2097152.0 and 2e6 are whole numbers and still refused.
  // Null is refused as well, as the field is not optional.
  for (const char* bytes : {"2097152.0", "2e6", "-1", "\"1\"", "null"})
    EXPECT_FALSE(json::read<Limits>(std::string(R"({"bytes":)") + bytes + rest).has_value()) << bytes;
  // Six limits are missing and the error names the first in field order. The initial 5000 in
  // Limits does not stand in for an absent member.
  auto missing = json::read<Limits>(R"({"bytes":1,"depth":2})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `dataRows`");
}

TEST(MdxContractDeathTest, ABrokenBuiltInTextStopsTheProcess) {
  // The threadsafe style runs the test binary anew for the dying child instead of going on from a
  // bare fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's stderr and fixes the order: first the sentence
  // naming the generated contract, then read_contract's own message. Changing either wording
  // breaks this test.
  EXPECT_DEATH((void)read_builtin_contract(contract_with(R"({"br":[]})", R"("format":2)")),
               "components.json.*generated.*components.json has format 2, this build reads 1");
  EXPECT_DEATH((void)read_builtin_contract("{"), "components.json.*generated.*components.json: ");
}

// ----------------------------------------------------------------- lookups

TEST(MdxContractLookup, FindComponentIsExact) {
  const MdxContract& c = contract();
  ASSERT_NE(find_component(c, "Tabs.Tab"), nullptr);
  EXPECT_EQ(find_component(c, "Tabs.Tab")->name, "Tabs.Tab");
  EXPECT_EQ(find_component(c, "tabs.tab"), nullptr);
  // The beginning of a name is no match, even though "Tabs.Tab" and "Tabs.Step"-like dotted names
  // are compared as whole strings without splitting at the dot.
  EXPECT_EQ(find_component(c, "Tabs."), nullptr);
  EXPECT_EQ(find_component(c, ""), nullptr);

  // A contract with two components of the same name, built by hand. Addresses are compared because
  // the names are equal and could not tell the two apart.
  MdxContract twice;
  twice.components.resize(2);
  twice.components[0].name = twice.components[1].name = "A";
  twice.components[1].kind = "text";
  EXPECT_EQ(find_component(twice, "A"), &twice.components[0]);
}

TEST(MdxContractLookup, DidYouMean) {
  const std::vector<std::string> all = names_of(contract());
  struct Case {
    std::string name;
    std::vector<std::string> candidates;
    std::optional<std::string> want;
  };
  // In the "Chrrt" case, "Cat" is three edits away and reaches the bound of 3, so it is dropped;
  // "Chart" then wins with one substitution. In the "Chrt" case, "Chart" lowers the bound to 1,
  // and "Chat", also one edit away, can no longer get below it.
  const Case cases[] = {
      {"Calout", all, "Callout"},
      {"callout", all, "Callout"},  // a change of case is one substitution
      {"Tab", all, "Tabs"},         // never Tabs.Tab, five edits away
      {"Tab", {"Tabs.Tab"}, std::nullopt},
      {"X", {"Y", "XY"}, std::nullopt},   // one character: no suggestion
      {"ab", {"a", "abc"}, "a"},          // ties go to the earlier one
      {"ab", {"abc", "a"}, "abc"},
      {"Callout", {"Callout"}, std::nullopt},  // equal names are passed over
      {"Callout", {"Callout", "Callouts"}, "Callouts"},
      {"Chrt", {"Chart", "Chat"}, "Chart"},     // 1 and 1: the first
      {"Chrrt", {"Cat", "Chart"}, "Chart"},
      {"Abcdef", {"Uvwxyz"}, std::nullopt},     // too far
      {"Stt", {"Stat", "Stats"}, "Stat"},
      {"Stt", {}, std::nullopt},
      {"\xC3\xA9t\xC3\xA9", {"ete"}, "ete"},  // two edits over three characters (five bytes)
      {"\xC3\xA9\xC3\xA9", {"ee"}, std::nullopt},  // two edits, but only two characters
  };
  for (const Case& k : cases) EXPECT_EQ(did_you_mean(k.name, k.candidates), k.want) << k.name;
  // Distances count characters, not bytes: one accented letter is one edit.
  EXPECT_EQ(did_you_mean("Calloüt", all), "Callout");
}

TEST(MdxContractLookup, DidYouMeanOverLongNames) {
  // Names from a document can be long: the distance is computed in a band
  // around the diagonal, so many long names stay cheap.
  const std::string base(20000, 'a');
  // Each name is one edit further from `base`: a substitution makes 1 and an insertion makes 2.
  // `three` ends up at 20000 characters with three of them not 'a', which costs three
  // substitutions.
  std::string one = base;
  one[10000] = 'b';
  std::string two = one;
  two.insert(15000, "c");
  std::string three = two;
  three.erase(0, 1);
  three[12000] = 'd';
  // The lengths are equal, so the length check skips none of the 300. Each goes through the band,
  // which with a cap of 3 is at most 7 cells wide: about 140,000 cells per name instead of 400
  // million for the full table.
  std::vector<std::string> far(300, three);
  EXPECT_EQ(did_you_mean(base, far), std::nullopt);
  // `three` is refused at distance 3 and leaves the bound unchanged, so `two` still gets in at
  // distance 2.
  EXPECT_EQ(did_you_mean(base, {three, two}), two);
  // A later candidate replaces an earlier one when it is strictly closer: `two` sets the bound to
  // 2, then `one` gets below it with 1.
  EXPECT_EQ(did_you_mean(base, {two, one}), one);
  // Swapping two neighbours has no edit of its own. "abdc" therefore costs two substitutions and
  // loses to "xbcd" with one.
  EXPECT_EQ(did_you_mean("abcd", {"xbcd", "abdc"}), "xbcd");
  EXPECT_EQ(did_you_mean("kitten", {"sitting"}), std::nullopt);  // three edits
  // Two substitutions, k to s and e to i, which is the largest distance still accepted.
  EXPECT_EQ(did_you_mean("kitten", {"sittin"}), "sittin");
}

TEST(MdxContractLookup, JsxElementsAreTheTwoElementKinds) {
  struct Case {
    const char* kind;
    bool element;
  };
  // The kinds are compared as whole strings, so expression and import nodes, which also start with
  // "mdx", are not elements.
  const Case cases[] = {{"mdxJsxFlowElement", true}, {"mdxJsxTextElement", true}, {"mdxFlowExpression", false},
                        {"mdxjsEsm", false},         {"mdxTextExpression", false}, {"paragraph", false}};
  for (const Case& k : cases) {
    // Only `kind` is set, since it is the one member is_jsx_element looks at.
    MdxNode n;
    n.kind = k.kind;
    EXPECT_EQ(is_jsx_element(n), k.element) << k.kind;
  }
}

}  // namespace
}  // namespace rez::mdx_check
