// The ssh runner and the git target: option words and failure texts as
// tables; then a real sshd on 127.0.0.1 (its own host key, authorized_keys
// and known_hosts) for the target's scripts and git's own transfers; a fake
// ssh first on PATH only for the failure texts a real one will not give here.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"
#include "sync/gitremote/gitremote.hpp"
#include "sync/gitremote/ssh.hpp"
#include "sync/gitremote/ssh_fixture.hpp"

namespace rez::sync::gitremote {
namespace {

namespace fs = std::filesystem;
using git::GitFailureKind;
using testing::read_file;
using testing::write_file;

// Settings come in by value, so one GitRemoteSettings can serve several targets in a test while
// each call puts its own address into its copy.
GitRemoteTarget target(std::string address, GitRemoteSettings s = {}) {
  s.address = std::move(address);
  auto t = open(std::move(s));
  EXPECT_TRUE(t) << (t ? "" : t.error());
  return *t;
}

// Joins with single spaces and quotes nothing, so a word that holds a space, such as "/keys/my
// key", looks like two in the expected texts.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& w : v) s += (s.empty() ? "" : " ") + w;
  return s;
}

TEST(SshRunner, OptionWordsAndGitCommand) {
  // The words every expected option list starts with. With an interval of 15 seconds and a count
  // of 4, ssh gives up on a silent server after about 60 seconds, the same span as kSshLimit.
  const std::string batch =
      "-o BatchMode=yes -o ConnectTimeout=15 -o ServerAliveInterval=15 -o ServerAliveCountMax=4";
  auto plain = target("me@host:x");
  // With no port, key file or known_hosts file set, only the default host key policy follows the
  // common words.
  EXPECT_EQ(joined(ssh_options(plain, std::nullopt)), batch + " -o StrictHostKeyChecking=accept-new");
  GitRemoteSettings s;
  s.port = 2200;
  s.identity_file = "/keys/my key";
  s.known_hosts_file = "/k/known_hosts";
  s.host_keys = HostKeys::Strict;
  auto full = target("me@host:x", s);
  EXPECT_EQ(joined(ssh_options(full, effective_port(full))),
            batch + " -p 2200 -i /keys/my key -o IdentitiesOnly=yes -o StrictHostKeyChecking=yes -o "
                    "UserKnownHostsFile=/k/known_hosts");
  // GIT_SSH_COMMAND: each word quoted; the settings' port only for user@host:folder.
  EXPECT_EQ(ssh_command(full), "ssh " + batch +
                                   " -p 2200 -i '/keys/my key' -o IdentitiesOnly=yes -o StrictHostKeyChecking=yes -o "
                                   "UserKnownHostsFile=/k/known_hosts");
  auto url_form = target("ssh://me@host/x", s);
  EXPECT_EQ(ssh_command(url_form).find("-p 2200"), std::string::npos);
  EXPECT_EQ(effective_port(url_form), 2200);
  EXPECT_EQ(effective_port(target("ssh://me@host:22/x", s)), 22);  // the address's own port wins
  // An ssh target hands git the command through its first plain variable; a local folder needs
  // none.
  EXPECT_EQ(git_env(full).plain.at(0).first, "GIT_SSH_COMMAND");
  EXPECT_TRUE(git_env(target("/srv/x")).plain.empty());

  // Both names are put into this process to show that ssh_environment leaves them out. They are
  // removed afterwards because the tests of this program share one environment.
  rez::env::set_process("GIT_DIR", "/nowhere");
  rez::env::set_process("SSH_AGENT_PID", "1");
  for (const auto& [k, v] : ssh_environment()) EXPECT_TRUE(k != "GIT_DIR" && k != "SSH_AGENT_PID") << k;
  rez::env::unset_process("GIT_DIR");
  rez::env::unset_process("SSH_AGENT_PID");
}

// Status 255 is ssh's own failure, and other codes come from the remote script. That is why
// "Permission denied" is Auth with 255 but Local with 1. The two host key rows end in the same
// sentence and are told apart only by the changed-key banner above it. Where the message quotes
// ssh, it takes the telling line alone: "Warning: x" and the trailing carriage return are gone.
// Status 41 is how the remote script says that the target folder is missing.
TEST(SshRunner, FailuresExplained) {
  auto t = target("ssh://me@host.lan:2222/srv/rez");
  struct Case {
    int code;
    std::string err, message;
    GitFailureKind kind;
  } cases[] = {
      {255, "Warning: x\nPermission denied (publickey).\n",
       "ssh could not sign in to me@host.lan without a password. Copy this machine's key there once with `ssh-copy-id "
       "me@host.lan` (or choose the key file in the target's advanced settings), then try again. ssh said: Permission "
       "denied (publickey).",
       GitFailureKind::Auth},
      {255, "@@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@\nHost key verification failed.\r\n",
       "ssh refuses me@host.lan: its key is not the one this computer remembers. That is what a reinstalled machine "
       "looks like, and also what someone in between would look like. If you know it was reinstalled, remove the old "
       "key with `ssh-keygen -R host.lan` and try again. ssh said: Host key verification failed.",
       GitFailureKind::Auth},
      {255, "Host key verification failed.\n",
       "ssh does not know me@host.lan yet and this place only accepts computers you have already signed in to. Run "
       "`ssh me@host.lan` once in a terminal, check the fingerprint it shows is the machine's, and answer yes. ssh "
       "said: Host key verification failed.",
       GitFailureKind::Auth},
      {1, "mkdir: cannot create directory: Permission denied\n",
       "on me@host.lan: mkdir: cannot create directory: Permission denied", GitFailureKind::Local},
      {41, "rez: the folder is not on the other computer\n",
       "the folder /srv/rez is not on me@host.lan: is the drive there, or was the folder moved? (REZ does not make it "
       "again, so projects are not put on the wrong disk)",
       GitFailureKind::Offline},
      {255, "", "ssh to me@host.lan failed with status 255", GitFailureKind::Offline},
      {3, "", "ssh to me@host.lan failed with status 3", GitFailureKind::Local},
      {255, "ssh: connect to host host.lan port 2222: Connection refused\n",
       "ssh to me@host.lan: ssh: connect to host host.lan port 2222: Connection refused\n", GitFailureKind::Offline},
  };
  for (const auto& c : cases) {
    const SyncError e = explain_ssh_failure(t, c.code, c.err);
    EXPECT_EQ(e.message, c.message) << c.err;
    EXPECT_EQ(e.failure, c.kind) << c.err;
  }
  // An https address has no ssh side, so the run is refused as Unsupported instead of being tried.
  auto https = run_ssh(target("https://h/x"), "true");
  ASSERT_FALSE(https);
  EXPECT_EQ(https.error().kind, SyncError::Kind::Unsupported);
}

// A fake ssh first on PATH: it answers the way a refused sign-in or a hang
// would, which a real server here cannot be made to do on demand.
class FakeSsh {
 public:
  // The old PATH is saved before it is changed and stays behind the new folder, so programs such
  // as sleep are still found. The file needs its execute bit, or the search would pass over it and
  // reach the real ssh.
  explicit FakeSsh(const std::string& body) : old_(getenv("PATH") ? getenv("PATH") : "") {
    write_file(dir_ / "ssh", "#!/bin/sh\n" + body + "\n");
    fs::permissions(dir_ / "ssh", fs::perms::owner_all);
    rez::env::set_process("PATH", (dir_.path().string() + ":" + old_).c_str());
  }
  ~FakeSsh() { rez::env::set_process("PATH", old_.c_str()); }

