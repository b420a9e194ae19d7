// Codex rollouts as agent changes: envelopes found in call items, patches
// split into files, failed calls left out, secret and outside files kept
// without a diff, and the reader's bounds on a real file.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "seats/agent_changes/codex.hpp"

namespace {

namespace cx = rez::agent_changes::codex;
namespace ac = rez::agent_changes;
namespace json = rez::json;
namespace fs = std::filesystem;

// The text must be valid JSON, as the parse result is unwrapped without a check.
json::Value parsed_codex(const std::string& text) { return json::parse(text).value(); }

// One added file of one line: the path src/a.txt and the count of 1 expected from the rollout
// further down come from here.
const std::string kEnvelope = "*** Begin Patch\n*** Add File: src/a.txt\n+hello\n*** End Patch";

// The count is of distinct envelopes, so one found both in "input" and in "arguments" gives 1. In
// the command list case substr(1) drops the opening quote written by json::write, because the
// literal before it already ends in one. The last case starts with a bracket like a JSON list but
// does not parse, and its text must still be searched as it stands.
TEST(CodexChanges, EnvelopesAreFoundWhereCodexPutsThem) {
  struct Case {
    const char* what;
    std::string item;
    std::size_t envelopes;
  } cases[] = {
      {"custom tool input", R"({"name":"apply_patch","input":)" + json::write(json::Value(kEnvelope)) + "}", 1},
      {"shell here-document",
       R"({"name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"apply_patch <<'EOF'\\n*** Begin Patch\\n*** Delete File: x\\n*** End Patch\\nEOF\"]}"})",
       1},
      {"command list naming the tool", R"({"name":"shell","arguments":{"command":["apply_patch",")" +
                                           json::write(json::Value(kEnvelope)).substr(1) + "]}}",
       1},
      {"the same envelope twice", R"({"name":"apply_patch","input":)" + json::write(json::Value(kEnvelope)) +
                                      R"(,"arguments":[)" + json::write(json::Value(kEnvelope)) + "]}",
       1},
      {"no mention of the tool", R"({"name":"shell","arguments":{"command":["cat",)" +
                                     json::write(json::Value(kEnvelope)) + "]}}",
       0},
      {"bracket text that is not JSON", R"({"name":"apply_patch","arguments":"[*** Begin Patch\n*** End Patch"})", 1},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.item);
    // Stops here on a mistyped case, since the next line dereferences the parsed value.
    ASSERT_TRUE(v) << c.what << ": " << c.item;
    EXPECT_EQ(cx::patches_in_call(*v).size(), c.envelopes) << c.what;
  }
  // An envelope over 1 MiB is dropped, one of exactly 1 MiB kept.
  const std::string head = "*** Begin Patch\n*** Add File: b\n+";
  // Builds a patch call whose input is exactly n bytes: the head, then x's as filler. n must not
  // be below head.size(), or the unsigned subtraction wraps. There is no end marker, so the
  // envelope runs to the end of the input and its size is n as well.
  const auto sized = [&](std::size_t n) {
    return json::Value(json::Object{{"name", json::Value("apply_patch")},
                                    {"input", json::Value(head + std::string(n - head.size(), 'x'))}});
  };
  EXPECT_EQ(cx::patches_in_call(sized(cx::kMaxEnvelope)).size(), 1u);
  EXPECT_EQ(cx::patches_in_call(sized(cx::kMaxEnvelope + 1)).size(), 0u);
}

TEST(CodexChanges, PatchesSplitIntoFilesWithMovesAndCarriageReturns) {
  // The text before the begin marker is dropped, and each carriage return goes with its line
  // break. "Move to" turns the update into a move: the new name becomes the path and the old one
  // goes to `from`. The blank line after "+b" stays as an empty entry, while "*** End of File"
  // leaves none.
  const auto files = cx::parse_patch(
      "junk\r\n*** Begin Patch\r\n*** Update File: old.txt\r\n*** Move to: new.txt\r\n@@\r\n-a\r\n+b\r\n\r\n"
      "*** End of File\r\n*** Delete File: gone.txt\r\n*** Add File: add.txt\r\n+x");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].op, cx::PatchOp::Move);
  EXPECT_EQ(files[0].path, "new.txt");
  EXPECT_EQ(files[0].from, std::optional<std::string>("old.txt"));
  EXPECT_EQ(files[0].lines, (std::vector<std::string>{"@@", "-a", "+b", ""}));
  EXPECT_EQ(files[1].op, cx::PatchOp::Delete);
  EXPECT_TRUE(files[1].lines.empty());
  EXPECT_EQ(files[2].lines, std::vector<std::string>{"+x"});  // no end marker: to the end
}

