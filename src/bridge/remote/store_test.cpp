// The changes of remote.json, the token and signing rules and the pairing
// offer, on a real file in a private configuration folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"
#include "bridge/remote/offer.hpp"
#include "bridge/remote/settings.hpp"
#include "bridge/remote/store.hpp"
#include "bridge/remote/tokens.hpp"
#include "control/gate/gate.hpp"

using namespace rez;
using namespace rez::remote;
namespace fs = std::filesystem;

namespace {
// Gives a test its own configuration folder, a keychain held in memory and a machine token.
// Declare it before the first call on the settings, since those calls find remote.json through
// XDG_CONFIG_HOME. The environment belongs to the whole process, so two of these must not be alive
// at once.
struct Home {
  rez::testing::TempDir dir;
  Home() {
    env::set_process("XDG_CONFIG_HOME", dir.path().c_str());
    env::set_process("REZ_KEYCHAIN", "memory");
    // Grants need a machine token for their signing keys; without one grant_signing_key gives
    // none.
    env::set_process("MACHINE_TOKEN", "machine-token-for-tests");
  }
  ~Home() {
    // Only the machine token is unset here. The other two variables stay set until the next Home
    // writes its own values over them.
    env::unset_process("MACHINE_TOKEN");
  }
  // Where the store keeps its file below XDG_CONFIG_HOME. Tests use it to plant a file and to
  // compare its bytes.
  fs::path file() const { return dir.path() / "rez-zevireru/remote.json"; }
};

// Builds a token by hand, so that a test can change the host id or the digits alone.
std::string token_for(const std::string& host, const std::string& tail) { return "kivr_" + host + "_" + tail; }
}  // namespace

