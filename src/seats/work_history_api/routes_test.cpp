// The work-record routes through the real control plane in the test's own
// process, over a real projects folder.
#include "seats/work_history_api/routes.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "control/machine_token/machine_token.hpp"

namespace fs = std::filesystem;
using rez::control_plane::InProcess;
namespace rt = rez::testing;

namespace {

// Lists the regular files anywhere below a project's history folder, so a test can count records
// however they are spread over year and month folders.
std::vector<fs::path> record_files_work_history_api_routes(const fs::path& project) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A project without records may have no history folder yet, and the iterator below throws on a
  // missing path.
  if (!fs::exists(project / ".rez/history", ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(project / ".rez/history"))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

}  // namespace

// One record is made first and stays the only one: the refusals that follow must not add a file,
// and the listing, look-up and filter checks count on a total of 1.
TEST(WorkHistoryRoutes, AnAgentsOwnRecord) {
  InProcess plane;
  ASSERT_EQ(plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  // The two spaces and the second line matter: the title is "add login", from the first line
  // without "Goal:" and trimmed, while the whole record must give the summary back unchanged.
  const std::string body = R"({"summary":"Goal:  add login\nmore","touched":["file:src/a.ts"],"key":"k1"})";
  auto a = plane.call("POST", "/api/projects/p1/work-records", body);
  ASSERT_EQ(a.status, 201u) << a.body;
  const auto v = a.json();
  const std::string id = v.find("id")->as_string();
  EXPECT_TRUE(rt::matches(id, "work-rez-[0-9a-f]{24}")) << id;
  EXPECT_EQ(v.find("node")->as_string(), "work:" + id);
  EXPECT_EQ(v.find("record")->find("title")->as_string(), "add login");
  EXPECT_EQ(v.find("record")->find("actor")->as_string(), "person:owner");
  // The keys are joined in the order they are met, so the check fixes their order as well as their
  // names.
  std::string keys;
  for (const auto& [k, _] : v.find("index")->as_object()) keys += k + ",";
  EXPECT_EQ(keys, "nodes,links,dangling,failed,unavailable,skipped,complete,");
  EXPECT_EQ(v.find("index")->find("skipped")->as_string(), "no graph daemon is attached");
  auto files = record_files_work_history_api_routes(plane.root() / "p1");
  ASSERT_EQ(files.size(), 1u);
  const std::string text = rt::read_file(files[0]);
  EXPECT_TRUE(text.starts_with("---\nid: \"" + id + "\"\ntype: \"work\"\n")) << text;
  EXPECT_NE(text.find("\ntouched: [\"file:src/a.ts\"]\n"), std::string::npos);
  // render writes touched even when it is empty, but mentioned only when it has entries, and this
  // run mentioned none.
  EXPECT_EQ(text.find("mentioned:"), std::string::npos);
  // The body is trimmed and given one line break, so a file ends in a single newline whatever the
  // summary ended in.
  EXPECT_TRUE(text.ends_with("more\n") && !text.ends_with("\n\n"));

  // The same body with the same key is answered with 200 instead of 201, and the file count stays
  // at 1.
  auto again = plane.call("POST", "/api/projects/p1/work-records", body);
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(again.body, R"({"unchanged":true})");
  EXPECT_EQ(record_files_work_history_api_routes(plane.root() / "p1").size(), 1u);

  // Bodies with more than one mistake show which is reported: the blank summary is named although
  // outcome and touched are bad too. List entries count from 1, a refused outcome is quoted up to
  // 30 of its 40 characters, and 65537 is one byte over the summary's limit.
  struct Case {
    std::string body;
    std::uint16_t status;
    std::string code, message;
  } refusals[] = {
      {R"({"summary":"x","touched":["src/a.ts"]})", 400, "bad_request",
       "'src/a.ts' is not a node id (kind:rest, like file:src/a.ts or task:50.63-T09)"},
      {R"({"summary":"x","files":["ok.txt","ghp_)" + std::string(36, 'a') + R"("]})", 400, "bad_request",
       "'files' entry 2 contains something that looks like a secret: an id or a path is not redacted, it is refused whole"},
      {R"({"summary":"  \n","outcome":"Done","touched":["bad"]})", 400, "bad_request",
       "'summary' is required: a few sentences on what the run did"},
      {R"({"summary":"x","outcome":"Done"})", 400, "bad_request",
       "'outcome' is done, partial, failed or exploratory, not 'Done'"},
      {R"({"summary":"x","outcome":")" + std::string(40, 'q') + R"("})", 400, "bad_request",
       "'outcome' is done, partial, failed or exploratory, not '" + std::string(30, 'q') + "'"},
      {R"({"summary":")" + std::string(65537, 's') + R"("})", 413, "too_large",
       "'summary' is over 65536 bytes: a record is a few sentences (it keeps 8000 characters)"},
      {R"({"summary":"x","key":"a.b"})", 400, "bad_request", "'key' is letters, digits, _ and -, at most 64"},
      {R"({"summary":"x","files":["a\tb"]})", 400, "bad_request",
       "'files' are repo-relative paths without control characters, at most 1024 bytes each"},
  };
  for (const auto& c : refusals) {
    auto r = plane.call("POST", "/api/projects/p1/work-records", c.body);
    // The body is cut to 80 bytes in the failure text, as one case carries more than 65,000.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80) << r.body;
    const auto e = r.json();
    ASSERT_TRUE(e.find("error") && e.find("error")->is_object()) << r.body;
    EXPECT_EQ(e.find("error")->find("code")->as_string(), c.code);
    EXPECT_EQ(e.find("error")->find("message")->as_string(), c.message);
  }
  // Still the first record's file alone: a refused request must leave no record on disk.
  EXPECT_EQ(record_files_work_history_api_routes(plane.root() / "p1").size(), 1u);
  auto ghost = plane.call("POST", "/api/projects/ghost/work-records", R"({"summary":"x"})");
  EXPECT_EQ(ghost.status, 404u) << ghost.body;
  EXPECT_EQ(ghost.json().find("error")->find("code")->as_string(), "unknown_project");

  // Read back.
  auto list = plane.call("GET", "/api/work-records?projectId=p1");
  ASSERT_EQ(list.status, 200u) << list.body;
  const auto l = list.json();
  EXPECT_EQ(l.find("total")->as_uint(), 1u);
  EXPECT_EQ(l.find("records")->as_array().at(0).find("title")->as_string(), "add login");
  // endedKind is derived from endedBy, which this record does not have, so it is null, and the
  // endedBy filter further down finds no match.
  EXPECT_TRUE(l.find("records")->as_array().at(0).find("endedKind")->is_null());
  EXPECT_TRUE(l.find("nextCursor")->is_null());
  EXPECT_EQ(plane.call("GET", "/api/work-records").json().find("total")->as_uint(), 1u);  // every scope
  EXPECT_EQ(plane.call("GET", "/api/work-records?projectId=p1&endedBy=closed").json().find("total")->as_uint(), 0u);
  // 0 and 201 sit just outside the accepted range of 1 to 200.
  EXPECT_EQ(plane.call("GET", "/api/work-records?limit=0").status, 400u);
  EXPECT_EQ(plane.call("GET", "/api/work-records?limit=201").status, 400u);
  // The query is read before the listing: a limit that is no number is the
  // reader's plain-text refusal; one out of range is the listing's own.
  struct QueryCase {
    // Written as it goes into the URL, still encoded: %2B5 reaches the reader as "+5" and passes
    // as a number, a bare + as " 5" and fails.
    const char* query;
    unsigned status;
    const char* body;  // nullptr: not compared
  } queries[] = {
      {"limit=", 400, "Failed to deserialize query string: cannot parse integer from empty string"},
      {"limit=%2B5", 200, nullptr},
      {"limit=+5", 400, "Failed to deserialize query string: invalid digit found in string"},  // "+" is a space
      {"limit=5&limit=5", 400, "Failed to deserialize query string: duplicate field `limit`"},
      {"limit=0", 400, R"({"error":{"code":"bad_request","message":"'limit' is a whole number from 1 to 200"}})"},
      {"order=sideways", 400, R"({"error":{"code":"bad_request","message":"'order' is desc or asc, not 'sideways'"}})"},
  };
  for (const auto& c : queries) {
    auto a = plane.call("GET", std::string("/api/work-records?") + c.query);
    EXPECT_EQ(a.status, c.status) << c.query << ": " << a.body;
    if (c.body) EXPECT_EQ(a.body, c.body) << c.query;
  }
  // The single-record route refuses a repeated parameter too, even when both values agree.
  EXPECT_EQ(plane.call("GET", "/api/work-records/" + id + "?projectId=p1&projectId=p1").body,
            "Failed to deserialize query string: duplicate field `projectId`");
  auto one = plane.call("GET", "/api/work-records/" + id + "?projectId=p1");
  ASSERT_EQ(one.status, 200u) << one.body;
  EXPECT_EQ(one.json().find("summary")->as_string(), "Goal:  add login\nmore");
  auto none = plane.call("GET", "/api/work-records/work-nope?projectId=p1");
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.json().find("error")->find("message")->as_string(), "no work record with that id in that project");
  // An encoded space counts as no project, and the record is kept under p1, so the look-up misses.
  EXPECT_EQ(plane.call("GET", "/api/work-records/" + id + "?projectId=%20").status, 404u);  // the machine scope

  // Seat ends the window asks for.
  auto unknown = plane.call("POST", "/api/work-records/seat-end", R"({"seat":"ghost"})");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.json().find("error")->find("message")->as_string(),
            "seat 'ghost' is not registered and the hand-off log does not name it");
  EXPECT_EQ(plane.call("POST", "/api/work-records/seat-end", R"({"seat":"  "})").json().find("error")->find("code")->as_string(),
            "bad_request");
  // No seat is an empty one, which the route refuses; a null seat is no text.
  EXPECT_EQ(plane.call("POST", "/api/work-records/seat-end", "{}").json().find("error")->find("code")->as_string(),
            "bad_request");
  EXPECT_EQ(plane.call("POST", "/api/work-records/seat-end", R"({"seat":null})").status, 422u);
  EXPECT_EQ(plane.call("POST", "/api/work-records/seat-end", R"(["old"])").status, 422u);
  // The log line makes "old" known without registering it. Its session gives the record id:
  // make_id("claude", "s-1") is "work-claude-s-1".
  rt::write_file(plane.root() / ".rez-catalog/handoffs.jsonl",
                 R"({"handoff":"h.md","from":{"seat":"old","session":"s-1"},"to":{"seat":"old-c2"}})" "\n");
  auto logged = plane.call("POST", "/api/work-records/seat-end", R"({"seat":"old","projectId":"p1"})");
  ASSERT_EQ(logged.status, 200u) << logged.body;
  EXPECT_EQ(logged.body,
            R"({"queued":true,"seat":"old","session":"s-1","projectId":"p1","recordId":"work-claude-s-1","endedBy":"exited"})");
}

