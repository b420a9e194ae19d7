// The agents' look as launch arguments and as planned agent files, and the
// address rule of the servers Antigravity gets: tables of cases on real
// files in a private home.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "seats/materialize/agent_ui.hpp"
#include "seats/materialize/agy.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace {

namespace json = rez::json;
namespace ui = rez::agent_ui;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Reads the text the way a stored value is read, so the tables can state intents as JSON. The text
// must parse, because the result is used unchecked.
ui::Intents intents(const std::string& text) {
  return ui::intents_of(*json::parse(text));
}

// Each row is one launch. In the first, the three intents become pairs in the order editor mode,
// tips, notifications; the agent's own settings follow, with the string quoted, the number bare,
// and the null and the list left out. For Claude the agent's own settings win over an intent, so
// editorMode vim replaces default. A --settings with no value after it cannot be merged into, so a
// new pair goes in front of it.
TEST(AgentLaunchArguments, IntentsAndTheAgentsOwnSettingsGoInFront) {
  struct Case {
    const char* agent;
    std::string intents;  // empty: none
    ui::Darkness dark;
    std::string settings;  // empty: none
    Args args;
    Args want;
  } cases[] = {
      {"codex", R"({"editorMode":"vim","tips":false,"notifications":"off"})", true,
       R"({"model":"x","n":2,"skip":null,"l":[1]})", {"--yolo"},
       {"-c", "tui.vim_mode_default=true", "-c", "tui.show_tooltips=false", "-c", "tui.notifications=false", "-c",
        "model=\"x\"", "-c", "n=2", "--yolo"}},
      {"codex", "", true, "", {"--yolo"}, {"--yolo"}},
      // follow with an unknown darkness gives Claude nothing at all
      {"claude", R"({"appearance":"follow"})", std::nullopt, "", {"--x"}, {"--x"}},
      {"claude", R"({"appearance":"follow"})", false, "", {"--x"}, {"--settings", R"({"theme":"light"})", "--x"}},
      // the system's own --settings holding only tui takes the intents in
      {"claude", R"({"appearance":"dark","tips":true})", true, "", {"--settings", R"({"tui":"fullscreen"})"},
       {"--settings", R"({"tui":"fullscreen","theme":"dark","spinnerTipsEnabled":true})"}},
      // a --settings of the person's own is never rewritten
      {"claude", R"({"notifications":"on"})", true, "", {"--settings", "/my/settings.json"},
       {"--settings", R"({"preferredNotifChannel":"auto"})", "--settings", "/my/settings.json"}},
      {"claude", R"({"editorMode":"default"})", true, R"({"editorMode":"vim","verbose":true})", {"--settings"},
       {"--settings", R"({"editorMode":"vim","verbose":true})", "--settings"}},
      {"gemini", R"({"tips":false})", true, R"({"a":1})", {"--x"}, {"--x"}},
  };
  for (const auto& c : cases) {
    // The arguments are changed in place, so each row works on a copy.
    Args args = c.args;
    std::optional<ui::Intents> i;
    // An empty text leaves the optional unset, which means no intents at all rather than a set
    // with no members.
    if (!c.intents.empty()) i = intents(c.intents);
    // Declared outside the condition because the call receives a pointer to it; a row without
    // settings passes null instead.
    json::Object own;
    if (!c.settings.empty()) own = json::parse(c.settings)->as_object();
    ui::apply_to_launch(c.agent, args, i, c.dark, c.settings.empty() ? nullptr : &own);
    EXPECT_EQ(args, c.want) << c.agent << " " << c.intents << " " << c.settings;
  }
}

