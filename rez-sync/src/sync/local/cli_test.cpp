// rezdev sync adopt and checkpoint as the person runs them, on a real
// projects root.
#include <gtest/gtest.h>

#include "base/testing/testing.hpp"
#include "sync/git/git.hpp"

namespace rez::sync {
namespace {

using testing::write_file;

// Adopts a folder twice, then checkpoints three new files and reads the result back from git's
// log.
TEST(SyncCli, AdoptThenCheckpointPerWriter) {
  testing::TempDir t;
  const auto p = t / "ra/p";
  write_file(p / "rez.json", "{\"id\":\"p\"}\n");
  write_file(p / "tasks/t1.md", "---\nid: t1\n---\n");
  // Giving both values spares the commands the machine database, so none has to exist under this
  // root.
  const std::string who = " --device aaaaaaaa --person Ann";
  auto first = testing::rezdev("sync adopt '" + p.string() + "' p" + who);
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_NE(first.out.find("\"config_written\": 19"), std::string::npos);
  EXPECT_NE(first.out.find("\"initialised\": true"), std::string::npos);
  auto again = testing::rezdev("sync adopt '" + p.string() + "' p" + who);
  // Adopting again must find the configuration in place and write none of it.
  EXPECT_NE(again.out.find("\"config_written\": 0"), std::string::npos);
  EXPECT_NE(again.out.find("\"head\": null"), std::string::npos);
  write_file(p / "tasks/t2.md", "x");
  write_file(p / "notes/a.md", "x");
  write_file(p / "docs/x.md", "x");
  auto cp = testing::rezdev("sync checkpoint '" + p.string() + "' --prov docs/x.md=agent:bob,run=r1" + who);
  ASSERT_EQ(cp.code, 0) << cp.err;
  const git::GitCall call(p);
  // The log lists the newest first. docs/x.md has a commit of its own under agent:bob, while
  // tasks/t2.md and notes/a.md share one by Ann, with notes counted as other.
  EXPECT_EQ(*git::exec_text(call, {"log", "--format=%s|%an"}),
            "sync: 1 change (docs)|agent:bob (aaaaaaaa)\n"
            "sync: 2 changes (other, tasks)|Ann (aaaaaaaa)\n"
            "sync: first commit (4 files)|Ann (aaaaaaaa)");
  EXPECT_NE(git::exec_text(call, {"log", "-1", "--format=%b"})->find("REZ-Run: r1"), std::string::npos);
  // The inner quotes keep the shell from ending the command at the semicolon, so the bad id
  // reaches rezdev whole.
  auto bad = testing::rezdev("sync adopt '" + p.string() + "' p --device 'AB;x' --person Ann");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("is not 8 lower-case hexadecimal digits"), std::string::npos);
}

TEST(SyncCli, CheckRemote) {
  // Accepted although this test creates no such repository.
  auto ok = testing::rezdev("sync check-remote file:///tmp/x.git");
  EXPECT_EQ(ok.code, 0);
  // git's ext transport runs the command in the address.
  auto ext = testing::rezdev("sync check-remote 'ext::sh -c x'");
  EXPECT_EQ(ext.code, 1);
  EXPECT_EQ(ext.err, "the remote cannot be used: a transport that starts a program is not allowed\n");
}

}  // namespace
}  // namespace rez::sync
