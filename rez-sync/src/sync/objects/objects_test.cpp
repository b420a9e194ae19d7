// Object access against a real repository, and the parsers of git's raw
// output fed the odd inputs git itself would not print.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/testing.hpp"
#include "sync/objects/objects.hpp"

namespace rez::sync::objects {
namespace {

using namespace std::string_literals;

// A throwaway repository for one test. The folder is declared before the call because members are
// built in that order and the call needs its path.
struct Repo {
  testing::TempDir t;
  GitCall call{t.path()};
  Repo() {
    // The branch name is fixed because a test looks up "main", and git's default depends on the
    // machine's configuration.
    EXPECT_TRUE(git::exec_checked(call, {"init", "-q", "--initial-branch=main"}));
    // Git refuses to commit without an identity, and the test machine may have none configured.
    call.set_identity("T", "t@sync.rez.local");
  }
  // Stages everything in the folder and returns the full id of the new commit. The body must
  // differ from what is committed, or git finds nothing to commit.
  std::string commit(const std::string& path, const std::string& body) {
    testing::write_file(t / path, body);
    EXPECT_TRUE(git::exec_checked(call, {"add", "-A"}));
    EXPECT_TRUE(git::exec_checked(call, {"commit", "-q", "-m", "c"}));
    return *git::exec_text(call, {"rev-parse", "HEAD"});
  }
};

TEST(SyncObjects, BlobsTreesAndRevisions) {
  Repo r;
  const auto c1 = r.commit("a.md", "one\n");
  const auto c2 = r.commit("dir/b.json", "{}\n");
  auto t1 = tree_id(r.call, c1), t2 = tree_id(r.call, c2);
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(*commit_id(r.call, "main"), c2);
  auto missing = commit_id(r.call, "nothere");
  ASSERT_FALSE(missing);
  // rev-parse runs with -q and prints no reason, so the message speaks of the exit status alone.
  EXPECT_EQ(missing.error().message, "git exited with status 1");

  auto changes = diff_trees(r.call, *t1, *t2);
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].path, "dir/b.json");
  EXPECT_EQ((*changes)[0].status, 'A');
  // An added file has no old side, which git shows as an id of forty zeros.
  EXPECT_EQ((*changes)[0].old_id, std::string(40, '0'));
  EXPECT_TRUE(diff_trees(r.call, *t2, *t2)->empty());

  auto listing = list_tree(r.call, c2);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->size(), 2u);
  const auto a = listing->at("a.md");
  EXPECT_EQ(a.mode, "100644");

  // The s suffix keeps all three bytes; as a plain C string the literal would end at the NUL.
  auto id = write_blob(r.call, "x\0y"s);
  ASSERT_TRUE(id);
  // The repeated id shows that answers follow the request list and are not merged.
  auto blobs = read_blobs(r.call, {*id, a.id, *id});
  ASSERT_TRUE(blobs) << blobs.error().text();
  EXPECT_EQ(*blobs, (std::vector<std::string>{"x\0y"s, "one\n", "x\0y"s}));
  EXPECT_EQ(*read_blob(r.call, a.id), "one\n");
  EXPECT_TRUE(read_blobs(r.call, {})->empty());
  // One blob of three bytes, one tree and one id that does not exist: only the first has a size,
  // yet all three keep their places.
  auto sizes = blob_sizes(r.call, {*id, *t1, std::string(40, 'f')});
  ASSERT_TRUE(sizes);
  EXPECT_EQ(*sizes, (std::vector<std::optional<std::uint64_t>>{3, std::nullopt, std::nullopt}));
  // git echoes the full id: an abbreviated one, or a tree, is not taken.
  EXPECT_TRUE(read_blobs(r.call, {a.id.substr(0, 10)}).error().message.starts_with("object " + a.id.substr(0, 10) + " is not a blob here ("));
  // Git ran well here; the error comes from parse_batch, which names the command itself.
  EXPECT_EQ(read_blobs(r.call, {*t1}).error().command, "cat-file");

  EXPECT_TRUE(*is_ancestor(r.call, c1, c2));
  EXPECT_FALSE(*is_ancestor(r.call, c2, c1));
  // An unknown revision must come out as an error, not as false.
  auto bad = is_ancestor(r.call, "nothere", c1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().command, "merge-base");
  EXPECT_TRUE(commit_time(r.call, c1).has_value());
  EXPECT_FALSE(commit_time(r.call, "nothere"));
}

