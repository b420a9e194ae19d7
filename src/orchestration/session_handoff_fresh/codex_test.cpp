// Rollouts found in a sessions folder the test writes.
#include "orchestration/session_handoff_fresh/codex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/testing/testing.hpp"

namespace {

namespace hf = rez::session_handoff_fresh;
namespace fs = std::filesystem;

std::int64_t now_ms_codex() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void rollout(const fs::path& p, const std::string& first_line, const std::string& rest = "") {
  fs::create_directories(p.parent_path());
  rez::testing::write_file(p, first_line + "\n" + rest);
}

void written_at(const fs::path& p, std::int64_t ms) {
  const auto sys = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

TEST(CodexRollout, FoundByFolderAndTimeKeptPerTerminalNeverGivenTwice) {
  rez::testing::TempDir d;
  const fs::path s = d.path() / "sessions";
  const std::string in_r = R"({"type":"session_meta","payload":{"cwd":"/work/r"}})";
  const std::int64_t start = now_ms_codex() - 60'000;
  rollout(s / "2026/12/20/rollout-b.jsonl", in_r);
  rollout(s / "2026/12/20/rollout-a.jsonl", in_r);
  rollout(s / "2026/12/20/rollout-0-old.jsonl", in_r);
  written_at(s / "2026/12/20/rollout-0-old.jsonl", start - 1);  // a millisecond before the start
  rollout(s / "2026/12/20/rollout-0-other.jsonl", R"({"payload":{"cwd":"/work/other"}})");
  rollout(s / "2026/12/20/rollout-0-number.jsonl", R"({"payload":{"cwd":7}})");
  rollout(s / "2026/12/20/deep/rollout-0-deep.jsonl", in_r);  // four folders down
  rollout(s / "2026/12/20/rollout-0-text.txt", in_r);

  EXPECT_EQ(hf::find_codex_rollout(s, "t1", "/work/r", start), s / "2026/12/20/rollout-a.jsonl");
  EXPECT_EQ(hf::find_codex_rollout(s, "t2", "/work/r", start), s / "2026/12/20/rollout-b.jsonl");
  EXPECT_EQ(hf::find_codex_rollout(s, "t1", "/work/r", start), s / "2026/12/20/rollout-a.jsonl");
  EXPECT_FALSE(hf::find_codex_rollout(s, "t3", "/work/r", start));  // both are given
  EXPECT_FALSE(hf::find_codex_rollout(s, "t4", "/work/nowhere", start));
  // Three folders down is still searched.
  rollout(s / "2026/12/rollout-c.jsonl", in_r);
  EXPECT_EQ(hf::find_codex_rollout(s, "t5", "/work/r", start), s / "2026/12/rollout-c.jsonl");
}

TEST(CodexRollout, TheFirstUserMessage) {
  rez::testing::TempDir d;
  const fs::path r = d.path() / "r.jsonl";
  rollout(r, R"({"type":"session_meta","payload":{"cwd":"/w"}})",
          "not json\n"
          R"({"type":"event_msg","payload":{"type":"user_message","message":7}})" "\n"
          R"({"type":"event_msg","payload":{"type":"user_message","message":"rename the flag"}})" "\n"
          R"({"type":"event_msg","payload":{"type":"user_message","message":"second"}})" "\n");
  EXPECT_EQ(hf::codex_first_request(r), "rename the flag");
  EXPECT_EQ(hf::codex_brief("rename the flag", r),
            "The first thing this Codex session was asked:\n\nrename the flag\n\nIts rollout is at " + r.string() + ".");
  const fs::path none = d.path() / "none.jsonl";
  rollout(none, R"({"type":"session_meta","payload":{"cwd":"/w"}})");
  EXPECT_FALSE(hf::codex_first_request(none));
  EXPECT_FALSE(hf::codex_first_request(d.path() / "missing.jsonl"));
}

}  // namespace
