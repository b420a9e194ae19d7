// rezdev hooks: the rules from the command line, on the built program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace {

using rez::testing::rezdev;

// Three events of one session in one tab fold into one entry: the title comes from the prompt, the
// tool and target from PreToolUse, and the status and time from Stop. The output is compared as
// text, so member order counts too.
TEST(HooksRezdev, Ingest) {
  const std::string s = "11111111-2222-3333-4444-555555555555";
  // The `at` value sets the run's manual clock, which makes the times in the output exact.
  auto line = [&](const std::string& name, const std::string& extra, const std::string& tab, int at) {
    return R"({"event":{"hook_event_name":")" + name + R"(","cwd":"/tmp/x/","session_id":")" + s + "\"" +
           (extra.empty() ? "" : "," + extra) + R"(},"tab":")" + tab + R"(","at":)" + std::to_string(at) + "}\n";
  };
  // The extra newline at the end makes a blank line, which ingest skips instead of refusing it as
  // bad JSON.
  const std::string input = line("UserPromptSubmit", R"("prompt":"fix it")", "t1", 1000) +
                            line("PreToolUse", R"("tool_name":"Bash","tool_input":{"command":"git push"})", "t1", 2000) +
                            line("Stop", "", "t1", 3000) + "\n";
  auto r = rezdev("hooks ingest", input);
  ASSERT_EQ(r.code, 0) << r.err;
  // The entry and the tab session hold the folder as /tmp/x, while the event keeps /tmp/x/ as it
  // was sent. Of the three inputs, Stop alone adds to the events, hence seq 1 at 3000.
  EXPECT_EQ(r.out,
            R"({"entries":[{"status":"done","updated_at":3000,"title":"fix it","session_id":")" + s +
                R"(","cwd":"/tmp/x","tab_id":"t1","tool":"Bash","tool_target":"git push","interrupted":false,)"
                R"("ended":false,"subagents":[],"stale":false}],"tab_sessions":[{"tabId":"t1","cwd":"/tmp/x",)"
                R"("sessionId":")" + s + R"(","title":"fix it","lastSeen":3000}],"events":[{"seq":1,"at":3000,)"
                R"("kind":"done","cwd":"/tmp/x/","sessionId":")" + s + R"(","tabId":"t1","title":"fix it"}]})"
                "\n");
  EXPECT_EQ(rezdev("hooks ingest", "not json\n").code, 1);
  // A diagnostic run keeps the person's saved tables as they are.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) /
                                       "rez-zevireru/agent-hooks/last-status.json"));
}

TEST(HooksRezdev, RulesOneByOne) {
  // The leading assignment, the program's folder and the -s option all drop out.
  EXPECT_EQ(rezdev("hooks label 'FOO=1 /usr/bin/git status -s'").out, "\"git status\"\n");
  EXPECT_EQ(rezdev("hooks label 'A=1'").out, "null\n");
  // With no argument after `target`, the JSON is read from stdin. The host and port stay; the user
  // part and path go.
  EXPECT_EQ(rezdev("hooks target", R"({"tool":"WebFetch","input":{"url":"https://a@h:1/p"},"cwd":"/"})").out,
            "\"h:1\"\n");
  // The leading space goes and the tab becomes a space, giving "ab cd"; three characters stay and
  // the ellipsis comes on top of them.
  EXPECT_EQ(rezdev("hooks clip 3", " ab\tcd ").out, "\"ab \u2026\"\n");
  // The entry counts as managed although its command differs from the wanted one.
  EXPECT_EQ(rezdev("hooks managed",
                   R"({"entry":{"command":"sh /o/rez-claude-hook.sh","_rezManaged":true},"wanted":"node \"/h/rez-claude-hook.mjs\""})")
                .out,
            "true\n");
}

TEST(HooksRezdev, CommandWithoutNodeAndTheHomeFolder) {
  // No node on the search path: the command names node and the script.
  auto r = rez::testing::run_shell("PATH=/nonexistent '" + (rez::testing::bin_dir() / "rezdev").string() +
                                   "' hooks command");
  ASSERT_EQ(r.code, 0) << r.err;
  // Parsing undoes the JSON escapes, so the checks below see the command's real quotes.
  auto v = rez::json::parse(r.out);
  ASSERT_TRUE(v && v->is_string()) << r.out;
  EXPECT_TRUE(v->as_string().starts_with("node \"")) << r.out;
  EXPECT_TRUE(v->as_string().ends_with("/agent-hooks/rez-claude-hook.mjs\"")) << r.out;

  // The shell expands $HOME, so the command gets the home folder's actual path.
  r = rezdev("hooks install \"$HOME\"");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "refusing to install the REZ Claude hook into the home directory — ensure_project_hook must only be "
            "called with a project's own directory\n");
}

}  // namespace
