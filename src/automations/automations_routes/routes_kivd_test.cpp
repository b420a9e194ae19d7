// The automations' routes on the real program: documents written by hand and
// through the routes, a project's held until the owner enables that exact
// content, and what a grant and the terminal credential may do.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

// A whole machine-wide document as it lies on disk, with the fields the store normally writes
// itself (version, id, createdBy and both times). The text ends in a single closing brace and
// holds its id once, and the first test relies on both: it swaps the id and inserts a key just
// before that last brace.
const std::string kHand =
    R"({"version":1,"id":"auto_hand01","name":"By hand","scope":{"project":null},"enabled":true,)"
    R"("trigger":{"kind":"manual"},"action":{"kind":"script","script":"hello"},"createdBy":"owner",)"
    R"("createdAt":"2026-01-01T00:00:00.000Z","updatedAt":"2026-01-01T00:00:00.000Z"})";

// Looks an automation up in a list answer. The match is returned as a copy because the parsed body
// it sits in dies with this function. An answer without an automations array, such as a refusal,
// gives the same nullopt as an id that is not listed, so callers assert the status first where the
// difference matters.
std::optional<json::Value> listed(const kf::Answer& a, const std::string& id) {
  const json::Value body = a.json();
  const json::Value& all = kf::member(body, "automations");
  if (!all.is_array()) return std::nullopt;
  for (const auto& v : all.as_array())
    if (kf::str(v, "id") == id) return v;
  return std::nullopt;
}

// The child's pid goes along so that the wait is about this very process, which matters where a
// second service starts on a home the first one has already used. Callers take a port of 0 as a
// failed start.
std::uint16_t healthy_port(const kf::Home& home, const kf::Child& k) { return kf::healthy_port_of(home.data(), k.pid()); }

// A document as a client sends it: no id, no times, no creator. The name is pasted in unescaped,
// so it must hold no quote or backslash. The text has to go on starting with {"name", because
// tests add a key such as id or baseUpdatedAt by replacing exactly that opening.
std::string p1_doc(const std::string& name = "Hello") {
  return R"({"name":")" + name +
         R"(","scope":{"project":"p1"},"trigger":{"kind":"manual"},"action":{"kind":"script","script":"hello"}})";
}

}  // namespace

// The steps build on each other: the file the POST creates is the one the PUT renames, and its
// text, under another id, becomes the pulled document that is held, enabled, edited by hand and
// removed at the end. Reordering them breaks the later steps.
TEST(AutomationRoutesOnKivd, ListedWrittenHeldAndEnabled) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy);
  const fs::path cfg = s.home.config() / "rez-zevireru";
  // This test registers no project through the routes. The folder p1/repo under the root is enough
  // for the scope "p1" to resolve, and p1's documents land in that repository.
  const fs::path repo = kf::new_repo(s.home.root() / "p1/repo");

  // Written by hand: one valid, one far too large.
  rez::testing::write_file(cfg / "automations/auto_hand01.json", kHand);
  // The new id is as long as the old one, 11 characters, so the file name and the id inside it
  // still agree and the size is the one thing wrong with this document.
  std::string big = rez::testing::replace_all(kHand, "auto_hand01", "auto_big001");
  // Pads the document to exactly 307200 bytes, which is 300 * 1024. The 9 is what surrounds the
  // filler: 8 characters for the comma, the key, the colon and the opening quote, and 1 for the
  // closing quote. Inserting before the last brace keeps the text valid JSON, so it can be refused
  // for its size and not for its syntax.
  big.insert(big.size() - 1, R"(,"pad":")" + std::string(307200 - big.size() - 9, 'x') + "\"");
  rez::testing::write_file(cfg / "automations/auto_big001.json", big);
  ASSERT_EQ(fs::file_size(cfg / "automations/auto_big001.json"), 307200u);
  const kf::Answer all = s.call("GET", "/api/automations");
  ASSERT_EQ(all.status, 200u) << all.body;
  const std::optional<json::Value> hand = listed(all, "auto_hand01");
  ASSERT_TRUE(hand) << all.body;
  EXPECT_EQ(kf::str(*hand, "state"), "enabled");
  EXPECT_EQ(kf::str(*hand, "file"), (cfg / "automations/auto_hand01.json").string());
  EXPECT_EQ(kf::str(*hand, "triggerText"), "manual");
  EXPECT_EQ(kf::str(*hand, "actionText"), "run the script hello");
  // The summary is put together from the two texts above it: the trigger text with a capital
  // letter, a comma, the action text and a full stop.
  EXPECT_EQ(kf::str(*hand, "summaryText"), "Manual, run the script hello.");
  const std::optional<json::Value> broken = listed(all, "auto_big001");
  ASSERT_TRUE(broken) << all.body;
  // A file that cannot be used still appears in the list, as broken and with its problems, so the
  // owner learns of it. The empty path means the document as a whole and not one field.
  EXPECT_EQ(kf::str(*broken, "state"), "broken");
  EXPECT_EQ(json::write(kf::member(*broken, "problems")),
            R"x([{"path":"","message":"the file is 300 KB; an automation is a few hundred bytes (at most 256 KB)"}])x");

  // Through the routes: a new one has no id; the store gives one.
  const kf::Answer with_id = s.call("POST", "/api/automations", rez::testing::replace_all(p1_doc(), "{\"name\"", "{\"id\":\"auto_mine0001\",\"name\""));
  EXPECT_EQ(with_id.status, 400u);
  EXPECT_EQ(kf::str(with_id.json(), "code"), "invalid");
  EXPECT_NE(kf::str(with_id.json(), "error").find("a new automation has no id; the store gives it one"),
            std::string::npos)
      << with_id.body;
  const kf::Answer made = s.call("POST", "/api/automations", p1_doc());
  ASSERT_EQ(made.status, 200u) << made.body;
  const json::Value a = kf::member(made.json(), "automation");
  const std::string id = kf::str(a, "id");
  // The store's own ids have 8 characters after the prefix. The accepted form is wider, 6 to 12,
  // which is why the shorter hand-written ids in this test (hand01 has 6, pulled1 has 7) are valid
  // too.
  EXPECT_TRUE(std::regex_match(id, std::regex("^auto_[a-z0-9]{8}$"))) << id;
  EXPECT_EQ(kf::num(a, "version"), 1);
  EXPECT_EQ(kf::str(a, "createdAt"), kf::str(a, "updatedAt"));
  // What the owner creates through the routes counts as approved on this machine at once; being
  // held is for content that reached the repository some other way.
  EXPECT_EQ(json::write(kf::member(a, "heldHere")), "false");
  // A project's document lives in its repository, where it travels with the code, while the
  // machine-wide one above lies in the config folder. The file is named after the id in both
  // places.
  const fs::path file = repo / ".rez/automations" / (id + ".json");
  ASSERT_TRUE(fs::exists(file));
  const std::string text = rez::testing::read_file(file);
  EXPECT_TRUE(text.starts_with("{\n  \"")) << text;  // pretty-printed, two spaces
  // Exactly one newline at the end: the first half asks for it and the second rules out another.
  EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n")) << text;

  // PUT: the base must be a text, and the one read.
  const kf::Answer bad_base =
      s.call("PUT", "/api/automations/" + id, rez::testing::replace_all(p1_doc(), "{\"name\"", "{\"baseUpdatedAt\":42,\"name\""));
  // The base's type is judged before it is compared with the stored time, so the number 42 gives a
  // 400 with a problem on that field and not the 409 of an outdated base.
  EXPECT_EQ(bad_base.status, 400u);
  EXPECT_EQ(json::write(kf::member(bad_base.json(), "problems")),
            R"([{"path":"baseUpdatedAt","message":"the updatedAt you read, as a text; got 42"}])");
  // The time from the create's answer serves as the base of two identical PUTs. The first matches
  // it and moves updatedAt on; the second then carries a base that is no longer the stored one and
  // must be refused, although its content equals what is stored.
  const std::string read_at = kf::str(a, "updatedAt");
  const std::string renamed = rez::testing::replace_all(p1_doc("Renamed"), "{\"name\"",
                                                        "{\"baseUpdatedAt\":\"" + read_at + "\",\"name\"");
  const kf::Answer put = s.call("PUT", "/api/automations/" + id, renamed);
  ASSERT_EQ(put.status, 200u) << put.body;
  const kf::Answer stale = s.call("PUT", "/api/automations/" + id, renamed);
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(kf::str(stale.json(), "code"), "conflict");
  // The conflict answer brings the document as it stands now, here the result of the first PUT, so
  // a client can merge and try again without another read. It is given under two keys with the
  // same value.
  EXPECT_EQ(json::write(kf::member(stale.json(), "current")), json::write(kf::member(put.json(), "automation")));
  EXPECT_EQ(json::write(kf::member(stale.json(), "automation")), json::write(kf::member(stale.json(), "current")));

  // A document a pull brings is held until the owner enables it here; a
  // change by hand holds it again.
  const std::string pulled = rez::testing::replace_all(rez::testing::read_file(file), id, "auto_pulled1");
  // Writing straight into the folder stands for what a pull does: the service has no part in it.
  // The text is a copy of an approved document under a new id, so the approval of the first one
  // must not carry over.
  rez::testing::write_file(repo / ".rez/automations/auto_pulled1.json", pulled);
  const std::optional<json::Value> held = listed(s.call("GET", "/api/automations"), "auto_pulled1");
  ASSERT_TRUE(held);
  EXPECT_EQ(json::write(kf::member(*held, "heldHere")), "true");
  // While a document is held its state reads paused, so heldHere is what tells it from one that
  // the owner switched off.
  EXPECT_EQ(kf::str(*held, "state"), "paused");
  const kf::Answer on = s.call("POST", "/api/automations/auto_pulled1/enable", R"({"enabled":true})");
  ASSERT_EQ(on.status, 200u) << on.body;
  EXPECT_EQ(json::write(kf::member(kf::member(on.json(), "automation"), "heldHere")), "false");
  // Approvals are kept in the config folder and not in the repository, so a pull that brings a
  // document cannot bring its approval along. The key is project/id and the value a digest of 64
  // lowercase hex digits.
  auto approvals = json::parse(rez::testing::read_file(cfg / "automations-approved.json"));
  ASSERT_TRUE(approvals);
  const std::string digest = kf::str(kf::member(*approvals, "approved"), "p1/auto_pulled1");
  EXPECT_TRUE(std::regex_match(digest, std::regex("^[0-9a-f]{64}$"))) << digest;
  const fs::path pulled_file = repo / ".rez/automations/auto_pulled1.json";
  // Changes the trigger kind and nothing else, with the approval entry left in place. The approval
  // holds for the content that was enabled, so the altered file must be held again on the next
  // read.
  rez::testing::write_file(pulled_file, rez::testing::replace_all(rez::testing::read_file(pulled_file),
                                                                  "\"manual\"", "\"webhook\""));
  const kf::Answer after = s.call("GET", "/api/automations/auto_pulled1");
  EXPECT_EQ(json::write(kf::member(kf::member(after.json(), "automation"), "heldHere")), "true") << after.body;

  // Removing keeps the runs and drops the approval.
  const kf::Answer gone = s.call("DELETE", "/api/automations/auto_pulled1");
  ASSERT_EQ(gone.status, 200u) << gone.body;
  // The whole body is compared, key order included, since the flag tells a client that the runs
  // ledger still has this automation's runs.
  EXPECT_EQ(gone.body, R"({"ok":true,"id":"auto_pulled1","runsKept":true})");
  EXPECT_EQ(s.call("GET", "/api/automations/auto_pulled1").status, 404u);
  EXPECT_EQ(rez::testing::read_file(cfg / "automations-approved.json").find("auto_pulled1"), std::string::npos);
}

