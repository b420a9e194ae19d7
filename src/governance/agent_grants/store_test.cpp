#include "governance/agent_grants/store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez {
namespace {

namespace ag = agent_grants;
namespace fs = std::filesystem;

// Each test has a configuration folder of its own, so the cache (keyed by
// the file's path) starts empty.
class GrantStore : public ::testing::Test {
 protected:
  void SetUp() override { rez::env::set_process("XDG_CONFIG_HOME", dir.path().c_str()); }
  testing::TempDir dir;
  fs::path file() const { return dir.path() / "rez-platform" / "agent-grants.json"; }
  static ag::Minted mint(std::string agent = "lead1", std::vector<std::string> sets = {"agents"},
                         std::vector<std::string> projects = {"p1"}, std::optional<std::int64_t> ttl = 3600,
                         json::Object extra = {}) {
    auto m = ag::mint(agent, sets, projects, ttl, standing_order::open_order(), std::move(extra));
    EXPECT_TRUE(m) << (m ? "" : m.error().message);
    return *m;
  }
  json::Value stored() const { return *json::parse(testing::read_file(file())); }
};

unsigned mode_of_agent_grants_store(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(GrantStore, MintStoresTheHashPrivatelyAndTheTokenFindsTheGrant) {
  auto m = mint("lead1", {" knowledge ", "agents", "knowledge"}, {"p1", "p1", "*"});
  EXPECT_EQ(m.grant.id.size(), 12u);
  EXPECT_EQ(m.grant.toolsets, (std::vector<std::string>{"agents", "knowledge"}));
  EXPECT_EQ(m.grant.projects, (std::vector<std::string>{"*", "p1"}));
  EXPECT_EQ(*m.grant.expires_at, m.grant.created_at + 3600);
  EXPECT_EQ(m.token.substr(0, 5), "rzag_");
  EXPECT_EQ(m.token.size(), 5 + 12 + 1 + 40u);
  EXPECT_EQ(mode_of_agent_grants_store(file()), 0600u);
  EXPECT_EQ(mode_of_agent_grants_store(file().parent_path()), 0700u);
  const std::string text = testing::read_file(file());
  EXPECT_EQ(text.find(m.token), std::string::npos);
  EXPECT_NE(text.find(ag::sha256_hex(m.token)), std::string::npos);
  auto first = stored().find("grants")->as_array()[0].as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : first) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "agent", "toolsets", "projects", "tokenHash", "createdAt",
                                            "lastSeenAt", "expiresAt", "revokedAt", "standingOrder"}));

  ASSERT_TRUE(ag::find_by_token(m.token));
  EXPECT_EQ(ag::find_by_token("  " + m.token + " ")->id, m.grant.id);
  std::string other = m.token;
  other.back() = other.back() == '0' ? '1' : '0';
  const std::string cases[] = {other, m.token + "0", m.token.substr(0, m.token.size() - 1),
                               "rzag_" + m.grant.id + m.token.substr(18), "rzag_"};
  for (const auto& bad : cases) EXPECT_FALSE(ag::find_by_token(bad)) << bad;
  // Upper-case hex is the same shape, but another token.
  std::string upper = m.token;
  for (std::size_t i = 18; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_FALSE(ag::find_by_token(upper));

  // A token once admitted is not admitted again once the stored hash is
  // another (the file put back from elsewhere): the hash that is stored now
  // decides.
  const std::string replacement = m.token.substr(0, 18) + std::string(40, 'a');
  std::string edited = text;
  edited.replace(edited.find(ag::sha256_hex(m.token)), 64, ag::sha256_hex(replacement));
  testing::write_file(file(), edited);
  ::chmod(file().c_str(), 0600);
  ag::forget_cache();
  EXPECT_FALSE(ag::find_by_token(m.token));
  EXPECT_TRUE(ag::find_by_token(replacement));
}

