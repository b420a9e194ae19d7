// Which projects a space reaches, and the hidden flags it lays over them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "project/spaces/layer.hpp"

namespace rez::spaces_resolve {
namespace {

project::Meta meta(std::string id, std::optional<std::string> parent = std::nullopt) {
  project::Meta m;
  m.id = std::move(id);
  m.parent_id = std::move(parent);
  return m;
}

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// a > b > c, and d on its own.
const std::vector<project::Meta> kTree = {meta("a"), meta("b", "a"), meta("c", "b"), meta("d")};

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
    w.spaces.push_back(parsed(std::string(R"({"id":"sp_1","name":"S","members":)") + c.members +
                              R"(,"overrides":{"views":{"hidden":{"git":true}}}})"));
    auto layer = project_space_layout(w, kTree, meta(c.project), "sp_1");
    ASSERT_TRUE(layer) << layer.error().message;
    EXPECT_EQ(layer->has_value(), c.member) << c.members << " / " << c.project;
  }
}

TEST(SpaceLayer, TypeUnderSpaceAndTheIdsThatGiveNoLayer) {
  config::Workspace w;
  w.spaces.push_back(parsed(
      R"({"id":"sp_1","name":"S","typeId":"st_x","members":[{"projectId":"a"}],"overrides":{"views":{"hidden":{"tasks":false,"git":true}}}})"));
  w.spaces.push_back(parsed(R"({"id":"sp_2","name":"Bare","members":[{"projectId":"a"}]})"));
  w.space_types.push_back(parsed(R"({"id":"st_x","name":"X","overrides":{"views":{"hidden":{"tasks":true,"files":true}}}})"));
  auto layer = project_space_layout(w, kTree, meta("a"), "sp_1");
  ASSERT_TRUE(layer && *layer);
  EXPECT_EQ(**layer, (HiddenLayer{{"files", true}, {"git", true}, {"tasks", false}}));

  auto bare = project_space_layout(w, kTree, meta("a"), "sp_2");
  ASSERT_TRUE(bare && *bare) << "a member gets a layer even when it sets nothing";
  EXPECT_TRUE((*bare)->empty());

  for (const char* id : {"", "all", "sp_none"}) {
    auto none = project_space_layout(w, kTree, meta("a"), id);
    ASSERT_TRUE(none) << id;
    EXPECT_FALSE(*none) << id;
  }
}

TEST(SpaceLayer, AStoredSpaceThatDoesNotReadIs500) {
  config::Workspace w;
  w.spaces.push_back(parsed(R"({"id":"sp_1","members":"everyone"})"));
  auto layer = project_space_layout(w, kTree, meta("a"), "sp_1");
  ASSERT_FALSE(layer);
  EXPECT_EQ(layer.error().status, 500);
  EXPECT_TRUE(layer.error().message.starts_with("the workspace 'sp_1' is not one Rez reads: ")) << layer.error().message;
}

}  // namespace
}  // namespace rez::spaces_resolve
