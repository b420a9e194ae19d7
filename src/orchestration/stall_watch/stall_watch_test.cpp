/*
 * Feeds JSON hook payloads into the stall watch through record_hook, reads the calls back with
 * snapshot and hands them to check, whose findings are compared word for word. The seats live in
 * memory shared by the whole process, so a test uses its own seat names or forgets a seat before
 * recording into it. Two further tests press on the bound on seats, one in a single thread and one
 * from eight. The last runs a table of payloads through both record_hook and record_event and
 * compares what each leaves behind.
 */
#include "orchestration/stall_watch/stall_watch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "orchestration/loopguard/observe.hpp"
#include "base/hash/hash.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::stall_watch {
namespace {

// The arguments are spliced into the JSON text unescaped: `input` must itself be a JSON value, and
// `extra` must start with its own comma because it follows the tool input directly.
json::Value payload_stall_watch(const std::string& tool, const std::string& input, const std::string& event = "PostToolUse",
                    const std::string& extra = "") {
  auto v = json::parse(R"({"session_id":"s","cwd":"/w","hook_event_name":")" + event + R"(","tool_name":")" + tool +
                       R"(","tool_input":)" + input + extra + "}");
  EXPECT_TRUE(v);
  return *v;
}

// Forgetting the seat first keeps earlier calls out of the count. A seat that recorded nothing
// comes back as an empty SeatCalls.
SeatCalls recorded(const std::string& seat, const std::vector<json::Value>& events) {
  forget(seat);
  for (const auto& e : events) record_hook(e, seat);
  auto s = snapshot(seat);
  return s ? *s : SeatCalls{};
}

TEST(StallWatch, RepeatsAndSameFailures) {
  const auto test = payload_stall_watch("Bash", R"({"command":"npm test"})");
  auto four = recorded("a", {test, test, test, test});
  // Four equal calls are still no finding; the fifth, added to the same seat below, makes the
  // repeat. The empty scope and the default CostShare leave those two checks nothing to report.
  EXPECT_FALSE(check(four, {}, {}));
  record_hook(test, std::string("a"));
  auto five = check(*snapshot("a"), {}, {});
  ASSERT_TRUE(five);
  EXPECT_EQ(five->kind, "repeat");
  EXPECT_EQ(five->message, "it made the same call 5 times in a row: Bash npm test");
  // "repeat:" is 7 characters long, so the search from index 7 demands that the rest of the key be
  // lowercase hex digits.
  EXPECT_TRUE(five->key.starts_with("repeat:") && five->key.find_first_not_of("0123456789abcdef", 7) == std::string::npos)
      << five->key;
  // A failed exit code with the first stderr line as the failure; the same
  // failure twice, not adjacent, comes back.
  const auto failed = payload_stall_watch("Bash", R"({"command":"make build"})", "PostToolUse",
                              R"(,"tool_response":{"exitCode":2,"stderr":"\n  src/a.c:12: error: x: y\nmore"})");
  // The blank first stderr line is skipped and "more" is dropped. In what remains the path src/a.c
  // becomes <p> and the 12 becomes #, so the same error at another line would read alike.
  auto twice = recorded("b", {failed, payload_stall_watch("Read", R"({"file_path":"/w/x"})"), failed});
  auto f = check(twice, {}, {});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, "same-failure");
  EXPECT_EQ(f->message, "the same failure came back 2 times: make build (<p>:#: error: x: y)");
  EXPECT_EQ(f->key, "same-failure:Bash:make build:  <p>:#: error: x: y");
  EXPECT_FALSE(check(recorded("c", {failed}), {}, {}));
  // Other events, no seat: nothing recorded.
  record_hook(payload_stall_watch("Bash", "{}", "PreToolUse"), std::string("d"));
  record_hook(test, std::nullopt);
  EXPECT_FALSE(snapshot("d"));
}

TEST(StallWatch, ScopeAndCost) {
  rez::testing::TempDir repo;
  // Only the folders are made. The edited files are never written, so check has to judge them by
  // their paths.
  std::filesystem::create_directories(repo / ".git");
  std::filesystem::create_directories(repo / "src");
  auto edit = [&](const std::string& file) {
    return payload_stall_watch("Write", R"({"file_path":")" + (repo.path() / file).string() + R"("})", "PostToolUse",
                   R"(,"cwd":")" + repo.path().string() + "\"");
  };
  auto calls = recorded("e", {edit("src/a.ts")});
  calls.cwd = repo.path().string();
  EXPECT_FALSE(check(calls, {"src/"}, {}));
  EXPECT_FALSE(check(calls, {"src/**/*.ts"}, {}));
  auto out = recorded("f", {edit("docs/x.md")});
  out.cwd = repo.path().string();
  // The absolute path is reported relative to cwd, while the pattern is quoted as given, with its
  // leading "./".
  auto s = check(out, {"./src/"}, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->key, "scope:docs/x.md");
  EXPECT_EQ(s->message, "it edited docs/x.md, outside the node's files (./src/)");
  // A file outside the repository altogether is no scope finding, although it matches no pattern.
  auto tmp = recorded("g", {payload_stall_watch("Write", R"({"file_path":"/tmp/elsewhere.txt"})")});
  tmp.cwd = repo.path().string();
  EXPECT_FALSE(check(tmp, {"src/"}, {}));
  // A cap of 0 gives no finding whatever was spent. With a cap of 1.00, a spend of 0.80 is enough,
  // and no recorded call is needed for it.
  EXPECT_FALSE(check(SeatCalls{}, {}, CostShare{true, 5, 0}));
  auto cost = check(SeatCalls{}, {}, CostShare{true, 0.8, 1.0});
  ASSERT_TRUE(cost);
  EXPECT_EQ(cost->message, "its API spend drifted to 0.80 of the node's 1.00 USD cap");
  EXPECT_EQ(glob_regex("a.b+"), "^a\\.b\\+$");
}

