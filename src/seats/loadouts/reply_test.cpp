/*
 * Checks the reply as exact text, so a changed key, order or value shape fails the test, and
 * covers the two null cases: a plan without an id and an outcome without a plug-in folder.
 */
#include "seats/loadouts/reply.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace rez::loadouts {
namespace {

TEST(LoadoutReply, NamesOnlyAndNullWithoutALoadout) {
  EXPECT_TRUE(reply_json(LaunchPlan{}, "claude").is_null());

  LaunchPlan plan;
  plan.id = "builder";
  plan.outcome.args = {"--plugin-dir", "/p/.rez/loadouts/w3"};
  // The setting and SDK_ROOT values are recognisable texts that the searches below must not find
  // in the reply.
  plan.outcome.settings.push_back("model", "secret-model-value");
  plan.outcome.env = {{"SDK_ROOT", "/opt/sdk-secret-path"}, {"CLAUDE_AUTOCOMPACT_PCT_OVERRIDE", "60"}};
  plan.outcome.plugin_dir = "/p/.rez/loadouts/w3";
  plan.outcome.applied = {"skills"};
  plan.outcome.notes = {"no hooks here"};
  plan.outcome.left_out = {"skill 'x': not installed"};
  const std::string text = json::write(reply_json(plan, "claude"));
  EXPECT_EQ(text,
            R"({"id":"builder","agent":"claude","args":["--plugin-dir","/p/.rez/loadouts/w3"],"settings":["model"],)"
            R"("env":["SDK_ROOT","CLAUDE_AUTOCOMPACT_PCT_OVERRIDE"],"pluginDir":"/p/.rez/loadouts/w3","skills":[],)"
            R"("agents":[],"honoured":["skills"],"unsupported":["no hooks here"],)"
            R"("warnings":["skill 'x': not installed"]})");
  EXPECT_EQ(text.find("sdk-secret"), std::string::npos);
  EXPECT_EQ(text.find("secret-model-value"), std::string::npos);

  // A loadout with no plug-in folder.
  plan.outcome = {};
  // Only the outcome is cleared; the id stays "builder", so the reply is still an object and find
  // can reach pluginDir.
  EXPECT_TRUE(reply_json(plan, "codex").find("pluginDir")->is_null());
}

}  // namespace
}  // namespace rez::loadouts
