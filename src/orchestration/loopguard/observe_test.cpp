#include "orchestration/loopguard/observe.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"

namespace rez {
namespace {

namespace lg = loopguard;

std::optional<lg::HookObservation> observe_read(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return lg::parse_hook_event(*v);
}

std::string observe_bash(std::string_view command) {
  return R"({"hook_event_name":"PostToolUse","session_id":"s","tool_name":"Bash","tool_input":{"command":)" +
         json::write(json::Value(std::string(command))) + "}}";
}

TEST(LoopGuardObserve, EventsTheGuardDoesNotWatch) {
  for (const char* e : {
           R"({"hook_event_name":"PostToolUse","session_id":"s"})",
           R"({"hook_event_name":"PostToolUse","session_id":7,"tool_name":"Read"})",
           R"({"hook_event_name":"PostToolUse","session_id":"s","tool_name":"Read","agent_id":"a1"})",
           R"({"hook_event_name":"PreToolUse","session_id":"s","tool_name":"Read"})",
           R"({"session_id":"s"})",
           R"([1])",
       })
    EXPECT_FALSE(observe_read(e)) << e;
  auto p = observe_read(R"({"hookEventName":"UserPromptSubmit","sessionId":"s","cwd":"/w","tool_name":"Bash"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, lg::Kind::Prompt);
  EXPECT_EQ(p->cwd, "/w");
  EXPECT_TRUE(p->tool.empty());
}

TEST(LoopGuardObserve, BashCommands) {
  struct Case {
    const char* command;
    bool verify;
    std::vector<std::string> edits;
  } cases[] = {
      {"cargo test -p x", true, {}},
      {"cargo run", false, {}},
      {"npm run lint", true, {}},
      {"sed -i 's/a/b/' src/main.rs", false, {"src/main.rs"}},
      {"ls > /dev/null", false, {}},
      {"python3 -c 'print(1)'", false, {"shell:inline"}},
      {"make 2>&1", false, {}},
      {"echo hi > notes.txt && echo x | tee -a log.txt", false, {"log.txt", "notes.txt"}},
      // One check of each kind the guard knows, and near misses.
      {"pytest -q tests", true, {}},
      {"npx vitest run", true, {}},
      {"npx jest", true, {}},
      {"mocha", true, {}},
      {"npx ava", true, {}},
      {"cargo clippy", true, {}},
      {"go vet ./...", true, {}},
      {"pnpm exec tsc", true, {}},
      {"yarn lint", true, {}},
      {"bun test", true, {}},
      {"deno test -A", true, {}},
      {"tsc --noEmit", true, {}},
      {"make check", true, {}},
      {"mvn package", true, {}},
      {"./gradlew build", true, {}},
      {"dotnet build", true, {}},
      {"flutter analyze", true, {}},
      {"npx playwright test", true, {}},
      {"npx biome check .", true, {}},
      {"eslint src", true, {}},
      {"ruff check .", true, {}},
      {"mypy src", true, {}},
      {"bundle exec rspec", true, {}},
      {"vendor/bin/phpunit", true, {}},
      {"node --test", true, {}},
      {"golang build", false, {}},
      {"Make test", false, {}},
      {"ls src/dir_1", false, {}},
  };
  for (const auto& c : cases) {
    auto o = observe_read(observe_bash(c.command));
    ASSERT_TRUE(o) << c.command;
    EXPECT_EQ(o->verify, c.verify) << c.command;
    EXPECT_EQ(o->edits, c.edits) << c.command;
    EXPECT_EQ(o->shell_edit, !c.edits.empty()) << c.command;
  }
  auto secret = observe_read(observe_bash("curl -H 'Authorization: Bearer abcdefghijklmnopqrst' http://x"));
  ASSERT_TRUE(secret);
  EXPECT_NE(secret->what.find("Bearer [redacted]"), std::string::npos) << secret->what;
  EXPECT_EQ(secret->what.find("abcdefghijklmnopqrst"), std::string::npos);
}

TEST(LoopGuardObserve, FailuresAndEdits) {
  auto f = observe_read(R"({"hook_event_name":"PostToolUseFailure","session_id":"s","tool_name":"Bash",
    "tool_input":{"command":"echo x > out/log.txt"},
    "tool_response":{"stderr":"  ","stdout":"Exit code 1\nerror: cannot open /tmp/a/b.txt"}})");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->failed);
  EXPECT_EQ(f->error, "error: cannot open /tmp/a/b.txt");
  EXPECT_EQ(f->edits, std::vector<std::string>{"out/log.txt"});  // a failed shell call still wrote
  EXPECT_EQ(lg::failure_key(*f), "Bash:echo x:error: cannot open /<p>");
  auto w = observe_read(R"({"hook_event_name":"PostToolUseFailure","session_id":"s","tool_name":"Write",
    "tool_input":{"file_path":"src/a.rs"},"error":"denied"})");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->edits.empty());
  EXPECT_EQ(w->what, "src/a.rs");
  EXPECT_EQ(w->error, "denied");
  auto e = observe_read(R"({"hook_event_name":"PostToolUse","session_id":"s","tool_name":"NotebookEdit",
    "tool_input":{"notebook_path":"n.ipynb"}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->edits, std::vector<std::string>{"n.ipynb"});
  auto other = observe_read(R"({"hook_event_name":"PostToolUse","session_id":"s","tool_name":"Read","tool_input":{"file_path":"a"}})");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->what, R"({"file_path":"a"})");
  EXPECT_TRUE(other->edits.empty());
}