// An exit code outweighs the words: "verification failed" with exit_code 0 is no failure, and
// "done" with exit_code 2 is one. Without a code the text decides, with leading spaces ignored.
// The output may be plain text, JSON inside a string or an object, and an item with no output does
// not count as failed.
TEST(CodexChanges, FailedOutputsAreToldApart) {
  struct Case {
    std::string item;
    bool failed;
  } cases[] = {
      {R"({"output":"ERROR: no such file"})", true},
      {R"({"output":"  apply_patch verification failed: no such file"})", true},
      {R"({"output":"{\"output\":\"verification failed\",\"metadata\":{\"exit_code\":0}}"})", false},
      {R"({"output":"{\"output\":\"Success. Updated the following files\"}"})", false},
      {R"({"output":"{\"output\":\"failed to apply hunk\"}"})", true},
      {R"({"output":"done","metadata":{"exit_code":2}})", true},
      {R"({"output":{"metadata":{"exit_code":0}}})", false},
      {R"({"output":"Success"})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cx::output_failed(parsed_codex(c.item)), c.failed) << c.item;
}

TEST(CodexChanges, FileChangesKeepDiffsOnlyForPlainProjectFiles) {
  rez::testing::TempDir t;
  cx::ScanContext s;
  s.session = "cx1";
  // The session folder and the project root are the same, so a relative path in a patch is already
  // project-relative. The test does not create p1 or the files, so the results cannot depend on
  // their being on disk.
  s.cwd = (t.path() / "p1").string();
  s.root = t.path() / "p1";
  const auto add = cx::file_change({cx::PatchOp::Add, "src/a.txt", {"+hello", "+two"}, std::nullopt}, s,
                                   std::nullopt, "call_1#1", 5000);
  EXPECT_EQ(add.path, "src/a.txt");
  EXPECT_EQ(add.op, ac::ChangeOp::Create);
  EXPECT_EQ(add.adds, 2u);
  EXPECT_EQ(add.patch, std::optional<std::string>("--- /dev/null\n+++ b/src/a.txt\n+hello\n+two\n"));
  EXPECT_EQ(add.key, "call_1#1");
  // No prompt was counted in this context (prompts is 0), yet the turn is 1, the same as after one
  // prompt in the rollout test.
  EXPECT_EQ(add.turn, std::optional<std::uint32_t>(1));

  // The workdir "sub" goes in front of both names, so b.txt becomes sub/b.txt and a.txt becomes
  // sub/a.txt, and the diff header shows the two joined paths.
  const auto moved = cx::file_change({cx::PatchOp::Move, "b.txt", {"-x", "+y"}, "a.txt"}, s, "sub", "c#2", 0);
  EXPECT_EQ(moved.path, "sub/b.txt");
  EXPECT_EQ(moved.from, std::optional<std::string>("sub/a.txt"));
  EXPECT_EQ(moved.patch, std::optional<std::string>("--- a/sub/a.txt\n+++ b/sub/b.txt\n-x\n+y\n"));

  // This file lies inside the project, so it is the name .env alone that withholds the diff.
  const auto secret = cx::file_change({cx::PatchOp::Update, ".env", {"+KEY=1"}, std::nullopt}, s, std::nullopt, "c#1", 0);
  EXPECT_EQ(secret.patch_state, std::optional(ac::PatchState::Withheld));
  EXPECT_FALSE(secret.patch);
  const auto outside = cx::file_change({cx::PatchOp::Update, "/etc/hosts", {"+x"}, std::nullopt}, s, std::nullopt, "c#1", 0);
  EXPECT_TRUE(outside.outside);
  EXPECT_EQ(outside.patch_state, std::optional(ac::PatchState::Withheld));
  EXPECT_FALSE(outside.patch);
  // A deletion without lines has no diff to hold back, so its state is None and not Withheld.
  const auto gone = cx::file_change({cx::PatchOp::Delete, "old.txt", {}, std::nullopt}, s, std::nullopt, "c#1", 0);
  EXPECT_EQ(gone.patch_state, std::optional(ac::PatchState::None));
  EXPECT_FALSE(gone.patch);
}

// The id and time go into the JSON as they are and must need no escaping. The envelope passes
// through json::write, which escapes its newlines and so keeps the call on one line of the file.
std::string call_line(const std::string& id, const std::string& envelope, const std::string& ts = "2026-01-02T10:00:00Z") {
  return R"({"timestamp":")" + ts + R"(","type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch","call_id":")" +
         id + R"(","input":)" + json::write(json::Value(envelope)) + "}}\n";
}
// The output is written as a JSON string even when it is JSON itself, so a reader has to parse it
// a second time to reach the exit code.
std::string output_line(const std::string& id, const std::string& output) {
  return R"({"type":"response_item","payload":{"type":"custom_tool_call_output","call_id":")" + id +
         R"(","output":)" + json::write(json::Value(output)) + "}}\n";
}

