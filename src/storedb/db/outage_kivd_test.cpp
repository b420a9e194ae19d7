// The real kivd on a real Postgres cluster while the server goes away and
// comes back: 16 clients keep reading and saving the workspace document
// (its one row in rez.workspace) while the server is killed with
// `pg_ctl -m immediate` and started again on the same port. During the
// outage every answer is an error sentence within 11 s; soon after the
// restart the same requests succeed, with no restart of kivd; the row is
// whole throughout.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "fixture.hpp"
#include "storedb/db/pg_cluster.hpp"

using namespace rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const Fields kWindow_outage = {{"x-rez-token", kToken}, {"x-rez-client", "ui"}};

struct Exchange {
  Clock::time_point start, end;
  bool put = false;
  std::string title;  // what a save sent
  unsigned status = 0;
  std::string body;
};

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

TEST(KivdDatabaseOutage, ClientsGetSentencesWhileTheServerIsDownAndSucceedSoonAfterItReturns) {
  rez::testing::PgCluster pg;
  Home h;
  fs::create_directories(h.root());
  Child k(h, {"--data-dir", h.data().string(), "--port", "0", "--root", h.root().string()},
          {{"MACHINE_TOKEN", kToken}, {"DATABASE_URL", pg.url()}});
  auto info = wait_info(h.data());
  ASSERT_TRUE(info) << k.err();
  const std::uint16_t port = port_of(*info);
  ASSERT_TRUE(wait_healthy(port)) << k.err();
  auto boot = request(port, "POST", "/api/db/bootstrap", "127.0.0.1", kWindow_outage);
  ASSERT_TRUE(boot && boot->status == 200) << (boot ? boot->body : k.err());
  auto first = request(port, "GET", "/api/config", "127.0.0.1", kWindow_outage);
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : k.err());
  const json::Value config = *first->json().find("config");
  ASSERT_TRUE(config.is_object());

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Exchange> log;
  std::vector<Clock::time_point> busy_since(16, Clock::time_point::max());
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c)
    clients.emplace_back([&, c] {
      for (int n = 0; !stop; ++n) {
        Exchange e;
        e.put = n % 2 == 1;
        std::string body;
        if (e.put) {
          json::Value doc = config;
          e.title = "client " + std::to_string(c) + " save " + std::to_string(n);
          doc.as_object().find("brand")->as_object().find("title")->as_string() = e.title;  // any text
          body = json::write(doc);
        }
        e.start = Clock::now();
        {
          std::lock_guard lock(mu);
          busy_since[c] = e.start;
        }
        auto a = request(port, e.put ? "PUT" : "GET", "/api/config", "127.0.0.1", kWindow_outage, body);
        e.end = Clock::now();
        if (a) {
          e.status = a->status;
          e.body = std::move(a->body);
        }
        std::lock_guard lock(mu);
        busy_since[c] = Clock::time_point::max();
        log.push_back(std::move(e));
      }
    });

  std::this_thread::sleep_for(std::chrono::seconds(1));
  pg.stop("immediate");
  const auto down = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const auto restart = Clock::now();
  pg.start();
  std::this_thread::sleep_for(std::chrono::seconds(18));
  stop = true;
  // A request that hangs would keep its client forever: after a bounded wait,
  // kivd is stopped so that every client returns, and the test fails below.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  bool hung = false;
  for (;;) {
    bool any = false;
    {
      std::lock_guard lock(mu);
      for (auto since : busy_since) any = any || since != Clock::time_point::max();
    }
    if (!any) break;
    if (Clock::now() > deadline) {
      hung = true;
      k.signal(SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& t : clients) t.join();
  ASSERT_FALSE(hung) << "a request never came back";

  std::set<std::string> sent = {json::write(*config.find("brand")->find("title"))};
  std::size_t during = 0, after_ok = 0;
  for (const auto& e : log) {
    if (e.put) sent.insert(json::write(json::Value(e.title)));
    SCOPED_TRACE((e.put ? "PUT at " : "GET at ") + std::to_string(seconds_between(down, e.start)) + " s: " +
                 std::to_string(e.status) + " " + e.body.substr(0, 300));
    ASSERT_NE(e.status, 0u) << "the exchange itself failed: kivd closed or crashed";
    EXPECT_LE(seconds_between(e.start, e.end), 11.0);
    if (e.start > down && e.end < restart) {
      ++during;
      EXPECT_GE(e.status, 400u);
      const json::Value answer = json::parse(e.body).value_or(json::Value());
      const json::Value* error = answer.is_object() ? answer.find("error") : nullptr;
      ASSERT_TRUE(error && error->is_string() && !error->as_string().empty());
    }
    if (e.start > restart + std::chrono::seconds(15)) {
      EXPECT_EQ(e.status, 200u);
      if (e.status == 200) ++after_ok;
    }
  }
  EXPECT_GE(during, 16u);
  EXPECT_GE(after_ok, 16u);

  // The row is whole: one document of the current version, holding one of
  // the titles that were sent, and the one GET serves.
  EXPECT_EQ(pg.sql("select count(*) from rez.workspace"), "1");
  EXPECT_EQ(pg.sql("select doc->>'version' from rez.workspace"), "33");
  const std::string stored = "\"" + pg.sql("select doc->'brand'->>'title' from rez.workspace") + "\"";
  EXPECT_TRUE(sent.count(stored)) << stored;
  auto last = request(port, "GET", "/api/config", "127.0.0.1", kWindow_outage);
  ASSERT_TRUE(last && last->status == 200);
  EXPECT_EQ(json::write(*last->json().find("config")->find("brand")->find("title")), stored);

  settle();
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0) << k.err().substr(0, 2000);
}

}  // namespace