TEST(AutomationRoutesOnKivd, GrantsProposeAndReachOnlyTheirProjects) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy);
  for (const char* p : {R"({"id":"p1","title":"P1"})", R"({"id":"p2","title":"P2"})"})
    ASSERT_EQ(s.call("POST", "/api/projects", p).status, 200u);
  kf::new_repo(s.home.root() / "p1/repo");
  kf::new_repo(s.home.root() / "p2/repo");
  // The owner makes an automation in p2. It is the one the grant below must be unable to read or
  // see in a list, because that grant names p1 alone.
  const kf::Answer theirs = s.call("POST", "/api/automations",
                                   rez::testing::replace_all(p1_doc("Other"), "\"p1\"", "\"p2\""));
  ASSERT_EQ(theirs.status, 200u) << theirs.body;
  const std::string p2_id = kf::str(kf::member(theirs.json(), "automation"), "id");
  const std::string g = s.grant_token("g1", R"(["automations"])", R"(["p1"])");
  ASSERT_FALSE(g.empty());

  const kf::Answer proposed = kf::call_as(s.port, g, "POST", "/api/automations", p1_doc());
  // An agent's POST is taken and not refused, but it yields a proposal: stored with enabled false,
  // signed with the agent's name, and tied to a question for the owner.
  ASSERT_EQ(proposed.status, 200u) << proposed.body;
  EXPECT_EQ(json::write(kf::member(proposed.json(), "proposal")), "true");
  EXPECT_EQ(kf::str(kf::member(proposed.json(), "question"), "project"), "p1") << proposed.body;
  EXPECT_TRUE(kf::member(proposed.json(), "questionError").is_null()) << "never both";
  const json::Value p = kf::member(proposed.json(), "automation");
  EXPECT_EQ(json::write(kf::member(p, "enabled")), "false");
  EXPECT_EQ(kf::str(p, "createdBy"), "agent:g1");
  EXPECT_EQ(kf::member(p, "file").is_null(), true) << "an agent is never told the file";
  // The card is asked by the request's actor, for the agent that proposed.
  const kf::Answer card =
      s.call("GET", "/api/projects/p1/questions/" + kf::str(kf::member(proposed.json(), "question"), "id"));
  ASSERT_EQ(card.status, 200u) << card.body;
  const json::Value asked = kf::member(card.json(), "question");
  EXPECT_EQ(kf::str(kf::member(asked, "askedBy"), "actor"), "agent:g1") << card.body;
  EXPECT_EQ(kf::str(kf::member(asked, "askedBy"), "agent"), "g1");
  // This "p2" is the question's priority and has nothing to do with the project p2 of this test.
  EXPECT_EQ(kf::str(asked, "priority"), "p2") << "an ordinary question";

  // An agent an automation's run started cannot propose one, whatever its projects.
  const std::string started = s.grant_token("g2", R"(["automations"])", R"(["p1"])");
  ASSERT_FALSE(started.empty());
  const fs::path grants = s.home.config() / "rez-platform/agent-grants.json";
  // Gives the grant an origin by editing the stored file. The search text has a space after the
  // colon, so it depends on how that file is laid out; the assertion on the position reports it if
  // the layout changes. Inserting before the agent key puts the origin into g2's own object.
  std::string file = rez::testing::read_file(grants);
  const auto at = file.find("\"agent\": \"g2\"");
  ASSERT_NE(at, std::string::npos) << file;
  file.insert(at, "\"origin\": \"automation:auto_abcdefgh\", ");
  rez::testing::write_file(grants, file);
  // fs::permissions replaces the whole mode by default, so the rewritten grants file ends up
  // readable and writable by its owner and closed to everybody else.
  fs::permissions(grants, fs::perms::owner_read | fs::perms::owner_write);
  // The service is not restarted after the edit, so this request also shows that a changed grant
  // takes effect while it runs.
  const kf::Answer by_run = kf::call_as(s.port, started, "POST", "/api/automations", p1_doc());
  EXPECT_EQ(by_run.status, 403u) << by_run.body;
  EXPECT_EQ(kf::str(by_run.json(), "code"), "automation_origin");
  EXPECT_EQ(kf::str(by_run.json(), "error"),
            "this agent was started by automation:auto_abcdefgh; an automation cannot make or widen automations");

  const kf::Answer elsewhere = kf::call_as(s.port, g, "GET", "/api/automations/" + p2_id);
  // An automation outside the grant's projects gets the 404 of one that does not exist, not a 403,
  // which would tell the agent that the id is in use.
  EXPECT_EQ(elsewhere.status, 404u);
  EXPECT_EQ(kf::str(elsewhere.json(), "error"), "no such automation: " + p2_id);
  const kf::Answer list = kf::call_as(s.port, g, "GET", "/api/automations");
  ASSERT_EQ(list.status, 200u) << list.body;
  EXPECT_FALSE(listed(list, p2_id));
  EXPECT_TRUE(listed(list, kf::str(p, "id"))) << list.body;

  // The owner's answer in the Inbox switches the proposal on, which
  // approves it on this machine; an agent's answer does not count.
  const std::string question = kf::str(kf::member(proposed.json(), "question"), "id");
  const std::string proposal_id = kf::str(p, "id");
  const kf::Answer by_agent = kf::call_as(s.port, g, "POST", "/api/projects/p1/questions/" + question + "/answer",
                                          R"({"optionIds":["enable"]})");
  // Just the fact of a refusal is asserted here; the proof that nothing changed is that the owner
  // can still give the same answer next.
  EXPECT_NE(by_agent.status, 200u) << "an automation proposal is the owner's to answer: " << by_agent.body;
  // The same question, option and body as the agent's attempt, this time through the owner's call
  // with "ui". The result is an optional, so it is tested for a value before its status is read.
  auto answered = kf::call(s.port, "POST", "/api/projects/p1/questions/" + question + "/answer",
                           R"({"optionIds":["enable"]})", "ui");
  ASSERT_TRUE(answered && answered->status == 200) << (answered ? answered->body : "");
  // The answer request may return before the automation is switched on, so the state is polled for
  // up to 15 seconds and not read once.
  const json::Value on = s.poll(
      "/api/automations/" + proposal_id,
      [](const json::Value& v) { return kf::str(kf::member(v, "automation"), "state") == "enabled"; },
      std::chrono::seconds(15));
  EXPECT_EQ(json::write(kf::member(kf::member(on, "automation"), "heldHere")), "false") << json::write(on);
  // The link to the card stays on the automation after the decision, with the chosen option beside
  // it, so a reader can trace who enabled it back to the question.
  const json::Value& link = kf::member(kf::member(on, "automation"), "proposal");
  EXPECT_EQ(kf::str(link, "question"), question) << json::write(on);
  EXPECT_EQ(kf::str(link, "answer"), "enable");

  const std::string owner_only =
      "only the owner can change an automation; an agent can propose one (it is stored disabled until the owner "
      "enables it)";
  // Two callers that are not the owner meet the same refusal: the agent, even for the proposal it
  // made itself, and the terminal credential, although its reach is as wide as the owner's.
  for (const std::string& who : {g, s.terminal_credential()}) {
    const kf::Answer put = kf::call_as(s.port, who, "PUT", "/api/automations/" + kf::str(p, "id"), p1_doc("Mine"));
    EXPECT_EQ(put.status, 403u) << put.body;
    EXPECT_EQ(kf::str(put.json(), "code"), "owner_only") << put.body;
    EXPECT_EQ(kf::str(put.json(), "error"), owner_only);
  }
}

