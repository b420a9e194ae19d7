#include "terminals/hook_channel/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "terminals/hook_channel/store.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/testing/testing.hpp"

namespace rez::hooks {
namespace {

namespace fs = std::filesystem;

json::Value j_install(std::string_view text) { return *json::parse(text); }

std::string settings_of(const fs::path& folder) { return rez::testing::read_file(folder / ".claude/settings.json"); }
json::Value parsed_settings(const fs::path& folder) { return j_install(settings_of(folder)); }

TEST(HookCommand, Shapes) {
  struct Case {
    std::string text;
    bool looks;
    std::optional<std::string> script;
  } cases[] = {
      {R"(node "/h/rez-claude-hook.mjs")", true, "/h/rez-claude-hook.mjs"},
      {R"("/usr/bin/node" "/h/rez-claude-hook.mjs")", true, "/h/rez-claude-hook.mjs"},
      {R"("C:/Program Files/nodejs/NODE.EXE" "C:/h/rez-claude-hook.mjs")", true, "C:/h/rez-claude-hook.mjs"},
      {R"("/usr/bin/nodejs" "/h/rez-claude-hook.mjs")", false, "/h/rez-claude-hook.mjs"},
      {R"(node "/h/REZ-claude-hook.mjs")", false, "/h/REZ-claude-hook.mjs"},
      {R"(node "/h/rez-claude-hook.mjs)", false, std::nullopt},
      {R"(sh /old/rez-claude-hook.sh)", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_like_hook_command(c.text), c.looks) << c.text;
    EXPECT_EQ(script_path_of(c.text), c.script) << c.text;
  }
  // This machine's command: the node on PATH, quoted, then the script.
  const auto& node = node_program();
  ASSERT_TRUE(node) << "the tests run where Node.js is installed";
  EXPECT_EQ(hook_command(), "\"" + *node + "\" \"" + mjs_script_path().string() + "\"");
  EXPECT_TRUE(looks_like_hook_command(hook_command()));
}

TEST(HookCommand, WhichEntriesAreTheSystems) {
  rez::testing::TempDir d;
  const std::string wanted = "\"/usr/bin/node\" \"" + (d / "now/rez-claude-hook.mjs").string() + "\"";
  rez::testing::write_file(d / "old/rez-claude-hook.mjs", "console.log('{}')\n");
  rez::testing::write_file(d / "fwd/rez-claude-hook.mjs",
                           "// forwarding\n" + std::string(kForwardMarker) + "\nimport './x.mjs'\n");
  rez::testing::write_file(d / "bare/rez-claude-hook.mjs", std::string(kForwardMarker));
  auto entry = [](const std::string& command, bool managed) {
    json::Object o;
    o.push_back("type", "command");
    o.push_back("command", command);
    if (managed) o.push_back("_rezManaged", true);
    return json::Value(std::move(o));
  };
  auto node_at = [&](const std::string& folder) {
    return "node \"" + (d / folder / "rez-claude-hook.mjs").string() + "\"";
  };
  struct Case {
    const char* what;
    json::Value entry;
    bool managed;
  } cases[] = {
      {"the older shell script anywhere", entry("sh /anywhere/rez-claude-hook.sh", true), true},
      {"the wanted command itself", entry(wanted, true), false},
      {"the wanted script through another node", entry("node \"" + (d / "now/rez-claude-hook.mjs").string() + "\"", true),
       true},
      {"not marked, even with the wanted script", entry(node_at("now"), false), false},
      {"not marked, the older shell script", entry("sh /anywhere/rez-claude-hook.sh", false), false},
      {"a script elsewhere that is gone", entry(node_at("gone"), true), true},
      {"a script elsewhere that forwards", entry(node_at("fwd"), true), true},
      {"a script elsewhere that is only the marker", entry(node_at("bare"), true), true},
      {"a script elsewhere that is its own", entry(node_at("old"), true), false},
      {"another file name", entry("node \"" + (d / "x/other.mjs").string() + "\"", true), false},
      {"not an object", json::Value("sh rez-claude-hook.sh"), false},
      {"_rezManaged not true", j_install(R"({"command":"sh /a/rez-claude-hook.sh","_rezManaged":"true"})"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_managed_entry(c.entry, wanted), c.managed) << c.what;
}

class Install : public ::testing::Test {
 protected:
  rez::testing::TempDir d;
  fs::path folder() const { return d / "proj"; }
  void SetUp() override { fs::create_directories(folder()); }
  std::string cmd() const { return hook_command(); }
};

TEST_F(Install, AFreshFolderGetsFourteenGroupsOnce) {
  ASSERT_TRUE(ensure_project_hook(folder()));
  auto v = parsed_settings(folder());
  const auto& hooks = v.find("hooks")->as_object();
  ASSERT_EQ(hooks.size(), 14u);
  std::size_t i = 0;
  for (const auto& row : hook_event_table()) {
    const auto& [name, groups] = hooks.members()[i++];
    EXPECT_EQ(name, row.event);
    ASSERT_EQ(groups.as_array().size(), 1u) << name;
    const auto& g = groups.as_array()[0];
    if (row.matcher) EXPECT_EQ(json::write(*g.find("matcher")), "\"*\"");
    else EXPECT_EQ(g.find("matcher"), nullptr);
    json::Object want;
    want.push_back("type", "command");
    want.push_back("command", cmd());
    want.push_back("timeout", row.timeout_secs);
    want.push_back("_rezManaged", true);
    EXPECT_EQ(json::write(*g.find("hooks")), "[" + json::write(json::Value(want)) + "]") << name;
  }
  const std::string text = settings_of(folder());
  EXPECT_TRUE(text.ends_with("}\n"));
  struct stat before {};
  ::stat((folder() / ".claude/settings.json").c_str(), &before);
  ::usleep(20'000);
  ASSERT_TRUE(ensure_project_hook(folder()));
  struct stat after {};
  ::stat((folder() / ".claude/settings.json").c_str(), &after);
  EXPECT_EQ(settings_of(folder()), text);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten
}

TEST_F(Install, ThePersonsEntriesStayWhereTheyAre) {
  rez::testing::write_file(
      folder() / ".claude/settings.json",
      R"({"model":"x","hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"mine"}]}],)"
      R"("Stop":[{"hooks":[{"type":"command","command":"sh /old/rez-claude-hook.sh","timeout":30,"_rezManaged":true},)"
      R"({"type":"command","command":"theirs"}]}],)"
      R"("SessionEnd":[{"hooks":[{"type":"command","command":"sh /old/rez-claude-hook.sh"}]}]}})");
  ASSERT_TRUE(ensure_project_hook(folder()));
  auto v = parsed_settings(folder());
  EXPECT_EQ(v.as_object().members()[0].first, "model");
  const auto& pre = v.find("hooks")->find("PreToolUse")->as_array();
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_EQ(json::write(pre[0]), R"({"matcher":"Bash","hooks":[{"type":"command","command":"mine"}]})");
  EXPECT_EQ(json::write(*pre[1].find("matcher")), "\"*\"");
  const auto& stop = v.find("hooks")->find("Stop")->as_array();
  ASSERT_EQ(stop.size(), 1u);  // upgraded in place
  const auto& entries = stop[0].find("hooks")->as_array();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].find("command")->as_string(), cmd());
  EXPECT_EQ(entries[0].find("timeout")->as_uint(), 300u);
  EXPECT_EQ(json::write(entries[1]), R"({"type":"command","command":"theirs"})");
  // Without the marker the older entry is the person's: it stays, and ours is added.
  const auto& end = v.find("hooks")->find("SessionEnd")->as_array();
  ASSERT_EQ(end.size(), 2u);
  EXPECT_EQ(end[0].find("hooks")->as_array()[0].find("command")->as_string(), "sh /old/rez-claude-hook.sh");
  EXPECT_EQ(end[1].find("hooks")->as_array()[0].find("command")->as_string(), cmd());
}