TEST(LoopGuardObserve, ClipAndFirstLine) {
  EXPECT_EQ(lg::clip(std::string(200, 'a'), 140), std::string(139, 'a') + "\u2026");
  EXPECT_EQ(lg::clip(" a\tb\n\nc  ", 140), "a b c");
  EXPECT_EQ(lg::clip("\u00e9\u00e9\u00e9", 2), "\u00e9\u2026");
  EXPECT_EQ(lg::first_error_line("\n exit code 2\r\n\n"), "exit code 2");
  EXPECT_EQ(lg::first_error_line("EXIT CODE 2\r\n  boom  \r\n"), "boom");
  EXPECT_EQ(lg::first_error_line(""), "");
}

// Plain ASCII and texts with other characters clip alike.
TEST(LoopGuardObserve, ClipTable) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  } cases[] = {
      {"", 5, ""},
      {"  \x01\x7f ", 5, ""},
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcd\u2026"},
      {"a\x7f\x1f b", 5, "a b"},
      {"ab", 0, "\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", 5, "\u00e9\u00e9\u00e9\u00e9\u00e9"},
      {"\u00e9 \x01\u00e9\u0085x\u00a0y", 9, "\u00e9 \u00e9 x y"},
      {"\u00e9bcdef", 5, "\u00e9bcd\u2026"},
      // One line of single-spaced printable ASCII is its own clip; any
      // other spacing is joined anew.
      {"ls src/a b", 10, "ls src/a b"},
      {"ls src/a b", 9, "ls src/a\u2026"},
      {"ls  a", 5, "ls a"},
      {" ls a", 5, "ls a"},
      {"ls a ", 5, "ls a"},
      {"ls\ta", 5, "ls a"},
      {"ls \ta", 5, "ls a"},
      {"a~", 2, "a~"},
  };
  for (const auto& c : cases) EXPECT_EQ(lg::clip(c.in, c.n), c.out) << c.in;
}

// The schemes' credentials in any case; texts without one come back as they are.
TEST(LoopGuardObserve, RedactTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"curl -u x -H 'authorization: BASIC dXNlcjpwYXNzd29yZA=='", "curl -u x -H 'authorization: BASIC [redacted]'"},
      {"bEaReR abcdefghijklmnop!", "bEaReR [redacted]!"},
      {"Bearer abcdefghijklmno", "Bearer abcdefghijklmno"},
      {"basic\tabcdefghijklmnopq \u00e9", "basic [redacted] \u00e9"},
      {"ls src/dir_5 && make test -j4", "ls src/dir_5 && make test -j4"},
      {"DB_PASSWORD=hunter22x", "DB_PASSWORD=[redacted by REZ]"},
  };
  for (const auto& c : cases) EXPECT_EQ(lg::redact(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace rez
