// The Files panel's two folders over a real home folder: the folder check,
// the settings file kept and cleared, the top folder and the automatic
// Files root, and a project's place in the top folder.
#include "files/files_top/root.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "files/config_path/config_path.hpp"
#include "files/files_top/where.hpp"

namespace rez::files_top {
namespace {

namespace fs = std::filesystem;

// A home folder, a projects folder and the environment that points at them. The members are built
// in the order they stand, each from the ones above it, and go in reverse, so the variables are
// released before the temporary folder.
struct Home {
  testing::TempDir t;
  // Canonical, because the code under test answers with canonical paths and the temporary folder
  // may lie behind a link.
  fs::path base = fs::canonical(t.path());
  fs::path home = base / "home";
  fs::path projects = base / "projects";
  testing::ScopedEnv h{"HOME", home.string()};
  testing::ScopedEnv c{"XDG_CONFIG_HOME", (home / ".config").string()};
  Home() {
    fs::create_directories(home / ".config");
    fs::create_directories(projects);
  }
  // The raw text, so that tests can check key order and layout as well as values.
  std::string settings() const { return testing::read_file(config::json_file_path("files.json")); }
};

// The cases follow the order of the checks in validate_folder, with a folder for each sentence
// that needs one on disk.
TEST(FilesTopRoot, FolderCheckSentences) {
  Home h;
  fs::create_directories(h.base / "repo/.git/objects");
  fs::create_directories(h.base / "repo/.github");
  fs::create_directories(h.home / ".ssh");
  testing::write_file(h.base / "file", "x");
  // The NUL case gives its length, 4, since a plain literal would end at "/a". The long path has
  // 4097 characters, one over the limit. The last case shows that outer blanks and ".." are
  // resolved and that .github is not taken for .git.
  struct Case {
    std::string given, want;
  } cases[] = {
      {"  ", "name a folder, or go back to the projects folder"},
      {std::string("/a\0b", 4), "that is not a path"},
      {"/" + std::string(4096, 'a'), "that is not a path"},
      {"relative", "'relative' is not a full path; start it with / (or ~ is not understood here: write the whole path)"},
      {"~/Projects", "'~/Projects' is not a full path; start it with / (or ~ is not understood here: write the whole path)"},
      {(h.base / "gone").string(), "'" + (h.base / "gone").string() + "' is not a folder that exists"},
      {(h.base / "file").string(), "'" + (h.base / "file").string() + "' is not a folder"},
      {(h.base / "repo/.git").string(), "a .git folder cannot be the top folder"},
      {(h.base / "repo/.git/objects").string(), "a .git folder cannot be the top folder"},
      {" " + (h.base / "repo/.github/../.github").string() + " ", "ok " + (h.base / "repo/.github").string()},
  };
  for (const auto& c : cases) {
    // An accepted folder is written as "ok " and its path, so one column holds both outcomes.
    auto got = validate_folder(c.given);
    EXPECT_EQ(got ? "ok " + *got : got.error().message, c.want) << c.given;
  }
  // A folder of keys is never a top folder.
  EXPECT_FALSE(validate_folder((h.home / ".ssh").string()));
}

// Follows both settings from unset to saved, refused, lost and cleared; each step builds on the
// file the one before it left.
TEST(FilesTopRoot, SettingsKeptClearedAndFallenBackFrom) {
  Home h;
  auto top = resolve_top(h.projects);
  ASSERT_TRUE(top) << top.error().message;
  EXPECT_EQ(top->path, h.projects.string());
  EXPECT_EQ(top->source, "default");
  EXPECT_FALSE(top->problem);

  // Both folders lie beside the home folder: a saved choice, unlike the automatic one, may be
  // outside it.
  fs::create_directories(h.base / "t");
  fs::create_directories(h.base / "r");
  ASSERT_TRUE(save_setting("top", (h.base / "t").string()));
  ASSERT_TRUE(save_setting("root", (h.base / "r").string()));
  // Keys stand in the order they were first set, and the text has no newline at its end.
  EXPECT_EQ(h.settings(), "{\n  \"top\": \"" + (h.base / "t").string() + "\",\n  \"root\": \"" + (h.base / "r").string() + "\"\n}");
  EXPECT_EQ(resolve_top(h.projects)->source, "setting");
  auto root = resolve_root(h.projects);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->path, (h.base / "r").string());
  EXPECT_EQ(root->rule, "saved");
  // A refused folder writes nothing.
  EXPECT_EQ(save_setting("top", std::string("rel")).error().message.rfind("'rel' is not a full path; ", 0), 0u);
  EXPECT_EQ(read_setting("top"), (h.base / "t").string());