TEST_F(GrantStore, MintRefusals) {
  using V = std::vector<std::string>;
  struct Case {
    std::string agent;
    V sets, projects;
    std::optional<std::int64_t> ttl;
    std::string want;
  } cases[] = {
      {"Lead", {"git"}, {}, {}, "'Lead' is not a usable agent name."},
      {"a1", {"zuzaro", "nope"}, {}, {}, "a grant never includes the 'zuzaro' tool set"},
      {"a1", {"nope"}, {}, {}, "unknown tool set 'nope' — rez_toolsets lists them: core, planning, "},
      {"a1", {}, {}, {}, "a grant needs at least one tool set (core is always on)"},
      {"a1", {"git"}, {"bad/id"}, {}, "project id"},
      {"a1", {"git"}, {}, 59, "ttlSecs must be between 60 seconds and a year"},
      {"a1", {"git"}, {}, 31'622'401, "ttlSecs must be between 60 seconds and a year"},
  };
  for (const auto& c : cases) {
    auto m = ag::mint_plain(c.agent, c.sets, c.projects, c.ttl, {});
    ASSERT_FALSE(m) << c.want;
    EXPECT_TRUE(m.error().message.starts_with(c.want)) << m.error().message;
  }
  EXPECT_FALSE(fs::exists(file()));
  for (std::int64_t ttl : {60, 31'622'400}) EXPECT_TRUE(ag::mint_plain("a1", {"git"}, {}, ttl, {}));
  auto endless = ag::mint_plain("a1", {"git"}, {}, std::nullopt, {});
  EXPECT_FALSE(endless->grant.expires_at);
}

TEST_F(GrantStore, RevocationWalksToEveryDescendant) {
  auto root = mint();
  auto child = mint("lead1", {"agents"}, {"p1"}, 3600, json::Object{{"seat", "w1"}, {"parent", root.grant.id}});
  auto grandchild =
      mint("lead1", {"agents"}, {"p1"}, 3600, json::Object{{"seat", "w2"}, {"parent", child.grant.id}});
  auto other = mint("lead2");
  ASSERT_TRUE(ag::find_by_token(child.token));  // admitted once before it is revoked
  ASSERT_TRUE(ag::revoke(child.grant.id));
  EXPECT_TRUE(ag::find_by_token(root.token));
  EXPECT_FALSE(ag::find_by_token(child.token));
  EXPECT_FALSE(ag::find_by_token(grandchild.token));
  // A grant made from a revoked one is refused, and revoking the root again
  // reaches through the revoked child.
  auto late = ag::mint("lead1", {"agents"}, {"p1"}, 3600, {}, json::Object{{"parent", child.grant.id}});
  EXPECT_EQ(late.error().message, "no pane grant " + child.grant.id);
  ASSERT_TRUE(ag::revoke(root.grant.id));
  ASSERT_TRUE(ag::revoke(root.grant.id));
  EXPECT_TRUE(ag::find_by_token(other.token));
  EXPECT_EQ(ag::revoke("ffffffffffff").error().message, "no such agent grant: ffffffffffff");
}

TEST_F(GrantStore, SeatAndPaneRevocationsCountWhatTheyRevoked) {
  auto lead = mint();
  auto w1 = mint("lead1", {"agents"}, {"p1"}, 3600, json::Object{{"seat", "w1"}, {"parent", lead.grant.id}});
  auto pane = mint("lead1", {"agents"}, {"p1"}, 3600,
                   json::Object{{"seat", "pane-0a0b0c0d"}, {"parent", lead.grant.id}, {"paneSeat", true}});
  EXPECT_EQ(ag::attach_pane(w1.grant.id, "pane-x").error().message, "no pane grant " + w1.grant.id);
  ASSERT_TRUE(ag::attach_pane(pane.grant.id, "pane-0a0b0c0d"));
  EXPECT_EQ(*ag::revoke_by_seat("w1"), 1u);
  auto before = fs::last_write_time(file());
  EXPECT_EQ(*ag::revoke_by_seat("w1"), 0u);
  EXPECT_EQ(*ag::revoke_by_seat("nobody"), 0u);
  EXPECT_EQ(fs::last_write_time(file()), before);
  EXPECT_EQ(*ag::revoke_by_pane("pane-0a0b0c0d"), 1u);
  EXPECT_TRUE(ag::find_by_token(lead.token));
}

TEST_F(GrantStore, LiveGrantLookupsIgnoreSeatsAndKeepTheNewest) {
  auto a = mint("lead1");
  auto seat = mint("lead1", {"agents"}, {"p1"}, 3600, json::Object{{"seat", "w1"}, {"parent", a.grant.id}});
  EXPECT_EQ(ag::find_live_grant("lead1")->id, a.grant.id);
  auto b = mint("lead1");
  EXPECT_EQ(ag::find_live_grant("lead1")->id, b.grant.id);
  EXPECT_TRUE(ag::name_taken("lead"));
  EXPECT_TRUE(ag::name_taken("lead1"));
  EXPECT_FALSE(ag::name_taken("w1"));
  ASSERT_TRUE(ag::revoke(a.grant.id));
  ASSERT_TRUE(ag::revoke(b.grant.id));
  EXPECT_FALSE(ag::name_taken("lead1"));
}

