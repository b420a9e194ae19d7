// The lead routes on the real program: the seats are the fake agent of the
// seats' testdata first on PATH (no agent program runs here); the hooks are
// posted as the agent's hook script would post them.
#include <map>
#include <gtest/gtest.h>

#include <thread>

#include "orchestration/session_handoff/handoff_on_kivd.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/time_scale.hpp"
#include "bin/kivd/fixture.hpp"

namespace {

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;
using rez::kivd_fixture::str;
using namespace std::chrono_literals;

// Holds the two credentials the tests play against the machine token. `ask` speaks as a person or
// an agent, by token and naming headers; `hook` speaks as a session's hook script; `logged` looks
// at what the service wrote.
struct Lead_lead_lease_lead : rez::handoff_testing::OnKivd {
  std::string terminal;  // the terminal credential
  std::string hook_token;

  // The base is built before this body runs, so its service can be asked here. Should the endpoint
  // file not parse, `hook_token` stays empty and the expectation in `hook` reports it.
  Lead_lead_lease_lead() {
    terminal = s.terminal_credential();
    auto ep = json::parse(rez::testing::read_file(s.home.config() / "rez-zevireru/agent-hooks/endpoint.json"));
    if (ep) hook_token = str(*ep, "token");
  }
  fs::path rez_dir() const { return root() / "p1/.rez"; }
  // Text that does not parse gives a default value instead of a failure here, so a test finds out
  // through the member it then looks for.
  json::Value file(const char* name) const {
    auto v = json::parse(rez::testing::read_file(rez_dir() / name));
    return v ? *v : json::Value();
  }
  // A request under `token` (the machine token unless given) naming `who`.
  kf::Answer ask(const std::string& method, const std::string& target, const std::string& body, const kf::Fields& who,
                 const std::string& token = kf::kToken) const {
    // A copy, because the token has to be added to the caller's naming headers. Who is asking and
    // with what right stay separate arguments, so a test can change one and keep the other.
    kf::Fields headers = who;
    headers.emplace_back("x-rez-token", token);
    auto a = kf::request(s.port, method, target, "127.0.0.1", headers, body);
    // No answer at all becomes a default `Answer`, so the caller's check of the status fails with
    // a message instead of the test reading an empty optional.
    return a ? *a : kf::Answer{};
  }
  // A Claude Code hook event of the session in terminal `term`.
  std::string hook(const std::string& term, const std::string& body) const {
    // Only the hook token goes along, not the machine token, and the session is named by its
    // terminal alone.
    auto a = kf::request(s.port, "POST", "/api/hooks/claude", "127.0.0.1",
                         {{"x-rez-hook-token", hook_token}, {"x-rez-terminal", term}}, body);
    // A refused tool call is still an answer with status 200: the denial is in the body, so
    // callers look for it in the returned text.
    EXPECT_TRUE(a && a->status == 200) << (a ? a->body : "no answer");
    return a ? a->body : "";
  }
  // Whether the service's logs came to hold `text`.
  bool logged(const std::string& text) const {
    // The service runs on its own, and its line may reach the log after the answer does. Up to 50
    // rounds with 100 ms between them give it about five seconds.
    for (int i = 0; i < 50; ++i, std::this_thread::sleep_for(100ms)) {
      std::error_code ec;
      // Walks the whole log folder afresh each round. An error from the walk, such as a folder
      // that does not exist yet, ends that round without throwing, and the next one tries again.
      for (fs::recursive_directory_iterator it(s.home.dir / "logs", ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file() && rez::testing::read_file(it->path()).find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// One caller is named by a seat and the other by a tab, which the lease shows as `lead-1` and
// `tab-t2`.
const kf::Fields kLead{{"x-rez-agent", "lead-1"}};
const kf::Fields kTab{{"x-rez-tab", "t2"}};

// Read, take, the refusals, the person's forced take over a live seat, the
// retired seat's hooks, and the release.
TEST(LeadRoutesOnKivd, TakeForceRetireAndRelease) {
  // The steps build on one another: refusals on a free lease, a take by lead-1, refusals against a
  // live lead, the forced take by t2, the retired seat's hooks, then the release. Moving a step
  // changes what the later ones find.
  Lead_lead_lease_lead t;
  auto free = t.ask("GET", "/api/projects/p1/lead", "", {});
  ASSERT_EQ(free.status, 200u) << free.body;
  EXPECT_EQ(free.body,
            R"({"project":"p1","holder":null,"holderName":null,"holderAlive":false,"since":"","draining":null,)"
            R"("held":[],"previous":[],"retired":[],"you":{},"youAreLead":false,"youAreRetired":null,"next":"Nobody )"
            R"(holds the lead: the first `lead` mail read takes it, or `rez lead take`."})");
  // Reading the lead must leave nothing behind; the file first appears with a take.
  EXPECT_FALSE(fs::exists(t.rez_dir() / "lead.json"));

  struct Refused {
    std::string target, body;
    kf::Fields who;
    unsigned status;
    std::string error;
  } refused[] = {
      {"/api/projects/p1/lead", "{}", kLead, 400, "say one of {take: true} or {release: true} (force only with take)"},
      {"/api/projects/p1/lead", R"({"take":false,"release":false})", kLead, 400,
       "say one of {take: true} or {release: true} (force only with take)"},
      {"/api/projects/p1/lead", R"({"take":true,"release":true,"force":true})", kLead, 400,
       "say one of {take: true} or {release: true} (force only with take)"},
      {"/api/projects/p1/lead", R"({"release":true,"force":true})", kLead, 400, "force goes with take"},
      {"/api/projects/P1/lead", "{}", kLead, 400,
       "project id 'P1' may only contain lowercase letters, digits, '-' and '_'"},
      {"/api/projects/p9/lead", "{}", kLead, 404, "no such project: p9"},
      {"/api/projects/p1/lead",
       R"({"take":true})",
       {},
       400,
       "who is taking it? Run it from the session that is to be the lead (a REZ terminal or seat: its tab or name "
       "rides the call)"},
  };
  // The project is settled before the body: `{}` is not a valid request either, yet `P1` is
  // refused for its form and `p9` for not existing. `P1` gets 400 and not 404 because the form is
  // checked before the lookup.
  for (const auto& c : refused) {
    auto a = t.ask("POST", c.target, c.body, c.who);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    EXPECT_EQ(str(a.json(), "error"), c.error) << c.body;
  }
  // An unknown member, a repeated member, a text in place of a boolean and cut-off JSON. Only the
  // class of the status is pinned: the caller's fault, not the service's.
  for (const char* body : {R"({"take":true,"note":"x"})", R"({"take":true,"take":true})", R"({"take":"yes"})", "[1"}) {
    auto a = t.ask("POST", "/api/projects/p1/lead", body, kLead);
    EXPECT_GE(a.status, 400u) << body << " " << a.body;
    EXPECT_LT(a.status, 500u) << body << " " << a.body;
  }
  EXPECT_EQ(t.ask("GET", "/api/projects/p1/lead/hold", "", kLead).status, 405u);
  EXPECT_FALSE(fs::exists(t.rez_dir() / "lead.json")) << "no refusal touched the lease";

  // The seat has to be running before it takes the lead, since the refusals that follow depend on
  // a holder that is alive.
  t.start("lead-1");
  auto took = t.ask("POST", "/api/projects/p1/lead", R"({"take":true})", kLead);
  ASSERT_EQ(took.status, 200u) << took.body;
  auto taken = took.json();
  ASSERT_TRUE(taken.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : taken.as_object()) keys.push_back(k);
  // Comparing vectors pins the order of the members as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "taken", "retired", "status"}));
  // Nobody held the lead before, so this take retires no one; the forced take further down fills
  // the same member.
  EXPECT_TRUE(taken.find("retired")->is_null());
  EXPECT_EQ(str(*taken.find("status"), "next"),
            "You hold the lead: reading `lead` mail, merging and starting seats are yours.");
  EXPECT_TRUE(t.logged("p1: lead-1 took the lead"));
  // The terminals list names the project the seat's terminal leads.
  const auto lead_of_rows = [&] {
    // Maps terminal id to `leadOf`, kept as JSON text so that a terminal leading nothing reads as
    // `null` and differs from a missing row, which reads as an empty string.
    std::map<std::string, std::string> out;
    for (const auto& row : kf::member(t.s.call("GET", "/api/terminals").json(), "terminals").as_array())
      out[str(row, "id")] = json::write(kf::member(row, "leadOf"));
    return out;
  };
  EXPECT_EQ(lead_of_rows()["seat-lead-1"], R"("p1")");

  auto plain = t.ask("POST", "/api/projects/p1/lead", R"({"take":true})", kTab);
  EXPECT_EQ(plain.status, 409u) << plain.body;
  EXPECT_EQ(str(plain.json(), "error"), "not_lead");
  // Only the start is compared, because the time of the take follows `since`.
  EXPECT_TRUE(str(plain.json(), "message").starts_with("The lead of project p1 is lead-1 (since")) << plain.body;

  // A forced take is the person's: the terminal credential is refused and
  // the lease stays as it was.
  const std::string before = rez::testing::read_file(t.rez_dir() / "lead.json");
  auto tool = t.ask("POST", "/api/projects/p1/lead", R"({"take":true,"force":true})", kTab, t.terminal);
  EXPECT_EQ(tool.status, 403u) << tool.body;
  EXPECT_EQ(
      str(tool.json(), "error"),
      "a forced take of the lead is the person's, by hand: an agent working under a grant cannot retire the lead");
  // Compared as a whole, so a refused take may not touch even a timestamp in the lease.
  EXPECT_EQ(rez::testing::read_file(t.rez_dir() / "lead.json"), before);
  EXPECT_EQ(tool.body.find(kf::kToken), std::string::npos);
  EXPECT_EQ(tool.body.find(t.terminal), std::string::npos);
  // So is an agent under a grant, even one whose order lets it act alone;
  // its plain take meets the live lead.
  auto minted = t.s.call("POST", "/api/agent-grants",
                         R"({"agent":"helper","toolsets":["core"],"projects":["p1"],"standingOrder":"open"})");
  ASSERT_EQ(minted.status, 200u) << minted.body;
  const std::string grant = str(minted.json(), "token");
  auto granted = t.ask("POST", "/api/projects/p1/lead", R"({"take":true,"force":true})", {}, grant);
  EXPECT_EQ(granted.status, 403u) << granted.body;
  EXPECT_EQ(str(granted.json(), "error"), str(tool.json(), "error"));
  auto grant_plain = t.ask("POST", "/api/projects/p1/lead", R"({"take":true})", {}, grant);
  EXPECT_EQ(grant_plain.status, 409u) << grant_plain.body;
  EXPECT_EQ(str(grant_plain.json(), "error"), "not_lead");
  EXPECT_EQ(t.ask("GET", "/api/projects/p1/lead", "", {}, grant).status, 200u) << "the grant reads the lead";
  EXPECT_EQ(rez::testing::read_file(t.rez_dir() / "lead.json"), before);

  // The body and the caller are those of the attempt refused with 403 above. Only the token
  // differs: this one is the machine token, which stands for the person.
  auto forced = t.ask("POST", "/api/projects/p1/lead", R"({"take":true,"force":true})", kTab);
  ASSERT_EQ(forced.status, 200u) << forced.body;
  EXPECT_EQ(json::write(*forced.json().find("retired")), R"({"seat":"lead-1"})");
  auto retired = t.file("retired.json");
  ASSERT_TRUE(retired.find("retired")) << rez::testing::read_file(t.rez_dir() / "retired.json");
  const auto& records = retired.find("retired")->as_array();
  ASSERT_EQ(records.size(), 1u);
  // The record keeps the terminal next to the seat, which the answer to the take left out. Hook
  // posts name only a terminal, so this is what ties them to the retired session.
  EXPECT_EQ(json::write(*records[0].find("who")), R"({"seat":"lead-1","terminal":"seat-lead-1"})");
  EXPECT_EQ(str(records[0], "project"), "p1");
  EXPECT_EQ(str(records[0], "successor"), "tab-t2");
  // The newest entry comes first: index 0 is `force` here and `release` after the release at the
  // end.
  EXPECT_EQ(str(t.file("lead.json").find("previous")->as_array().at(0), "how"), "force");
  // The retired session is also told in its own terminal, which happens apart from the answer,
  // hence the wait.
  EXPECT_TRUE(t.read("lead-1", "REZ: this session is retired: the lead of project p1 is now tab-t2 (since", 25s));
  EXPECT_TRUE(t.logged("p1: tab-t2 took the lead from lead-1 (retired)"));
  // The changelog holds both takes.
  const std::string changes = t.ask("GET", "/api/projects/p1/changelog", "", {}).body;
  std::size_t takes = 0;
  // Counts the occurrences by searching again from one past the last hit. The refused takes must
  // not appear, so the total is 2: lead-1's take and the forced one by t2.
  for (std::size_t at = changes.find("\"lead_take\""); at != std::string::npos;
       at = changes.find("\"lead_take\"", at + 1))
    ++takes;
  EXPECT_EQ(takes, 2u) << changes;
  EXPECT_NE(changes.find(R"({"by":{"tab":"t2"},"from":{"seat":"lead-1"},"force":true})"), std::string::npos) << changes;

  // The retired seat's hooks: it may only read.
  const std::string term = "seat-lead-1";
  // `input` is pasted in as raw JSON, so it has to be a complete value, such as `{}`.
  const auto pre = [&](const std::string& tool_name, const std::string& input) {
    return t.hook(term, R"({"hook_event_name":"PreToolUse","session_id":"s-lead","tool_name":")" + tool_name +
                            R"(","tool_input":)" + input + "}");
  };
  const std::string deny = R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
                           R"("permissionDecisionReason":"Write is refused: REZ: this session is retired: the lead )"
                           R"(of project p1 is now tab-t2 (since )";
  EXPECT_TRUE(pre("Write", R"({"file_path":"/tmp/x"})").starts_with(deny));
  // The command begins with one that is allowed but goes on with another after the semicolon. The
  // decision has to cover the whole line, since `rez lead status --json` alone passes just below.
  EXPECT_NE(pre("Bash", R"({"command":"rez lead status; ls"})").find("\"deny\""), std::string::npos);
  for (const auto& [name, input] :
       std::vector<std::pair<std::string, std::string>>{{"Bash", R"({"command":"rez lead status --json"})"},
                                                        {"Read", R"({"file_path":"/tmp/x"})"},
                                                        {"mcp__rez__rez_handbook_get", "{}"}})
    EXPECT_EQ(pre(name, input).find("\"deny\""), std::string::npos) << name;
  // A prompt is not blocked. The notice comes back as added context instead, so the agent learns
  // of its retirement before it acts.
  auto prompt =
      json::parse(t.hook(term, R"({"hook_event_name":"UserPromptSubmit","session_id":"s-lead","prompt":"go"})"));
  ASSERT_TRUE(prompt && prompt->find("hookSpecificOutput"));
  EXPECT_TRUE(
      str(*prompt->find("hookSpecificOutput"), "additionalContext").starts_with("REZ: this session is retired: "));
  EXPECT_EQ(
      t.hook("seat-other", R"({"hook_event_name":"PreToolUse","tool_name":"Write","tool_input":{}})").find("\"deny\""),
      std::string::npos)
      << "another session goes on as usual";

