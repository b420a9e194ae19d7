// The start's rezdev commands, run as the built program.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace json = rez::json;
using rez::testing::rezdev;

// Runs the built program once per row and compares the beginning of what it prints, so a row may
// stop at the part that matters and leave a longer answer open.
TEST(SessionStartRezdev, EachCommandAnswersJson) {
  rez::testing::TempDir t;
  const std::string home = std::getenv("HOME");
  // Gives Codex a config file to edit, so its trust row can answer granted. The file names no MCP
  // server, which the last loadouts row relies on for its rezToolsets note.
  rez::testing::write_file(std::filesystem::path(home) / ".codex/config.toml", "model = \"x\"");
  std::filesystem::create_directories(t / "a/b");
  const std::string folder = (t / "a/b").string();
  struct Case {
    std::string args, input, out_prefix;
  };
  // In the merge row the single word --settings={"y":1} comes back as two words with the system's
  // x folded in. x is a kept key because the person gave no value for it.
  const Case cases[] = {
      {"session-start refusal relative", "", R"("it is not an absolute path")"},
      {"session-start refusal " + folder, "", "null"},
      {"session-start merge", R"({"args":["--settings={\"y\":1}"],"settings":{"x":true}})",
       R"({"args":["--settings","{\"x\":true,\"y\":1}"],"keptKeys":["x"],"json":"{\"x\":true,\"y\":1}","valueIndex":1,"fromFile":false})"},
      {"session-start prepare", R"({"program":"bash","args":["-l"]})",
       R"({"args":["-l"],"summary":{"program":null,"trust":null,"apiKey":null,"settings":[],"notes":[]}})"},
      {"session-start prepare", R"({"program":"claude","args":["--permission-mode","auto"]})",
       R"({"args":["--settings","{\"skipAutoPermissionPrompt\":true}","--permission-mode","auto"],"summary":{"program":"claude")"},
      {"trust codex " + folder, "", R"({"trust":"granted"})"},
      {"trust agy " + folder, "", R"({"trust":"no-config-file"})"},
      {"start-dialog recognise", R"({"program":"claude","screen":"Do you trust the files in this folder?","inProjectFolder":true,"agent":"w1","record":{"trust":0}})",
       R"({"message":"It is waiting on a question the caller cannot answer: Claude Code asks whether to trust this folder.)"},
      {"start-dialog recognise", R"({"program":"codex","screen":"> ready"})", "null"},
      {"loadouts builtin", "", R"({"builder":{"label":"Builder")"},
      {"loadouts apply", R"({"agent":"codex","loadout":"builder"})",
       R"({"args":["-c","project_doc_max_bytes=0"],"settings":{},"env":[],"applied":["memory"],"notes":["rezToolsets: this Codex has no 'rez' MCP server in its config.toml","skills (7): Codex has no per-session skill switch","isolation: Codex has no setting-sources switch)"},
  };
  for (const auto& c : cases) {
    const auto r = rezdev(c.args, c.input);
    EXPECT_EQ(r.code, 0) << c.args << ": " << r.err;
    EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix) << c.args << ": " << r.out;
  }
  // A failure shows as a nonzero exit code with the reason on stderr. The --settings here is the
  // last word, so no value follows it.
  const auto bad = rezdev("session-start merge", R"({"args":["--settings"],"settings":{}})");
  EXPECT_NE(bad.code, 0);
  EXPECT_NE(bad.err.find("--settings has no value"), std::string::npos) << bad.err;
}