TEST_F(GrantStore, TokensFromHeaders) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> want;
  } cases[] = {
      {{{"X-REZ-Token", " rzag_a_b "}}, "rzag_a_b"},
      {{{"Authorization", "BeArEr rzag_a_b"}}, "rzag_a_b"},
      {{{"Authorization", "bearer\trzag_a_b"}}, std::nullopt},
      {{{"Authorization", "bearers rzag_a_b"}}, std::nullopt},
      {{{"X-REZ-Token", "machine"}, {"Authorization", "Bearer rzag_c_d"}}, "rzag_c_d"},
      {{{"X-REZ-Token", "rzag_\x80"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const auto& [k, v] : c.headers) h.add(k, v);
    EXPECT_EQ(ag::token_from_headers(h), c.want);
  }
}

TEST_F(GrantStore, UnusableFilesAreNeverOverwritten) {
  auto m = mint();
  // Loose: lookups see no grants, changes are refused.
  ag::forget_cache();
  ::chmod(file().c_str(), 0644);
  EXPECT_FALSE(ag::find_by_token(m.token));
  EXPECT_EQ(ag::mint_plain("a1", {"git"}, {}, {}, {}).error().message, ag::kLooseFile);
  ::chmod(file().c_str(), 0600);
  EXPECT_TRUE(ag::find_by_token(m.token));
  // Broken: a change says so and writes nothing.
  testing::write_file(file(), "{\"grants\": [");
  ::chmod(file().c_str(), 0600);
  auto refused = ag::revoke(m.grant.id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("agent-grants.json cannot be read ("));
  EXPECT_TRUE(refused.error().message.ends_with("); fix it or move it away"));
  EXPECT_EQ(testing::read_file(file()), "{\"grants\": [");
  // The cache still answers until this process writes.
  EXPECT_TRUE(ag::find_by_token(m.token));
}

// A file written before: further keys stay with their grant, in their
// order, through a change of another grant; a file without `grants` holds
// none; a grant that repeats a named key makes the file unreadable.
TEST_F(GrantStore, AStoredFileKeepsEachGrantsFurtherKeys) {
  const std::string old_grant =
      R"({"id":"g_old","agent":"old1","toolsets":["git"],"projects":["*"],"tokenHash":")" + std::string(64, 'a') +
      R"(","createdAt":1700000000,"seat":"s1","standingOrder":{"alone":["x"],"ask":[],"never":[]},"zz":[1,{"n":null}],"seat":"s2"})";
  testing::write_file(file(), R"({"grants":[)" + old_grant + R"(],"note":"kept aside"})");
  ::chmod(file().c_str(), 0600);
  auto g = ag::find_grant("g_old");
  ASSERT_TRUE(g);
  EXPECT_EQ(grant_meta::seat(*g), "s2");
  EXPECT_EQ(grant_meta::standing_order(*g).alone, std::vector<std::string>{"x"});
  mint("new1");
  const json::Value now = stored();
  const json::Object& kept = now.find("grants")->as_array()[0].as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : kept) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "agent", "toolsets", "projects", "tokenHash", "createdAt",
                                            "lastSeenAt", "expiresAt", "revokedAt", "seat", "standingOrder", "zz"}));
  EXPECT_EQ(json::write(*kept.find("zz")), R"([1,{"n":null}])");
  EXPECT_EQ(*kept.find("seat")->get_string(), "s2");

  ag::forget_cache();
  testing::write_file(file(), "{}");
  ::chmod(file().c_str(), 0600);
  EXPECT_TRUE(ag::list_all().empty());
  EXPECT_TRUE(ag::mint_plain("c1", {"git"}, {}, {}, {}));

  const std::string twice = R"({"grants":[{"id":"a","id":"b","agent":"x","toolsets":[],"projects":[],"tokenHash":"h","createdAt":1}]})";
  testing::write_file(file(), twice);
  ::chmod(file().c_str(), 0600);
  auto refused = ag::mint_plain("d1", {"git"}, {}, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("duplicate field `id`"), std::string::npos) << refused.error().message;
  EXPECT_EQ(testing::read_file(file()), twice);
}

