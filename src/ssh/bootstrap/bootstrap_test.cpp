// The plan's command, what its hash covers, and the fit rules.
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "ssh/bootstrap/bootstrap.hpp"

namespace rez::ssh_bootstrap {
namespace {

// A host that passes every fit rule; the shifts by 20 turn GiB into KiB, giving 8 GiB free on disk
// and 4 GiB of memory. Tests change single fields from here.
ssh::Probe linux_host() {
  ssh::Probe p;
  p.kernel = "Linux";
  p.arch = "x86_64";
  p.os = "Debian GNU/Linux 12";
  p.systemd = true;
  p.disk_free_kib = 8u << 20;
  p.mem_total_kib = 4u << 20;
  p.mem_available_kib = 1u << 20;
  return p;
}

TEST(SshBootstrap, OnlyThePersonsLineRuns) {
  const auto given = install_commands(std::string("  echo hi; exit 3 "));
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(json::write(given[0]),
            R"({"id":"install","title":"Install REZ on the host","shell":"echo hi; exit 3","runnable":true})");
  // An absent line and a blank one must take the same branch, since both are empty after trimming.
  for (const auto& none : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    const auto shown = install_commands(none);
    EXPECT_FALSE(shown[0].as_object().find("runnable")->as_bool());
    EXPECT_TRUE(shown[0].as_object().find("shell")->as_string().ends_with(" | sh -s -- --join <grant>"));
    EXPECT_TRUE(shown[0].as_object().find("note")->as_string().starts_with("Shown, not run:"));
  }
}

TEST(SshBootstrap, TheHashNamesTheHostAndTheCommandsOnly) {
  const auto cmds = install_commands(std::string("echo hi"));
  const auto base = plan_hash("ssh_000000000001", json::to_value(linux_host()), cmds);
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  ssh::Probe roomier = linux_host();
  // These three fields are not among those copied into the hashed host object, so even 1 KiB of
  // free disk leaves the hash as it was.
  roomier.mem_available_kib = 3u << 20;
  roomier.disk_free_kib = 1;
  roomier.user = "someone";
  EXPECT_EQ(plan_hash("ssh_000000000001", json::to_value(roomier), cmds), base);
  ssh::Probe other_os = linux_host();
  other_os.os = "Ubuntu";
  EXPECT_NE(plan_hash("ssh_000000000001", json::to_value(other_os), cmds), base);
  EXPECT_NE(plan_hash("ssh_000000000002", json::to_value(linux_host()), cmds), base);
  EXPECT_NE(plan_hash("ssh_000000000001", json::to_value(linux_host()), install_commands(std::string("echo ho"))), base);
  // A probe that is not an object is accepted: its four host fields all become null and a full
  // digest still comes out.
  EXPECT_EQ(plan_hash("x", json::Value(), cmds).size(), 64u);
}

TEST(SshBootstrap, FitRulesInOrder) {
  EXPECT_TRUE(judge(linux_host()).reasons.empty());
  ssh::Probe bad;
  bad.kernel = "Darwin";
  bad.arch = "riscv64";
  // The extra 1023 KiB checks the rounding: 1049599 / 1024 is 1024 in whole numbers, not 1025.
  bad.disk_free_kib = 1048576 + 1023;
  bad.mem_total_kib = 1048576;
  const Fit f = judge(bad);
  EXPECT_EQ(f.reasons, (std::vector<std::string>{"the host runs Darwin; REZ hosts are Linux",
                                                 "the architecture riscv64 has no REZ build",
                                                 "no systemd: REZ's host runs as a systemd service",
                                                 "1024 MiB free on / is under the 2048 MiB REZ needs"}));
  // Low memory lands in the warnings alone; the exact list of reasons above shows it does not
  // count against the host.
  EXPECT_EQ(f.warnings, (std::vector<std::string>{"1024 MiB of memory runs REZ but not several agents"}));
  // With nothing known, kernel, architecture and systemd each give a reason, while unknown disk
  // and memory give none, hence three.
  const Fit unknown = judge(ssh::Probe{});
  EXPECT_EQ(unknown.reasons.front(), "the host runs something REZ could not name; REZ hosts are Linux");
  EXPECT_EQ(unknown.reasons[1], "the architecture ? has no REZ build");
  EXPECT_EQ(unknown.reasons.size(), 3u);
}

TEST(SshBootstrap, OutputKeepsItsLastCharacters) {
  EXPECT_EQ(last_chars("hi\n", 4000), "hi\n");
  EXPECT_EQ(last_chars("abcdef", 3), "def");
  // Each é takes two bytes, so five bytes are three characters; keeping two skips just the first
  // byte and never cuts a sequence in half.
  EXPECT_EQ(last_chars("a\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  // The bad byte becomes the three bytes of U+FFFD but counts as one character, so "b" still fits.
  EXPECT_EQ(last_chars("ab\xff", 2), "b\xef\xbf\xbd");
}

}  // namespace
}  // namespace rez::ssh_bootstrap
