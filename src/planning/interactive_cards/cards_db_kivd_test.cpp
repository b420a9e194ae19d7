// Interactive cards of a project kept in a real Postgres on the real
// program: writers of cards killed in the middle leave every row of
// rez.records whole, no card a writer was answered for is lost, and the
// program started again lists them all and numbers on past them.
#include <csignal>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "storedb/db/pg_cluster.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;

namespace {

// Runs the program against its own Postgres cluster, lets eight threads show cards over HTTP,
// kills the process while they write, then starts it again on the same data. The ids collected
// from 200 replies are the promise to check: after the restart they must be a subset of the listed
// cards. The database is queried between the two runs, so what the kill left behind is seen before
// a new process can touch it. serving_port gates both runs, because requests make sense only once
// the process with the expected pid is up.
const std::string C_cards_db = "/api/projects/p1/interactive/cards";
const std::string kChoice_cards_db = R"({"kind":"choice","props":{"prompt":"Which?","options":["A","B"]}})";
const kf::Fields kPerson_cards_db = {{"x-rez-token", kf::kToken}, {"x-rez-client", "ui"}};

// The tab is part of who asks: the same words from the same agent and tab would give back the card
// already open, so the writers pass a fresh tab for each new card.
kf::Fields asker_cards_db(const std::string& tab) {
  return {{"x-rez-token", kf::kToken}, {"x-rez-client", "cli"}, {"x-rez-agent", "a1"}, {"x-rez-tab", tab}};
}

kf::Answer send_cards_db(std::uint16_t port, const kf::Fields& h, const std::string& method, const std::string& target,
                const std::string& body = "") {
  auto a = kf::request(port, method, target, "127.0.0.1", h, body);
  return a ? *a : kf::Answer{};
}

// The port of the program with this pid once it serves.
std::uint16_t serving_port(const kf::Home& home, const kf::Child& k) {
  std::optional<json::Value> info;
  for (int i = 0; i < 4000; ++i) {
    info = kf::wait_info(home.data());
    if (!info) return 0;  // it never wrote its file
    // After a kill the data directory can still hold the info of the dead process, with its old
    // port. Comparing pids keeps the restart from talking to that port.
    if (info->find("pid") && info->find("pid")->as_uint() == static_cast<std::uint64_t>(k.pid())) break;
    // Dropping the stale info makes running out of tries end in the return of 0 below rather than
    // in an old port.
    info.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!info) return 0;
  const std::uint16_t port = kf::port_of(*info);
  auto health = kf::wait_healthy(port);
  EXPECT_TRUE(health && health->find("loopsOk") && *health->find("loopsOk") == json::Value(true))
      << (health ? json::write(*health) : std::string("no answer"));
  return health ? port : 0;
}

TEST(CardsInPostgres, AKillMidWriteLosesNoAnsweredCardAndTheRestartReadsThemAll) {
  // Declared before the programs that use it, so it is destroyed after them and the database
  // outlives both runs.
  rez::testing::PgCluster pg;
  kf::Home home;
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  const std::map<std::string, std::string> env = {{"MACHINE_TOKEN", kf::kToken}, {"DATABASE_URL", pg.url()}};
  // Guards answered and refused, which the eight writers share. It is taken after the reply has
  // come, so the requests themselves still overlap.
  std::mutex mu;
  std::set<std::string> answered;
  std::string refused;  // the first write refused before the kill
  {
    kf::Child k(home, args, env);
    const std::uint16_t port = serving_port(home, k);
    if (port == 0) {
      k.signal(SIGTERM);
      k.wait();
      FAIL() << "kivd did not serve: " << k.err().substr(0, 4000);
    }
    auto made = send_cards_db(port, kPerson_cards_db, "POST", "/api/projects", R"({"id":"p1","title":"P1"})");
    ASSERT_EQ(made.status, 200u) << made.body;

    std::atomic<bool> go{true};
    std::atomic<int> written{0}, ended{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w)
      writers.emplace_back([&, w] {
        for (int i = 0; go && i < 8; ++i) {
          // Writer 3 on its second round asks as tab w3-1. At most 8 times 8, or 64, cards are
          // asked for, well under the limit of 500 used for listing later.
          auto a = send_cards_db(port, asker_cards_db("w" + std::to_string(w) + "-" + std::to_string(i)), "POST", C_cards_db, kChoice_cards_db);
          std::lock_guard lk(mu);
          if (a.status != 200) {
            if (go && refused.empty()) refused = std::to_string(a.status) + " " + a.body;
            break;
          }
          ++written;
          answered.insert(kf::str(kf::member(a.json(), "card"), "id"));
        }
        ++ended;
      });
    while (written.load() < 12 && ended.load() < 8) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // SIGKILL cannot be caught, so the program gets no chance to finish or flush. The wait then
    // reports 128 + 9 = 137.
    k.signal(SIGKILL);
    EXPECT_EQ(k.wait(), 128 + SIGKILL);
    go = false;
    for (auto& t : writers) t.join();
  }
  ASSERT_GE(answered.size(), 12u) << refused;
  // Every row reads whole, and nothing went to files.
  EXPECT_EQ(pg.sql("select collection, jsonb_typeof(doc->'records') from rez.records where project_id = 'p1' "
                   "order by collection"),
            "ask_questions|array\ninteractive_cards|array");
  // Kept as text, the way the query returns it, and taken before the restart so that the new
  // process cannot change the count.
  const std::string stored = pg.sql(
      "select jsonb_array_length(doc->'records') from rez.records where project_id = 'p1' and collection = "
      "'interactive_cards'");
  EXPECT_FALSE(std::filesystem::exists(home.root() / "p1" / "records"));

  kf::Child again(home, args, env);
  const std::uint16_t port = serving_port(home, again);
  ASSERT_NE(port, 0) << again.err();
  auto listed = send_cards_db(port, asker_cards_db("t1"), "GET", C_cards_db + "?status=all&limit=500");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const json::Value listed_json = listed.json();
  std::set<std::string> ids;
  for (const auto& c : kf::member(listed_json, "cards").as_array()) ids.insert(kf::str(c, "id"));
  // Compared with the stored count and not with answered: a card may have been stored although the
  // kill cut off its reply, so the list can be longer than answered.
  EXPECT_EQ(std::to_string(ids.size()), stored);
  for (const auto& id : answered) EXPECT_TRUE(ids.count(id)) << id << " was answered for and then lost";
  // A card shown after the restart takes a number never given before.
  auto next = send_cards_db(port, asker_cards_db("after"), "POST", C_cards_db, kChoice_cards_db);
  ASSERT_EQ(next.status, 200u) << next.body;
  EXPECT_FALSE(ids.count(kf::str(kf::member(next.json(), "card"), "id"))) << next.body;
  kf::settle();
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(), 0) << again.err();
}

}  // namespace
