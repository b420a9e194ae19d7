// The keyed-row helpers through the pool and the four worker threads beside
// the same prepared statements run with bare libpq on one connection, on a
// private Postgres cluster: one caller (aim: within 1.5x of bare libpq) and
// 8 callers against 1 (aim: at least 2.5x the throughput).
//
// Prints calls per second and the ratios; it asserts nothing.
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.hpp"
#include "storedb/db/db.hpp"
#include "storedb/db/pg_cluster.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace db = rez::db;
namespace json = rez::json;
constexpr int kCalls = 4000;
const char* const kRead = "select doc from rez.projects where id = $1";
const char* const kUpsert =
    "insert into rez.projects (id, doc) values ($1, $2) on conflict (id) do update set doc = excluded.doc, "
    "updated_at = now()";

template <class F>
double per_second(int calls, F f) {
  auto t0 = Clock::now();
  f();
  return calls / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  rez::testing::PgCluster pg;
  if (!db::connect(pg.url()) || !db::bootstrap_shared()) {
    std::fprintf(stderr, "could not set up the database\n");
    return 1;
  }
  json::Value doc = json::Object{{"meta", json::Object{{"name", "bench"}, {"typeId", "coding"}}}, {"n", 1}};
  const std::string doc_text = R"({"meta":{"name":"bench","typeId":"coding"},"n":1})";
  for (int i = 0; i < 100; ++i) (void)db::pg_upsert_by_key("rez.projects", "id", "p" + std::to_string(i), doc);

  pg_conn* c = PQconnectdb(("postgresql://rez@127.0.0.1:" + std::to_string(pg.port()) + "/rez").c_str());
  PQclear(PQprepare(c, "r", kRead, 0, nullptr));
  PQclear(PQprepare(c, "u", kUpsert, 0, nullptr));
  auto bare = [&](bool write) {
    return per_second(kCalls, [&] {
      for (int i = 0; i < kCalls; ++i) {
        std::string key = "p" + std::to_string(i % 100);
        const char* v[2] = {key.c_str(), doc_text.c_str()};
        PQclear(PQexecPrepared(c, write ? "u" : "r", write ? 2 : 1, v, nullptr, nullptr, 0));
      }
    });
  };
  auto pooled = [&](bool write, int callers) {
    return per_second(kCalls, [&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < callers; ++t)
        threads.emplace_back([&, t] {
          for (int i = t; i < kCalls; i += callers) {
            std::string key = "p" + std::to_string(i % 100);
            if (write) (void)db::pg_upsert_by_key("rez.projects", "id", key, doc);
            else (void)db::pg_rows_by_key("rez.projects", "id", key);
          }
        });
      for (auto& th : threads) th.join();
    });
  };
  for (bool write : {false, true}) {
    (void)bare(write);
    (void)pooled(write, 1);
    double b = bare(write), one = pooled(write, 1), eight = pooled(write, 8);
    std::printf("%s: bare libpq %.0f/s, pool 1 caller %.0f/s (bare/pool %.2fx, aim <= 1.5), 8 callers %.0f/s "
                "(%.2fx of 1, aim >= 2.5)\n",
                write ? "pg_upsert_by_key" : "pg_rows_by_key", b, one, b / one, eight, eight / one);
  }
  PQfinish(c);
  db::disconnect();
  return 0;
}
