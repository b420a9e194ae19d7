// The projects folder's own wiring: made on a first start, completed only
// where something is missing, a person's own keys and entries kept.
#include "app/root_files/root_files.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "terminals/hook_channel/install.hpp"

namespace rez::root_files {
namespace {

namespace fs = std::filesystem;

// Runs ensure three times over one folder: on an empty one, on its own output, and on files edited
// by hand. The first must write both files and the other two must write neither.
TEST(RootFiles, MadeOnceThenLeftAsThePersonHasThem) {
  testing::TempDir t;
  const fs::path root = t.path() / "projects";
  fs::create_directories(root);
  const RootFilesReport first = ensure(root);
  ASSERT_TRUE(first.problems.empty()) << first.problems.front();
  // The order matters too: settings are handled before .mcp.json, and a failure in the first step
  // returns before the second.
  EXPECT_EQ(first.written, (std::vector<std::string>{(root / ".claude/settings.json").string(), (root / ".mcp.json").string()}));

  auto settings = json::parse(testing::read_file(root / ".claude/settings.json"));
  ASSERT_TRUE(settings && settings->is_object());
  EXPECT_TRUE(settings->find("hooks") && settings->find("hooks")->is_object());
  EXPECT_EQ(json::write(*settings->find("enableAllProjectMcpServers")), "true");
  const std::string mcp = testing::read_file(root / ".mcp.json");
  // write_pretty's text gets one newline appended, so the file must end in exactly one.
  EXPECT_TRUE(mcp.ends_with("}\n") && !mcp.ends_with("\n\n"));
  EXPECT_NE(mcp.find("\n  \"mcpServers\": {"), std::string::npos) << "two-space indent: " << mcp;
  const auto parsed = json::parse(mcp);
  ASSERT_TRUE(parsed) << mcp;
  const json::Value* rez = parsed->find("mcpServers")->find("rez");
  ASSERT_TRUE(rez);
  // json::write gives a string back with its quotes, hence the quotes inside the raw literals.
  EXPECT_EQ(json::write(*rez->find("type")), R"("stdio")");
  EXPECT_EQ(json::write(*rez->find("command")), R"("node")");
  EXPECT_EQ(json::write(rez->find("args")->as_array()[0]), R"("--max-semi-space-size=1")");
  // Just the end of the path is compared, because the folder before it depends on where the
  // program is installed.
  EXPECT_TRUE(rez->find("args")->as_array()[1].as_string().ends_with("/mcp/server.mjs"));
  // Each plain reference has gained an empty default: "${REZ_API}" loses its closing brace and
  // gets ":-}", giving "${REZ_API:-}". The compact text also pins the order of the keys.
  EXPECT_EQ(json::write(*rez->find("env")),
            R"({"REZ_ACTOR":"${REZ_ACTOR:-}","REZ_API":"${REZ_API:-}","REZ_API_TOKEN":"${REZ_API_TOKEN:-}","REZ_PROJECT":"${REZ_PROJECT:-}"})");

  // Again: nothing changes.
  EXPECT_TRUE(ensure(root).written.empty());

  // The person's own choices stay byte for byte.
  settings->as_object().set("enableAllProjectMcpServers", false);
  std::string mine = json::write_pretty(*settings) + "\n";
  testing::write_file(root / ".claude/settings.json", mine);
  // The inner object sits on one line, a layout that parsing and pretty-printing again need not
  // keep, so even a rewrite with equal content can be caught.
  const std::string own_mcp = "{\n  \"mcpServers\": {\n    \"rez\": {\"command\": \"mine\"}\n  }\n}\n";
  testing::write_file(root / ".mcp.json", own_mcp);
  const RootFilesReport again = ensure(root);
  // The streamed front() is evaluated just when the expectation fails, that is, when the list has
  // an element.
  EXPECT_TRUE(again.written.empty()) << again.written.front();
  EXPECT_EQ(testing::read_file(root / ".claude/settings.json"), mine);
  EXPECT_EQ(testing::read_file(root / ".mcp.json"), own_mcp);
}

// The hook's entries and the key arrive in one write, with the bytes the
// hook's own install followed by the key's would leave, keys in that order.
TEST(RootFiles, SettingsWrittenOnceHoldWhatTheHookThenTheKeyWouldLeave) {
  // Each case prepares two equal folders. In "two" the hook is installed by its own function and
  // the key is then added by hand; "one" goes through ensure, and both must end with the same
  // bytes.
  testing::TempDir t;
  struct Case {
    std::string name;
    std::optional<std::string> settings;  // none: no file
  };
  // With the key already false, nothing is appended to the expected text: presence decides, not
  // value, so a person's false survives while the hook's entries are still added.
  const std::vector<Case> cases = {
      {"none", std::nullopt},
      {"blank", "  \n"},
      {"own-keys-no-newline", R"({"model": "x", "permissions": {"allow": []}})"},
      {"key-already-false", "{\"enableAllProjectMcpServers\": false, \"z\": 1}\n"},
  };
  for (const Case& c : cases) {
    const fs::path one = t.path() / c.name / "one";
    const fs::path two = t.path() / c.name / "two";
    for (const fs::path& p : {one, two}) {
      fs::create_directories(p / ".claude");
      if (c.settings) testing::write_file(p / ".claude/settings.json", *c.settings);
    }
    ASSERT_TRUE(hooks::ensure_project_hook(two)) << c.name;
    auto doc = json::parse(testing::read_file(two / ".claude/settings.json"));
    ASSERT_TRUE(doc && doc->is_object()) << c.name;
    // Kept as raw bytes and replaced just when the key is missing. Otherwise the hook's own output
    // is the expected text, with no second pass through the JSON writer.
    std::string expected = testing::read_file(two / ".claude/settings.json");
    if (!doc->find("enableAllProjectMcpServers")) {
      doc->as_object().push_back("enableAllProjectMcpServers", true);
      expected = json::write_pretty(*doc) + "\n";
    }
    const RootFilesReport r = ensure(one);
    ASSERT_TRUE(r.problems.empty()) << c.name << ": " << r.problems.front();
    EXPECT_EQ(testing::read_file(one / ".claude/settings.json"), expected) << c.name;
    // Stops here on an empty list, since front() on one is undefined.
    ASSERT_FALSE(r.written.empty()) << c.name;
    EXPECT_EQ(r.written.front(), (one / ".claude/settings.json").string()) << c.name;
    // Lists the whole folder, so a temporary file left behind by the write would appear next to
    // settings.json.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(one / ".claude")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"settings.json"}) << c.name << ": no staged file stays";
  }
}

TEST(RootFiles, WhatCannotBeReadIsReportedAndLeftAlone) {
  testing::TempDir t;
  struct Case {
    std::string settings;  // empty: none
    std::string mcp;       // "-": none
    std::vector<std::string> problems;  // each a prefix of the report's, in order
    // Whether .mcp.json ends up holding the "rez" entry. When false, the file must keep its
    // starting bytes, or stay absent.
    bool mcp_completed;
  } cases[] = {
      {"", " \n\t\n", {}, true},  // white space only is an empty document
      // The hook step refuses a settings file it cannot read: nothing else runs.
      {"[1]", "-", {"settings.json"}, false},
      {"", "{\"mcpServers\": 3}", {".mcp.json has a non-object \"mcpServers\""}, false},
      {"", "{nope", {"parse "}, false},
  };
  // Gives each case a fresh folder, named 1, 2 and so on, and labels its failures.
  int n = 0;
  for (const Case& c : cases) {
    const fs::path root = t.path() / std::to_string(++n);
    fs::create_directories(root);
    if (!c.settings.empty()) testing::write_file(root / ".claude/settings.json", c.settings);
    if (c.mcp != "-") testing::write_file(root / ".mcp.json", c.mcp);
    const RootFilesReport r = ensure(root);
    // Must stop on a mismatch, because the loop below indexes the report by the expected list's
    // positions.
    ASSERT_EQ(r.problems.size(), c.problems.size()) << n;
    for (std::size_t i = 0; i < c.problems.size(); ++i)
      EXPECT_NE(r.problems[i].find(c.problems[i]), std::string::npos) << n << ": " << r.problems[i];
    const std::string mcp = testing::read_file(root / ".mcp.json");
    // Searched as text rather than parsed, since "{nope" is not valid JSON and is expected to
    // remain. The quotes keep a bare "rez" within a path from matching.
    EXPECT_EQ(mcp.find("\"rez\"") != std::string::npos, c.mcp_completed) << n << ": " << mcp;
    // For "-" the expected text is empty, which is what read_file has to give for a file that was
    // never made.
    if (!c.mcp_completed) EXPECT_EQ(mcp, c.mcp == "-" ? "" : c.mcp) << n;
    if (c.settings == "[1]") EXPECT_EQ(testing::read_file(root / ".claude/settings.json"), "[1]");
  }
}

// Both paths are turned away before any settings are read. The file fails the folder check; "/"
// passes it, but has nothing after its root, so its relative path is empty.
TEST(RootFiles, NotAFolderOrTheTopOfTheDisk) {
  testing::TempDir t;
  testing::write_file(t.path() / "file", "x");
  EXPECT_EQ(ensure(t.path() / "file").problems, (std::vector<std::string>{(t.path() / "file").string() + " is not a folder"}));
  const RootFilesReport top = ensure("/");
  EXPECT_EQ(top.problems, (std::vector<std::string>{"the root of the disk is not a projects folder"}));
  EXPECT_TRUE(top.written.empty());
}

// A projects folder that is the home folder gets neither file: the hook
// step refuses it and that refusal is the one problem.
TEST(RootFiles, TheHomeFolderIsRefusedAndNothingWritten) {
  testing::TempDir t;
  // The hook step judges by HOME, so pointing it at the temporary folder makes that folder the
  // home one without touching the real home.
  testing::ScopedEnv home("HOME", t.path().string());
  const RootFilesReport r = ensure(t.path());
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_NE(r.problems[0].find("home directory"), std::string::npos) << r.problems[0];
  EXPECT_TRUE(r.written.empty());
  // Not even the folder may appear: ensure returns on the refusal, before its settings write and
  // before it looks at .mcp.json.
  EXPECT_FALSE(fs::exists(t.path() / ".claude"));
  EXPECT_FALSE(fs::exists(t.path() / ".mcp.json"));
}

}  // namespace
}  // namespace rez::root_files
