// The connection check, trust and forget against private sshd's started
// here, with the manager's own folder and the person's files in a temp
// folder: stages, pending keys, the own known_hosts, jump hosts, secrets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json/parse.hpp"
#include "base/testing/need.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "service/known_values/known_values.hpp"
#include "ssh/manager/manager.hpp"
#include "sshlib/session/sshd_test.hpp"

namespace rez::ssh_manager {
namespace {

namespace fs = std::filesystem;
using ssh_store::Connection;

// A real sshd and a manager over one temp folder. Member order matters: key and server are built
// from dir, so dir has to come first, and it is then destroyed last, after the manager and the
// server are gone.
struct Bench {
  testing::TempDir dir;
  fs::path key = dir / "id";
  ssh::testing_sshd::Sshd server{dir / "s"};
  std::shared_ptr<Manager> m;
  Bench() {
    server.authorize(ssh::testing_sshd::keygen(key));
    Paths p{dir / "cfg/rez-zevireru/ssh", dir / "ssh_config", dir / "user_kh"};
    m = Manager::open(p).value();
  }
  // Only saves a record signing in as root with a key and contacts no server, so a test can add a
  // connection before its host is trusted. A refused record ends the test at value(). Without k
  // the key is the one the server already authorizes.
  std::string add(const std::string& name, std::uint16_t port, std::vector<std::string> jumps = {},
                  std::optional<fs::path> k = std::nullopt) {
    Connection c;
    c.name = name;
    c.host = "127.0.0.1";
    c.port = port;
    c.user = "root";
    c.auth = ssh_store::AuthMethod::Key;
    c.key_path = (k ? *k : key).string();
    c.jumps = std::move(jumps);
    return m->store().create(c).value().id;
  }
};

TEST(SshManager, DefaultPathsFollowTheEnvironment) {
  testing::TempDir dir;
  testing::ScopedEnv home("HOME", (dir / "home").string());
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").string());
  testing::ScopedEnv config("REZ_SSH_CONFIG", (dir / "my_config").string());
  // An empty variable counts as unset, so known_hosts falls back to HOME, while REZ_SSH_CONFIG,
  // which has a value, wins over HOME.
  testing::ScopedEnv kh("REZ_SSH_USER_KNOWN_HOSTS", "");
  const Paths p = default_paths();
  EXPECT_EQ(p.folder, dir / "xdg/rez-zevireru/ssh");
  EXPECT_EQ(p.ssh_config, dir / "my_config");
  EXPECT_EQ(p.user_known_hosts, dir / "home/.ssh/known_hosts");
}

TEST(SshManager, ACheckParksAnUnknownKeyUntilItsFingerprintIsTypedThenSignsIn) {
  // Has to stand before the Bench, whose constructor already runs the key generation.
  REZ_NEED_PROGRAM("ssh-keygen", "openssh-client");
  Bench b;
  REZ_NEED(b.server.ok(), "a running sshd", "the Debian package openssh-server");
  const std::string id = b.add("Web", b.server.port());
  const std::string fp = ssh::testing_sshd::fingerprint(b.server.host_pub());

  auto first = b.m->check(id, true, {});
  // Two levels of outcome: the Result holds a value whenever the check could be carried out, and
  // the Health inside says how far it got. An untrusted key is therefore a successful call with ok
  // false.
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->ok);
  EXPECT_EQ(first->stage, "hostkey");
  EXPECT_EQ(first->key_state, "unknown");
  auto pending = b.m->store().find(id)->pending_key;
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->state, "unknown");
  EXPECT_EQ(pending->fingerprint, fp);

