/*
 * Tests the pipeline document through its public functions: rendering and decoding must give back
 * an equal document, and loading and saving run against temporary checkouts. full builds a valid
 * document with nearly every section filled in, and the tests compare with it or break one rule of
 * it. Error sentences are compared as text, so rewording one in the code means changing it here as
 * well.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing/testing.hpp"
#include "pipeline/spec/decode.hpp"
#include "pipeline/spec/spec.hpp"

namespace rez::pipeline_spec {
namespace {

namespace fs = std::filesystem;
using namespace rez::pipeline;

// Must stay valid under validate, since the save test stores it. The tests stage is left as the
// default, which is off.
PipelineSpec full() {
  PipelineSpec s;
  s.type = Kind::tauri_android;
  s.app = "shop";
  s.branch = "release/1.0";
  s.versioning.source = VersionRef{"package.json", "version"};
  s.versioning.also = {{"src-tauri/Cargo.toml", "package.version"}};
  s.versioning.version_code = {{"src-tauri/tauri.conf.json", "bundle.android.versionCode"}};
  // These lines are hard for YAML: a colon and a # inside the text, a word some parsers read as a
  // boolean, and a number. Each has to come back as the same string.
  s.stages.checks = {true, {"pnpm lint", "echo \"a: b\" # not a comment", "yes", "1.0"}, {}, "linux:x64", "apps/web"};
  s.stages.build = {true, {"pnpm build"}, {"dist/**", "out/*.apk"}, std::nullopt, std::nullopt};
  s.stages.manual_test = {true, Target::phone, {"Open the app", "Tap 'Buy' — it answers"}};
  s.stages.release.enabled = true;
  s.stages.publish = {true, {"npm publish"}, {}, std::nullopt, std::nullopt};
  s.channels.r2 = {true, "my-bucket", "apps/shop", "https://cdn.example.com"};
  s.channels.github = {true, "me/shop"};
  s.apps = {{"web", "apps/web", {"pnpm -C apps/web lint"}, {"pnpm -C apps/web build"}, {}}};
  return s;
}

TEST(PipelineFile, RenderedTextReadsBackAsTheSameDocument) {
  // Two extremes: a document with most fields set, and one with nothing but an app name.
  for (const PipelineSpec& s : {full(), [] {
         PipelineSpec plain;
         plain.app = "a";
         return plain;
       }()}) {
    const std::string text = render(s);
    auto back = decode_spec(text);
    ASSERT_TRUE(back) << back.error().message << "\n" << text;
    EXPECT_EQ(*back, s) << text;
  }
}

TEST(PipelineFile, APlainDocumentIsWrittenOutInFull) {
  PipelineSpec s;
  s.app = "shop";
  const std::string text = render(s);
  // rfind with position 0 can match at the very start alone, so this is a prefix test.
  EXPECT_EQ(text.rfind("# The stages of this project's pipeline. Rez Zevireru reads this (Ship > Pipeline) and writes\n"
                       "# .forgejo/workflows/ from it. Change a stage here or switch it in the panel.\n"
                       "version: 1\ntype: worker-web\napp: shop\nbranch: main\n",
                       0),
            0u)
      << text;
  for (std::string_view part : {"  checks:\n    enabled: false\n", "  manual-test:\n    enabled: false\n    target: emulator\n",
                                "  publish:\n    enabled: false\n", "  r2:\n    enabled: false\n    bucket: \"\"\n    prefix: \"\"\n    base_url: \"\"\n",
                                "  github:\n    enabled: false\n    repo: \"\"\n"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  // Empty lists leave no key behind.
  EXPECT_EQ(text.find("apps:"), std::string::npos);
  EXPECT_EQ(text.find("run:"), std::string::npos);
}

TEST(PipelineFile, LoadAndSaveInACheckout) {
  testing::TempDir repo;
  auto none = load(repo.path());
  // The result is a success and the optional inside it is empty: no file is not an error.
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);

  ASSERT_TRUE(save(repo.path(), full()));
  auto read = load(repo.path());
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().message);
  EXPECT_EQ(**read, full());
  const std::string written = testing::read_file(repo / ".rez/pipeline.yaml");

  // A broken rule writes nothing: the file in place stays as it was.
  PipelineSpec bad = full();
  // The manual test and the release both need the build. The manual test comes first in the rules'
  // order, so the message names it.
  bad.stages.build.enabled = false;
  auto refused = save(repo.path(), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "stage 'manual-test' is on but the build stage is off — there is nothing to carry");
  EXPECT_EQ(testing::read_file(repo / ".rez/pipeline.yaml"), written);
  // The temporary sibling of the atomic write must not be left behind.
  for (const auto& e : fs::directory_iterator(repo / ".rez")) EXPECT_EQ(e.path().filename(), "pipeline.yaml");

  // Edited by hand: unknown keys and broken rules are reported, never repaired.
  testing::write_file(repo / ".rez/pipeline.yaml", "Version: 1\n");
  auto unknown = load(repo.path());
  ASSERT_FALSE(unknown);
  // Keys are case-sensitive, so the decoder stops at "Version" before the rules are reached.
  EXPECT_EQ(unknown.error().message.rfind(".rez/pipeline.yaml: unknown field `Version`, expected one of `version`, "
                                          "`type`, `app`, `branch`, `versioning`, `stages`, `channels`, `apps`",
                                          0),
            0u)
      << unknown.error().message;
  // This text decodes, and the refusal comes from validate. The path must appear once in the
  // message.
  testing::write_file(repo / ".rez/pipeline.yaml", "version: 2\ntype: library\napp: x\n");
  auto v2 = load(repo.path());
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().message, ".rez/pipeline.yaml: version 2 is not supported (this is 1)");
  // A failed load leaves the file untouched.
  EXPECT_EQ(testing::read_file(repo / ".rez/pipeline.yaml"), "version: 2\ntype: library\napp: x\n");
}

TEST(PipelineFile, LinksOutOfTheCheckoutAreNeitherReadNorWritten) {
  testing::TempDir repo, outside;
  testing::write_file(outside / "pipeline.yaml", "version: 1\ntype: library\napp: x\n");
  fs::create_directories(repo / ".rez");
  // First case: a real .rez folder with a linked file in it, which the read refuses.
  fs::create_symlink(outside / "pipeline.yaml", repo / ".rez/pipeline.yaml");
  auto linked_file = load(repo.path());
  ASSERT_FALSE(linked_file);
  EXPECT_EQ(linked_file.error().message.rfind(".rez/pipeline.yaml: ", 0), 0u);

  testing::TempDir repo2;
  // Second case: the folder itself is the link and the file behind it is an ordinary one, so the
  // folder test has to catch it.
  fs::create_directory_symlink(outside.path(), repo2 / ".rez");
  EXPECT_FALSE(load(repo2.path()));
  PipelineSpec s;
  // The document is valid, so the refusal can come from the link alone.
  s.app = "y";
  auto saved = save(repo2.path(), s);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, ".rez/pipeline.yaml: the .rez folder is a link — it must be a folder of the repository");
  EXPECT_EQ(testing::read_file(outside / "pipeline.yaml"), "version: 1\ntype: library\napp: x\n");
}

}  // namespace
}  // namespace rez::pipeline_spec
