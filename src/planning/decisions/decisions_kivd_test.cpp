// The decision log on the real program: the declaration served, decisions
// written with their checks, stamps and supersede chain, and searched.
#include <gtest/gtest.h>

#include <string>

#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;

namespace {

// Query strings are appended to this path as they are, so each one brings its own leading "?".
const std::string D_decisions_decisions = "/api/projects/p1/decisions";

// One server and one project serve the whole scenario, so the steps depend on their order: the
// search counts on exactly two decisions existing, and the supersede step reuses the id of the
// first.
TEST(DecisionsOnKivd, WriteSupersedeAndSearch) {
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}}};
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  // Posts as the client "cli", the name later expected back in decidedVia. A call that yields
  // nothing gives a default Answer instead of dereferencing an empty result.
  auto post = [&](const std::string& body) {
    auto a = kf::call(s.port, "POST", D_decisions_decisions, body, "cli");
    return a ? *a : kf::Answer{};
  };

  // The declaration served carries the canonical fields and statuses.
  auto cols = s.call("GET", "/api/projects/p1/collections");
  ASSERT_EQ(cols.status, 200u) << cols.body;
  // Kept in a named value because adr points into it and is read further down.
  const json::Value served = cols.json();
  const json::Value* adr = nullptr;
  for (const auto& c : kf::member(served, "custom").as_array())
    if (kf::str(c, "id") == "adr") adr = &c;
  ASSERT_NE(adr, nullptr) << cols.body;
  std::string names, statuses;
  for (const auto& f : kf::member(*adr, "fields").as_array()) {
    // Each name is followed by a space, so the expected text ends in one too. Comparing the joined
    // text checks the order of the fields as well as their presence.
    names += kf::str(f, "name") + " ";
    if (kf::str(f, "name") == "status") statuses = json::write(kf::member(f, "values"));
  }
  // The coding preset declares the decision fields in their canonical order.
  EXPECT_EQ(names,
            "question context options decision consequences decidedBy decidedAt decidedVia status revisit supersedes "
            "supersededBy links ");
  EXPECT_NE(statuses.find("\"deprecated\""), std::string::npos) << statuses;

  // No status is sent here or in the next post. This one names decidedBy and comes back accepted;
  // the next does not and comes back proposed.
  auto a = post(R"({"title":"Use Postgres","decision":"for its JSON","decidedBy":"ann","links":["p2/task_012"," task_013 "]})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const json::Value da = kf::member(a.json(), "decision");
  EXPECT_EQ(kf::member(a.json(), "created"), json::Value(true));
  EXPECT_EQ(kf::str(da, "status"), "accepted");
  EXPECT_EQ(kf::str(da, "decidedVia"), "cli");
  EXPECT_EQ(kf::str(da, "decidedAt"), rez::time::now_rfc3339().substr(0, 10));
  // "p2/task_012" splits at the slash into projectId and id, while " task_013 " is trimmed and
  // gets no projectId. Both bare texts take the rel "about".
  EXPECT_EQ(json::write(kf::member(da, "links")),
            R"([{"rel":"about","id":"task_012","projectId":"p2"},{"rel":"about","id":"task_013"}])");
  EXPECT_EQ(json::write(kf::member(da, "options")), "[]");
  const std::string A = kf::str(da, "id");
  auto b = post(R"({"title":"Postgres later","decision":"maybe"})");
  EXPECT_EQ(kf::str(kf::member(b.json(), "decision"), "status"), "proposed");

  auto found = s.call("GET", D_decisions_decisions + "?q=why%20did%20we%20pick%20Postgres");
  ASSERT_EQ(found.status, 200u) << found.body;
  EXPECT_EQ(kf::num(found.json(), "total"), 2);
  // page refers into this value, so it must outlive the checks below.
  const json::Value found_json = found.json();
  const auto& page = kf::member(found_json, "decisions").as_array();
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(json::write(kf::member(page[0], "score")), "6.25");
  EXPECT_EQ(json::write(kf::member(page[1], "score")), "3.75");

  const std::string superseding = R"({"title":"Use SQLite","decision":"simpler","status":"accepted","supersedes":")" + A + R"("})";
  auto c = post(superseding);
  ASSERT_EQ(c.status, 200u) << c.body;
  const std::string C = kf::str(kf::member(c.json(), "decision"), "id");
  auto old = s.call("GET", D_decisions_decisions + "?scope=self&id=" + A);
  const json::Value oa = kf::member(old.json(), "decisions").as_array().at(0);
  EXPECT_EQ(kf::str(oa, "status"), "superseded");
  EXPECT_EQ(kf::str(oa, "supersededBy"), C);
  // Counts how often the changelog body holds "supersededBy" with the new id. The needle has no
  // space after the colon, so it matches only compactly written JSON.
  auto entries = [&] {
    auto log = s.call("GET", "/api/projects/p1/changelog?limit=500");
    const std::string needle = R"("supersededBy":")" + C + "\"";
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.body.find(needle, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(entries(), 1u);
  // The patch leaves supersedes alone, so the accepted record still names the old decision. That
  // one is already marked, nothing changes, and the count stays at 1.
  auto again = post(R"({"id":")" + C + R"(","decision":"simpler still"})");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(entries(), 1u);

  // Refusals.
  std::string options = "[";
  // The comma goes before every item but the first. 41 items is one past the limit of 40.
  for (int i = 0; i < 41; ++i) options += std::string(i ? "," : "") + R"({"option":"o"})";
  options += "]";
  auto many = post(R"({"title":"t","options":)" + options + "}");
  EXPECT_EQ(many.status, 400u);
  EXPECT_EQ(kf::str(many.json(), "error"),
            "adr.options must be a list of {option, pros?, cons?} — option is the choice in a line, pros and cons are "
            "short strings — 41 options is more than the 40 a decision can carry");
  auto weight = post(R"({"title":"t","weight":1})");
  EXPECT_EQ(weight.status, 400u);
  EXPECT_EQ(kf::str(weight.json(), "error"),
            "unknown field 'weight' — a decision takes id, title, question, context, options, decision, consequences, "
            "decidedBy, decidedAt, status, supersedes, links, revisit and baseUpdatedAt");
  // Statuses are matched by exact case, so "Accepted" is refused although "accepted" is valid;
  // scope behaves the same with "Tree".
  auto status = s.call("GET", D_decisions_decisions + "?status=Accepted");
  EXPECT_EQ(status.status, 400u);
  EXPECT_EQ(kf::str(status.json(), "error"),
            "status 'Accepted' is not one of proposed, accepted, superseded, rejected, deprecated");
  auto scope = s.call("GET", D_decisions_decisions + "?scope=Tree");
  EXPECT_EQ(scope.status, 400u);
  EXPECT_EQ(kf::str(scope.json(), "error"), "scope 'Tree' must be one of: self, tree, all");
  // The query is the route's record: a limit that is no whole number is
  // refused before the status and scope are checked.
  struct Case {
    const char* query;
    const char* refusal;
  } cases[] = {
      {"?status=Accepted&limit=ten", "invalid digit found in string"},
      {"?limit=", "cannot parse integer from empty string"},
      {"?limit=-1", "invalid digit found in string"},
      {"?status=accepted&status=accepted", "duplicate field `status`"},
  };
  // In the last case both values are valid, so the refusal can only come from the repeated key.
  for (const auto& c : cases)
    EXPECT_EQ(kf::query_refusal(s.call("GET", D_decisions_decisions + c.query)), c.refusal) << c.query;
  // %2B1 decodes to "+1", which is accepted as a whole number. Keys are case-sensitive too:
  // "Status" is not the status filter, so its value "Accepted" is not refused as it was above.
  EXPECT_EQ(s.call("GET", D_decisions_decisions + "?limit=%2B1&Status=Accepted").status, 200u);
}

}  // namespace
