// Antigravity's sessions over folders the tests build: conversation files,
// a prompt log and a real SQLite summary database in the program's layout
// (the program itself does not exist here).
#include "seats/claude_sessions/antigravity.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace fs = std::filesystem;
using namespace rez;
namespace rt = rez::testing;
using namespace rez::antigravity_sessions;

namespace {

void set_mtime_ms(const fs::path& p, std::int64_t ms) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(
                             std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms))));
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

void make_db(const fs::path& path, const std::string& rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  exec(db,
       "CREATE TABLE conversation_summaries (conversation_id TEXT, title TEXT, preview TEXT, last_modified_time "
       "TEXT, workspace_uris TEXT, parent_conversation_id TEXT, last_user_input_step_index INTEGER)");
  exec(db, rows);
  sqlite3_close(db);
}

}  // namespace

TEST(AntigravitySessions, ConversationFilesAndSignature) {
  rt::TempDir d;
  const fs::path conv = d / "conversations";
  rt::write_file(conv / "a.pb", "xx");
  rt::write_file(conv / "A.PB", "x");
  rt::write_file(conv / "b.txt", "x");
  rt::write_file(conv / "bad stem.pb", "x");
  rt::write_file(conv / "x.y.pb", "x");
  rt::write_file(conv / (std::string(65, 'z') + ".pb"), "x");
  fs::create_directories(conv / "c.pb");
  fs::create_symlink(conv / "a.pb", conv / "link.pb");
  set_mtime_ms(conv / "a.pb", 1'700'000'000'123);
  const auto found = conversations(d.path());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "a");
  EXPECT_EQ(signature(d.path(), found), "a:1700000000123:2|history:-|summaries:-");
  rt::write_file(d / "history.jsonl", "{}\n");
  set_mtime_ms(d / "history.jsonl", 5'000);
  EXPECT_EQ(signature(d.path(), found), "a:1700000000123:2|history:5000:3|summaries:-");
  for (std::string stem : {std::string("a"), std::string("A-b_9"), std::string(64, 'x')})
    EXPECT_TRUE(is_conversation_stem(stem)) << stem;
  for (std::string stem : {std::string(""), std::string("a.b"), std::string("a b"), std::string("\xc3\xa4"), std::string(65, 'x')})
    EXPECT_FALSE(is_conversation_stem(stem)) << stem;
}

TEST(AntigravitySessions, PromptLog) {
  rt::TempDir d;
  rt::write_file(d / "history.jsonl",
                 "{\"conversationId\":\"c\",\"display\":\"third\",\"timestamp\":300}\n"
                 "{\"conversationId\":\"c\",\"display\":\"  first \",\"timestamp\":100,\"workspace\":\"/w\"}\n"
                 "{\"conversationId\":\"c\",\"display\":\"second\",\"timestamp\":200,\"workspace\":\"\"}\n"
                 "{\"conversationId\":\"c\",\"display\":\"undated\"}\n"
                 "{\"conversationId\":\"c\",\"display\":\"fraction\",\"timestamp\":1.5}\n"
                 "{\"conversationId\":\"c\",\"display\":\"/help\"}\n"
                 "{\"conversationId\":\"c\",\"display\":\"/clear-all\"}\n"
                 "{\"conversationId\":\"c\",\"display\":\"/ with a space\",\"timestamp\":400}\n"
                 "{\"conversationId\":\"c\",\"display\":\"typed\",\"type\":\"meta\"}\n"
                 "{\"conversationId\":\"c\",\"display\":\"numbered type\",\"type\":3,\"timestamp\":500}\n"
                 "{\"conversationId\":\"c\",\"display\":\"   \"}\n"
                 "{\"conversationId\":\"\",\"display\":\"no conversation\"}\n"
                 "not json\n"
                 "[1]\n"
                 "{\"conversationId\":\"other\",\"display\":\"elsewhere\",\"timestamp\":-7}\n");
  const auto h = read_history(d / "history.jsonl");
  ASSERT_EQ(h.size(), 2u);
  std::vector<std::string> shown;
  for (const auto& e : h.at("c")) shown.push_back(e.display + "@" + std::to_string(e.timestamp));
  EXPECT_EQ(shown, (std::vector<std::string>{"undated@0", "fraction@0", "  first @100", "second@200", "third@300",
                                             "/ with a space@400", "numbered type@500"}));
  EXPECT_EQ(h.at("c")[2].workspace, "/w");
  EXPECT_FALSE(h.at("c")[3].workspace);  // an empty workspace is none
  EXPECT_EQ(h.at("other")[0].timestamp, -7);
  EXPECT_TRUE(read_history(d / "missing.jsonl").empty());
}

