// The settings patch and the switches on stored projects, in both layouts:
// what is stored, what is journalled, and what a refusal leaves alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/control_plane/control_plane.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"
#include "project/project/settings.hpp"
#include "project/project/switches.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;

// "2": a folder store for new projects (the default); "1": a plain folder.
struct Layout : ::testing::TestWithParam<const char*> {
  // The layout is chosen through the process environment, so it has to be set before make() saves
  // a project. TearDown removes the variable and does not restore an earlier value.
  void SetUp() override { rez::env::set_process("REZ_STORE_FORMAT", GetParam()); }
  void TearDown() override { rez::env::unset_process("REZ_STORE_FORMAT"); }
  // `meta_extra` is pasted in before the closing brace, so it must begin with a comma, as in
  // ,"memorySync":true. The project is saved directly, which adds no journal entry, and the tests
  // rely on that when they count entries from zero. A failed ASSERT leaves only this helper, not
  // the test that called it.
  void make(const std::string& id, const std::string& meta_extra = "") {
    auto m = project::meta_from_value(json::parse(R"({"id":")" + id + R"(","title":"T")" + meta_extra + "}").value());
    ASSERT_TRUE(m);
    project::Project p;
    p.meta = *m;
    ASSERT_TRUE(project::save(dir.path(), p));
  }
  project::Project load(const std::string& id) { return project::get(dir.path(), id).value(); }
  std::vector<std::string> tools(const std::string& id) {
    std::vector<std::string> out;
    const auto entries = changelog::read_all(dir.path(), id).value();
    for (const auto& e : entries) out.push_back(e.find("tool")->as_string());
    return out;
  }
  // Needs at least one entry, since back() on an empty list is undefined. The value is returned as
  // a copy because the entries end with the call.
  json::Value last_args(const std::string& id) {
    const auto entries = changelog::read_all(dir.path(), id).value();
    return *entries.back().find("args");
  }
  testing::TempDir dir;
};

json::Object patch_switches(const std::string& text) { return json::parse(text).value().as_object(); }

TEST_P(Layout, MetaPatchStoresAndJournalsThePatchAsSent) {
  // The service choices' check as the service fills it in.
  control_plane::install_project_hooks();
  make("demo");
  const auto root = dir.path();
  // The sent and the stored docFormat differ, so the checks below can tell them apart: the meta
  // holds md, while the journal keeps " Markdown " with its spaces.
  ASSERT_TRUE(project::update_meta(root, "demo", patch_switches(R"({"docFormat":" Markdown ","title":"Demo 2"})")));
  const auto p = load("demo");
  EXPECT_EQ(p.meta.doc_format, "md");
  EXPECT_EQ(p.meta.title, "Demo 2");
  EXPECT_EQ(tools("demo"), std::vector<std::string>{"meta_update"});
  EXPECT_EQ(json::write(last_args("demo")), R"({"docFormat":" Markdown ","title":"Demo 2"})");

  // Refusals change and journal nothing; an owned key is refused even for
  // a project that does not exist.
  for (const char* bad : {R"({"centerWidth":19})", R"({"parentId":null})", R"({"serviceChoices":[]})",
                          R"({"scope":["../x"]})"})
    EXPECT_FALSE(project::update_meta(root, "demo", patch_switches(bad))) << bad;
  // Comparing the whole meta would also show a refused patch that had been applied in part.
  EXPECT_EQ(load("demo").meta, p.meta);
  EXPECT_EQ(tools("demo").size(), 1u);
  auto owned = project::update_meta(root, "ghost", patch_switches(R"({"plan":null})"));
  ASSERT_FALSE(owned);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(owned.error().message.rfind("meta.plan is not editable here", 0), 0u);
  EXPECT_FALSE(project::update_meta(root, "Bad", patch_switches(R"({"title":"x"})")));
}

// One project goes through the whole test, so each expected list builds on the calls before it.
TEST_P(Layout, SwitchesStoreTheirPartAndJournalIt) {
  make("p");
  const auto root = dir.path();
  ASSERT_TRUE(project::set_archived(root, "p", true));
  EXPECT_TRUE(load("p").meta.archived);
  ASSERT_TRUE(project::set_type(root, "p", "woodworking-x"));  // not compared with any catalogue
  EXPECT_EQ(load("p").meta.project_type, "woodworking-x");

  EXPECT_EQ(project::ai_skill_enable(root, "p", "code-review", true).value(), std::vector<std::string>{"code-review"});
  EXPECT_EQ(project::ai_skill_enable(root, "p", "api-docs", true).value(),
            (std::vector<std::string>{"api-docs", "code-review"}));
  // Switching off an entry that is not in the list succeeds, changes nothing and is still
  // journalled: it is the third ai_skill_enable in the tool list below.
  EXPECT_EQ(project::ai_skill_enable(root, "p", "absent", false).value(),
            (std::vector<std::string>{"api-docs", "code-review"}));
  // A project made from just an id and a title already has "rez" in its mcp list, so the first
  // server switched on makes two.
  EXPECT_EQ(project::ai_mcp_enable(root, "p", "n8n", true).value(), (std::vector<std::string>{"n8n", "rez"}));
  EXPECT_EQ(project::ai_mcp_enable(root, "p", "my_server", true).value(),
            (std::vector<std::string>{"my_server", "n8n", "rez"}));
  // Skill slugs and server ids have different rules: "my_server" passed above with its underscore,
  // while "a_b" is refused as a slug.
  for (const char* slug : {"a_b", "Upper", "-lead"}) EXPECT_FALSE(project::ai_skill_enable(root, "p", slug, true)) << slug;
  EXPECT_FALSE(project::ai_skill_enable(root, "p", std::string(65, 'a'), true));
  // The name is checked when switching off too, so a malformed id is an error and not a change
  // that does nothing.
  EXPECT_FALSE(project::ai_mcp_enable(root, "p", "Bad", false));

  project::Branding b;
  b.name = "Pea";
  b.palette = {{"Text", "#000", std::nullopt, std::nullopt}, {"Bg", "#ffffff80", std::nullopt, std::nullopt}};
  ASSERT_TRUE(project::set_branding(root, "p", b));
  // The change is made to a copy, so `b` still holds what was stored and can show that the refusal
  // left it alone.
  project::Branding twice = b;
  twice.palette.push_back({"Text", "#111", std::nullopt, std::nullopt});
  auto refused = project::set_branding(root, "p", twice);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "two swatches are both called 'Text'");
  EXPECT_EQ(load("p").branding, b);

  // Eight accepted calls give eight entries; the six refused ones among them left none.
  EXPECT_EQ(tools("p"), (std::vector<std::string>{"archive", "project_type_set", "ai_skill_enable", "ai_skill_enable",
                                                  "ai_skill_enable", "ai_mcp_enable", "ai_mcp_enable",
                                                  "branding_set"}));
  // The refused branding had three swatches, so a 3 here would mean that it had been journalled.
  EXPECT_EQ(json::write(last_args("p")), R"({"swatches":2,"fonts":0,"assets":0})");
  EXPECT_FALSE(project::set_archived(root, "ghost", true));
}

