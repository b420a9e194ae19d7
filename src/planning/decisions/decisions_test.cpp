// The decision rules as tables: the checks and stamps of a write, the
// normal forms of links and options, the view, clipping and summaries.
#include "planning/decisions/decisions.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace dc = rez::decisions;
namespace json = rez::json;

namespace {

// A text that does not parse is counted as a failure, with the text shown, and gives a default
// value so the test can go on.
json::Value js_decisions_decisions(std::string_view t) {
  auto v = json::parse(t);
  EXPECT_TRUE(v.has_value()) << t;
  return v ? *v : json::Value();
}

// The fields after the check, or "ERR <sentence>" (cut to its tail).
std::string checked(std::string_view fields, std::string_view prior = "", std::optional<std::string_view> id = {}) {
  json::Object f = js_decisions_decisions(fields).as_object();
  json::Object p;
  if (!prior.empty()) p = js_decisions_decisions(prior).as_object();
  // An empty prior means a create and is passed as nullptr; the text "{}" is an update of a record
  // with no fields. The check edits f in place, which is why f is written back below. The fixed
  // "cli" and day make the stamps predictable.
  auto ok = dc::check_fields(f, prior.empty() ? nullptr : &p, id, "cli", "2026-12-28");
  if (!ok) {
    const std::string& e = ok.error().message;
    // Cutting at the last dash keeps the dash, so a refusal ends up as "ERR — got true". A
    // sentence with no dash is kept whole after one space.
    const auto dash = e.rfind(" — ");
    return "ERR" + (dash == std::string::npos ? " " + e : e.substr(dash));
  }
  return json::write(json::Value(std::move(f)));
}

TEST(DecisionChecks, OptionsLinksSupersedeAndStamps) {
  // The list is left without its closing bracket, so the same text can be closed at 40 items or
  // carry on to a 41st.
  std::string forty = "[";
  for (int i = 0; i < 40; ++i) forty += std::string(i ? "," : "") + R"({"option":"o"})";
  // Forty is still allowed, and the list comes back unchanged.
  EXPECT_EQ(checked(R"({"options":)" + forty + "]}"), R"({"options":)" + forty + "]}");
  EXPECT_EQ(checked(R"({"options":)" + forty + R"(,{"option":"x"}]})"),
            "ERR — 41 options is more than the 40 a decision can carry");
  EXPECT_EQ(checked(R"({"options":"a"})"), R"(ERR — got "a")");
  // An explicit null is kept as null and does not become an empty list.
  EXPECT_EQ(checked(R"({"options":null})"), R"({"options":null})");
  // Items are counted from 0, so the blank option in second place is item 1. Spaces alone do not
  // make an option.
  EXPECT_EQ(checked(R"({"options":[{"option":"a"},{"option":"  "}]})"), R"(ERR — item 1 is {"option":"  "})");
  // One key outside the known ones refuses the item, even with a good option beside it.
  EXPECT_EQ(checked(R"({"options":[{"option":"a","weight":1}]})"), R"(ERR — item 0 is {"option":"a","weight":1})");
  EXPECT_EQ(checked(R"({"options":[{"option":"a","pros":null}]})"), R"({"options":[{"option":"a","pros":null}]})");
  // Five links go in and four come out. "p1/task_012" splits at the slash into project and id, "
  // task_013 " is trimmed, and "/x" has nothing before its slash, so it stays whole. The last link
  // gets the default rel "about", which makes it equal to the one before, and it is dropped.
  EXPECT_EQ(checked(R"({"links":["p1/task_012"," task_013 ","/x",{"rel":"about","id":"a"},{"id":"a"}]})"),
            R"({"links":[{"rel":"about","id":"task_012","projectId":"p1"},{"rel":"about","id":"task_013"},)"
            R"({"rel":"about","id":"/x"},{"rel":"about","id":"a"}]})");
  EXPECT_EQ(checked(R"({"links":[{"rel":"About","id":"a"}]})"), R"(ERR — item 0 is {"rel":"About","id":"a"})");
  EXPECT_EQ(checked(R"({"links":true})"), "ERR — got true");
  // A single object is read as a list of one. Its id is "doc:" plus the path, and the "." segment
  // stays as it was sent.
  EXPECT_EQ(checked(R"({"links":{"path":"docs/./a.mdx"}})"),
            R"({"links":[{"rel":"about","id":"doc:docs/./a.mdx","kind":"doc","path":"docs/./a.mdx"}]})");
  // A ".." segment is refused although "." passes. The item is named as item 0 even though no list
  // was sent.
  EXPECT_EQ(checked(R"({"links":{"path":"docs/../a.mdx"}})"), R"(ERR — item 0 is {"path":"docs/../a.mdx"})");
  EXPECT_EQ(checked(R"({"links":{"path":"/a"}})"), R"(ERR — item 0 is {"path":"/a"})");
  EXPECT_EQ(checked(R"({"links":{"path":"a","rev":"sha256:ABCDEF0123456789"}})"),
            R"(ERR — item 0 is {"path":"a","rev":"sha256:ABCDEF0123456789"})");
  // The prior "{}" makes this an update of adr_002, so the id it supersedes is its own.
  EXPECT_EQ(checked(R"({"supersedes":"adr_002"})", R"({})", "adr_002"), "ERR a decision cannot supersede itself");
  EXPECT_EQ(checked(R"({"supersedes":"adr_002"})"), R"({"supersedes":"adr_002"})");
  // The move into "accepted" stamps; later writes lose a sent decidedVia.
  EXPECT_EQ(checked(R"({"status":"accepted","decidedVia":"me"})", R"({"status":"proposed"})", "adr_001"),
            R"({"status":"accepted","decidedVia":"cli","decidedAt":"2026-12-28"})");
  // The prior is already accepted, so this write is no move: the sent decidedVia is dropped, no
  // new stamp is added and nothing is left to store.
  EXPECT_EQ(checked(R"({"decidedVia":"me"})", R"({"status":"accepted","decidedVia":"cli"})", "adr_001"), "{}");
  // With no prior, creating a decision as accepted also counts as the move. A day that was sent is
  // kept, and just the missing decidedVia is added.
  EXPECT_EQ(checked(R"({"status":"accepted","decidedAt":"2026-01-02"})"),
            R"({"status":"accepted","decidedAt":"2026-01-02","decidedVia":"cli"})");
}

TEST(DecisionView, ReadsOldAndOddRecords) {
  // A stored record may break the rules of a write, and the view must still read it: a blank
  // question turns null, options that are not a list turn into an empty one, the repeated link is
  // merged and the absent status reads as proposed.
  const json::Value view = dc::to_view(
      "p1", js_decisions_decisions(R"({"id":"adr_001","title":"T","fields":{"question":"  ","options":{"option":"x"},)"
               R"("links":["a","a"]},"origin":"authored","createdAt":"c","updatedAt":"u"})"));
  EXPECT_EQ(json::write(view),
            R"({"id":"adr_001","projectId":"p1","title":"T","status":"proposed","question":null,"context":null,)"
            R"("options":[],"decision":null,"consequences":null,"decidedBy":null,"decidedAt":null,"decidedVia":null,)"
            R"("revisit":null,"supersedes":null,"supersededBy":null,"links":[{"rel":"about","id":"a"}],)"
            R"("origin":"authored","createdAt":"c","updatedAt":"u"})");
  // A bare string is trimmed and becomes an option, pros that are a list read as empty text, and
  // an item whose option is a number is left out.
  const json::Value options = js_decisions_decisions(R"([" a ",{"option":"b","pros":["x"]},{"option":3}])");
  EXPECT_EQ(json::write(json::Value(dc::view_options(&options))),
            R"([{"option":"a","pros":"","cons":""},{"option":"b","pros":"","cons":""}])");
  // The text is trimmed before it is cut, and the ellipsis comes on top of the three characters.
  EXPECT_EQ(dc::clip("  abcdef  ", 3), "abc…");
  EXPECT_EQ(dc::clip("ab", 3), "ab");
  // The decision 5 is not text and reads as "", while other missing members read as null. The 7 is
  // no object but still gets a row, so the rows match the hits one for one.
  const json::Array summary = dc::summarize_hits(js_decisions_decisions(R"([{"id":"a","decision":5},7])").as_array());
  EXPECT_EQ(json::write(json::Value(summary)),
            R"([{"id":"a","projectId":null,"title":null,"status":null,"decision":"","decidedBy":null,)"
            R"("decidedAt":null,"supersededBy":null,"score":null},{"id":null,"projectId":null,"title":null,)"
            R"("status":null,"decision":"","decidedBy":null,"decidedAt":null,"supersededBy":null,"score":null}])");
  EXPECT_FALSE(dc::is_search_word("pick"));
  EXPECT_TRUE(dc::is_search_word("postgres"));
  // The letter is one character but two bytes in UTF-8, and it does not pass as a long word.
  EXPECT_FALSE(dc::is_long_word("é"));
}

}  // namespace

