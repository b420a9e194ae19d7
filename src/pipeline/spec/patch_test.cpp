/*
 * Checks the JSON form of a document, the sorting of patches into those the person alone may send,
 * and the outcome of applying a patch. The tests start from the one filled document that current()
 * builds anew on each call, so no change carries over. Patches are written as JSON text and parsed
 * by body(). The sorting and the applying are tested apart because apply_patch itself refuses
 * nothing on account of who sends it.
 */
#include "pipeline/spec/patch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "pipeline/spec/decode.hpp"
#include "pipeline/spec/spec.hpp"

namespace rez::pipeline_spec {
namespace {

using namespace rez::pipeline;

// A text that does not parse marks the test as failed and yields a default value, so the remaining
// cases of a table still run.
json::Value body(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Filled with values that differ from the defaults, so a member lost on the way through JSON shows
// up in a comparison. It must also pass validate: the tests stage needs build, and the manual test
// needs release, which is why both are on.
PipelineSpec current() {
  PipelineSpec s;
  s.type = Kind::tauri_android;
  s.app = "shop";
  s.versioning.source = VersionRef{"package.json", "version"};
  s.stages.checks = {true, {"pnpm lint"}, {}, "linux", std::nullopt};
  s.stages.build = {true, {"pnpm build"}, {"dist/*.apk"}, "android", "app"};
  s.stages.tests = {true, {"maestro test .maestro"}, {}, std::nullopt, std::nullopt};
  s.stages.manual_test = {true, Target::emulator, {"Open the app"}};
  s.stages.release.enabled = true;
  s.apps = {{"web", "web", {"pnpm lint"}, {}, {}}};
  return s;
}

TEST(PipelinePatch, TheJsonFormReadsBackThroughTheFilesReader) {
  const PipelineSpec s = current();
  auto back = decode_spec(json::write(to_json(s)));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);
  // For a default document the empty list of apps is left out, but versioning is still written as
  // an empty object.
  const std::string plain = json::write(to_json(PipelineSpec{}));
  EXPECT_EQ(plain.find("\"apps\""), std::string::npos);
  EXPECT_NE(plain.find("\"versioning\":{}"), std::string::npos) << plain;
}

TEST(PipelinePatch, WhichPatchesAreThePersonsAlone) {
  struct Case {
    std::string body;
    bool commands;
    bool placement;
  };
  // The two answers are independent. The run case repeats the very line the document already has
  // and still counts as touching commands, since the patch is not compared with the document.
  // Setting enabled to null counts as switching the manual test off. A body that is no object
  // gives no to both, and apply_patch then refuses it.
  const Case cases[] = {
      {R"({"stages":{"build":{"enabled":true}}})", false, false},
      {R"({"stages":{"manual-test":{"enabled":true,"target":"phone"}}})", false, false},
      {R"({"channels":{"r2":{"enabled":true}},"branch":"dev"})", false, false},
      {R"({"stages":{"checks":{"run":["pnpm lint"]}}})", true, false},
      {R"({"stages":{"build":{"runs-on":"host"}}})", true, false},
      {R"({"stages":{"build":{"artifacts":[]}}})", true, false},
      {R"({"stages":{"manual-test":{"checklist":["x"]}}})", true, false},
      {R"({"stages":null})", true, false},
      {R"({"stages":[]})", true, false},
      {R"({"stages":"none"})", true, false},
      {R"({"stages":{"build":null}})", true, false},
      {R"({"stages":{"build":[]}})", true, false},
      {R"({"stages":{"manual-test":{"enabled":false}}})", false, true},
      {R"({"stages":{"manual-test":{"enabled":null}}})", false, true},
      {R"({"stages":{"checks":{"working-directory":"../elsewhere"}}})", false, true},
      {R"([1])", false, false},
      {R"({})", false, false},
  };
  for (const Case& c : cases) {
    const json::Value b = body(c.body);
    EXPECT_EQ(patch_touches_commands(b), c.commands) << c.body;
    EXPECT_EQ(patch_moves_or_stops_testing(b), c.placement) << c.body;
  }
}

TEST(PipelinePatch, MergedDocumentsOrTheirRefusal) {
  struct Case {
    std::string body;
    std::string error;  // empty: the merge passes
  };
  // The cases follow the order of the steps: the shape of the body, its top-level keys, then the
  // reader and the rules. Sentences from the reader carry the file's path, those from the rules do
  // not. Switching off build alone fails because the tests stage of current() stays on.
  const Case cases[] = {
      {"[]", "the patch is an object like {\"stages\": {\"build\": {\"enabled\": false}}}"},
      {R"({"branch":"dev","app":"x"})", "'app' is not something a patch changes — accepted: stages, channels, branch, versioning"},
      {R"({"stages":{"build":{"enabled":false}}})",
       "stage 'tests' is on but the build stage is off — there is nothing to test"},
      {R"({"channels":{"r2":{"enabled":true}}})", "channel r2 is on but `bucket` is not a bucket name"},
      {R"({"stages":[{},{},{},{},{},{},{}]})", ".rez/pipeline.yaml: stages: invalid length 7, expected fewer elements in array"},
      {R"({"stages":"all"})", ".rez/pipeline.yaml: stages: invalid type: string \"all\", expected struct Stages"},
      {R"({"stages":{"build":{"enabled":"yes"}}})", ".rez/pipeline.yaml: stages.build.enabled: invalid type"},
      {R"({"stages":{"build":{"enabeld":true}}})", ".rez/pipeline.yaml: stages.build: unknown field `enabeld`"},
      {R"({"stages":{"manual-test":{"target":"tablet"}}})", ".rez/pipeline.yaml: stages.manual-test.target: unknown variant `tablet`"},
      {"{}", ""},
  };
  for (const Case& c : cases) {
    auto merged = apply_patch(current(), body(c.body));
    if (c.error.empty()) {
      ASSERT_TRUE(merged) << c.body << ": " << merged.error().message;
      EXPECT_EQ(*merged, current()) << c.body;
    } else {
      ASSERT_FALSE(merged) << c.body;
      // The sentence must stand at the very start of the message, but may go on after the expected
      // part.
      EXPECT_EQ(merged.error().message.rfind(c.error, 0), 0u) << c.body << "\n→ " << merged.error().message;
    }
  }

  // Lists replace, a null member brings its default back.
  auto replaced = apply_patch(current(), body(R"({"branch":null,"stages":{"build":{"artifacts":["out/**"]}}})"));
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(replaced->branch, "main");
  EXPECT_EQ(replaced->stages.build.artifacts, std::vector<std::string>{"out/**"});
  // The patch names only artifacts, so the run lines beside them survive.
  EXPECT_EQ(replaced->stages.build.run, current().stages.build.run);

  // {"stages": null} wipes every stage's lines: it reads, so only the
  // person's check stands between an agent and it.
  auto wiped = apply_patch(current(), body(R"({"stages":null,"versioning":null})"));
  ASSERT_TRUE(wiped) << wiped.error().message;
  // With every stage off, no rule about one stage needing another can refuse the result.
  EXPECT_EQ(wiped->stages, Stages{});
  EXPECT_TRUE(patch_touches_commands(body(R"({"stages":null})")));

  auto dev = apply_patch(current(), body(R"({"branch":"dev","stages":{"tests":{"enabled":false}}})"));
  ASSERT_TRUE(dev) << dev.error().message;
  EXPECT_EQ(dev->branch, "dev");
  EXPECT_FALSE(dev->stages.tests.enabled);
  // Switching a stage off keeps its lines, so switching it on again needs no one to write them
  // anew.
  EXPECT_EQ(dev->stages.tests.run, current().stages.tests.run);
}

}  // namespace
}  // namespace rez::pipeline_spec
