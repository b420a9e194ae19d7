// The digest of real transcript files the test writes.
#include "seats/handoff_brief/digest.hpp"
#include "orchestration/session_handoff/past.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/testing.hpp"

namespace {

namespace sh = rez::session_handoff;
namespace fs = std::filesystem;

// One call reads both transcript formats without being told which it gets, and reports a file it
// cannot read as an error value.
TEST(HandoffDigest, PromptsEditedFilesAndTheLastAnswer) {
  rez::testing::TempDir d;
  const fs::path claude = d.path() / "s.jsonl";
  // Only two of the user lines are prompts: the meta line, the tool result and the system reminder
  // are passed over, and the line that is not JSON does not stop the reading.
  rez::testing::write_file(
      claude,
      R"({"type":"user","message":{"role":"user","content":"  fix the parser crash  "}})" "\n"
      R"({"type":"user","isMeta":true,"message":{"role":"user","content":"meta, not a prompt"}})" "\n"
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"parser output"}]}})" "\n"
      "not json\n"
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"Looking."},{"type":"tool_use","name":"Edit","input":{"file_path":"/r/a.cpp"}},{"type":"tool_use","name":"Read","input":{"file_path":"/r/b.cpp"}}]}})" "\n"
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"NotebookEdit","input":{"notebook_path":"/r/n.ipynb"}},{"type":"tool_use","name":"Write","input":{"file_path":"/r/a.cpp"}}]}})" "\n"
      R"({"type":"user","message":{"role":"user","content":"<system-reminder>hidden</system-reminder>"}})" "\n"
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"and add a test"}]}})" "\n"
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"Done: "},{"type":"text","text":"the test passes."}]}})" "\n");
  auto c = sh::read_digest(claude);
  ASSERT_TRUE(c) << c.error();
  // Prompts keep their outer spaces here; the digest does not trim them.
  EXPECT_EQ(c->prompts, (std::vector<std::string>{"  fix the parser crash  ", "and add a test"}));
  // Read changes nothing, so /r/b.cpp is absent, and the later Write to /r/a.cpp adds no second
  // entry.
  EXPECT_EQ(c->files, (std::vector<std::string>{"/r/a.cpp", "/r/n.ipynb"}));
  // The text blocks of one message are joined by a blank line, and the space after "Done:" stays.
  EXPECT_EQ(c->last_answer, "Done: \n\nthe test passes.");

  const fs::path codex = d.path() / "rollout.jsonl";
  rez::testing::write_file(
      codex,
      R"({"type":"session_meta","payload":{"cwd":"/r"}})" "\n"
      R"({"type":"event_msg","payload":{"type":"user_message","message":"rename the flag"}})" "\n"
      R"({"type":"event_msg","payload":{"type":"agent_message","message":"Renamed it."}})" "\n");
  auto x = sh::read_digest(codex);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->prompts, (std::vector<std::string>{"rename the flag"}));
  EXPECT_EQ(x->last_answer, "Renamed it.");

  // A missing path gives the system's own error text, while a folder, which does exist, is turned
  // down for its file type.
  auto missing = sh::read_digest(d.path() / "none.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto folder = sh::read_digest(d.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "not a regular file");
}