TEST(AgentFilePlans, OnlyTheOwnedKeysChangeAndEveryOtherMemberStays) {
  rez::testing::TempDir home;
  // The appearance follows the window, so the darkness given to each plan decides the colour
  // scheme.
  const auto i = intents(R"({"appearance":"follow","copyOnSelect":true,"newline":"alt+enter"})");
  const fs::path kb = ui::target_path(ui::Target::ClaudeKeybindings, home.path());
  const fs::path settings = ui::target_path(ui::Target::AntigravitySettings, home.path());
  struct Case {
    ui::Target target;
    fs::path file;
    std::string found;  // "-": no file
    std::string result;  // the new text compacted, or the sentence
  } cases[] = {
      {ui::Target::ClaudeKeybindings, kb, R"({"a":1,"bindings":[{"context":"Other"},{"context":"Chat"}],"c":2,"d":3})",
       R"({"a":1,"c":2,"d":3,"bindings":[{"context":"Other"},{"context":"Chat","bindings":{"alt+enter":"chat:newline"}}]})"},
      {ui::Target::ClaudeKeybindings, kb, R"({"bindings":{}})", kb.string() + ": `bindings` is not a list; Rez will not change it"},
      {ui::Target::ClaudeKeybindings, kb, R"({"bindings":[{"context":"Chat","bindings":"x"}]})",
       kb.string() + ": the Chat block's `bindings` is not an object; Rez will not change it"},
      {ui::Target::AntigravitySettings, settings, "  \n", R"({"colorScheme":"dark","copyOnSelect":true})"},
      {ui::Target::AntigravitySettings, settings, R"({"copyOnSelect":false,"zeta":[1],"colorScheme":"light"})",
       R"({"copyOnSelect":true,"zeta":[1],"colorScheme":"dark"})"},
      {ui::Target::AntigravitySettings, settings, "[1]", settings.string() + " is not a JSON object; Rez will not change it"},
  };
  // The rows below use the other two targets, so a folder can stand in the place of this one's
  // file. Reading it fails with the system's message, and the plan is refused rather than treated
  // as if there were no file.
  const fs::path folder_in_place = ui::target_path(ui::Target::AntigravityKeybindings, home.path());
  fs::create_directories(folder_in_place);
  auto dir = ui::plan_target(ui::Target::AntigravityKeybindings, i, true, home.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, folder_in_place.string() + ": Is a directory; Rez will not change it");
  // A blank file is planned as an empty object. In the settings file a replaced key keeps its
  // place, while a changed bindings list moves behind the other members, as in a, c, d, bindings.
  // A Chat block without bindings gains them, but one whose bindings have the wrong type stops the
  // plan.
  for (const auto& c : cases) {
    fs::create_directories(c.file.parent_path());
    rez::testing::write_file(c.file, c.found);
    auto p = ui::plan_target(c.target, i, true, home.path());
    // Written again in compact form, so the rows compare members and their order but not the
    // layout; the line break at the end is checked on the raw text.
    const std::string got = p ? json::write(*json::parse(p->new_text)) : p.error().message;
    EXPECT_EQ(got, c.result) << c.found;
    if (p) {
      EXPECT_TRUE(p->new_text.ends_with("}\n"));
      // Planning writes nothing, so a second plan over the same file and intents must give the
      // same fingerprint.
      EXPECT_EQ(ui::fingerprint(*p), ui::fingerprint(*ui::plan_target(c.target, i, true, home.path())));
    }
  }
  // The settings plan changes with the darkness, and its fingerprint with it.
  rez::testing::write_file(settings, "{}");
  auto dark = ui::plan_target(ui::Target::AntigravitySettings, i, true, home.path());
  auto light = ui::plan_target(ui::Target::AntigravitySettings, i, false, home.path());
  ASSERT_TRUE(dark && light);
  EXPECT_NE(ui::fingerprint(*dark), ui::fingerprint(*light));
  // The write keeps the old text and refuses a file that changed under it.
  ASSERT_TRUE(ui::apply_with_backup(*dark, 100));
  // Puts back the text the plan was made from; otherwise the next write would be refused as
  // changed.
  rez::testing::write_file(settings, "{}");
  // With the same second the plain backup name is already taken, so the new one gets -2 and the
  // earlier backup is not overwritten.
  auto again = ui::apply_with_backup(*dark, 100);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(again->value().filename().string(), "settings.json.rez-backup-100-2");
  // The file no longer equals the text kept in the plan, so the write is refused and this edit
  // stays as it is.
  rez::testing::write_file(settings, R"({"x":1})");
  auto changed = ui::apply_with_backup(*dark, 101);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, settings.string() + " changed since the preview; look at the change again");
  EXPECT_EQ(rez::testing::read_file(settings), R"({"x":1})");
}

// User information, a query or a fragment each make an address not plain. So does a long path part
// that mixes letters and digits: 10 letters with 10 digits make 20 and are refused, 10 with 9 make
// 19 and pass, and 24 letters without a digit pass too.
TEST(AntigravityServers, AddressesThatCanHoldACredentialAreNotPlain) {
  struct Case {
    const char* url;
    bool plain;
  } cases[] = {
      {"https://mcp.example.com/sse", true},
      {"https://user:pw@mcp.example.com/", false},
      {"https://mcp.example.com/x?key=1", false},
      {"https://mcp.example.com/x#k", false},
      {"https://mcp.example.com/abcdefghij0123456789abcd", false},  // 24 letters and digits
      {"https://mcp.example.com/abcdefghijklmnopqrstuvwx", true},   // 24 letters only
      {"https://mcp.example.com/abcdefghij012345678", true},        // 19
      {"https://mcp.example.com/abcdefghij0123456789", false},      // 20
  };
  for (const auto& c : cases) EXPECT_EQ(rez::materialize::agy::url_is_plain(c.url), c.plain) << c.url;
}

// Unlike apply_to_launch, which puts its pairs in front, this adds at the end. An empty value
// still leaves the equals sign, and spaces or an equals sign inside the key or value go through
// unchanged, so the last pair reads k e=y=v a=l as one argument.
TEST(AgentLaunchArguments, AConfigOverrideIsTwoArgumentsAfterWhatIsThere) {
  std::vector<std::string> args{"codex"};
  ui::push_config_override(args, "tui.notifications", "true");
  ui::push_config_override(args, "a", "");
  ui::push_config_override(args, "k e=y", "v a=l");
  EXPECT_EQ(args, (std::vector<std::string>{"codex", "-c", "tui.notifications=true", "-c", "a=", "-c", "k e=y=v a=l"}));
}

}  // namespace
