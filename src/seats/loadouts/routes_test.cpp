// Saving and removing stored loadouts on a real projects root: the limit of
// 64 of the person's own, overrides of the built-ins, the journal beside the
// workspace document, and nothing written when the journal cannot be.
#include "seats/loadouts/routes.hpp"

#include "seats/agent_roles/agent_roles.hpp"
#include "seats/loadouts/apply.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/config/store.hpp"
#include "base/text/text.hpp"
#include "governance/toolsets/toolsets.hpp"

namespace rez::loadouts {
namespace {

namespace fs = std::filesystem;

// The text must be valid JSON that fits the Loadout record, since neither result is checked before
// it is dereferenced. Members the text leaves out take their defaults, so "{}" is a whole loadout.
Loadout record_loadouts_routes(std::string_view text) { return *json::from_value<Loadout>(*json::parse(text)); }

// A journal that does not exist counts as no lines, so a test can ask for emptiness before the
// first save.
std::vector<std::string> journal_loadouts_routes(const fs::path& root) {
  std::vector<std::string> lines;
  const fs::path p = journal_path(root);
  if (!fs::exists(p)) return lines;
  const std::string text = testing::read_file(p);
  // A line counts once its newline is there; a tail without one is left out. For "a\nb\n" the
  // finds stop at 1 and 3, giving "a" and "b", and the search from 4 ends the loop.
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  return lines;
}

// The journal line with its time taken out.
std::string without_at(const std::string& line) {
  // The time differs from run to run. The other members are copied in the order they were written,
  // so the result can be compared as exact text, member order included.
  json::Value v = *json::parse(line);
  json::Object out;
  for (const auto& [k, m] : v.as_object())
    if (k != "at") out.push_back(k, m);
  return json::write(json::Value(std::move(out)));
}

// Reads the workspace document through the config store instead of trusting the answer of save or
// remove, so the tests see what was really kept.
std::map<std::string, json::Value> stored_loadouts_routes(const fs::path& root) {
  return config::load_workspace(config::store_for(root))->ai.loadouts;
}

// Follows one root through a save and three removals; the journal grows by one line for each that
// succeeds, so the line counts and indexes below depend on this order.
TEST(LoadoutChanges, AnOverrideOfABuiltinIsJournaledAndItsRemovalBringsTheBuiltinBack) {
  testing::TempDir t;
  ASSERT_TRUE(journal_loadouts_routes(t.path()).empty());
  auto saved = save(t.path(), "builder", record_loadouts_routes(R"({"label":"Mine","tier":"light"})"), "person:owner");
  ASSERT_TRUE(saved) << saved.error().message;
  // Nothing was stored under this id yet, so the state before the change is the built-in record
  // that the override covers, not null.
  EXPECT_EQ(json::write(*saved->find("before")), json::write(json::to_value(builtin().at("builder"))));
  // Members that were not given are written with their defaults, but mcp and rezToolsets are left
  // out altogether.
  EXPECT_EQ(json::write(*saved->find("after")),
            R"({"label":"Mine","skills":[],"agents":[],"plugins":[],"memory":"none","isolation":"lean","tier":"light"})");
  EXPECT_EQ(stored_loadouts_routes(t.path()).size(), 1u);
  ASSERT_EQ(journal_loadouts_routes(t.path()).size(), 1u) << "the first save creates the journal";
  EXPECT_EQ(*json::parse(journal_loadouts_routes(t.path())[0]), *saved) << "the answer is the journaled line";

  auto removed = remove(t.path(), "builder", "person:owner", std::string("back to the shipped one"));
  ASSERT_TRUE(removed) << removed.error().message;
  // The two flags are independent: removed says that a stored record went, builtin that the id
  // still names a shipped loadout afterwards.
  EXPECT_EQ(json::write(*removed), R"({"ok":true,"removed":true,"builtin":true})");
  EXPECT_TRUE(stored_loadouts_routes(t.path()).empty());
  ASSERT_EQ(journal_loadouts_routes(t.path()).size(), 2u);
  // The journal holds the whole override that was removed, so its content can still be found there
  // after it has left the workspace document.
  EXPECT_EQ(without_at(journal_loadouts_routes(t.path())[1]),
            R"({"by":"person:owner","loadout":"builder","removed":{"label":"Mine","skills":[],"agents":[],"plugins":[],)"
            R"("memory":"none","isolation":"lean","tier":"light"},"reason":"back to the shipped one"})");

  // A built-in with nothing stored: removed false, still journaled.
  removed = remove(t.path(), "designer", "agent:a1", std::nullopt);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(json::write(*removed), R"({"ok":true,"removed":false,"builtin":true})");
  ASSERT_EQ(journal_loadouts_routes(t.path()).size(), 3u);
  // With no stored record and no reason given, both members are written as null instead of being
  // left out.
  EXPECT_EQ(without_at(journal_loadouts_routes(t.path())[2]), R"({"by":"agent:a1","loadout":"designer","removed":null,"reason":null})");

  // Neither stored nor built-in: refused, the journal untouched.
  removed = remove(t.path(), "ghost", "person:owner", std::nullopt);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "no loadout 'ghost'");
  EXPECT_EQ(journal_loadouts_routes(t.path()).size(), 3u);
}

// The limit counts ids that are not built-in; the steps after the loop try a new id, an id already
// stored and a built-in id against a full table.
TEST(LoadoutChanges, SixtyFourOfThePersonsOwnAndOverridesBeside) {
  testing::TempDir t;
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(save(t.path(), "own-" + std::to_string(i), record_loadouts_routes("{}"), "person:owner")) << i;
  auto refused = save(t.path(), "one-more", record_loadouts_routes("{}"), "person:owner");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "ai.loadouts: at most 64");
  // Saving over an id already stored adds nothing to the count, so it passes at the limit. The
  // state before is the "{}" loadout from the loop, written with its defaults and without a label.
  auto over = save(t.path(), "own-7", record_loadouts_routes(R"({"label":"again"})"), "person:owner");
  ASSERT_TRUE(over) << over.error().message;
  EXPECT_EQ(json::write(*over->find("before")), R"({"skills":[],"agents":[],"plugins":[],"memory":"none","isolation":"lean"})");
  auto core = save(t.path(), "core", record_loadouts_routes("{}"), "person:owner");
  ASSERT_TRUE(core) << "an override is not one of the 64: " << core.error().message;
  // The 64 own loadouts and the override of core make 65.
  EXPECT_EQ(stored_loadouts_routes(t.path()).size(), 65u);
  // The loop wrote 64 lines, the second save of own-7 one and core one, which makes 66; the
  // refused save left none.
  EXPECT_EQ(journal_loadouts_routes(t.path()).size(), 66u);
}

