// The request readers of the collection writers: each shape of a member
// and the sentence a wrong one gets.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "project/collections/doc_store.hpp"
#include "project/collections/fields.hpp"

namespace rez::collections {
namespace {

// Reports a bad literal with its text, then still returns a null value, since EXPECT does not
// leave the function.
json::Value parse_fields(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// One object holds every shape under a short key, so each reader can be tried on both its own
// shape and a foreign one.
TEST(RecordFields, ReadersTakeTheirShapesAndNameTheKeyOtherwise) {
  const json::Value f = parse_fields(R"({"s":"x","n":null,"num":2,"list":["a","b"],"mixed":["a",1],"facet":"ux"})");
  // Refers into `f`, which has to outlive it.
  const json::Object& o = f.as_object();
  EXPECT_EQ(opt_str_field(o, "s").value(), "x");
  // Null and a missing key both read as none here, while the enum and list readers below refuse
  // the same null.
  EXPECT_FALSE(opt_str_field(o, "n").value());
  EXPECT_FALSE(opt_str_field(o, "gone").value());
  EXPECT_EQ(opt_str_field(o, "num").error().text, "num must be a string, got 2");
  EXPECT_EQ(read_enum_field(o, "facet", SCOPE_FACETS).value(), "ux");
  EXPECT_EQ(read_enum_field(o, "n", SCOPE_FACETS).error().text,
            "n null must be one of: business, design, technology, ux, content, other");
  EXPECT_EQ(read_string_list(o, "list").value()->size(), 2u);
  // The second member is a number. This sentence quotes no value, unlike the one for a value that
  // is no array at all.
  EXPECT_EQ(read_string_list(o, "mixed").error().text, "mixed must be an array of strings");
  EXPECT_EQ(read_string_list(o, "n").error().text, "n must be an array of strings, got null");
  EXPECT_EQ(read_tech_status(json::Value("maybe")).error().text,
            R"(status "maybe" must be one of: proposed, approved, rejected)");
  EXPECT_EQ(fields_of(parse_fields(R"({"fields":[1]})")).error().text, "fields must be an object, got [1]");
  EXPECT_TRUE(fields_of(parse_fields("{}")).value().empty());
  // The facet words serve as accepted keys here. Neither key is among them, and only the first is
  // named.
  EXPECT_EQ(check_known_fields(parse_fields(R"({"facet":1,"Kind":2})").as_object(), SCOPE_FACETS).error().text,
            "unknown field 'facet' — accepted: business, design, technology, ux, content, other");
}

TEST(RecordFields, TitlesAndBodies) {
  EXPECT_EQ(read_title(parse_fields(R"({"title":"  A  "})")).value(), "A");
  EXPECT_FALSE(read_title(parse_fields("{}")).value());
  // Null, blank and a wrong type share one sentence, and the streamed request tells which of them
  // failed.
  for (const char* bad : {R"({"title":null})", R"({"title":"   "})", R"({"title":3})"})
    EXPECT_EQ(read_title(parse_fields(bad)).error().text, "title must be a non-empty string") << bad;
  EXPECT_EQ(create_title(parse_fields(R"({"title":"  Write  "})")), "Write");
  EXPECT_FALSE(create_title(parse_fields(R"({"title":"  "})")));

  // Each row is a request with the change it must give. The first two hold the same blank text in
  // different places and expect opposite results; the third shows that null in `fields` beats a
  // text at the top level.
  const struct {
    const char* request;
    TextChange::Kind kind;
    const char* text;
  } patches[] = {
      {R"({"body":"   "})", TextChange::Kind::Clear, ""},
      {R"({"fields":{"body":"   "}})", TextChange::Kind::Set, "   "},
      {R"({"fields":{"body":null},"body":"x"})", TextChange::Kind::Clear, ""},
      {R"({"body":null})", TextChange::Kind::Clear, ""},
      {R"({"body":" b "})", TextChange::Kind::Set, " b "},
      {R"({})", TextChange::Kind::Keep, ""},
  };
  for (const auto& p : patches) {
    const json::Value req = parse_fields(p.request);
    // A request without `fields` is read with an empty object, so the lookup falls through to the
    // top-level body.
    const json::Value* f = req.find("fields");
    auto got = read_patch_body(f ? f->as_object() : json::Object{}, req);
    // ASSERT rather than EXPECT, because the next lines dereference the result.
    ASSERT_TRUE(got) << p.request;
    EXPECT_EQ(got->kind, p.kind) << p.request;
    EXPECT_EQ(got->text, p.text) << p.request;
  }
  EXPECT_EQ(read_patch_body(json::Object{}, parse_fields(R"({"body":1})")).error().text, "body must be a string, got 1");

  // Both places hold a body, and the null in `fields` must win over "top".
  const json::Value create = parse_fields(R"({"body":"top","fields":{"body":null}})");
  EXPECT_FALSE(read_create_body(create.find("fields")->as_object(), create).value()) << "fields.body decides";
  EXPECT_EQ(read_create_body(json::Object{}, parse_fields(R"({"body":" top "})")).value(), " top ");
  EXPECT_FALSE(read_create_body(json::Object{}, parse_fields(R"({"body":"  "})")).value());
}

// Stamps the same details twice: "proposed" must leave the two members alone, and "rejected" must
// add the status and the actor.
TEST(RecordFields, DecisionsAndIds) {
  json::Value d = change_details("technology", "tech_001");
  stamp_decision(d, "proposed");
  EXPECT_EQ(d.as_object().size(), 2u);
  stamp_decision(d, "rejected");
  EXPECT_EQ(d.find("status")->as_string(), "rejected");
  EXPECT_TRUE(d.find("decidedByActor"));
}

// A new id is never one a record holds: a plain document counts on, a
// store draws again while the id is held, whether its records or the
// caller's index of their ids answer that.
TEST(RecordIds, NewIdsAreNeverHeldOnes) {
  using doc_store::new_record_id;
  // The counter decides, not the highest id held: from 4 it moves to 5 and gives "x_005", although
  // the records end at "x_002".
  const std::vector<std::string> records{"x_001", "x_002"};
  auto id_of = [](const std::string& r) { return std::string_view(r); };
  std::uint64_t next = 4;
  EXPECT_EQ(new_record_id("x", false, next, records, id_of), "x_005");
  EXPECT_EQ(next, 5u);
  // Skips only the rest; the counter checks above have already run. What follows expects drawn
  // ids, which a counting store does not give.
  if (store::is_counter_ids()) GTEST_SKIP() << "the store counts its ids here";
  std::vector<std::string> offered;
  // The callback answers whether an id is held and notes each one offered. It says yes at sizes 1
  // and 2 and no at 3, so exactly three draws are expected.
  const std::string drawn = new_record_id("x", true, next, records, id_of, [&](std::string_view id) {
    offered.emplace_back(id);
    return offered.size() < 3;  // the first two drawn are held
  });
  // Stops the test on a wrong count, before back() could be called on an empty list.
  ASSERT_EQ(offered.size(), 3u);
  EXPECT_EQ(drawn, offered.back());
  EXPECT_TRUE(drawn.starts_with("x")) << drawn;
  // Without the callback the records themselves answer, so the id must differ from both of theirs.
  const std::string plain = new_record_id("x", true, next, records, id_of);
  EXPECT_TRUE(std::find(records.begin(), records.end(), plain) == records.end()) << plain;
}

}  // namespace
}  // namespace rez::collections