TEST(AutomationRoutesOnKivd, ValidationAndCapabilities) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy);
  // Validation stores nothing and answers 200 for good and bad documents alike; the verdict is in
  // ok and problems. A client that looks at the status alone would take a faulty document for a
  // good one.
  const kf::Answer ok = s.call("POST", "/api/automations/validate", R"({"document":)" + p1_doc() + "}");
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(json::write(kf::member(ok.json(), "ok")), "true") << ok.body;
  EXPECT_EQ(json::write(kf::member(ok.json(), "problems")), "[]");
  const kf::Answer bad = s.call("POST", "/api/automations/validate",
                                R"({"document":{"name":"n","scope":{"project":null},"trigger":{"kind":"telepathy"},"action":{"kind":"agent","prompt":"p"}}})");
  ASSERT_EQ(bad.status, 200u) << bad.body;
  EXPECT_EQ(json::write(kf::member(bad.json(), "ok")), "false");
  // The path names the nested field with dots. at(0) throws on an empty list, so a missing problem
  // fails the test instead of reading past the end.
  EXPECT_EQ(kf::str(kf::member(bad.json(), "problems").as_array().at(0), "path"), "trigger.kind") << bad.body;

  // With an id it is judged as an edit: what the store writes may be missing.
  const kf::Answer edit = s.call("POST", "/api/automations/validate",
                                 R"({"document":{"id":"auto_abcdefgh","name":"n","scope":{"project":null},)"
                                 R"("trigger":{"kind":"manual"},"action":{"kind":"agent","prompt":"p"}}})");
  // No automation with this id exists in this fresh home, so the id is checked for its form and
  // not looked up. Its presence is what selects the rules for an edit; the POST that creates one
  // refuses an id outright.
  EXPECT_EQ(json::write(kf::member(edit.json(), "ok")), "true") << edit.body;
  const kf::Answer bad_id = s.call("POST", "/api/automations/validate",
                                   R"({"document":{"id":"Nightly","name":"n","scope":{"project":null},)"
                                   R"("trigger":{"kind":"manual"},"action":{"kind":"agent","prompt":"p"}}})");
  EXPECT_EQ(json::write(kf::member(bad_id.json(), "problems")),
            R"([{"path":"id","message":"must look like auto_7k2m9x (auto_ and 6 to 12 lowercase letters or digits), got \"Nightly\""}])");

  const kf::Answer berlin = s.call(
      "POST", "/api/automations/validate",
      R"({"document":{"name":"n","scope":{"project":null},"trigger":{"kind":"schedule","cron":"0 2 * * *","timezone":"Europe/Berlin"},)"
      R"("action":{"kind":"agent","prompt":"p"}}})");
  ASSERT_EQ(berlin.status, 200u) << berlin.body;
  EXPECT_EQ(json::write(kf::member(berlin.json(), "ok")), "true") << berlin.body;
  // A schedule that is valid also gets its next five times, so a person can check it before
  // saving.
  EXPECT_EQ(kf::member(berlin.json(), "nextRuns").as_array().size(), 5u) << berlin.body;
  EXPECT_EQ(kf::str(berlin.json(), "summary"), "Every day at 02:00, ask an agent: p.") << berlin.body;
  // The hour in the text is the one in the schedule's own time zone, as written in the cron fields
  // (minute 0, hour 2), and is not converted. In UTC the same moment is 01:00 in winter and 00:00
  // in summer.
  EXPECT_EQ(kf::str(berlin.json(), "triggerText"), "every day at 02:00");
  const kf::Answer nine = s.call("POST", "/api/automations/validate",
                                 R"({"document":{"name":"n","scope":{"project":null},"trigger":{"kind":"schedule","every":"9s"},)"
                                 R"("action":{"kind":"agent","prompt":"p"}}})");
  EXPECT_EQ(json::write(kf::member(nine.json(), "ok")), "false") << nine.body;
  // The lower limit is 10 seconds and it is compared as a duration, so 9s fails by one second; the
  // message repeats the value as it was typed.
  EXPECT_EQ(json::write(kf::member(nine.json(), "problems")),
            R"([{"path":"trigger.every","message":"at least 10 seconds; 9s is shorter"}])");

  const kf::Answer caps = s.call("GET", "/api/automations/capabilities");
  ASSERT_EQ(caps.status, 200u) << caps.body;
  const json::Value body = caps.json();
  std::vector<std::string> keys;
  for (const auto& [k, _] : body.as_object()) keys.push_back(k);
  // The comparison includes the order. It is not alphabetical, so the parsed object has to keep
  // its keys in the order in which the service wrote them.
  EXPECT_EQ(keys, (std::vector<std::string>{"triggers", "actions", "engine", "signedIn"}));
  const json::Value& t = kf::member(body, "triggers");
  EXPECT_EQ(json::write(kf::member(t, "manual")), R"({"available":true,"reason":null})");
  // The trigger kinds the running service registers.
  for (std::string_view kind : {"webhook", "log", "git"})
    EXPECT_EQ(json::write(kf::member(t, kind)), R"({"available":true,"reason":null})") << kind;
  // Events are one trigger kind with several sources, so availability is reported one level deeper
  // here than for kinds such as webhook.
  for (std::string_view source : {"bus", "artifacts", "deploy", "pipeline", "n8n"})
    EXPECT_EQ(json::write(kf::member(kf::member(kf::member(t, "event"), "sources"), source)),
              R"({"available":true,"reason":null})")
        << source;
  // So are the actions of every kind.
  for (const char* kind : {"workflow", "loop", "n8n", "script", "agent"})
    EXPECT_EQ(json::write(kf::member(kf::member(body, "actions"), kind)), R"({"available":true,"reason":null})") << kind;
  // The engine runs, and the script action is registered with it.
  EXPECT_EQ(json::write(kf::member(t, "schedule")), R"({"available":true,"reason":null})");
  EXPECT_EQ(json::write(kf::member(kf::member(body, "actions"), "script")), R"({"available":true,"reason":null})");
  // The engine is described by its own object beside the kinds, so that a client can tell a
  // stopped engine from a kind that is unavailable.
  EXPECT_EQ(json::write(kf::member(kf::member(body, "engine"), "running")), "true");
}

