// Sessions against private sshd's started here: host-key verdicts before
// sign-in, the sign-in's methods and sentences, chains through jump hosts,
// commands with their limits, scans and time limits.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "base/testing/need.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "sshlib/session/session.hpp"
#include "sshlib/session/sshd_test.hpp"

namespace rez::ssh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = SshError::Kind;

struct Bench {
  testing::TempDir dir;
  fs::path key = dir / "id";
  testing_sshd::Sshd server{dir / "s"};
  ClientOptions options;
  Bench() {
    server.authorize(testing_sshd::keygen(key));
    options.known_hosts = {dir / "cfg/ssh/known_hosts", {dir / "user_kh"}};
    options.connect_timeout = 20s;
  }
  Hop hop(std::uint16_t port) const {
    Hop h;
    h.host = "127.0.0.1";
    h.port = port;
    h.user = "root";
    h.key_files = {key};
    return h;
  }
  Hop hop() const { return hop(server.port()); }
  void trust(const testing_sshd::Sshd& s) {
    ASSERT_TRUE(known_hosts::learn(options.known_hosts, "127.0.0.1", s.port(), s.host_line()));
  }
};

#define NEED_SSHD(b)                                         \
  REZ_NEED_PROGRAM("ssh-keygen", "openssh-client");          \
  REZ_NEED((b).server.ok(), "a running sshd", "the Debian package openssh-server")

TEST(SshSession, AnUnknownKeyStopsBeforeSignInAndTrustingItLetsTheSessionRun) {
  Bench b;
  NEED_SSHD(b);
  const std::string fp = testing_sshd::fingerprint(b.server.host_pub());
  auto refused = session::connect({b.hop()}, b.options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::HostKeyUnknown);
  EXPECT_EQ(refused.error().key.fingerprint, fp);
  EXPECT_EQ(refused.error().text(), "the host key of root@127.0.0.1:" + std::to_string(b.server.port()) +
                                        " is not trusted yet (ed25519 " + fp +
                                        "); check the fingerprint and trust it, then connect again");
  // The scan completes the exchange without signing in.
  auto scan = session::scan_host_key(b.hop(), b.options);
  ASSERT_TRUE(scan) << scan.error().text();
  EXPECT_EQ(scan->verdict.kind, HostKeyVerdict::Kind::Unknown);
  EXPECT_EQ(scan->seen.fingerprint, fp);
  EXPECT_EQ(scan->seen.openssh, b.server.host_line());
  EXPECT_FALSE(fs::exists(b.options.known_hosts.own));

  b.trust(b.server);
  auto chain = session::connect({b.hop()}, b.options);
  ASSERT_TRUE(chain) << chain.error().text();
  EXPECT_EQ(chain->jumps(), 0u);
  EXPECT_EQ(chain->label(), "root@127.0.0.1:" + std::to_string(b.server.port()));
  EXPECT_EQ(chain->host_key().fingerprint, fp);
  auto who = session::run_command(*chain, "id -un; echo err >&2; exit 3", std::nullopt, 65536, 20s);
  ASSERT_TRUE(who) << who.error().message;
  EXPECT_EQ(who->stdout_bytes, "root\n");
  EXPECT_EQ(who->stderr_bytes, "err\n");
  EXPECT_EQ(who->exit_status, 3u);
  EXPECT_FALSE(fs::exists(b.dir / "user_kh"));
}

