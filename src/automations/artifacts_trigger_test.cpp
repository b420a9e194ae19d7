#include "automations/artifacts_trigger.hpp"

#include <gtest/gtest.h>

namespace rez {
namespace {

// The kind is found by its exact name as a trigger (not an action), and
// every registration holds the one process-wide state.
TEST(ArtifactsTrigger, RegisteredAsATriggerKindOverTheProcessState) {
  EXPECT_FALSE(automations::registered_trigger("event:artifacts"));
  const long before = artifacts_trigger::state().use_count();
  artifacts_trigger::register_kind();
  auto found = automations::registered_trigger("event:artifacts");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name(), "event:artifacts");
  auto* trigger = dynamic_cast<artifacts_trigger::Trigger*>(found.get());
  ASSERT_NE(trigger, nullptr);
  EXPECT_EQ(trigger->shared_state(), artifacts_trigger::state());
  EXPECT_EQ(artifacts_trigger::state().use_count(), before + 1);
  for (const char* other : {"event", "event:Artifacts", "artifacts", "event:artifacts "})
    EXPECT_FALSE(automations::registered_trigger(other)) << other;
  EXPECT_FALSE(automations::registered_action("event:artifacts"));

  // Registered again, the new object replaces the old and releases it.
  std::weak_ptr<automations::Named> first = found;
  found.reset();
  trigger = nullptr;
  artifacts_trigger::register_kind();
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(artifacts_trigger::state().use_count(), before + 1);
  EXPECT_EQ(automations::registered_trigger("event:artifacts")->name(), "event:artifacts");
}

}  // namespace
}  // namespace rez