namespace {

// The scripts the run tests share. In hello, ${NAME:-none} prints none for a variable that is
// unset or empty, which makes a variable that must not reach the script visible in the output.
// slow and slow2 start one sleep in the background and one in the foreground, so ending the shell
// alone would leave processes behind.
const std::string kRunScripts =
    R"({"scripts":[)"
    R"({"id":"hello","command":"echo id=$REZ_AUTOMATION_ID p=$REZ_PARAM_WHO tok=${MACHINE_TOKEN:-none} pay=${REZ_TRIGGER_PAYLOAD:-none}"},)"
    R"({"id":"boom","command":"echo boom; exit 3"},)"
    R"({"id":"slow","command":"sleep 310 & sleep 311"},)"
    // The cancel's own: the restart test ends every "sleep 31[01]" on the
    // machine, which must not end this one's script under it.
    R"({"id":"slow2","command":"sleep 312 & sleep 313"}]})";

// Like p1_doc, but with the script to choose and a declared text parameter, who, which hello
// prints as p=. Both arguments are pasted in unescaped. The word "action" in quotes occurs once,
// and the restart test relies on that to insert a guard in front of it.
std::string manual(const std::string& script, const std::string& name = "Hello") {
  return R"({"name":")" + name + R"(","scope":{"project":"p1"},"trigger":{"kind":"manual"},)"
         R"("params":[{"name":"who","type":"text"}],"action":{"kind":"script","script":")" +
         script + R"("}})";
}

// Makes an automation as the owner and gives its id. EXPECT is used because gtest's ASSERT macros
// need a function that returns void; after a failed create the test goes on, and the requests that
// use the id fail in turn.
std::string made_id(const kf::Served& s, const std::string& doc) {
  const kf::Answer a = s.call("POST", "/api/automations", doc);
  EXPECT_EQ(a.status, 200u) << a.body;
  return kf::str(kf::member(a.json(), "automation"), "id");
}

// Polls for at most 20 seconds until the run has left the three statuses of an unfinished one.
// Another status ends the wait whether the run went well or not, so the caller has to check which
// one it got.
json::Value run_until_over(const kf::Served& s, const std::string& run_id) {
  const json::Value got = s.poll(
      "/api/automations/runs/" + run_id,
      [](const json::Value& v) {
        const std::string st = kf::str(kf::member(v, "run"), "status");
        return st != "queued" && st != "running" && st != "waiting";
      },
      std::chrono::seconds(20));
  return kf::member(got, "run");
}

}  // namespace