TEST(SshSession, AChangedKeyNamesTheFileAndLineOfTheOneOnRecord) {
  Bench b;
  NEED_SSHD(b);
  const std::string old_line = b.server.host_line();
  b.server.restart(true, true);
  ASSERT_TRUE(b.server.ok());
  const std::string other = "[127.0.0.1]:" + std::to_string(b.server.port()) + " " + old_line + "\n";
  testing::write_file(b.options.known_hosts.own, "#1\n#2\n#3\n#4\n#5\n#6\n" + other);
  auto refused = session::connect({b.hop()}, b.options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::HostKeyChanged);
  EXPECT_EQ(refused.error().line, 7u);
  const std::string text = refused.error().text();
  EXPECT_NE(text.find("has CHANGED (ed25519 " + testing_sshd::fingerprint(b.server.host_pub()) + "; " +
                      b.options.known_hosts.own.string() + " line 7)"),
            std::string::npos)
      << text;
  auto scan = session::scan_host_key(b.hop(), b.options);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->verdict, (HostKeyVerdict{HostKeyVerdict::Kind::Changed, b.options.known_hosts.own, 7}));
  // Forgotten, it is unknown again.
  ASSERT_EQ(known_hosts::forget(b.options.known_hosts.own, "127.0.0.1", b.server.port()).value(), 1u);
  EXPECT_EQ(session::scan_host_key(b.hop(), b.options)->verdict.kind, HostKeyVerdict::Kind::Unknown);
}

TEST(SshSession, SignInTriesAgentKeysAndPasswordAndSaysWhatWasMissing) {
  Bench b;
  NEED_SSHD(b);
  b.trust(b.server);
  const fs::path enc = b.dir / "enc", enc2 = b.dir / "enc2", stray = b.dir / "stray";
  b.server.authorize(testing_sshd::keygen(enc, "ed25519", "pp-7391"));
  testing_sshd::keygen(enc2, "ed25519", "other");
  testing_sshd::keygen(stray);  // not authorized
  fs::create_directories(b.dir / "home");
  testing::ScopedEnv home("HOME", (b.dir / "home").string());
  testing::ScopedEnv no_agent("SSH_AUTH_SOCK", (b.dir / "no-agent").string());
  const std::string label = "root@127.0.0.1:" + std::to_string(b.server.port());

  struct Case {
    std::string name;
    std::vector<fs::path> keys;
    std::optional<std::string> passphrase, password;
    bool agent;
    bool ok;
    std::string text;
  } cases[] = {
      {"nothing to try", {}, {}, {}, false, false, label + " needs a password"},
      {"agent gone, no default keys", {}, {}, {}, true, false,
       label + " refused every way to sign in that was tried (agent)"},
      {"encrypted, no passphrase", {enc}, {}, "pw", false, false,
       label + ": the key " + enc.string() + " is encrypted and needs its passphrase"},
      {"the second encrypted key named", {enc, enc2}, {}, {}, false, false,
       label + ": the key " + enc2.string() + " is encrypted and needs its passphrase"},
      {"wrong passphrase", {stray, enc}, "nope", {}, false, false,
       label + " refused every way to sign in that was tried (key, key passphrase refused)"},
      {"refused key then password", {stray}, {}, "pw", true, false,
       label + " refused every way to sign in that was tried (agent, key, password)"},
      {"right passphrase", {enc}, "pp-7391", {}, false, true, ""},
      {"missing file skipped", {b.dir / "none", b.key}, {}, {}, false, true, ""},
  };
  for (const auto& c : cases) {
    Hop h = b.hop();
    h.key_files = c.keys;
    h.passphrase = c.passphrase;
    h.password = c.password;
    h.agent = c.agent;
    auto r = session::connect({h}, b.options);
    EXPECT_EQ(bool(r), c.ok) << c.name << ": " << (r ? "" : r.error().text());
    if (!r) EXPECT_EQ(r.error().text(), c.text) << c.name;
  }

  // The agent first, and the default key files when nothing else is given.
  testing_sshd::Agent agent(b.dir / "agent.sock");
  ASSERT_TRUE(agent.add(b.key));
  testing::ScopedEnv with_agent("SSH_AUTH_SOCK", (b.dir / "agent.sock").string());
  Hop h = b.hop();
  h.key_files = {stray};
  h.agent = true;
  EXPECT_TRUE(session::connect({h}, b.options)) << "the agent's key";
  testing::ScopedEnv no_agent2("SSH_AUTH_SOCK", (b.dir / "no-agent").string());
  fs::create_directories(b.dir / "home/.ssh");
  fs::copy_file(b.key, b.dir / "home/.ssh/id_ecdsa");
  h.key_files.clear();
  auto by_default = session::connect({h}, b.options);
  EXPECT_TRUE(by_default) << by_default.error().text();
  EXPECT_EQ(session::default_key_files(),
            (std::vector<fs::path>{b.dir / "home/.ssh/id_ed25519", b.dir / "home/.ssh/id_ecdsa",
                                   b.dir / "home/.ssh/id_rsa"}));
}

