// What a space changes for a project: the layer, the levels, the shell and
// look walks, the answer's forms, over documents given whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "project/spaces/resolution.hpp"

namespace rez::spaces_resolve {
namespace {

// The result is unwrapped without a check because the texts are literals or are assembled from
// literals, so a text that does not parse is a mistake in the test itself.
json::Value parsed_doc(std::string_view text) { return json::parse(text).value(); }

// The parent id is what makes a subtree: "b" given parent "a" counts as a member wherever "a" is
// listed, while "c" without a parent does not.
project::Meta meta_of(std::string id, std::optional<std::string> parent = std::nullopt) {
  project::Meta m;
  m.id = std::move(id);
  m.domain = "coding";
  m.parent_id = std::move(parent);
  return m;
}

// a > b, and c on its own; "Work" holds a and its subtree, typed "T".
struct Docs {
  config::Workspace w;
  std::vector<project::Meta> metas = {meta_of("a"), meta_of("b", "a"), meta_of("c")};
  // The overrides are spliced in as raw JSON, so each must be a complete object such as
  // {"look":"dark"}. type_id goes into the space alone; the stored type keeps the id "st_t", so
  // another id gives a space whose type is not found.
  Docs(std::string_view space_overrides = "{}", std::string_view type_overrides = "{}",
       std::string_view type_id = "st_t") {
    w.spaces.push_back(parsed_doc(std::string(R"({"id":"sp_work","name":"Work","typeId":")") + std::string(type_id) +
                                  R"(","members":[{"projectId":"a"}],"overrides":)" + std::string(space_overrides) +
                                  "}"));
    w.space_types.push_back(
        parsed_doc(std::string(R"({"id":"st_t","name":"T","overrides":)") + std::string(type_overrides) + "}"));
  }
  // Replaces the whole ui record, so other ui settings made before this call are lost.
  void select(std::string id) {
    w.ui = config::UiSettings{};
    w.ui->selected_space_id = std::move(id);
  }
};

// This machine: bash and zsh, auto opening zsh.
struct FixedShells final : ShellLookup {
  // Fixed, so that a shell map is read by its "linux" key whatever system runs the tests.
  std::string os() const override { return "linux"; }
  // None is how a shell counts as lacking here: "pwsh" and "cmd" get it in the shell cases below.
  std::optional<std::string> shell_name(std::string_view id) const override {
    if (id == "bash") return std::string("Bash");
    if (id == "zsh") return std::string("Z shell");
    return std::nullopt;
  }
  std::optional<std::string> default_shell() const override { return std::string("zsh"); }
};

// Comparing written text also checks the order of the keys and which fields are left out.
std::string written(const json::Value& v) { return json::write(v); }

TEST(SpaceLayerResolution, WhichSpaceAppliesAndWhoIsAMember) {
  struct Case {
    const char* selected;  // ui.selectedSpaceId, "" for none
    const char* space;
    const char* project;
    const char* space_id;
    bool member;
  };
  const Case cases[] = {
      {"sp_work", "all", "a", "all", false},
      {"sp_work", "selected", "a", "sp_work", true},
      {"sp_work", "selected", "b", "sp_work", true},  // a descendant
      {"sp_work", "selected", "c", "sp_work", false},
      {"sp_gone", "selected", "a", "all", false},  // a deleted selection reads as all
      {"all", "selected", "a", "all", false},
      {"", "selected", "a", "all", false},
      {"", "sp_work", "nope", "sp_work", false},  // a project that does not exist is no member
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.selected) + " " + c.space + " " + c.project);
    Docs d(R"({"look":"dark"})");
    // With "" the document keeps no selection at all, which differs from selecting "all" but must
    // resolve the same way.
    if (*c.selected) d.select(c.selected);
    auto layer = resolve_for_project(d.w, d.metas, c.project, c.space);
    ASSERT_TRUE(layer) << layer.error().message;
    EXPECT_EQ(layer->space_id, c.space_id);
    EXPECT_EQ(layer->member, c.member);
    // The space is still named for a project outside it, but its settings stay absent, so callers
    // must test these before reading them.
    EXPECT_EQ(layer->effective.has_value(), c.member);
    EXPECT_EQ(layer->space.has_value(), c.member);
    // The type's name is known whenever a space with a type was resolved.
    EXPECT_EQ(layer->type_name.has_value(), std::string(c.space_id) != "all");
  }
  Docs d;
  // An id asked for directly must exist, unlike a stored selection, where a space that is gone
  // falls back to "all".
  auto unknown = resolve_for_project(d.w, d.metas, "a", "sp_nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 404);
  EXPECT_EQ(unknown.error().message, "no such workspace 'sp_nope'");
}

