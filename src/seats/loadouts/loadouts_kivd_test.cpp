// The loadouts API on the real program: the built-ins listed, a save and a
// removal journaled, and an agent that gives no reason refused.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::loadouts {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

// Counts newline bytes, so a record counts once its line is ended. A missing file gives 0, and so
// does an empty path, which lets a caller take its starting count before the first save has made
// the journal.
std::size_t journal_lines(const fs::path& p) {
  if (!fs::exists(p)) return 0;
  const std::string t = testing::read_file(p);
  return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
}

// The steps share one running server and one journal, so their order matters. Against the starting
// count, the accepted writes add one line apiece: saving core makes 1, saving mine 2, removing
// mine 3, removing core 4. A step put in between shifts the later sums if it writes.
TEST(LoadoutsOnKivd, ListSaveRemoveAndTheAgentsReason) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  auto list = s.call("GET", "/api/ai/loadouts");
  ASSERT_EQ(list.status, 200u) << list.body;
  const json::Value listed = list.json();
  // The ids are joined in the order of the answer, each followed by a space, so the comparison
  // below pins the order as well as the set and its expected text ends in a space.
  std::string ids;
  for (const auto& e : kf::member(listed, "loadouts").as_array()) {
    ids += kf::str(e, "id") + " ";
    EXPECT_FALSE(kf::member(e, "stored").as_bool());
    EXPECT_TRUE(kf::member(e, "builtin").as_bool());
    // Every record holds its memory and isolation: a built-in's are none and lean.
    EXPECT_EQ(kf::str(e, "memory"), "none") << kf::str(e, "id");
    EXPECT_EQ(kf::str(e, "isolation"), "lean") << kf::str(e, "id");
  }
  EXPECT_EQ(ids, "builder core designer graphify orchestrator quick-runner reviewer ");
  EXPECT_EQ(json::write(kf::member(listed, "core")),
            R"(["rez-api","rez-agents","verify","knowledge-navigator","history-navigator"])");

  // The journal sits beside the workspace document.
  fs::path journal;
  // Either workspace document marks the folder. The path is built whether or not the journal
  // exists yet; if neither document is found it stays empty, which the check after the save
  // catches.
  for (const auto& e : fs::recursive_directory_iterator(s.home.dir.path()))
    if (e.path().filename() == "workspace.json" || e.path().filename() == "workspace.local.json")
      journal = e.path().parent_path() / "ai-loadouts-journal.jsonl";
  const std::size_t before = journal_lines(journal);
  const std::string body = R"({"loadout":{"label":"Mine","mcp":["rez"],"tier":"light"},"reason":"try"})";
  auto put = kf::call(s.port, "PUT", "/api/ai/loadouts/core", body, "ui");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200u) << put->body;
  const json::Value saved = put->json();
  EXPECT_TRUE(kf::member(saved, "ok").as_bool());
  const json::Value& change = kf::member(saved, "change");
  EXPECT_EQ(kf::str(change, "by"), "person:owner");
  EXPECT_EQ(kf::str(change, "loadout"), "core");
  EXPECT_EQ(kf::str(kf::member(change, "after"), "reason"), "try");
  // The exact text pins member order and what a save fills in. Skills, agents and plugins appear
  // as empty lists, and memory and isolation take their defaults. The built-in's own skills do not
  // return, because a save replaces the record whole.
  EXPECT_EQ(json::write(kf::member(change, "after")),
            R"({"label":"Mine","skills":[],"agents":[],"mcp":["rez"],"plugins":[],"memory":"none","isolation":"lean",)"
            R"("tier":"light","updatedBy":"person:owner","reason":"try"})");
  // Nothing was stored for core until now, so the state before the change is the built-in's
  // record.
  EXPECT_EQ(kf::str(kf::member(change, "before"), "label"), "Core");
  EXPECT_FALSE(journal.empty());
  EXPECT_EQ(journal_lines(journal), before + 1);
  const json::Value after = s.call("GET", "/api/ai/loadouts").json();
  for (const auto& e : kf::member(after, "loadouts").as_array())
    if (kf::str(e, "id") == "core") {
      EXPECT_TRUE(kf::member(e, "stored").as_bool());
      EXPECT_EQ(kf::str(e, "label"), "Mine");
    }

  // The reason here sits inside the loadout, not beside it as in the owner's save, and for an
  // agent that does not count: the answer is 400 and the journal keeps its length.
  auto agent = kf::request(s.port, "PUT", "/api/ai/loadouts/core", "127.0.0.1",
                           {{"x-rez-token", s.terminal_credential()}, {"x-rez-client", "mcp"}, {"x-rez-agent", "a1"}},
                           R"({"loadout":{"label":"Theirs","reason":"inside"}})");
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->status, 400u) << agent->body;
  EXPECT_EQ(kf::str(agent->json(), "error"), "an agent saving a loadout says why: give a reason");
  EXPECT_EQ(journal_lines(journal), before + 1);

  // An agent under a grant of the agents tool set saves with a reason, as itself.
  const std::string grant = s.grant_token("a1", R"(["agents"])");
  auto granted = kf::call_as(s.port, grant, "PUT", "/api/ai/loadouts/mine",
                             R"({"loadout":{"memory":"project","isolation":"none"},"reason":"  for the review  "})", "mcp");
  ASSERT_EQ(granted.status, 200u) << granted.body;
  const json::Value granted_answer = granted.json();
  const json::Value& by_agent = kf::member(granted_answer, "change");
  EXPECT_EQ(kf::str(by_agent, "by"), "agent:a1") << granted.body;
  // No built-in is called mine and none was stored, so there is no earlier record, unlike the
  // first save of core.
  EXPECT_EQ(json::write(kf::member(by_agent, "before")), "null");
  // The reason loses its outer spaces. Label, mcp and tier were not sent and are left out, not
  // written as null.
  EXPECT_EQ(json::write(kf::member(by_agent, "after")),
            R"({"skills":[],"agents":[],"plugins":[],"memory":"project","isolation":"none","updatedBy":"agent:a1",)"
            R"("reason":"for the review"})");
  EXPECT_EQ(journal_lines(journal), before + 2);
  EXPECT_EQ(kf::call_as(s.port, grant, "DELETE", "/api/ai/loadouts/mine", "", "mcp").status, 400u) << "no reason";
  EXPECT_EQ(kf::call_as(s.port, grant, "DELETE", "/api/ai/loadouts/mine?reason=done", "", "mcp").status, 200u);
  EXPECT_EQ(journal_lines(journal), before + 3);

  // The sentence lists the names that exist at this moment. The loadout mine has been removed by
  // now, so only the seven built-ins remain; run before that removal, the list would be longer.
  auto unknown = s.call("GET", "/api/ai/loadouts/nope");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(kf::str(unknown.json(), "error"),
            "loadout 'nope' is not one of: builder, core, designer, graphify, orchestrator, quick-runner, reviewer");
  // The %20 decodes to one space, and a blank project is answered as if none were named. A project
  // that is not known gives 400 instead.
  auto one = s.call("GET", "/api/ai/loadouts/core?project=%20");
  EXPECT_EQ(one.status, 200u) << one.body;
  EXPECT_EQ(kf::str(kf::member(one.json(), "loadout"), "label"), "Mine");
  EXPECT_EQ(s.call("GET", "/api/ai/loadouts/core?project=nope").status, 400u);
  // Removing core drops the stored record, and builtin tells the caller that the name lives on as
  // a built-in. The owner's client needs no reason here, while the agent's removal above did.
  auto removed = kf::call(s.port, "DELETE", "/api/ai/loadouts/core", "", "ui");
  EXPECT_EQ(removed->body, R"({"ok":true,"removed":true,"builtin":true})");
  auto gone = kf::call(s.port, "DELETE", "/api/ai/loadouts/nope", "", "ui");
  EXPECT_EQ(gone->status, 404u);
  EXPECT_EQ(kf::str(gone->json(), "error"), "no loadout 'nope'");
  EXPECT_EQ(journal_lines(journal), before + 4);
}