// The author is who the gate verified, not who the request says it is: the
// machine token is the person (or the tool it names), the terminal
// credential a tool whatever it claims.
TEST(WorkHistoryRoutes, TheAuthorIsTheVerifiedCaller) {
  InProcess plane;
  ASSERT_EQ(plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const std::string terminal = rez::machine_token::terminal_credential();
  struct Case {
    // client is what the request claims in x-rez-client. Under the machine token, none and "ui"
    // give the owner, "cli" and "mcp" the tool; under the terminal credential none and "ui" become
    // person:cli, and "mcp" still gives agent:mcp.
    std::string token, client, author;
  } cases[] = {
      {InProcess::kToken, "", "person:owner"},     {InProcess::kToken, "ui", "person:owner"},
      {InProcess::kToken, "cli", "person:cli"},    {InProcess::kToken, "mcp", "agent:mcp"},
      {terminal, "", "person:cli"},                {terminal, "ui", "person:cli"},
      {terminal, "cli", "person:cli"},             {terminal, "mcp", "agent:mcp"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    // With no client the header is left out altogether, not sent empty.
    if (!c.client.empty()) h.emplace_back("x-rez-client", c.client);
    // The running number makes each summary different, so no case repeats the post of an earlier
    // one.
    const std::string body = R"({"summary":"run )" + std::to_string(++n) + R"("})";
    auto a = plane.call_with_token("POST", "/api/projects/p1/work-records", body, c.token, h);
    ASSERT_EQ(a.status, 201u) << c.author << " " << a.body;
    EXPECT_EQ(a.json().find("record")->find("actor")->as_string(), c.author)
        << (c.token == terminal ? "terminal" : "machine token") << " as '" << c.client
        << "'";
  }
}

// Idle keys leave the rate table: a day old or empty goes, anything newer
// (or from a clock set back) stays untouched.
TEST(WorkHistoryRoutes, TheDailyTableForgetsIdleKeys) {
  // A day is 86,400,000 ms. "kept" has its newest time 1 ms short of that and stays, along with an
  // older time of 90,000,000 ms; "day-old" is exactly a day old and goes; "future" has a negative
  // age and stays.
  constexpr std::int64_t now = 10'000'000'000;
  rez::work_history_api::RateTable t{
      {"kept", {now - 90'000'000, now - 86'399'999}},
      {"day-old", {now - 86'400'000}},
      {"empty", {}},
      {"future", {now + 5'000}},
  };
  rez::work_history_api::prune_daily(t, now);
  std::string keys;
  // The map walks its keys in sorted order, so the expected text is fixed.
  for (const auto& [k, v] : t) keys += k + " ";
  EXPECT_EQ(keys, "future kept ");
  EXPECT_EQ(t.at("kept").size(), 2u) << "a kept key's times are not touched";
}
