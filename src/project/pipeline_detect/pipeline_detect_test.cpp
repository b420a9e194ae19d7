// Pipeline detection over real folders: lock files, manifests, the Tauri
// configuration and the Android build's marks.
#include "project/pipeline_detect/pipeline_detect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/testing.hpp"

namespace rez::pipeline_detect {
namespace {

namespace fs = std::filesystem;

// One line for a detection: pm, locked, kind, app, version file, scripts.
std::string shown_pipeline_detect(const Detected& d) {
  // Absent values print as "-", so one string comparison covers the whole detection and a failure
  // shows all the fields at once.
  std::string out = "pm=" + d.package_manager.value_or("-") + " locked=" + (d.locked ? "1" : "0") +
                    " kind=" + (d.kind ? std::string(kind_name(*d.kind)) : "-") + " app=" + d.app.value_or("-") +
                    " version=" + (d.version_file ? d.version_file->file + "#" + d.version_file->key : "-") + " scripts=";
  for (std::size_t i = 0; i < d.scripts.size(); ++i) out += (i ? "," : "") + d.scripts[i];
  return out;
}

// Writes each file under the root. Two bodies are markers instead of content: "dir:" makes a
// folder and "fifo:" a named pipe.
void lay_out(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [rel, body] : files) {
    const fs::path at = root / rel;
    // Needed for nested entries such as "src-tauri/tauri.conf.json", whose folder does not exist
    // yet.
    fs::create_directories(at.parent_path());
    if (body == "fifo:") {
      // A failed ASSERT returns from this helper only; the test that called it goes on.
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << rel;
    } else if (body == "dir:") {
      fs::create_directories(at);
    } else {
      testing::write_file(at, body);
    }
  }
}

// Lays out a fresh folder for each case and compares the whole detection as one line, so a case
// also fixes the fields that its files should leave empty.
TEST(PipelineDetect, WhatACheckoutShows) {
  struct Case {
    std::string what;
    // Path relative to the root, then the body or one of the markers.
    std::vector<std::pair<std::string, std::string>> files;
    std::string expected;
  };
  // Where two marks compete, the expected line shows which one wins: yarn.lock beats bun.lockb,
  // bun.lock beats package-lock.json, and an Android folder beats the Tauri configuration beside
  // it. Broken manifests still count where existence is enough: "{nope" as package.json gives
  // pm=npm but no kind. As a Tauri configuration it lets the Wrangler file or package.json decide
  // the kind. A pipe must be passed over without being read, since opening one that has no writer
  // can block.
  const std::vector<Case> cases{
      {"nothing at all", {}, "pm=- locked=0 kind=- app=- version=- scripts="},
      {"pnpm's lock before npm's", {{"pnpm-lock.yaml", ""}, {"package-lock.json", "{}"}, {"package.json", "{}"}},
       "pm=pnpm locked=1 kind=library app=- version=- scripts="},
      {"a bare package.json", {{"package.json", "{}"}}, "pm=npm locked=0 kind=library app=- version=- scripts="},
      {"npm's lock", {{"package.json", "{}"}, {"package-lock.json", "{}"}},
       "pm=npm locked=1 kind=library app=- version=- scripts="},
      {"yarn", {{"yarn.lock", ""}}, "pm=yarn locked=1 kind=- app=- version=- scripts="},
      {"bun's binary lock", {{"bun.lockb", ""}, {"yarn.lock", ""}}, "pm=yarn locked=1 kind=- app=- version=- scripts="},
      {"bun's text lock", {{"bun.lock", ""}, {"package-lock.json", ""}}, "pm=bun locked=1 kind=- app=- version=- scripts="},
      {"scripts in file order",
       {{"package.json", R"({"name":"web","scripts":{"z":"1","a":"2","m":"3"}})"}},
       "pm=npm locked=0 kind=library app=web version=- scripts=z,a,m"},
      {"a scoped name", {{"package.json", R"({"name":"@acme/My_App.web"})"}},
       "pm=npm locked=0 kind=library app=my-app-web version=- scripts="},
      {"a name with a space", {{"package.json", R"({"name":"My App"})"}},
       "pm=npm locked=0 kind=library app=my-app version=- scripts="},
      {"a name starting with a digit", {{"package.json", R"({"name":"@s/1app"})"}},
       "pm=npm locked=0 kind=library app=- version=- scripts="},
      {"a name ending in a hyphen", {{"package.json", R"({"name":"app_"})"}},
       "pm=npm locked=0 kind=library app=- version=- scripts="},
      {"a name of 33 letters", {{"package.json", R"({"name":")" + std::string(33, 'a') + "\"}"}},
       "pm=npm locked=0 kind=library app=- version=- scripts="},
      {"a name that is no text", {{"package.json", R"({"name":7,"version":1,"scripts":[]})"}},
       "pm=npm locked=0 kind=library app=- version=- scripts="},
      {"a package.json that is no object", {{"package.json", "[1]"}},
       "pm=npm locked=0 kind=library app=- version=- scripts="},
      {"a package.json that does not parse", {{"package.json", "{nope"}},
       "pm=npm locked=0 kind=- app=- version=- scripts="},
      {"a package.json that is a FIFO", {{"package.json", "fifo:"}}, "pm=npm locked=0 kind=- app=- version=- scripts="},
      {"an Android build", {{"src-tauri/gen/android", "dir:"}, {"src-tauri/tauri.conf.json", R"({"version":"1.2.0"})"}},
       "pm=- locked=0 kind=tauri-android app=- version=src-tauri/tauri.conf.json#version scripts="},
      {"the Android script without any Tauri folder", {{"scripts/android-apk.mjs", ""}},
       "pm=- locked=0 kind=tauri-android app=- version=- scripts="},
      {"an Android build whose version lives in package.json",
       {{"src-tauri/gen/android", "dir:"}, {"src-tauri/tauri.conf.json", "{}"}, {"package.json", R"({"version":"0.1.0"})"}},
       "pm=npm locked=0 kind=tauri-android app=- version=package.json#version scripts="},
      {"a Tauri configuration that parses", {{"src-tauri/tauri.conf.json", "{}"}, {"wrangler.toml", ""}},
       "pm=- locked=0 kind=tauri-desktop app=- version=- scripts="},
      {"a Tauri configuration that does not parse, a Wrangler manifest",
       {{"src-tauri/tauri.conf.json", "{nope"}, {"wrangler.toml", ""}, {"package.json", R"({"version":"2.0.0"})"}},
       "pm=npm locked=0 kind=worker-web app=- version=package.json#version scripts="},
      {"a Tauri configuration that does not parse, a package.json",
       {{"src-tauri/tauri.conf.json", "{nope"}, {"package.json", "{}"}},
       "pm=npm locked=0 kind=library app=- version=- scripts="},
      {"each Wrangler manifest", {{"wrangler.json", ""}}, "pm=- locked=0 kind=worker-web app=- version=- scripts="},
      {"a Wrangler manifest that is a folder", {{"wrangler.jsonc", "dir:"}},
       "pm=- locked=0 kind=worker-web app=- version=- scripts="},
      {"the Tauri version before the package's",
       {{"src-tauri/tauri.conf.json", R"({"version":"3.0.0"})"}, {"package.json", R"({"version":"1.0.0"})"}},
       "pm=npm locked=0 kind=tauri-desktop app=- version=src-tauri/tauri.conf.json#version scripts="},
      {"a version that is no text", {{"src-tauri/tauri.conf.json", R"({"version":3})"}},
       "pm=- locked=0 kind=tauri-desktop app=- version=- scripts="},
  };
  for (const auto& c : cases) {
    // A new folder in each round, so no lock file from an earlier case can change the manager.
    testing::TempDir t;
    lay_out(t.path(), c.files);
    EXPECT_EQ(shown_pipeline_detect(detect(t.path())), c.expected) << c.what;
    // The template kind application detection reads is the kind's name.
    const auto kind = detect(t.path()).kind;
    // The template is none exactly when the kind is none, as for an empty folder or one with only
    // yarn.lock.
    EXPECT_EQ(pipeline::detect_template(t.path()),
              kind ? std::optional<std::string>(std::string(kind_name(*kind))) : std::nullopt)
        << c.what;
  }
}