  // The retired seat asks under its seat name, without its terminal, and is still recognised.
  auto status = t.ask("GET", "/api/projects/p1/lead", "", kLead).json();
  EXPECT_EQ(json::write(*status.find("youAreRetired")->find("who")), R"({"seat":"lead-1","terminal":"seat-lead-1"})");
  EXPECT_TRUE(str(status, "next").starts_with("You are retired: read only")) << str(status, "next");

  // Only the holder can release: the lease is t2's by now, so the same request fails for lead-1
  // and then succeeds for the tab.
  EXPECT_EQ(t.ask("POST", "/api/projects/p1/lead", R"({"release":true})", kLead).status, 409u);
  auto released = t.ask("POST", "/api/projects/p1/lead", R"({"release":true})", kTab);
  ASSERT_EQ(released.status, 200u) << released.body;
  EXPECT_EQ(json::write(*released.json().find("released")), "true");
  // No terminal may still be shown as leading, the retired seat's included.
  for (const auto& [id, lead] : lead_of_rows()) EXPECT_EQ(lead, "null") << id;
  EXPECT_EQ(str(released.json().find("status")->find("previous")->as_array().at(0), "how"), "release");
  // The file leaves the member out when nobody leads, whereas the route's answer writes it as
  // null.
  EXPECT_TRUE(t.file("lead.json").find("holder") == nullptr);
}

// The lead holds the seats it coordinates and resumes them; a caller
// without identity under the terminal credential, and another session, are
// refused while the lead runs.
TEST(LeadRoutesOnKivd, HoldAndResumeTheLeadsSeats) {
  Lead_lead_lease_lead t;
  t.start("lead-1");
  t.start("w1");
  t.start("w2");
  ASSERT_EQ(t.ask("POST", "/api/projects/p1/lead", R"({"take":true})", kLead).status, 200u);

  // The first caller has no name and only the terminal credential; the second has the machine
  // token but names a tab that is not the lead. Neither may hold the lead's seats while it runs.
  for (const auto& [who, token] :
       std::vector<std::pair<kf::Fields, std::string>>{{{}, t.terminal}, {kTab, kf::kToken}}) {
    auto a = t.ask("POST", "/api/projects/p1/lead/hold", "{}", who, token);
    EXPECT_EQ(a.status, 409u) << a.body;
    EXPECT_EQ(str(a.json(), "error"), "not_lead");
  }
  // A text of blanks counts as none: the notice expected below ends with its standard sentence and
  // nothing after it.
  auto held = t.ask("POST", "/api/projects/p1/lead/hold", R"({"text":"  "})", kLead);
  ASSERT_EQ(held.status, 200u) << held.body;
  // lead-1 is running too but is not in the list: the lead does not hold itself.
  EXPECT_EQ(held.body, R"({"ok":true,"held":["w1","w2"],"told":[{"seat":"w1","ok":true},{"seat":"w2","ok":true}],)"
                       R"("next":"Wait for their reports (rez_agent_inbox_wait {as: \"lead\"}), then write the )"
                       R"(hand-off with its Ledger and run `rez lead ready <doc>`."})");
  const std::string notice =
      "REZ (lead hand-off): the lead is handing its work to a fresh tab. Finish your current step, commit it and "
      "report what you did (rez_agent_done when the work is finished), then hold: start no new step until you are "
      "told to resume. Do not stop or close anything.";
  EXPECT_TRUE(t.read("w1", notice, 20s));
  EXPECT_TRUE(t.read("w2", notice, 20s));
  // The list is stored with the lease, so the later resume, a separate request without a body, can
  // tell which seats to wake.
  EXPECT_EQ(json::write(*t.file("lead.json").find("held")), R"(["w1","w2"])");

  // Sent under the machine token without naming a session, so it is the person resuming for the
  // lead. The message still names lead-1, the holder, and not the one who asked.
  auto resumed = t.ask("POST", "/api/projects/p1/lead/resume", "", {});
  ASSERT_EQ(resumed.status, 200u) << resumed.body;
  EXPECT_EQ(resumed.body,
            R"({"ok":true,"resumed":["w1","w2"],"told":[{"seat":"w1","ok":true},{"seat":"w2","ok":true}]})");
  const std::string resume =
      "REZ (lead hand-off): the lead is now lead-1. Resume your work where you held; report and ask through the agent "
      "mail as before (to `lead`).";
  EXPECT_TRUE(t.read("w1", resume, 20s));
  EXPECT_TRUE(t.read("w2", resume, 20s));
  // The resume removes the member instead of leaving an empty list.
  EXPECT_EQ(t.file("lead.json").find("held"), nullptr);
}

// The person, naming no session, holds and resumes for whoever leads, and
// takes nothing: with nobody leading and no seat running there is nothing
// to hold; the seats coordinated by "lead" are held with the person's note,
// and the resume names nobody and leaves out a seat gone since the hold.
TEST(LeadRoutesOnKivd, ThePersonHoldsAndResumesWhileNobodyLeads) {
  Lead_lead_lease_lead t;
  auto none = t.ask("POST", "/api/projects/p1/lead/hold", "", {});
  ASSERT_EQ(none.status, 200u) << none.body;
  // Having nothing to hold is a success with empty lists, not an error.
  EXPECT_EQ(none.body, R"({"ok":true,"held":[],"told":[],"next":"No seat of this lead is running: nothing to hold."})");

  t.start("w1");
  t.start("w2");
  auto held = t.ask("POST", "/api/projects/p1/lead/hold", R"({"text":"  mind the tests "})", {});
  // The blanks around the text are trimmed, and the note follows the standard notice after a
  // single space.
  ASSERT_EQ(held.status, 200u) << held.body;
  EXPECT_EQ(json::write(*held.json().find("held")), R"(["w1","w2"])");
  const std::string notice =
      "REZ (lead hand-off): the lead is handing its work to a fresh tab. Finish your current step, commit it and "
      "report what you did (rez_agent_done when the work is finished), then hold: start no new step until you are "
      "told to resume. Do not stop or close anything. mind the tests";
  EXPECT_TRUE(t.read("w1", notice, 20s));
  EXPECT_TRUE(t.read("w2", notice, 20s));
  EXPECT_EQ(t.file("lead.json").find("holder"), nullptr) << "the person's hold takes no lead";
  EXPECT_EQ(json::write(*t.file("lead.json").find("held")), R"(["w1","w2"])");

  // w2 goes away while the file still lists it as held, so the resume has to check the stored
  // names against the seats that exist.
  ASSERT_EQ(t.s.call("DELETE", "/api/agents/w2").status, 200u);
  // The body is not JSON and the resume succeeds all the same, so nothing in it is needed.
  auto resumed = t.ask("POST", "/api/projects/p1/lead/resume", "not json", {});
  ASSERT_EQ(resumed.status, 200u) << resumed.body;
  EXPECT_EQ(resumed.body, R"({"ok":true,"resumed":["w1"],"told":[{"seat":"w1","ok":true}]})");
  EXPECT_TRUE(t.read("w1",
                     "REZ (lead hand-off): the lead is now nobody. Resume your work where you held; report and ask "
                     "through the agent mail as before (to `lead`).",
                     20s));
  // The whole list is cleared, w2's entry included, although w2 could not be told.
  EXPECT_EQ(t.file("lead.json").find("held"), nullptr);
  EXPECT_EQ(t.file("lead.json").find("holder"), nullptr);
}

}  // namespace
