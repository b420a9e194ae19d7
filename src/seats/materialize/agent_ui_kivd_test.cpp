// The agents' look and input on the real program: what each agent program
// receives of this machine's and a project's intents, and the person's press
// that writes an agent file in the home folder with a fingerprint and a
// backup.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

using kf::member;

// Runs the real program on a private home folder and talks to it over HTTP as two callers, the
// window with the machine token and a terminal with a credential of its own, while the tests
// inspect the agent files on disk directly. Member order matters: the temporary folder must exist
// before home is derived from it, and home before it goes into the server's environment.
// Destruction runs the other way, so the server goes before the folder it works in.
struct Look {
  rez::testing::TempDir w;
  fs::path home = w.path() / "home";
  kf::Served s{{{"MACHINE_TOKEN", kf::kToken}, {"REZ_STORE_FORMAT", "1"}, {"HOME", home.string()}}};
  std::string credential;
  Look() {
    // Fatal assertions cannot be used in a constructor, so a server that did not start is only
    // recorded here and the test body still runs.
    EXPECT_TRUE(s.healthy) << s.k.err();
    credential = s.terminal_credential();
  }
  kf::Answer window(const std::string& method, const std::string& target, const std::string& body = "") const {
    return kf::call_as(s.port, kf::kToken, method, target, body);
  }
  // Differs from window only in the credential, so a different status for the same body comes from
  // who is asking.
  kf::Answer terminal(const std::string& method, const std::string& target, const std::string& body = "") const {
    return kf::call_as(s.port, credential, method, target, body);
  }
  // This machine's intents, through the whole workspace document.
  void set_machine_intents(const std::string& intents) const {
    // The document is read, changed at terminal.agentUi and put back whole, so its other members
    // return as they came. The agentUi value is replaced rather than merged: an intent left out of
    // the text is no longer set. The text must be valid JSON, since the parse result is used
    // unchecked. A fatal assertion leaves this helper only, not the calling test.
    auto got = window("GET", "/api/config");
    json::Value doc = member(got.json(), "config");
    json::Value* terminal = doc.is_object() ? doc.as_object().find("terminal") : nullptr;
    ASSERT_TRUE(terminal && terminal->is_object()) << got.status << " " << got.body.substr(0, 300);
    terminal->as_object().set("agentUi", *json::parse(intents));
    auto put = window("PUT", "/api/config", json::write(doc));
    ASSERT_EQ(put.status, 200u) << put.body;
  }
  json::Value read(const std::string& query = "") const {
    auto a = window("GET", "/api/terminal/agent-ui" + query);
    EXPECT_EQ(a.status, 200u) << a.body;
    return a.json();
  }
  // Asks the server anew on each call, so the value belongs to the intents and file as they are
  // now. A target that is not listed gives an empty string.
  std::string fingerprint(const std::string& target) const {
    // Held in a local because the loop walks an array inside it.
    const json::Value now = read();
    for (const auto& f : member(member(now, "describe"), "files").as_array())
      if (kf::str(f, "target") == target) return kf::str(f, "fingerprint");
    return "";
  }
};