TEST(AntigravitySessions, TimesAndWorkspaces) {
  const std::pair<std::string, std::optional<std::string>> times[] = {
      {"0001-01-01 00:00:00+00:00", std::nullopt},
      {"2025-03-04 05:06:07.891234+00:00", "2025-03-04T05:06:07.891Z"},
      {"2025-03-04T05:06:07Z", "2025-03-04T05:06:07.000Z"},
      {" 2025-03-04 05:06:07.5+0000 ", "2025-03-04T05:06:07.500Z"},
      {"2025-03-04 05:06:07+02:00", std::nullopt},
      {"2025-03-04 05:06:07", std::nullopt},
      {"2025-03-04", std::nullopt},
  };
  for (const auto& [in, want] : times) EXPECT_EQ(normalize_time(in), want) << in;
  const std::pair<std::string, std::optional<std::string>> uris[] = {
      {R"(["file:///home/u/My%20Project","file:///x"])", "/home/u/My Project"},
      {R"(["file:///C:/work"])", "/C:/work"},
      {R"("file:///s")", "/s"},
      {"file:///raw%2", "/raw%2"},
      {R"(["https://example.com/x"])", std::nullopt},
      {"[]", std::nullopt},
      {"[3]", std::nullopt},
      {"file://", std::nullopt},
      {"file:///bad%ff", std::nullopt},
  };
  for (const auto& [in, want] : uris) EXPECT_EQ(workspace_folder(in), want) << in;
}

TEST(AntigravitySessions, ScanBuildsRowsThenAnswersFromItsCache) {
  rt::TempDir d;
  const fs::path agy = d / "agy #1 ?%";  // escaped in the database's URI
  const fs::path conv = agy / "conversations";
  const fs::path cache = d / "cache/antigravity-index.json";
  for (auto [id, ms] : {std::pair<const char*, std::int64_t>{"a", 3'000'000}, {"b", 2'000'000}, {"c", 9'000'000},
                       {"dd0123456789", 1'000'000}, {"e", 500'000}}) {
    rt::write_file(conv / (std::string(id) + ".pb"), "proto");
    set_mtime_ms(conv / (std::string(id) + ".pb"), ms);
  }
  rt::write_file(agy / "history.jsonl",
                 "{\"conversationId\":\"b\",\"display\":\"fix   the\\nbuild\",\"timestamp\":1500000,\"workspace\":\"/w/old\"}\n"
                 "{\"conversationId\":\"b\",\"display\":\"and the tests\",\"timestamp\":1600000}\n"
                 "{\"conversationId\":\"a\",\"display\":\"hello\",\"timestamp\":1000}\n");
  make_db(agy / "conversation_summaries.db",
          "INSERT INTO conversation_summaries VALUES "
          "('a','  ','A preview','2025-03-04 05:06:07.891234+00:00','[\"file:///home/u/My%20Project\"]',NULL,2),"
          "('c','child','',NULL,NULL,'a',NULL),"
          "('x','child without a file','',NULL,NULL,'a',NULL),"
          "('e','',NULL,'0001-01-01 00:00:00+00:00',NULL,'',0),"
          "('b','Fix the build',NULL,NULL,NULL,'',NULL)");
  const auto first = scan(agy, cache);
  ASSERT_EQ(first.rows.size(), 4u);  // the child c is only counted
  EXPECT_EQ(first.scanned, 4u);
  EXPECT_EQ(first.cached, 0u);
  ASSERT_EQ(first.roots.size(), 1u);
  EXPECT_EQ(first.roots[0].files, 5u);
  std::vector<std::string> ids;
  for (const auto& r : first.rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "dd0123456789", "e"}));  // newest file first

  const auto& a = first.rows[0];
  EXPECT_EQ(a.agent, "antigravity");
  EXPECT_EQ(a.title, "A preview");  // a blank title falls through to the preview
  EXPECT_EQ(a.title_source, claude_sessions::TitleSource::FirstPrompt);
  EXPECT_EQ(a.cwd, "/home/u/My Project");  // its prompt has no workspace
  EXPECT_EQ(a.subagent_count, 2u);
  EXPECT_EQ(a.human_turns, 1u);
  EXPECT_EQ(a.created_at, "1970-01-01T00:00:01.000Z");
  EXPECT_EQ(a.updated_at, "2025-03-04T05:06:07.891Z");
  EXPECT_EQ(a.file_path, (conv / "a.pb").string());

  const auto& b = first.rows[1];
  EXPECT_EQ(b.title, "Fix the build");
  EXPECT_EQ(b.title_source, claude_sessions::TitleSource::Ai);
  EXPECT_EQ(b.cwd, "/w/old");  // the newest prompt with a workspace
  EXPECT_EQ(b.first_prompt, "fix the build");
  EXPECT_EQ(b.last_prompt, "and the tests");
  EXPECT_EQ(b.human_turns, 2u);
  EXPECT_EQ(b.updated_at, "1970-01-01T00:33:20.000Z");  // the file's time is the newest

  const auto& dd = first.rows[2];
  EXPECT_EQ(dd.title, "Antigravity dd012345");
  EXPECT_EQ(dd.title_source, claude_sessions::TitleSource::Fallback);
  EXPECT_EQ(dd.created_at, "1970-01-01T00:16:40.000Z");
  EXPECT_EQ(dd.created_at, dd.updated_at);
  EXPECT_EQ(dd.human_turns, 0u);
  EXPECT_FALSE(dd.first_prompt);
  EXPECT_EQ(first.rows[3].human_turns, 1u);  // no prompts, but the summary saw input
  EXPECT_EQ(first.rows[3].updated_at, "1970-01-01T00:08:20.000Z");  // the zero time is no time

  // Unchanged: every row from the cache, in its stored order.
  ASSERT_TRUE(fs::exists(cache));
  const auto again = scan(agy, cache);
  EXPECT_EQ(again.scanned, 0u);
  EXPECT_EQ(again.cached, 4u);
  EXPECT_EQ(again.rows, first.rows);
  // A planted row proves the cache is what answers.
  auto doc = json::parse(rt::read_file(cache));
  ASSERT_TRUE(doc);
  std::string text = rt::read_file(cache);
  const auto at = text.find("\"Fix the build\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 15, "\"Planted title\"");
  rt::write_file(cache, text);
  EXPECT_EQ(scan(agy, cache).rows[1].title, "Planted title");
  // A newer prompt log rebuilds the whole list.
  set_mtime_ms(agy / "history.jsonl", 4'000'000);
  const auto rebuilt = scan(agy, cache);
  EXPECT_EQ(rebuilt.scanned, 4u);
  EXPECT_EQ(rebuilt.rows[1].title, "Fix the build");
  // A cache of another form is no cache.
  rt::write_file(cache, R"({"signature":"x","sessions":[],"signature":"y"})");
  EXPECT_EQ(scan(agy, cache).scanned, 4u);
}

TEST(AntigravitySessions, FolderWithoutDataListsNothingAndKeepsItsRoot) {
  rt::TempDir d;
  const auto idx = scan(d / "nope", std::nullopt);
  EXPECT_TRUE(idx.rows.empty());
  ASSERT_EQ(idx.roots.size(), 1u);
  EXPECT_EQ(idx.roots[0].files, 0u);
  // A summary database that is not one gives no summaries, not a failure.
  rt::write_file(d / "agy/conversations/a.pb", "p");
  rt::write_file(d / "agy/conversation_summaries.db", "not a database");
  EXPECT_EQ(scan(d / "agy", std::nullopt).rows.at(0).title, "Antigravity a");
}

TEST(AntigravitySessions, HistoryOfOneConversation) {
  rt::TempDir d;
  rt::write_file(d / "history.jsonl",
                 "{\"conversationId\":\"k\",\"display\":\"second\",\"timestamp\":2}\n"
                 "{\"conversationId\":\"k\",\"display\":\" first  one\",\"timestamp\":1}\n"
                 "{\"conversationId\":\"z\",\"display\":\"other\",\"timestamp\":1}\n");
  claude_sessions::SessionSummary row;
  row.id = "k";
  row.file_path = (d / "conversations/k.pb").string();
  const auto h = history_of(row);
  EXPECT_EQ(h.first_prompt, " first  one");
  ASSERT_EQ(h.entries.size(), 2u);
  EXPECT_EQ(h.entries[1], (std::pair<std::string, std::string>{"user", "second"}));
  row.id = "none";
  EXPECT_TRUE(history_of(row).entries.empty());
}