// The write frame keeps the list it wrote, and trusts it only while the file
// is the one it wrote: whatever changed the file since is read.
TEST_F(GrantStore, ChangesToTheFileBetweenTwoWritesAreSeen) {
  const auto a = mint("a1");
  testing::write_file(file(), "{\"grants\": []}\n");  // in place: the same file, emptied by hand
  ::chmod(file().c_str(), 0600);
  const auto b = mint("b1");
  const json::Value now = stored();
  const auto& grants = now.find("grants")->as_array();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(*grants[0].find("id")->get_string(), b.grant.id);
  EXPECT_FALSE(ag::find_grant(a.grant.id));
  // Only the mode changed: the next change is refused as for any loose file.
  ::chmod(file().c_str(), 0640);
  EXPECT_EQ(ag::mint_plain("c1", {"git"}, {}, {}, {}).error().message, ag::kLooseFile);
  ::chmod(file().c_str(), 0600);
  EXPECT_TRUE(ag::mint_plain("c1", {"git"}, {}, {}, {}));
  EXPECT_EQ(stored().find("grants")->as_array().size(), 2u);
}

// A mint appends its grant to the bytes written last: the file stays the
// pretty form of the whole list, the index finds every grant (also after it
// grew while a lookup held the grant it found), a grant made from another
// still meets its parent's end, and ended seat grants still leave a week
// after their end.
TEST_F(GrantStore, MintsAppendToTheFileAndKeepEveryRule) {
  clock::ManualClock wall(1'800'000'000'000);
  const auto canonical = [&] {
    const std::string text = testing::read_file(file());
    auto doc = json::parse(text);
    EXPECT_TRUE(doc);
    return text == json::write_pretty(*doc);
  };
  // A stale temp file a dead writer left is cleared by the first write; a
  // fresh one (a writer at work) stays.
  fs::create_directories(file().parent_path());
  const fs::path stale = file().parent_path() / "agent-grants.json.1.1.tmp";
  const fs::path fresh = file().parent_path() / "agent-grants.json.2.1.tmp";
  testing::write_file(stale, "x");
  testing::write_file(fresh, "y");
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));

  const auto lead = mint("lead1", {"agents"}, {"p1"}, 7200);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  std::vector<ag::Minted> all{lead};
  std::optional<ag::HeldGrant> held;
  for (int i = 0; i < 70; ++i) {
    if (i == 35) held = ag::find_held_by_token(all[1].token);  // a lookup holds the list while it grows
    all.push_back(mint("a" + std::to_string(i), {"git"}, {}, 3600, json::Object{{"note", "line\nend"}}));
    ASSERT_TRUE(canonical()) << i;
  }
  ASSERT_TRUE(held);
  EXPECT_EQ(held->grant->id, all[1].grant.id);
  for (const auto& m : all) EXPECT_EQ(ag::find_by_token(m.token)->id, m.grant.id);
  EXPECT_EQ(ag::list_all().size(), all.size());
  ag::forget_cache();
  EXPECT_EQ(ag::list_all().size(), all.size());  // the file holds what the cache held

  // Made from the lead's grant: a second before its end; a revoked parent refuses.
  auto child = mint("lead1", {"agents"}, {"p1"}, 86'400, json::Object{{"seat", "w1"}, {"parent", lead.grant.id}});
  EXPECT_EQ(*child.grant.expires_at, *lead.grant.expires_at - 1);
  EXPECT_EQ(*ag::find_grant(child.grant.id)->expires_at, *lead.grant.expires_at - 1);
  auto seat_a = mint("lead1", {"agents"}, {"p1"}, 3600, json::Object{{"seat", "w2"}});
  ASSERT_TRUE(ag::revoke(child.grant.id));
  auto late = ag::mint("lead1", {"agents"}, {"p1"}, 3600, {}, json::Object{{"parent", child.grant.id}});
  EXPECT_EQ(late.error().message, "no pane grant " + child.grant.id);
  ASSERT_TRUE(canonical());

  // Six days on the revoked seat grant stays; eight days after its end each
  // ended seat grant goes, and the other grants stay.
  wall.advance(6LL * 86'400'000);
  (void)mint("b1");
  EXPECT_TRUE(ag::find_grant(child.grant.id));
  wall.advance(2LL * 86'400'000 + 4'000'000);
  (void)mint("b2");
  EXPECT_FALSE(ag::find_grant(child.grant.id));
  EXPECT_FALSE(ag::find_grant(seat_a.grant.id));
  EXPECT_TRUE(ag::find_grant(lead.grant.id));
  EXPECT_EQ(ag::list_all().size(), all.size() + 2);
  ASSERT_TRUE(canonical());
}

