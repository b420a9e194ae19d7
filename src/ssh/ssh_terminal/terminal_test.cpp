// SSH terminals without a terminal: tickets and their ages, the ssh
// command's options and arguments (jump hosts nested, every word quoted),
// and which questions the askpass route answers.
#include <gtest/gtest.h>

#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "base/text/text.hpp"
#include "ssh/ssh_terminal/terminal.hpp"

namespace rez::ssh_terminal {
namespace {

using namespace std::chrono_literals;

// Every call gets its moment as t0 plus an offset, so the 120 s and 600 s limits are tried without
// waiting.
TEST(SshTerminalTicket, OnePressOpensOneTabWhichMayStartSshAgainForTenMinutes) {
  const auto t0 = Clock::now();
  const std::string id = "ssh_0123456789ab";
  const std::string nonce = issue_ticket(id, t0);
  EXPECT_EQ(nonce.size(), 32u);
  const std::string profile = "ssh:" + id + ":" + nonce;
  // Each entry spoils one part: an empty nonce, no nonce, the wrong prefix, a malformed id, a
  // well-formed id that is not the ticket's, and a nonce one digit too long. None may claim the
  // ticket either: a claim at t0 would make the later use at t0 + 718 s too old.
  for (const std::string& bad : std::vector<std::string>{"ssh:" + id + ":", "ssh:" + id, "sh:" + id + ":" + nonce, "ssh:ssh_x:" + nonce,
                                "ssh:ssh_0123456789ac:" + nonce, "ssh:" + id + ":" + nonce + "0"}) {
    auto r = use_ticket(bad, t0);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, kRefusal);
  }
  EXPECT_NE(kRefusal.find("nothing pressed it for this tab"), std::string_view::npos);
  EXPECT_EQ(use_ticket(profile, t0 + 119s).value(), id);  // claimed
  // The 600 s run from the claim at t0 + 119 s, not from the issue. This use at 718 s must not
  // renew them, or the next one at 719 s would pass.
  EXPECT_TRUE(use_ticket(profile, t0 + 119s + 599s));      // the same tab again
  EXPECT_FALSE(use_ticket(profile, t0 + 119s + 600s));