TEST(SpaceLayerResolution, AMissingTypeLeavesTheSpaceOwnSettings) {
  // The space names "st_gone" while the document holds just "st_t", so the "light" look must not
  // reach the layer.
  Docs d(R"({"look":"dark","ai":{"skills":["x"]}})", R"({"look":"light"})", "st_gone");
  auto layer = resolve_for_project(d.w, d.metas, "a", "sp_work");
  ASSERT_TRUE(layer);
  EXPECT_FALSE(layer->type_name);
  // The type's overrides are present but empty here, so has_value() does not tell whether a type
  // was found; type_name does.
  ASSERT_TRUE(layer->type);
  EXPECT_EQ(*layer->type, SpaceOverrides{});
  EXPECT_EQ(layer->effective->look, std::optional<std::string>("dark"));
  ASSERT_EQ(layer->skills.size(), 1u);
  EXPECT_EQ(layer->skills[0], (Named{"x", Level::Space}));
}

TEST(SpaceLayerResolution, TheSpaceOverItsType) {
  // Both levels set "git" with opposite values and both name "s1", so the merge has to settle each
  // clash.
  Docs d(R"({"views":{"hidden":{"git":false}},"ai":{"skills":["s1"],"mcp":["m1"]},"docFormat":"md"})",
         R"({"views":{"hidden":{"git":true,"plan":true}},"ai":{"skills":["s1","s2"]},"look":"light","docFormat":"mdx"})");
  SpaceOverrides type = *overrides_of(d.w.space_types[0]);
  SpaceOverrides space = *overrides_of(d.w.spaces[0]);
  std::vector<Named> skills, mcp;
  SpaceOverrides e = effective_overrides(type, space, &skills, &mcp);
  // The hidden map merges entry by entry: the space's false replaces the type's true for "git",
  // and "plan" survives from the type.
  EXPECT_EQ(e.views->hidden, (std::map<std::string, bool>{{"git", false}, {"plan", true}}));
  EXPECT_EQ(e.look, std::optional<std::string>("light"));
  EXPECT_EQ(e.doc_format, std::optional<std::string>("md"));
  // "s1" is listed once, under the higher level that names it, and "s2" follows from the type.
  EXPECT_EQ(skills, (std::vector<Named>{{"s1", Level::Space}, {"s2", Level::SpaceType}}));
  EXPECT_EQ(mcp, (std::vector<Named>{{"m1", Level::Space}}));
}

TEST(SpaceLevels, TheFirstLevelWinsAndShadowsTheOthersThatDiffer) {
  // The space has no opinion, so the project's "zsh" wins. The global "zsh" is equal and is not
  // listed as shadowed; the differing "auto" is.
  ResolvedText r = pick(std::vector<Candidate<std::string>>{
      {Level::Space, "This workspace", std::nullopt},
      {Level::Project, "This project", std::string("zsh")},
      {Level::Global, "Global settings", std::string("zsh")},
      {Level::Default, "Built in", std::string("auto")},
  });
  EXPECT_EQ(written(json::to_value(r)),
            R"({"value":"zsh","source":"project","label":"This project","shadowed":[{"value":"auto","source":"default"}]})");
  // With one candidate nothing is shadowed, and the empty list is left out of the written form.
  ResolvedFlag f = pick(std::vector<Candidate<bool>>{{Level::Default, "Built in", true}});
  EXPECT_EQ(written(json::to_value(f)), R"({"value":true,"source":"default","label":"Built in"})");
  EXPECT_EQ(level_label(Level::SpaceType, ""), "Workspace type “?”");
  EXPECT_EQ(level_label(Level::ProjectType, "Coding"), "Project type “Coding”");
}