 private:
  testing::TempDir dir_;
  std::string old_;
};

// Each fake lives in its own block, so its destructor puts PATH back before the next one is made.
TEST(SshRunner, FakeSshFailures) {
  auto t = target("me@127.0.0.1:/x");
  {
    FakeSsh fake("echo 'Permission denied (publickey).' >&2; exit 255");
    auto r = run_ssh(t, "true");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().failure, GitFailureKind::Auth);
    // check() turns the failure into a report and not an error: the explanation becomes the hint,
    // the kind becomes the class, and what could not be learned is null.
    const auto report = GitTarget(t).check();
    EXPECT_EQ(json::write(report),
              "{\"reachable\":false,\"canWrite\":false,\"git\":null,\"projects\":null,\"hint\":\"ssh could not sign in "
              "to me@127.0.0.1 without a password. Copy this machine's key there once with `ssh-copy-id me@127.0.0.1` "
              "(or choose the key file in the target's advanced settings), then try again. ssh said: Permission denied "
              "(publickey).\",\"class\":\"auth\"}");
  }
  {
    // exec makes the sleep take the shell's place, so the process that gets stopped is the
    // sleeping one itself. The limit is 300 ms and the sleep 30 seconds; ending within 10 seconds
    // shows that the run was cut short and not waited out.
    FakeSsh fake("exec sleep 30");
    const auto start = std::chrono::steady_clock::now();
    auto r = run_ssh(t, "true", std::chrono::milliseconds(300));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "ssh did not answer in time and was stopped");
    EXPECT_EQ(r.error().failure, GitFailureKind::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  {
    // The answer has a GIT line without a version, which gives an empty string and not the null of
    // an unreachable machine.
    FakeSsh fake("echo 'GIT ' ; echo WRITABLE; exit 0");
    EXPECT_NE(json::write(GitTarget(target("me@h:/x", {.plain = true})).check()).find("\"git\":\"\",\"projects\":"), std::string::npos);
  }
}

// googletest builds a new fixture for each test, so each one gets its own server, keys, port and
// temporary folder.
class RealSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    REZ_NEED_PROGRAM("sshd", "openssh-server");
  REZ_NEED(server_.ok(), "a running sshd", "the Debian package openssh-server");
  }
  // The other computer is this one, so tests can look at the folder directly after working on it
  // over ssh. The folder must be absolute: its leading slash is what ends the port in the address.
  GitRemoteTarget at(const fs::path& folder, bool strict = false) {
    GitRemoteSettings s;
    s.identity_file = server_.key().string();
    s.known_hosts_file = server_.known_hosts().string();
    if (strict) s.host_keys = HostKeys::Strict;
    return target("ssh://" + server_.user() + "@127.0.0.1:" + std::to_string(server_.port()) + folder.string(), s);
  }
  testing_ssh::SshServer server_;
  testing::TempDir t_;
};