TEST(CodexChanges, ARolloutGivesTheChangesOfItsCallsThatDidNotFail) {
  rez::testing::TempDir t;
  const fs::path root = t.path() / "p1";
  const fs::path f = t.path() / "rollout.jsonl";
  std::string body;
  // A call before any header knows no folder: nothing.
  body += call_line("early", kEnvelope);
  body += R"({"type":"session_meta","payload":{"id":"cx1","cwd":")" + root.string() + R"("}})" "\n";
  // A second header must change neither session nor folder: the change below still carries cx1 and
  // still resolves to src/a.txt under the root.
  body += R"({"type":"session_meta","payload":{"id":"bad.id","cwd":"/elsewhere"}})" "\n";
  body += R"({"type":"event_msg","payload":{"type":"user_message","message":"add a file"}})" "\n";
  // Text that opens with this tag is not a prompt of the user. If it counted, call_1 would come
  // after two prompts, and the turn expected below is 1.
  body += R"({"type":"event_msg","payload":{"type":"user_message","message":"<environment_context>x"}})" "\n";
  body += R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[]}})" "\n";
  body += call_line("call_1", kEnvelope);
  body += output_line("call_1", R"({"output":"Success.","metadata":{"exit_code":0}})");
  body += call_line("call_2", "*** Begin Patch\n*** Update File: src/b.txt\n-a\n+b\n*** End Patch");
  // The failure comes after its call, so a call cannot be judged when it is read. Here it must
  // take back the change of call_2.
  body += output_line("call_2", "apply_patch verification failed: no such file");
  // A line that does not parse must not cost the changes read before it.
  body += "not json\n";
  rez::testing::write_file(f, body);
  // With no cwd given, the folder comes from the header, and the header's id cx1 replaces "given".
  const auto changes = cx::read_session(f, "given", root, "p1", std::nullopt);
  ASSERT_EQ(changes.size(), 1u);
  const auto& c = changes[0];
  EXPECT_EQ(c.session, "cx1");
  EXPECT_EQ(c.path, "src/a.txt");
  EXPECT_EQ(c.op, ac::ChangeOp::Create);
  EXPECT_EQ(c.agent, "codex");
  EXPECT_EQ(c.tool, "apply_patch");
  EXPECT_EQ(c.adds, 1u);
  EXPECT_EQ(c.dels, 0u);
  EXPECT_EQ(c.turn, std::optional<std::uint32_t>(1));
  EXPECT_EQ(c.key, "call_1#1");
  EXPECT_EQ(c.tool_use_id, std::optional<std::string>("call_1"));
  // 2026-01-02T10:00:00Z, the default time of call_line, in milliseconds since 1970.
  EXPECT_EQ(c.ts_ms, 1767348000000);
  // A file that cannot be opened gives nothing.
  EXPECT_TRUE(cx::read_session(t.path() / "none.jsonl", "s", root, std::nullopt, std::nullopt).empty());

  // Calls without ids with the same time and envelopes share one key.
  const fs::path g = t.path() / "anon.jsonl";
  rez::testing::write_file(g, R"({"type":"session_meta","payload":{"id":"cx2","cwd":")" + root.string() + R"("}})" "\n" +
                                  call_line("", kEnvelope) + call_line("", kEnvelope));
  const auto anon = cx::read_session(g, "s", root, std::nullopt, std::nullopt);
  // Both calls are kept although their keys are equal: a shared key does not merge changes here.
  ASSERT_EQ(anon.size(), 2u);
  EXPECT_TRUE(anon[0].key.starts_with("syn-")) << anon[0].key;
  // "syn-" takes 4 characters, the middle part 16, and the last 2 leave room for an ending like
  // the "#1" of call_1#1.
  EXPECT_EQ(anon[0].key.size(), 4u + 16u + 2u);
  EXPECT_EQ(anon[0].key, anon[1].key);
}

TEST(CodexChanges, TheReaderIsBoundedAndCountsWhatItSkips) {
  rez::testing::TempDir t;
  const fs::path root = t.path() / "p1";
  const fs::path f = t.path() / "big.jsonl";
  {
    // The inner block destroys the stream, which flushes and closes the file before it is scanned
    // and measured.
    std::ofstream out(f, std::ios::binary);
    out << R"({"type":"session_meta","payload":{"id":"cx1","cwd":")" << root.string() << R"("}})" "\n";
    // Lines over 1 MiB: two within the bound, skipped and counted.
    for (int i = 0; i < 2; ++i) out << R"({"type":"event_msg","payload":{"x":")" << std::string(2u << 20, 'a') << "\"}}\n";
    out << call_line("in", kEnvelope);
    out << std::string(1u << 20, 'b') << "\n";  // exactly 1 MiB: read, not JSON
    out << call_line("past", kEnvelope);
  }
  cx::ScanContext whole;
  whole.root = root;
  // The line of exactly 1 MiB is not among the 2 skipped, and the call after it is still found,
  // which makes two groups.
  EXPECT_EQ(cx::scan_lines(f, whole), std::optional<std::size_t>(2));
  EXPECT_EQ(whole.groups.size(), 2u);
  // With the bound just past the first call, the rest is never read.
  const std::uint64_t bound = fs::file_size(f) - call_line("past", kEnvelope).size() - (1u << 20) - 1;
  cx::ScanContext cut;
  cut.root = root;
  // The bound is the file size less the "past" line and less the 1 MiB line with its newline, so
  // it falls right after the newline of "in". Both oversized lines lie before it and are still
  // counted.
  EXPECT_EQ(cx::scan_lines(f, cut, bound), std::optional<std::size_t>(2));
  ASSERT_EQ(cut.groups.size(), 1u);
  EXPECT_EQ(cut.groups[0].first, "in");
}

}  // namespace