TEST(SshSession, AChainReachesTheTargetThroughItsJumpHost) {
  Bench b;
  NEED_SSHD(b);
  testing_sshd::Sshd jump(b.dir / "j");
  ASSERT_TRUE(jump.ok());
  jump.authorize(testing::read_file(b.key.string() + ".pub"));
  b.trust(jump);
  // The target's key unknown: the chain stops there, with the target's key.
  auto unknown = session::connect({b.hop(jump.port()), b.hop()}, b.options);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, Kind::HostKeyUnknown);
  EXPECT_EQ(unknown.error().key.port, b.server.port());
  EXPECT_EQ(unknown.error().key.fingerprint, testing_sshd::fingerprint(b.server.host_pub()));
  b.trust(b.server);
  {
    auto chain = session::connect({b.hop(jump.port()), b.hop()}, b.options);
    ASSERT_TRUE(chain) << chain.error().text();
    EXPECT_EQ(chain->jumps(), 1u);
    // The target sees the connection come from the jump host, over loopback.
    auto seen = session::run_command(*chain, "echo $SSH_CONNECTION; head -c 200000 /dev/zero | tr '\\0' x", std::nullopt,
                                     65536, 20s);
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_EQ(seen->stdout_bytes.size(), 65536u);
    EXPECT_TRUE(seen->stdout_bytes.starts_with("127.0.0.1 ")) << seen->stdout_bytes.substr(0, 80);
    EXPECT_EQ(seen->exit_status, 0u);
  }
  // A jump host that forbids forwarding cannot carry the next hop.
  jump.restart(false, false);
  ASSERT_TRUE(jump.ok());
  auto blocked = session::connect({b.hop(jump.port()), b.hop()}, b.options);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, Kind::Unreachable);
  EXPECT_TRUE(blocked.error().text().starts_with("cannot reach root@127.0.0.1:" + std::to_string(b.server.port()) +
                                                 ": the jump host cannot reach it: "))
      << blocked.error().text();
  // An unknown key on the first jump host stops the chain there.
  fs::remove(b.options.known_hosts.own);
  auto first = session::connect({b.hop(jump.port()), b.hop()}, b.options);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().label, "root@127.0.0.1:" + std::to_string(jump.port()));
}

TEST(SshSession, CommandsKeepTheirLimitsAndTheirTime) {
  Bench b;
  NEED_SSHD(b);
  b.trust(b.server);
  auto chain = session::connect({b.hop()}, b.options);
  ASSERT_TRUE(chain) << chain.error().text();
  auto flood = session::run_command(*chain, "head -c 100000 /dev/zero | tr '\\0' e >&2; echo short", std::nullopt,
                                    65536, 20s);
  ASSERT_TRUE(flood);
  EXPECT_EQ(flood->stdout_bytes, "short\n");
  EXPECT_EQ(flood->stderr_bytes, std::string(65536, 'e'));
  // Without input, a reader of its standard input sees its end at once.
  auto reader = session::run_command(*chain, "cat; echo done", std::nullopt, 100, 10s);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->stdout_bytes, "done\n");
  auto fed = session::run_command(*chain, "wc -c", std::string(300000, 'i'), 100, 20s);
  ASSERT_TRUE(fed);
  EXPECT_EQ(fed->stdout_bytes, "300000\n");
  auto killed = session::run_command(*chain, "echo before; kill -9 $$", std::nullopt, 100, 10s);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->stdout_bytes, "before\n");
  EXPECT_FALSE(killed->exit_status);
  const auto started = std::chrono::steady_clock::now();
  auto slow = session::run_command(*chain, "   sleep 30", std::nullopt, 100, 2s);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, chain->label() + " did not finish `sleep` within 2 s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The session is still good, also for two callers at once.
  std::optional<Result<CommandOutput>> one, two;
  std::thread t([&] { one = session::run_command(*chain, "sleep 1; echo one", std::nullopt, 100, 10s); });
  two = session::run_command(*chain, "sleep 1; echo two", std::nullopt, 100, 10s);
  t.join();
  ASSERT_TRUE(*one && *two);
  EXPECT_EQ((*one)->stdout_bytes, "one\n");
  EXPECT_EQ((*two)->stdout_bytes, "two\n");
}

