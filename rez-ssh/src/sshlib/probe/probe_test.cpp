// The probe's reader over hand-made outputs and over the script run by this
// machine's own shell, and rezdev's printing of it.
#include <gtest/gtest.h>

#include "base/json/record_fwd.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "sshlib/probe/probe.hpp"

namespace rez::ssh {
namespace {

TEST(SshProbe, ReaderTakesEachSectionsRule) {
  EXPECT_EQ(probe::parse(""), Probe{});
  const std::string full =
      "motd line\r\n@@uname\r\nLinux x86_64\r\n@@os\r\nNAME=\"Debian\"\r\nPRETTY_NAME=\"Debian GNU/Linux 12\"\r\nID=debian\r\n"
      "@@disk\r\n/dev/sda1 102400 2048 98304 3% /\r\n@@mem\r\nMemTotal:     16384 kB\r\nMemAvailable: 8192 kB\r\n"
      "@@systemd\r\nyes\r\n@@cpu\r\n+8\r\n@@whoami\r\ndeploy  \r\n@@end\r\nignored\r\n";
  Probe p = probe::parse(full);
  EXPECT_EQ(p.kernel, "Linux");
  EXPECT_EQ(p.arch, "x86_64");
  EXPECT_EQ(p.os, "Debian GNU/Linux 12");
  EXPECT_EQ(p.disk_total_kib, 102400u);
  EXPECT_EQ(p.disk_free_kib, 98304u);
  EXPECT_EQ(p.mem_total_kib, 16384u);
  EXPECT_EQ(p.mem_available_kib, 8192u);
  EXPECT_EQ(p.systemd, true);
  EXPECT_EQ(p.cpus, 8u);
  EXPECT_EQ(p.user, "deploy");
  EXPECT_EQ(json::to_json(p),
            "{\"kernel\":\"Linux\",\"arch\":\"x86_64\",\"os\":\"Debian GNU/Linux 12\",\"diskTotalKib\":102400,"
            "\"diskFreeKib\":98304,\"memTotalKib\":16384,\"memAvailableKib\":8192,\"systemd\":true,\"cpus\":8,"
            "\"user\":\"deploy\"}");

  struct Case {
    std::string output;
    Probe want;
  } cases[] = {
      // No meminfo: the memory fields stay absent, others fill.
      {"@@mem\n@@systemd\nno\n", {.systemd = false}},
      // One word clears the arch a line before set; the last line wins.
      {"@@uname\nLinux x86_64\nDarwin\n", {.kernel = "Darwin"}},
      // An error row of df is passed over; a word that is no number is absent.
      {"@@disk\ndf: cannot\n/dev/x abc 1 77 1% /\n", {.disk_free_kib = 77}},
      // A number that is not one clears cpus.
      {"@@cpu\n4\nabc\n", {}},
      {"@@cpu\n99999999999\n", {}},
      // A header after blanks is not one: it is a line of the section before.
      {"@@whoami\n  @@os\n", {.user = "  @@os"}},
      {"@@os\nPRETTY_NAME=Alpine\n", {.os = "Alpine"}},
      {"@@nonsense\nPRETTY_NAME=x\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(probe::parse(c.output), c.want) << c.output;
}

TEST(SshProbe, TheScriptRunByThisMachinesShellReadsAsThisMachine) {
  EXPECT_EQ(probe::script().size(), 430u);
  testing::TempDir dir;
  testing::write_file(dir / "probe.sh", probe::script());
  auto ran = testing::run_shell("sh " + (dir / "probe.sh").string());
  ASSERT_EQ(ran.code, 0) << ran.err;
  const Probe p = probe::parse(ran.out);
  EXPECT_EQ(p.kernel, "Linux");
  EXPECT_EQ(p.arch, testing::run_shell("uname -m").out.substr(0, testing::run_shell("uname -m").out.find('\n')));
  EXPECT_EQ(p.cpus, std::stoul(testing::run_shell("nproc").out));
  EXPECT_EQ(p.user, testing::run_shell("id -un").out.substr(0, testing::run_shell("id -un").out.find('\n')));
  EXPECT_TRUE(p.mem_total_kib && p.disk_total_kib && p.systemd.has_value());

  REZ_NEED_REZDEV();
  auto printed = testing::rezdev("ssh probe parse", ran.out);
  ASSERT_EQ(printed.code, 0) << printed.err;
  auto back = json::read<Probe>(printed.out);
  ASSERT_TRUE(back) << printed.out;
  EXPECT_EQ(*back, p);
}

}  // namespace
}  // namespace rez::ssh
