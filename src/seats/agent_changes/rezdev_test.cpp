/*
 * Runs rezdev command lines against files built in a temporary folder and checks the exit code,
 * the printed JSON and what is left on disk. The tests cover appending to a change store, diffing
 * two files, replaying a session transcript, sweeping old patches and reading a Codex rollout.
 * Each test makes its own folder, so none depends on another, and inputs that must be refused or
 * ignored sit beside the ones that work.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace fs = std::filesystem;

namespace {

// Follows one store through a first append, a repeat of it and content that is too large, then
// tries a store reached through a symbolic link, and ends with a diff of two small files.
TEST(AgentChangesRezdev, AppendOnceTooLargeAndALinkedStore) {
  rez::testing::TempDir dir;
  const std::string project = (dir / "p1").string();
  // 1767225600000 is midnight UTC on 1 January 2026, which is why the event is looked for in
  // 2026/01/01.jsonl below.
  const std::string args = "agent-changes append --dir " + project + " --now-ms 1767225600000";
  const std::string body = R"({"session":"s1","key":"k1","path":"a.txt","content":"x\n"})";
  auto first = rez::testing::rezdev(args, body);
  ASSERT_EQ(first.code, 0) << first.err;
  auto e = rez::json::parse(first.out).value();
  std::uint64_t seq = 0;
  ASSERT_TRUE(e.as_object().find("seq")->get_u64(seq));
  EXPECT_EQ(seq, 1u);
  EXPECT_EQ(*e.as_object().find("patch_state")->get_string(), "stored");
  const fs::path store = dir / "p1/.rez/history/changes";
  const std::string ref = *e.as_object().find("patch_ref")->get_string();
  // The blob sits in a folder named after the first two characters of its ref, the same layout the
  // retention sweep walks.
  EXPECT_TRUE(fs::exists(store / "blobs" / ref.substr(0, 2) / ref));
  const std::string day = rez::testing::read_file(store / "2026/01/01.jsonl");
  EXPECT_EQ(std::count(day.begin(), day.end(), '\n'), 1);
  // The same session and key a second time must print null and leave the day log byte for byte as
  // it was.
  auto again = rez::testing::rezdev(args, body);
  EXPECT_EQ(again.out, "null\n");
  EXPECT_EQ(rez::testing::read_file(store / "2026/01/01.jsonl"), day);

  // With 300,000 bytes of content the command still succeeds and prints an event, but one marked
  // too-large and without a patch_ref, so no blob is named.
  const std::string big = R"({"session":"s1","key":"k2","path":"b.txt","content":")" + std::string(300000, 'y') + "\"}";
  auto large = rez::testing::rezdev(args, big);
  ASSERT_EQ(large.code, 0) << large.err;
  auto l = rez::json::parse(large.out).value();
  EXPECT_EQ(*l.as_object().find("patch_state")->get_string(), "too-large");
  EXPECT_EQ(l.as_object().find("patch_ref"), nullptr);

  fs::create_directories(dir / "other");
  fs::create_directories(dir / "p2/.rez/history");
  // The store folder of p2 is a link to other. The append must fail with exit code 1 and write
  // nothing into the link's target.
  fs::create_directory_symlink(dir / "other", dir / "p2/.rez/history/changes");
  auto linked = rez::testing::rezdev("agent-changes append --dir " + (dir / "p2").string() + " --now-ms 1767225600000",
                                     body);
  EXPECT_EQ(linked.code, 1);
  EXPECT_NE(linked.err.find("is a symbolic link: the change store is not written through one"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir / "other"));

  auto hunks_old = dir / "old.txt", hunks_new = dir / "new.txt";
  rez::testing::write_file(hunks_old, "a\nb\nc\n");
  rez::testing::write_file(hunks_new, "a\nB\nc\n");
  auto h = rez::testing::rezdev("agent-changes hunks " + hunks_old.string() + " " + hunks_new.string());
  ASSERT_EQ(h.code, 0) << h.err;
  // One changed line with one line of context on each side gives three lines per side, hence -1,3
  // +1,3. The raw string matches the two characters backslash and n, since the diff is printed
  // inside a JSON string.
  EXPECT_NE(h.out.find(R"(@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n)"), std::string::npos) << h.out;
}

// The transcript reader through rezdev: one successful Edit and one created
// file of a session become two records under the change store's key names;
// the failed Edit and the Bash call give nothing; a missing file gives [].
TEST(AgentChangesRezdev, TranscriptChangesReplayTheSessionsEdits) {
  rez::testing::TempDir dir;
  const fs::path folder = dir / "proj";
  fs::create_directories(folder);
  const std::string a = (folder / "a.txt").string(), b = (folder / "b.txt").string();
  // Builds an assistant line holding one tool call. The input is pasted in as raw JSON, and the
  // fixed timestamp is one second past midnight UTC.
  const auto use = [](const std::string& id, const std::string& name, const std::string& input) {
    return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":")" + id +
           R"(","name":")" + name + R"(","input":)" + input + R"(}]},"timestamp":"2026-01-01T00:00:01.000Z"})";
  };
  // Builds the matching tool result, tied to its call by the id. The body is raw JSON too, so a
  // plain message has to bring its own quotes. These lines carry no timestamp.
  const auto result = [](const std::string& id, bool error, const std::string& body) {
    return R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
           R"(","is_error":)" + (error ? "true" : "false") + R"(}]},"toolUseResult":)" + body + "}";
  };
  const auto prompt = [](const std::string& text) {
    return R"({"type":"user","message":{"role":"user","content":")" + text + R"("}})";
  };
  const fs::path file = dir / "session.jsonl";
  {
    std::ofstream out(file);
    // All the tool calls stand between the first prompt and "thanks", so both expected changes
    // belong to turn 1.
    out << prompt("change a") << "\n"
        << use("e1", "Edit", R"({"file_path":")" + a + R"(","old_string":"a","new_string":"b"})") << "\n"
        << result("e1", false, R"({"originalFile":"a\n","oldString":"a","newString":"b"})") << "\n"
        << use("e2", "Edit", R"({"file_path":")" + a + R"(","old_string":"x","new_string":"y"})") << "\n"
        << result("e2", true, R"("String to replace not found")") << "\n"
        << use("w1", "Write", R"({"file_path":")" + b + R"(","content":"new\n"})") << "\n"
        << result("w1", false, R"({"type":"create"})") << "\n"
        << use("s1", "Bash", R"({"command":"ls"})") << "\n"
        << result("s1", false, R"({"stdout":""})") << "\n"
        << prompt("thanks") << "\n";
  }
  // The fallback time is one second earlier than the timestamp in the lines, so the expected
  // 1767225601000 shows that the line's own time was used.
  const std::string in = R"({"path":")" + file.string() + R"(","session":"s-1","folder":")" + folder.string() +
                         R"(","fallbackMs":1767225600000})";
  auto ran = rez::testing::rezdev("transcript changes", in);
  ASSERT_EQ(ran.code, 0) << ran.err;
  auto v = rez::json::parse(ran.out).value();
  ASSERT_TRUE(v.is_array()) << ran.out;
  const auto& list = v.as_array();
  ASSERT_EQ(list.size(), 2u) << ran.out;
  const auto text = [](const rez::json::Value& r, const char* key) {
    const auto* m = r.as_object().find(key);
    return m && m->get_string() ? *m->get_string() : std::string("<none>");
  };
  // A missing number gives the largest 64-bit value, which no expectation here uses.
  const auto number = [](const rez::json::Value& r, const char* key) {
    std::uint64_t n = 0;
    const auto* m = r.as_object().find(key);
    return m && m->get_u64(n) ? n : ~std::uint64_t{0};
  };
  for (const auto& r : list) {
    EXPECT_EQ(text(r, "source"), "transcript");
    EXPECT_EQ(number(r, "turn"), 1u);
    EXPECT_EQ(text(r, "session"), "s-1");
    EXPECT_EQ(number(r, "ts_ms"), 1767225601000u);  // the line's own time
  }
  EXPECT_EQ(text(list[0], "op"), "edit");
  EXPECT_EQ(text(list[0], "tool_use_id"), "e1");
  EXPECT_EQ(text(list[0], "before_hash"), "87428fc522803d31065e7bce3cf03fe475096631e5e07bbd7a0fde60c4cf25c7");
  EXPECT_EQ(text(list[0], "after_hash"), "0263829989b6fd954f72baaf2fc64bc2e2f01d692d4de72986ea808f6e99813f");
  // Replacing the single line a with b counts as one line added and one removed.
  EXPECT_EQ(number(list[0], "adds"), 1u);
  EXPECT_EQ(number(list[0], "dels"), 1u);
  EXPECT_EQ(text(list[1], "op"), "create");
  // rfind with position 0 can match only at the start, so this checks that the patch begins with
  // the null device, the old side of a created file.
  EXPECT_EQ(text(list[1], "patch").rfind("--- /dev/null", 0), 0u) << text(list[1], "patch");

  // A transcript that does not exist is an empty result with exit code 0, while input without the
  // needed members is an error with exit code 1.
  auto missing = rez::testing::rezdev(
      "transcript changes", R"({"path":")" + (dir / "none.jsonl").string() + R"(","session":"s-1","fallbackMs":0})");
  ASSERT_EQ(missing.code, 0) << missing.err;
  EXPECT_EQ(missing.out, "[]\n");
  EXPECT_EQ(rez::testing::rezdev("transcript changes", "{}").code, 1);
}

// One sweep of a store from the command line: the old patch goes, the
// counts come back as JSON.
TEST(AgentChangesRezdev, RetentionSweepsOneStore) {
  rez::testing::TempDir dir;
  const fs::path store = dir / "p1/.rez/history/changes";
  const std::string ha(64, 'a'), hb(64, 'b');
  // With now at 90,000,000,000 and one day of retention the cutoff is 89,913,600,000. The event at
  // 1000 lies before it, and the one at now does not.
  rez::testing::write_file(store / "2026/01/01.jsonl", R"({"ts_ms":1000,"patch_ref":")" + ha + "\"}\n" +
                                                           R"({"ts_ms":90000000000,"patch_ref":")" + hb + "\"}\n");
  rez::testing::write_file(store / "blobs/aa" / ha, "12345");
  rez::testing::write_file(store / "blobs/bb" / hb, "123");
  const std::string args = "agent-changes retention --dir " + (dir / "p1").string() + " --now-ms 90000000000";
  auto r = rez::testing::rezdev(args + " --days 1", "");
  ASSERT_EQ(r.code, 0) << r.err;
  // The 5 bytes are the content "12345" of the old blob. Both events are counted although one lost
  // its patch.
  EXPECT_EQ(r.out, "{\"events\":2,\"patches\":1,\"orphans\":0,\"bytes\":5}\n");
  EXPECT_FALSE(fs::exists(store / "blobs/aa" / ha));
  EXPECT_TRUE(fs::exists(store / "blobs/bb" / hb));
  // A negative day count must be refused, not turned into a large unsigned one.
  EXPECT_NE(rez::testing::rezdev(args + " --days -1", "").code, 0);
}

}  // namespace

namespace {

// A Codex rollout through the command line: one created file; the call
// whose output says the patch did not apply gives nothing.
TEST(AgentChangesRezdev, CodexRolloutPrintsTheChangesOfCallsThatApplied) {
  rez::testing::TempDir dir;
  const fs::path root = dir / "p1";
  const fs::path f = dir / "rollout.jsonl";
  // The patch travels as JSON inside a JSON string. The raw string holds two backslashes before
  // each n: parsing the rollout line leaves one, and parsing the arguments text turns that into a
  // newline.
  const std::string add = R"(*** Begin Patch\\n*** Add File: src/a.txt\\n+hello\\n*** End Patch)";
  // The patch of call_2, whose output line reports a failed verification.
  const std::string update = R"(*** Begin Patch\\n*** Update File: src/b.txt\\n-a\\n+b\\n*** End Patch)";
  rez::testing::write_file(
      f, R"({"timestamp":"2026-01-02T10:00:00Z","type":"session_meta","payload":{"id":"cx1","cwd":")" + root.string() +
             R"("}})" "\n"
             R"({"type":"event_msg","payload":{"type":"user_message","message":"add a greeting"}})" "\n"
             R"({"timestamp":"2026-01-02T10:00:01Z","type":"response_item","payload":{"type":"function_call","name":"apply_patch","call_id":"call_1","arguments":"{\"input\":\")" +
             add + R"(\"}"}})" "\n"
             R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"call_1","output":"{\"output\":\"Success\",\"metadata\":{\"exit_code\":0}}"}})" "\n"
             R"({"type":"response_item","payload":{"type":"function_call","name":"apply_patch","call_id":"call_2","arguments":"{\"input\":\")" +
             update + R"(\"}"}})" "\n"
             R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"call_2","output":"apply_patch verification failed: no such file"}})" "\n");
  auto r = rez::testing::rezdev("agent-changes codex " + f.string() + " --session cx1 --root " + root.string(), "");
  ASSERT_EQ(r.code, 0) << r.err;
  auto v = rez::json::parse(r.out);
  ASSERT_TRUE(v && v->is_array()) << r.out;
  // Only call_1 is printed; its output reports exit code 0.
  ASSERT_EQ(v->as_array().size(), 1u) << r.out;
  const auto& c = v->as_array()[0].as_object();
  EXPECT_EQ(*c.find("path")->get_string(), "src/a.txt");
  EXPECT_EQ(*c.find("op")->get_string(), "create");
  EXPECT_EQ(*c.find("agent")->get_string(), "codex");
  EXPECT_EQ(*c.find("tool")->get_string(), "apply_patch");
  // Starts at 9, a value none of the checks below expect, so a number that was not written cannot
  // pass.
  std::uint64_t n = 9;
  ASSERT_TRUE(c.find("adds")->get_u64(n));
  EXPECT_EQ(n, 1u);
  ASSERT_TRUE(c.find("dels")->get_u64(n));
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(c.find("turn")->get_u64(n));
  EXPECT_EQ(n, 1u);
  // A created file is shown against the null device, with its one line added and no hunk header.
  EXPECT_EQ(*c.find("patch")->get_string(), "--- /dev/null\n+++ b/src/a.txt\n+hello\n");
  // Wrong arguments: the usage.
  EXPECT_NE(rez::testing::rezdev("agent-changes codex " + f.string() + " --root " + root.string(), "").code, 0);
}

}  // namespace
