// What a ref move brought, read from a real repository: new branches,
// fast-forwards, merges, rewrites, a collected old tip, tags, and payloads
// cut to fit.
#include "automations/refs/details.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::refs {
namespace {

// Drives the real git command line in a temporary repository and checks the details and payloads
// read back from it. The pattern is a snapshot `kept`, some git commands, a snapshot `now`, then
// `move_of` to pick one ref's move between the two. The steps of the first test build on one
// another's history, so they cannot be reordered or taken out singly. The payload size checks use
// hand-made details instead, as only the list lengths matter there.
struct Repo {
  testing::TempDir d;
  // The blank and the apostrophe in the name check that paths survive both the shell and the git
  // calls.
  std::filesystem::path path = d / "it's a repo";
  std::string g;
  Repo() {
    std::filesystem::create_directories(path);
    // Ends in a blank so that arguments can be appended; after `&&` a caller has to repeat `g`.
    // The fixed name is the "Ann" expected in the tag payloads.
    g = "git -C \"" + path.string() + "\" -c user.name=Ann -c user.email=a@a ";
    run("init -q -b main && " + g + "commit -q --allow-empty -m root");
  }
  void run(const std::string& rest) {
    auto r = testing::run_shell(g + rest);
    // A fatal assertion returns from this helper only; the calling test goes on.
    ASSERT_EQ(r.code, 0) << rest << ": " << r.err;
  }
  std::string head(const std::string& rev = "HEAD") {
    // Keeps the 40 digits of a SHA-1 id and drops the newline.
    return testing::run_shell(g + "rev-parse " + rev).out.substr(0, 40);
  }
  void commit_file(const std::string& file, const std::string& msg) {
    // The message is also the file's content, so a new message for the same file always gives git
    // something to commit. It is put in single quotes below and must not contain one.
    testing::write_file(path / file, msg + "\n");
    run("add -A && " + g + "commit -q -m '" + msg + "'");
  }
  Snapshot snap() { return snapshot(path).value(); }
};

RefMove move_of(const Snapshot& kept, const Snapshot& now, const std::string& ref) {
  for (auto& m : changes(kept, now))
    if (m.ref == ref) return m;
  // Marks the test as failed without stopping it; the caller then works on an empty move.
  ADD_FAILURE() << "no move of " << ref;
  return {};
}

// Collects the subjects, which a test knows in advance, whereas commit ids change with the time of
// the run.
std::vector<std::string> shas_of(const MoveDetails& d) {
  std::vector<std::string> out;
  for (const auto& c : d.commits) out.push_back(c.subject);
  return out;
}

TEST(RefDetails, NewBranchesForwardsMergesAndRewrites) {
  Repo r;
  r.commit_file("a.txt", "one");
  Snapshot kept = r.snap();

  // A branch made at main's tip: new, no commits of its own, from main.
  r.run("branch side");
  Snapshot now = r.snap();
  MoveDetails side = move_details(r.path, move_of(kept, now, "refs/heads/side"), now);
  EXPECT_TRUE(side.created);
  // main already reaches every commit of side, so nothing is left in the range.
  EXPECT_EQ(side.commit_count, 0u);
  ASSERT_TRUE(side.merged_from);
  EXPECT_EQ((*side.merged_from)[0].ref, std::optional<std::string>("refs/heads/main"));
  // The streamed `notes[0]` is evaluated only when the expectation fails, so an empty list is not
  // indexed.
  EXPECT_TRUE(side.notes.empty()) << side.notes[0];

  // Two commits on feature, main fast-forwarded onto it.
  kept = now;
  r.run("checkout -q -b feature");
  r.commit_file("b.txt", "two");
  r.commit_file("b.txt", "three");
  r.run("checkout -q main && " + r.g + "merge -q --ff-only feature");
  now = r.snap();
  // main moves from "one" to "three". Both commits count although feature holds them too, because
  // a fast-forward excludes the old tip alone.
  MoveDetails ff = move_details(r.path, move_of(kept, now, "refs/heads/main"), now);
  EXPECT_FALSE(ff.rewritten);
  EXPECT_FALSE(ff.created);
  EXPECT_EQ(ff.commit_count, 2u);
  EXPECT_EQ(shas_of(ff), (std::vector<std::string>{"three", "two"})) << "newest first";
  EXPECT_EQ(ff.files, std::vector<std::string>{"b.txt"}) << "each path once";
  ASSERT_TRUE(ff.merged_from);
  // feature sits at the very commit main moved to; side stayed at "one" and does not match.
  EXPECT_EQ((*ff.merged_from)[0].ref, std::optional<std::string>("refs/heads/feature"));

  // A merge commit of feature into main; then feature goes away.
  kept = r.snap();
  r.run("checkout -q feature");
  r.commit_file("c.txt", "four");
  // Kept aside because this tip becomes the second parent of the merge below.
  const std::string four = r.head();
  r.run("checkout -q main");
  r.commit_file("d.txt", "five");
  r.run("merge -q --no-ff -m merged feature");
  now = r.snap();
  const RefMove main_move = move_of(kept, now, "refs/heads/main");
  MoveDetails merge = move_details(r.path, main_move, now);
  ASSERT_TRUE(merge.merged_from);
  ASSERT_EQ(merge.merged_from->size(), 1u);
  EXPECT_EQ((*merge.merged_from)[0].ref, std::optional<std::string>("refs/heads/feature"));
  EXPECT_EQ((*merge.merged_from)[0].sha, four);
  // "merged", "five" and "four": all that the new tip reaches and the old main, at "three", did
  // not.
  EXPECT_EQ(merge.commit_count, 3u);
  EXPECT_TRUE(merge.commits.front().merge);
  // The commits stay reachable through main, so the source's id can still be read while no ref
  // names it.
  r.run("branch -q -D feature side");
  now = r.snap();
  MoveDetails orphan = move_details(r.path, main_move, now);
  EXPECT_EQ((*orphan.merged_from)[0].ref, std::nullopt) << "no ref holds the merged parent any more";

  // Uses the details read while feature still existed, so the source carries its ref.
  const json::Value p = push_payload("merge", main_move, merge, "p1");
  EXPECT_EQ(json::write(*p.find("remote")), R"("local")");
  EXPECT_EQ(json::write(*p.find("mergedFrom")), R"([{"ref":"refs/heads/feature","sha":")" + four + R"("}])");
  EXPECT_EQ(json::write(*p.find("project")), R"("p1")");
  EXPECT_EQ(p.find("notes"), nullptr);
  EXPECT_EQ(p.find("filesUnknown"), nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.as_object()) keys.push_back(k);
  // Pins the order of the keys as well as their presence; a new key in `push_payload` has to be
  // added here.
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "ref", "branch", "remote", "before", "after", "created",
                                            "rewritten", "commits", "commitCount", "commitsTruncated", "files",
                                            "fileCount", "filesTruncated", "mergedFrom", "project"}));

  // An amend rewrites main: only the new tip's own commit is listed.
  r.commit_file("e.txt", "six");
  kept = r.snap();
  r.run("commit -q --amend -m amended");
  now = r.snap();
  MoveDetails amend = move_details(r.path, move_of(kept, now, "refs/heads/main"), now);
  EXPECT_TRUE(amend.rewritten);
  // The amended commit keeps its parent, which the old tip also reaches, so the older history
  // stays out.
  EXPECT_EQ(shas_of(amend), std::vector<std::string>{"amended"});
  EXPECT_FALSE(amend.merged_from) << "a rewrite with one parent names no source";

  // An old tip that is not in the repository at all: a rewrite, read as a
  // new ref.
  RefMove gone = move_of(kept, now, "refs/heads/main");
  // A well-formed id that names no object makes git complain on stderr, which leads to the
  // unusable-tip branch. That sets `rewritten` but adds no note.
  gone.before = std::string(40, 'e');
  MoveDetails lost = move_details(r.path, gone, now);
  EXPECT_TRUE(lost.rewritten);
  EXPECT_TRUE(lost.notes.empty()) << lost.notes[0];
}