TEST(SpaceOverridesForms, ReadAndWrittenInOneForm) {
  struct Case {
    const char* stored;
    const char* written;
  };
  // An empty list under "open" is kept, while empty lists and maps under "ai" and "services" are
  // dropped, though their parent object stays. Of two "linux" keys the last wins. An array stands
  // for an object by position: in the newProject case position 0 is templates, 2 is blocks and 4
  // is options, and null leaves a part unset.
  const Case cases[] = {
      {R"({"open":{"terminals":[{"profile":"shell"}]}})", R"({"open":{"terminals":[{"profile":"shell"}]}})"},
      {R"({"open":{}})", R"({"open":{}})"},
      {R"({"open":{"terminals":[]}})", R"({"open":{"terminals":[]}})"},
      {R"({"ai":{"skills":[],"mcp":[]},"services":{"enable":[],"config":{}}})", R"({"ai":{},"services":{}})"},
      {R"({"ai":null,"open":null,"newProject":null})", R"({})"},
      {R"({"shell":{"windows":"pwsh","linux":"zsh","linux":"fish"}})", R"({"shell":{"linux":"fish","windows":"pwsh"}})"},
      {R"({"newProject":[{"ids":["a"],"default":"a"},null,["b1"],null,{}]})",
       R"({"newProject":{"templates":{"ids":["a"],"default":"a"},"blocks":["b1"],"options":{}}})"},
  };
  for (const Case& c : cases) {
    auto read = json::from_value<SpaceOverrides>(parsed_doc(c.stored));
    ASSERT_TRUE(read) << c.stored << ": " << read.error().detail();
    EXPECT_EQ(written(json::to_value(*read)), c.written) << c.stored;
  }
  // A shell choice is a string or a map of strings. A list, a number inside the map and a bare
  // number are refused with the same text.
  for (const char* bad : {R"({"shell":["pwsh"]})", R"({"shell":{"windows":1}})", R"({"shell":3})"}) {
    auto read = json::from_value<SpaceOverrides>(parsed_doc(bad));
    ASSERT_FALSE(read) << bad;
    EXPECT_NE(read.error().detail().find(kShellChoiceRefusal), std::string::npos) << read.error().detail();
  }
}

TEST(SpaceShell, LevelsPassOverShellsThisMachineLacks) {
  struct Case {
    const char* space_shell;  // JSON, "" for none
    const char* project_shell;
    const char* value;
    const char* source;
    std::size_t unavailable;
  };
  // Traced for "pwsh" over a project's "zsh": this machine lacks "pwsh", so it is listed once and
  // the walk goes on to "zsh". A map with just a "windows" key is skipped without being listed.
  // "none" is taken as a choice although the lookup has no shell of that name.
  const Case cases[] = {
      {R"("bash")", "", "bash", "space", 0},
      {R"({"windows":"pwsh"})", "", "auto", "global", 0},  // no opinion on this OS
      {R"({"windows":"pwsh","linux":"bash"})", "", "bash", "space", 0},
      {R"("pwsh")", "zsh", "zsh", "project", 1},
      {"", "cmd", "auto", "global", 1},
      {R"("none")", "zsh", "none", "space", 0},
  };
  FixedShells shells;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.space_shell) + " / " + c.project_shell);
    // The space's shell is already JSON, quotes included, whereas the project's is a bare word.
    Docs d(*c.space_shell ? std::string(R"({"shell":)") + c.space_shell + "}" : std::string("{}"));
    auto layer = resolve_for_project(d.w, d.metas, "a", "sp_work");
    ASSERT_TRUE(layer);
    project::Meta m = meta_of("a");
    if (*c.project_shell) m.default_shell = project::ShellChoice(std::string(c.project_shell));
    ShellChoiceAnswer a = shell_for(d.w, &*layer, &m, nullptr, shells);
    EXPECT_EQ(a.shell.value, c.value);
    EXPECT_EQ(a.shell.source, c.source);
    // Stops the test on a wrong count, so that the index below stays in range.
    ASSERT_EQ(a.unavailable.size(), c.unavailable);
    if (c.unavailable) EXPECT_EQ(a.unavailable[0].kind, "shell");
  }
}

TEST(SpaceLook, ALookMissingFromTheListIsPassedOverAndListed) {
  // The space's "gone" is in no list, so the walk falls to the type's "warm", which stands above
  // the "cool" set for zsh.
  Docs d(R"({"look":"gone"})", R"({"look":"warm"})");
  d.w.terminal.looks = {parsed_doc(R"({"id":"warm","name":"Warm"})"), parsed_doc(R"({"id":"cool","name":"Cool"})")};
  d.w.terminal.shell_looks = {{"zsh", "cool"}};
  auto layer = resolve_for_project(d.w, d.metas, "a", "sp_work");
  ASSERT_TRUE(layer);
  LookChoiceAnswer a = resolve_look(d.w, &*layer, nullptr, nullptr, std::string("zsh"));
  EXPECT_EQ(a.look.value, "warm");
  EXPECT_EQ(a.look.source, "spaceType");
  EXPECT_EQ(a.look.label, "Workspace type “T”");
  ASSERT_EQ(a.unavailable.size(), 1u);
  EXPECT_EQ(a.unavailable[0], (UnavailableItem{"look", "gone", "'gone' is not one of terminal.looks"}));
  // Without a space: the shell's look, then nothing at all.
  EXPECT_EQ(resolve_look(d.w, nullptr, nullptr, nullptr, std::string("zsh")).look.source, "shell");
  // With neither a layer nor a shell, no level names a look and the built-in empty one remains.
  LookChoiceAnswer none = resolve_look(d.w, nullptr, nullptr, nullptr, std::nullopt);
  EXPECT_EQ(written(json::to_value(none.look)), R"({"value":"","source":"default","label":"Built in"})");
}