// The built-ins carry the base skills; a save that fails a field's check
// answers its sentence and leaves the workspace as it was.
TEST(LoadoutsOnKivd, BaseSkillsAndFieldRefusals) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  const json::Value listed = s.call("GET", "/api/ai/loadouts").json();
  // Kept without brackets so that the same text can be closed at once for core or continued with
  // builder's two further skills.
  const std::string base = R"("rez-api","rez-agents","verify","knowledge-navigator","history-navigator")";
  for (const auto& e : kf::member(listed, "loadouts").as_array()) {
    if (kf::str(e, "id") == "core") EXPECT_EQ(json::write(kf::member(e, "skills")), "[" + base + "]");
    if (kf::str(e, "id") == "builder")
      EXPECT_EQ(json::write(kf::member(e, "skills")), "[" + base + R"(,"search-first","change-impact"])");
  }
  // The whole configuration is kept as text, so the last check notices a change anywhere in it,
  // not just among the loadouts.
  const std::string before = s.call("GET", "/api/config").body;
  // The id dev1 is in the path alone, yet each sentence names it in its field path. In the second
  // body the \t is a JSON escape: the label reaches the check holding a real tab.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"loadout":{"label":"x","builtinTools":"Read,,Write"}})",
       "ai.loadouts.dev1.builtinTools: 'Read,,Write' is not 'default', empty or a comma list of tool names"},
      {R"({"loadout":{"label":"a\tb"}})", "ai.loadouts.dev1.label: plain text of at most 500 characters"},
      {R"({"loadout":{"tier":"nope"}})", "ai.loadouts.dev1.tier 'nope' is not a tier (heavy, light, medium)"},
  };
  for (const auto& [body, error] : cases) {
    auto put = kf::call(s.port, "PUT", "/api/ai/loadouts/dev1", body, "ui");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 400u) << put->body;
    EXPECT_EQ(kf::str(put->json(), "error"), error);
  }
  EXPECT_EQ(s.call("GET", "/api/config").body, before) << "nothing written";
}

}  // namespace
}  // namespace rez::loadouts