namespace {

// The arguments go into the JSON unescaped, so they must hold no quotes or backslashes. The
// created and updated times are the same for each record, which leaves the day and the id to
// decide the order.
std::string adr(std::string id, std::string title, std::string status, std::string day) {
  return R"({"id":")" + id + R"(","title":")" + title + R"(","fields":{"status":")" + status +
         R"(","decision":"d","decidedAt":")" + day + R"("},"origin":"authored","createdAt":"2026-01-01T00:00:00Z",)"
         R"("updatedAt":"2026-01-01T00:00:00.000000Z"})";
}

// Each id is followed by a space, the last one too, so expected strings end in a space.
std::string ids_decisions_decisions(const json::Array& views) {
  std::string out;
  for (const auto& v : views) out += v.find("id")->as_string() + " ";
  return out;
}

TEST(DecisionSearch, OrdersFiltersAndRecalls) {
  rez::testing::TempDir root;
  rez::testing::write_file(root / "p" / "records" / "adr.json",
                           R"({"next":4,"records":[)" + adr("adr_001", "Use Postgres", "accepted", "2026-01-02") + "," +
                               adr("adr_002", "Postgres later", "proposed", "2026-01-03") + "," +
                               adr("adr_003", "Old pick", "superseded", "2026-01-03") + "," +
                               adr("adr_004", "Rejected", "rejected", "2026-01-01") + "]}");
  // The newest day comes first. adr_003 and adr_002 share 2026-01-03, and there the higher id
  // leads.
  auto all = dc::search(root.path(), {"p"}, {});
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->total, 4u);
  EXPECT_EQ(ids_decisions_decisions(all->page), "adr_003 adr_002 adr_001 adr_004 ");
  dc::Filter q;
  // Only "Postgres" finds anything: adr_003, titled "Old pick", stays out because "pick" is not a
  // search word.
  q.q = "why did we pick Postgres";
  auto found = dc::search(root.path(), {"p"}, q);
  ASSERT_TRUE(found);
  EXPECT_EQ(ids_decisions_decisions(found->page), "adr_001 adr_002 ");
  // The word stands in the title alone: 5 plus a quarter of 5 is 6.25.
  EXPECT_EQ(json::write(*found->page[0].find("score")), "6.25");
  dc::Filter only;
  // The status is compared with its case, so "Accepted" matches no record; that is an empty result
  // and not an error.
  only.status = "Accepted";
  EXPECT_EQ(dc::search(root.path(), {"p"}, only)->total, 0u);
  dc::Filter none;
  // A query without a usable word finds nothing; it does not fall back to the full list.
  none.q = "a b";
  EXPECT_EQ(dc::search(root.path(), {"p"}, none)->total, 0u);
  // Recall leaves out superseded and rejected decisions, and puts the accepted one first although
  // the proposed one is newer.
  auto recalled = dc::recall(root.path(), {"p"}, std::nullopt, 50);
  ASSERT_TRUE(recalled);
  EXPECT_EQ(ids_decisions_decisions(*recalled), "adr_001 adr_002 ");
  // A limit of 0 still gives one decision.
  EXPECT_EQ(ids_decisions_decisions(*dc::recall(root.path(), {"p"}, std::nullopt, 0)), "adr_001 ");
}