// Checks the install lines twice, first from hand-filled detections and then from a real folder,
// and afterwards the script lines and the kind names.
TEST(PipelineDetect, InstallAndScriptLines) {
  struct Install {
    std::optional<std::string> pm;
    bool locked;
    std::vector<std::string> lines;
  };
  for (const Install& c : std::initializer_list<Install>{
           {std::nullopt, false, {"corepack enable", "pnpm install --frozen-lockfile"}},
           {"pnpm", true, {"corepack enable", "pnpm install --frozen-lockfile"}},
           {"yarn", true, {"yarn install --frozen-lockfile"}},
           {"bun", true, {"bun install --frozen-lockfile"}},
           {"npm", true, {"npm ci"}},
           {"npm", false, {"npm install"}},
       }) {
    // Only the manager and the lock state are set, as the install lines depend on nothing else.
    // The lock state changes the result for npm alone.
    Detected d;
    d.package_manager = c.pm;
    d.locked = c.locked;
    EXPECT_EQ(install_lines(d), c.lines) << c.pm.value_or("none");
  }
  // A later package-lock.json turns npm's install into "npm ci".
  testing::TempDir t;
  testing::write_file(t.path() / "package.json", "{}");
  // The same folder is detected before and after the lock file appears. The manager is npm both
  // times, but `locked` goes from false to true, which replaces "npm install" with "npm ci".
  EXPECT_EQ(install_lines(detect(t.path())), std::vector<std::string>{"npm install"});
  testing::write_file(t.path() / "package-lock.json", "{}");
  EXPECT_EQ(install_lines(detect(t.path())), std::vector<std::string>{"npm ci"});

  // An unknown manager and an empty one both get npm's form. Yarn's line is the only one without
  // "run".
  for (auto [pm, line] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"pnpm", "pnpm run build"}, {"yarn", "yarn build"}, {"bun", "bun run build"}, {"npm", "npm run build"},
           {"deno", "npm run build"}, {"", "npm run build"}})
    EXPECT_EQ(run_script_line(pm, "build"), line) << pm;
  std::vector<std::string_view> names;
  // Lists the kinds in enum order, so a name moved within the array fails here even if the
  // detection cases were changed along with it.
  for (Kind k : {Kind::WorkerWeb, Kind::TauriDesktop, Kind::TauriAndroid, Kind::Library}) names.push_back(kind_name(k));
  EXPECT_EQ(names, (std::vector<std::string_view>{"worker-web", "tauri-desktop", "tauri-android", "library"}));
}

// The longest accepted id has 26 letters and 6 digits, 32 characters in all; one more digit makes
// 33 and is refused. The other refusals each break one rule: empty, a first character that is no
// letter, a final hyphen, an uppercase letter, or a character outside the set. "My_App" style
// names pass only after detection has rewritten them, never here.
TEST(PipelineDetect, ApplicationIds) {
  for (std::string_view ok : std::initializer_list<std::string_view>{"a", "web-2", "my-app-web",
                                                                    "abcdefghijklmnopqrstuvwxyz012345"})
    EXPECT_TRUE(is_app_id(ok)) << ok;
  for (std::string_view no : std::initializer_list<std::string_view>{"", "1app", "-app", "app-", "App", "my_app", "my.app",
                                                                    "a b", "abcdefghijklmnopqrstuvwxyz0123456"})
    EXPECT_FALSE(is_app_id(no)) << no;
}

}  // namespace
}  // namespace rez::pipeline_detect