// Takes one file through serve patches, hosts and grants in turn. The parts share that file, so
// their order matters: grants[0] near the end is the minted phone only because the refused names
// and the refused store_grant added nothing.
TEST(RemoteStore, ServePatchHostsAndGrantsChangeTheFileWhole) {
  Home home;
  // No file exists yet, so this load yields the defaults and a host id. The copy is kept to show
  // later that the patches leave the id alone.
  const RemoteFile first = load_settings();
  EXPECT_EQ(first.serve.bind, "127.0.0.1");

  // advertise: absent keeps, a blank text clears, null clears, a text is
  // trimmed; hostName is trimmed.
  ServePatch p;
  p.advertise = json::Patch<std::string>(std::string("  box.lan  "));
  p.hostName = "  Desk  ";
  auto r = apply_serve_patch(p);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->serve.advertise, "box.lan");
  EXPECT_EQ(r->host_name, "Desk");
  // A patch with no member set must change nothing, so the trimmed address from the step before is
  // still there.
  r = apply_serve_patch(ServePatch{});
  EXPECT_EQ(r->serve.advertise, "box.lan");
  p = ServePatch{};
  p.advertise = json::Patch<std::string>(std::string("   "));
  EXPECT_FALSE(apply_serve_patch(p)->serve.advertise);
  // Sets a value again, because the blank text has just removed it and a clear on an absent value
  // would prove nothing.
  p.advertise = json::Patch<std::string>(std::string("x"));
  ASSERT_TRUE(apply_serve_patch(p));
  p.advertise = json::Patch<std::string>::clear();
  EXPECT_FALSE(apply_serve_patch(p)->serve.advertise);
  EXPECT_EQ(load_settings().host_id, first.host_id);

  struct Check {
    ServePatch patch;
    std::string error;
  };
  // Each patch sets one bad member and leaves the rest absent, so the message can come only from
  // that member's check.
  std::vector<Check> checks(4);
  checks[0].patch.port = 0;
  checks[0].error = "port must be 1–65535";
  checks[1].patch.bind = "localhost";
  checks[1].error = "bind address 'localhost' is not an IP";
  checks[2].patch.hostName = "   ";
  checks[2].error = "hostName must be 1–64 characters";
  // One character past the limit of 64.
  checks[3].patch.hostName = std::string(65, 'n');
  checks[3].error = "hostName must be 1–64 characters";
  for (const auto& c : checks) {
    auto k = check_serve_patch(c.patch);
    ASSERT_FALSE(k) << c.error;
    EXPECT_EQ(k.error().message, c.error);
  }
  ServePatch ok;
  // 64 two-byte characters are 128 bytes, with four spaces around them. The name passes only if it
  // is trimmed first and then counted in characters.
  ok.hostName = "  " + [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "é";
    return s;
  }() + "  ";
  EXPECT_TRUE(check_serve_patch(ok));

  // Hosts: adding an id again replaces it; update trims the url and keeps a
  // blank name; an unknown id is refused and writes nothing.
  ASSERT_TRUE(add_host("hostaaaa", " A ", "http://a:1", HostAuth{std::string("tok")}));
  // The first entry carried a token and this one has none, so an entry merged instead of replaced
  // would show the old token below.
  ASSERT_TRUE(add_host("hostaaaa", "A2", "http://a:2", HostAuth{}));
  auto f = load_settings();
  ASSERT_EQ(f.hosts.size(), 1u);
  EXPECT_EQ(f.hosts[0].name, "A2");
  EXPECT_FALSE(f.hosts[0].auth.token);
  auto u = update_host("hostaaaa", std::string("  "), std::string("  http://b:3/  "));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->name, "A2");
  EXPECT_EQ(u->url, "http://b:3");
  // The bytes are taken before the two refused calls, so even a change of layout in the file would
  // be noticed.
  const std::string before = rez::testing::read_file(home.file());
  EXPECT_EQ(update_host("nope", std::nullopt, std::nullopt).error().message, "no such host: nope");
  EXPECT_EQ(remove_host("nope").error().message, "no such host: nope");
  EXPECT_EQ(rez::testing::read_file(home.file()), before);
  EXPECT_TRUE(remove_host("hostaaaa"));

  // Grants: the hash, never the token; revoking twice keeps the first time
  // and drops the sealed copy; a changed host id refuses the store.
  auto minted = mint_grant_token("  Phone  ", std::nullopt);
  ASSERT_TRUE(minted) << minted.error().message;
  EXPECT_TRUE(rez::testing::matches(minted->token, "kivr_" + first.host_id + "_[0-9a-f]{40}"));
  // 5 characters of prefix, 8 of host id, 1 underscore and 40 digits make 54.
  EXPECT_EQ(minted->token.size(), 54u);
  EXPECT_EQ(minted->grant.name, "Phone");
  EXPECT_TRUE(rez::testing::matches(minted->grant.id, "g_[0-9a-f]{12}"));
  // The hash covers the whole token with its prefix and host id, not just the 40 digits.
  EXPECT_EQ(minted->grant.token_hash, sha256_hex(minted->token));
  ASSERT_TRUE(minted->grant.token_sealed);
  // A copy that fails to open turns into an empty text here, so the comparison fails instead of
  // the test reading a missing value.
  EXPECT_EQ(open_sealed(*minted->grant.token_sealed).value_or(""), minted->token);
  const std::string text = rez::testing::read_file(home.file());
  // Both searches are needed: the hash being found shows that the grant was written, so the
  // token's absence means something.
  EXPECT_EQ(text.find(minted->token), std::string::npos);
  EXPECT_NE(text.find(minted->grant.token_hash), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(home.file().c_str(), &st), 0);
  // Masking with 0777 drops the file type bits. What remains must be read and write for the owner
  // and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Empty, blank (empty once trimmed) and one character too long.
  for (const std::string& bad : {std::string(""), std::string("   "), std::string(65, 'x')})
    EXPECT_EQ(mint_grant_token(bad, std::nullopt).error().message, "grant name must be 1–64 characters");
  // mint_grant_token reads the host id before it stores the grant, so store_grant has to compare
  // it with the file again. Here the ids differ from the start.
  EXPECT_EQ(store_grant("otherhst", "x", "t", std::nullopt, std::nullopt).error().message,
            "the host id changed while the grant was made");

  ASSERT_TRUE(revoke_grant(minted->grant.id));
  const auto first_revoke = load_settings().grants[0].revoked_at;
  ASSERT_TRUE(first_revoke);
  EXPECT_FALSE(load_settings().grants[0].token_sealed);
  ASSERT_TRUE(revoke_grant(minted->grant.id));
  EXPECT_EQ(load_settings().grants[0].revoked_at, first_revoke);
  EXPECT_EQ(revoke_grant("g_000000000000").error().message, "no such grant: g_000000000000");
}