// Loads the first commit into a scratch index, adds one file and removes the other in a single
// update, then writes the result as a tree. Only n/b.md should be left in it.
TEST(SyncObjects, ScratchIndexBuildsATree) {
  Repo r;
  const auto c1 = r.commit("a.md", "one\n");
  auto path = temp_index_path(r.call);
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->filename().string().starts_with("rez-merge-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(path->extension(), ".index");
  // Git prints the resolved folder, so the expected path is resolved too in case the temporary
  // folder lies behind a symlink.
  EXPECT_EQ(path->parent_path(), std::filesystem::canonical(r.t / ".git"));
  const GitCall scratch = with_index(r.call, *path);
  // with_index must not have touched the call it copied from.
  EXPECT_TRUE(r.call.env.empty());
  ASSERT_TRUE(git::exec_checked(scratch, {"read-tree", c1}));
  auto blob = write_blob(r.call, "two\n");
  ASSERT_TRUE(update_index(scratch, {IndexUpdate::set("100644", *blob, "n/b.md"), IndexUpdate::remove("a.md")}));
  EXPECT_TRUE(update_index(scratch, {}));
  auto tree = git::exec_text(scratch, {"write-tree"});
  ASSERT_TRUE(tree);
  auto listing = list_tree(r.call, *tree);
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ(listing->at("n/b.md").id, *blob);
  // The repository's own index is untouched.
  EXPECT_EQ(*git::exec_text(r.call, {"ls-files"}), "a.md");
  EXPECT_EQ(index_info_input({IndexUpdate::remove("p")}), "0 " + std::string(40, '0') + "\tp" + "\0"s);
}

TEST(SyncObjects, OddOutputs) {
  // The first header has extra colons and an empty status, read as M. The second has three fields
  // and is dropped together with its path, and the last has no path at all, so two of the four
  // remain.
  const auto raw = parse_raw_diff(":::100644 100644 a b \0p1\0:1 2 3\0skipped\0:100644 100644 c d M\0p2\0:1 2 3 4 A\0"s);
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0].status, 'M');
  EXPECT_EQ(raw[0].old_mode, "100644");
  EXPECT_EQ(raw[1].path, "p2");

  // Only "ok" has a tab and exactly three fields before it. The literal is split after the NUL
  // because "\0" followed by "100644" would be read as the octal escape \010.
  const auto listing = parse_tree_listing("100644 blob x\tok\0no tab\0" "100644 blob x y\tbad\0"s);
  EXPECT_EQ(listing.size(), 1u);

  const std::string id(40, 'a');
  // The first case has bytes after its blob and is still accepted. In the fourth, five bytes are
  // promised and two are left, which counts as an early end, not a bad header.
  struct Case {
    std::string out;
    std::string error;  // empty: accepted
  } cases[] = {
      {id + " blob +2\nab\nextra", ""},
      {id + " blob -2\nab\n", "bad header " + id + " blob -2"},
      {id + " blob\nab\n", "bad header " + id + " blob"},
      {id + " blob 5\nab", "the batch ended early"},
      {"", "the batch ended early"},
      {id + " missing\n", "object " + id + " is not a blob here (" + id + " missing)"},
  };
  for (const auto& c : cases) {
    auto r = parse_batch(c.out, {id});
    EXPECT_EQ(r ? "" : r.error().message, c.error) << c.out;
  }
  EXPECT_EQ(*parse_batch(id + " blob +2\nab\n", {id}), std::vector<std::string>{"ab"});
}

}  // namespace
}  // namespace rez::sync::objects
