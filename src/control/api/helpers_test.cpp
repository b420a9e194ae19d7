/*
 * Tests the shared helpers together with the query records, the git failure body and the journal
 * entry of a forced MDX write. Where many inputs matter, a table of cases runs through one loop,
 * so a new rule can be tested by a new row. The git and journal tests work on real files in a
 * temporary folder.
 */
#include "control/api/helpers.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "control/actor/actor.hpp"
#include "control/api/queries.hpp"
#include "control/state/state.hpp"
#include "project/changelog/mdx_forced.hpp"
#include "repo/resolve/git_failure.hpp"

namespace rez::api {
namespace {

// Only the machine token saying "ui" is the window; the terminal credential
// and a grant are refused whatever client they name, and so is every call
// made where no request's handler runs.
TEST(HandlerErrors, RequireHumanRestsOnTheVerifiedCredential) {
  const actor::AgentSeat seat{"g1", "rex"};
  struct Case {
    const char* client;
    actor::Credential credential;
    const actor::AgentSeat* agent;
    bool passes;
  } cases[] = {
      {"ui", actor::Credential::Person, nullptr, true},
      {"cli", actor::Credential::Person, nullptr, false},
      {"unknown", actor::Credential::Person, nullptr, false},
      {nullptr, actor::Credential::Person, nullptr, false},
      {"ui", actor::Credential::Terminal, nullptr, false},
      {"ui", actor::Credential::Agent, &seat, false},
      {"ui", actor::Credential::Other, nullptr, false},
      {"ui", actor::Credential::None, nullptr, false},
  };
  const std::string sentence =
      "switching the live database is a human act \u2014 do it from Settings \u2192 Database, or run the "
      "equivalent `rez db \u2026` command at a real terminal.";
  for (const auto& c : cases) {
    http::Headers h;
    // A null client sends no header at all, which is a different case from a client that names
    // itself "unknown".
    if (c.client) h.add("x-rez-client", c.client);
    const actor::RequestActor a = actor::from_request(h, c.agent, c.credential);
    // The scope is given the address of a, which is declared first and so outlives it. It ends
    // with each round, so the check after the loop runs with no request in place.
    actor::RequestScope scope(&a);
    auto refused = require_human("switching the live database");
    EXPECT_EQ(!refused, c.passes) << (c.client ? c.client : "-") << " " << static_cast<int>(c.credential);
    if (!refused) continue;
    EXPECT_EQ(refused->status, 403u);
    EXPECT_EQ(json::write(json::Value(refused->body)), json::write(json::Value(json::Object{{"error", sentence}})));
    auto own = window_only("only the window");
    ASSERT_TRUE(own);
    EXPECT_EQ(render(*own).body, R"({"error":"only the window"})");
  }
  EXPECT_TRUE(require_human("starting the database")) << "outside a request nobody is the window";
}

TEST(HandlerErrors, StatusFromText) {
  // Wrapped below in "bridge: " and " (tab t1)", so the 503 has to come from a match inside the
  // text, not at its start.
  const std::string not_ready =
      "the browser subsystem is not ready \u2014 no app handle has been registered yet";
  // "no such pane" gives 400 through from_agent_code while "no such view: v9" gives 404 through
  // from_browser_error: the agent codes end in 400 and don't fall back on the wording. A bare
  // "agent" is 400 too, as it is only the beginning of a code.
  struct Case {
    api::ApiError (*fn)(std::string);
    std::string text;
    int status;
  } cases[] = {
      {api_error::conflict_if_exists, "project p1 already exists", 409},
      {api_error::conflict_if_exists, "no such project: p1", 404},
      {api_error::conflict_if_exists, "bad preset", 400},
      {api_error::from_agent_code, "agent_not_found: no agent named w1 is seated", 404},
      {api_error::from_agent_code, "pane_not_found", 404},
      {api_error::from_agent_code, "agent_blocked", 409},
      {api_error::from_agent_code, "terminal_busy: someone is typing", 409},
      {api_error::from_agent_code, "agent_not_ready", 409},
      {api_error::from_agent_code, "timeout after 30s", 504},
      {api_error::from_agent_code, "agent_prompt_stalled", 504},
      {api_error::from_agent_code, "agent_prompt_not_seen: typed but never shown", 504},
      {api_error::from_agent_code, "agent", 400},
      {api_error::from_agent_code, "no such pane", 400},
      {api_error::from_browser_error, "bridge: " + not_ready + " (tab t1)", 503},
      {api_error::from_browser_error, "the capture is too large (9 MB)", 413},
      {api_error::from_browser_error, "no such view: v9", 404},
      {api_error::from_browser_error, "navigation failed", 400},
  };
  for (const auto& c : cases) {
    auto e = c.fn(c.text);
    EXPECT_EQ(e.status, c.status) << c.text;
    EXPECT_EQ(e.message, c.text);
  }
}

TEST(HandlerErrors, GitStatusFailureCarriesTheRepositoryReport) {
  testing::TempDir t;
  // A HEAD file is enough here for the report to say "ok".
  testing::write_file(t / "code/.git/HEAD", "ref: refs/heads/main\n");
  json::Object meta;
  meta.push_back("id", "p1");
  meta.push_back("repo", (t / "code").string());
  auto e = api_error::git_status_failure(502, "git status failed: \"bad\"", json::Value(meta));
  // The message is itself a JSON document, so the quotes around bad stay escaped and the report
  // sits beside the error.
  EXPECT_EQ(e.status, 502);
  EXPECT_EQ(e.message, R"({"error":"git status failed: \"bad\"","repo":{"state":"ok","path":")" +
                           (t / "code").string() + "\"}}");
  // Without a repo in the record the state is "unset" and no path is written.
  auto bare = api_error::git_status_failure(500, "x", json::Value(json::Object{}));
  EXPECT_EQ(bare.message, R"({"error":"x","repo":{"state":"unset"}})");
  // The body travels as plain text.
  EXPECT_EQ(api::render(bare).headers.get("content-type"), "text/plain; charset=utf-8");
}

// The shared query records as the router decodes them: each key at most
// once, the others passed over, values decoded as form fields.
TEST(SharedQueries, EachKeyAtMostOnce) {
  struct Case {
    std::string_view query;
    std::string_view decoded;  // the record as JSON, or the refusal
  };
  // Keys are decoded before they are compared: "proj%65ct" is "project", so the second one is a
  // duplicate. Case counts, so "Project" is passed over, and a bad escape under the unknown key zz
  // does no harm. A key without "=" gives empty text, not null.
  const Case projects[] = {
      {"", R"({"project":null})"},
      {"other=1&other=2&project=a%20b", R"({"project":"a b"})"},
      {"project", R"({"project":""})"},
      {"project=a&project=a", "duplicate field `project`"},
      {"proj%65ct=a&project=b", "duplicate field `project`"},
      {"project=%FF", "{\"project\":\"\xEF\xBF\xBD\"}"},  // ill-formed UTF-8 reads as U+FFFD
      {"Project=a&zz=%ZZ", R"({"project":null})"},
  };
  for (const Case& c : projects) {
    auto r = json::read_query<ProjectQuery>(c.query);
    // A refusal's message stands in the same column as a good record's JSON, so one comparison
    // covers both outcomes.
    EXPECT_EQ(r ? json::to_json(*r) : r.error().message, c.decoded) << c.query;
  }
  // "%2B30" decodes to "+30", and the plus is accepted, giving 30. 18446744073709551616 is one
  // more than the largest 64-bit value. A repeated key is refused even when both values agree.
  const Case waits[] = {
      {"", R"({"s":null})"},
      {"s=%2B30", R"({"s":30})"},
      {"s=", "cannot parse integer from empty string"},
      {"s=-1", "invalid digit found in string"},
      {"s=18446744073709551616", "number too large to fit in target type"},
      {"s=1&s=1", "duplicate field `s`"},
  };
  for (const Case& c : waits) {
    auto r = json::read_query<WaitQuery>(c.query);
    EXPECT_EQ(r ? json::to_json(*r) : r.error().message, c.decoded) << c.query;
  }
}

TEST(ByteRange, Cases) {
  using R = RangeRequest;
  const std::uint64_t mib10 = 10 * 1024 * 1024;
  // Unusable rows are headers that can't be used, unsatisfiable ones ask for nothing the file
  // holds: "bytes=5" has no dash, "bytes=5-2" ends before it starts. "bytes=+-5" is not a suffix,
  // because the text before the dash is "+" and not empty. In the last row the file's last offset
  // is 18446744073709551614, so start plus a full span would wrap without the cap.
  struct Case {
    std::string_view header;
    std::uint64_t size;
    R want;
  } cases[] = {
      {"bytes=0-", mib10, R::span(0, 2097151)},
      {"bytes=0-99", mib10, R::span(0, 99)},
      {"bytes=100-5000000", mib10, R::span(100, 100 + 2097151)},
      {"bytes=-500", 300, R::span(0, 299)},
      {"bytes=-100", 300, R::span(200, 299)},
      {"bytes=-5000000", mib10, R::span(mib10 - 5000000, mib10 - 5000000 + 2097151)},
      {"bytes=400-", 300, R::unsatisfiable()},
      {"bytes=300-", 300, R::unsatisfiable()},
      {"bytes=299-", 300, R::span(299, 299)},
      {"bytes=5-2", 300, R::unsatisfiable()},
      {"bytes=10-9999", 300, R::span(10, 299)},
      {"items=0-10", 300, R::unusable()},
      {"Bytes=0-10", 300, R::unusable()},
      {"bytes=0-10,20-30", 300, R::span(0, 10)},
      {"  bytes= 3 - 7 ,x", 300, R::span(3, 7)},
      {"bytes=a-10", 300, R::unusable()},
      {"bytes=+5-", 300, R::span(5, 299)},
      {"bytes=+-5", 300, R::unusable()},
      {"bytes=5-x", 300, R::unusable()},
      {"bytes=99999999999999999999-", 300, R::unusable()},
      {"bytes=5", 300, R::unusable()},
      {"bytes=-", 300, R::unusable()},
      {"bytes=-0", 300, R::unsatisfiable()},
      {"bytes=0-", 0, R::unsatisfiable()},
      {"bytes=-5", 0, R::unsatisfiable()},
      {"bytes=0-0", 1, R::span(0, 0)},
      {"bytes=18446744073709551614-", UINT64_MAX, R::span(UINT64_MAX - 1, UINT64_MAX - 1)},
  };
  for (const auto& c : cases) {
    auto got = parse_byte_range(c.header, c.size);
    EXPECT_EQ(got, c.want) << c.header << " size " << c.size << " got kind " << int(got.kind) << " " << got.start
                           << "-" << got.end;
  }
}

}  // namespace
}  // namespace rez::api

namespace rez::api {
namespace {

TEST(ForcedMdx, JournalledOnlyWhenForcedIsTrue) {
  testing::TempDir t;
  auto st = state::make(t.path());
  const auto log = t / "p1/changelog.jsonl";
  // Three of the six are journalled: "forced" must be the JSON value true, so the text "true" and
  // false don't count. Their problem counts are 0 for a missing list, 2 for a list of two, and 0
  // for a value that is no list.
  const char* bodies[] = {
      R"({"title":"x"})",
      R"({"mdx":{"forced":"true"}})",
      R"({"mdx":{"forced":false,"problems":[1]}})",
      R"({"mdx":{"forced":true}})",
      R"({"mdx":{"forced":true,"problems":[{"line":1},{"line":4}]}})",
      R"({"mdx":{"forced":true,"problems":"two"}})",
  };
  for (const char* b : bodies) note_forced_mdx(*st, "p1", *json::parse(b), "docs/spec.mdx");
  std::vector<json::Value> entries;
  std::string all = testing::read_file(log);
  // One entry per line; stepping to nl + 1 counts on a newline after each entry, the last one too.
  for (std::size_t p = 0; p < all.size();) {
    auto nl = all.find('\n', p);
    entries.push_back(*json::parse(all.substr(p, nl - p)));
    p = nl + 1;
  }
  // Stops the test on a wrong count, because the loop below indexes three entries.
  ASSERT_EQ(entries.size(), 3u);
  const char* want[] = {R"({"path":"docs/spec.mdx","problems":0})", R"({"path":"docs/spec.mdx","problems":2})",
                        R"({"path":"docs/spec.mdx","problems":0})"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(json::write(*entries[i].find("tool")), "\"mdx_forced\"");
    // Writes that leave no entry use up no number: the fourth body gets 0.
    EXPECT_EQ(entries[i].find("seq")->as_uint(), i) << "numbered from 0";
    EXPECT_EQ(json::write(*entries[i].find("args")), want[i]);
  }
  // A journal that cannot be written is dropped without a word.
  note_forced_mdx(*st, "../escape", *json::parse(bodies[3]), "x");
  // A plain file under the project's name keeps a folder of that name from being made.
  testing::write_file(t / "p2", "a file where the project folder would be");
  note_forced_mdx(*st, "p2", *json::parse(bodies[3]), "x");
  // "../escape" would land beside the temporary folder, so that is where it is looked for.
  EXPECT_FALSE(std::filesystem::exists(t.path().parent_path() / "escape"));
}

}  // namespace
}  // namespace rez::api
