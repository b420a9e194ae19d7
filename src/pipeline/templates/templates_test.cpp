/*
 * Checks the starting documents and job names against literal expectations. Detection results are
 * made in two ways: by hand, to fix the package manager and scripts exactly, and by running the
 * detector on a temporary checkout, to cover the version file. The documents collected on the way
 * are then validated and saved together, so a template change that breaks a document rule fails
 * here even if the single expectations still hold.
 */
#include "pipeline/templates/templates.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/testing/testing.hpp"
#include "pipeline/spec/spec.hpp"

namespace rez::pipeline_templates {

using pipeline_detect::Detected;
using pipeline_detect::detect;
namespace {

namespace fs = std::filesystem;
using pipeline::Kind;
using pipeline::Target;
using pipeline::VersionRef;

// A path ending in "/" makes an empty directory, any other a file with the given text.
void lay_out(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, text] : files) {
    if (rel.ends_with("/"))
      fs::create_directories(root / rel);
    else
      testing::write_file(root / rel, text);
  }
}

// Every starting document, made from real checkouts, obeys the rules and so
// can be saved as it is.
TEST(PipelineTemplates, StartingDocumentsOfEachKind) {
  // Nothing detected: the package manager falls back to pnpm and all three check scripts are
  // assumed to exist.
  Detected none;
  auto worker = starting_document(Kind::worker_web, "shop", none);
  EXPECT_EQ(worker.stages.checks.run,
            (std::vector<std::string>{"corepack enable", "pnpm install --frozen-lockfile", "pnpm run typecheck",
                                      "pnpm run lint", "pnpm run test"}));
  EXPECT_EQ(worker.stages.build.run.back(), "pnpm run build");
  EXPECT_EQ(worker.stages.build.artifacts, std::vector<std::string>{"dist/**"});
  EXPECT_EQ(worker.stages.manual_test.target, pipeline::Target::browser);
  EXPECT_FALSE(worker.versioning.source);

  // Only lint is declared, so typecheck and test must drop out of the checks, and a library gets
  // no build line between install and pack.
  Detected yarn;
  yarn.package_manager = "yarn";
  yarn.locked = true;
  yarn.scripts = {"lint"};
  auto desktop = starting_document(Kind::tauri_desktop, "shop", yarn);
  EXPECT_EQ(desktop.stages.checks.run, (std::vector<std::string>{"yarn install --frozen-lockfile", "yarn lint"}));
  EXPECT_EQ(desktop.stages.build.run.back(), "npx tauri build");
  EXPECT_EQ(desktop.stages.build.runs_on, "host");
  EXPECT_EQ(starting_document(Kind::library, "shop", yarn).stages.build.run,
            (std::vector<std::string>{"yarn install --frozen-lockfile", "npm pack"}));

  testing::TempDir dir;
  lay_out(dir.path(), {{"pnpm-lock.yaml", ""},
                       {"src-tauri/gen/android/", ""},
                       {"package.json", R"({"name":"shop","version":"1.0.0"})"}});
  // The version comes from package.json here, so there is no second place to list and the Android
  // version code is cleared, although the kind asks for one.
  auto android = starting_document(Kind::tauri_android, "shop", detect(dir.path()));
  EXPECT_EQ(android.versioning.source, (VersionRef{"package.json", "version"}));
  EXPECT_TRUE(android.versioning.also.empty());
  EXPECT_TRUE(android.versioning.version_code.empty());
  EXPECT_TRUE(android.stages.manual_test.enabled);
  EXPECT_FALSE(android.stages.tests.enabled);
  EXPECT_EQ(android.stages.tests.run, std::vector<std::string>{"maestro test .maestro"});

  // A version in tauri.conf.json takes over as the source. The checkout has to be detected again,
  // because the earlier result doesn't follow the files.
  testing::write_file(dir / "src-tauri/tauri.conf.json", R"({"version":"1.0.0"})");
  auto android2 = starting_document(Kind::tauri_android, "shop", detect(dir.path()));
  EXPECT_EQ(android2.versioning.also, (std::vector<VersionRef>{{"package.json", "version"}}));
  EXPECT_EQ(android2.versioning.version_code,
            (std::vector<VersionRef>{{"src-tauri/tauri.conf.json", "bundle.android.versionCode"}}));

  // Covers both Android variants, with and without the version code. A failure prints the rendered
  // document, and each one is saved into a directory of its own, so no earlier save can influence
  // the next.
  for (const auto* spec : {&worker, &desktop, &android, &android2}) {
    EXPECT_EQ(pipeline_spec::validate(*spec), std::nullopt) << pipeline_spec::render(*spec);
    testing::TempDir repo;
    EXPECT_TRUE(pipeline_spec::save(repo.path(), *spec));
  }
}

TEST(PipelineTemplates, JobNamesOfApplications) {
  // The less obvious rows: the two bytes of the accented letter and the space after it form one
  // run, hence "caf-bar"; "---" leaves nothing and falls back to "app"; 31 letters and "-b" lose
  // the '-' that the cut at 32 leaves at the end.
  const std::pair<std::string, std::string> cases[] = {
      {"My App", "my-app"},       {"  My App  ", "my-app"},   {"2048", "app-2048"},   {"Web-", "web"},
      {"", "app"},                {"---", "app"},             {"@acme/shop", "shop"}, {"@acme/My_App.web", "my-app-web"},
      {"caf\xc3\xa9 bar", "caf-bar"}, {std::string(40, 'a'), std::string(32, 'a')},
      {std::string(31, 'a') + "-b", std::string(31, 'a')}, {"_x", "x"}, {"9-lives!", "app-9-lives"},
  };
  for (const auto& [name, id] : cases) {
    EXPECT_EQ(app_job_name(name), id) << name;
    // The expected ids are also held against the id rule itself, so the table and the rule can't
    // drift apart.
    EXPECT_TRUE(pipeline_detect::is_app_id(app_job_name(name))) << name;
  }
}

}  // namespace
}  // namespace rez::pipeline_templates
