/*
 * Pins down how git's output and ref names turn into commits and moves, mostly on strings and
 * hand-made snapshots that need no repository. The last test builds a real repository with a bare
 * remote through the shell, takes a snapshot, adds a commit and compares a second snapshot with
 * the first, so it needs git on the machine. The tests share nothing but the two sample ids and
 * the line builder.
 */
#include "automations/refs/ref_moves.hpp"

#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "base/text/text.hpp"

namespace rez::refs {
namespace {

// The two accepted id lengths, one in lower case and one in upper case, so a reader that takes a
// single length or case fails.
const std::string kSha1(40, 'a');
const std::string kSha256(64, 'B');

// Joins the fields with the 0x1f separator of the git log format. An empty last field still leaves
// its separator, so it counts as a field, while a field left out does not.
std::string line_of(std::vector<std::string> fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "\x1f" : "") + fields[i];
  return out;
}

TEST(RefMoves, CommitLinesAreReadFieldByField) {
  struct Case {
    const char* what;
    std::string line;
    bool read;
  };
  // Each refused row has a single flaw: the first two carry all five fields, the third a good id.
  // The bare 2026 in the accepted rows shows that the date's form is not checked.
  const Case cases[] = {
      {"39 digits", line_of({std::string(39, 'a'), "Ann", "2026-01-01T00:00:00+00:00", "", "s"}), false},
      {"a g among the digits", line_of({std::string(39, 'a') + "g", "Ann", "2026", "", "s"}), false},
      {"only three fields", line_of({kSha1, "Ann", "2026"}), false},
      {"64 digits of either case", line_of({kSha256, "Ann", "2026", "", "s"}), true},
      {"no subject", line_of({kSha1, "Ann", "2026", ""}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_commit_line(c.line).has_value(), c.read) << c.what;

  auto merge = parse_commit_line(line_of({kSha1, "Ann", "2026-01-01T10:00:00+02:00", kSha1 + " " + kSha1, "Merge"}));
  ASSERT_TRUE(merge);
  EXPECT_TRUE(merge->merge);
  EXPECT_EQ(merge->when, "2026-01-01T10:00:00+02:00");
  EXPECT_EQ(merge->subject, "Merge");
  EXPECT_FALSE(parse_commit_line(line_of({kSha1, "Ann", "2026", "", "root"}))->merge) << "a root commit";
  EXPECT_FALSE(parse_commit_line(line_of({kSha1, "Ann", "2026", kSha1, "one"}))->merge);
  // The bytes between the two ids are U+2003 in UTF-8, so a split at ASCII spaces alone would see
  // one parent.
  EXPECT_TRUE(parse_commit_line(line_of({kSha1, "Ann", "2026", kSha1 + "\xE2\x80\x83" + kSha1, "s"}))->merge)
      << "words split at Unicode white space";
  EXPECT_EQ(parse_commit_line(line_of({kSha1, "Ann", "2026", ""}))->subject, "");

  // Clipping counts characters and turns control characters into spaces.
  std::string author61 = std::string(30, 'x') + "\xC3\xA9" + std::string(30, 'y');
  // The author has 61 characters in 62 bytes against a limit of 60: 59 stay (30 + 1 + 28) and the
  // ellipsis makes 60. In the subject the tab and the two-byte U+0085 become one space each. The
  // literal is split before the c because the hexadecimal escape would otherwise take it as a
  // further digit.
  auto clipped = parse_commit_line(line_of({kSha1, author61, "2026", "", "a\tb\xC2\x85" "c"}));
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->author, std::string(30, 'x') + "\xC3\xA9" + std::string(28, 'y') + "\xE2\x80\xA6");
  EXPECT_EQ(text::char_count(clipped->author), 60u);
  EXPECT_EQ(clipped->subject, "a b c");
  // Exactly 60 characters is within the limit, so nothing is cut and no ellipsis is added.
  EXPECT_EQ(parse_commit_line(line_of({kSha1, std::string(60, 'z'), "2026", ""}))->author, std::string(60, 'z'));
  EXPECT_EQ(text::char_count(parse_commit_line(line_of({kSha1, "A", "2026", "", std::string(200, 's')}))->subject),
            140u);
}

TEST(RefMoves, PathsKeepTheirFirstPlace) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  for (const char* p : {"a.txt", "src/b.cpp", "a.txt", "c", "src/b.cpp", "a.txt"})
    if (path_once(p, seen)) kept.push_back(p);
  EXPECT_EQ(kept, (std::vector<std::string>{"a.txt", "src/b.cpp", "c"}));
}

TEST(RefMoves, RefNamesAndMovesBetweenSnapshots) {
  EXPECT_FALSE(parse_ref("refs/remotes/origin/HEAD"));
  EXPECT_FALSE(parse_ref("refs/remotes//x"));
  EXPECT_FALSE(parse_ref("refs/remotes/origin/"));
  EXPECT_FALSE(parse_ref("refs/remotes/origin"));
  EXPECT_FALSE(parse_ref("refs/notes/commits"));
  EXPECT_FALSE(parse_ref("HEAD"));
  // The remote ends at the first slash after the prefix; the later slash belongs to the branch
  // name.
  auto remote = parse_ref("refs/remotes/origin/feature/x");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->kind, RefKind::RemoteBranch);
  EXPECT_EQ(remote->remote, "origin");
  EXPECT_EQ(remote->name, "feature/x");
  EXPECT_EQ(parse_ref("refs/tags/v1.0")->kind, RefKind::Tag);

