// Bundles between two real kivd services on one machine (each its own
// home, data folder and projects root, sync switched on from the window):
// A exports, B's import is refused until the person trusts the signer, the
// person's acts are refused to the terminal credential and the owner's
// tools, and a followed folder is taken in on Sync now. Real git, real HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using kivd_fixture::Answer;
using kivd_fixture::member;
using kivd_fixture::Served;
using kivd_fixture::str;

// Keeps the keys in the order the answer carries them, so comparing with a literal list pins both
// the fields and their order. Anything but an object gives an empty list, which fails that
// comparison.
std::vector<std::string> answer_keys(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_object())
    for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// Joins status and body, as in `200 {"removed":true}`, so that one comparison checks both and a
// failure prints both.
std::string body_of(const Answer& a) { return std::to_string(a.status) + " " + a.body; }

// One machine: kivd with its own home, sync on for its person.
struct Side {
  Served k{{{"REZ_SYNC_DEBOUNCE_MS", "300"}, {"REZ_STORE_FORMAT", "2"}}};
  std::string person;
  explicit Side(std::string who) : person(std::move(who)) {}
  // When the call brings back no answer this returns a default Answer instead of dereferencing an
  // empty optional; the caller's status check has to notice it.
  Answer as(const std::string& client, const std::string& method, const std::string& target,
            const std::string& body = "") const {
    auto a = kivd_fixture::call(k.port, method, target, body, client);
    return a ? std::move(*a) : Answer{};
  }
  Answer window(const std::string& method, const std::string& target, const std::string& body = "") const {
    return as("ui", method, target, body);
  }
  // `person` is spliced into the JSON as it stands, so it must hold no quotes or backslashes. A
  // failed ASSERT leaves only this method; the test body goes on.
  void on() const {
    auto a = window("POST", "/api/sync/enable", R"({"enabled":true,"person":")" + person + R"("})");
    ASSERT_EQ(a.status, 200u) << a.body;
  }
  void task(const std::string& title) const {
    // The division accepts the whole 2xx range: 200 and 201 both give 2, 409 gives 4.
    auto made = window("POST", "/api/projects/p1/c/tasks", R"({"title":")" + title + R"("})");
    EXPECT_EQ(made.status / 100, 2u) << made.body;
  }
  // An export into the folder by a tool; its answer.
  json::Value export_to(const fs::path& folder) const {
    auto a = as("cli", "POST", "/api/sync/export", R"({"to":")" + folder.string() + R"("})");
    EXPECT_EQ(a.status, 200u) << a.body;
    return a.json();
  }
  // Commit at the tip of p1, the one project these tests use. Only the first line of git's output
  // is kept; without a newline, find gives npos and substr keeps everything.
  std::string head() const {
    auto r = testing::run_shell("git -C '" + (k.home.root() / "p1").string() + "' rev-parse HEAD");
    return r.out.substr(0, r.out.find('\n'));
  }
};

// Shared end of the refusals for trusting, following and removing; each check below puts the
// refused act in front of it.
const std::string kDecide = " is the person's to decide: do it from the window (Settings → Sync)";