TEST(DecisionSearch, ScoresEachTermByWhereItStandsAndTheWholeQuery) {
  // A term counts 5 in the id and title, 3 in the decision (1.25x twice,
  // 1.5x three times or more), a quarter of each place added to its best;
  // the whole query in the decision adds 4; a proposed decision counts 0.6.
  // Capitals, a title that is not ASCII and a decision with no capital
  // letter all read the same in lower case.
  rez::testing::TempDir root;
  // No decidedAt is set and the other times are equal, so the scores alone have to explain the
  // order.
  auto record = [](std::string id, std::string title, std::string status, std::string decision) {
    return R"({"id":")" + id + R"(","title":")" + title + R"(","fields":{"status":")" + status +
           R"(","decision":")" + decision + R"("},"origin":"authored","createdAt":"2026-01-05T00:00:00Z",)"
           R"("updatedAt":"2026-01-05T00:00:00.000000Z"})";
  };
  rez::testing::write_file(
      root / "p" / "records" / "adr.json",
      R"({"next":4,"records":[)" + record("adr_001", "Use Postgres", "accepted", "We pick Postgres for storage") + "," +
          record("adr_002", "\u00dcn\u00efcode Postgres", "proposed", "postgres storage") + "," +
          record("adr_003", "Storage", "accepted", "Postgres and postgres and POSTGRES") + "," +
          record("adr_004", "Nothing here", "accepted", "No match at all") + "]}");
  dc::Filter q;
  q.q = "Postgres Storage";
  auto found = dc::search(root.path(), {"p"}, q);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->total, 3u);
  EXPECT_EQ(ids_decisions_decisions(found->page), "adr_003 adr_001 adr_002 ");
  std::string scores;
  for (const auto& v : found->page) scores += json::write(*v.find("score")) + " ";
  // adr_003: three hits in the decision give 4.5 + 1.125, the title 5 + 1.25, together 11.875.
  // adr_001: "postgres" gives 5 + 2 and "storage" 3 + 0.75, so 10.75. adr_002 has the same 10.75
  // plus 4 for the whole query, times 0.6, so 8.85.
  EXPECT_EQ(scores, "11.88 10.75 8.85 ");
}

}  // namespace