  EXPECT_EQ(b.m->trust(id, "SHA256:x").error().code, "fingerprint_mismatch");
  // A waiting key whose OpenSSH text does not read is never written down.
  for (const char* text : {"ssh-ed25519", "ssh-ed25519 AAAA*AAA", "ssh-ed25519 AAAAC3N"}) {
    // The copy keeps the right fingerprint and spoils only the key text: no key data, a character
    // outside base64, data cut short. Trust thus passes the fingerprint comparison and has to fail
    // on reading the text.
    auto bad = *pending;
    bad.openssh = text;
    ASSERT_TRUE(b.m->store().record_pending_key(id, bad));
    auto unread = b.m->trust(id, fp);
    ASSERT_FALSE(unread) << text;
    EXPECT_EQ(unread.error().status, 500);
    EXPECT_EQ(unread.error().code, "internal");
    EXPECT_FALSE(fs::exists(b.dir / "cfg/rez-zevireru/ssh/known_hosts")) << text;
  }
  // The loop left its last spoiled key waiting on the record, so the good one is put back before
  // trusting it.
  ASSERT_TRUE(b.m->store().record_pending_key(id, *pending));
  // Blanks around a pasted fingerprint are ignored, and a successful trust clears the pending key.
  auto trusted = b.m->trust(id, " " + fp + " ");
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_FALSE(trusted->pending_key);
  const fs::path own = b.dir / "cfg/rez-zevireru/ssh/known_hosts";
  EXPECT_TRUE(testing::read_file(own).starts_with("[127.0.0.1]:" + std::to_string(b.server.port()) + " ssh-ed25519 "));
  struct stat st {};
  ::stat(own.c_str(), &st);
  // The mask drops the file type bits from st_mode, leaving the permissions: the file is for its
  // owner alone, and so is its folder below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(own.parent_path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Trust writes to the manager's own known_hosts and leaves the person's file uncreated.
  EXPECT_FALSE(fs::exists(b.dir / "user_kh"));

  auto full = b.m->check(id, true, {});
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->ok) << full->error.value_or("");
  EXPECT_EQ(full->stage, "ok");
  ASSERT_TRUE(full->probe);
  EXPECT_EQ(full->probe->kernel, "Linux");
  EXPECT_EQ(full->probe->user, "root");
  // The sshd runs on this same machine, so the probe's CPU count can be compared with a local
  // nproc.
  EXPECT_EQ(full->probe->cpus, std::stoul(testing::run_shell("nproc").out));
  EXPECT_TRUE(full->sign_in_ms);
  EXPECT_EQ(b.m->store().find(id)->health->last_seen, full->at);
  // With full false the check passes without signing in, so it has neither a sign-in time nor a
  // probe of its own. Recording it must not wipe the probe saved by the full check before.
  auto quick = b.m->check(id, false, {});
  ASSERT_TRUE(quick);
  EXPECT_TRUE(quick->ok);
  EXPECT_FALSE(quick->sign_in_ms || quick->probe);
  EXPECT_TRUE(b.m->store().find(id)->health->probe);  // the earlier probe is kept

  // A new host key: changed, refused for trust until forgotten.
  b.server.restart(true, true);
  ASSERT_TRUE(b.server.ok());
  auto changed = b.m->check(id, true, {});
  EXPECT_EQ(changed->key_state, "changed");
  EXPECT_NE(changed->error->find("has CHANGED"), std::string::npos);
  // The fingerprint typed here is the right one for the new key, so the refusal comes from the
  // changed state and not from a mismatch.
  auto refused = b.m->trust(id, ssh::testing_sshd::fingerprint(b.server.host_pub()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "host_key_changed");
  EXPECT_EQ(refused.error().message,
            "this key has CHANGED from the one on record and is refused; if the server was replaced on purpose, forget "
            "the old key first");
  EXPECT_EQ(b.m->forget_key(id)->removed, 1u);
  // Forgetting a second time finds no line and still succeeds with 0. With the old line gone, the
  // next check calls the key unknown instead of changed, which makes it open to trust again.
  EXPECT_EQ(b.m->forget_key(id)->removed, 0u);
  EXPECT_EQ(b.m->check(id, true, {})->key_state, "unknown");
}