TEST(SpaceResolutionAnswer, TheLevelsOfEachSetting) {
  Docs d(R"({"defaultAgent":"ghost","docFormat":"Markdown ","process":"coding","services":{"offer":["pg"]}})",
         R"({"defaultAgent":"ghost","docFormat":"mdx","process":"nope"})");
  Machine m;
  FixedShells shells;
  // Machine holds a plain pointer, so the lookup must outlive each resolve call that uses it.
  m.shells = &shells;
  // Gives a reason for whatever profile it is asked about, so "ghost" counts as missing at both
  // levels.
  m.agent_missing = [](std::string_view id) { return std::optional<std::string>(std::string(id) + " is not installed here"); };
  m.has_preset = [](std::string_view id) { return id == "coding"; };
  // No service is in the catalogue, so the answer falls back to the id as the name and marks it
  // unavailable.
  m.service_name = [](std::string_view) { return std::optional<std::string>(); };
  project::Project p;
  p.meta = meta_of("a");
  p.meta.doc_format = "markdown";  // not one of md or mdx: no opinion
  // The project's own list is what makes the offered service come out as opted in.
  p.meta.enabled_services = {"pg"};

  auto member = resolve_for_project(d.w, d.metas, "a", "sp_work");
  ASSERT_TRUE(member);
  SpaceResolution r = resolve(d.w, p, nullptr, *member, m);
  EXPECT_TRUE(r.member);
  // A missing agent is listed but still chosen, unlike a missing shell or look, which is passed
  // over.
  EXPECT_EQ(r.default_agent.source, "space");
  EXPECT_EQ(r.doc_format.value, "md");
  EXPECT_EQ(r.doc_format.source, "space");
  EXPECT_EQ(r.process.value, "coding");
  ASSERT_EQ(r.services.size(), 1u);
  EXPECT_EQ(written(json::to_value(r.services[0])),
            R"({"id":"pg","name":"pg","mode":"offer","source":"space","optedIn":true,"available":false})");
  std::vector<std::string> kinds;
  for (const UnavailableItem& u : r.unavailable) kinds.push_back(u.kind + ":" + u.id);
  // One agent entry although the space and its type both name it.
  EXPECT_EQ(kinds, (std::vector<std::string>{"agent:ghost", "service:pg", "process:nope"}));
  json::Value v = json::to_value(r);
  // An unset newProject leaves its key out altogether instead of writing null.
  EXPECT_FALSE(v.find("newProject"));
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"spaceId", "projectId", "member", "defaultAgent", "shell", "graph", "look",
                                            "views", "ai", "open", "services", "process", "docFormat", "family",
                                            "unavailable"}));

  // Not a member: nothing comes from the space or its type.
  auto outside = resolve_for_project(d.w, d.metas, "c", "sp_work");
  ASSERT_TRUE(outside);
  // The new record also drops the document format and the enabled service set above, so neither
  // carries over into this half.
  p.meta = meta_of("c");
  SpaceResolution o = resolve(d.w, p, nullptr, *outside, m);
  EXPECT_FALSE(o.member);
  // A source must not begin with "space", which rules out both "space" and "spaceType" in one
  // test.
  for (const ResolvedText* t : {&o.default_agent, &o.shell, &o.look, &o.process, &o.doc_format, &o.family})
    EXPECT_NE(t->source.rfind("space", 0), 0u) << t->source;
  EXPECT_EQ(written(json::to_value(o.doc_format)), R"({"value":"mdx","source":"global","label":"Global settings"})");
  EXPECT_TRUE(o.unavailable.empty());
}

TEST(SpaceDocFormat, WordsAndTheirFormats) {
  // Case and outer blanks do not matter, and an unknown word such as "html" yields no format
  // instead of an error.
  EXPECT_EQ(parse_doc_format(" Markdown ").format, DocFormat::Md);
  EXPECT_EQ(parse_doc_format("MDX").format, DocFormat::Mdx);
  EXPECT_EQ(parse_doc_format("md").format, DocFormat::Md);
  EXPECT_EQ(parse_doc_format("html").format, DocFormat::None);
}

}  // namespace
}  // namespace rez::spaces_resolve