TEST(LoadoutChanges, WhatCannotBeJournaledOrIsNotALoadoutIsNotStored) {
  testing::TempDir t;
  struct Case {
    const char* id;
    const char* loadout;
    std::string error;
  } cases[] = {
      {"Core", "{}", "'Core' is not a loadout id (a lowercase letter, then lowercase letters, digits, '-' or '_', at most 48)"},
      {"mine", R"({"tier":"huge"})", "ai.loadouts.mine.tier 'huge' is not a tier (heavy, light, medium)"},
      {"mine", R"({"rezToolsets":["nope"]})", "ai.loadouts.mine.rezToolsets: 'nope' is not a tool set (tools/mcp/toolsets.json: " +
                                                 text::join(toolsets::parse_builtin_catalogue()) + ")"},
  };
  // The cases fail on different checks: the form of the id, the tier and the tool set names. The
  // last message lists the catalogue, so its expected text is built from the catalogue and does
  // not go stale when a set is added.
  for (const auto& c : cases) {
    auto r = save(t.path(), c.id, record_loadouts_routes(c.loadout), "person:owner");
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_TRUE(journal_loadouts_routes(t.path()).empty());

  // A journal that cannot be opened: its path and the system's words, and the
  // workspace document keeps what it had.
  ASSERT_TRUE(save(t.path(), "kept", record_loadouts_routes("{}"), "person:owner"));
  const fs::path j = journal_path(t.path());
  // A directory in the journal's place makes opening it for writing fail whatever rights the test
  // runs with, which taking away file permissions would not do for root.
  fs::remove(j);
  fs::create_directories(j);
  auto r = save(t.path(), "mine", record_loadouts_routes("{}"), "person:owner");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, j.string() + ": Is a directory");
  auto gone = remove(t.path(), "kept", "person:owner", std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, j.string() + ": Is a directory");
  // Both refusals are checked at once: "mine" was not added and "kept" was not removed, so one
  // entry remains.
  const auto now = stored_loadouts_routes(t.path());
  EXPECT_EQ(now.size(), 1u);
  EXPECT_TRUE(now.contains("kept"));
}

