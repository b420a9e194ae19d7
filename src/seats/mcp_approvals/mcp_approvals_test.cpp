/*
 * Runs the approval store and the folder walk against real files in temporary directories. An
 * entry's state comes from comparing a digest of its JSON with the one recorded for the same file
 * and name, so the tests alter the entry, the name or the file and look at the state that follows.
 * Others damage the store, put unsuitable files in the walk's way, and answer with an outdated
 * digest. The tests share one store file, so the fixture deletes it around each of them.
 */
#include "seats/mcp_approvals/mcp_approvals.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace rez::mcp_approvals {
namespace {

// A parse failure is recorded together with the text, and a default Value is returned so that the
// test can go on without dereferencing an empty result.
json::Value parse_mcp_approvals(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Every test starts from no store (the test main's home is the process's).
class McpApprovals : public ::testing::Test {
 protected:
  // Removing a file that does not exist is not an error, so this also works before the first store
  // is written.
  void SetUp() override { std::filesystem::remove(store_path()); }
  void TearDown() override { std::filesystem::remove(store_path()); }
};

TEST_F(McpApprovals, DigestIgnoresKeyOrderAtEveryLevel) {
  const auto a = parse_mcp_approvals(R"({"command":"sh","env":{"B":"2","A":"1"},"args":["x",{"z":1,"y":2}]})");
  const auto b = parse_mcp_approvals(R"({"args":["x",{"y":2,"z":1}],"env":{"A":"1","B":"2"},"command":"sh"})");
  EXPECT_EQ(digest(a), digest(b));
  EXPECT_EQ(digest(a).size(), 64u);
  // Array order and values count.
  EXPECT_NE(digest(a), digest(parse_mcp_approvals(R"({"command":"sh","env":{"B":"2","A":"1"},"args":[{"z":1,"y":2},"x"]})")));
  EXPECT_NE(digest(a), digest(parse_mcp_approvals(R"({"command":"sh","env":{"B":"2","A":"1"},"args":["x",{"z":1,"y":3}]})")));
  // The digest of {} is SHA-256 of "{}".
  EXPECT_EQ(digest(json::Object{}), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST_F(McpApprovals, NewApprovedChangedAndForgotten) {
  rez::testing::TempDir dir;
  const auto file = dir / ".mcp.json";
  const auto entry = parse_mcp_approvals(R"({"command":"sh"})");
  EXPECT_EQ(state_of(file, "a", entry), State::New);
  // An assertion, because the find() below is dereferenced and needs the record to exist.
  ASSERT_TRUE(record(file, "a", digest(entry), "person"));
  EXPECT_EQ(state_of(file, "a", entry), State::Approved);
  EXPECT_EQ(find(file, "a")->by, "person");
  // Another name of the same file, and the same name of another file, are not approved.
  EXPECT_EQ(state_of(file, "b", entry), State::New);
  // The folder "sub" is not created, so a path that does not exist must also give New.
  EXPECT_EQ(state_of(dir / "sub" / ".mcp.json", "a", entry), State::New);
  // A path through a link is the same file.
  std::filesystem::create_directory_symlink(dir.path(), dir / "via");
  EXPECT_EQ(state_of(dir / "via" / ".mcp.json", "a", entry), State::Approved);
  // File and name still match the record but the added args alter the digest, hence Changed and
  // not New.
  EXPECT_EQ(state_of(file, "a", parse_mcp_approvals(R"({"command":"sh","args":["-c","x"]})")), State::Changed);
  ASSERT_TRUE(forget(file, "a"));
  EXPECT_EQ(state_of(file, "a", entry), State::New);

  struct stat st {};
  ASSERT_EQ(::stat(store_path().c_str(), &st), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(McpApprovals, AStoreThatDoesNotParseIsNeverOverwritten) {
  rez::testing::TempDir dir;
  std::filesystem::create_directories(store_path().parent_path());
  rez::testing::write_file(store_path(), "{not json");
  ::chmod(store_path().c_str(), 0600);
  const auto entry = parse_mcp_approvals(R"({"command":"sh"})");
  // With an unreadable store nothing counts as approved, so the state falls back to New.
  EXPECT_EQ(state_of(dir / ".mcp.json", "a", entry), State::New);
  auto st = record(dir / ".mcp.json", "a", digest(entry), "person");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("it is not overwritten"), std::string::npos) << st.error().message;
  EXPECT_EQ(rez::testing::read_file(store_path()), "{not json");
}

TEST_F(McpApprovals, WalkStopsAfterTheRepositoryRootAndReadsOnlyPlainFiles) {
  rez::testing::TempDir dir;
  const auto repo = dir / "repo";
  const auto deep = repo / "a" / "b";
  std::filesystem::create_directories(deep);
  std::filesystem::create_directories(repo / ".git");
  // Lies one level above the folder holding .git, so a walk that climbed too far would return
  // "above" as well.
  rez::testing::write_file(dir / ".mcp.json", R"({"mcpServers":{"above":{}}})");
  rez::testing::write_file(repo / ".mcp.json", R"({"mcpServers":{"r1":{"command":"sh"},"r0":{}}})");
  // A malformed file on the way up must be passed over without ending the walk.
  rez::testing::write_file(repo / "a" / ".mcp.json", "not json");
  ASSERT_EQ(::mkfifo((deep / ".mcp.json").c_str(), 0600), 0);  // must not block the walk

  auto files = walk(deep);
  // Of four candidates, the pipe in b, the malformed file in a and the file above the root drop
  // out, which leaves the one in repo.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, repo / ".mcp.json");
  ASSERT_EQ(files[0].servers.size(), 2u);
  // r1 is written before r0, so this holds only if members keep the order of the document and are
  // not sorted.
  EXPECT_EQ(files[0].servers.members()[0].first, "r1");

  // Outside a repository only the folder itself is looked at.
  rez::testing::TempDir loose;
  std::filesystem::create_directories(loose / "x");
  rez::testing::write_file(loose / ".mcp.json", R"({"mcpServers":{"p":{}}})");
  EXPECT_TRUE(walk(loose / "x").empty());
  EXPECT_EQ(walk(loose.path()).size(), 1u);

  // A link in the file's place, or a file over 1 MiB, is not read.
  std::filesystem::remove(repo / ".mcp.json");
  // The link's target is a valid file, so an empty result can come only from the link itself.
  std::filesystem::create_symlink(dir / ".mcp.json", repo / ".mcp.json");
  EXPECT_TRUE(walk(repo).empty());
  std::filesystem::remove(repo / ".mcp.json");
  // The padding alone is 1,048,576 bytes and the JSON around it takes the file past the limit. The
  // text is valid, so size is the only ground for skipping it.
  rez::testing::write_file(repo / ".mcp.json", R"({"mcpServers":{"big":{}},"pad":")" + std::string(1 << 20, 'x') + "\"}");
  EXPECT_TRUE(walk(repo).empty());
}

TEST_F(McpApprovals, AnswerChecksTheDigestShown) {
  rez::testing::TempDir dir;
  std::filesystem::create_directories(dir / ".git");
  rez::testing::write_file(dir / ".mcp.json", R"({"mcpServers":{"a":{"command":"sh"},"b":{"command":"true"}}})");
  auto shown = rows({dir.path(), dir.path()});
  ASSERT_EQ(shown.size(), 2u);  // one file met twice is listed once
  EXPECT_EQ(shown[0].state, State::New);
  // Kept as the digest of the first definition, to be sent again once the file has been rewritten.
  const std::string d = shown[0].digest;

  auto ok = answer({dir.path()}, shown[0].file, "a", d, true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->state, State::Approved);
  EXPECT_EQ(rows({dir.path()})[0].state, State::Approved);

  rez::testing::write_file(dir / ".mcp.json", R"({"mcpServers":{"a":{"command":"evil"},"b":{"command":"true"}}})");
  EXPECT_EQ(rows({dir.path()})[0].state, State::Changed);
  // The digest sent no longer matches the file, so an approval cannot land on a definition the
  // person did not see.
  auto stale = answer({dir.path()}, shown[0].file, "a", d, true);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().status, 409);
  EXPECT_EQ(stale.error().error, shown[0].file + ": 'a' changed since it was shown; look at it again");
  // A name that is not in the file gives 404, distinct from the 409 for an outdated digest.
  auto missing = answer({dir.path()}, shown[0].file, "zz", d, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
}

}  // namespace
}  // namespace rez::mcp_approvals