TEST(AgentLook, WhatEachProgramReceivesAndTheFilesPlanned) {
  Look t;
  auto bare = t.read();
  EXPECT_EQ(json::write(member(bare, "ui")), "{}");
  EXPECT_EQ(json::write(member(bare, "sources")), "{}");
  EXPECT_EQ(json::write(member(bare, "dark")), "true");
  // The description shows an empty --settings object even with nothing set, whereas a real launch
  // with nothing to carry gets no such argument.
  EXPECT_EQ(json::write(member(member(member(bare, "describe"), "claude"), "arguments")), R"(["--settings","{}"])");
  EXPECT_EQ(json::write(member(member(member(bare, "describe"), "codex"), "arguments")), "[]");
  // The errors are collected in the order of the files list. Both keybinding files depend on the
  // new-line chord alone and the settings file on the other intents, hence two different
  // sentences.
  std::vector<std::string> errors;
  for (const auto& f : member(member(bare, "describe"), "files").as_array()) errors.push_back(kf::str(f, "error"));
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "no new-line chord is set, so there is nothing to apply",
                        "no appearance, editor mode, copy on select, tips or notifications is set, so there is "
                        "nothing to apply",
                        "no new-line chord is set, so there is nothing to apply"}));

  // Tips are set on both levels with opposite values, so the project's answer shows which level
  // wins; the chord is set on the machine only and the editor mode on the project only.
  t.set_machine_intents(R"({"newline":"shift+enter","tips":false})");
  EXPECT_EQ(t.window("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u);
  auto meta = t.window("POST", "/api/projects/p1/meta", R"({"agentUi":{"editorMode":"vim","tips":true}})");
  EXPECT_EQ(meta.status, 200u) << meta.body;

  auto mine = t.read();
  // The set members come out in record order, tips before newline, although they were stored the
  // other way round. The sources below are sorted by name, so there newline comes first.
  EXPECT_EQ(json::write(member(mine, "ui")), R"({"tips":false,"newline":"shift+enter"})");
  EXPECT_EQ(json::write(member(mine, "sources")), R"({"newline":"global","tips":"global"})");
  const auto& d = member(mine, "describe");
  EXPECT_EQ(json::write(member(member(d, "claude"), "arguments")), R"(["--settings","{\"spinnerTipsEnabled\":false}"])");
  EXPECT_EQ(json::write(member(member(d, "codex"), "arguments")), R"(["-c","tui.show_tooltips=false"])");
  const auto& files = member(d, "files").as_array();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(kf::str(files[0], "target"), "claude-keybindings");
  EXPECT_EQ(kf::str(files[0], "path"), (t.home / ".claude" / "keybindings.json").string());
  EXPECT_EQ(json::write(member(files[0], "exists")), "false");
  // The key of a keybinding change joins the context and the chord. Claude Code maps the chord to
  // an action, while the Antigravity file checked below maps the action to a list of chords.
  EXPECT_EQ(json::write(member(files[0], "changes")), R"([{"key":"Chat · shift+enter","from":null,"to":"chat:newline"}])");
  EXPECT_EQ(json::write(member(files[0], "noop")), "false");
  EXPECT_EQ(kf::str(files[0], "fingerprint").size(), 16u);
  EXPECT_EQ(json::write(member(files[1], "changes")), R"([{"key":"showTips","from":null,"to":false}])");
  EXPECT_EQ(json::write(member(files[2], "changes")),
            R"([{"key":"prompt.insert_newline","from":null,"to":["shift+enter"]}])");
  EXPECT_EQ(kf::str(t.read(), "project"), "<null>");

  // A project's intents win for its launches; the files follow this
  // machine's alone.
  auto p1 = t.read("?project=p1");
  EXPECT_EQ(kf::str(p1, "project"), "p1");
  // Levels are merged member by member: the project's true replaces the machine's false for tips,
  // and the chord it does not set falls through from the machine.
  EXPECT_EQ(json::write(member(p1, "effective")), R"({"editorMode":"vim","tips":true,"newline":"shift+enter"})");
  EXPECT_EQ(json::write(member(p1, "sources")), R"({"editorMode":"project","newline":"global","tips":"project"})");
  EXPECT_EQ(json::write(member(member(member(p1, "describe"), "codex"), "arguments")),
            R"(["-c","tui.vim_mode_default=true","-c","tui.show_tooltips=true"])");
  EXPECT_EQ(json::write(member(member(p1, "describe"), "files")), json::write(member(d, "files")));
  // The settings marker, an empty id and an unknown id all fall back to the machine's intents; the
  // unknown one still answers 200, which read() checks.
  for (const char* q : {"?project=__settings__", "?project=", "?project=nope"})
    EXPECT_EQ(json::write(member(t.read(q), "effective")), json::write(member(mine, "ui"))) << q;
}

TEST(AgentLook, ApplyWritesOnlyTheShownChangeAfterABackup) {
  Look t;
  t.set_machine_intents(R"({"newline":"shift+enter","tips":false})");
  const fs::path file = t.home / ".claude" / "keybindings.json";
  // Taken while no file exists. The same body is sent again later, once against the file it
  // produced and once against an edited one.
  const std::string fp = t.fingerprint("claude-keybindings");
  const std::string body = R"({"target":"claude-keybindings","fingerprint":")" + fp + "\"}";

  // C calls with the terminal credential and W with the window's token. An empty error means that
  // only the status is compared.
  struct Case {
    const char* who;
    std::string body;
    unsigned status;
    std::string error;
  } refusals[] = {
      {"C", body, 403,
       "applying the agent settings to an agent's own file is a human act — do it from Settings → Database, or run "
       "the equivalent `rez db …` command at a real terminal."},
      {"C", R"({"target":"nope","fingerprint":"x"})", 403, ""},
      {"W", R"({"target":"nope","fingerprint":"x"})", 400,
       "target is claude-keybindings, antigravity-settings or antigravity-keybindings"},
      {"W", R"({"target":"claude-keybindings","fingerprint":"0000000000000000"})", 400,
       "the change is not the one that was shown (the settings or the file changed since); look at it again"},
  };
  // The caller is judged before the body: an unknown target gives 403 from the terminal but 400
  // from the window.
  for (const auto& c : refusals) {
    auto a = std::string(c.who) == "C" ? t.terminal("POST", "/api/terminal/agent-ui/apply", c.body)
                                       : t.window("POST", "/api/terminal/agent-ui/apply", c.body);
    EXPECT_EQ(a.status, c.status) << c.who << " " << c.body << ": " << a.body;
    if (!c.error.empty()) EXPECT_EQ(kf::str(a.json(), "error"), c.error);
  }
  // None of the refused calls may leave a file behind.
  EXPECT_FALSE(fs::exists(file));

  auto first = t.window("POST", "/api/terminal/agent-ui/apply", body);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(json::write(member(first.json(), "backup")), "null");
  EXPECT_EQ(kf::str(first.json(), "path"), file.string());
  // Compared byte for byte, so the two-space indent and the closing line break are part of what is
  // checked.
  EXPECT_EQ(rez::testing::read_file(file),
            "{\n  \"bindings\": [\n    {\n      \"context\": \"Chat\",\n      \"bindings\": {\n        "
            "\"shift+enter\": \"chat:newline\"\n      }\n    }\n  ]\n}\n");
  // The binding is already there now, so repeating the press is refused as having nothing to
  // change.
  auto again = t.window("POST", "/api/terminal/agent-ui/apply", body);
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(kf::str(again.json(), "error"), "the file already holds this; nothing to change");

  // A hand edit: the old fingerprint no longer holds; the new one writes the
  // owned key only and keeps the edited text beside the file.
  const std::string edited =
      R"({"bindings":[{"context":"Chat","bindings":{"ctrl+x":"chat:cancel"}}],"mine":{"keep":[1,2]}})";
  rez::testing::write_file(file, edited);
  auto stale = t.window("POST", "/api/terminal/agent-ui/apply", body);
  EXPECT_EQ(stale.status, 400u);
  EXPECT_EQ(kf::str(stale.json(), "error"),
            "the change is not the one that was shown (the settings or the file changed since); look at it again");
  EXPECT_EQ(rez::testing::read_file(file), edited);
  const std::string fresh = t.fingerprint("claude-keybindings");
  // The fingerprint covers the planned text, which carries the edit along, so it differs although
  // the owned change is the same.
  EXPECT_NE(fresh, fp);
  auto second = t.window("POST", "/api/terminal/agent-ui/apply",
                         R"({"target":"claude-keybindings","fingerprint":")" + fresh + "\"}");
  ASSERT_EQ(second.status, 200u) << second.body;
  const std::string backup = kf::str(second.json(), "backup");
  // The name goes on with the seconds of the write, so only its beginning can be compared.
  EXPECT_TRUE(backup.starts_with(file.string() + ".rez-backup-")) << backup;
  EXPECT_EQ(rez::testing::read_file(backup), edited);
  // Parsing and writing again removes the layout from the comparison but keeps member order:
  // bindings was first in the edited text and now follows mine, with ctrl+x still ahead of the
  // added chord.
  EXPECT_EQ(json::write(*json::parse(rez::testing::read_file(file))),
            R"({"mine":{"keep":[1,2]},"bindings":[{"context":"Chat","bindings":{"ctrl+x":"chat:cancel","shift+enter":"chat:newline"}}]})");
  EXPECT_EQ(json::write(member(second.json(), "changes")),
            R"([{"key":"Chat · shift+enter","from":null,"to":"chat:newline"}])");

  // A file that is not JSON is never rewritten.
  const fs::path settings = t.home / ".gemini" / "antigravity-cli" / "settings.json";
  // The leading comment line alone makes this invalid JSON; the object after it would parse.
  rez::testing::write_file(settings, "// mine\n{}");
  std::string error;
  const json::Value now = t.read();
  for (const auto& f : member(member(now, "describe"), "files").as_array())
    if (kf::str(f, "target") == "antigravity-settings") error = kf::str(f, "error");
  // Only the two ends of the sentence are fixed, as the parser's own message stands between the
  // parentheses.
  EXPECT_TRUE(error.starts_with(settings.string() + " is not valid JSON (")) << error;
  EXPECT_TRUE(error.ends_with("); Rez will not change it")) << error;
}

}  // namespace
