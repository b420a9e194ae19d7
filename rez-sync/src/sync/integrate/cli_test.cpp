// rezdev sync integrate and sync conflicts over two real clones: the same
// title changed on both machines (B's stamp later) merges with B's title
// live and one conflict record, which then takes A's title back.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "sync/treemerge/test_repo.hpp"

namespace {

using rez::sync::testing_repo::quote;
using rez::sync::testing_repo::TestRepo;
using rez::testing::rezdev;

std::string task_cli(const std::string& title, const std::string& hlc) {
  return "---\nid: t1\nkind: task\ntitle: " + title + "\nstatus: open\nhlc: " + hlc + "\n---\n";
}

TEST(IntegrateCli, AConflictMergedThenResolved) {
  rez::testing::TempDir tmp;
  const auto remote = (tmp / "remote.git").string();
  rez::testing::run_shell("git init -q --bare --initial-branch=main " + quote(remote));
  TestRepo a(tmp / "ra" / "p"), b(tmp / "rb" / "p");
  a.write(".gitignore", ".local/\n");
  a.write("rez.json", "{\"id\":\"p\"}");
  a.write("tasks/t1.md", task_cli("First", "1735787040000-0001-aaaaaaaa"));
  a.commit("first");
  a.sh("git remote add origin " + quote(remote) + " && git push -q origin main");
  b.sh("git remote add origin " + quote(remote) + " && git fetch -q origin && git reset -q --hard origin/main");
  a.write("tasks/t1.md", task_cli("A title", "1735787041000-0001-aaaaaaaa"));
  a.commit("a");
  a.sh("git push -q origin main");
  b.write("tasks/t1.md", task_cli("B title", "1735787042000-0001-bbbbbbbb"));
  b.commit("b");
  b.sh("git fetch -q origin +refs/heads/main:refs/remotes/rez/main");

  const std::string folder = b.dir().string();
  auto r = rezdev("sync integrate " + folder + " refs/remotes/rez/main --device bbbbbbbb --person Bob");
  ASSERT_EQ(r.code, 0) << r.err;
  const auto out = *rez::json::parse(r.out);
  EXPECT_EQ(out.find("kind")->as_string(), "Merged");
  const auto& conflicts = out.find("conflicts")->as_array();
  ASSERT_EQ(conflicts.size(), 1u);
  const std::string id = conflicts[0].find("id")->as_string();
  const std::string file = conflicts[0].find("file")->as_string();
  EXPECT_EQ(b.sh("git log -1 --format=%s"), "sync: merge " + a.rev("HEAD").substr(0, 10) + " (1 conflict)");
  EXPECT_NE(b.read("tasks/t1.md").find("title: B title"), std::string::npos);
  EXPECT_EQ(rezdev("sync integrate " + folder + " refs/remotes/rez/main --device bbbbbbbb --person Bob").out,
            "{\"kind\":\"UpToDate\"}\n");

  auto resolved = rezdev("sync conflicts resolve " + folder + " " + id + " take");
  ASSERT_EQ(resolved.code, 0) << resolved.err;
  EXPECT_NE(b.read("tasks/t1.md").find("title: A title"), std::string::npos) << b.read("tasks/t1.md");
  EXPECT_NE(b.read(file).find("status: resolved"), std::string::npos) << b.read(file);
  auto again = rezdev("sync conflicts resolve " + folder + " " + id + " take");
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "this conflict is already resolved\n");
}

}  // namespace
