// The verdict, learning and forgetting over real files, with keys and
// hashed entries made by ssh-keygen.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/need.hpp"
#include "base/testing/testing.hpp"
#include "sshlib/known_hosts/known_hosts.hpp"

namespace rez::ssh::known_hosts {
namespace {

namespace fs = std::filesystem;
using Kind = HostKeyVerdict::Kind;

struct Key {
  std::string algorithm, blob;
  std::string openssh() const { return algorithm + " " + blob; }
};

Key make_key(const fs::path& dir, const std::string& name, const std::string& type) {
  auto r = testing::run_shell("ssh-keygen -q -t " + type + " -N '' -f " + (dir / name).string());
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string pub = testing::read_file(dir / (name + ".pub"));
  const auto a = pub.find(' ');
  const auto b = pub.find(' ', a + 1);
  return {pub.substr(0, a), pub.substr(a + 1, b - a - 1)};
}

TEST(SshKnownHosts, PatternsOfPlainWildcardNegatedAndHashedEntries) {
  REZ_NEED_PROGRAM("ssh-keygen", "openssh-client");
  testing::TempDir dir;
  const Key k = make_key(dir.path(), "k", "ed25519");
  // ssh-keygen -H hashes the names of a file: the reference for |1| entries.
  testing::write_file(dir / "hashed", "[10.0.0.5]:2222 " + k.openssh() + "\nweb.lan " + k.openssh() + "\n");
  ASSERT_EQ(testing::run_shell("ssh-keygen -q -H -f " + (dir / "hashed").string()).code, 0);
  const auto hashed = testing::read_lines(dir / "hashed");
  ASSERT_EQ(hashed.size(), 2u);
  const std::string h1 = hashed[0].substr(0, hashed[0].find(' '));
  const std::string h2 = hashed[1].substr(0, hashed[1].find(' '));
  ASSERT_TRUE(h1.starts_with("|1|"));

  struct Case {
    std::string field, host;
    std::uint16_t port;
    bool match;
  } cases[] = {
      {"web", "web", 22, true},
      {"web", "web", 2222, false},
      {"[web]:2222", "web", 2222, true},
      {"[web]:2222", "web", 22, false},
      {"a,b,web", "web", 22, true},
      {"WEB", "web", 22, true},
      {"*.lan", "db.lan", 22, true},
      {"*.lan", "db.lan", 2200, false},
      {"[*.lan]:2200", "db.lan", 2200, true},
      {"10.0.0.?", "10.0.0.7", 22, true},
      {"*.lan,!db.lan", "db.lan", 22, false},
      {"*.lan,!db.lan", "web.lan", 22, true},
      {h1, "10.0.0.5", 2222, true},
      {h1, "10.0.0.5", 22, false},
      {h2, "web.lan", 22, true},
      {h2, "db.lan", 22, false},
      {"|1|bad|bad", "web", 22, false},
  };
  for (const auto& c : cases) EXPECT_EQ(patterns_match(c.field, c.host, c.port), c.match) << c.field << " " << c.host << ":" << c.port;
}

TEST(SshKnownHosts, VerdictOverTheOwnFileThenThePersons) {
  REZ_NEED_PROGRAM("ssh-keygen", "openssh-client");
  testing::TempDir dir;
  const Key ed = make_key(dir.path(), "ed", "ed25519");
  const Key ed2 = make_key(dir.path(), "ed2", "ed25519");
  const Key ec = make_key(dir.path(), "ec", "ecdsa");
  const fs::path own = dir / "own", mine = dir / "mine", unreadable = dir / "sub";
  fs::create_directories(unreadable);  // a folder: it exists, it cannot be read as a file
  auto write = [](const fs::path& p, const std::string& s) { testing::write_file(p, s); };

  // Known in the person's file alone.
  write(own, "# comment\nother " + ed2.openssh() + "\n");
  write(mine, "h " + ed.openssh() + "\n");
  EXPECT_EQ(verdict({own, mine}, "h", 22, ed.algorithm, ed.blob), (HostKeyVerdict{Kind::Known, {}, 0}));
  // Nothing for the host anywhere, and a missing file is skipped.
  EXPECT_EQ(verdict({own, dir / "none"}, "h", 22, ed.algorithm, ed.blob).kind, Kind::Unknown);
  // Another key of the same algorithm on line 7 of the own file stops there.
  write(own, "#1\n#2\n#3\n#4\n#5\nx " + ed.openssh() + "\n[h]:2222 " + ed2.openssh() + "\n");
  write(mine, "[h]:2222 " + ed.openssh() + "\n");
  EXPECT_EQ(verdict({own, mine}, "h", 2222, ed.algorithm, ed.blob), (HostKeyVerdict{Kind::Changed, own, 7}));
  // The very key beside another of its algorithm in one file: known.
  write(own, "h " + ed2.openssh() + "\nh " + ed.openssh() + "\n");
  EXPECT_EQ(verdict({own}, "h", 22, ed.algorithm, ed.blob).kind, Kind::Known);
  // Only a key of another algorithm on record: changed at its first line,
  // unless a later file holds this very key.
  write(own, "h " + ec.openssh() + "\n");
  EXPECT_EQ(verdict({own}, "h", 22, ed.algorithm, ed.blob), (HostKeyVerdict{Kind::Changed, own, 1}));
  write(mine, "h " + ed.openssh() + "\n");
  EXPECT_EQ(verdict({own, mine}, "h", 22, ed.algorithm, ed.blob).kind, Kind::Known);
  // A file there that cannot be read: changed at line 0.
  EXPECT_EQ(verdict({unreadable, mine}, "h", 22, ed.algorithm, ed.blob), (HostKeyVerdict{Kind::Changed, unreadable, 0}));
  // A revoked key is never known.
  write(own, "@revoked h " + ed.openssh() + "\n");
  EXPECT_EQ(verdict({own, mine}, "h", 22, ed.algorithm, ed.blob), (HostKeyVerdict{Kind::Changed, own, 1}));

  write(own, "h " + ec.openssh() + "\nh,[h]:22 " + ed.openssh() + "\n");
  EXPECT_EQ(algorithms_for({own, mine}, "h", 22), (std::vector<std::string>{ec.algorithm, ed.algorithm}));
  EXPECT_TRUE(algorithms_for({own, dir / "none"}, "z", 22).empty());
}

TEST(SshKnownHosts, LearnAppendsInTheOwnFileAndRefusesAChangedKey) {
  REZ_NEED_PROGRAM("ssh-keygen", "openssh-client");
  testing::TempDir dir;
  const Key ed = make_key(dir.path(), "ed", "ed25519");
  const Key ed2 = make_key(dir.path(), "ed2", "ed25519");
  const fs::path own = dir / "cfg/ssh/known_hosts", mine = dir / "mine";
  KnownHostsFiles files{own, {mine}};

  ASSERT_TRUE(learn(files, "h", 22, ed.openssh()));
  ASSERT_TRUE(learn(files, "h", 2222, ed.openssh()));
  EXPECT_EQ(testing::read_file(own), "h " + ed.openssh() + "\n[h]:2222 " + ed.openssh() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(own.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // ssh-keygen finds what was learned: the file is OpenSSH's form.
  EXPECT_EQ(testing::run_shell("ssh-keygen -F '[h]:2222' -f " + own.string()).code, 0);

  // A last line without its newline gets one first.
  testing::write_file(own, "x " + ed2.openssh());
  ASSERT_TRUE(learn(files, "y", 22, ed.openssh()));
  EXPECT_EQ(testing::read_file(own), "x " + ed2.openssh() + "\ny " + ed.openssh() + "\n");

  // Another key on record in the person's file: refused, nothing written.
  testing::write_file(mine, "#\n[z]:2200 " + ed2.openssh() + "\n");
  const std::string before = testing::read_file(own);
  auto refused = learn(files, "z", 2200, ed.openssh());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the key of z:2200 has changed (" + mine.string() + " line 2); it is not recorded");
  EXPECT_EQ(testing::read_file(own), before);
  EXPECT_EQ(testing::read_file(mine), "#\n[z]:2200 " + ed2.openssh() + "\n");
}

TEST(SshKnownHosts, ForgetDropsExactPatternsOnly) {
  REZ_NEED_PROGRAM("ssh-keygen", "openssh-client");
  testing::TempDir dir;
  const Key ed = make_key(dir.path(), "ed", "ed25519");
  const fs::path own = dir / "known_hosts";
  EXPECT_EQ(forget(own, "h", 2222).value(), 0u);  // no file
  EXPECT_FALSE(fs::exists(own));

  testing::write_file(dir / "hashme", "[h]:2222 " + ed.openssh() + "\n");
  ASSERT_EQ(testing::run_shell("ssh-keygen -q -H -f " + (dir / "hashme").string()).code, 0);
  const std::string hashed = testing::read_lines(dir / "hashme")[0];
  const std::string text = "# keep\r\nh,[h]:2222 " + ed.openssh() + "\r\n[h]:2222 " + ed.openssh() + "\nh " +
                           ed.openssh() + "\r\n" + hashed + "\n[h]:22220 " + ed.openssh() + "\n";
  testing::write_file(own, text);
  EXPECT_EQ(forget(own, "g", 2222).value(), 0u);
  EXPECT_EQ(testing::read_file(own), text);  // untouched, CRLF and all
  EXPECT_EQ(forget(own, "h", 2222).value(), 2u);
  EXPECT_EQ(testing::read_file(own), "# keep\nh " + ed.openssh() + "\n" + hashed + "\n[h]:22220 " + ed.openssh() + "\n");
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace rez::ssh::known_hosts
