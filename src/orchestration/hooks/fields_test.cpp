/*
 * Pins down the text helpers that turn a hook event's JSON into short labels, paths and answers.
 * Most tests are tables that pair an input with its exact result and print the input on failure;
 * `std::nullopt` means there is nothing to show. The helpers are called directly with parsed
 * literals, so no server or file is involved. The edge rows matter most: they fix where a value is
 * cut, skipped or refused.
 */
#include "terminals/hook_channel/fields.hpp"

#include <gtest/gtest.h>

#include "terminals/hook_channel/registry.hpp"
#include "terminals/hook_channel/session_files.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"

namespace rez::hooks {
namespace {

// The parse result is dereferenced unchecked, so the text has to be valid JSON.
json::Value j_fields(std::string_view text) { return *json::parse(text); }

// Leading NAME=value words are skipped and the program loses its folder but keeps `.exe`. The next
// word joins the label only if it looks like a sub-command: in `git -C repo status` that word is
// `-C`, so the label stays `git` and `status` is not searched for. A program name of 32 bytes is
// kept, one of 33 gives no label.
TEST(HookFields, CommandLabels) {
  struct Case {
    const char* command;
    std::optional<std::string> label;
  } cases[] = {
      {"FOO=1 BAR=2 /usr/bin/git -C repo status", "git"},
      {"git status --short", "git status"},
      {"npm run build", "npm run"},
      {"node -v", "node"},
      {"C:\\tools\\cargo.exe\ttest", "cargo.exe test"},
      {"  make\u3000test", "make test"},  // Unicode white space splits words
      {"make Test", "make"},               // sub-commands are case-sensitive
      {"abcdefghijabcdefghijabcdefghij123 y", std::nullopt},  // 33 bytes
      {"abcdefghijabcdefghijabcdefghij12 y", "abcdefghijabcdefghijabcdefghij12"},
      {"c:thing run", std::nullopt},
      {"A=1 B=2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(command_label(c.command), c.label) << c.command;
}

// The working folder is cut from a path only at a folder boundary, so `C:/work/application/x`
// stays whole under `C:/work/app/`, and the folder itself gives no target. A blank `file_path`
// gives way to `notebook_path`. A URL is reduced to host and port, which keeps user names,
// passwords and queries out of the target.
TEST(HookFields, ToolTargets) {
  struct Case {
    const char* tool;
    const char* input;
    const char* cwd;
    std::optional<std::string> target;
  } cases[] = {
      {"Edit", R"({"file_path":"C:/work/app/src/main.ts"})", "C:/work/app/", "src/main.ts"},
      {"Write", R"({"file_path":"C:/work/application/x"})", "C:/work/app/", "C:/work/application/x"},
      {"Read", R"({"file_path":"C:/work/app/"})", "C:/work/app/", std::nullopt},
      {"Read", R"({"file_path":"/r/a.txt"})", "", "/r/a.txt"},
      {"NotebookEdit", R"({"file_path":"  ","notebook_path":"/p/n.ipynb"})", "/p", "n.ipynb"},
      {"Bash", R"({"command":"git status"})", "/p", "git status"},
      {"Bash", R"({"command":"   "})", "/p", std::nullopt},
      {"Glob", R"({"pattern":" **/*.rs "})", "/p", "**/*.rs"},
      {"Task", R"({"description":"scan  the\nrepo"})", "/p", "scan the repo"},
      {"WebFetch", R"({"url":"https://me:pw@example.com:8443/a/b?q=1#f"})", "/p", "example.com:8443"},
      {"WebFetch", R"({"url":"u@host/x?y"})", "/p", "host"},
      {"WebFetch", R"({"url":"https:///x"})", "/p", std::nullopt},
      {"Grep", R"({"pattern":"x"})", "/p", std::nullopt},
      {"Edit", R"("not an object")", "/p", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tool_target(c.tool, j_fields(c.input), c.cwd), c.target) << c.tool << " " << c.input;
  // The path has 100 characters, one slash and 99 letters; the target keeps the first 80 and adds
  // an ellipsis, 81 in all.
  const std::string long_path = "/" + std::string(99, 'a');
  json::Object in;
  in.push_back("file_path", long_path);
  EXPECT_EQ(tool_target("Read", json::Value(in), ""), long_path.substr(0, 80) + "\u2026");
}

TEST(HookFields, TextFieldsAndClipping) {
  // An empty string under the first key ends the search with no value, while a number there is
  // passed over and the second key is tried.
  EXPECT_EQ(str_field(j_fields(R"({"hook_event_name":"","hookEventName":"Stop"})"), {"hook_event_name", "hookEventName"}),
            std::nullopt);
  EXPECT_EQ(str_field(j_fields(R"({"hook_event_name":5,"hookEventName":"Stop"})"), {"hook_event_name", "hookEventName"}),
            "Stop");
  EXPECT_EQ(str_field(j_fields(R"(["Stop"])"), {"hook_event_name"}), std::nullopt);

  // White space is trimmed and its runs joined before the limit counts. The ellipsis comes on top
  // of the limit, and a text of exactly the limit gets none.
  EXPECT_EQ(clip_text(" a\t\tb\nc  ", 200), "a b c");
  EXPECT_EQ(clip_text("abcde", 5), "abcde");
  EXPECT_EQ(clip_text("abcdef", 5), "abcde\u2026");
  EXPECT_EQ(clip_text("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");  // characters, not bytes
}

// Only a finished write counts, so `PreToolUse` gives nothing. The event name is read under either
// spelling, but the tool name only as `tool_name`. The extension matches in any case and the path
// keeps its own; a file called just `.mdx` does not count. A relative path needs `cwd`, an
// absolute one does not.
TEST(HookFields, WrittenMdx) {
  struct Case {
    const char* event;
    std::optional<std::string> path;
  } cases[] = {
      {R"({"hook_event_name":"PostToolUse","tool_name":"Write","cwd":"/p","tool_input":{"file_path":"Notes.MDX"}})",
       "/p/Notes.MDX"},
      {R"({"hookEventName":"PostToolUse","tool_name":"Edit","cwd":"/p","tool_input":{"file_path":"a/b.mdx"}})",
       "/p/a/b.mdx"},
      {R"({"hook_event_name":"PostToolUse","tool_name":"Edit","tool_input":{"file_path":"/abs/x.mdx"}})",
       "/abs/x.mdx"},
      {R"({"hook_event_name":"PostToolUse","toolName":"Edit","cwd":"/p","tool_input":{"file_path":"x.mdx"}})",
       std::nullopt},
      {R"({"hook_event_name":"PostToolUse","tool_name":"Write","cwd":"/p","tool_input":{"file_path":"notes.MDX.bak"}})",
       std::nullopt},
      {R"({"hook_event_name":"PostToolUse","tool_name":"Write","cwd":"/p","tool_input":{"file_path":"d/.mdx"}})",
       std::nullopt},
      {R"({"hook_event_name":"PostToolUse","tool_name":"Write","tool_input":{"file_path":"rel.mdx"}})", std::nullopt},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Write","cwd":"/p","tool_input":{"file_path":"x.mdx"}})",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(written_mdx_path(j_fields(c.event)), c.path) << c.event;
}

TEST(HookFields, AddContext) {
  // `hookSpecificOutput` is rebuilt, so `other` is lost while `decision` beside it stays. Only an
  // earlier context is carried over, joined by a blank line; an answer that is not an object is
  // replaced by a new one.
  auto once = add_context(j_fields(R"({"decision":"x","hookSpecificOutput":{"other":1}})"), "first", "Stop");
  EXPECT_EQ(json::write(once),
            R"({"decision":"x","hookSpecificOutput":{"hookEventName":"Stop","additionalContext":"first"}})");
  EXPECT_EQ(json::write(add_context(once, "second", "Stop")),
            R"({"decision":"x","hookSpecificOutput":{"hookEventName":"Stop","additionalContext":"first\n\nsecond"}})");
  EXPECT_EQ(json::write(add_context(j_fields("[1]"), "t", "PreToolUse")),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"t"}})");
}

// Backslashes become slashes and repeated slashes collapse, except the leading pair of a network
// share. A bare drive gains its slash and a capital letter, and a root keeps its only slash.
TEST(HookFields, NormalFolders) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/tmp/x/", "/tmp/x"},   {"/tmp//x///y", "/tmp/x/y"}, {"\\\\srv\\share\\", "//srv/share"},
      {"c:", "C:/"},           {"c:\\Users\\", "C:/Users"}, {"C:/", "C:/"},
      {"/", "/"},              {"rel/dir", "rel/dir"},      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normal_folder(c.in), c.out) << c.in;
  EXPECT_TRUE(same_folder("/a/b/", "/a/b", true));
  EXPECT_FALSE(same_folder("/a/b/", "/a/b", false));
}

// The hyphens are required and the whole text must match, so a final newline or braces fail. The
// last row ends in a digit outside ASCII, which must not pass as a hex digit.
TEST(HookFields, UuidTexts) {
  EXPECT_TRUE(uuid::is_uuid_text("11111111-2222-3333-4444-555555555555"));
  EXPECT_TRUE(uuid::is_uuid_text("ABCDEFab-2222-3333-4444-5555555555cd"));
  EXPECT_FALSE(uuid::is_uuid_text("11111111222233334444555555555555"));
  EXPECT_FALSE(uuid::is_uuid_text("11111111-2222-3333-4444-555555555555\n"));
  EXPECT_FALSE(uuid::is_uuid_text("{1111111-2222-3333-4444-555555555555}"));
  EXPECT_FALSE(uuid::is_uuid_text("11111111-2222-3333-4444-55555555555\u0661"));
}

}  // namespace
}  // namespace rez::hooks