TEST_F(RealSsh, ChecksMakesAndReadsRepositories) {
  const fs::path place = t_ / "place";
  fs::create_directories(place);
  GitTarget g(at(place));
  // The expected text names git 2.39.5, so this test holds only where the git that the server runs
  // has that version.
  EXPECT_EQ(json::write(g.check()),
            "{\"reachable\":true,\"canWrite\":true,\"git\":\"2.39.5\",\"projects\":[],\"hint\":null,\"class\":null}");
  auto url = g.ensure_repo("p", false);
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(*url, "ssh://" + server_.user() + "@127.0.0.1:" + std::to_string(server_.port()) + place.string() +
                      "/repos/p.git");
  const fs::path bare = place / "repos/p.git";
  ASSERT_TRUE(fs::is_regular_file(bare / "HEAD"));
  // HEAD names main before any commit exists, so the branch pushed below is the repository's
  // default one.
  EXPECT_EQ(read_file(bare / "HEAD"), "ref: refs/heads/main\n");
  // With this setting the repository refuses a push that would drop commits it already has.
  EXPECT_EQ(*git::exec_text(git::GitCall(bare), {"config", "receive.denyNonFastForwards"}), "true");
  EXPECT_EQ(*g.ensure_repo("p", false), *url);  // a second time changes nothing
  // A repository without commits and a missing one both succeed with an empty optional; an error
  // is kept for a run that failed.
  EXPECT_FALSE(g.head("p", false)->has_value());
  EXPECT_FALSE(g.head("q", false)->has_value());  // no such repository
  EXPECT_EQ(*g.repo_location("p", false), *url);
  EXPECT_FALSE(*g.repo_location("q", false));

  // git's own transfer goes through the same ssh, told through GIT_SSH_COMMAND.
  const fs::path work = t_ / "work";
  fs::create_directories(work);
  git::GitCall c(work);
  // git refuses to commit without a name and a mail address, and this test should not lean on the
  // machine's own configuration.
  c.set_identity("T", "t@x");
  ASSERT_TRUE(git::exec_checked(c, {"init", "-q", "--initial-branch=main"}));
  write_file(work / "a.md", "a\n");
  ASSERT_TRUE(git::exec_checked(c, {"add", "a.md"}));
  ASSERT_TRUE(git::exec_checked(c, {"commit", "-q", "-m", "one"}));
  // Only the copy carries GIT_SSH_COMMAND; the local commands go on with c.
  git::GitCall net = c;
  for (const auto& [k, v] : git_env(g.target()).plain) net.add_env(k, v);
  auto pushed = git::exec_checked(net, {"push", "-q", "--", *url, "refs/heads/main:refs/heads/main"});
  ASSERT_TRUE(pushed) << pushed.error().text();
  const std::string head = *git::exec_text(c, {"rev-parse", "HEAD"});
  // The head read over ssh equals the local commit, which shows that the push arrived.
  EXPECT_EQ(g.head("p", false)->value_or(""), head);

  // Three things the project list must leave out: what the call with an empty name makes, a .git
  // folder that has no HEAD, and a folder whose name does not end in .git.
  ASSERT_TRUE(g.ensure_repo("", true));
  fs::create_directories(place / "repos/nohead.git");
  fs::create_directories(place / "repos/plain");
  EXPECT_EQ(*g.list_projects(), (std::vector<std::string>{"p"}));
  auto heads = g.all_heads();
  ASSERT_TRUE(heads) << heads.error().message;
  EXPECT_EQ(*heads, (std::map<std::string, std::string>{{"p", head}}));

  // Events only land in a sync folder, and only with safe texts.
  ASSERT_TRUE(g.announce({"p", head, "aaaaaaaa"}));
  // Without rez-target.json the call succeeds and writes nothing; the marker file written next is
  // what makes the folder take events.
  EXPECT_FALSE(fs::exists(place / "events.jsonl"));
  write_file(place / "rez-target.json", "{}");
  ASSERT_TRUE(g.announce({"p", head, "aaaaaaaa"}));
  // The dash makes this text unfit, so the event is dropped without an error. The count of one
  // line below proves it.
  ASSERT_TRUE(g.announce({"p", head, "aa-aa"}));
  const std::string log = read_file(place / "events.jsonl");
  // The comparison stops before the time, which differs from run to run.
  EXPECT_TRUE(log.starts_with("{\"t\":\"moved\",\"project\":\"p\",\"repo\":\"data\",\"ref\":\"main\",\"sha\":\"" + head +
                              "\",\"by\":\"aaaaaaaa\",\"at\":\""))
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST_F(RealSsh, AMissingFolderIsNotMade) {
  GitTarget g(at(t_ / "gone"));
  auto report = json::write(g.check());
  // ssh and git both answered, so the machine counts as reachable and only the folder is reported
  // as missing.
  EXPECT_NE(report.find("\"reachable\":true,\"canWrite\":false,\"git\":\"2.39.5\",\"projects\":null,\"hint\":\"ssh works, "
                        "but the folder " +
                        (t_ / "gone").string() + " is not on the other computer yet."),
            std::string::npos)
      << report;
  auto made = g.ensure_repo("p", false);
  ASSERT_FALSE(made);
  // The same kind that status 41 has in the table above.
  EXPECT_EQ(made.error().failure, GitFailureKind::Offline);
  EXPECT_NE(made.error().message.find("is not on " + server_.user() + "@127.0.0.1"), std::string::npos);
  EXPECT_FALSE(fs::exists(t_ / "gone"));
  // An error and not an empty map, which would read as a place without projects.
  EXPECT_FALSE(g.all_heads());
}

// The key file is the right one and /tmp exists, so the empty known_hosts file is the only reason
// left to fail. Under the default accept-new policy ssh would take the unknown key and go on.
TEST_F(RealSsh, StrictHostKeysRefuseAnUnknownHost) {
  GitRemoteSettings s;
  s.identity_file = server_.key().string();
  s.known_hosts_file = (t_ / "empty_known_hosts").string();
  s.host_keys = HostKeys::Strict;
  write_file(t_ / "empty_known_hosts", "");
  GitTarget g(target("ssh://" + server_.user() + "@127.0.0.1:" + std::to_string(server_.port()) + "/tmp", s));
  auto report = json::write(g.check());
  EXPECT_NE(report.find("\"reachable\":false"), std::string::npos);
  EXPECT_NE(report.find("ssh does not know"), std::string::npos) << report;
  EXPECT_NE(report.find("\"class\":\"auth\""), std::string::npos);
}

}  // namespace
}  // namespace rez::sync::gitremote