  const std::string late = issue_ticket(id, t0);
  // Both limits are exclusive: an unclaimed ticket is already too old at exactly 120 s.
  EXPECT_FALSE(use_ticket("ssh:" + id + ":" + late, t0 + 120s));
  prune(t0 + 121s);
  // Asked as of t0, when the ticket would still be fresh by age, so the refusal shows that it is
  // no longer kept.
  EXPECT_FALSE(use_ticket("ssh:" + id + ":" + late, t0));  // gone
}

// A manager whose own files, ssh_config and known_hosts all lie in a temporary directory. dir must
// stay declared before m: members are built in that order, m's initializer reads dir, and the
// directory then outlives the bench's hold on the manager.
struct Bench {
  testing::TempDir dir;
  std::shared_ptr<ssh_manager::Manager> m =
      ssh_manager::Manager::open({dir / "cfg/ssh", dir / "ssh_config", dir / "user_kh"}).value();
  // Hands back the record as the store returned it, because the tests need its id to name it as a
  // jump host.
  ssh_store::Connection add(ssh_store::Connection c) { return m->store().create(std::move(c)).value(); }
};

ssh_store::Connection conn(std::string name, std::string host, std::string user, std::optional<std::uint16_t> port) {
  ssh_store::Connection c;
  c.name = std::move(name);
  c.host = std::move(host);
  c.user = std::move(user);
  c.port = port;
  return c;
}

TEST(SshTerminalCommand, OptionsArgumentsAndNestedJumps) {
  Bench b;
  const auto own = (b.dir / "cfg/ssh/known_hosts").string();
  auto opts = ssh_options(*b.m);
  // Eight pairs make 16 words: "-o" at the even places, its setting at the odd ones.
  ASSERT_EQ(opts.size(), 16u);
  for (std::size_t i = 0; i < 16; i += 2) EXPECT_EQ(opts[i], "-o");
  EXPECT_EQ(opts[1], "UserKnownHostsFile=\"" + own + "\"");
  EXPECT_EQ(opts[5], "StrictHostKeyChecking=yes");
  // The second known_hosts is named in the options only once it exists. Creating it between two
  // calls on the same manager shows that the options are worked out anew each time.
  testing::write_file(b.dir / "user_kh", "");
  EXPECT_EQ(ssh_options(*b.m)[1], "UserKnownHostsFile=\"" + own + "\" \"" + (b.dir / "user_kh").string() + "\"");
  // Taken again now that user_kh exists. The arguments below are built with both files, so the
  // first list would no longer match.
  opts = ssh_options(*b.m);

  auto plain = b.add(conn("Plain", "h", "deploy", std::nullopt));
  auto args = ssh_arguments(*b.m, plain).value();
  // The whole list is compared, so an extra or misplaced word fails too. A connection without a
  // port still gets an explicit "-p 22", while command_text leaves the port out.
  std::vector<std::string> want = opts;
  want.insert(want.end(), {"-p", "22", "-l", "deploy", "--", "h"});
  EXPECT_EQ(args, want);
  EXPECT_EQ(command_text(plain), "ssh deploy@h");

  auto j1 = conn("J1", "j1.example", "it", 2201);
  j1.auth = ssh_store::AuthMethod::Key;
  // The quote, the blanks and the ";" would each split or end a shell word if the path went into
  // the ProxyCommand unquoted.
  j1.key_path = "/keys/it's my key;x";
  const std::string j1_id = b.add(j1).id;
  const std::string j2_id = b.add(conn("J2", "j2.example", "u2", std::nullopt)).id;
  auto target = conn("Target", "t.example", "root", 2222);
  target.auth = ssh_store::AuthMethod::Password;
  // The order matters: J1 is hops[0] and is reached first, J2 is hops[1] and is reached through
  // J1. The target's ProxyCommand is therefore J2's command with J1's inside it.
  target.jumps = {j1_id, j2_id};
  target = b.add(target);
  EXPECT_EQ(command_text(target), "ssh root@t.example:2222");
  args = ssh_arguments(*b.m, target).value();
  // Guards the iterator arithmetic below, which steps back up to three places from the end.
  ASSERT_GE(args.size(), 4u);
  // "--" ends the options, so ssh takes the word after it as the host whatever it looks like.
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()), (std::vector<std::string>{"--", "t.example"}));
  const std::string proxy = *(args.end() - 3);
  ASSERT_TRUE(proxy.starts_with("ProxyCommand=")) << proxy;
  // Read back by a shell the outer command is J2's, holding J1's as one word.
  std::vector<ssh::Hop> hops = b.m->route(target, {}, false).value();
  EXPECT_EQ(proxy, "ProxyCommand=" + proxy_command(opts, hops, 1));
  // J1's command alone. Its key path shows the quoting: at the quote in "it's" the single-quoted
  // word is closed, an escaped quote is added and the word is opened again, which gives
  // '/keys/it'\''s my key;x'.
  const std::string inner = proxy_command(opts, hops, 0);
  // A key path may hold blanks, quotes and ";": one word all the same.
  EXPECT_NE(inner.find("'-i' '/keys/it'\\''s my key;x' '-o' 'IdentitiesOnly=yes'"), std::string::npos) << inner;
  // Inside J2's command J1's whole command is quoted once more, its own quotes included, so the
  // outer shell takes off one level and leaves the inner text intact.
  EXPECT_NE(proxy.find(text::single_quote("ProxyCommand=" + inner)), std::string::npos);
  // The target signs in by password, so its own arguments turn key sign-in off, although J1 on the
  // way uses a key.
  EXPECT_NE(args.end(), std::find(args.begin(), args.end(), "PubkeyAuthentication=no"));
  // The shell takes the words back unchanged: printf shows them one a line.
  const std::string shown = testing::run_shell("printf '%s\\n' " + inner.substr(inner.find(' ') + 1)).out;
  // The newline on both sides proves that the path came back as one whole word: split at its
  // blanks, it would be spread over several lines.
  EXPECT_NE(shown.find("\n/keys/it's my key;x\n"), std::string::npos) << shown;
}

