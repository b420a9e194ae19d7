// The Claude Code transcripts of a project: which sessions ran in its
// folders, what their first message and latest reply are, and the sessions
// source's documents as `rezdev dodezidov session-docs` prints them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "memory/agent_sessions/sessions.hpp"

namespace fs = std::filesystem;
namespace json = rez::json;
namespace sessions = rez::agent_sessions;
using rez::testing::write_file;

namespace {

// The text is escaped by json::write, but cwd is pasted in raw, so it must hold nothing that JSON
// needs escaped.
std::string user_line(const std::string& cwd, const std::string& text) {
  return R"({"type":"user","cwd":")" + cwd + R"(","timestamp":"2026-01-02T09:00:00Z","message":{"role":"user","content":)" +
         json::write(json::Value(text)) + "}}\n";
}
// Each reply also carries a tool_use block, which must not show up in the extracted text. Its time
// stamp is nine seconds after user_line's.
std::string reply_line(const std::string& text) {
  return R"({"type":"assistant","timestamp":"2026-01-02T09:00:09Z","message":{"role":"assistant","content":[{"type":"text","text":)" +
         json::write(json::Value(text)) + R"(},{"type":"tool_use","id":"t1","name":"Bash","input":{}}]}})" "\n";
}
// A line of type "user" with no text block, no cwd and no time stamp: it becomes a message with
// empty text, which the first and latest lookups have to pass over.
std::string tool_result_line() {
  return R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})"
         "\n";
}

}  // namespace

// Covers the listing first, then the reading, on one set of files in a temporary folder.
TEST(ClaudeTranscripts, TheProjectsTranscriptsAndTheirFirstAndLatestWords) {
  rez::testing::TempDir t;
  const fs::path claude = t.path() / "claude";
  const fs::path repo = t.path() / "work/app";
  const fs::path projects = claude / "projects";
  // Run in the repository, and below it; filed elsewhere but naming it;
  // another folder's; one filed under the repository's name without a cwd.
  write_file(projects / sessions::folder_name(repo) / "s1.jsonl",
             R"({"type":"summary","summary":"Build fix"})" "\n" + user_line(repo.string(), "fix the build") +
                 reply_line("first try") + tool_result_line() + reply_line("done: it builds") + tool_result_line());
  // Filed under a name that is not the repository's own, so it is found through its cwd lying
  // below the repository.
  write_file(projects / sessions::folder_name(repo / "web") / "s2.jsonl", user_line((repo / "web").string(), "style it"));
  // The directory name says nothing about the repository; the cwd alone brings it in.
  write_file(projects / "elsewhere" / "s3.jsonl", user_line(repo.string(), "named by cwd"));
  // "work/application" begins with the text "work/app" but is a sibling folder, so a bare prefix
  // test would wrongly include it.
  write_file(projects / "other" / "s4.jsonl", user_line((t.path() / "work/application").string(), "not ours"));
  // The first line does not parse and the second names no folder, so the directory name has to
  // decide.
  write_file(projects / sessions::folder_name(repo) / "s5.jsonl", "not json\n" + reply_line("no cwd here"));
  // Sits in the right directory but lacks the .jsonl extension.
  write_file(projects / sessions::folder_name(repo) / "notes.txt", "x");

  std::vector<std::string> ids;
  for (const auto& e : sessions::claude_sessions(claude, {repo}, 500)) ids.push_back(e.id);
  // The files are written moments apart, so their order by time is not dependable; sorting the ids
  // makes the comparison stable.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2", "s3", "s5"}));
  // Four sessions match, and the limit cuts them to two.
  EXPECT_EQ(sessions::claude_sessions(claude, {repo}, 2).size(), 2u);
  // A missing Claude folder gives an empty list, not an error.
  EXPECT_TRUE(sessions::claude_sessions(t.path() / "none", {repo}, 500).empty());

  auto s1 = sessions::read_session(projects / sessions::folder_name(repo) / "s1.jsonl");
  ASSERT_TRUE(s1) << s1.error().message;
  EXPECT_EQ(s1->title, "Build fix");
  EXPECT_EQ(sessions::first_message(*s1), "fix the build");
  // The transcript ends with a tool result, so the search from the back must step over it, and it
  // must stop before "first try".
  EXPECT_EQ(sessions::latest_reply(*s1), "done: it builds");
  // Comes from the last reply; the tool result after it has no time stamp and must not clear it.
  EXPECT_EQ(s1->time, "2026-01-02T09:00:09Z");
  auto s2 = sessions::read_session(projects / sessions::folder_name(repo / "web") / "s2.jsonl");
  ASSERT_TRUE(s2);
  // This transcript holds just a user message, so there is neither a reply nor a title.
  EXPECT_EQ(sessions::latest_reply(*s2), "");
  EXPECT_FALSE(s2->title);
  EXPECT_FALSE(sessions::read_session(projects / "gone.jsonl"));
}

// The rezdev family over a real projects root: one document a session with
// words, "(none)" for a missing reply, a session without words left out.
TEST(ClaudeTranscripts, RezdevPrintsTheSessionsSourcesDocuments) {
  REZ_NEED(fs::exists(rez::testing::bin_dir() / "rezdev"), "rezdev", "the build (scripts/build)");
  rez::testing::TempDir t;
  const fs::path root = t.path() / "root";
  const fs::path repo = t.path() / "repo";
  fs::create_directories(repo);
  // The repo entry ties project p1 to the folder whose transcripts are written below.
  write_file(root / "p1/project.json",
             R"({"meta":{"id":"p1","title":"P1","repo":")" + repo.string() + R"("},"steps":[]})");
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(home);
  // The place claude_dir() falls back to when CLAUDE_CONFIG_DIR is not set.
  const fs::path projects = fs::path(home) / ".claude/projects" / sessions::folder_name(repo);
  write_file(projects / "0b9e2c1a-1111-4222-8333-444455556666.jsonl",
             user_line(repo.string(), "fix the build") + reply_line("done: it builds"));
  write_file(projects / "0b9e2c1a-2222-4222-8333-444455556666.jsonl", user_line(repo.string(), "only asked"));
  // Two spaces trim to nothing, so this session has no words and must yield no document: three
  // transcripts, two documents.
  write_file(projects / "0b9e2c1a-3333-4222-8333-444455556666.jsonl", user_line(repo.string(), "  "));

  auto r = rez::testing::rezdev("dodezidov session-docs '" + root.string() + "' p1");
  ASSERT_EQ(r.code, 0) << r.err;
  auto docs = json::parse(r.out);
  ASSERT_TRUE(docs && docs->is_array()) << r.out;
  std::map<std::string, json::Value> by_id;
  // Keyed by id, so the checks below do not depend on the order of the output.
  for (const auto& d : docs->as_array()) by_id[d.find("id")->as_string()] = d;
  ASSERT_EQ(by_id.size(), 2u) << r.out;
  const json::Value& done = by_id["session:0b9e2c1a-1111-4222-8333-444455556666"];
  EXPECT_EQ(done.find("body")->as_string(), "First message: fix the build\n\nLatest reply: done: it builds");
  // Compared as written JSON, so the order of the tags matters too.
  EXPECT_EQ(json::write(*done.find("tags")), R"(["type:session","source:claude-sessions"])");
  EXPECT_EQ(done.find("summary")->as_string(),
            "Claude Code session, an earlier session \u2014 an agent worked on this project");
  EXPECT_EQ(done.find("detail")->as_string(), "concise");
  EXPECT_EQ(by_id["session:0b9e2c1a-2222-4222-8333-444455556666"].find("body")->as_string(),
            "First message: only asked\n\nLatest reply: (none)");
}