TEST_F(Install, TimeoutsMatchersAndTheFinalLineFeed) {
  ASSERT_TRUE(ensure_project_hook(folder()));
  auto v = parsed_settings(folder());
  auto& hooks = v.as_object().find("hooks")->as_object();
  // Stop's timeout as a fraction, PostToolUse's group under another matcher.
  hooks.find("Stop")->as_array()[0].as_object().find("hooks")->as_array()[0].as_object().set("timeout",
                                                                                               json::Value(300.0));
  hooks.find("PostToolUse")->as_array()[0].as_object().set("matcher", json::Value("Edit"));
  rez::testing::write_file(folder() / ".claude/settings.json", json::write_pretty(v));  // no final line feed
  ASSERT_TRUE(ensure_project_hook(folder()));
  auto after = parsed_settings(folder());
  EXPECT_EQ(json::write(*after.find("hooks")->find("Stop")->as_array()[0].find("hooks")->as_array()[0].find(
                "timeout")),
            "300");
  const auto& post = after.find("hooks")->find("PostToolUse")->as_array();
  ASSERT_EQ(post.size(), 2u);
  EXPECT_EQ(post[1].find("matcher")->as_string(), "*");

  // A current file without its final line feed gains exactly one, nothing else.
  const std::string current = settings_of(folder());
  ASSERT_TRUE(current.ends_with("}\n"));
  rez::testing::write_file(folder() / ".claude/settings.json", current.substr(0, current.size() - 1));
  ASSERT_TRUE(ensure_project_hook(folder()));
  EXPECT_EQ(settings_of(folder()), current);
}