TEST(SshSession, DirectChannelsAndUnreachableOrSilentHosts) {
  Bench b;
  NEED_SSHD(b);
  b.trust(b.server);
  auto chain = session::connect({b.hop()}, b.options);
  ASSERT_TRUE(chain);
  // A direct channel to the server's own port carries its greeting.
  auto ch = open_direct_tcpip(*chain, "127.0.0.1", b.server.port());
  ASSERT_TRUE(ch) << ch.error().message;
  auto greeting = ch->read(200, 5s);
  ASSERT_TRUE(greeting);
  EXPECT_TRUE(greeting->starts_with("SSH-2.0-")) << *greeting;
  const std::uint16_t closed = testing::closed_loopback_port();
  auto refused = open_direct_tcpip(*chain, "127.0.0.1", closed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(session::forward_failure_text("L", "127.0.0.1", closed, refused.error().message),
            "L cannot reach 127.0.0.1:" + std::to_string(closed) + ": connection refused or host unreachable");
  EXPECT_TRUE(session::run_command(*chain, "true", std::nullopt, 10, 10s));

  // Nothing listening: unreachable, naming the hop.
  auto none = session::scan_host_key(b.hop(closed), b.options);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, Kind::Unreachable);
  EXPECT_TRUE(none.error().text().starts_with("cannot reach root@127.0.0.1:" + std::to_string(closed) + ": "));
  // A listener that never greets: the time limit, in whole seconds.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  b.options.connect_timeout = 2s;
  const auto started = std::chrono::steady_clock::now();
  auto silent = session::connect({b.hop(ntohs(a.sin_port))}, b.options);
  ::close(s);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), "root@127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + " did not answer within 2 s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  EXPECT_EQ(session::connect({}, b.options).error().text(), "no host to connect");
}

