// The keyed-row helpers through the pool and the four worker threads beside
// the same prepared statements run with bare libpq on one connection, on a
// private Postgres cluster: one caller (aim: within 1.5x of bare libpq) and
// 8 callers against 1 (aim: at least 2.5x the throughput), with the ceiling
// of four workers on this machine: bare libpq on four connections at once.
//
// Every round measures the three side by side; it prints each round and the
// medians of the rates and ratios, and how often a thread slept per call
// (argument: the number of rounds, 5 unless given). Exits 1 when an aim is
// missed.
#include <libpq-fe.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db/pg_cluster.hpp"

#include "aim.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace db = rez::db;
namespace json = rez::json;
constexpr int kCalls = 4000;
const char* const kRead = "select doc from rez.projects where id = $1";
const char* const kUpsert =
    "insert into rez.projects (id, doc) values ($1, $2) on conflict (id) do update set doc = excluded.doc, "
    "updated_at = now()";

// The process's voluntary context switches: each is a thread that went to
// sleep and had to be woken, which on a busy machine costs a wait for a
// processor.
long sleeps() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

struct Rate {
  double per_second, sleeps_per_call;
};

template <class F>
Rate measure(int calls, F f) {
  const long s0 = sleeps();
  auto t0 = Clock::now();
  f();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return {calls / secs, static_cast<double>(sleeps() - s0) / calls};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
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
    return measure(kCalls, [&] {
      for (int i = 0; i < kCalls; ++i) {
        std::string key = "p" + std::to_string(i % 100);
        const char* v[2] = {key.c_str(), doc_text.c_str()};
        PQclear(PQexecPrepared(c, write ? "u" : "r", write ? 2 : 1, v, nullptr, nullptr, 0));
      }
    });
  };
  // The ceiling of four workers here: the same statements on four bare
  // connections from four threads, against the one connection above.
  std::vector<pg_conn*> four;
  for (int i = 0; i < 4; ++i) {
    four.push_back(PQconnectdb(("postgresql://rez@127.0.0.1:" + std::to_string(pg.port()) + "/rez").c_str()));
    PQclear(PQprepare(four.back(), "r", kRead, 0, nullptr));
    PQclear(PQprepare(four.back(), "u", kUpsert, 0, nullptr));
  }
  auto bare_four = [&](bool write) {
    return measure(kCalls, [&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
          for (int i = t; i < kCalls; i += 4) {
            std::string key = "p" + std::to_string(i % 100);
            const char* v[2] = {key.c_str(), doc_text.c_str()};
            PQclear(PQexecPrepared(four[t], write ? "u" : "r", write ? 2 : 1, v, nullptr, nullptr, 0));
          }
        });
      for (auto& th : threads) th.join();
    });
  };
  auto pooled = [&](bool write, int callers) {
    return measure(kCalls, [&] {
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
  rez::bench::Aims aims;
  for (bool write : {false, true}) {
    const char* name = write ? "pg_upsert_by_key" : "pg_rows_by_key";
    (void)bare(write);
    (void)pooled(write, 1);
    std::vector<double> bares, ones, eights, slow, wide, ceiling, bare_sleeps, one_sleeps, eight_sleeps;
    for (int r = 0; r < rounds; ++r) {
      Rate b = bare(write), one = pooled(write, 1), eight = pooled(write, 8), b4 = bare_four(write);
      ceiling.push_back(b4.per_second / b.per_second);
      bares.push_back(b.per_second);
      ones.push_back(one.per_second);
      eights.push_back(eight.per_second);
      slow.push_back(b.per_second / one.per_second);
      wide.push_back(eight.per_second / one.per_second);
      bare_sleeps.push_back(b.sleeps_per_call);
      one_sleeps.push_back(one.sleeps_per_call);
      eight_sleeps.push_back(eight.sleeps_per_call);
      std::printf("  %s round %d: bare libpq %.0f/s, pool 1 caller %.0f/s, 8 callers %.0f/s, bare on 4 connections %.0f/s\n",
                  name, r + 1, b.per_second, one.per_second, eight.per_second, b4.per_second);
    }
    std::printf("%s (median of %d): bare libpq %.0f/s, pool 1 caller %.0f/s (bare/pool %.2fx, aim <= 1.5), "
                "8 callers %.0f/s (%.2fx of 1, aim >= 2.5); sleeps per call: bare %.2f, pool 1 caller %.2f, "
                "8 callers %.2f; bare libpq on 4 connections from 4 threads %.2fx of 1 (the most 4 workers can give here)\n",
                name, rounds, median(bares), median(ones), median(slow), median(eights), median(wide),
                median(bare_sleeps), median(one_sleeps), median(eight_sleeps), median(ceiling));
    aims.at_most(std::string(name) + ", pool 1 caller / bare libpq", median(slow), 1.5);
    aims.at_least(std::string(name) + ", 8 callers / 1", median(wide), 2.5);
  }
  PQfinish(c);
  for (auto* f : four) PQfinish(f);
  db::disconnect();
  return aims.exit_code();
}
