// Memory recall for hook events: the lines, the budgets, the session state
// and the digest text, with the engine's recall stood in.
#include "memory/dodezidov_hooks/recall.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "memory/dodezidov_hooks/dodezidov_hooks.hpp"

namespace rez::dodezidov_hooks {
namespace {

// Dereferences the parse result unchecked, so the text passed in must be valid JSON.
json::Value item(const std::string& json) { return *json::parse(json); }

TEST(DodezidovRecall, LinesScoresAndJoins) {
  // The date comes from occurred_start, the source from document_id, and the text is trimmed with
  // its inner space runs made one.
  EXPECT_EQ(memory_line(item(R"({"text":"  uses  pnpm ","type":"world","occurred_start":"2026-01-01","document_id":"d1"})")),
            "world · 2026-01-01 · d1 — uses pnpm");
  // With no occurred_start the date falls back to mentioned_at; a missing type reads "memory" and
  // a missing id "unknown".
  EXPECT_EQ(memory_line(item(R"({"text":"x","mentioned_at":"2026-02-02"})")), "memory · 2026-02-02 · unknown — x");
  EXPECT_EQ(memory_line(item(R"({"text":"x"})")), "memory · unknown date · unknown — x");
  EXPECT_FALSE(memory_line(item(R"({"text":"x","tags":["a","sensitive"]})")));
  EXPECT_FALSE(memory_line(item(R"({"text":"  "})")));
  // The 160-character cut applies to the text alone: the prefix before the dash and the closing
  // ellipsis come on top of it.
  EXPECT_EQ(*memory_line(item(R"({"text":")" + std::string(300, 'y') + R"("})")),
            "memory · unknown date · unknown — " + std::string(160, 'y') + "…");
  EXPECT_FLOAT_EQ(final_score(item(R"({"scores":{"final":0.5}})")), 0.5f);
  // An integer score counts like a fraction, while a number held as a string gives 0, as does an
  // item that is not an object.
  EXPECT_FLOAT_EQ(final_score(item(R"({"scores":{"final":1}})")), 1.0f);
  EXPECT_FLOAT_EQ(final_score(item(R"({"scores":{"final":"1"}})")), 0.0f);
  EXPECT_FLOAT_EQ(final_score(item(R"([])")), 0.0f);
  // The line feed counts towards the cap: "aaaa", a line feed and "bb" make exactly 7 bytes, and
  // adding "c" with its own line feed would make 9.
  auto [text, n] = join_within({"aaaa", "bb", "c"}, 7);
  EXPECT_EQ(text, "aaaa\nbb");
  EXPECT_EQ(n, 2u);
  // A first line over the cap takes nothing, even when later ones fit.
  EXPECT_EQ(join_within({"aaaaaaaa", "b"}, 7).second, 0u);
  EXPECT_EQ(clip_text("a \n\t b", 10), "a b");
  EXPECT_EQ(clip_text("abcdef", 3), "abc…");
}

TEST(DodezidovRecall, ASessionSeesEachMemoryOnceAndKeepsItsWrites) {
  forget_hook_state();
  EXPECT_EQ(take_unseen("s1", {"a", "b"}), (std::vector<std::string>{"a", "b"}));
  // "b" was shown by the call before and is dropped. "c" is new to the session when the call
  // begins, so both of its repeats come back.
  EXPECT_EQ(take_unseen("s1", {"b", "c", "c"}), (std::vector<std::string>{"c", "c"}));
  EXPECT_EQ(take_unseen("s2", {"a"}), std::vector<std::string>{"a"});
  // Tool name and path are pasted into the JSON unescaped, so they must hold no quotes or
  // backslashes.
  auto write = [](const std::string& tool, const std::string& path) {
    return *json::parse(R"({"hook_event_name":"PostToolUse","tool_name":")" + tool +
                        R"(","session_id":"s1","tool_input":{"file_path":")" + path + R"("}})");
  };
  note_tool_write(write("Edit", "a.ts"));
  note_tool_write(write("Edit", "a.ts"));
  note_tool_write(write("Read", "r.ts"));
  note_tool_write(write("Bash", "b.ts"));
  note_tool_write(write("Write", "w.ts"));
  EXPECT_EQ(touched_paths("s1"), (std::vector<std::string>{"a.ts", "w.ts"}));
  // With a.ts and w.ts already noted, f0 to f50 bring the list to 53 paths; the cap of 50 drops
  // the three oldest, a.ts, w.ts and f0, which leaves f1 in front.
  for (int i = 0; i < 51; ++i) note_tool_write(write("MultiEdit", "f" + std::to_string(i)));
  const auto kept = touched_paths("s1");
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front(), "f1");
  // The 500 newest sessions are kept: the oldest is forgotten whole.
  for (int i = 0; i < 500; ++i) (void)take_unseen("n" + std::to_string(i), {});
  // Even a call with no ids makes a session known, so n0 to n499 fill all 500 places and push s1
  // out. Its writes and its shown ids go together, which is why "a" counts as unseen again below.
  EXPECT_TRUE(touched_paths("s1").empty());
  EXPECT_EQ(take_unseen("s1", {"a"}), std::vector<std::string>{"a"});
}