TEST(SshTerminalAskpass, OnlyTheTargetsOwnQuestionAndThreeAnswersAWindow) {
  testing::TempDir dir;
  // Both variables are set before the first secret is stored, and the configuration directory is a
  // temporary one.
  testing::ScopedEnv keychain("REZ_KEYCHAIN", "memory");
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").string());
  const std::string id = "ssh_00000000aaaa";
  ASSERT_TRUE(ssh_manager::secrets::put(id, ssh_store::SecretKind::Password, "pw-1"));
  ASSERT_TRUE(ssh_manager::secrets::put(id, ssh_store::SecretKind::Passphrase, "pp-1"));
  const auto t0 = Clock::now();
  // Both nonces share the id and the target, and the vault holds both secrets. Only the key file
  // differs: without one the password question is answered, with one the passphrase question.
  register_askpass("n-pw", id, "deploy@h.example", "", t0);
  register_askpass("n-key", id, "deploy@h.example", "/k/id", t0);
  struct Case {
    std::string nonce, prompt;
    // Without a value the row expects a refusal with status 403 and the sentence in error.
    std::optional<std::string> secret;
    std::string error;
  };
  // The accepted rows cover both forms of the password question, a host in other letter case, and
  // the registered key file. The sixth row has the right target and the right words but not the
  // form of a question, so finding the words somewhere in the prompt must not be enough.
  const std::vector<Case> cases = {
      {"n-pw", "deploy@h.example's password: ", "pw-1", ""},
      {"n-pw", "(deploy@H.example) Password:", "pw-1", ""},
      {"n-pw", "root@h.example's password: ", std::nullopt,
       "REZ answers only the password or passphrase question of the connection's own target"},
      {"n-key", "Enter passphrase for key '/k/id': ", "pp-1", ""},
      {"n-key", "Enter passphrase for key '/k/other': ", std::nullopt,
       "REZ answers only the password or passphrase question of the connection's own target"},
      {"n-key", "password or passphrase for deploy@h.example's password", std::nullopt,
       "REZ answers only the password or passphrase question of the connection's own target"},
      {"unknown", "deploy@h.example's password: ", std::nullopt, "no ssh of REZ's is waiting for that"},
  };
  for (const auto& c : cases) {
    // All rows are asked at the same moment, so n-pw's two answers count in one 120 s window.
    auto got = answer(c.nonce, c.prompt, t0 + 1s);
    if (c.secret) {
      ASSERT_TRUE(got) << c.prompt << " " << got.error().message;
      EXPECT_EQ(*got, *c.secret);
    } else {
      ASSERT_FALSE(got) << c.prompt;
      EXPECT_EQ(got.error().status, 403);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  // n-pw answered twice already (the refusal used nothing): one more, then
  // the fourth is refused; after the window, answered again.
  EXPECT_TRUE(answer("n-pw", "deploy@h.example's password:", t0 + 2s));
  // The answers given at 1 s, 1 s and 2 s are all still within the window, which makes this the
  // fourth.
  auto fourth = answer("n-pw", "deploy@h.example's password:", t0 + 3s);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().message, "that ssh has asked too many times just now");
  // The two answers from t0 + 1 s are now exactly 120 s old and no longer count.
  EXPECT_TRUE(answer("n-pw", "deploy@h.example's password:", t0 + 121s));
  // 43200 s are 12 hours. At exactly that age the nonce is gone and gets the same sentence as one
  // that was never registered.
  EXPECT_EQ(answer("n-pw", "deploy@h.example's password:", t0 + 43200s).error().message,
            "no ssh of REZ's is waiting for that");
  // The question fits this nonce, but nothing is stored under its id, so the error is 404 and not
  // the 403 of a refused question.
  register_askpass("n-none", "ssh_00000000bbbb", "deploy@h.example", "", t0);
  auto none = answer("n-none", "deploy@h.example's password:", t0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status, 404);
  EXPECT_EQ(none.error().message, "the vault holds no password for this connection");
}

}  // namespace
}  // namespace rez::ssh_terminal