TEST_F(GrantStore, LastSeenIsWrittenOncePerMinute) {
  auto m = mint();
  ag::touch_last_seen(m.grant.id);
  const auto first = ag::find_grant(m.grant.id)->last_seen_at;
  EXPECT_GT(first, 0);
  auto before = fs::last_write_time(file());
  ag::touch_last_seen(m.grant.id);
  EXPECT_EQ(fs::last_write_time(file()), before);
}

TEST_F(GrantStore, ConcurrentMintsAndRevocationsAreAllKept) {
  std::vector<ag::Minted> minted(40);
  std::vector<std::thread> threads;
  for (int i = 0; i < 40; ++i)
    threads.emplace_back([&, i] { minted[i] = *ag::mint_plain("a" + std::to_string(i), {"git"}, {}, {}, {}); });
  for (auto& t : threads) t.join();
  threads.clear();
  for (int i = 0; i < 40; i += 2) threads.emplace_back([&, i] { ASSERT_TRUE(ag::revoke(minted[i].grant.id)); });
  for (int i = 1; i < 40; i += 2) threads.emplace_back([&, i] { ag::touch_last_seen(minted[i].grant.id); });
  for (auto& t : threads) t.join();
  ag::forget_cache();
  const auto doc = stored();  // held: the list below lives in it
  const auto& all = doc.find("grants")->as_array();
  EXPECT_EQ(all.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(bool(ag::find_by_token(minted[i].token)), i % 2 == 1) << i;
  EXPECT_EQ(mode_of_agent_grants_store(file()), 0600u);
}

}  // namespace
}  // namespace rez