TEST(StallWatch, TheSeatQuietLongestGoesAt128) {
  for (int i = 0; i < 140; ++i) forget("seat-" + std::to_string(i));
  const auto call = payload_stall_watch("Read", R"({"file_path":"/w/x"})");
  for (int i = 0; i < 128; ++i) record_hook(call, "seat-" + std::to_string(i));
  ASSERT_LE(seat_count(), kSeatsKept);
  // Without this call seat-0 would be the one quiet longest, and so the one to make room for
  // seat-200.
  record_hook(call, std::string("seat-0"));  // seat-0 is fresh again
  record_hook(call, std::string("seat-200"));
  EXPECT_LE(seat_count(), kSeatsKept);
  EXPECT_TRUE(snapshot("seat-0"));
  EXPECT_TRUE(snapshot("seat-200"));
  // Texts are kept as they are, spaces included; the empty text and the number 3 are dropped. In
  // the next line a `files` key that is present but null still hides the one in meta.
  EXPECT_EQ(node_files(*json::parse(R"({"meta":{"files":[" a ","",3,"b"]}})")), (std::vector<std::string>{" a ", "b"}));
  EXPECT_TRUE(node_files(*json::parse(R"({"files":null,"meta":{"files":["a"]}})")).empty());
}

TEST(StallWatch, ManySeatsFromManyThreadsStayWithinTheBound) {
  const auto call = payload_stall_watch("Bash", R"({"command":"ls"})");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Thread t takes the names t, t+8, t+16 and so on, so no two threads share a seat and what
      // they contend for is the common table. Each name gets five calls.
      for (int round = 0; round < 5; ++round)
        for (int i = t; i < 200; i += 8) record_hook(call, "many-" + std::to_string(i));
    });
  // Destroying the jthreads joins them, so the counts below are read after the last call is
  // recorded.
  threads.clear();
  EXPECT_LE(seat_count(), kSeatsKept);
  std::size_t kept = 0;
  for (int i = 0; i < 200; ++i)
    if (auto s = snapshot("many-" + std::to_string(i))) {
      ++kept;
      EXPECT_LE(s->calls.size(), kCallsKept);
    }
  // 200 names compete for 128 places, and which ones survive depends on how the threads
  // interleave, so only the limits are checked.
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, kSeatsKept);
}