// Each case plants a file that the loader must refuse, then tries a patch and a mint. Both must
// fail and leave what was planted as it was, so that a damaged file can still be repaired by hand.
TEST(RemoteStore, AFileThatCannotBeReadOrIsRefusedIsNeverChanged) {
  Home home;
  fs::create_directories(home.file().parent_path());
  struct Case {
    std::string text;  // empty: a link
    std::string error_start;
  } cases[] = {
      {"{broken", "remote.json cannot be read ("},
      {R"({"hostId":"abcdefgh"})", "remote.json cannot be read (missing field `hostName`); it is left as it is"},
      {R"({"hostId":"abcdefgh","hostName":"h","grants":[{"id":"g_1"}]})", "remote.json cannot be read (grants[0] "},
      {"", "remote.json has loose permissions; refusing to use it (chmod 600)"},
  };
  // The link's target is well formed and gets mode 0600, so the link itself is the only thing left
  // to refuse.
  rez::testing::write_file(home.dir / "real.json", R"({"hostId":"abcdefgh","hostName":"h"})");
  ::chmod((home.dir / "real.json").c_str(), 0600);
  for (const auto& c : cases) {
    // Removes the entry of the case before. On a link this takes away the link and not its target.
    fs::remove(home.file());
    if (c.text.empty())
      fs::create_symlink(home.dir / "real.json", home.file());
    else
      rez::testing::write_file(home.file(), c.text);
    ::testing::internal::CaptureStderr();
    auto r = apply_serve_patch(ServePatch{});
    // Minting has to be refused as well: it loads the settings for the host id and then stores
    // through store_grant.
    auto g = mint_grant_token("x", std::nullopt);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r) << c.text;
    // Only the start is compared, because some of the messages go on with the parser's own words.
    EXPECT_TRUE(r.error().message.starts_with(c.error_start)) << r.error().message;
    ASSERT_FALSE(g);
    // A write that moved a new file into place would have left a regular file where the link was.
    if (c.text.empty())
      EXPECT_TRUE(fs::is_symlink(home.file()));
    else
      EXPECT_EQ(rez::testing::read_file(home.file()), c.text);
  }
}

// Six threads mint eight grants each, 48 in all. If two changes read the same file and then both
// wrote, one grant would be lost although its mint had succeeded. The settings are loaded once
// before the threads start, so they all mint with one host id.
TEST(RemoteStore, ConcurrentChangesKeepEveryGrant) {
  Home home;
  (void)load_settings();
  std::vector<std::thread> threads;
  // Atomic, because all six threads count into it.
  std::atomic<int> made{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        if (mint_grant_token("g" + std::to_string(t) + "-" + std::to_string(i), std::nullopt)) ++made;
        // No grant has this id. The call runs the touch path in between the mints, and it must not
        // cost any of them its grant.
        touch_grant("g_none");
      }
    });
  for (auto& t : threads) t.join();
  // First that each mint reported success, then that each reported grant is in the file.
  EXPECT_EQ(made.load(), 48);
  EXPECT_EQ(load_settings().grants.size(), 48u);
}

// Changes one part of a good token at a time: white space, number of digits, host id, case and
// prefix. Only white space around the token may be forgiven.
TEST(RemoteTokens, OnlyALiveGrantsExactTokenOpensIt) {
  Home home;
  auto minted = mint_grant_token("Laptop", std::nullopt);
  ASSERT_TRUE(minted);
  const RemoteFile f = load_settings();
  const std::string tail = minted->token.substr(minted->token.size() - 40);
  // The digits are random and could all be decimal. Upper case would then change nothing and the
  // token would rightly open, which is why that case expects upper == tail and not simply false.
  std::string upper = tail;
  // toupper is undefined for negative values, hence the step through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string token;
    bool opens;
  } cases[] = {
      {minted->token, true},
      {"  " + minted->token + "\t", true},
      {token_for(f.host_id, tail.substr(1)), false},        // 39 digits
      {token_for(f.host_id, tail + "0"), false},            // 41 digits
      {token_for("zzzzzzzz", tail), false},                 // another host
      {token_for(f.host_id, upper), upper == tail},         // the form passes, the hash differs
      {"rzag_" + f.host_id + "_" + tail, false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto g = grant_for_token(f, c.token);
    EXPECT_EQ(g.has_value(), c.opens) << c.token;
    if (g) EXPECT_EQ(g->id, minted->grant.id);
  }
  ASSERT_TRUE(revoke_grant(minted->grant.id));
  // The file is loaded again because f is a copy from before the revocation, and the grant is
  // still live in it.
  EXPECT_FALSE(grant_for_token(load_settings(), minted->token));

  // A token handed out under the earlier prefix still opens its grant; the
  // same digits under the current prefix do not.
  const std::string earlier = "rzra_" + f.host_id + "_" + std::string(40, 'b');
  auto kept = store_grant(f.host_id, "Old phone", earlier, std::nullopt, std::nullopt);
  ASSERT_TRUE(kept);
  auto g = grant_for_token(load_settings(), earlier);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->id, kept->id);
  // The prefix is part of what was hashed, so the same digits under another prefix give another
  // hash.
  EXPECT_FALSE(grant_for_token(load_settings(), token_for(f.host_id, std::string(40, 'b'))));
}