// What a loadout names that this machine lacks, kind by kind in the
// record's order; the roles that serve as sub-agents count as agents.
TEST(LoadoutChanges, MissingNamesAreTheMachinesGapsInTheRecordsOrder) {
  // The known names are filled in by hand, so the result does not depend on what is installed
  // where the test runs.
  KnownNames known;
  known.skills = {"tdd"};
  known.mcp = {"rez"};
  known.agents = {"critic"};
  // The agent comes from the plugin sp@mkt, so a loadout may name it as "helper" or as
  // "sp@mkt:helper".
  known.catalogue = {{"agent", "claude", "plugin", "helper", "sp@mkt", fs::path("/p/helper.md"), true},
                     {"plugin", "claude", "plugin", "sp@mkt", std::nullopt, fs::path("/p"), true}};
  // In the last case critic is a known agent and helper is found in the catalogue under both
  // spellings, which leaves ghost; of the plugins, gone has no entry. An empty mcp list names
  // nothing and so lacks nothing.
  const struct {
    const char* loadout;
    const char* missing;
  } cases[] = {
      {R"({"skills":["tdd","nope"],"mcp":["rez","gh"]})", "skills: nope, mcp: gh"},
      {R"({"skills":["tdd"]})", ""},
      {R"({"mcp":[]})", ""},
      {R"({"agents":["critic","helper","sp@mkt:helper","ghost"],"plugins":["sp@mkt","gone"]})",
       "agents: ghost, plugins: gone"},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const auto& m : missing_items(record_loadouts_routes(c.loadout), known)) got += (got.empty() ? "" : ", ") + m;
    EXPECT_EQ(got, c.missing) << c.loadout;
  }
}

// This machine's names on a real projects root: REZ's roles that serve as
// sub-agents are among the agents.
TEST(LoadoutChanges, TheRolesThatServeAsSubagentsAreKnownAgents) {
  testing::TempDir t;
  const KnownNames known = known_names_here(t.path());
  auto roles = agent_roles::list_roles(t.path());
  ASSERT_TRUE(roles) << roles.error().message;
  std::set<std::string> want;
  for (const auto& r : *roles)
    if (r.subagent) want.insert(r.id);
  // Without this check, two empty sets would compare equal below and the test would prove nothing.
  ASSERT_FALSE(want.empty()) << "the built-in roles hold sub-agents";
  // The sets must be equal, so a role that does not serve as a sub-agent would fail the test as
  // surely as a missing one.
  EXPECT_EQ(known.agents, want);
  EXPECT_TRUE(known.mcp.contains("rez"));
}

// A project's folder adds the skills and sub-agents the agent programs find
// in it; without the folder they are what this machine lacks.
TEST(LoadoutChanges, AProjectsFolderAddsWhatItHolds) {
  testing::TempDir t;
  const fs::path folder = t / "p1";
  // The skill and the agent exist in the project's folder alone, under names unlikely to be found
  // elsewhere on the machine.
  testing::write_file(folder / ".claude/skills/only-here/SKILL.md", "---\nname: only-here\n---\nbody");
  testing::write_file(folder / ".claude/agents/near.md", "---\nname: near\n---\nhelps");
  const Loadout l = record_loadouts_routes(R"({"skills":["only-here"],"agents":["near"]})");
  auto text = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& m : v) out += (out.empty() ? "" : ", ") + m;
    return out;
  };
  // The same loadout is checked twice; the folder argument is the one difference, so it alone
  // accounts for the two gaps closing.
  EXPECT_EQ(text(missing_items(l, known_names_here(t.path()))), "skills: only-here, agents: near");
  EXPECT_EQ(text(missing_items(l, known_names_here(t.path(), folder))), "");
}

}  // namespace
}  // namespace rez::loadouts
