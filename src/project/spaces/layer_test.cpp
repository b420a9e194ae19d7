// Which projects a space reaches, and the hidden flags it lays over them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "project/spaces/layer.hpp"

namespace rez::spaces_resolve {
namespace {

project::Meta meta_layer(std::string id, std::optional<std::string> parent = std::nullopt) {
  project::Meta m;
  m.id = std::move(id);
  m.parent_id = std::move(parent);
  return m;
}

// EXPECT_TRUE marks the test failed but does not stop it, so a default value is returned for text
// that does not parse.
json::Value parsed_layer(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// a > b > c, and d on its own.
const std::vector<project::Meta> kTree = {meta_layer("a"), meta_layer("b", "a"), meta_layer("c", "b"), meta_layer("d")};

// Runs small member lists over the tree a > b > c with d apart. Excluding b from the entry for a
// also takes c away, an exclude that lies above the entry's own project changes nothing, and a
// second entry for c brings c back although the first one left it out.
TEST(SpaceLayer, EntriesReachTheirSubtreeLessExclusions) {
  struct Case {
    const char* members;
    const char* project;
    bool member;
  };
  const Case cases[] = {
      {R"([{"projectId":"a"}])", "a", true},
      {R"([{"projectId":"a"}])", "c", true},
      {R"([{"projectId":"a","includeDescendants":false}])", "a", true},
      {R"([{"projectId":"a","includeDescendants":false}])", "b", false},
      {R"([{"projectId":"a","exclude":["b"]}])", "b", false},
      {R"([{"projectId":"a","exclude":["b"]}])", "c", false},
      {R"([{"projectId":"b","exclude":["a"]}])", "c", true},
      {R"([{"projectId":"a","exclude":["b"]},{"projectId":"c"}])", "c", true},
      {R"([{"projectId":"a"}])", "d", false},
      {R"([{"projectId":"gone"}])", "d", false},
      {R"([])", "a", false},
  };
  for (const Case& c : cases) {
    config::Workspace w;
    // The space sets one hidden flag in every case, so a missing layer can only mean that the
    // project is not a member.
    w.spaces.push_back(parsed_layer(std::string(R"({"id":"sp_1","name":"S","members":)") + c.members +
                              R"(,"overrides":{"views":{"hidden":{"git":true}}}})"));
    auto layer = project_space_layout(w, kTree, meta_layer(c.project), "sp_1");
    ASSERT_TRUE(layer) << layer.error().message;
    EXPECT_EQ(layer->has_value(), c.member) << c.members << " / " << c.project;
  }
}

// Space sp_1 and its type both set tasks, which shows the space's value winning while files and
// git come through from one side each.
TEST(SpaceLayer, TypeUnderSpaceAndTheIdsThatGiveNoLayer) {
  config::Workspace w;
  w.spaces.push_back(parsed_layer(
      R"({"id":"sp_1","name":"S","typeId":"st_x","members":[{"projectId":"a"}],"overrides":{"views":{"hidden":{"tasks":false,"git":true}}}})"));
  // Project a is a member here too, so the empty answer comes from the missing views, not from
  // membership.
  w.spaces.push_back(parsed_layer(R"({"id":"sp_2","name":"Bare","members":[{"projectId":"a"}]})"));
  w.space_types.push_back(parsed_layer(R"({"id":"st_x","name":"X","overrides":{"views":{"hidden":{"tasks":true,"files":true}}}})"));
  auto layer = project_space_layout(w, kTree, meta_layer("a"), "sp_1");
  ASSERT_TRUE(layer && *layer);
  EXPECT_EQ(**layer, (HiddenLayer{{"files", true}, {"git", true}, {"tasks", false}}));

  auto bare = project_space_layout(w, kTree, meta_layer("a"), "sp_2");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(*bare) << "a space that sets no views changes nothing";

  // None of these ids is an error: the outer result holds a value and the inner optional is empty.
  for (const char* id : {"", "all", "sp_none"}) {
    auto none = project_space_layout(w, kTree, meta_layer("a"), id);
    ASSERT_TRUE(none) << id;
    EXPECT_FALSE(*none) << id;
  }
}

TEST(SpaceLayer, AStoredSpaceThatDoesNotReadIs500) {
  config::Workspace w;
  // members is a string where a list is expected, so reading the space fails before membership is
  // looked at.
  w.spaces.push_back(parsed_layer(R"({"id":"sp_1","members":"everyone"})"));
  auto layer = project_space_layout(w, kTree, meta_layer("a"), "sp_1");
  ASSERT_FALSE(layer);
  EXPECT_EQ(layer.error().status, 500);
  EXPECT_TRUE(layer.error().message.starts_with("the workspace 'sp_1' is not one Rez reads: ")) << layer.error().message;
}

TEST(SpaceLayer, TheSelectedSpaceOffersTargetCommands) {
  struct Case {
    const char* space_targets;  // "" = the space sets none
    const char* type_targets;
    const char* selected;
    const char* project;
    std::string offer;  // "by: name=line ..." or "" for none
  };
  // The first row shows the space's targets replacing the type's lint outright and keeping their
  // stored order, with c reached through its parents. The second falls through to the type. The
  // rest give no offer: nothing set, d not a member, "all" selected, and a selected id that does
  // not exist.
  const Case cases[] = {
      {R"({"lint":"npm run lint","test":"npm t"})", R"({"lint":"x"})", "sp_1", "c",
       "this workspace: lint=npm run lint test=npm t"},
      {"", R"({"build":"make"})", "sp_1", "a", "the workspace type Stack: build=make"},
      {"", "", "sp_1", "a", ""},
      {R"({"lint":"l"})", "", "sp_1", "d", ""},
      {R"({"lint":"l"})", "", "all", "a", ""},
      {R"({"lint":"l"})", "", "sp_gone", "a", ""},
  };
  for (const Case& c : cases) {
    config::Workspace w;
    // The overrides object is left open so targets can be spliced in; the two braces added before
    // parsing close it and the space. With an empty string the key is absent, not empty, which is
    // the case that falls through to the type.
    std::string space = R"({"id":"sp_1","name":"S","typeId":"st_1","members":[{"projectId":"a"}],"overrides":{)";
    if (*c.space_targets) space += std::string(R"("targets":)") + c.space_targets;
    w.spaces.push_back(parsed_layer(space + "}}"));
    std::string type = R"({"id":"st_1","name":"Stack","overrides":{)";
    if (*c.type_targets) type += std::string(R"("targets":)") + c.type_targets;
    w.space_types.push_back(parsed_layer(type + "}}"));
    w.ui.emplace();
    w.ui->selected_space_id = c.selected;
    auto offer = targets_for(w, kTree, meta_layer(c.project));
    std::string got;
    if (offer) {
      // The by text goes in as soon as there is an offer, so one without commands would still
      // differ from none.
      got = offer->by + ":";
      for (const auto& [name, line] : offer->commands) got += " " + name + "=" + line;
    }
    EXPECT_EQ(got, c.offer) << c.space_targets << " / " << c.type_targets << " / " << c.selected << " / " << c.project;
  }
}

TEST(SpaceLayer, TheSelectedSpaceOrItsTypeNamesTheProcessPreset) {
  struct Case {
    const char* space_process;  // "" = the space names none
    const char* type;           // the type's JSON after its id, "" = the space has no type
    const char* selected;
    const char* project;
    std::string want;  // "preset level space label" or "" for none
  };
  // "gone" is not in the known set: on the space it passes the choice to the type, and with no
  // type, or on the type itself, it ends in none. A type without a name is labelled with a
  // question mark.
  const Case cases[] = {
      {"fast", R"("name":"Team","overrides":{"process":"proto"})", "sp_1", "c", "fast space sp_1 This workspace"},
      {"gone", R"("name":"Team","overrides":{"process":"proto"})", "sp_1", "a",
       "proto spaceType sp_1 Workspace type “Team”"},
      {"", R"("overrides":{"process":"proto"})", "sp_1", "a", "proto spaceType sp_1 Workspace type “?”"},
      {"", R"("name":"Team","overrides":{"process":"gone"})", "sp_1", "a", ""},
      {"gone", "", "sp_1", "a", ""},
      {"fast", "", "sp_1", "d", ""},
      {"fast", "", "all", "a", ""},
      {"fast", "", "sp_none", "a", ""},
      {"", "", "sp_1", "a", ""},
  };
  // std::less<> makes the set searchable by string_view without building a string, which the
  // lambda below relies on.
  const std::set<std::string, std::less<>> presets{"fast", "proto"};
  auto known = [&](std::string_view id) { return presets.contains(id); };
  for (const Case& c : cases) {
    config::Workspace w;
    std::string space = R"({"id":"sp_1","name":"S","members":[{"projectId":"a"}],)";
    if (*c.type) space += R"("typeId":"st_1",)";
    space += R"("overrides":{)";
    if (*c.space_process) space += std::string(R"("process":")") + c.space_process + "\"";
    w.spaces.push_back(parsed_layer(space + "}}"));
    if (*c.type) w.space_types.push_back(parsed_layer(std::string(R"({"id":"st_1",)") + c.type + "}"));
    w.ui.emplace();
    w.ui->selected_space_id = c.selected;
    auto got = process_for(w, kTree, c.project, known);
    const std::string text = got ? got->preset_id + " " + got->level + " " + got->space_id + " " + got->label : "";
    EXPECT_EQ(text, c.want) << c.space_process << " / " << c.type << " / " << c.selected << " / " << c.project;
  }
}

}  // namespace
}  // namespace rez::spaces_resolve