  const std::string a(40, '1'), b(40, '2');
  Snapshot kept{{"refs/heads/main", a}, {"refs/heads/gone", a}, {"refs/tags/v1", a}};
  EXPECT_FALSE(ref_move("refs/remotes/origin/HEAD", b, kept));
  auto fresh = ref_move("refs/heads/new", b, kept);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->before) << "a new branch has no before";
  EXPECT_FALSE(fresh->remote);
  auto moved = ref_move("refs/remotes/up/main", b, Snapshot{{"refs/remotes/up/main", a}});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->remote, std::optional<std::string>("up"));
  EXPECT_EQ(moved->name, "main");
  EXPECT_EQ(moved->before, std::optional<std::string>(a));
  EXPECT_EQ(moved->after, b);

  // Against the kept snapshot main goes from a to b and new appears, while v1 stays and gone is
  // missing.
  Snapshot now{{"refs/heads/main", b}, {"refs/heads/new", a}, {"refs/tags/v1", a}};
  auto moves = changes(kept, now);
  ASSERT_EQ(moves.size(), 2u) << "the unmoved tag and the gone branch give none";
  EXPECT_EQ(moves[0].ref, "refs/heads/main");
  EXPECT_EQ(moves[0].before, std::optional<std::string>(a));
  EXPECT_EQ(moves[1].ref, "refs/heads/new");
}

TEST(RefMoves, AutomationBranches) {
  EXPECT_TRUE(is_automation_branch("agent/au-0a1b2c3d"));
  EXPECT_TRUE(is_automation_branch("agent/au-ABCDEF12"));
  EXPECT_FALSE(is_automation_branch("agent/au-0a1b2c3d4")) << "a ninth character";
  EXPECT_FALSE(is_automation_branch("agent/au-0a1b2c3g")) << "a letter beyond f";
  EXPECT_FALSE(is_automation_branch("agent/auto-0a1b2c3"));
}

// A real repository with a bare remote: its branches, remote-tracking
// branches, tags (an annotated one by the commit it tags) and no remote HEAD.
TEST(RefMoves, SnapshotOfARealRepository) {
  testing::TempDir d;
  const std::string repo = "'" + (d / "work").string() + "'", bare = "'" + (d / "bare.git").string() + "'";
  // The identity is given on the command line because commits and annotated tags need one, and the
  // machine may have none configured.
  const std::string g = "git -C " + repo + " -c user.name=t -c user.email=t@t ";
  // Chained with &&, so the first failing step gives the exit code. set-head creates
  // refs/remotes/origin/HEAD and update-ref a ref under refs/notes; both exist so that the
  // snapshot can be seen to leave them out.
  auto r = testing::run_shell("git init -q --bare -b main " + bare + " && git init -q -b main " + repo + " && " + g +
                              "commit -q --allow-empty -m one && " + g + "tag light && " + g +
                              "tag -a -m 'the release' v1 && " + g + "remote add origin " + bare + " && " + g +
                              "push -q origin main && " + g + "fetch -q origin && " + g +
                              "remote set-head origin main && " + g + "branch feature/x && " + g +
                              "update-ref refs/notes/x HEAD");
  ASSERT_EQ(r.code, 0) << r.err;
  // The cut to 40 characters drops the newline that rev-parse prints.
  const std::string head = testing::run_shell("git -C " + repo + " rev-parse HEAD").out.substr(0, 40);

  auto snap = snapshot(d / "work");
  ASSERT_TRUE(snap) << snap.error().message;
  std::vector<std::string> names;
  for (const auto& [name, sha] : *snap) {
    names.push_back(name);
    // The annotated tag v1 is an object with an id of its own, so equality here shows that the tag
    // was followed to its commit.
    EXPECT_EQ(sha, head) << name << ": every ref names the one commit, the annotated tag included";
  }
  EXPECT_EQ(names, (std::vector<std::string>{"refs/heads/feature/x", "refs/heads/main", "refs/remotes/origin/main",
                                             "refs/tags/light", "refs/tags/v1"}));

  // A commit on main moves main alone.
  ASSERT_EQ(testing::run_shell(g + "commit -q --allow-empty -m two").code, 0);
  auto later = snapshot(d / "work");
  ASSERT_TRUE(later);
  // feature/x stays on the first commit, and origin/main does too because nothing was pushed.
  auto moves = changes(*snap, *later);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].name, "main");
  EXPECT_EQ(moves[0].before, std::optional<std::string>(head));

  // A folder that does not exist must be an error with a message, not an empty snapshot, which
  // would look like a repository without refs.
  auto missing = snapshot(d / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().message.empty());
}

}  // namespace
}  // namespace rez::refs