TEST_F(Install, Refusals) {
  const fs::path file = folder() / ".claude/settings.json";
  const std::string fs_ = file.string();
  struct Case {
    const char* content;
    std::string error;
  } cases[] = {
      {"[]", fs_ + " does not contain a JSON object"},
      {R"({"hooks":[]})", fs_ + " has a non-object \"hooks\" field"},
      {R"({"hooks":{"Stop":{}}})", fs_ + " hooks.Stop is not an array"},
      {R"({"hooks":)", "parse " + fs_ + ": "},
  };
  for (const auto& c : cases) {
    rez::testing::write_file(file, c.content);
    auto r = ensure_project_hook(folder());
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
    EXPECT_EQ(settings_of(folder()), c.content) << "left as it was";
  }
  // Blank text counts as no file.
  rez::testing::write_file(file, "  \n");
  EXPECT_TRUE(ensure_project_hook(folder()));

  auto home = ensure_project_hook(paths::home_dir());
  ASSERT_FALSE(home);
  EXPECT_EQ(home.error(),
            "refusing to install the REZ Claude hook into the home directory — ensure_project_hook must only be "
            "called with a project's own directory");
  auto missing = ensure_project_hook(d / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (d / "nope").string() + " does not exist");

  // A FIFO in the settings file's place is refused without waiting for a writer.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto f = std::async(std::launch::async, [&] { return ensure_project_hook(folder()); });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read " + fs_ + ": not a regular file");
}

TEST_F(Install, EachDistinctFolderOfAProject) {
  const fs::path repo = d / "repo";
  fs::create_directories(repo / ".git");
  fs::create_symlink(repo, d / "link");
  // The repository folder and the working folder through a link: one folder.
  ensure_for_project(repo.string(), (d / "link").string(), "p1");
  EXPECT_TRUE(fs::exists(repo / ".claude/settings.json"));
  EXPECT_FALSE(fs::exists(d / "link/.claude/settings.json") && !fs::equivalent(d / "link", repo));

  // No repository: the working folder; a missing working folder: nothing.
  ensure_for_project(std::nullopt, folder().string(), "p2");
  EXPECT_TRUE(fs::exists(folder() / ".claude/settings.json"));
  ensure_for_project(std::nullopt, (d / "gone").string(), "p3");
  EXPECT_FALSE(fs::exists(d / "gone"));

  // The home folder is never handed to the installer.
  const fs::path home = paths::home_dir();
  fs::create_directories(home / ".git");
  ensure_for_project(home.string(), folder().string(), "p4");
  EXPECT_FALSE(fs::exists(home / ".claude/settings.json"));
}

}  // namespace
}  // namespace rez::hooks