namespace rez {
namespace {

// A renewal moves a seat grant's end to a day from now, a second before its
// parent's end at the latest, and writes nothing when nothing moves.
TEST_F(GrantStore, RenewalsOfSeatGrants) {
  clock::ManualClock wall(1'800'000'000'000);
  const std::int64_t now = 1'800'000'000;
  struct Case {
    std::int64_t left;                   // seconds before the grant ends
    std::optional<std::int64_t> parent;  // seconds before the parent ends
    bool renewed;
    std::int64_t end;  // the end afterwards, from now
  } cases[] = {
      {50'000, std::nullopt, false, 50'000},
      {40'000, std::nullopt, true, 86'400},
      {40'000, 60'000, true, 59'999},
      {40'000, 30'000, false, 29'999},  // made from it, it ended before its parent already
  };
  for (const auto& c : cases) {
    json::Object extra{{"seat", "w"}};
    if (c.parent) extra.set("parent", mint("lead", {"agents"}, {"p1"}, *c.parent).grant.id);
    const std::string id = mint("w", {"agents"}, {"p1"}, c.left, std::move(extra)).grant.id;
    const std::string before = testing::read_file(file());
    auto r = ag::renew_seat_grant(id, 86'400);
    ASSERT_TRUE(r) << c.left;
    EXPECT_EQ(r->renewed, c.renewed) << c.left;
    EXPECT_EQ(r->grant.expires_at, now + c.end) << c.left;
    EXPECT_EQ(ag::find_grant(id)->expires_at, now + c.end) << c.left;
    if (!c.renewed) EXPECT_EQ(testing::read_file(file()), before) << c.left;
  }
  using K = ag::ChangeRefusal::Kind;
  const std::string own = mint("lead2").grant.id;
  EXPECT_EQ(ag::renew_seat_grant(own, 86'400).error().kind, K::NotSeatGrant);
  EXPECT_EQ(ag::renew_seat_grant("nope", 86'400).error().kind, K::NotFound);
  const std::string ended = mint("w2", {"agents"}, {"p1"}, 60, json::Object{{"seat", "w2"}}).grant.id;
  wall.advance(60'000);
  EXPECT_EQ(ag::renew_seat_grant(ended, 86'400).error().kind, K::Ended);
  EXPECT_EQ(ag::set_standing_order(ended, {}).error().kind, K::Ended);
  EXPECT_EQ(ag::set_standing_order("nope", {}).error().kind, K::NotFound);
  auto set = ag::set_standing_order(own, standing_order::default_order());
  ASSERT_TRUE(set);
  EXPECT_EQ(grant_meta::standing_order(*ag::find_grant(own)), standing_order::default_order());
  standing_order::StandingOrder bad;
  bad.never = {"has space"};
  EXPECT_EQ(ag::set_standing_order(own, bad).error().kind, K::Failed);
}

}  // namespace
}  // namespace rez

namespace rez {
namespace {

ag::AgentGrant grant_for_agent_grants_store(std::string id, json::Object extra = {}) {
  ag::AgentGrant g;
  g.id = std::move(id);
  g.agent = "lead1";
  g.toolsets = {"agents"};
  g.projects = {"p1"};
  g.token_hash = std::string(64, 'a');
  g.created_at = 1'000;
  g.extra = std::move(extra);
  return g;
}

// add() at a given second: a parent must be live at that second, ended seat
// grants go a week (604,800 s) after their end, other ended grants stay,
// and the file keeps every grant's further members in their order.
TEST_F(GrantStore, AddChecksTheParentAndDropsSeatGrantsAWeekAfterTheirEnd) {
  const std::int64_t now = 2'000'000;
  testing::write_file(file(), R"({"grants": [
    {"id": "aaaaaaaaaaaa", "agent": "lead1", "toolsets": ["agents"], "projects": ["p1"],
     "tokenHash": "x", "createdAt": 1, "expiresAt": 2000000, "zeta": 1, "seat": "w0", "alpha": [true]},
    {"id": "bbbbbbbbbbbb", "agent": "lead1", "toolsets": ["agents"], "projects": ["p1"],
     "tokenHash": "x", "createdAt": 1, "revokedAt": 1395201, "seat": "w1"},
    {"id": "cccccccccccc", "agent": "lead1", "toolsets": ["agents"], "projects": ["p1"],
     "tokenHash": "x", "createdAt": 1, "revokedAt": 1395200, "seat": "w2"},
    {"id": "dddddddddddd", "agent": "lead1", "toolsets": ["agents"], "projects": ["p1"],
     "tokenHash": "x", "createdAt": 1, "revokedAt": 1, "expiresAt": null},
    {"id": "eeeeeeeeeeee", "agent": "lead1", "toolsets": ["agents"], "projects": ["p1"],
     "tokenHash": "x", "createdAt": 1, "lastSeenAt": 5}
  ]})");
  ::chmod(file().c_str(), 0600);
  // Expired exactly now, revoked, or not there: no grant to make one from.
  for (const char* parent : {"aaaaaaaaaaaa", "dddddddddddd", "ffffffffffff"}) {
    auto g = grant_for_agent_grants_store("111111111111", json::Object{{"parent", parent}});
    EXPECT_EQ(ag::add(g, now).error().message, std::string("no pane grant ") + parent);
  }
  auto child = grant_for_agent_grants_store("222222222222", json::Object{{"parent", "eeeeeeeeeeee"}});
  ASSERT_TRUE(ag::add(child, now));

  const std::string text = testing::read_file(file());
  EXPECT_FALSE(text.ends_with("\n"));
  std::vector<std::string> ids;
  for (const auto& g : stored().find("grants")->as_array()) ids.push_back(*g.find("id")->get_string());
  // The seat grant revoked 604,800 s ago is gone; 604,799 s ago stays.
  EXPECT_EQ(ids, (std::vector<std::string>{"aaaaaaaaaaaa", "bbbbbbbbbbbb", "dddddddddddd", "eeeeeeeeeeee",
                                           "222222222222"}));
  const auto first = stored().find("grants")->as_array()[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "agent", "toolsets", "projects", "tokenHash", "createdAt",
                                            "lastSeenAt", "expiresAt", "revokedAt", "zeta", "seat", "alpha"}));
  EXPECT_EQ(*first.find("lastSeenAt"), json::Value(std::int64_t{0}));
  EXPECT_TRUE(first.find("revokedAt")->is_null());
  EXPECT_TRUE(stored().find("grants")->as_array()[3].find("expiresAt")->is_null());

  // A grant without one of its required members makes the file unreadable;
  // nothing is written over it.
  for (const char* missing : {"toolsets", "projects", "createdAt"}) {
    json::Value doc = *json::parse(text);
    doc.as_object().find("grants")->as_array()[0].as_object().erase(missing);
    const std::string broken = json::write_pretty(doc);
    testing::write_file(file(), broken);
    ::chmod(file().c_str(), 0600);
    ag::forget_cache();
    auto g = grant_for_agent_grants_store("333333333333");
    auto refused = ag::add(g, now);
    ASSERT_FALSE(refused) << missing;
    EXPECT_NE(refused.error().message.find(std::string("missing field `") + missing + "`"), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(testing::read_file(file()), broken);
  }
}

}  // namespace
}  // namespace rez