TEST(SshManager, JumpHostsAndEncryptedKeys) {
  REZ_NEED_PROGRAM("ssh-keygen", "openssh-client");
  Bench b;
  REZ_NEED(b.server.ok(), "a running sshd", "the Debian package openssh-server");
  // Declared after the Bench so that it stops before the temp folder it lives in is removed.
  ssh::testing_sshd::Sshd jump(b.dir / "j");
  ASSERT_TRUE(jump.ok());
  jump.authorize(testing::read_file(b.key.string() + ".pub"));
  const std::string j = b.add("Jump", jump.port());
  // Trust needs a pending key, and the quick check is what parks it. This assertion covers the
  // call alone: the check itself stops at the host key.
  ASSERT_TRUE(b.m->check(j, false, {}));
  ASSERT_TRUE(b.m->trust(j, ssh::testing_sshd::fingerprint(jump.host_pub())));
  const std::string inner = b.add("Inner", b.server.port(), {j});
  auto through = b.m->check(inner, true, {});
  EXPECT_EQ(through->stage, "hostkey");
  EXPECT_EQ(through->key_state, "unknown");
  EXPECT_EQ(through->fingerprint, ssh::testing_sshd::fingerprint(jump.host_pub()));
  EXPECT_EQ(b.m->store().find(inner)->pending_key->port, b.server.port());
  ASSERT_TRUE(b.m->trust(inner, ssh::testing_sshd::fingerprint(b.server.host_pub())));
  auto ok = b.m->check(inner, true, {});
  EXPECT_TRUE(ok->ok) << ok->error.value_or("");
  jump.restart(false, false);
  ASSERT_TRUE(jump.ok());
  auto blocked = b.m->check(inner, true, {});
  // The jump host still answers after the restart but no longer carries the connection on. The
  // failure counts as network, and its message names the target first, then the jump host as the
  // reason.
  EXPECT_EQ(blocked->stage, "network");
  EXPECT_TRUE(blocked->error->starts_with("cannot reach root@127.0.0.1:" + std::to_string(b.server.port()) +
                                          ": the jump host cannot reach it: "))
      << *blocked->error;

  // An encrypted key: the check says what it needs, and the typed
  // passphrase serves that check.
  const fs::path k2 = b.dir / "k2";
  b.server.authorize(ssh::testing_sshd::keygen(k2, "ed25519", "pp-7391"));
  const std::string enc = b.add("Enc", b.server.port(), {}, k2);
  // The server's host key was trusted through the Inner connection. Known keys go by host and
  // port, so this connection gets past that stage and fails at the sign-in.
  auto needs = b.m->check(enc, true, {});
  EXPECT_EQ(needs->stage, "auth");
  EXPECT_EQ(needs->needs, "passphrase");
  EXPECT_EQ(needs->error, "root@127.0.0.1:" + std::to_string(b.server.port()) + ": the key " + k2.string() +
                              " is encrypted and needs its passphrase");
  auto with = b.m->check(enc, true, Typed{std::nullopt, "pp-7391"});
  EXPECT_TRUE(with->ok) << with->error.value_or("");
  // Typed once, it is hidden from the log from then on.
  EXPECT_EQ(known_values::redact_known_values("typed pp-7391."), "typed [vault:redacted].");
  EXPECT_EQ(testing::read_file(b.dir / "cfg/rez-zevireru/ssh/connections.json").find("pp-7391"), std::string::npos);
  // An unknown id is an error of the call, unlike a failed check, which comes back as a Health.
  EXPECT_EQ(b.m->check("ssh_ffffffffffff", true, {}).error().code, "not_found");
}