// Signs as a grant and as an account, then takes away what each key depends on and checks that
// signatures already made stop verifying.
TEST(RemoteTokens, SignaturesOfGrantsAndTheAccountAndTheirEnd) {
  Home home;
  auto minted = mint_grant_token("Tablet", std::nullopt);
  ASSERT_TRUE(minted);
  // One minute ahead, well inside the longest lifetime that verify_signed_path accepts.
  const std::int64_t exp = static_cast<std::int64_t>(now_secs()) + 60;
  const gate::Seat grant{gate::Remote{minted->grant.id}};
  auto sig = sign_path(grant, "/api/x", exp);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(rez::testing::matches(*sig, "[0-9a-f]{64}"));
  // Nothing tells the verifier who signed. It finds the grant by trying the key of each live one.
  auto seat = verify_signed_path("/api/x", exp, *sig);
  ASSERT_TRUE(seat);
  EXPECT_EQ(*seat, grant);
  EXPECT_FALSE(verify_signed_path("/api/y", exp, *sig));
  // This expiry lies 4060 seconds ahead, past the limit of 3660, so it is refused although the
  // signature itself is right.
  EXPECT_FALSE(verify_signed_path("/api/x", exp + 4000, *sign_path(grant, "/api/x", exp + 4000)));

  // The owner's account key verifies as the owner while ownerSub is kept.
  const gate::Seat account{gate::SignedIn{"sub-1"}};
  auto by_account = sign_path(account, "/a", exp);
  ASSERT_TRUE(by_account);
  // No ownerSub is stored yet, so the account's key is not among those tried.
  EXPECT_FALSE(verify_signed_path("/a", exp, *by_account));
  ASSERT_TRUE(store_owner_sub(std::string("sub-1")));
  // The seat that comes back is the owner, not the signed-in account that made the signature.
  EXPECT_EQ(verify_signed_path("/a", exp, *by_account), gate::Seat(gate::Owner{}));
  ASSERT_TRUE(store_owner_sub(std::nullopt));
  EXPECT_FALSE(verify_signed_path("/a", exp, *by_account));

  ASSERT_TRUE(revoke_grant(minted->grant.id));
  // The signature made before the revocation dies with the grant, as no key is derived for a grant
  // that is not live.
  EXPECT_FALSE(verify_signed_path("/api/x", exp, *sig));
  EXPECT_FALSE(sign_path(grant, "/api/x", exp));

  // Without a machine token the owner and grants have no key; an account
  // still has one.
  env::unset_process("MACHINE_TOKEN");
  EXPECT_FALSE(sign_path(gate::Seat{gate::Owner{}}, "/a", exp));
  EXPECT_TRUE(sign_path(account, "/a", exp));
}

