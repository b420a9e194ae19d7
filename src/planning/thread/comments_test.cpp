// The comment thread of a plain project folder: comments.json read as it
// stands (missing or broken: empty), written whole with both keys, ids from
// its counter that a withdrawal never lowers, and a file whose comments do
// not read never written over.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "planning/thread/comments.hpp"
#include "service/actor_slots/actor_slots.hpp"

namespace comments = rez::comments;
namespace fs = std::filesystem;

namespace {

void put_comments_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}
std::string text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(CommentThread, APlainFolderCountsItsIdsAndWritesTheWholeDocument) {
  rez::testing::TempDir root;
  const fs::path file = root.path() / "p1" / "comments.json";
  auto none = comments::load(root.path(), "p1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->comments.empty());
  EXPECT_EQ(none->next, 0u);

  auto first = comments::add(root.path(), "p1", "project", "\n\n  first\n\ninner  \n");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->id, "cmt_001");
  EXPECT_EQ(first->body, "first\n\ninner");
  EXPECT_EQ(first->author, "unknown");
  EXPECT_TRUE(text_of(file).starts_with("{\n  \"comments\": [\n    {\n      \"id\": \"cmt_001\",")) << text_of(file);

  // Three comments and next 3: the next is cmt_4's number, and a withdrawal
  // does not give it back.
  put_comments_file(file, R"({"comments":[{"id":"cmt_1","target":"project","body":"a","author":"ui","at":"2026-01-01T00:00:00Z","x":1},
    {"id":"cmt_2","target":"project","body":"b","author":"ui","at":"2026-01-01T00:00:00Z"},
    {"id":"cmt_3","target":"project","body":"c","author":"ui","at":"2026-01-01T00:00:00Z"}],"next":3})");
  ASSERT_TRUE(comments::remove(root.path(), "p1", "cmt_3"));
  auto fourth = comments::add(root.path(), "p1", "step:s1", "d");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->id, "cmt_004");
  auto doc = comments::load(root.path(), "p1");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->next, 4u);
  ASSERT_EQ(doc->comments.size(), 3u);
  EXPECT_EQ(doc->comments[0].id, "cmt_1");
  EXPECT_EQ(text_of(file).find("\"x\""), std::string::npos);  // an unknown key is not written back

  // Withdrawing what is not there leaves the file as it was.
  const std::string before = text_of(file);
  auto missing = comments::remove(root.path(), "p1", "cmt_9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no comment 'cmt_9'");
  EXPECT_EQ(text_of(file), before);

  // A bad project id is refused before any file is touched.
  EXPECT_FALSE(comments::add(root.path(), "../p1", "project", "x"));
  EXPECT_FALSE(comments::load(root.path(), "a/b"));
}

TEST(CommentThread, ABrokenFileReadsEmptyButCommentsThatDoNotReadAreKept) {
  rez::testing::TempDir root;
  const fs::path file = root.path() / "p1" / "comments.json";
  put_comments_file(file, "[");
  auto empty = comments::load(root.path(), "p1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->comments.empty());
  auto over = comments::add(root.path(), "p1", "project", "fresh");
  ASSERT_TRUE(over) << over.error().message;
  EXPECT_TRUE(rez::json::parse(text_of(file)));

  // A comment without `at` fails the document; listing reads it as empty,
  // while a write is refused and the file keeps its comments.
  const std::string held = R"({"comments":[{"id":"cmt_1","target":"project","body":"a","author":"ui"}],"next":1})";
  put_comments_file(file, held);
  auto listed = comments::load(root.path(), "p1");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->comments.empty());
  auto refused = comments::add(root.path(), "p1", "project", "b");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("missing field `at`"), std::string::npos) << refused.error().message;
  EXPECT_EQ(text_of(file), held);
  for (const char* next : {"-1", "2.0"}) {
    put_comments_file(file, std::string(R"({"comments":[],"next":)") + next + "}");
    EXPECT_EQ(comments::load(root.path(), "p1")->next, 0u) << next;
  }
}

// A caller other than the person holds a bounded share of the thread: the
// one past the bound is refused and the file keeps what it had; the person
// still writes, and so does the bounded caller once it withdrew one.
TEST(CommentThread, OneAuthorOtherThanThePersonHoldsABoundedShare) {
  rez::testing::TempDir root;
  const fs::path file = root.path() / "p1" / "comments.json";
  std::string held = R"({"comments":[)";
  for (std::size_t i = 1; i <= comments::kMostCommentsOfOneAuthor; ++i)
    held += std::string(i > 1 ? "," : "") + R"({"id":"cmt_)" + std::to_string(i) +
            R"(","target":"project","body":"b","author":"mcp","at":"2026-01-01T00:00:00Z"})";
  held += "],\"next\":" + std::to_string(comments::kMostCommentsOfOneAuthor) + "}";
  put_comments_file(file, held);

  rez::actor::RequestActor tool{.client = "mcp", .credential = rez::actor::Credential::Person};
  {
    rez::actor::RequestScope scope(&tool);
    auto refused = comments::add(root.path(), "p1", "project", "one more");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "'mcp' holds 1000 comments of this project already: withdraw some first");
    EXPECT_EQ(text_of(file), held);
  }
  rez::actor::RequestActor window{.client = "ui", .credential = rez::actor::Credential::Person};
  {
    rez::actor::RequestScope scope(&window);
    auto by_person = comments::add(root.path(), "p1", "project", "the person's");
    ASSERT_TRUE(by_person) << by_person.error().message;
    EXPECT_EQ(by_person->author, "ui");
  }
  rez::actor::RequestScope scope(&tool);
  ASSERT_TRUE(comments::remove(root.path(), "p1", "cmt_1"));
  auto after = comments::add(root.path(), "p1", "project", "now it fits");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->id, "cmt_1002");
}
