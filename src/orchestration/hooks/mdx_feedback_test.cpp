/*
 * Checks the feedback text first on made-up problem lists, then the whole way from a hook event to
 * the text. The first part compares wording, the two caps and the handling of missing members
 * through mdx_feedback alone. The second part saves a real project in a temporary folder, writes
 * files that differ in place, kind and content, and sends events about them through
 * mdx_feedback_for_event.
 */
#include "orchestration/hooks/mdx_feedback.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "project/project_store/project.hpp"

namespace rez::hooks {
namespace {

// Without a fix the member is left out altogether, which is the form in which a problem with no
// known fix is reported.
json::Value problem(std::uint64_t line, std::uint64_t col, std::string rule, std::string message,
                    std::optional<std::string> fix = std::nullopt) {
  json::Object o{{"line", json::Value(static_cast<unsigned long long>(line))},
                 {"col", json::Value(static_cast<unsigned long long>(col))},
                 {"rule", std::move(rule)},
                 {"message", std::move(message)}};
  if (fix) o.set("fix", *fix);
  return json::Value(std::move(o));
}

// The message length sets the size of a line: with 1,000 bytes the line "- 1:2 escape-lt — mmm…"
// comes to 1,021 bytes, newline included.
json::Array many(std::size_t n, std::size_t message_bytes) {
  json::Array out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(problem(i + 1, 2, "escape-lt", std::string(message_bytes, 'm')));
  return out;
}

// Counts the lines that begin with "- ", except the closing "… and N more". The header ends in a
// newline, so the first problem is found like the others. The ellipsis takes three bytes in UTF-8,
// hence the comparison of three.
std::size_t listed_lines(const std::string& text) {
  std::size_t n = 0, at = 0;
  while ((at = text.find("\n- ", at)) != std::string::npos) {
    if (text.compare(at + 3, 3, "\u2026") != 0) ++n;
    // Steps past the newline just found; without it the search would find the same place for ever.
    ++at;
  }
  return n;
}

// Written out a second time on purpose of comparison: a change to the closing sentence in the code
// has to be made here too, and its length is pinned at 97 bytes below.
const std::string kClosing =
    "`rez_mdx_components` lists what a file may use; `rez_mdx_check` checks a text without writing it.";

TEST(HookMdxFeedback, NoProblemsNoText) { EXPECT_EQ(mdx_feedback("docs/a.mdx", json::Array{}), std::nullopt); }

TEST(HookMdxFeedback, WholeTextOfOneAndTwo) {
  EXPECT_EQ(kClosing.size(), 97u);
  struct Case {
    json::Array problems;
    std::string want;
  } cases[] = {
      {{problem(3, 7, "escape-lt", "a bare '<' starts a tag", "write &lt;")},
       "[rez] MDX check: docs/a.mdx has 1 problem that stop Rez from drawing it. Fix it in the file you just "
       "wrote (line:col, rule, what to do):\n- 3:7 escape-lt \u2014 a bare '<' starts a tag (fix: write &lt;)\n" +
           kClosing},
      {{problem(1, 1, "syntax", "x"), problem(2, 5, "escape-brace", "y")},
       "[rez] MDX check: docs/a.mdx has 2 problems that stop Rez from drawing it. Fix them in the file you just "
       "wrote (line:col, rule, what to do):\n- 1:1 syntax \u2014 x\n- 2:5 escape-brace \u2014 y\n" + kClosing},
  };
  for (const auto& c : cases) EXPECT_EQ(mdx_feedback("docs/a.mdx", c.problems), c.want);
}

TEST(HookMdxFeedback, ListingIsCappedByCountAndBytes) {
  struct Case {
    std::size_t problems, message_bytes, listed;
  } cases[] = {
      {20, 10, 20},   // all fit
      {25, 10, 20},   // the count cap: five more
      {10, 1000, 5},  // the byte cap: five lines of ~1,020 bytes after the header
      {3, 7000, 0},   // not even one line fits
  };
  // With ten messages of 1,000 bytes, five lines take 5,105 bytes and fit after the header, while
  // six would take 6,126 and pass the cap of 6,000 by themselves.
  for (const auto& c : cases) {
    auto text = mdx_feedback("docs/b.mdx", many(c.problems, c.message_bytes));
    ASSERT_TRUE(text) << c.problems;
    EXPECT_EQ(listed_lines(*text), c.listed) << c.problems << "x" << c.message_bytes;
    // The first newline ends the last listed line, or the header when none is listed; the second
    // makes the blank line before the count. 25 problems with 20 listed give "and 5 more".
    const std::string more = "\n\n- \u2026 and " + std::to_string(c.problems - c.listed) + " more\n" + kClosing;
    if (c.listed < c.problems) {
      EXPECT_TRUE(text->ends_with(more)) << *text;
      // The cap holds for the header and the listed lines. more begins with the newline that still
      // belongs to them, so one byte is added back after its length is taken off.
      EXPECT_LE(text->size() - more.size() + 1, kMdxFeedbackBytes);
    } else {
      EXPECT_EQ(text->find("\u2026 and"), std::string::npos);
      EXPECT_TRUE(text->ends_with(" \u2014 " + std::string(c.message_bytes, 'm') + "\n" + kClosing));
    }
  }
}

TEST(HookMdxFeedback, MissingMembersReadAsEmpty) {
  json::Array odd{json::Value(json::Object{{"rule", json::Value(7)}, {"fix", json::Value(nullptr)}})};
  auto text = mdx_feedback("x.mdx", odd);
  ASSERT_TRUE(text);
  // The rule is a number and so reads as empty, which leaves two spaces between 0:0 and the dash.
  // The null fix adds no "(fix: …)".
  EXPECT_NE(text->find("\n- 0:0  \u2014 \n"), std::string::npos) << *text;
}

// A real project folder, real files, the real MDX check.
TEST(HookMdxFeedback, AfterAnAgentsOwnWrite) {
  namespace fs = std::filesystem;
  rez::testing::TempDir root;
  // Set for the save alone and taken back right after it, since the environment is shared with the
  // other tests of the process.
  env::set_process("REZ_STORE_FORMAT", "1");
  project::Project p;
  p.meta.id = "p1";
  p.meta.title = "P1";
  p.meta.repo = (root / "code").string();
  ASSERT_TRUE(project::save(root.path(), p));
  env::unset_process("REZ_STORE_FORMAT");
  const fs::path code = root / "code";
  rez::testing::write_file(code / "docs/bad.mdx", "# T\n\nx < y\n");
  rez::testing::write_file(code / "docs/good.mdx", "# T\n\nfine\n");
  // Lies outside docs but carries front matter with a kind, which makes it a system document;
  // plain.mdx beside it has a bare "<" too but no such mark, so it gets no feedback.
  rez::testing::write_file(code / "notes/spec.mdx", "---\nkind: spec\n---\na { b\n");
  rez::testing::write_file(code / "notes/plain.mdx", "a < b\n");
  // 524,290 bytes in all, just over the limit of 524,288. The "<" at the end is there to be
  // reported if the file were read after all.
  rez::testing::write_file(code / "docs/big.mdx", std::string(524289, 'a') + "<");
  // The byte 0xff cannot occur in UTF-8, so this file is refused before the check sees its "<".
  rez::testing::write_file(code / "docs/bytes.mdx", "a \xff < b");
  rez::testing::write_file(root / "outside/docs/x.mdx", "x < y");
  fs::create_symlink(code / "docs/bad.mdx", code / "docs/link.mdx");
  // Opening a FIFO for reading waits for a writer, and there is none: the test would hang here if
  // the file's kind were not looked at before the open.
  ASSERT_EQ(::mkfifo((code / "docs/fifo.mdx").c_str(), 0600), 0);
  const std::string cwd = code.string();
  // An empty at leaves cwd out of the event, which is not the same as sending an empty one.
  auto event = [&](std::string name, std::string tool, std::string file, std::string at) {
    json::Object e{{"hook_event_name", name}, {"tool_name", tool}, {"tool_input", json::Object{{"file_path", file}}}};
    if (!at.empty()) e.push_back("cwd", at);
    return json::Value(std::move(e));
  };
  const std::string bad1 = "[rez] MDX check: docs/bad.mdx has 1 problem";
  struct Case {
    const char* name;
    json::Value ev;
    std::string starts;  // empty: no feedback
  } cases[] = {
      {"absolute", event("PostToolUse", "Write", (code / "docs/bad.mdx").string(), cwd), bad1},
      {"relative to cwd", event("PostToolUse", "Edit", "docs/bad.mdx", cwd), bad1},
      {"cwd below the folder", event("PostToolUse", "MultiEdit", "../docs/bad.mdx", (code / "notes").string()), bad1},
      {"by its front matter", event("PostToolUse", "Write", "notes/spec.mdx", cwd),
       "[rez] MDX check: notes/spec.mdx has 1 problem"},
      {"no problems", event("PostToolUse", "Write", "docs/good.mdx", cwd), ""},
      {"not a system document", event("PostToolUse", "Write", "notes/plain.mdx", cwd), ""},
      {"another event", event("PreToolUse", "Write", "docs/bad.mdx", cwd), ""},
      {"another tool", event("PostToolUse", "Read", "docs/bad.mdx", cwd), ""},
      {"not mdx", event("PostToolUse", "Write", "docs/bad.md", cwd), ""},
      {"no cwd", event("PostToolUse", "Write", (code / "docs/bad.mdx").string(), ""), ""},
      {"cwd in no project", event("PostToolUse", "Write", (root / "outside/docs/x.mdx").string(), (root / "outside").string()), ""},
      {"outside the project", event("PostToolUse", "Write", (root / "outside/docs/x.mdx").string(), cwd), ""},
      {"a link", event("PostToolUse", "Write", "docs/link.mdx", cwd), ""},
      {"a FIFO", event("PostToolUse", "Write", "docs/fifo.mdx", cwd), ""},
      {"too large", event("PostToolUse", "Write", "docs/big.mdx", cwd), ""},
      {"not UTF-8", event("PostToolUse", "Write", "docs/bytes.mdx", cwd), ""},
      {"missing", event("PostToolUse", "Write", "docs/gone.mdx", cwd), ""},
  };
  // The names in the output tell the cases apart, since a refusal gives no reason. The wanted text
  // is compared by its start only; the check's own wording of the problem is left open.
  for (const auto& c : cases) {
    auto text = mdx_feedback_for_event(c.ev, root.path());
    if (c.starts.empty()) {
      EXPECT_EQ(text, std::nullopt) << c.name << ": " << text.value_or("");
    } else {
      ASSERT_TRUE(text) << c.name;
      EXPECT_TRUE(text->starts_with(c.starts)) << c.name << ": " << *text;
    }
  }
  // The other spelling of the event name.
  json::Value camel = event("x", "Write", "docs/bad.mdx", cwd);
  // Both members go into one event otherwise, and the value under hook_event_name would be taken
  // first.
  camel.as_object().erase("hook_event_name");
  camel.as_object().push_back("hookEventName", "PostToolUse");
  EXPECT_TRUE(mdx_feedback_for_event(camel, root.path()));
}

}  // namespace
}  // namespace rez::hooks