// A script action that names a declared check runs it as a check run of
// the project: the run links it, and the project's check runs list it.
TEST(AutomationRoutesOnKivd, ADeclaredCheckRunsAsTheProjectsCheckRun) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const fs::path repo = kf::new_repo(s.home.root() / "p1/repo");
  // Three layers are set up from the bottom: the repository declares the script, the project's
  // process names a check that points to it, and the automation names the check and not the
  // script. Each later one refers to the one before.
  rez::testing::write_file(repo / ".rez/run.json",
                           R"({"scripts":[{"id":"unit","command":"echo unit id=$REZ_AUTOMATION_ID tok=${MACHINE_TOKEN:-none}"}]})");
  const kf::Answer put = s.call("PUT", "/api/projects/p1/process",
                                R"({"process":{"profile":"p","stages":[{"id":"s1","label":"One"}],"checks":{"unit":{"script":"unit"}}}})");
  ASSERT_EQ(put.status, 200u) << put.body;
  const std::string id = made_id(s, R"({"name":"Unit","scope":{"project":"p1"},"trigger":{"kind":"manual"},)"
                                    R"("action":{"kind":"script","check":"unit"}})");
  const kf::Answer run = s.call("POST", "/api/automations/" + id + "/run", "");
  ASSERT_EQ(run.status, 200u) << run.body;
  const json::Value over = run_until_over(s, kf::str(kf::member(run.json(), "run"), "id"));
  EXPECT_EQ(kf::str(over, "status"), "succeeded") << json::write(over);
  // The script's output comes back as evidence, one array element for its one line. The id shows
  // that the automation's variable reaches a check as well, and tok=none that the service's token
  // does not.
  EXPECT_EQ(json::write(kf::member(over, "evidence")), R"(["unit id=)" + id + R"( tok=none"])");
  // The run points at the check run by check name and number. It is the first one in this fresh
  // project, so it must be chk_001, the same id the project's list gives below.
  EXPECT_NE(json::write(over).find("unit/chk_001"), std::string::npos) << json::write(over);
  const kf::Answer checks = s.call("GET", "/api/projects/p1/check-runs");
  ASSERT_EQ(checks.status, 200u) << checks.body;
  // Kept in a variable because the reference taken next points into it; a reference into the
  // temporary that checks.json() returns would dangle after the statement. Inside this test the
  // name hides the helper listed().
  const json::Value listed = checks.json();
  const json::Value& last = kf::member(kf::member(kf::member(listed, "checks"), "unit"), "last");
  EXPECT_EQ(kf::str(last, "id"), "chk_001") << checks.body;
  EXPECT_EQ(kf::member(last, "exitCode"), json::Value(std::int64_t{0})) << checks.body;
}

TEST(AutomationRoutesOnKivd, RunByHandRecordedAndCancelled) {
  // The service itself starts with a payload variable in its environment. A run without a payload
  // must still print pay=none, so what the service inherited is not handed down to a script as
  // though a trigger had sent it.
  kf::Served s({{"REZ_KEYCHAIN", "memory"}, {"REZ_TRIGGER_PAYLOAD", "/etc/passwd"}});
  ASSERT_TRUE(s.healthy);
  const fs::path repo = kf::new_repo(s.home.root() / "p1/repo");
  rez::testing::write_file(repo / ".rez/run.json", kRunScripts);

  const std::string hello = made_id(s, manual("custom:.:hello"));
  const kf::Answer run = s.call("POST", "/api/automations/" + hello + "/run", R"({"params":{"who":"ada"}})");
  ASSERT_EQ(run.status, 200u) << run.body;
  const std::string run_id = kf::str(kf::member(run.json(), "run"), "id");
  EXPECT_TRUE(std::regex_match(run_id, std::regex("^run_[0-9a-f]{12}$"))) << run_id;
  const json::Value over = run_until_over(s, run_id);
  EXPECT_EQ(kf::str(over, "status"), "succeeded") << json::write(over);
  // One line that shows four things: the automation's id, the parameter from the request body
  // (ada), no token and no payload.
  EXPECT_EQ(json::write(kf::member(over, "evidence")),
            R"([")" + std::string("id=") + hello + R"( p=ada tok=none pay=none"])");
  EXPECT_EQ(kf::str(kf::member(over, "trigger"), "by"), "owner");

  // The body's refusals.
  struct Refused {
    // A request body, the code expected for it, and a part of the message, since the full wording
    // lists more than this test cares about.
    std::string body;
    std::string code, error_part;
  } refused[] = {
      {R"({"params":{"nope":1}})", "invalid", "params.nope: "},
      {R"({"params":{},"extra":1})", "invalid", "the body must be {"},
      {R"({"payload":")" + std::string(65535, 'x') + "\"}", "invalid", "payload: at most 64 KB"},
  };
  // The last body is one byte over the limit. The size is that of the payload as JSON, quotes
  // included: 65535 letters and 2 quotes make 65537 bytes, against 64 * 1024 = 65536. The messages
  // are cut to 200 characters so that a failure does not print the whole payload.
  for (const auto& r : refused) {
    const kf::Answer a = s.call("POST", "/api/automations/" + hello + "/run", r.body);
    EXPECT_EQ(a.status, 400u) << a.body.substr(0, 200);
    EXPECT_EQ(kf::str(a.json(), "code"), r.code);
    EXPECT_NE(kf::str(a.json(), "error").find(r.error_part), std::string::npos) << a.body.substr(0, 200);
  }
  // The other side of the limit: 65534 letters and 2 quotes are exactly 65536 bytes. It is waited
  // for below, so hello has two finished runs when they are listed.
  const kf::Answer exact = s.call("POST", "/api/automations/" + hello + "/run",
                                  R"({"payload":")" + std::string(65534, 'x') + "\"}");
  EXPECT_EQ(exact.status, 200u) << "a payload of exactly 64 KB as JSON is taken";
  (void)run_until_over(s, kf::str(kf::member(exact.json(), "run"), "id"));

  // A failing run, and the runs listed newest first.
  const std::string boom = made_id(s, manual("custom:.:boom", "Boom"));
  // A body of blanks and a newline counts as no body, just as the empty text does further down,
  // and starts the run without parameters.
  const kf::Answer b = s.call("POST", "/api/automations/" + boom + "/run", "  \n");
  ASSERT_EQ(b.status, 200u) << b.body;
  const json::Value failed = run_until_over(s, kf::str(kf::member(b.json(), "run"), "id"));
  EXPECT_EQ(kf::str(failed, "status"), "failed");
  EXPECT_EQ(kf::str(failed, "error"), "script custom:.:boom exited with code 3");
  const kf::Answer runs = s.call("GET", "/api/automations/" + hello + "/runs?limit=1");
  ASSERT_EQ(runs.status, 200u) << runs.body;
  // hello has run twice by now, so a page of one leaves a rest, and the cursor has to be a text
  // and not null.
  EXPECT_EQ(kf::member(runs.json(), "runs").as_array().size(), 1u);
  EXPECT_TRUE(kf::member(runs.json(), "nextCursor").is_string()) << runs.body;
  const json::Value view = kf::member(s.call("GET", "/api/automations/" + boom).json(), "automation");
  // The automation's own view carries the count of failures in a row and its last run, so a list
  // can show both without reading the ledger. One failed run gives a streak of 1.
  EXPECT_EQ(kf::num(view, "failureStreak"), 1);
  EXPECT_EQ(kf::str(kf::member(view, "lastRun"), "status"), "failed");

  // A slow one cancelled: its whole process group goes.
  const std::string slow = made_id(s, manual("custom:.:slow2", "Slow"));
  const kf::Answer sl = s.call("POST", "/api/automations/" + slow + "/run", "");
  ASSERT_EQ(sl.status, 200u) << sl.body;
  // Cancelled once its script is running (a loaded machine may take a while
  // to start it), and a moment after, so its sleeps are there to end.
  const json::Value going = s.poll(
      "/api/automations/runs/" + kf::str(kf::member(sl.json(), "run"), "id"),
      [](const json::Value& v) { return kf::str(kf::member(v, "run"), "status") == "running"; },
      std::chrono::seconds(20));
  ASSERT_EQ(kf::str(kf::member(going, "run"), "status"), "running") << json::write(going);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const kf::Answer cancelled = s.call("POST", "/api/automations/" + slow + "/cancel", "");
  ASSERT_EQ(cancelled.status, 200u) << cancelled.body;
  // The cancel is addressed to the automation and not to the run; the answer holds the run it
  // ended, already in its final status.
  EXPECT_EQ(kf::str(kf::member(cancelled.json(), "run"), "status"), "cancelled") << cancelled.body;
  // pgrep exits with 1 when nothing matches. The brackets around the s keep the search from
  // finding itself: the shell's command line contains "[s]leep", which the pattern, meaning plain
  // "sleep", does not match.
  EXPECT_EQ(rez::testing::run_shell("pgrep -f '[s]leep 31[23]'").code, 1) << "no process of the script's group is left";
  // With nothing left to cancel the request still succeeds and gives a null run, so repeating a
  // cancel does no harm.
  EXPECT_EQ(s.call("POST", "/api/automations/" + slow + "/cancel", "").body, R"({"run":null})");

  // Removing keeps the runs, labelled deleted.
  ASSERT_EQ(s.call("DELETE", "/api/automations/" + boom).status, 200u);
  // The automation is gone, so its runs are asked for through the ledger with the id as a filter.
  // boom ran once, which makes one row.
  const kf::Answer kept = s.call("GET", "/api/automations/runs?automation=" + boom);
  ASSERT_EQ(kept.status, 200u) << kept.body;
  ASSERT_EQ(kf::member(kept.json(), "runs").as_array().size(), 1u);
  EXPECT_EQ(json::write(kf::member(kf::member(kept.json(), "runs").as_array()[0], "deleted")), "true");
}