TEST(RefDetails, TagsAndPayloadsThatFit) {
  Repo r;
  r.commit_file("a.txt", "tagged subject");
  const std::string head = r.head();
  Snapshot kept = r.snap();
  // One lightweight and one annotated tag on the same commit, to compare how each is read.
  r.run("tag light && " + r.g + "tag -a -m 'the release' v1");
  Snapshot now = r.snap();
  const json::Value light = tag_payload(move_of(kept, now, "refs/tags/light"), r.path, std::nullopt);
  // The whole text is compared: the message is null for a lightweight tag, and without a project
  // the key is missing.
  EXPECT_EQ(json::write(light), R"({"event":"tag","ref":"refs/tags/light","tag":"light","commit":")" + head +
                                    R"(","annotated":false,"message":null,"author":"Ann","subject":"tagged subject"})");
  const json::Value v1 = tag_payload(move_of(kept, now, "refs/tags/v1"), r.path, "p1");
  EXPECT_EQ(json::write(*v1.find("commit")), "\"" + head + "\"") << "the tagged commit, not the tag object";
  EXPECT_EQ(json::write(*v1.find("annotated")), "true");
  EXPECT_EQ(json::write(*v1.find("message")), R"("the release")");
  EXPECT_EQ(json::write(*v1.find("project")), R"("p1")");

  // 300 long paths and many commits: files first, halved, then commits.
  MoveDetails many;
  many.commit_count = 50;
  for (int i = 0; i < 50; ++i)
    many.commits.push_back({std::string(40, 'a'), "Ann", "2027", std::string(130, 's'), false});
  // The control character at the end of each path must come out as a blank.
  for (int i = 0; i < 300; ++i) many.files.push_back(std::to_string(i) + "/" + std::string(150, 'p') + "\x01");
  RefMove m{"refs/heads/main", "main", std::nullopt, RefKind::Branch, head, std::nullopt};
  // The lists start near 31 KB of files and 11 KB of commits. Halving files to 100, commits to 25
  // and files to 50 brings the text to about 14 KB, under the limit after three passes.
  const json::Value fitted = push_payload("push", m, many, std::nullopt);
  EXPECT_LE(json::write(fitted).size(), kPayloadBytes);
  EXPECT_EQ(json::write(*fitted.find("fileCount")), "300");
  EXPECT_EQ(json::write(*fitted.find("filesTruncated")), "true");
  const auto& files = fitted.find("files")->as_array();
  EXPECT_GE(files.size(), 20u);
  EXPECT_LT(files.size(), 200u);
  EXPECT_FALSE(files[0].as_string().ends_with("\x01")) << "control characters are blanks";
  EXPECT_EQ(json::write(*fitted.find("commitCount")), "50");

  // Untruncated: 200 paths, each cut to 200 characters.
  MoveDetails few;
  // One path more than the 200 sent, and a first path longer than the 200 characters allowed.
  for (int i = 0; i < 201; ++i) few.files.push_back(i == 0 ? std::string(250, 'x') : std::to_string(i));
  const json::Value small = push_payload("push", m, few, std::nullopt);
  EXPECT_EQ(small.find("files")->as_array().size(), 200u);
  // The ellipsis counts towards the limit: 199 characters and the mark make 200.
  EXPECT_EQ(small.find("files")->as_array()[0].as_string(), std::string(199, 'x') + "\u2026");
  // Set by the cap of 200 alone, as this payload is too small for `fit_payload` to cut.
  EXPECT_EQ(json::write(*small.find("filesTruncated")), "true");
  few.files_known = false;
  few.notes = {"the changed files could not be read: boom"};
  const json::Value unknown = push_payload("push", m, few, std::nullopt);
  EXPECT_EQ(json::write(*unknown.find("filesUnknown")), "true");
  EXPECT_EQ(json::write(*unknown.find("notes")), R"(["the changed files could not be read: boom"])");
}

}  // namespace
}  // namespace rez::refs
