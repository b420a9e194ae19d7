// Hook payloads of edit tool calls as change records: which file, digests,
// patches and when a patch is withheld.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "seats/agent_changes/claude_hook.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "store/digest/digest.hpp"

using namespace rez;
using namespace rez::agent_changes;

namespace {

// The input and response are spliced in as raw JSON text, so a caller passes complete JSON values,
// and extra must begin with its own comma. A payload that does not parse fails the test here, and
// the null value handed back keeps the caller from reading an empty optional.
json::Value payload_hook_test(const std::string& tool, const std::string& input, const std::string& response,
                              const std::string& extra = R"(,"tool_use_id":"tu-1")") {
  auto v = json::parse(R"({"hook_event_name":"PostToolUse","tool_name":")" + tool + R"(","tool_input":)" + input +
                       R"(,"tool_response":)" + response + R"(,"session_id":"s-1")" + extra + "}");
  EXPECT_TRUE(v);
  return v ? *v : json::Value();
}

}  // namespace

TEST(ClaudeHook, EditAndWriteGiveOneRecordWithPatch) {
  rez::testing::TempDir t;
  ProjectContext project{std::nullopt, t.path(), t.path()};
  const auto file = (t / "a.txt").string();
  // The response carries the old text but no structured hunks, so the new text has to come from
  // replacing the first "a" in "x\na\ny\n", and the patch from a line diff of the two texts.
  auto edit = claude_change_from_hook(
      payload_hook_test("Edit", R"({"file_path":")" + file + R"(","old_string":"a","new_string":"b"})",
                        R"({"originalFile":"x\na\ny\n"})"),
      project, {}, 1'700'000'000'000);
  ASSERT_EQ(edit.size(), 1u);
  EXPECT_EQ(edit[0].path, "a.txt");
  EXPECT_FALSE(edit[0].outside);
  EXPECT_EQ(edit[0].op, ChangeOp::Edit);
  EXPECT_EQ(edit[0].before_hash, store::digest::sha256_hex("x\na\ny\n"));
  EXPECT_EQ(edit[0].after_hash, store::digest::sha256_hex("x\nb\ny\n"));
  EXPECT_EQ(edit[0].adds, 1u);
  EXPECT_EQ(edit[0].dels, 1u);
  // Only one line stands on either side of the change, so the three lines of context are cut short
  // at the file's ends and both ranges read 1,3.
  EXPECT_EQ(edit[0].patch, "--- a/a.txt\n+++ b/a.txt\n@@ -1,3 +1,3 @@\n x\n-a\n+b\n y\n");
  EXPECT_EQ(edit[0].key, "tu-1");
  // Comparing the whole text pins the member order as well as the values, and shows ts to be ts_ms
  // written in UTC. The patch is set on the record but does not appear in its JSON.
  EXPECT_EQ(json::write(json::to_value(edit[0])),
            R"({"v":1,"session":"s-1","seq":0,"ts":"2023-11-14T22:13:20Z","ts_ms":1700000000000,"cli":"claude",)"
            R"("agent":"claude","work":"","tool_use_id":"tu-1","tool":"Edit","path":"a.txt","op":"edit",)"
            R"("before_hash":")" + store::digest::sha256_hex("x\na\ny\n") + R"(","after_hash":")" +
                store::digest::sha256_hex("x\nb\ny\n") +
                R"(","adds":1,"dels":1,"source":"hook","cwd":")" + project.cwd.string() + R"(","key":"tu-1"})");

  // No b.txt exists on disk: the relative name is placed under the project's cwd, and the added
  // lines come from the payload's content. The empty old side is written as -0,0.
  auto write = claude_change_from_hook(
      payload_hook_test("Write", R"({"file_path":"b.txt","content":"one\ntwo\n"})", R"({"type":"create"})"), project,
      {}, 0);
  ASSERT_EQ(write.size(), 1u);
  EXPECT_EQ(write[0].op, ChangeOp::Create);
  EXPECT_EQ(write[0].patch, "--- /dev/null\n+++ b/b.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n");
}

