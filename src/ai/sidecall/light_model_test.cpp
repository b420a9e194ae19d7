// The light tier's model on a side call's arguments, from a real workspace
// folder (none written: the built-in tiers) and from a stored table.
#include "ai/sidecall/light_model.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "project/config/store.hpp"

namespace {

TEST(SidecallLightModel, AddedOnceFromTheTiers) {
  rez::testing::TempDir t;
  auto& store = rez::config::store_for(t.path());
  const std::vector<std::string> base{"-p", "--output-format", "json"};
  auto with = rez::sidecall::add_light_model(store, base);
  ASSERT_EQ(with.size(), base.size() + 2);
  EXPECT_EQ(with[3], "--model");
  EXPECT_TRUE(with[4].starts_with("claude-")) << with[4];
  std::vector<std::string> chosen{"-p", "--model", "opus"};
  EXPECT_EQ(rez::sidecall::add_light_model(store, chosen), chosen);
}

}  // namespace
