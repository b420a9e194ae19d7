// The run file edited in a real folder: what a write keeps, what it refuses,
// and edits of many threads at once.
#include "files/run_scripts/run_file.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::run_scripts {
namespace {

namespace fs = std::filesystem;

json::Value entry(const std::string& id) {
  json::Object o;
  o.push_back("id", id);
  o.push_back("command", "echo " + id);
  return json::Value(std::move(o));
}

// Adds the entry, or refuses when it is there already.
RunFileChange add(const std::string& id) {
  return [id](json::Array entries) -> Result<json::Array, RunScriptError> {
    for (const auto& e : entries)
      if (const auto* v = e.find("id"); v && v->is_string() && v->as_string() == id)
        return std::unexpected(RunScriptError{RunScriptError::Kind::Conflict, "taken"});
    entries.push_back(entry(id));
    return entries;
  };
}

// The file as written, and what each starting document becomes after one
// added entry (or the refusal, with the file left as it was).
TEST(RunFile, AnEditKeepsTheOtherMembersAndRefusesWhatIsNotAnObject) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::string after;                  // the file after the edit, or the refusal
    bool ok;
  } cases[] = {
      {"no file", std::nullopt, "{\n  \"scripts\": [\n    {\n      \"id\": \"api\",\n      \"command\": \"echo api\"\n    }\n  ]\n}\n", true},
      {"members kept in place", R"({"version":2,"scripts":[],"notes":"n"})",
       "{\n  \"version\": 2,\n  \"scripts\": [\n    {\n      \"id\": \"api\",\n      \"command\": \"echo api\"\n    }\n  ],\n"
       "  \"notes\": \"n\"\n}\n",
       true},
      {"scripts missing: added last", R"({"other":1})",
       "{\n  \"other\": 1,\n  \"scripts\": [\n    {\n      \"id\": \"api\",\n      \"command\": \"echo api\"\n    }\n  ]\n}\n", true},
      {"scripts a text: replaced by the list", R"({"scripts":"x"})",
       "{\n  \"scripts\": [\n    {\n      \"id\": \"api\",\n      \"command\": \"echo api\"\n    }\n  ]\n}\n", true},
      {"an array", "[1]", ".rez/run.json is not valid JSON \u2014 fix it by hand first", false},
      {"not JSON", "{oops", ".rez/run.json is not valid JSON \u2014 fix it by hand first", false},
  };
  for (const auto& c : cases) {
    testing::TempDir d;
    if (c.before) testing::write_file(d / ".rez/run.json", *c.before);
    auto r = edit_run_file(d.path(), add("api"));
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(testing::read_file(d / ".rez/run.json"), c.after) << c.name;
    } else {
      EXPECT_EQ(r.error().kind, RunScriptError::Kind::Conflict) << c.name;
      EXPECT_EQ(r.error().status(), 409);
      EXPECT_EQ(r.error().message, c.after) << c.name;
      EXPECT_EQ(testing::read_file(d / ".rez/run.json"), *c.before) << c.name;
    }
  }
  // An empty list is written as [].
  testing::TempDir d;
  ASSERT_TRUE(write_run_file(d.path(), json::Object{}, json::Array{}));
  EXPECT_EQ(testing::read_file(d / ".rez/run.json"), "{\n  \"scripts\": []\n}\n");
  // A refused change writes nothing.
  auto refused = edit_run_file(d.path(), [](json::Array) -> Result<json::Array, RunScriptError> {
    return std::unexpected(RunScriptError{RunScriptError::Kind::NotFound, "no custom script \"zz\""});
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 404);
  EXPECT_EQ(testing::read_file(d / ".rez/run.json"), "{\n  \"scripts\": []\n}\n");
}

// Nothing is written through a .rez that is a link or a file.
TEST(RunFile, TheFolderIsARealOne) {
  testing::TempDir d;
  const auto repo = d / "repo";
  fs::create_directories(repo);
  fs::create_directories(d / "elsewhere");
  fs::create_directory_symlink(d / "elsewhere", repo / ".rez");
  auto r = edit_run_file(repo, add("api"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, ".rez exists and is a symlink \u2014 refusing to write through it");
  EXPECT_EQ(r.error().status(), 400);
  EXPECT_TRUE(fs::is_empty(d / "elsewhere"));

  fs::remove(repo / ".rez");
  testing::write_file(repo / ".rez", "x");
  EXPECT_EQ(ensure_rez_folder(repo).error().message, ".rez exists and is not a directory");
  fs::remove(repo / ".rez");
  ASSERT_TRUE(ensure_rez_folder(repo));
  EXPECT_TRUE(fs::is_directory(repo / ".rez"));
}

// Eight writers adding and removing their own entries at once, readers
// reading between: every acknowledged entry is there, no removed one, and
// the file always parses.
TEST(RunFile, EditsAtOnceLoseNone) {
  testing::TempDir d;
  testing::write_file(d / ".rez/run.json", R"({"keep":true,"scripts":[]})");
  std::atomic<bool> torn{false};
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
        ASSERT_TRUE(edit_run_file(d.path(), add(id)));
        if (i % 2 == 1)
          ASSERT_TRUE(edit_run_file(d.path(), [id](json::Array entries) -> Result<json::Array, RunScriptError> {
            std::erase_if(entries, [&](const json::Value& e) { return e.find("id")->as_string() == id; });
            return entries;
          }));
      }
    });
  std::thread reader([&] {
    while (!done)
      if (!json::parse(testing::read_file(d / ".rez/run.json"))) torn = true;
  });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_FALSE(torn);
  auto doc = read_run_file(d.path());
  ASSERT_TRUE(doc);
  std::set<std::string> ids;
  for (const auto& e : run_file_entries(*doc)) ids.insert(e.find("id")->as_string());
  std::set<std::string> expected;
  for (int w = 0; w < 8; ++w)
    for (int i = 0; i < 25; i += 2) expected.insert("w" + std::to_string(w) + "-" + std::to_string(i));
  EXPECT_EQ(ids, expected);
  EXPECT_NE(doc->find("keep"), nullptr);
}

// An edit that cannot get the lock in time is refused, never run unlocked.
TEST(RunFile, AnEditThatCannotTakeTheLockIsRefused) {
  testing::TempDir d;
  const auto before = set_edit_wait_limit(std::chrono::milliseconds(100));
  std::atomic<bool> inside{false}, release{false};
  std::thread slow([&] {
    (void)edit_run_file(d.path(), [&](json::Array entries) -> Result<json::Array, RunScriptError> {
      inside = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return entries;
    });
  });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto r = edit_run_file(d / ".", add("api"));
  release = true;
  slow.join();
  set_edit_wait_limit(before);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 409);
  EXPECT_EQ(r.error().message, "another edit of .rez/run.json is still running \u2014 try again in a moment");
}

}  // namespace
}  // namespace rez::run_scripts