TEST(RemoteOffer, AddressesCodesAndTheirRefusals) {
  // The port is a default, used only when the address names none: the 1 given beside Box.lan:8443
  // does not appear in the result. The colons inside [::1] must not be taken for the start of a
  // port.
  struct Url {
    const char* address;
    std::uint16_t port;
    std::optional<std::string> want;
  } urls[] = {
      {"box.lan", 7422, "http://box.lan:7422"},
      {" https://Box.lan:8443/ ", 1, "https://Box.lan:8443"},
      {"10.0.0.2:9000", 7422, "http://10.0.0.2:9000"},
      {"box.lan/path", 7422, std::nullopt},
      {"   ", 7422, std::nullopt},
      {"[::1]", 7422, "http://[::1]:7422"},
      {"[::1]:81", 7422, "http://[::1]:81"},
  };
  for (const auto& u : urls) EXPECT_EQ(url_for_address(u.address, u.port), u.want) << u.address;

  const std::vector<std::string> reachable{"http://box.lan:7422"};
  struct Check {
    std::vector<std::string> asked;
    std::string error;
  } checks[] = {
      {{}, "urls must name at least one address"},
      {{"http://10.0.0.9:1"}, "http://10.0.0.9:1 is not an address of this host"},
      {{"http://box.lan:7422", " http://box.lan:7422 "}, "http://box.lan:7422 is named twice"},
  };
  for (const auto& c : checks) EXPECT_EQ(check_grant_urls(c.asked, reachable).error().message, c.error);
  EXPECT_EQ(check_grant_urls({" http://box.lan:7422 "}, reachable).value(), reachable);
  // With no reachable address, any asked address is refused.
  EXPECT_EQ(check_grant_urls({"http://box.lan:7422"}, {}).error().message, "http://box.lan:7422 is not an address of this host");

  // A code round trip, and the sentences of codes that are not offers.
  Offer o{1, "abcdefgh", "Desk", {"http://127.0.0.1:7"}, "rzra_abcdefgh_" + std::string(40, 'a')};
  // One code goes into all three links, so each check below looks for the same text.
  json::Value links = offer_links(o);
  const std::string code = links.find("code")->as_string();
  EXPECT_EQ(links.find("url")->as_string(), "app.mossgate.rez://connect?code=" + code);
  EXPECT_EQ(links.find("webUrl")->as_string(), "http://127.0.0.1:7/#connect=" + code);
  EXPECT_TRUE(links.find("appUrl")->as_string().ends_with("/c#code=" + code));
  // The decoder forgives white space and trailing '=' around a code, though from_base64url on its
  // own refuses both.
  auto back = decode_pairing_code("  " + code + "==");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->token, o.token);
  EXPECT_EQ(back->urls, o.urls);
  o.urls.clear();
  // The member is still there with a null value; find would otherwise have nothing to point at.
  EXPECT_TRUE(offer_links(o).find("webUrl")->is_null());

  // Encodes a JSON text the way a real code is, so that the decoder gets past the base64url step
  // and reaches its checks of the offer.
  auto code_of = [](const std::string& json_text) { return base64url(json_text); };
  // The cases follow the decoder's stages: alphabet, shape, version, content. An empty code needs
  // a refusal of its own, because from_base64url turns an empty text into an empty result without
  // failing.
  struct Bad {
    std::string code, error;
  } bad[] = {
      {"!!", "pairing code is not base64url"},
      {"ab+/", "pairing code is not base64url"},
      {"", "pairing code is not base64url"},
      {code_of("[1]"), "pairing code is not a pairing offer"},
      {code_of(R"({"v":1,"hostId":"abcdefgh","name":"n","urls":["u"]})"), "pairing code is not a pairing offer"},
      {code_of(R"({"v":2,"hostId":"abcdefgh","name":"n","urls":["u"],"token":"t"})"),
       "unsupported pairing offer version 2"},
      {code_of(R"({"v":1,"hostId":"ABCDEFGH","name":"n","urls":["u"],"token":"t"})"), "pairing offer is incomplete"},
      {code_of(R"({"v":1,"hostId":"abcdefgh","name":"n","urls":[],"token":"t"})"), "pairing offer is incomplete"},
  };
  for (const auto& b : bad) EXPECT_EQ(decode_pairing_code(b.code).error().message, b.error) << b.code;
  // Leftover bits must be zero: "QR" and "QQ" decode the same byte.
  EXPECT_TRUE(from_base64url("QQ"));
  // Q is 16 and R is 17. After the first eight bits, 01000001, R leaves 0001 over where Q leaves
  // 0000.
  EXPECT_FALSE(from_base64url("QR"));
}

// Checks that the settings held in memory follow the file, whether it is edited by hand or through
// the store. Inode and size alone cannot show these edits.
TEST(RemoteStore, AFileChangedInPlaceIsReadAgain) {
  Home home;
  fs::create_directories(home.file().parent_path());
  // Edited by hand, in place: same inode, same size, only the text differs.
  for (const char* name : {"aaaa", "bbbb", "cccc"}) {
    rez::testing::write_file(home.file(), std::string(R"({"hostId":"abcdefgh","hostName":")") + name + "\"}");
    ::chmod(home.file().c_str(), 0600);
    // The shared copy is asked before load_settings, so that a fresh load cannot hide a stale one.
    EXPECT_EQ(shared_settings()->host_name, name);
    EXPECT_EQ(load_settings().host_name, name);
  }
  // A change through the store is seen at once.
  ServePatch p;
  p.hostName = "dddd";
  ASSERT_TRUE(apply_serve_patch(p));
  EXPECT_EQ(shared_settings()->host_name, "dddd");
}
