// The ssh_config reader: its Host rows by its own rules, and one alias
// resolved as OpenSSH's `ssh -G` resolves it.
#include <gtest/gtest.h>

#include "base/json/record_fwd.hpp"
#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "sshlib/ssh_config/ssh_config.hpp"

namespace rez::ssh {
namespace {

TEST(SshConfigReader, HostRowsTakeConcreteAliasesAndTheirFirstValues) {
  const std::string text =
      "User early\n"
      "Host web db\n  User deploy\n  HostName=example\n  HostName second\n  Port +22\n"
      "  IdentityFile ~/.ssh/a\n  IdentityFile ~/.ssh/b\n  ProxyJump a, b,,c\n  ProxyJump later\n"
      "Host *\n  User everyone\n"
      "Host *.lan web2 !bad\n  HostName \"my host\"\n  Port 70000\n  Port abc\n  ProxyJump NONE\n"
      "  ProxyCommand nc %h %p\n  Include other\n"
      "Match host x\n  User matched\nHost\tbox\n  port 2200\r\n"
      "Host web\n  User again\n";
  const auto rows = ssh_config::hosts(text);
  std::vector<std::string> aliases;
  for (const auto& r : rows) aliases.push_back(r.alias);
  // "web" appears twice because two Host lines name it; `*`, `*.lan` and `!bad` give no row.
  EXPECT_EQ(aliases, (std::vector<std::string>{"web", "db", "web2", "box", "web"}));
  const SshConfigHost web{"web", "example", "deploy", 22, {"~/.ssh/a", "~/.ssh/b"}, {"a", "b", "c"}, std::nullopt};
  // The second HostName and the second ProxyJump lose to the first ones, "+22" reads as 22, and
  // the empty hop between the two commas is skipped. `User early` stands before any Host line and
  // so reaches no row.
  EXPECT_EQ(rows[0], web);
  EXPECT_EQ(rows[1].user, "deploy");
  // 70000 is out of range and abc is no number, so the port stays empty, and NONE in capitals
  // still means no hops.
  EXPECT_EQ(rows[2], (SshConfigHost{"web2", "my host", std::nullopt, std::nullopt, {}, {}, "nc %h %p"}));
  // A tab separates `Host` from its alias here, and the carriage return before the newline is
  // trimmed off the port.
  EXPECT_EQ(rows[3].port, 2200);
  EXPECT_FALSE(rows[3].user);  // the Match block set nothing
  EXPECT_EQ(rows.back().user, "again");  // a later Host line makes its own entry
  EXPECT_EQ(json::to_json(rows[2]),
            "{\"alias\":\"web2\",\"hostName\":\"my host\",\"user\":null,\"port\":null,\"identityFiles\":[],"
            "\"proxyJump\":[],\"proxyCommand\":\"nc %h %p\"}");
}

TEST(SshConfigReader, ResolveAgreesWithOpenSsh) {
  REZ_NEED_PROGRAM("ssh", "openssh-client");
  testing::TempDir dir;
  // The ProxyCommand would create the file `pwned` if anything ran it, which the last checks of
  // each half look for.
  const std::string text =
      "Host web db\n  User deploy\n  HostName 127.0.0.1\n  Port 2222\n  ProxyJump j1,j2\n"
      "Host *.lan web2\n  ProxyCommand touch " + (dir / "pwned").string() + "\n  ProxyJump ignored\n"
      "Host !db *\n  User star\n  IdentityFile /k/star\n  Port 2022\n"
      "Host box\n  HostName box.example\n  ProxyJump none\n"
      "Match host box.example\n  User matched\n";
  testing::write_file(dir / "config", text);
  // ssh -G prints the values it resolved: compare the ones a connection needs.
  auto openssh = [&](const std::string& alias) {
    std::map<std::string, std::string> got;
    // Naming the file with -F keeps the configuration of the user and of the system out of the
    // comparison.
    const auto out = testing::run_shell("ssh -G -F " + (dir / "config").string() + " " + alias).out;
    std::size_t at = 0;
    while (at < out.size()) {
      const auto nl = out.find('\n', at);
      const std::string line = out.substr(at, nl - at);
      at = nl == std::string::npos ? out.size() : nl + 1;
      const auto sp = line.find(' ');
      // ssh -G can print a key more than once, as it does for identity files; the first line is
      // kept.
      if (sp != std::string::npos && !got.count(line.substr(0, sp))) got[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return got;
  };
  for (const std::string alias : {"web", "db", "box"}) {
    auto mine = ssh_config::resolve(text, alias);
    ASSERT_TRUE(mine) << alias;
    auto theirs = openssh(alias);
    EXPECT_EQ(mine->host_name, theirs["hostname"]) << alias;
    EXPECT_EQ(std::to_string(mine->port), theirs["port"]) << alias;
    // With no User setting ssh prints the local login name, which resolve() leaves empty, so only
    // a set user is compared.
    if (mine->user) EXPECT_EQ(*mine->user, theirs["user"]) << alias;
    // ssh prints the hops as one comma-separated value, so the list is joined the same way before
    // comparing.
    std::string jumps;
    for (const auto& j : mine->jumps) jumps += (jumps.empty() ? "" : ",") + j;
    EXPECT_EQ(jumps, theirs.count("proxyjump") ? theirs["proxyjump"] : "") << alias;
  }
  EXPECT_EQ(ssh_config::resolve(text, "web")->user, "deploy");
  // "web" also matches `Host !db *`, so it takes the identity file from there while its user and
  // port stay those of its earlier block. The negation keeps "db" out of that block.
  EXPECT_EQ(ssh_config::resolve(text, "web")->identity_files, (std::vector<std::string>{"/k/star"}));
  EXPECT_FALSE(ssh_config::resolve(text, "db")->identity_files.size());
  // The star block gives the user; the Match block on box.example would set another one, but it is
  // skipped.
  EXPECT_EQ(ssh_config::resolve(text, "box")->user, "star");
  EXPECT_EQ(ssh_config::resolve(text, "web2")->jumps, std::vector<std::string>{});  // ProxyCommand came first
  // Only a wildcard names it: none, though OpenSSH would apply the pattern.
  EXPECT_FALSE(ssh_config::resolve(text, "x.lan"));
  // Aliases are compared with their case, so "Web" is not "web".
  EXPECT_FALSE(ssh_config::resolve(text, "Web"));
  EXPECT_EQ(ssh_config::resolve("Host plain\n", "plain"), (AliasSettings{"plain", std::nullopt, 22, {}, {}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));

  REZ_NEED_REZDEV();
  auto rows = testing::rezdev("ssh config hosts " + (dir / "config").string());
  ASSERT_EQ(rows.code, 0) << rows.err;
  EXPECT_NE(rows.out.find("\"proxyCommand\": \"touch "), std::string::npos) << rows.out;
  auto one = testing::rezdev("ssh config resolve " + (dir / "config").string() + " web");
  ASSERT_EQ(one.code, 0) << one.err;
  auto back = json::read<AliasSettings>(one.out);
  ASSERT_TRUE(back) << one.out;
  // The settings must come through the command's JSON and back without any change.
  EXPECT_EQ(*back, *ssh_config::resolve(text, "web"));
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

}  // namespace
}  // namespace rez::ssh