// Routes without any server: saved jump hosts followed in turn, at most
// four levels below the connection, loops and vanished jumps refused by
// name; the ssh_config fills hosts, ports and users; nobody named is root.
TEST(SshManager, RoutesFollowSavedJumpsAndTheSshConfig) {
  testing::TempDir dir;
  // Both variables are unset so that the last default, root, can be seen.
  testing::ScopedEnv user("USER", std::nullopt);
  testing::ScopedEnv username("USERNAME", std::nullopt);
  testing::write_file(dir / "ssh_config", "Host bastion\n  HostName 10.0.0.5\n  Port 2201\n  User other\n"
                                          "Host web\n  HostName 10.0.0.9\n");
  auto m = Manager::open({dir / "cfg/ssh", dir / "ssh_config", dir / "user_kh"}).value();
  // Each record gets a user made from its name, so a printed route shows which connection every
  // hop came from. The port is left at its default, 22.
  auto save = [&](const std::string& name, std::vector<std::string> jumps, std::string host = "h",
                  std::optional<std::string> alias = std::nullopt) {
    Connection c;
    c.name = name;
    c.host = std::move(host);
    c.user = "u-" + name;
    c.alias = std::move(alias);
    c.jumps = std::move(jumps);
    auto made = m->store().create(c);
    EXPECT_TRUE(made) << made.error().message;
    return made ? made->id : std::string();
  };
  // Passing false for saved_secrets keeps the vault out of it: these routes are about addresses
  // only.
  auto route_of = [&](const std::string& id) { return m->route(*m->store().find(id), {}, false); };
  auto users = [](const std::vector<ssh::Hop>& hops) {
    std::string out;
    for (const auto& h : hops) out += (out.empty() ? "" : " ") + h.user + "@" + h.host + ":" + std::to_string(h.port);
    return out;
  };

  // Five saved connections, each jumping through the next: the deepest first.
  std::vector<std::string> chain{save("c4", {})};
  // Each new connection jumps through the current front and then becomes the front, because an id
  // exists only once its record is saved. The loop ends with c0 in front and c4 four levels below
  // it.
  for (int i = 3; i >= 0; --i) chain.insert(chain.begin(), save("c" + std::to_string(i), {chain.front()}));
  auto five = route_of(chain.front());
  ASSERT_TRUE(five) << five.error().message;
  EXPECT_EQ(users(*five), "u-c4@h:22 u-c3@h:22 u-c2@h:22 u-c1@h:22 u-c0@h:22");
  // One more in front puts c4 five levels down: c0 is 1, c1 is 2, c2 is 3, c3 is 4, c4 is 5, and
  // the limit is four.
  const std::string six = save("c-1", {chain.front()});
  EXPECT_EQ(route_of(six).error().message, "the jump hosts are nested more than four deep");

  // A loop is named where it is met; a jump deleted since is named too.
  const std::string a = save("A", {});
  const std::string b = save("B", {a});
  // A loop can only be closed by a patch, since B needs A's id first. The store accepts it, so the
  // route has to catch it: from A it goes to B, whose jump leads back to A.
  ASSERT_TRUE(m->store().patch(a, json::parse(R"({"jumps":[")" + b + R"("]})")->as_object()));
  EXPECT_EQ(route_of(a).error().message, "B jumps through a connection that jumps back through it");
  const std::string lone = save("Lone", {});
  const std::string after = save("After", {lone});
  // The store lets a connection go that others still jump through. The stale id stays in After,
  // and the message shows the id because the name went with the record.
  ASSERT_TRUE(m->store().remove(lone));
  EXPECT_EQ(route_of(after).error().message, "After jumps through " + lone + ", which is not a saved connection (any more)");

  // Jump texts: an alias of the ssh_config gives its host name, port and
  // user unless the text names them; nothing named signs in as root.
  const std::string via = save("Via", {"ops@bastion:2200", "bastion", "plain"});
  EXPECT_EQ(users(*route_of(via)), "ops@10.0.0.5:2200 other@10.0.0.5:2201 root@plain:22 u-Via@h:22");
  const std::string aliased = save("Aliased", {}, "", "web");
  // The helper always sets a user, so it is emptied here. The web entry names neither user nor
  // port, which leaves root and 22.
  auto unnamed = m->store().patch(aliased, json::parse(R"({"user":""})")->as_object());
  ASSERT_TRUE(unnamed) << unnamed.error().message;
  EXPECT_EQ(users(*route_of(aliased)), "root@10.0.0.9:22");
  const std::string missing = save("Box", {}, "", "box");
  EXPECT_EQ(route_of(missing).error().message,
            "Box names the alias box but the ssh_config does not (or there is no such file)");
  testing::ScopedEnv named("USER", "someone");
  // The environment is read anew for each route, and only the hop without a user from its text,
  // record or ssh_config changes: plain.
  EXPECT_EQ(users(*route_of(via)), "ops@10.0.0.5:2200 other@10.0.0.5:2201 someone@plain:22 u-Via@h:22");
}

