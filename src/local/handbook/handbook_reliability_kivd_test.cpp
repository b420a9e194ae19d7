// The handbook, project search and the health board under sixteen clients
// at once for a minute: edits with and without the hash they read,
// deletions and resets of shipped entries, searches and reindexes of three
// projects whose tasks keep changing, and fresh health-board reads whose
// node probe meets a node that never answers. The seed record always
// parses, every search answers 200, no answer is a failure of the service,
// no probe outlives its limit, and at the end an entry is gone exactly when
// the record holds its tombstone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace {

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
using Clock = std::chrono::steady_clock;

TEST(HandbookReliability, SixteenClientsAMinuteOnTheHandbookProjectSearchAndTheHealthBoard) {
  rez::testing::TempDir shared;
  const auto folder = shared / "handbook";
  // The health board's node probe meets a node that never answers: every
  // one started is logged by its pid and start time.
  const auto node = shared / "bin/node";
  rez::testing::write_file(node, "#!/bin/sh\necho $$ $(cut -d' ' -f22 /proc/$$/stat) >> " + (shared / "pids").string() +
                                     "\nexec sleep 30\n");
  std::filesystem::permissions(node, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  kf::Served svc({{"REZ_HANDBOOK_DIR", folder.string()},
                  {"PATH", (shared / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  std::vector<std::string> ids;
  const json::Value index = svc.call("GET", "/api/handbook").json();
  for (const auto& g : kf::member(index, "groups").as_array())
    for (const auto& s : kf::member(g, "subgroups").as_array())
      for (const auto& e : kf::member(s, "entries").as_array())
        if (ids.size() < 4) ids.push_back(kf::str(e, "id"));
  ASSERT_EQ(ids.size(), 4u) << svc.call("GET", "/api/handbook").body;
  const std::string projects[] = {"p1", "p2", "p3"};
  for (const auto& p : projects)
    ASSERT_LT(svc.call("POST", "/api/projects", R"({"id":")" + p + R"(","title":"Shop )" + p + R"(","repo":false})")
                  .status,
              300u);

  std::mutex mu;
  std::vector<std::string> unexpected;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    unexpected.push_back(std::move(what));
  };
  std::atomic<int> answered{0};
  std::atomic<bool> done{false};
  const auto until = Clock::now() + std::chrono::seconds(60);

  // The record is read while it is being written: whole every time.
  std::thread reader([&] {
    while (!done) {
      std::string text;
      try {
        text = rez::testing::read_file(folder / ".seed.json");
      } catch (...) {
        note("the seed record could not be read");
      }
      if (!json::parse(text)) note("the seed record did not parse: " + text.substr(0, 200));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c)
    clients.emplace_back([&, c] {
      for (int turn = 0; Clock::now() < until; ++turn) {
        const std::string& id = ids[(c + turn) % ids.size()];
        const std::string title = "Edited " + std::to_string(c) + "-" + std::to_string(turn);
        std::string method = "PUT", target = "/api/handbook/entry", body;
        std::set<unsigned> fine = {200, 404};
        const std::string project = "/api/projects/" + projects[(c + turn) % 3];
        switch ((turn + c) % 8) {
          case 0: {
            auto got = kf::call(svc.port, "GET", "/api/handbook/entry?id=" + id);
            if (!got || (got->status != 200 && got->status != 404)) {
              note("GET " + id + " -> " + (got ? std::to_string(got->status) : std::string("no answer")));
              continue;
            }
            if (got->status == 404) continue;
            const auto v = json::parse(got->body);
            const json::Value* hash = v ? v->find("hash") : nullptr;
            const std::string* h = hash ? hash->get_string() : nullptr;
            body = R"({"id":")" + id + R"(","title":")" + title + R"(","ifHash":")" + (h ? *h : "") + "\"}";
            fine.insert(409);
            break;
          }
          case 1:
            body = R"({"id":")" + id + R"(","title":")" + title + "\"}";
            break;
          case 2:
            method = "DELETE", target += "?id=" + id;
            break;
          case 3:
            method = "POST", target = "/api/handbook/reset", body = R"({"id":")" + id + "\"}";
            fine = {200};
            break;
          case 4:
            method = "GET", target = "/api/health/services?fresh=1";
            fine = {200};
            break;
          case 5:
            method = "GET", target = project + (turn % 2 ? "/search?q=deploy+task" : "/search?q=deploy&engine=legacy");
            fine = {200};
            break;
          case 6:
            method = "POST", target = project + "/search/reindex";
            fine = {200};
            break;
          default:
            method = "POST", target = project + "/c/tasks";
            body = R"({"title":"Deploy task )" + std::to_string(c) + "-" + std::to_string(turn) + R"("})";
            fine = {200, 201};
            break;
        }
        auto a = kf::call(svc.port, method, target, body);
        ++answered;
        if (a && fine.contains(a->status)) continue;
        note(method + " " + target + " " + body + " -> " +
             (a ? std::to_string(a->status) + " " + a->body.substr(0, 200) : std::string("no answer")));
      }
    });
  for (auto& t : clients) t.join();
  done = true;
  reader.join();
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected, the first: " << unexpected.front();
  EXPECT_GT(answered.load(), 16 * 8) << "every client went round its operations";

  // No probe outlives its limit: every slow node is gone long before its
  // 30 s sleep would end (the probe's 4 s, and room for other readers of
  // `node --version` on the machine).
  EXPECT_FALSE(rez::testing::read_lines(shared / "pids").empty()) << "the fresh readings ran the node probe";
  EXPECT_EQ(kf::logged_processes_left(shared / "pids", std::chrono::seconds(20)), std::vector<std::string>{});

  const auto record = json::parse(rez::testing::read_file(folder / ".seed.json"));
  ASSERT_TRUE(record);
  for (const auto& id : ids) {
    const json::Value* v = record->find(id);
    const bool tombstone = v && *v == json::Value("deleted");
    const auto got = svc.call("GET", "/api/handbook/entry?id=" + id);
    EXPECT_EQ(got.status == 404, tombstone) << id << ": " << got.status;
  }
}

}  // namespace