// The stall watch's own reading of a payload (record_hook) keeps what the
// hook route's one reading for the loop guard and the stall watch keeps
// (record_event): the same calls, files, failures, hashes and folder, and
// nothing where that reading gives none. The call hash stays the hash of the
// tool and the input's compact text.
TEST(StallWatch, ItsOwnReadingKeepsWhatTheSharedReadingKeeps) {
  // The token has the shape of a GitHub access token and the long path runs to 129 characters:
  // text that redaction or shortening could alter in a summary, but that must stay whole in
  // `files`.
  const std::string token = "ghp_" + std::string(36, 'a');
  const std::string long_path = "/w/" + std::string(120, 'd') + "/f.txt";
  const std::string head = R"("session_id":"s","cwd":"/w/repo",)";
  struct Case {
    std::string text;
    bool kept;
  } cases[] = {
      {"{" + head + R"("hook_event_name":"PostToolUse","tool_name":"Read","tool_input":{"file_path":"src/a.cpp"}})", true},
      {"{" + head + R"("hook_event_name":"PostToolUse","tool_name":"Edit","tool_input":{"file_path":"src/b.cpp","old_string":"a","new_string":"b"}})", true},
      {"{" + head + R"("hook_event_name":"PostToolUseFailure","tool_name":"Edit","tool_input":{"file_path":"src/b.cpp"},"error":"no match 3"})", true},
      {"{" + head + R"("hook_event_name":"PostToolUse","tool_name":"Write","tool_input":{"file_path":")" + long_path + R"("}})", true},
      {"{" + head + R"("hook_event_name":"PostToolUse","tool_name":"Write","tool_input":{"file_path":"/w/)" + token + R"("}})", true},
      {"{" + head + R"("hook_event_name":"PostToolUse","tool_name":"NotebookEdit","tool_input":{"notebook_path":"n.ipynb"}})", true},
      {"{" + head + R"("hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"echo hi > out/log.txt && tee -a x.txt"}})", true},
      {"{" + head + R"("hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"sed -i 's/a/b/' src/m.rs","file_path":"src/m.rs"}})", true},
      {"{" + head + R"("hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"make 2"},"tool_response":{"exitCode":2,"stderr":"\n src/a.c:9: boom\n"}})", true},
      {"{" + head + R"("hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"make"},"tool_response":{"exit_code":1,"stdout":"x"}})", true},
      {"{" + head + R"("hook_event_name":"PostToolUse","tool_name":"Grep","tool_input":{"pattern":"a b","opts":{"n":[1,2.5,true,null]}}})", true},
      {"{" + head + R"("hook_event_name":"PostToolUse","tool_name":"Glob"})", true},
      {R"({"session_id":"s","hook_event_name":"PostToolUse","tool_name":"Read","tool_input":{"file_path":"a"}})", true},
      {R"({"sessionId":"s","hook_event_name":"PostToolUse","tool_name":"Read","tool_input":{}})", true},
      // Only the camel-case name, or a name that is not a text: the stall
      // watch takes tool events by `hook_event_name` alone.
      {"{" + head + R"("hookEventName":"PostToolUse","tool_name":"Read","tool_input":{}})", false},
      {"{" + head + R"("hook_event_name":7,"hookEventName":"PostToolUse","tool_name":"Read","tool_input":{}})", false},
      {"{" + head + R"("hook_event_name":"PostToolUse","agent_id":"sub","tool_name":"Read","tool_input":{}})", false},
      {R"({"hook_event_name":"PostToolUse","tool_name":"Read","tool_input":{}})", false},
      {"{" + head + R"("hook_event_name":"PostToolUse","tool_input":{}})", false},
      {"{" + head + R"("hook_event_name":"Stop"})", false},
      {"{" + head + R"("hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{}})", false},
      {"[1]", false},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    forget("own");
    forget("shared");
    record_hook(*v, std::string("own"));
    // Without an observation nothing is recorded for "shared", which is the outcome expected of a
    // case with `kept` false.
    if (auto o = loopguard::parse_hook_event(*v)) record_event(*v, *o, std::string("shared"));
    const auto own = snapshot("own"), shared = snapshot("shared");
    ASSERT_EQ(own.has_value(), c.kept) << c.text;
    ASSERT_EQ(shared.has_value(), c.kept) << c.text;
    if (!c.kept) continue;
    EXPECT_EQ(own->cwd, shared->cwd) << c.text;
    ASSERT_EQ(own->calls.size(), 1u);
    ASSERT_EQ(shared->calls.size(), 1u);
    // at_ms is the one field left uncompared, since the two recordings happen one after the other.
    const ToolCallEvent &a = own->calls[0], &b = shared->calls[0];
    EXPECT_EQ(a.tool, b.tool) << c.text;
    EXPECT_EQ(a.summary, b.summary) << c.text;
    EXPECT_EQ(a.files, b.files) << c.text;
    EXPECT_EQ(a.failure, b.failure) << c.text;
    EXPECT_EQ(a.call_hash, b.call_hash) << c.text;
    // A payload without tool_input, like the Glob case, is hashed with a default json::Value in
    // its place.
    const json::Value* input = v->find("tool_input");
    hash::Hasher h;
    h.write_str(a.tool);
    h.write_str(json::write(input ? *input : json::Value()));
    EXPECT_EQ(a.call_hash, h.finish()) << c.text;
  }
  // What the readings make of a few: an edit's file is its raw path, shown
  // or not; a shell command's files are the ones it writes.
  auto files_of = [&](const std::string& text) {
    // Only one call is then held, so at(0) is the one just recorded. The list is returned by value
    // and outlives the temporary snapshot.
    forget("own");
    record_hook(*json::parse(text), std::string("own"));
    return snapshot("own")->calls.at(0).files;
  };
  // Cases are picked by position, counted from 0, so a row inserted among the first eight shifts
  // these indices.
  EXPECT_EQ(files_of(cases[3].text), std::vector<std::string>{long_path});
  EXPECT_EQ(files_of(cases[4].text), std::vector<std::string>{"/w/" + token});
  EXPECT_EQ(files_of(cases[1].text), std::vector<std::string>{"src/b.cpp"});
  EXPECT_TRUE(files_of(cases[2].text).empty());  // a failed edit wrote nothing
  // Both the target of `>` and the file given to `tee -a` count as written. In the next case
  // src/m.rs is named by the command and by file_path, yet is listed once.
  EXPECT_EQ(files_of(cases[6].text), (std::vector<std::string>{"out/log.txt", "x.txt"}));
  EXPECT_EQ(files_of(cases[7].text), std::vector<std::string>{"src/m.rs"});
}

}  // namespace
}  // namespace rez::stall_watch