TEST(AutomationRoutesOnKivd, AKillLeavesRunsInterruptedAfterTheRestart) {
  // The home is made apart from the service because two processes in turn use it: what the first
  // leaves on disk is what the second has to make sense of. Port 0 lets the system pick a free
  // port, so it is read back after both starts.
  kf::Home home;
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  const fs::path repo = kf::new_repo(home.root() / "p1/repo");
  rez::testing::write_file(repo / ".rez/run.json", kRunScripts);
  {
    kf::Child k(home, args, {{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"}});
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info);
    const std::uint16_t port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port));
    // Puts a guard in front of the action so that a second run waits in the queue while the first
    // is going.
    const std::string queued_doc = rez::testing::replace_all(manual("custom:.:slow", "Queued"), R"("action")",
                                                             R"("guard":{"concurrency":"queue"},"action")");
    // Three automations give four unfinished runs: one each for One and Two, and for the third a
    // running one and a queued one behind it. The rows and the log line after the restart are
    // checked against this 4.
    for (const std::string& doc : {manual("custom:.:slow", "One"), manual("custom:.:slow", "Two"), queued_doc}) {
      auto made = kf::call(port, "POST", "/api/automations", doc);
      ASSERT_TRUE(made && made->status == 200) << (made ? made->body : "");
      const std::string id = kf::str(kf::member(made->json(), "automation"), "id");
      auto ran = kf::call(port, "POST", "/api/automations/" + id + "/run", "");
      ASSERT_TRUE(ran && ran->status == 200) << (ran ? ran->body : "");
      if (doc == queued_doc) {
        auto queued = kf::call(port, "POST", "/api/automations/" + id + "/run", "");
        ASSERT_TRUE(queued && queued->status == 200);
        EXPECT_EQ(kf::str(kf::member(queued->json(), "run"), "status"), "queued") << queued->body;
      }
    }
    // SIGKILL cannot be caught, so the service has no chance to record how its runs ended. The
    // exit code of such a death is 128 plus the signal's number, 137.
    k.signal(SIGKILL);
    EXPECT_EQ(k.wait(), 128 + SIGKILL);
  }
  // The scripts' groups outlive a killed service; they are ended here.
  (void)rez::testing::run_shell("pkill -f '[s]leep 31[01]'");
  kf::Child again(home, args, {{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"}});
  const std::uint16_t port = healthy_port(home, again);
  ASSERT_NE(port, 0);
  std::optional<kf::Answer> runs;
  // Tries for at least 10 seconds, as the runs may be marked after the service already answers.
  // The loop stops at four or more and the check after it asks for exactly four, so surplus rows
  // fail too.
  for (int i = 0; i < 100; ++i) {
    runs = kf::call(port, "GET", "/api/automations/runs?status=interrupted");
    if (runs && runs->status == 200 && kf::member(runs->json(), "runs").as_array().size() >= 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(runs);
  const json::Value listed_runs = runs->json();
  const auto& rows = kf::member(listed_runs, "runs").as_array();
  EXPECT_EQ(rows.size(), 4u) << runs->body;
  for (const auto& r : rows)
    EXPECT_EQ(kf::str(r, "summary"), "REZ stopped while this was running, so how it ended is not known.");
  // The log counts the queued run with the running ones, although its script had not started.
  auto logs = kf::call(port, "GET", "/api/logs?limit=2000");
  ASSERT_TRUE(logs);
  EXPECT_NE(logs->body.find("4 run(s) were left going when REZ stopped; they are marked interrupted"), std::string::npos);
}

// Time the service was down is reported once as missed runs, with one
// catch-up run: the heartbeat row is moved ten minutes back while the
// service is stopped.
TEST(AutomationRoutesOnKivd, DownTimeIsMissedOnceWithOneCatchUp) {
  kf::Home home;
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  const std::map<std::string, std::string> env = {{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"}};
  // Due once a minute, with one catch-up wanted after a gap. The 30 minutes of grace exceed the
  // ten minutes of down time set below, so the gap is recent enough to be made up for.
  rez::testing::write_file(
      home.config() / "rez-zevireru/automations/auto_minute01.json",
      R"({"version":1,"id":"auto_minute01","name":"Minutely","scope":{"project":null},"enabled":true,)"
      R"("trigger":{"kind":"schedule","cron":"* * * * *","timezone":"UTC","missed":"run_once","graceMinutes":30},)"
      R"("action":{"kind":"n8n","workflowId":"w1"},"createdBy":"owner",)"
      R"("createdAt":"2020-01-01T00:00:00.000Z","updatedAt":"2020-01-01T00:00:00.000Z"})");
  const fs::path db = home.root() / ".rez/rez.sqlite";
  // Gives the port of a start that came up healthy, and 0 both when the service wrote no info and
  // when it did not become healthy.
  auto started = [&](kf::Child& k) -> std::uint16_t {
    auto info = kf::wait_info_of(home.data(), k.pid());
    if (!info) return 0;
    const std::uint16_t port = kf::port_of(*info);
    return kf::wait_healthy(port) ? port : 0;
  };
  {
    kf::Child k(home, args, env);
    ASSERT_NE(started(k), 0u);
    // The first tick beats.
    for (int i = 0; i < 200 && !fs::exists(db); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Looks into the database from outside with the sqlite3 tool, whose output ends in a newline,
    // hence the comparison with "1\n". The file is waited for first, as there is no table to count
    // before it exists. Stopping the service before this row is there would leave nothing to move
    // back.
    const auto beat = [&] {
      return rez::testing::run_shell("sqlite3 '" + db.string() + "' 'SELECT count(*) FROM automation_engine'").out;
    };
    for (int i = 0; i < 200 && beat() != "1\n"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(beat(), "1\n");
    // An orderly stop this time, with exit code 0: the test is about time that passed while the
    // service was down and not about a crash.
    k.signal(SIGTERM);
    EXPECT_EQ(k.wait(), 0);
  }
  // Milliseconds since 1970, ten minutes before now. The update has no WHERE because the table was
  // just seen to hold one row, and it is done between the two services since a running one could
  // write a fresh time over it.
  const auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch() - std::chrono::minutes(10))
                       .count();
  ASSERT_EQ(rez::testing::run_shell("sqlite3 '" + db.string() + "' 'UPDATE automation_engine SET alive_ms = " +
                                    std::to_string(ago) + "'")
                .code,
            0);
  kf::Child again(home, args, env);
  const std::uint16_t port = healthy_port(home, again);
  ASSERT_NE(port, 0u);
  // The query is appended to one that already has a limit, so it has to be empty or start with
  // "&". A failed request gives an empty array, which the polling below treats as not there yet.
  auto rows = [&](std::string_view query) {
    auto a = kf::call(port, "GET", "/api/automations/auto_minute01/runs?limit=100" + std::string(query));
    return a && a->status == 200 ? kf::member(a->json(), "runs").as_array() : json::Array{};
  };
  // Runs can be skipped for other reasons, so the status filter alone is not enough and the reason
  // is compared as well.
  auto missed = [&] {
    json::Array out;
    for (auto& r : rows("&status=skipped"))
      if (kf::member(r, "reason") == json::Value("missed")) out.push_back(r);
    return out;
  };
  // A catch-up run is known by catchUp being true in its payload, whatever its status, so it
  // counts even if its action fails. The ordinary runs that fall due while the test waits lack the
  // mark and do not disturb the count.
  auto catch_up = [&] {
    std::size_t n = 0;
    for (const auto& r : rows(""))
      if (const json::Value* p = r.find("payload"); p && p->is_object() && p->find("catchUp") &&
                                                   *p->find("catchUp") == json::Value(true))
        ++n;
    return n;
  };
  // Waits up to about 15 seconds until both are there, since the missed row and the catch-up run
  // may not appear at the same moment.
  for (int i = 0; i < 150 && (missed().empty() || catch_up() == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const json::Array first = missed();
  // A schedule due once a minute misses about ten times in ten minutes; they are told in a single
  // row, not ten.
  ASSERT_EQ(first.size(), 1u);
  const std::string summary = kf::str(first[0], "summary");
  EXPECT_TRUE(summary.starts_with("REZ was not running for ")) << summary;
  EXPECT_TRUE(summary.ends_with("One catch-up run follows.")) << summary;
  EXPECT_EQ(catch_up(), 1u);
  // The ticks after report nothing more.
  std::this_thread::sleep_for(std::chrono::seconds(11));
  EXPECT_EQ(missed().size(), 1u);
  EXPECT_EQ(catch_up(), 1u);
}

// Three failures in a row ask the owner in the project's Inbox whether to
// pause the automation; the answer pause switches it off.
TEST(AutomationRoutesOnKivd, FailingThreeTimesAsksToPause) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy);
  // The project is registered here because the question about pausing belongs to it and is read
  // from its questions.
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  const fs::path repo = kf::new_repo(s.home.root() / "p1/repo");
  rez::testing::write_file(repo / ".rez/run.json", kRunScripts);
  const std::string boom = made_id(s, manual("custom:.:boom", "Boom"));
  // Each run is waited for before the next one starts, so the three failures are separate and
  // follow one another, which is what the streak counts.
  for (int i = 0; i < 3; ++i) {
    const kf::Answer b = s.call("POST", "/api/automations/" + boom + "/run", "");
    ASSERT_EQ(b.status, 200u) << b.body;
    EXPECT_EQ(kf::str(run_until_over(s, kf::str(kf::member(b.json(), "run"), "id")), "status"), "failed");
  }
  // The exact title, with the automation's name in it, is the sole way this test finds the card,
  // since no answer to a request names the question's id.
  const std::string title = R"(Pause "Boom"? It has failed 3 times in a row.)";
  std::string question;
  std::string options;
  for (int i = 0; i < 100 && question.empty(); ++i) {
    const json::Value listed = s.call("GET", "/api/projects/p1/questions?status=all").json();
    const json::Value& all = kf::member(listed, "questions");
    if (all.is_array())
      for (const auto& q : all.as_array())
        if (kf::str(q, "title") == title) {
          question = kf::str(q, "id");
          // Collects the option ids in order with a blank after each one. A second card with the
          // same title in the list would add its options too and break the comparison with "pause
          // keep ".
          for (const auto& o : kf::member(q, "options").as_array()) options += kf::str(o, "id") + " ";
        }
    if (question.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(question.empty()) << s.call("GET", "/api/projects/p1/questions?status=all").body;
  EXPECT_EQ(options, "pause keep ");
  auto answered = kf::call(s.port, "POST", "/api/projects/p1/questions/" + question + "/answer",
                           R"({"optionIds":["pause"]})", "ui");
  ASSERT_TRUE(answered && answered->status == 200) << (answered ? answered->body : "");
  const json::Value paused = s.poll(
      "/api/automations/" + boom,
      [](const json::Value& v) { return kf::str(kf::member(v, "automation"), "state") == "paused"; },
      std::chrono::seconds(15));
  // The answer changes the document's own enabled flag, so the pause is written down and is not
  // merely a state held in memory.
  EXPECT_EQ(json::write(kf::member(kf::member(paused, "automation"), "enabled")), "false") << json::write(paused);
}

// Twenty creates at once and twenty switch-and-replace pairs at once:
// distinct ids, every file whole, every answer 200 or 409.
TEST(AutomationRoutesOnKivd, ConcurrentWritesLoseNothing) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy);
  const fs::path repo = kf::new_repo(s.home.root() / "p1/repo");
  // All 20 places exist before the threads start and each thread writes to its own, so no lock is
  // needed; growing the vector from the threads would be a data race. A failed create leaves its
  // place empty.
  std::vector<std::string> ids(20);
  std::vector<std::thread> makers;
  for (int i = 0; i < 20; ++i)
    makers.emplace_back([&, i] {
      auto a = kf::call(s.port, "POST", "/api/automations", manual("custom:.:hello", "Made " + std::to_string(i)));
      if (a && a->status == 200) ids[i] = kf::str(kf::member(a->json(), "automation"), "id");
    });
  for (auto& t : makers) t.join();
  // Reading is fine now that the threads are joined. Twenty different values, none of them empty,
  // mean that twenty creates succeeded and no id was given twice.
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), 20u);
  EXPECT_FALSE(distinct.contains(""));

  std::atomic<int> odd{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 20; ++i)
    writers.emplace_back([&, i] {
      // Twenty writers share five automations, four on each, to make them collide: the first is
      // written by 0, 5, 10 and 15, which switch it off, on, off and on while also replacing it
      // under different names.
      const std::string id = ids[i % 5];
      auto on = kf::call(s.port, "POST", "/api/automations/" + id + "/enable", i % 2 ? R"({"enabled":true})" : R"({"enabled":false})");
      auto put = kf::call(s.port, "PUT", "/api/automations/" + id, manual("custom:.:hello", "Changed " + std::to_string(i)));
      // A request without an answer counts as odd as well. The counter is atomic because the
      // threads share it.
      for (const auto& a : {on, put})
        if (!a || (a->status != 200 && a->status != 409)) ++odd;
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(odd.load(), 0);
  std::size_t files = 0;
  // Counts what lies in the folder, so a partly written or temporary file left behind would raise
  // the number above 20 or fail to parse.
  for (const auto& f : fs::directory_iterator(repo / ".rez/automations")) {
    ++files;
    EXPECT_TRUE(json::parse(rez::testing::read_file(f.path()))) << f.path() << " is whole";
  }
  EXPECT_EQ(files, 20u);
  const kf::Answer all = s.call("GET", "/api/automations?state=broken");
  EXPECT_EQ(json::write(kf::member(all.json(), "automations")), "[]") << all.body;
}

// A proposal changed after its card was asked: the owner's Approve on the
// old card switches nothing on; the old card goes and a new one shows what
// the file says now. Its Approve then switches that document on.
TEST(AutomationRoutesOnKivd, ApproveOnACardOfAnEarlierVersionAsksAgain) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}});
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  kf::new_repo(s.home.root() / "p1/repo");
  const std::string g = s.grant_token("g1", R"(["automations"])", R"(["p1"])");
  ASSERT_FALSE(g.empty());
  const kf::Answer proposed = kf::call_as(s.port, g, "POST", "/api/automations", p1_doc());
  ASSERT_EQ(proposed.status, 200u) << proposed.body;
  const std::string first = kf::str(kf::member(proposed.json(), "question"), "id");
  const std::string id = kf::str(kf::member(proposed.json(), "automation"), "id");
  ASSERT_FALSE(first.empty()) << proposed.body;

  // The owner's change leaves the proposal switched off: editing a proposal is not the same as
  // approving it. It makes the first card outdated, since that card was asked about the name
  // Hello.
  const kf::Answer put = s.call("PUT", "/api/automations/" + id, p1_doc("Changed"));
  ASSERT_EQ(put.status, 200u) << put.body;
  EXPECT_EQ(json::write(kf::member(kf::member(put.json(), "automation"), "enabled")), "false");
  // An ASSERT that fails inside a lambda leaves the lambda and not the test, so the steps after a
  // failed answer would still run.
  auto answer = [&](const std::string& q) {
    auto a = kf::call(s.port, "POST", "/api/projects/p1/questions/" + q + "/answer", R"({"optionIds":["enable"]})", "ui");
    ASSERT_TRUE(a && a->status == 200) << (a ? a->body : "");
  };
  // The answer itself is accepted with 200; what must not follow is the automation being enabled,
  // which is checked once the new card is there.
  answer(first);
  // The card of what is there now, and the old one gone.
  std::string second;
  // The check fills in second as it goes and is done when both halves hold: the first card is
  // dismissed, and an open one has the new name in its title. Waiting for one half would let the
  // test go on in the middle of the exchange.
  const json::Value asked = s.poll(
      "/api/projects/p1/questions?status=all",
      [&](const json::Value& v) {
        const json::Value& all = kf::member(v, "questions");
        if (!all.is_array()) return false;
        bool old_gone = false;
        for (const auto& q : all.as_array()) {
          if (kf::str(q, "id") == first) old_gone = kf::str(q, "status") == "dismissed";
          if (kf::str(q, "title").starts_with("g1 proposes \"Changed\"") && kf::str(q, "status") == "open")
            second = kf::str(q, "id");
        }
        return old_gone && !second.empty();
      },
      std::chrono::seconds(20));
  ASSERT_FALSE(second.empty()) << json::write(asked);
  const json::Value off = s.call("GET", "/api/automations/" + id).json();
  EXPECT_EQ(json::write(kf::member(kf::member(off, "automation"), "enabled")), "false") << json::write(off);

  answer(second);
  const json::Value on = s.poll(
      "/api/automations/" + id,
      [](const json::Value& v) { return kf::str(kf::member(v, "automation"), "state") == "enabled"; },
      std::chrono::seconds(20));
  EXPECT_EQ(kf::str(kf::member(on, "automation"), "name"), "Changed") << json::write(on);
  // The link now names the second card, the one whose content the owner approved, and no longer
  // the first.
  EXPECT_EQ(kf::str(kf::member(kf::member(on, "automation"), "proposal"), "question"), second);
}

// A proposal stored while REZ was not running (a pull brought it, say) has
// no card: the first tick after the start asks the owner about it, once.
TEST(AutomationRoutesOnKivd, AStoredProposalWithoutACardIsAskedAtTheStart) {
  kf::Home home;
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  const std::map<std::string, std::string> env = {{"MACHINE_TOKEN", kf::kToken}, {"REZ_KEYCHAIN", "memory"}};
  const fs::path repo = kf::new_repo(home.root() / "p1/repo");
  {
    // The first service exists to register the project and is then stopped in an orderly way. The
    // document is written after that, so no running service sees it arrive and the next start has
    // to find it.
    kf::Child k(home, args, env);
    const std::uint16_t port = healthy_port(home, k);
    ASSERT_NE(port, 0);
    auto made = kf::call(port, "POST", "/api/projects", R"({"id":"p1","title":"P1"})");
    ASSERT_TRUE(made && made->status == 200) << (made ? made->body : "");
    k.signal(SIGINT);
    EXPECT_EQ(k.wait(), 0);
  }
  // A complete proposal as another machine would have stored it: disabled, with an agent as
  // creator and proposer. No grant g1 is made in this home, so the g1 in the card's title comes
  // from the document.
  rez::testing::write_file(
      repo / ".rez/automations/auto_pulled01.json",
      R"({"version":1,"id":"auto_pulled01","name":"Pulled","scope":{"project":"p1"},"enabled":false,)"
      R"("trigger":{"kind":"manual"},"action":{"kind":"script","script":"hello"},"createdBy":"agent:g1",)"
      R"("proposedBy":"agent:g1","createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"})");
  kf::Child again(home, args, env);
  const std::uint16_t port = healthy_port(home, again);
  ASSERT_NE(port, 0);
  std::vector<std::string> cards;
  // Asks for up to about 20 seconds and records the status of each matching card. The comparison
  // after the loop therefore wants exactly one card, and an open one.
  for (int i = 0; i < 200 && cards.empty(); ++i) {
    auto listed = kf::call(port, "GET", "/api/projects/p1/questions?status=all");
    if (listed && listed->status == 200)
      for (const auto& q : kf::member(listed->json(), "questions").as_array())
        if (kf::str(q, "title").starts_with("g1 proposes \"Pulled\"")) cards.push_back(kf::str(q, "status"));
    if (cards.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(cards, std::vector<std::string>{"open"});
  // Later ticks find the card and ask nothing more.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  auto listed = kf::call(port, "GET", "/api/projects/p1/questions?status=all");
  ASSERT_TRUE(listed);
  // Adding a bool adds 0 or 1. The list was asked for with status=all, so a card that had been
  // dismissed and asked anew would be counted too.
  std::size_t n = 0;
  for (const auto& q : kf::member(listed->json(), "questions").as_array())
    n += kf::str(q, "title").starts_with("g1 proposes \"Pulled\"");
  EXPECT_EQ(n, 1u) << listed->body;
}