// Project a has no flags and d has them written as false, so of the four only b and c count.
TEST_P(Layout, MemorySweepChangesOnlyProjectsWithAFlagOn) {
  make("a");
  make("b", R"(,"memorySync":true)");
  make("c", R"(,"memoryAuto":{"retain":true})");
  make("d", R"(,"memorySync":false,"memoryAuto":{"recall":false,"retain":false})");
  EXPECT_EQ(project::memory_flags_off(dir.path()).value(), 2u);
  // Each of the two had just one setting on, yet both settings end up off and present.
  for (const char* id : {"b", "c"}) {
    const auto m = load(id).meta;
    EXPECT_EQ(m.memory_sync, false) << id;
    EXPECT_EQ(m.memory_auto, project::MemoryAuto{}) << id;
    EXPECT_EQ(tools(id), std::vector<std::string>{"memory_flags_off"});
    EXPECT_EQ(json::write(last_args(id)), R"({"why":"077 M9: Dodezidov is off by default"})");
  }
  for (const char* id : {"a", "d"}) EXPECT_TRUE(tools(id).empty()) << id;
  // The first sweep's result no longer matches memory_flags_on, so running it again changes
  // nothing.
  EXPECT_EQ(project::memory_flags_off(dir.path()).value(), 0u);
}

// Eight writers patch eight keys at once: every key ends with its writer's
// last value, and every patch is one entry.
TEST_P(Layout, ConcurrentPatchesOfDifferentKeysLoseNothing) {
  make("busy");
  // Each writer has a key to itself, so a key's final value depends only on the order of that
  // writer's own rounds. A save built on an outdated copy of the meta would put back another key's
  // older value.
  const std::vector<std::string> keys{"summary", "badgeColor", "groupId", "memoryBank",
                                      "appDir",  "forkedFrom", "creating", "icon"};
  constexpr int kRounds = 8;
  std::vector<std::thread> writers;
  // One slot for each thread, sized before the threads start: they write to different elements, so
  // the counts need no lock.
  std::vector<int> failed(keys.size(), 0);
  // `w` is captured by value because the loop moves on while the thread runs. The other captures
  // are references, which hold because the threads are joined before those locals end.
  for (std::size_t w = 0; w < keys.size(); ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        // The icon is an object, so its round number goes into the emoji field. The other keys get
        // their own name and the round, such as summary0 up to summary7.
        const std::string v = keys[w] == "icon" ? R"({"kind":"emoji","emoji":")" + std::to_string(i) + R"("})"
                                                : "\"" + keys[w] + std::to_string(i) + "\"";
        if (!project::update_meta(dir.path(), "busy", patch_switches("{\"" + keys[w] + "\":" + v + "}"))) ++failed[w];
      }
    });
  // The meta is read only after every writer has finished, or it could be caught between two
  // patches.
  for (auto& t : writers) t.join();
  const json::Value meta = project::meta_to_value(load("busy").meta);
  for (std::size_t w = 0; w < keys.size(); ++w) {
    EXPECT_EQ(failed[w], 0) << keys[w];
    const json::Value* got = meta.find(keys[w]);
    ASSERT_TRUE(got) << keys[w];
    if (keys[w] == "icon")
      EXPECT_EQ(json::write(*got->find("emoji")), "\"7\"");
    else
      EXPECT_EQ(*got, json::Value(keys[w] + std::to_string(kRounds - 1)));
  }
  // Eight keys times eight rounds make 64 entries, and the journal's own count has to agree with
  // the entries read.
  EXPECT_EQ(tools("busy").size(), keys.size() * kRounds);
  EXPECT_EQ(changelog::count(dir.path(), "busy").value(), keys.size() * kRounds);
}

INSTANTIATE_TEST_SUITE_P(BothLayouts, Layout, ::testing::Values("2", "1"));

}  // namespace
}  // namespace rez