// Keepalives: a server that answers keeps its session however long it is
// quiet, and a remote forward still starts between the keepalives; a server
// that stops answering without closing anything (its processes stopped) is
// taken as gone within the allowed misses, directly and behind a jump host.
TEST(SshSession, KeepalivesFindAServerThatStoppedAnswering) {
  Bench b;
  NEED_SSHD(b);
  b.trust(b.server);
  testing_sshd::Sshd jump(b.dir / "j");
  ASSERT_TRUE(jump.ok());
  jump.authorize(testing::read_file(b.key.string() + ".pub"));
  b.trust(jump);
  const auto interval = std::chrono::milliseconds(300 * testing::kTimeScale);
  b.options.keepalive_interval = interval;
  b.options.keepalive_max = 3;
  struct Case {
    const char* what;
    bool through_jump;
    testing_sshd::Sshd* stopped;
  } cases[] = {{"the target stops", false, &b.server},
               {"through a jump host, the target stops", true, &b.server},
               {"through a jump host, the jump host stops", true, &jump}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Hop> hops = {b.hop()};
    if (c.through_jump) hops.insert(hops.begin(), b.hop(jump.port()));
    auto made = session::connect(hops, b.options);
    ASSERT_TRUE(made) << made.error().text();
    auto chain = std::make_shared<SessionChain>(std::move(*made));
    auto beat_for = [&](std::chrono::milliseconds d) {
      const auto until = std::chrono::steady_clock::now() + d;
      while (std::chrono::steady_clock::now() < until) {
        if (!session::keepalive(*chain)) return false;
        std::this_thread::sleep_for(interval / 6);
      }
      return true;
    };
    // Six quiet intervals: more than the misses allowed, all answered.
    ASSERT_TRUE(beat_for(interval * 6));
    testing_sshd::HelloServer hello;
    auto remote = session::remote_forward(chain, "127.0.0.1", 0, "127.0.0.1", hello.port());
    ASSERT_TRUE(remote) << remote.error().message;
    remote->reset();
    ASSERT_TRUE(beat_for(interval * 2));

    c.stopped->pause_sessions();
    const auto stopped_at = std::chrono::steady_clock::now();
    bool lost = false;
    while (!lost && std::chrono::steady_clock::now() - stopped_at < interval * 20) lost = !beat_for(interval);
    const auto took = std::chrono::steady_clock::now() - stopped_at;
    c.stopped->resume_sessions();
    ASSERT_TRUE(lost);
    EXPECT_FALSE(session::is_open(*chain));
    // Three unanswered requests an interval apart, the first an interval
    // after the last answer, which came at most an interval before the stop.
    EXPECT_GE(took, interval * 2);
    EXPECT_LE(took, interval * 6) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

TEST(SshSession, HostKeyAlgorithmsNarrowToTheKindsOnRecord) {
  testing::TempDir dir;
  ClientOptions o;
  o.known_hosts = {dir / "own", {dir / "mine"}};
  const auto defaults = session::host_key_algorithms(o, "h", 22);
  EXPECT_EQ(defaults.size(), 7u);
  testing::write_file(dir / "own", "h ssh-ed25519 AAAA\n");
  testing::write_file(dir / "mine", "h ssh-rsa AAAA\nh ecdsa-sha2-nistp384 AAAA\n[h]:2 ssh-dss AAAA\n");
  EXPECT_EQ(session::host_key_algorithms(o, "h", 22),
            (std::vector<std::string>{"ssh-ed25519", "ecdsa-sha2-nistp384", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}));
  EXPECT_EQ(session::host_key_algorithms(o, "h", 2), defaults);  // only an algorithm outside the list
}

TEST(SshSession, RemotePathsAndForwardTexts) {
  struct Join {
    std::string base, path, want;
  } joins[] = {{"/srv/app/", "docs/a.txt", "/srv/app/docs/a.txt"}, {"/srv/app", "/etc/hosts", "/etc/hosts"},
               {"/", "x", "/x"}, {"", "x", "/x"}, {"/srv/app//", "", "/srv/app/"}};
  for (const auto& j : joins) EXPECT_EQ(sftp::remote_join(j.base, j.path), j.want) << j.base << " + " << j.path;
  struct Parent {
    std::string path;
    std::optional<std::string> want;
  } parents[] = {{"/srv/app/docs/", "/srv/app"}, {"/srv", "/"}, {"/", std::nullopt}, {"name", std::nullopt}, {"a/b", "a"}};
  for (const auto& p : parents) EXPECT_EQ(sftp::remote_parent(p.path), p.want) << p.path;
  EXPECT_EQ(session::forward_failure_text("u@h:22", "db", 5432, "Channel opening failure: channel 1 error (1) open failed"),
            "u@h:22 cannot reach db:5432: the SSH server does not allow port forwarding (AllowTcpForwarding)");
  EXPECT_EQ(session::forward_failure_text("u@h:22", "db", 5432, "broken"), "u@h:22 cannot reach db:5432: broken");
}

}  // namespace
}  // namespace rez::ssh