// One long scenario in which each stage needs the state left by the one before: refused, trusted,
// imported, followed, removed. Reordering the stages changes the expected answers, such as
// "created" for p1 or `done` after the pass.
TEST(BundlesKivd, ImportedOnceTrustedAndFollowedOnSyncNow) {
  testing::TempDir t;
  Side a("Ann"), b("Bo");
  ASSERT_TRUE(a.k.healthy && b.k.healthy);
  // A tool exports inside A's exports folder.
  const fs::path usb = a.k.home.root() / "exports/usb";
  fs::create_directories(usb);
  a.on();
  // B needs sync on before the first import: with sync off the import is refused with 409 too, but
  // without the signer that the checks below read.
  b.on();
  ASSERT_EQ(a.window("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  a.task("the first task");
  const json::Value exported = a.export_to(usb);
  const std::string bundle1 = (usb / "0001-full.duzozir").string();
  ASSERT_EQ(str(exported, "path"), bundle1);
  // Kept from the export answer because A's head moves on with the second task, while B's first
  // import is still compared with this commit.
  const std::string first_head = str(member(member(exported, "projects"), "p1"), "to");
  EXPECT_EQ(first_head, a.head());
  // The calls made with this credential also name "ui" as their client, so their 403 answers show
  // that claiming to be the window does not make a caller the person.
  const std::string tc = b.k.terminal_credential();
  ASSERT_FALSE(tc.empty());

  // Not trusted yet: the signer, for the person to look at.
  auto refused = b.window("POST", "/api/sync/import", R"({"path":")" + bundle1 + R"("})");
  ASSERT_EQ(refused.status, 409u) << refused.body;
  // Held in a named value because `signer` below refers into it and is used until the end of the
  // test.
  const json::Value r = refused.json();
  EXPECT_TRUE(member(r, "untrusted").is_bool() && member(r, "untrusted").as_bool());
  EXPECT_EQ(answer_keys(member(r, "signer")), (std::vector<std::string>{"device", "name", "publicKey", "fingerprint"}));
  const json::Value& signer = member(r, "signer");
  EXPECT_TRUE(str(signer, "name").starts_with("Ann's REZ (")) << refused.body;
  EXPECT_EQ(json::write(member(member(r, "inside"), "projects")), R"(["p1"])");
  EXPECT_TRUE(str(r, "error").starts_with("this bundle is signed by Ann's REZ (")) << refused.body;
  const std::string fingerprint = str(signer, "fingerprint");

  // Trusting is the person's: the terminal credential and the owner's tools
  // are refused, whatever they say; an import without trust is open to them.
  const std::string trusting = R"({"path":")" + bundle1 + R"(","trust":true,"fingerprint":")" + fingerprint + R"("})";
  const std::string no_trust = json::write(json::Value(json::Object{{"error", "trusting a source of bundles" + kDecide}}));
  // Both ways to trust are tried: an import with trust and fingerprint, and /api/sync/trust with
  // the bare key. The fingerprint is the right one, so only the caller can be the reason for the
  // refusal.
  for (const Answer& agent : {kivd_fixture::call_as(b.k.port, tc, "POST", "/api/sync/import", trusting, "ui"),
                              b.as("cli", "POST", "/api/sync/import", trusting),
                              kivd_fixture::call_as(b.k.port, tc, "POST", "/api/sync/trust",
                                                    R"({"publicKey":")" + str(signer, "publicKey") + R"("})", "ui")}) {
    EXPECT_EQ(agent.status, 403u) << agent.body;
    EXPECT_EQ(json::write(agent.json()), no_trust);
  }
  // The 409 is the answer the window got for the same body; a 403 would mean the request was
  // stopped before the signer was looked at.
  EXPECT_EQ(kivd_fixture::call_as(b.k.port, tc, "POST", "/api/sync/import", R"({"path":")" + bundle1 + R"("})", "ui")
                .status,
            409u)
      << "an import without trust is the agent's to try";
  EXPECT_FALSE(fs::exists(b.k.home.root() / "p1"));

  // The body is the one refused above, byte for byte; only the caller differs.
  auto taken = b.window("POST", "/api/sync/import", trusting);
  ASSERT_EQ(taken.status, 200u) << taken.body;
  const json::Value v = taken.json();
  EXPECT_EQ(answer_keys(v), (std::vector<std::string>{"bundleId", "seq", "chain", "kind", "signer", "projects", "ack"}));
  ASSERT_EQ(member(v, "projects").as_array().size(), 1u) << taken.body;
  const json::Value& p1 = member(v, "projects").as_array()[0];
  EXPECT_EQ(str(p1, "project"), "p1");
  EXPECT_EQ(str(p1, "action"), "created");
  // The same commit id on both machines means that the history arrived unchanged and was not
  // committed anew.
  EXPECT_EQ(str(p1, "head"), first_head);
  EXPECT_NE(b.window("GET", "/api/projects").body.find("\"p1\""), std::string::npos) << "p1 is listed";
  // Reading the list is open to the terminal credential, unlike changing it.
  auto trusted = kivd_fixture::call_as(b.k.port, tc, "GET", "/api/sync/trust", "", "ui");
  ASSERT_EQ(trusted.status, 200u) << trusted.body;
  const json::Value trusted_list = trusted.json();
  ASSERT_EQ(member(trusted_list, "trusted").as_array().size(), 1u) << trusted.body;
  const json::Value& source = member(trusted_list, "trusted").as_array()[0];
  EXPECT_EQ(str(source, "peer"), str(signer, "device"));
  EXPECT_EQ(str(source, "name"), str(signer, "name"));
  EXPECT_EQ(str(source, "fingerprint"), fingerprint);

  // A's next task as bundle 2; B follows the folder and takes it on Sync now.
  a.task("the second task");
  // Exporting to the same folder again continues the chain, so the file is number 0002 and holds
  // only what changed since the first export.
  const json::Value second = a.export_to(usb);
  ASSERT_EQ(str(second, "path"), (usb / "0002-incr.duzozir").string());
  ASSERT_EQ(str(second, "kind"), "incr");
  const std::string second_head = str(member(member(second, "projects"), "p1"), "to");
  const std::string follow = R"({"folder":")" + usb.string() + R"("})";
  auto agent_follow = kivd_fixture::call_as(b.k.port, tc, "POST", "/api/sync/follow", follow, "ui");
  EXPECT_EQ(agent_follow.status, 403u);
  EXPECT_EQ(json::write(agent_follow.json()),
            json::write(json::Value(json::Object{{"error", "following a folder of bundles" + kDecide}})));
  auto followed = b.window("POST", "/api/sync/follow", follow);
  ASSERT_EQ(followed.status, 200u) << followed.body;
  // Following only records the folder: `done` is 0 although B already took bundle 1 by hand, since
  // the entry keeps its own count.
  EXPECT_EQ(json::write(followed.json()),
            R"({"follows":[{"folder":")" + usb.string() + R"(","done":0,"status":"not looked at yet","checkedAt":""}]})");
  ASSERT_EQ(b.window("POST", "/api/sync/now").status, 200u);
  // The 200 from Sync now is not taken as proof that the pass has ended, so the list is read again
  // until `done` reaches 2, for up to 30 seconds.
  const json::Value after = b.k.poll(
      "/api/sync/follows",
      [](const json::Value& l) {
        const json::Value& f = member(l, "follows");
        return f.is_array() && !f.as_array().empty() && kivd_fixture::num(f.as_array()[0], "done") == 2;
      },
      std::chrono::seconds(30));
  ASSERT_EQ(member(after, "follows").as_array().size(), 1u) << json::write(after);
  const json::Value& f = member(after, "follows").as_array()[0];
  EXPECT_EQ(kivd_fixture::num(f, "done"), 2) << json::write(after);
  EXPECT_EQ(str(f, "status"), "took bundle 2");
  EXPECT_TRUE(str(f, "checkedAt").ends_with("Z"));
  // B has made no commits of its own, so after the pass its head must be exactly the commit A
  // exported.
  EXPECT_EQ(b.head(), second_head);
  EXPECT_NE(b.window("GET", "/api/projects/p1/c/tasks").body.find("the second task"), std::string::npos);

  // Removing the source is the person's too; its name outlives the row.
  const std::string peer = "/api/sync/trust/" + str(signer, "device");
  auto agent_remove = kivd_fixture::call_as(b.k.port, tc, "DELETE", peer, "", "ui");
  EXPECT_EQ(agent_remove.status, 403u);
  EXPECT_EQ(str(agent_remove.json(), "error"), "removing a trusted source of bundles" + kDecide);
  EXPECT_EQ(body_of(b.window("DELETE", peer)), R"(200 {"removed":true})");
  // Removing a source that is already gone is no error: the status stays 200 and only `removed`
  // turns false.
  EXPECT_EQ(body_of(b.window("DELETE", peer)), R"(200 {"removed":false})");
  EXPECT_EQ(body_of(b.window("GET", "/api/sync/trust")), R"(200 {"trusted":[]})");

  auto unfollowed = b.window("POST", "/api/sync/unfollow", follow);
  EXPECT_EQ(body_of(unfollowed), R"(200 {"follows":[]})");
}

}  // namespace
}  // namespace rez
