// Application detection over real folder trees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/pipeline_detect/pipeline_detect.hpp"
#include "project/targets/detect_apps.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;

std::string shown_detect_apps(const targets::AppDetection& d) {
  std::string out;
  for (const auto& p : d.proposals) {
    const auto& o = p.as_object();
    out += o.find("id")->as_string() + "@" + o.find("folder")->as_string() + "=" + o.find("kind")->as_string();
    if (const json::Value* pipeline = o.find("pipeline")) out += "/" + pipeline->as_string();
    out += " ";
  }
  return out;
}

TEST(AppDetection, ProposesOneApplicationPerFolder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string expected;
  };
  const std::string dev = R"({"scripts":{"dev":"vite"}})";
  const std::string both = R"({"scripts":{"dev":"vite","build":"vite build"}})";
  for (const Case& c : std::initializer_list<Case>{
           {{{"package.json", dev}}, "app@.=web/library "},
           {{{"package.json", both}, {"src-tauri/tauri.conf.json", "{}"}, {"src-tauri/Cargo.toml", "[package]\n"}},
            "app@.=tauri/tauri-desktop "},
           {{{"m/pubspec.yaml", ""}, {"m/package.json", dev}}, "m@m=flutter/library "},
           {{{"w/wrangler.jsonc", ""}, {"w/wrangler.toml", ""}}, "w@w=worker/worker-web "},
           {{{"lib/package.json", R"({"scripts":{"test":"x"}})"}}, ""},
           {{{"lib/package.json", R"({"scripts":{"build":"tsc"}})"}}, "lib@lib=library/library "},
           {{{"apps/web/package.json", dev}, {"packages/web/package.json", dev}}, "web@apps/web=web/library web-2@packages/web=web/library "},
           {{{"tools/My App!/Cargo.toml", "  [package]  \nname='x'\n"}}, "my-app@tools/My App!=rust "},
           {{{"node_modules/x/package.json", dev}, {".cache/package.json", dev}, {"coverage/pubspec.yaml", ""}}, ""},
           // The walk never enters coverage, but run-script discovery reads
           // the manifests two levels down, and a dev script there shows it.
           {{{"coverage/package.json", dev}}, "coverage@coverage=web/library "},
           {{{"a/b/c/package.json", dev}}, "c@a/b/c=web/library "},
           {{{"a/b/c/d/package.json", dev}}, ""},
           // Deeper than the walk reads, an application shows itself by a
           // dev or build script that run-script discovery finds through
           // the workspaces; then the folder is judged like any other.
           {{{"package.json", R"({"workspaces":["a/b/c/*"]})"}, {"a/b/c/d/package.json", dev}}, "d@a/b/c/d=web/library "},
           {{{"package.json", R"({"workspaces":{"packages":["a/b/c/lib"]}})"},
             {"a/b/c/lib/package.json", R"({"scripts":{"build":"tsc"}})"}},
            "lib@a/b/c/lib=library/library "},
           {{{"pnpm-workspace.yaml", "packages:\n  - 'a/b/c/*'\n"}, {"a/b/c/m/package.json", dev}, {"a/b/c/m/pubspec.yaml", ""}},
            "m@a/b/c/m=flutter/library "},
           {{{"package.json", R"({"workspaces":["a/b/c/*"]})"}, {"a/b/c/t/package.json", R"({"scripts":{"test":"x","dev:x":"y"}})"}},
            ""},
           {{{"package.json", R"({"workspaces":["a/**"]})"}, {"a/b/c/d/package.json", dev}}, ""},
           {{{"ops/compose.yml", ""}, {"ops/docker-compose.yml", ""}}, "ops@ops=compose "},
       }) {
    testing::TempDir t;
    for (const auto& [rel, body] : c.files) {
      fs::create_directories((t.path() / rel).parent_path());
      testing::write_file(t.path() / rel, body);
    }
    EXPECT_EQ(shown_detect_apps(targets::detect_applications(t.path())), c.expected) << json::write(json::Value(c.expected));
  }
}

TEST(AppDetection, TheProposalRecordAndTheWalksLimit) {
  testing::TempDir t;
  testing::write_file(t.path() / "package.json", R"({"scripts":{"dev":"x"}})");
  fs::create_directories(t.path() / "src-tauri");
  testing::write_file(t.path() / "src-tauri/tauri.conf.json", "{}");
  auto d = targets::detect_applications(t.path());
  ASSERT_EQ(d.proposals.size(), 1u);
  EXPECT_EQ(json::write(d.proposals[0]),
            R"J({"id":"app","folder":".","kind":"tauri","files":["package.json","src-tauri/tauri.conf.json"],)J"
            R"J("why":"a Tauri app (src-tauri/tauri.conf.json)","confidence":0.9,"pipeline":"tauri-desktop"})J");
  EXPECT_TRUE(d.limits.empty());

  testing::TempDir wide;
  for (int i = 0; i < 70; ++i)
    for (int j = 0; j < 60; ++j) fs::create_directories(wide.path() / ("d" + std::to_string(i)) / ("e" + std::to_string(j)));
  fs::create_directories(wide.path() / "a");
  testing::write_file(wide.path() / "a/package.json", R"({"scripts":{"dev":"x"}})");
  // Past the walk's cap, and deeper than it reads, a workspace's package
  // with a dev script is still proposed, and its scripts are handed back.
  testing::write_file(wide.path() / "package.json", R"({"workspaces":["z/y/x/*"]})");
  testing::write_file(wide.path() / "z/y/x/w/package.json", R"({"scripts":{"dev":"x"}})");
  // Discovery's notes come first.
  std::string many = R"({"scripts":{"dev":"x")";
  for (int i = 0; i < 24; ++i) many += ",\"s" + std::to_string(i) + "\":\"x\"";
  testing::write_file(wide.path() / "a/package.json", many + "}}");
  auto capped = targets::detect_applications(wide.path());
  ASSERT_EQ(capped.limits.size(), 2u);
  EXPECT_EQ(capped.limits[0], "a/package.json has 25 scripts; the first 20 by name are listed");
  EXPECT_EQ(capped.limits[1], "the search for applications stopped after 4000 folders; an application deeper in is "
                              "proposed only when its scripts are found");
  EXPECT_EQ(shown_detect_apps(capped), "a@a=web/library w@z/y/x/w=web/library ");
  std::vector<std::string> scripts;
  for (const auto& script : capped.scripts)
    if (script.id.ends_with(":dev")) scripts.push_back(script.id + " in " + script.folder);
  EXPECT_EQ(scripts, (std::vector<std::string>{"package.json:a:dev in a", "package.json:z/y/x/w:dev in z/y/x/w"}));
  EXPECT_EQ(capped.scripts.size(), 21u);
}

// The release pipeline's template for a folder, first match wins: an
// Android build, a Tauri configuration that parses, a Wrangler manifest, a
// package.json that parses.
TEST(AppDetection, ThePipelineTemplateOfAFolder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> pipeline;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{{"src-tauri/gen/android/x", ""}, {"src-tauri/tauri.conf.json", "{}"}}, "tauri-android"},
           {{{"scripts/android-apk.mjs", ""}}, "tauri-android"},
           {{{"src-tauri/tauri.conf.json", "{}"}, {"wrangler.toml", ""}, {"package.json", "{}"}}, "tauri-desktop"},
           {{{"src-tauri/tauri.conf.json", "{not json"}, {"wrangler.toml", ""}}, "worker-web"},
           {{{"wrangler.json", ""}, {"package.json", "{}"}}, "worker-web"},
           {{{"src-tauri/tauri.conf.json", "{not json"}, {"package.json", R"({"name":"x"})"}}, "library"},
           {{{"package.json", "{not json"}}, std::nullopt},
           {{{"Cargo.toml", "[package]\n"}}, std::nullopt},
       }) {
    testing::TempDir t;
    std::string what;
    for (const auto& [rel, body] : c.files) {
      fs::create_directories((t.path() / rel).parent_path());
      testing::write_file(t.path() / rel, body);
      what += rel + " ";
    }
    EXPECT_EQ(pipeline::detect_template(t.path()), c.pipeline) << what;
  }
  // A proposal without a template carries no pipeline field.
  testing::TempDir t;
  testing::write_file(t.path() / "ops/compose.yml", "");
  auto d = targets::detect_applications(t.path());
  ASSERT_EQ(d.proposals.size(), 1u);
  EXPECT_EQ(d.proposals[0].find("pipeline"), nullptr) << json::write(d.proposals[0]);
}

// Manifests in a checkout are data: a FIFO or a link to a device in a
// manifest's place neither stalls detection nor fills memory, and a file
// past 1 MiB is not read; a link to a plain manifest is read as discovery
// reads it.
TEST(AppDetection, ManifestsAreReadOnlyAsPlainFiles) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;  // "fifo:" and "link:<target>" make those
    std::string expected;
  };
  const std::string dev = R"({"scripts":{"dev":"vite"}})";
  const std::string large = R"({"scripts":{"dev":"vite"},"pad":")" + std::string(1024 * 1024, 'x') + "\"}";
  const std::vector<Case> cases{
      {"package.json a FIFO beside a Wrangler manifest", {{"package.json", "fifo:"}, {"wrangler.toml", ""}},
       "app@.=worker/worker-web "},
      {"package.json a link to /dev/zero beside a Wrangler manifest",
       {{"package.json", "link:/dev/zero"}, {"wrangler.toml", ""}}, "app@.=worker/worker-web "},
      {"package.json past 1 MiB with a dev script", {{"package.json", large}}, ""},
      {"package.json a link to a plain manifest", {{"real/p.json", dev}, {"package.json", "link:real/p.json"}},
       "app@.=web/library "},
      {"Cargo.toml a link to /dev/zero", {{"Cargo.toml", "link:/dev/zero"}}, ""},
      {"a Tauri configuration that is a FIFO", {{"package.json", dev}, {"src-tauri/tauri.conf.json", "fifo:"}},
       "app@.=tauri/library "},
      {"pnpm-workspace.yaml a FIFO", {{"package.json", dev}, {"pnpm-workspace.yaml", "fifo:"}}, "app@.=web/library "},
      {"pnpm-workspace.yaml a link to /dev/zero", {{"package.json", dev}, {"pnpm-workspace.yaml", "link:/dev/zero"}},
       "app@.=web/library "},
  };
  for (const auto& c : cases) {
    testing::TempDir t;
    for (const auto& [rel, body] : c.files) {
      const fs::path at = t.path() / rel;
      fs::create_directories(at.parent_path());
      if (body == "fifo:") {
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << c.what;
      } else if (body.starts_with("link:")) {
        fs::create_symlink(body.substr(5).starts_with('/') ? fs::path(body.substr(5)) : t.path() / body.substr(5), at);
      } else {
        testing::write_file(at, body);
      }
    }
    EXPECT_EQ(shown_detect_apps(targets::detect_applications(t.path())), c.expected) << c.what;
  }
}

TEST(AppDetection, NamesAndNesting) {
  for (auto [folder, slug] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {".", "app"}, {"tools/My App!", "my-app"}, {"x/!!!", "app"}, {"apps/Web/", "web"}, {"a--b", "a-b"}})
    EXPECT_EQ(targets::folder_slug(folder), slug) << folder;
  const std::vector<std::string> folders{".", "apps/web"};
  EXPECT_TRUE(targets::path_belongs_to_app("apps/web/src", "apps/web", folders));
  EXPECT_FALSE(targets::path_belongs_to_app("apps/web/src", ".", folders));
  EXPECT_TRUE(targets::path_belongs_to_app("tools/x", ".", folders));
  EXPECT_TRUE(targets::path_belongs_to_app("./apps/web", "apps/web", folders));
  EXPECT_FALSE(targets::path_belongs_to_app("apps/webby", "apps/web", folders));
  EXPECT_TRUE(targets::path_belongs_to_app("anything", "x", {}) == false);
  EXPECT_TRUE(targets::path_belongs_to_app("x/y", "x", {}));
  EXPECT_TRUE(targets::is_skipped_folder(".idea"));
  EXPECT_FALSE(targets::is_skipped_folder("src"));
}

// The folders a repository scan goes into: real folders whose names are
// not skipped; a dot folder or one of the ten is skipped, case counts, and
// neither a file nor a link to a folder is a folder to go into.
TEST(DetectApps, VisibleFoldersOfAListing) {
  testing::TempDir t;
  for (const char* d : {"src", ".cache", "coverage", "Coverage", "node_modules", "Node_Modules", ".svelte-kit", "web.app",
                        "dist", "distribution", "\xFF" "bad"})
    fs::create_directories(t / d);
  testing::write_file(t / "build", "a file, not a folder");
  fs::create_directory_symlink(t / "src", t / "linked");
  std::set<std::string> seen;
  for (const auto& e : fs::directory_iterator(t.path()))
    if (targets::is_visible_folder(e)) seen.insert(e.path().filename().string());
  EXPECT_EQ(seen, (std::set<std::string>{"src", "Coverage", "Node_Modules", "web.app", "distribution", "\xFF" "bad"}));
}

}  // namespace
}  // namespace rez