TEST(ClaudeHook, RefusedPayloadsAndWithheldPatches) {
  rez::testing::TempDir t;
  // The project is a subfolder, so that other.txt one level up in the same temporary folder lies
  // outside it.
  ProjectContext project{std::nullopt, t / "proj", t / "proj"};
  std::filesystem::create_directories(project.root);
  const std::string edit_in = R"({"file_path":"a.txt","old_string":"a","new_string":"b"})";
  // Not an edit, a bad session id, no file: nothing.
  EXPECT_TRUE(claude_change_from_hook(payload_hook_test("Bash", R"({"command":"ls"})", "{}"), project, {}, 0).empty());
  // The extra text puts a second session_id after the helper's "s-1". The case depends on the
  // later one being read, and its dot is what gets the payload refused.
  EXPECT_TRUE(claude_change_from_hook(payload_hook_test("Edit", edit_in, "{}", R"(,"session_id":"a.b")"), project, {}, 0)
                  .empty());
  EXPECT_TRUE(claude_change_from_hook(payload_hook_test("Edit", "{}", "{}"), project, {}, 0).empty());

  // A secret file keeps its counts, never its patch.
  auto secret = claude_change_from_hook(
      payload_hook_test("Write", R"({"file_path":".env","content":"KEY=1\n"})", R"({"type":"create"})"), project, {},
      0);
  ASSERT_EQ(secret.size(), 1u);
  EXPECT_EQ(secret[0].patch_state, PatchState::Withheld);
  EXPECT_EQ(secret[0].patch, std::nullopt);
  EXPECT_EQ(secret[0].adds, 1u);
  // Outside the project: shown by its full path, withheld.
  auto outside = claude_change_from_hook(
      payload_hook_test("Write", R"({"file_path":")" + (t / "other.txt").string() + R"(","content":"x\n"})", "{}"),
      project, {}, 0);
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_TRUE(outside[0].outside);
  EXPECT_EQ(outside[0].patch_state, PatchState::Withheld);
  // Without a tool use id two equal payloads share a synthetic key.
  auto p = payload_hook_test("Edit", edit_in, R"({"originalFile":"a\n"})", "");
  // The capture times differ, 0 and 5, so equal keys show that the key does not depend on when the
  // payload was seen.
  auto k1 = claude_change_from_hook(p, project, {}, 0), k2 = claude_change_from_hook(p, project, {}, 5);
  ASSERT_EQ(k1.size(), 1u);
  EXPECT_EQ(k1[0].key.rfind("syn-", 0), 0u);
  // The prefix "syn-" takes 4 of the 28 characters, which leaves 24 for the part that tells
  // payloads apart.
  EXPECT_EQ(k1[0].key.size(), 28u);
  EXPECT_EQ(k1[0].key, k2[0].key);
  // A zero byte in the first 8,192 bytes makes the change binary.
  std::string bin(9000, 'a');
  // Index 8191 is the last of the first 8,192 bytes, so this sits exactly on the edge of the range
  // that is searched.
  bin[8191] = '\0';
  // Built from values and not with the helper, which splices text: JSON does not allow a raw zero
  // byte inside a string.
  json::Object in{{"file_path", json::Value("bin.dat")}, {"content", json::Value(bin)}};
  json::Object hook{{"hook_event_name", json::Value("PostToolUse")}, {"tool_name", json::Value("Write")},
                    {"tool_input", json::Value(in)}, {"tool_response", json::Value()},
                    {"session_id", json::Value("s")}};
  auto b = claude_change_from_hook(json::Value(hook), project, {}, 0);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].patch_state, PatchState::Binary);
}

// Opening a FIFO for reading normally blocks until a writer comes, and here none does, so a plain
// open of the notebook would hang the test instead of failing it. A record is still expected, with
// its patch taken from new_source.
TEST(ClaudeHook, NotebookFileThatIsAFifoDoesNotHold) {
  rez::testing::TempDir t;
  ProjectContext project{std::nullopt, t.path(), t.path()};
  const auto nb = t / "n.ipynb";
  ASSERT_EQ(::mkfifo(nb.c_str(), 0600), 0);
  auto c = claude_change_from_hook(
      payload_hook_test("NotebookEdit", R"({"notebook_path":")" + nb.string() + R"(","new_source":"print(1)\n"})", "{}"),
      project, {}, 0);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].after_hash, std::nullopt);
  EXPECT_EQ(c[0].patch, "--- a/n.ipynb\n+++ b/n.ipynb\n@@ -0,0 +1,1 @@\n+print(1)\n");
}