// The last answer is the last message with any text; an edit call names its
// file path, its notebook path only without one; forty files at most.
TEST(HandoffDigest, AnswersFilesAndLongLines) {
  rez::testing::TempDir d;
  // The blank text in the second message does not replace "first". In the third, file_path is
  // present but is a number, so the edit is dropped and its notebook path is not used instead.
  std::string lines =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"first"}]}})" "\n"
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"  "},{"type":"tool_use","name":"Write","input":{"file_path":"/r/w","notebook_path":"/r/nb"}}]}})" "\n"
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Edit","input":{"file_path":7,"notebook_path":"/r/no"}}]}})" "\n";
  // With /r/w these make 46 different files. The first forty are kept, not the latest: /r/w and
  // then f0 to f38.
  for (int i = 0; i < 45; ++i)
    lines += R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Edit","input":{"file_path":"/r/f)" +
             std::to_string(i) + R"("}}]}})" "\n";
  // The text alone is 4194304 bytes (4 MiB), and the JSON around it makes the line longer still.
  // Such a line is skipped whole rather than cut, so "first" remains the last answer even though
  // this message comes later.
  lines += R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + std::string(4194304, 'x') +
           R"("}]}})" "\n";
  rez::testing::write_file(d.path() / "s.jsonl", lines);
  auto got = sh::read_digest(d.path() / "s.jsonl");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->last_answer, "first");
  ASSERT_EQ(got->files.size(), 40u);
  EXPECT_EQ(got->files[0], "/r/w");
  EXPECT_EQ(got->files[1], "/r/f0");
  EXPECT_EQ(got->files.back(), "/r/f38");

  // The second line is valid JSON but not an object. A file with nothing usable still reads
  // successfully, and its last answer is absent rather than an empty string.
  rez::testing::write_file(d.path() / "empty.jsonl", "not json\n[1]\n");
  auto empty = sh::read_digest(d.path() / "empty.jsonl");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->prompts.empty());
  EXPECT_FALSE(empty->last_answer);
  EXPECT_TRUE(empty->files.empty());
}

// The id loses its dashes, is lowercased and is cut to eight characters, so 0A1B-2C3D-4E5F gives
// 0a1b2c3d; an id with nothing left after that gives "hand-off".
TEST(PastHandoffName, FromTheIdThenNumbered) {
  auto none_live = [](std::string_view) { return false; };
  EXPECT_EQ(sh::past_handoff_name("0A1B-2C3D-4E5F", none_live), "hand-0a1b2c3d");
  EXPECT_EQ(sh::past_handoff_name("--__", none_live), "hand-off");
  auto two_live = [](std::string_view n) { return n == "hand-abc" || n == "hand-abc-2"; };
  EXPECT_EQ(sh::past_handoff_name("abc", two_live), "hand-abc-3");
  // When every candidate is live there is no name at all, so a caller has to handle the empty
  // result; handoff_seat_name falls back to its base instead.
  EXPECT_FALSE(sh::past_handoff_name("abc", [](std::string_view) { return true; }));
  // hand-abc-9 has ten characters and counts as live, hand-abc-10 has eleven and is free, so the
  // numbering must go on past one digit.
  auto fifty = [](std::string_view n) { return n.size() <= 10; };  // hand-abc and -2 to -9
  EXPECT_EQ(sh::past_handoff_name("abc", fifty), "hand-abc-10");
}

// A session's new seat: the name's base when free, else the first free of
// base-2 to base-99, else the base itself.
TEST(HandoffSeatName, BaseThenNumberedThenTheBase) {
  using N = std::vector<std::string>;
  // Takes the base and every number up to 99, which leaves the last case nothing free.
  std::vector<std::string> all{"hand-x"};
  for (int n = 2; n <= 99; ++n) all.push_back("hand-x-" + std::to_string(n));
  const struct {
    const char* name;
    N seats;
    // LeadAgent-7 becomes leadagent7 and then its first eight characters, leadagen. A gap is
    // filled before counting on: with hand-x, -2 and -4 taken, the answer is -3.
    const char* want;
  } cases[] = {
      {"LeadAgent-7", {}, "hand-leadagen"},
      {"---", {}, "hand-off"},
      {"", {"hand-off", "hand-off-2"}, "hand-off-3"},
      {"x", {"hand-x", "hand-x-2", "hand-x-4"}, "hand-x-3"},
      {"x", {"hand-x-2"}, "hand-x"},
      {"x", all, "hand-x"},
  };
  for (const auto& c : cases) EXPECT_EQ(sh::handoff_seat_name(c.name, c.seats), c.want) << c.name;
}

}  // namespace
