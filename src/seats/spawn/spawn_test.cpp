// The argument list of a batch-script agent, written into a real launch
// folder on disk.
#include "seats/spawn/spawn.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"

namespace fs = std::filesystem;
using rez::spawn::agent_command_line;
using rez::testing::read_file;
using rez::testing::TempDir;
using Args = std::vector<std::string>;

TEST(AgentCommandLine, CarriableListsAndOtherLaunchesComeBackUnchanged) {
  TempDir t;
  const auto folder = t / "launch" / "w1";
  // Quotes, braces and brackets alone do not make these values uncarriable, so even through
  // cmd.exe the list comes back as it was.
  const Args json_settings{"--settings", R"({"model":"opus","hooks":{"x":[1,2]}})", "--mcp-config",
                           R"({"mcpServers":{}})"};
  EXPECT_EQ(agent_command_line(json_settings, folder, true), json_settings);
  // Not through cmd.exe: nothing is looked at.
  const Args odd{"--append-system-prompt", "line one\nline two", std::string("a\0b", 3)};
  EXPECT_EQ(agent_command_line(odd, folder, false), odd);
  // The folder was never created, which shows that neither call wrote a value file.
  EXPECT_FALSE(fs::exists(folder));
}

// Each case gives a list and what must come back, with one value file to read. All cases share one
// launch folder, and an empty out marks a list that must be refused.
TEST(AgentCommandLine, InlineValuesCmdCannotCarryMoveIntoFiles) {
  TempDir t;
  const auto folder = t / "launch" / "w1";
  const std::string prompt = "You are w1.\nReport to lead.";
  const std::string settings = R"({"note":"a & b"})";
  struct Case {
    const char* what;
    Args in;
    Args out;
    fs::path file;
    std::string content;
  } cases[] = {
      {"--append-system-prompt at 4, then its prompt with a line break",
       {"-p", "x", "--model", "opus", "--append-system-prompt", prompt},
       {"-p", "x", "--model", "opus", "--append-system-prompt-file", (folder / "append-system-prompt-4.md").string()},
       folder / "append-system-prompt-4.md",
       prompt},
      {"--settings=JSON with an ampersand at 2 becomes two arguments",
       {"--a", "--b", "--settings=" + settings},
       {"--a", "--b", "--settings", (folder / "settings-2.json").string()},
       folder / "settings-2.json",
       settings},
      {"--system-prompt and --mcp-config each to their own file; carriable ones stay",
       {"--mcp-config", std::string(R"j({"a":"(b)"})j"), "--system-prompt", "one\r\ntwo", "--settings", R"({"k":1})"},
       {"--mcp-config", (folder / "mcp-config-0.json").string(), "--system-prompt-file",
        (folder / "system-prompt-2.md").string(), "--settings", R"({"k":1})"},
       folder / "system-prompt-2.md",
       "one\r\ntwo"},
      {"a flag with no value after it is an ordinary argument",
       {"--print", "a\nb", "--mcp-config"},
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    auto got = agent_command_line(c.in, folder, true);
    // In the refused case --mcp-config comes last and has no value, so no file is expected and the
    // checks below are skipped.
    if (c.out.empty()) {
      // The line break of "a\nb" is not behind a file flag: refused.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(),
                "argument 2 (a\u2026): an argument holds a line break, which cmd.exe would read as the end of the "
                "command, so a .cmd program cannot be given it")
          << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    // The position in a file name is the flag's index in the input, counted from 0: four arguments
    // stand before --append-system-prompt, hence append-system-prompt-4.md.
    EXPECT_EQ(*got, c.out) << c.what;
    // The content must match byte for byte, so the "\r\n" in the system prompt has to survive the
    // write.
    EXPECT_EQ(read_file(c.file), c.content) << c.what;
  }
  // The third case writes two files but its row can name only one; the other is checked here.
  EXPECT_EQ(read_file(folder / "mcp-config-0.json"), R"j({"a":"(b)"})j");
  // The next launch of the seat writes the same names again.
  ASSERT_TRUE(agent_command_line({"--settings", R"({"v":"&2"})"}, folder, true));
  // The flag is at index 0 this time, so the file is settings-0.json, beside the settings-2.json
  // from the second case.
  EXPECT_EQ(read_file(folder / "settings-0.json"), R"({"v":"&2"})");
}

TEST(AgentCommandLine, RefusalsNameTheArgumentOrTheFile) {
  TempDir t;
  const auto folder = t / "launch" / "w1";
  // The explicit length 3 keeps the NUL and the "y"; built from the bare literal, the string would
  // end after "x".
  auto nul = agent_command_line({std::string("x\0y", 3)}, folder, true);
  ASSERT_FALSE(nul);
  // A NUL does not end the preview: all three bytes appear, with no "…" because nothing was cut.
  EXPECT_EQ(nul.error(), "argument 1 (" + std::string("x\0y", 3) +
                             "): an argument holds a NUL character, which a command line cannot carry");

  // 100 characters with a line feed after 10: the preview is those 10 and "…".
  const std::string long_arg = std::string(10, 'a') + "\n" + std::string(89, 'b');
  // "--ok" is carriable and passes, so the refusal names argument 2.
  auto cut = agent_command_line({"--ok", long_arg}, folder, true);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("argument 2 (aaaaaaaaaa\u2026): an argument holds a line break")) << cut.error();
  // A line without a break is cut at 60 characters, not bytes.
  std::string wide;
  // Each of these characters takes two bytes in UTF-8, 140 in all; a cut at 60 bytes would keep
  // only 30 of them.
  for (int i = 0; i < 70; ++i) wide += "\u00e9";
  // The quote and ampersand at the end cause the refusal, yet they lie beyond the 60 characters
  // and so do not show in the preview.
  auto cut60 = agent_command_line({wide + "\"&"}, folder, true);
  ASSERT_FALSE(cut60);
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "\u00e9";
  EXPECT_TRUE(cut60.error().starts_with("argument 1 (" + sixty + "\u2026): an argument holds a double quote"))
      << cut60.error();

  // A launch folder cmd.exe cannot name: the value file is written first.
  const auto bad = t / "say \"hi\" & go";
  // The ampersand inside the JSON string forces the value into a file; only then is the file's
  // path checked and refused.
  auto refused = agent_command_line({"--settings", R"({"a":"&"})"}, bad, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "the file for --settings is at a path cmd.exe cannot carry: " + (bad / "settings-0.json").string());
  // The value file stays on disk although the call failed.
  EXPECT_EQ(read_file(bad / "settings-0.json"), R"({"a":"&"})");

  // A launch folder that cannot be made: its path and the error.
  rez::testing::write_file(t / "plain", "a file, not a folder");
  // "plain" is a regular file, so no folder can be created below it. The value is not JSON, which
  // does not matter here: it is moved for its line break, not parsed.
  auto no_folder = agent_command_line({"--settings", "a\nb"}, t / "plain" / "w1", true);
  ASSERT_FALSE(no_folder);
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_TRUE(no_folder.error().starts_with((t / "plain" / "w1").string() + ": ")) << no_folder.error();
}