TEST(DodezidovRecall, ALateRecallGivesNothingAndLowScoresAreDropped) {
  set_recaller_for_tests([](const std::string&, const std::string& query, std::uint32_t, float) {
    if (query == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return std::optional<json::Array>(json::Array{item(R"({"document_id":"hi","scores":{"final":0.5}})"),
                                                  item(R"({"document_id":"lo","scores":{"final":0.01}})")});
  });
  auto [items, ms] = recall_with_timeout("b", "q", 400, 0.03f, std::chrono::milliseconds(1500));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(*document_id((*items)[0]), "hi");
  auto late = recall_with_timeout("b", "slow", 400, 0.03f, std::chrono::milliseconds(100));
  EXPECT_FALSE(late.first);
  EXPECT_GE(late.second, 100u);
  // The recaller outlives the test, so it is emptied here to keep these canned items out of later
  // tests.
  set_recaller_for_tests({});
}

TEST(DodezidovRecall, OtherEventsAndProjectsWithoutRecallLeaveTheAnswer) {
  rez::testing::TempDir root;
  const json::Value previous = *json::parse(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"kg"}})");
  for (const char* e : {"PreToolUse", "Stop", "SessionEnd"}) {
    const auto event = *json::parse(std::string(R"({"hook_event_name":")") + e + R"(","cwd":"/x","session_id":"s"})");
    EXPECT_EQ(inject_context(root.path(), event, previous), previous) << e;
  }
  // The event's working folder is this project's own folder, and its project.json holds nothing
  // but an id and a title.
  rez::testing::write_file(root / "p1/project.json", R"({"meta":{"id":"p1","title":"P1"}})");
  const auto prompt = *json::parse(R"({"hook_event_name":"UserPromptSubmit","cwd":")" + (root / "p1").string() +
                                   R"(","session_id":"s","prompt":"how do we deploy this app?"})");
  EXPECT_EQ(inject_context(root.path(), prompt, previous), previous);
}

TEST(DodezidovRecall, TheDigestNamesTheOpeningTheLastTurnAndTheFiles) {
  const SessionEvidence e{"fix  the login", "Done: the form posts now.", {"b.ts", "a.ts"}};
  // Touched paths come first in their own order, then the evidence files not yet listed: a.ts is
  // in both lists and appears once, and b.ts lands last.
  EXPECT_EQ(session_digest_text("s9", "main", e, {"a.ts", "c.ts"}),
            "Session s9 on branch main\n\nStarted with: fix the login\n\nLast assistant turn: Done: the form posts "
            "now.\n\nFiles touched: a.ts, c.ts, b.ts");
  // A missing branch, a blank opening and an empty file list each leave out their part, with no
  // empty heading behind.
  EXPECT_EQ(session_digest_text("s9", std::nullopt, SessionEvidence{"", "ok", {}}, {}),
            "Session s9\n\nLast assistant turn: ok");
  // An opening of white space counts as none, and neither a branch nor files are enough for a
  // digest.
  EXPECT_FALSE(session_digest_text("s9", "main", SessionEvidence{" ", "", {"a"}}, {"a"}));
  EXPECT_FALSE(session_digest_text("s9", "main", std::nullopt, {"a"}));
}

}  // namespace
}  // namespace rez::dodezidov_hooks