TEST(SshManager, ImportTakesConcreteHostsOnceAndNeverRunsTheirProxyCommand) {
  testing::TempDir dir;
  auto m = Manager::open({dir / "cfg/ssh", dir / "ssh_config", dir / "user_kh"}).value();
  EXPECT_TRUE(m->import_candidates().empty());  // no file: nothing to import
  testing::write_file(dir / "ssh_config",
                      "Host web db\n  User deploy\n  HostName 127.0.0.1\n  Port 2222\n"
                      "Host *.lan web2\n  ProxyCommand touch " + (dir / "pwned").string() + "\n  IdentityFile ~/.ssh/k\n"
                      "Host *\n  User all\nMatch host x\n  User m\nHost box\nHost bad\n  User \"a b\"\n");
  std::vector<std::string> aliases;
  for (const auto& h : m->import_candidates()) aliases.push_back(h.alias);
  // One Host line may give several rows, in file order. Patterns with a wildcard and Match blocks
  // give none, but web2 survives beside *.lan on the same line.
  EXPECT_EQ(aliases, (std::vector<std::string>{"web", "db", "web2", "box", "bad"}));

  Connection existing;
  existing.name = "Web";
  existing.host = "h";
  existing.user = "u";
  ASSERT_TRUE(m->store().create(existing));
  // The saved "Web" has no alias, so it does not count as an import of web. Its name does clash,
  // ignoring case, and the new row becomes "web 2".
  auto made = m->import_ssh_config(std::vector<std::string>{"web", "web2"});
  ASSERT_TRUE(made);
  ASSERT_EQ(made->size(), 2u);
  EXPECT_EQ((*made)[0].name, "web 2");
  EXPECT_EQ((*made)[0].alias, "web");
  EXPECT_EQ((*made)[0].port, 2222);
  // The web entry has no IdentityFile and gets the agent; web2 has one and gets key sign-in.
  EXPECT_EQ((*made)[0].auth, ssh_store::AuthMethod::Agent);
  EXPECT_EQ((*made)[1].name, "web2");
  EXPECT_EQ((*made)[1].tags, std::vector<std::string>{"imported"});
  EXPECT_EQ((*made)[1].auth, ssh_store::AuthMethod::Key);
  EXPECT_TRUE((*made)[1].notes.starts_with("The ssh_config sets ProxyCommand (touch ")) << (*made)[1].notes;
  // Both aliases are saved by now, so repeating the import adds nothing and is no error.
  EXPECT_TRUE(m->import_ssh_config(std::vector<std::string>{"web", "web2"})->empty());
  // No filter: the rest, a refused row left out.
  auto rest = m->import_ssh_config(std::nullopt);
  ASSERT_TRUE(rest);
  std::vector<std::string> names;
  for (const auto& c : *rest) names.push_back(c.name);
  // Of the five rows, web and web2 are already saved and bad is refused for the blank in its user,
  // without stopping the import.
  EXPECT_EQ(names, (std::vector<std::string>{"db", "box"}));
  // The ProxyCommand would have created this file had it run; the import only quotes it in the
  // notes.
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

}  // namespace
}  // namespace rez::ssh_manager