TEST(ClaudeHook, LineHunksAndEdits) {
  EXPECT_EQ(apply_edit("a b a", "a", "c", false), "c b a");
  EXPECT_EQ(apply_edit("a b a", "a", "c", true), "c b c");
  EXPECT_EQ(apply_edit("a b a", "z", "c", true), std::nullopt);
  const std::string before = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n";
  const std::string after = "1\n2\nthree\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n";
  const auto p = render_patch("f", false, patch_line_hunks(before, after));
  EXPECT_EQ(p.text,
            "--- a/f\n+++ b/f\n@@ -1,6 +1,6 @@\n 1\n 2\n-3\n+three\n 4\n 5\n 6\n@@ -10,3 +10,4 @@\n 10\n 11\n 12\n+13\n");
  EXPECT_EQ(p.adds, 2u);
  EXPECT_EQ(p.dels, 1u);
  EXPECT_EQ(valid_prompt_id("  p-1.2/x:y_z "), "p-1.2/x:y_z");
  EXPECT_EQ(valid_prompt_id("a b"), std::nullopt);
  // From /r/sub the first path becomes /r/sub/y.txt, which is under /r. From /r the second climbs
  // to /y.txt, which is not.
  EXPECT_EQ(relative_path("x/../y.txt", "/r", "/r/sub"), "sub/y.txt");
  EXPECT_EQ(relative_path("../y.txt", "/r", "/r"), std::nullopt);
}

// A notebook edit: the cell's new source lines as one added hunk, nothing
// for a deleted cell; the notebook's digest only from a regular file that is
// not reached through a link.
TEST(ClaudeHook, NotebookEditsAddTheCellsLines) {
  rez::testing::TempDir t;
  ProjectContext project{std::nullopt, t.path(), t.path()};
  const auto nb = t / "n.ipynb";
  rez::testing::write_file(nb, R"({"cells":[]})");
  std::error_code ec;
  // The link and its target are both inside the project, so the missing digest in the last case
  // can only come from the link itself. The record keeps the link's own name.
  std::filesystem::create_symlink(nb, t / "link.ipynb", ec);
  ASSERT_FALSE(ec);
  struct Case {
    std::string file, input, patch;
    std::uint32_t adds;
    bool digest;
  } cases[] = {
      {"n.ipynb", R"("new_source":"a = 1\nprint(a)\n")",
       "--- a/n.ipynb\n+++ b/n.ipynb\n@@ -0,0 +1,2 @@\n+a = 1\n+print(a)\n", 2, true},
      {"n.ipynb", R"("new_source":"x\n","edit_mode":"insert","cell_type":"markdown")",
       "--- a/n.ipynb\n+++ b/n.ipynb\n@@ -0,0 +1,1 @@\n+x\n", 1, true},
      {"n.ipynb", R"("new_source":"gone\n","edit_mode":"delete","cell_id":"c1")", "--- a/n.ipynb\n+++ b/n.ipynb\n", 0,
       true},
      {"link.ipynb", R"("new_source":"y\n")", "--- a/link.ipynb\n+++ b/link.ipynb\n@@ -0,0 +1,1 @@\n+y\n", 1, false},
  };
  for (const auto& c : cases) {
    const std::string path = (t / c.file).string();
    auto got = claude_change_from_hook(
        payload_hook_test("NotebookEdit", R"({"notebook_path":")" + path + R"(",)" + c.input + "}", "{}"), project, {},
        0);
    ASSERT_EQ(got.size(), 1u) << c.input;
    EXPECT_EQ(got[0].patch, c.patch) << c.input;
    EXPECT_EQ(got[0].adds, c.adds) << c.input;
    // Even the delete case counts no removed lines, because the payload does not carry the old
    // source of the cell.
    EXPECT_EQ(got[0].dels, 0u) << c.input;
    EXPECT_EQ(got[0].after_hash.has_value(), c.digest) << c.input;
    // The test does not apply the edit to the notebook, so the expected digest is that of the file
    // as written above, whatever the case's input says.
    if (c.digest) EXPECT_EQ(got[0].after_hash, store::digest::sha256_hex(R"({"cells":[]})")) << c.input;
  }
}
