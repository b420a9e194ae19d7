// A transcript replayed as changes: failed edits skipped, turns counted from
// the person's prompts, limits on what is kept.
#include <gtest/gtest.h>

#include <fstream>

#include "seats/agent_changes/transcript.hpp"
#include "base/testing/testing.hpp"
#include "store/digest/digest.hpp"

using namespace rez;

namespace {

// Builds transcript lines by hand and checks what the scanner makes of them. Each of the three
// builders returns one JSON line without its line feed, and a tool result is tied to its tool use
// by the shared id, so the tests put the use first. The lines reach the code under test either
// through a temporary file, read by claude_changes or scan_claude_lines, or one at a time into a
// ClaudeScan that gathers state across calls.
std::string prompt_transcript_test(const std::string& text) {
  return R"({"type":"user","message":{"role":"user","content":")" + text + R"("},"timestamp":"2026-01-01T00:00:00.000Z"})";
}
// Input is pasted in as raw JSON. The default ts carries its own leading comma, so passing an
// empty string yields a line with no timestamp at all.
std::string use_transcript_test(const std::string& id, const std::string& name, const std::string& input,
                                const std::string& ts = R"(,"timestamp":"2026-01-01T00:00:01.500Z")") {
  return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":")" + id +
         R"(","name":")" + name + R"(","input":)" + input + "}]}" + ts + "}";
}
// The result is raw JSON as well: a bare number, a quoted string or an object.
std::string result_transcript_test(const std::string& id, bool error, const std::string& result) {
  return R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
         R"(","is_error":)" + (error ? "true" : "false") + R"(}]},"toolUseResult":)" + result + "}";
}

}  // namespace

TEST(ClaudeTranscript, ReplaysSuccessfulEditsWithTheirTurns) {
  rez::testing::TempDir t;
  const auto folder = t / "proj";
  const auto file = t / "s.jsonl";
  const std::string a = (folder / "a.txt").string(), b = (folder / "b.txt").string();
  {
    // The inner scope closes the stream, so the lines are flushed before the file is read back.
    std::ofstream out(file);
    out << use_transcript_test("u0", "Write", R"({"file_path":")" + b + R"(","content":"early\n"})", "") << "\n"
        << prompt_transcript_test("do it") << "\n"
        << use_transcript_test("u1", "Edit", R"({"file_path":")" + a + R"(","old_string":"a","new_string":"b"})") << "\n"
        << result_transcript_test("u1", false, R"({"originalFile":"a\n"})") << "\n"
        << use_transcript_test("u2", "Edit", R"({"file_path":")" + a + R"(","old_string":"q","new_string":"r"})") << "\n"
        << result_transcript_test("u2", true, R"("failed")") << "\n"
        << use_transcript_test("u3", "Write", R"({"file_path":")" + b + R"(","content":"new\n"})") << "\n"
        << result_transcript_test("u3", false, R"({"type":"create"})") << "\n"
        << use_transcript_test("u4", "Bash", R"({"command":"ls"})") << "\n"
        << "not json\n"
        << prompt_transcript_test("next") << "\n";
  }
  auto changes = transcript::claude_changes(file, "s-1", folder.string(), 42);
  // Five tool uses give three changes: u0, u1 and u3. The result of u2 is an error and u4 is no
  // edit, while u0 counts although no result ever follows it.
  ASSERT_EQ(changes.size(), 3u);
  // Before the first prompt: turn 0 raised to 1, the fallback time.
  EXPECT_EQ(changes[0].turn, 1u);
  EXPECT_EQ(changes[0].ts_ms, 42);
  EXPECT_EQ(changes[1].tool_use_id, "u1");
  EXPECT_EQ(changes[1].turn, 1u);
  EXPECT_EQ(changes[1].source, agent_changes::ChangeSource::Transcript);
  EXPECT_EQ(changes[1].op, agent_changes::ChangeOp::Edit);
  // The text before comes from originalFile; replacing a with b in it gives the text after.
  EXPECT_EQ(changes[1].before_hash, store::digest::sha256_hex("a\n"));
  EXPECT_EQ(changes[1].after_hash, store::digest::sha256_hex("b\n"));
  EXPECT_EQ(changes[1].adds, 1u);
  EXPECT_EQ(changes[1].dels, 1u);
  // Midnight UTC on 2026-01-01 is 1,767,225,600 seconds; the extra 1.5 seconds make the last four
  // digits 1500.
  EXPECT_EQ(changes[1].ts_ms, 1'767'225'601'500);
  EXPECT_EQ(changes[2].op, agent_changes::ChangeOp::Create);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(changes[2].patch->rfind("--- /dev/null", 0), 0u);
  EXPECT_TRUE(transcript::claude_changes(t / "missing.jsonl", "s-1", std::nullopt, 0).empty());
}

TEST(ClaudeTranscript, LaterResultWinsAndLimitsHold) {
  transcript::ClaudeScan scan;
  transcript::scan_claude_line(use_transcript_test("u1", "Edit", R"({"file_path":"a"})"), 0, scan);
  transcript::scan_claude_line(result_transcript_test("u1", true, "1"), 0, scan);
  // The second result for u1 replaces both the failed flag and the response of the first.
  transcript::scan_claude_line(result_transcript_test("u1", false, "2"), 0, scan);
  ASSERT_EQ(scan.uses.size(), 1u);
  EXPECT_FALSE(scan.uses[0].failed);
  EXPECT_EQ(scan.uses[0].response, json::Value(2));
  // Over the kept-bytes bound further uses are skipped.
  scan.kept_bytes = transcript::kMaxKeptBytes + 1;
  // Setting the count by hand reaches the bound without feeding in 64 MiB of lines.
  transcript::scan_claude_line(use_transcript_test("u2", "Edit", R"({"file_path":"b"})"), 0, scan);
  EXPECT_EQ(scan.uses.size(), 1u);
}

TEST(ClaudeTranscript, OverLongLinesAndTheByteLimit) {
  rez::testing::TempDir t;
  const auto file = t / "s.jsonl";
  const std::string edit = use_transcript_test("u1", "Edit", R"({"file_path":"a","old_string":"a","new_string":"b"})");
  // The padding alone is as long as the limit, so the JSON around it pushes the line over.
  std::string padded = use_transcript_test("big", "Edit", R"({"file_path":"b","pad":")" +
                                                              std::string(transcript::kMaxTranscriptLine, 'p') + "\"}");
  {
    std::ofstream out(file);
    // The last line is an edit cut after 40 bytes: it yields no use and is not counted as skipped.
    out << padded << "\n" << edit << "\n" << edit.substr(0, 40);
  }
  transcript::ClaudeScan scan;
  std::size_t skipped = 0;
  ASSERT_TRUE(transcript::scan_claude_lines(file, 0, scan, &skipped));
  ASSERT_EQ(scan.uses.size(), 1u);
  EXPECT_EQ(scan.uses[0].id, "u1");
  EXPECT_EQ(skipped, 1u);
  // Bytes past the limit are never read: the edit after the long line is cut.
  transcript::ClaudeScan cut;
  // The limit takes in the long line, its line feed and half of the edit, which is then no
  // complete JSON.
  ASSERT_TRUE(transcript::scan_claude_lines(file, 0, cut, nullptr, padded.size() + 1 + edit.size() / 2));
  EXPECT_TRUE(cut.uses.empty());
}