  // A saved folder that went: the projects folder stands in, the choice is kept.
  fs::remove(h.base / "t");
  top = resolve_top(h.projects);
  EXPECT_EQ(top->path, h.projects.string());
  EXPECT_EQ(top->source, "default");
  EXPECT_EQ(*top->problem, "The top folder you chose (" + (h.base / "t").string() + ") cannot be used: '" +
                               (h.base / "t").string() + "' is not a folder that exists. The projects folder is used instead.");
  // The state must still name the lost folder as "saved" while the projects folder is in use.
  auto state = top_state(h.projects);
  ASSERT_TRUE(state);
  // A missing key becomes an empty Value here, so the comparison fails instead of a null pointer
  // being read.
  EXPECT_EQ(json::write(state->as_object().find("saved") ? *state->as_object().find("saved") : json::Value()),
            "\"" + (h.base / "t").string() + "\"");

  // Clearing: the last key moves into the place of the one removed; the
  // file goes with its last key; clearing a missing file is fine.
  ASSERT_TRUE(save_setting("top", std::nullopt));
  // Clearing works although the saved folder is gone, since an absent path is not checked.
  EXPECT_EQ(h.settings(), "{\n  \"root\": \"" + (h.base / "r").string() + "\"\n}");
  ASSERT_TRUE(save_setting("root", std::string("  ")));
  EXPECT_FALSE(fs::exists(config::json_file_path("files.json")));
  EXPECT_TRUE(save_setting("root", std::nullopt));
  // With no setting and no projects folder there is nothing to fall back on, so the call fails.
  EXPECT_FALSE(resolve_top(h.base / "no-projects"));
}

// The settings are read again when the file changes, however it is
// written: in place at once with the same size, or replaced.
TEST(FilesTopRoot, SettingsWrittenOutsideAreReadAgain) {
  Home h;
  const fs::path file = config::json_file_path("files.json");
  // "r+" writes over the bytes without cutting the file first, so the inode stays, and with texts
  // of equal length the size does too. Only the times can then give the change away, so each text
  // passed in must be as long as the first.
  const auto in_place = [&](const std::string& text) {
    std::FILE* f = std::fopen(file.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  testing::write_file(file, R"({"top": "/a/one"})");
  EXPECT_EQ(read_setting("top"), "/a/one");
  // These rewrites follow each other so fast that the file's times may not move. They are seen
  // because a file changed within the last 100 ms is read every time.
  for (const char* top : {"/a/two", "/a/six", "/a/ten"}) {
    in_place(std::string(R"({"top": ")") + top + "\"}");
    EXPECT_EQ(read_setting("top"), top);
    EXPECT_EQ(read_setting("top"), top);
  }
  // Settled, then replaced by another file, then removed.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // After 150 ms the file counts as settled: the first read keeps a copy that the second may be
  // answered from.
  EXPECT_EQ(read_setting("top"), "/a/ten");
  EXPECT_EQ(read_setting("top"), "/a/ten");
  // Same inode and same size over a settled copy, so the new times alone must cause the read.
  in_place(R"({"top": "/a/new"})");
  EXPECT_EQ(read_setting("top"), "/a/new");
  // Written beside the file and renamed over it, which brings a new inode.
  testing::write_file(file.string() + ".next", R"({"top": "/b/other"})");
  fs::rename(file.string() + ".next", file);
  EXPECT_EQ(read_setting("top"), "/b/other");
  fs::remove(file);
  // A file that has gone must not be answered from the kept copy.
  EXPECT_EQ(read_setting("top"), std::nullopt);
}

TEST(FilesTopRoot, AutomaticRootPrefersAFolderHoldingRepositories) {
  Home h;
  fs::create_directories(h.home / "Projects");              // no repository
  fs::create_directories(h.home / "Developer/app/.git");    // one level down
  fs::create_directories(h.home / "code/.cache/x/.git");    // a hidden first level does not count
  // Projects is tried before Developer but holds no repository, so the search goes on to the next
  // folder that does.
  auto root = resolve_root(h.projects);
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(root->path, (h.home / "Developer").string());
  EXPECT_EQ(root->rule, "code-folder");
  auto state = root_state(h.projects);
  ASSERT_TRUE(state);
  EXPECT_EQ(json::write(*state->as_object().find("ruleText")), "\"a code folder that holds repositories\"");
  // A saved choice empties the 5 s cache: the next automatic choice looks again.
  fs::create_directories(h.home / "Projects/.git");
  // There is no setting to remove here; the call matters because it empties the cache. Without it
  // the answer could still be Developer.
  ASSERT_TRUE(save_setting("root", std::nullopt));
  EXPECT_EQ(resolve_root(h.projects)->path, (h.home / "Projects").string());
  fs::remove_all(h.home / "Projects");
  fs::remove_all(h.home / "Developer");
  ASSERT_TRUE(save_setting("root", std::nullopt));
  // The code folder still exists at this point, with its only repository below .cache. The home
  // answer shows that such a repository does not count, and with no projects recorded the parent
  // rule has nothing to offer.
  root = resolve_root(h.projects);
  EXPECT_EQ(root->path, h.home.string());
  EXPECT_EQ(root->rule, "home");
}

TEST(FilesTopRoot, ProjectPlaceInTheTopFolder) {
  const TopFolder top{"/home/me/Projects", std::nullopt, "default"};
  // The cases are the top folder itself (rel is empty), a folder below it, one outside it and none
  // at all. Outside, /home/me/code/app shares /home/me with the top folder, which is suggested;
  // /srv/app shares only the root, so "suggest" is left out.
  struct Case {
    std::optional<Anchor> anchor;
    std::string want;
  } cases[] = {
      {Anchor{"/home/me/Projects", "repo"},
       R"("anchor":"/home/me/Projects","kind":"repo","rel":"","reason":null})"},
      {Anchor{"/home/me/Projects/a/b", "folder"},
       R"("anchor":"/home/me/Projects/a/b","kind":"folder","rel":"a/b","reason":null})"},
      {Anchor{"/home/me/code/app", "repo"},
       R"("anchor":"/home/me/code/app","kind":"repo","rel":null,"reason":"This project's folder (/home/me/code/app) is not inside the top folder (/home/me/Projects). Choose a higher top folder to see where it sits.","suggest":"/home/me"})"},
      {Anchor{"/srv/app", "repo"},
       R"("anchor":"/srv/app","kind":"repo","rel":null,"reason":"This project's folder (/srv/app) is not inside the top folder (/home/me/Projects). Choose a higher top folder to see where it sits."})"},
      {std::nullopt, R"("anchor":null,"kind":null,"rel":null,"reason":"This project has no folder on this computer."})"},
  };
  // The first four keys are the same in each case, so want holds only the text from "anchor" on.
  for (const auto& c : cases) {
    const std::string got = json::write(where_state(top, "/nowhere", c.anchor, "This project has no folder on this computer."));
    EXPECT_EQ(got, R"({"top":"/home/me/Projects","source":"default","problem":null,"projectsRoot":"/nowhere",)" + c.want);
  }
  // A comparison by characters would have given /a/b.
  EXPECT_EQ(common_ancestor("/a/b/c", "/a/bc"), fs::path("/a"));
}

}  // namespace
}  // namespace rez::files_top
