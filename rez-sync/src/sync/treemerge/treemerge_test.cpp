/*
 * Runs the tree merge against real repositories built with the git command line, and checks the
 * resulting trees and conflicts. Fork turns three callbacks into a base commit and one commit per
 * side, then runs merge_base_tree and merge_trees in the order a caller needs; its helpers read
 * files back out of the merged tree. The criss-cross test builds its history by hand, since Fork
 * produces a single merge base. The last test covers the text functions alone and needs no
 * repository.
 */
#include "sync/treemerge/treemerge.hpp"

#include <gtest/gtest.h>

#include "sync/objects/objects.hpp"
#include "sync/treemerge/test_repo.hpp"

namespace rez::sync::treemerge {
namespace {

using merge::Conflict;
using merge::ConflictKind;
using merge::Side;
using sync::testing_repo::TestRepo;

// The id and kind are fixed, so two versions differ only in title, status and stamp, and a clash
// can be pinned to one field.
std::string task_treemerge(const std::string& title, const std::string& status, const std::string& hlc) {
  return "---\nid: t1\nkind: task\ntitle: " + title + "\nstatus: " + status + "\nhlc: " + hlc + "\n---\n";
}

// A base commit, then "theirs" on a branch and "ours" on main.
struct Fork {
  TestRepo repo;
  // Commit ids, not tree ids: merge_base_tree needs the history, and merge_trees is given the same
  // values.
  std::string ours, theirs;
  template <class Base, class Ours, class Theirs>
  Fork(Base base, Ours o, Theirs t) {
    // The callbacks are passed as base, ours, theirs, but theirs is committed first. Going back to
    // main restores the base files before ours' changes are written, and leaves ours checked out
    // at the end.
    base(repo);
    repo.commit("base");
    repo.sh("git checkout -q -b theirs");
    t(repo);
    theirs = repo.commit("theirs");
    repo.sh("git checkout -q main");
    o(repo);
    ours = repo.commit("ours");
  }
  TreeMergeResult merge(merge::MergeOptions options = {}) {
    auto base = merge_base_tree(repo.call(), ours, theirs, options);
    EXPECT_TRUE(base);
    auto r = merge_trees(repo.call(), *base, ours, theirs, options);
    EXPECT_TRUE(r) << r.error().text();
    return *r;
  }
  objects::TreeListing listing(const std::string& tree) { return *objects::list_tree(repo.call(), tree); }
  std::string content(const std::string& tree, const std::string& path) {
    return *objects::read_blob(repo.call(), listing(tree).at(path).id);
  }
};

TEST(TreeMerge, PathByPathOutcomes) {
  // B sorts after A, so the side stamped B, which is theirs throughout, wins a clashing field.
  const std::string A = "1735787044000-0001-aaaaaaaa", B = "1735787045000-0001-bbbbbbbb";
  Fork f(
      [&](TestRepo& r) {
        r.write("same.md", "x\n");
        r.write("ours-deletes.md", "keep\n");
        r.write("theirs-deletes-ours-edits.md", task_treemerge("t", "open", A));
        r.write("ours-deletes-theirs-edits.md", "v1\n");
        r.write("tasks/t1.md", task_treemerge("Title", "open", A));
        r.write("tool.sh", "#!/bin/sh\necho 1\n");
        r.write("link", "target\n");
        // The byte ff cannot occur in UTF-8, which sends this file down the whole-file route.
        r.write("bin.dat", "\xff\x01");
      },
      [&](TestRepo& r) {
        // Added alike on both sides, so mode and id match and no conflict is expected; the next
        // file differs and has no base.
        r.write("both-add.md", "same\n");
        r.write("both-add-differ.md", "ours text\n");
        r.remove("ours-deletes.md");
        r.write("theirs-deletes-ours-edits.md", task_treemerge("t", "doing", A));
        r.remove("ours-deletes-theirs-edits.md");
        r.write("tasks/t1.md", task_treemerge("Ours title", "open", A));
        r.write("tool.sh", "#!/bin/sh\necho 2\n");
        r.write("link", "ours\n");
        r.write("bin.dat", "\xff\x02");
      },
      [&](TestRepo& r) {
        r.write("both-add.md", "same\n");
        r.write("both-add-differ.md", "theirs text\n");
        r.remove("theirs-deletes-ours-edits.md");
        // A stamped record, so the delete/edit conflict has an hlc to pick up.
        r.write("ours-deletes-theirs-edits.md", task_treemerge("t", "v2", B));
        r.write("tasks/t1.md", task_treemerge("Theirs title", "open", B));
        r.write("tool.sh", "#!/bin/sh\necho 3\n");
        // Changes the mode as well as the text, to show that theirs' whole entry is taken when its
        // text wins.
        r.sh("chmod +x tool.sh");
        // The regular file has to go first, as ln -s does not replace an existing one.
        r.remove("link");
        r.sh("ln -s elsewhere link");
        r.write("bin.dat", "\xff\x03");
      });
  // Recorded before the merge and compared at the end, to show that HEAD, the index and the
  // working files stay as they were.
  const auto before = f.repo.sh("git rev-parse HEAD; git status --porcelain");
  const auto m = f.merge();
  const auto l = f.listing(m.tree);

  EXPECT_EQ(l.count("ours-deletes.md"), 0u);
  EXPECT_EQ(f.content(m.tree, "same.md"), "x\n");
  EXPECT_EQ(f.content(m.tree, "both-add.md"), "same\n");
  EXPECT_EQ(f.content(m.tree, "theirs-deletes-ours-edits.md"), task_treemerge("t", "doing", A));
  EXPECT_EQ(f.content(m.tree, "ours-deletes-theirs-edits.md"), task_treemerge("t", "v2", B));
  // The later stamp wins the clashing field.
  EXPECT_NE(f.content(m.tree, "tasks/t1.md").find("title: Theirs title"), std::string::npos);
  // Theirs won the clashing line of a plain file: its entry, mode and all.
  EXPECT_EQ(l.at("tool.sh").mode, "100755");
  EXPECT_EQ(l.at("link").mode, "120000");
  EXPECT_EQ(f.content(m.tree, "bin.dat"), "\xff\x03");  // lossy texts: theirs sorts later

  // emplace keeps the first conflict of a path if there are several.
  std::map<std::string, Conflict> by_path;
  for (const auto& c : m.conflicts) by_path.emplace(c.path, c);
  const auto& de_ours = by_path.at("theirs-deletes-ours-edits.md");
  EXPECT_EQ(de_ours.kind, ConflictKind::DeleteEdit);
  EXPECT_EQ(de_ours.kept, Side::Ours);
  EXPECT_EQ(de_ours.ours_hlc, A);
  // Theirs deleted the file, so it has no stamp to report.
  EXPECT_EQ(de_ours.theirs_hlc, std::nullopt);
  const auto& de_theirs = by_path.at("ours-deletes-theirs-edits.md");
  EXPECT_EQ(de_theirs.kept, Side::Theirs);
  EXPECT_EQ(de_theirs.theirs_hlc, B);
  EXPECT_EQ(by_path.at("tasks/t1.md").kind, ConflictKind::Field);
  EXPECT_EQ(by_path.at("tasks/t1.md").field, "title");
  EXPECT_EQ(by_path.at("link").kind, ConflictKind::Parse);
  EXPECT_EQ(by_path.at("link").kept, Side::Theirs);
  EXPECT_EQ(by_path.at("bin.dat").kind, ConflictKind::Body);
  EXPECT_EQ(by_path.at("bin.dat").kept, Side::Theirs);
  EXPECT_EQ(by_path.count("same.md") + by_path.count("both-add.md") + by_path.count("ours-deletes.md"), 0u);
  // Conflicts come in path order.
  for (std::size_t i = 1; i < m.conflicts.size(); ++i) EXPECT_LE(m.conflicts[i - 1].path, m.conflicts[i].path);

  // Nothing outside the object store moved.
  EXPECT_EQ(f.repo.sh("git rev-parse HEAD; git status --porcelain"), before);
  // The pipeline's exit code is that of wc, so a grep without matches does not fail the command.
  EXPECT_EQ(f.repo.sh("ls .git | grep rez-merge | wc -l"), "0");
}

TEST(TreeMerge, TimesDecideBinaryFilesAndNoUpdatesKeepTheTreeArgument) {
  Fork f([](TestRepo& r) { r.write("bin.dat", "\xff\x01"); }, [](TestRepo& r) { r.write("bin.dat", "\xff\x09"); },
         [](TestRepo& r) { r.write("bin.dat", "\xff\x02"); });
  merge::MergeOptions later_ours;
  // 20 is later than 10, so ours' entry is chosen; it equals what is already there and gives no
  // update.
  later_ours.ours_time = 20;
  later_ours.theirs_time = 10;
  const auto m = f.merge(later_ours);
  EXPECT_EQ(m.tree, f.ours);  // ours won whole: no update, the argument as given
  ASSERT_EQ(m.conflicts.size(), 1u);
  EXPECT_EQ(m.conflicts[0].kept, Side::Ours);
}

TEST(TreeMerge, FilesInTheWayOfFolders) {
  Fork f([](TestRepo& r) { r.write("base.md", "b\n"); },
         [](TestRepo& r) {
           // Ours takes both the clashing name and the first fallback. notes/a.md cannot stay
           // below the file notes, and notes~dir is taken, so one more tilde gives
           // notes~dir~/a.md.
           r.write("notes", "a file\n");
           r.write("notes~dir", "also a file\n");
         },
         [](TestRepo& r) { r.write("notes/a.md", "in a folder\n"); });
  const auto m = f.merge();
  const auto l = f.listing(m.tree);
  EXPECT_EQ(l.count("notes"), 1u);
  EXPECT_EQ(l.count("notes~dir"), 1u);
  EXPECT_EQ(l.count("notes~dir~/a.md"), 1u);
  EXPECT_EQ(l.count("notes/a.md"), 0u);
  ASSERT_EQ(m.conflicts.size(), 1u);
  EXPECT_EQ(m.conflicts[0].kind, ConflictKind::IdCollision);
  EXPECT_EQ(m.conflicts[0].path, "notes");
}

TEST(TreeMerge, SeveralMergeBasesFoldIntoAVirtualBase) {
  // Criss-cross: two branches that each merged the other's first commit.
  TestRepo repo;
  // Each branch changes its own file, so the merges below run without conflicts.
  repo.write("a.md", "0\n");
  repo.write("b.md", "0\n");
  repo.commit("root");
  repo.sh("git checkout -q -b other");
  repo.write("b.md", "other\n");
  const auto o1 = repo.commit("o1");
  repo.sh("git checkout -q main");
  repo.write("a.md", "main\n");
  const auto m1 = repo.commit("m1");
  repo.sh("git merge -q --no-edit " + o1);
  const auto m2 = repo.rev("HEAD");
  repo.sh("git checkout -q other && git merge -q --no-edit " + m1);
  const auto o2 = repo.rev("HEAD");
  // Confirms the setup: m1 and o1 are both parents of m2 and of o2, and neither is an ancestor of
  // the other.
  ASSERT_EQ(repo.sh("git merge-base --all " + m2 + " " + o2 + " | wc -l"), "2");

  auto base = merge_base_tree(repo.call(), m2, o2, {});
  ASSERT_TRUE(base && *base);
  const auto l = *objects::list_tree(repo.call(), **base);
  // The virtual base holds both bases' changes.
  EXPECT_EQ(*objects::read_blob(repo.call(), l.at("a.md").id), "main\n");
  EXPECT_EQ(*objects::read_blob(repo.call(), l.at("b.md").id), "other\n");
  // Lists every object in the store, because no branch points to the virtual commit and a plain
  // log would miss it.
  EXPECT_NE(repo.sh("git cat-file --batch-all-objects --batch-check | grep commit | cut -d' ' -f1 | "
                    "xargs -n1 git log -1 --format='%an <%ae> %s' | grep 'virtual base'"),
            "");
  // At the deepest level only the first base counts.
  auto shallow = merge_base_tree(repo.call(), m2, o2, {}, 6);
  // Depth 6 takes the first base's tree alone, which lacks the other base's change, so the ids
  // differ.
  ASSERT_TRUE(shallow && *shallow);
  EXPECT_NE(**shallow, **base);

  // Unrelated histories share no base.
  repo.sh("git checkout -q --orphan lone && git rm -rfq . && echo x > x.md && git add x.md && git commit -qm lone");
  auto none = merge_base_tree(repo.call(), m2, repo.rev("lone"), {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

TEST(TreeMerge, JsonLinesAndStamps) {
  // The first line is shared. The tails hold stamps 3, 1, a blank line and 2; theirs' 3 is a
  // repeat once its carriage return is gone. The blank has no key and sorts first, then 1, 2, 3.
  EXPECT_EQ(merge_jsonl("{\"a\":1}\n{\"hlc\":\"3\"}\n{\"hlc\":\"1\"}\n\n", "{\"a\":1}\n{\"hlc\":\"2\"}\n{\"hlc\":\"3\"}\r\n"),
            "{\"a\":1}\n\n{\"hlc\":\"1\"}\n{\"hlc\":\"2\"}\n{\"hlc\":\"3\"}\n");
  EXPECT_EQ(merge_jsonl("", ""), "");
  EXPECT_EQ(merge_jsonl("x\n", "x\ny\n"), "x\ny\n");

  const std::pair<std::string, std::optional<std::string>> stamps[] = {
      {"---\nid: a\nhlc: \"1735787045000-0001-bbbbbbbb\"\n---\n", "1735787045000-0001-bbbbbbbb"},
      {"{\n  \"id\": 1,\n  \"hlc\": \"1735787045000-0001-bbbbbbbb\",\n  \"x\": 2\n}\n", "1735787045000-0001-bbbbbbbb"},
      {"  hlc:   s1  \r\n", "s1"},
      {std::string(80, '\n') + "hlc: late\n", std::nullopt},
      {std::string(79, '\n') + "hlc: in time", "in time"},
      {"no stamp\n", std::nullopt},
  };
  for (const auto& [text, want] : stamps) EXPECT_EQ(sniff_stamp(text), want) << text;
}

}  // namespace
}  // namespace rez::sync::treemerge
