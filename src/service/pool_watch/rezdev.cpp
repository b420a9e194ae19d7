// rezdev pool burst JOBS SITES MS [--rounds N]: N bursts (1), each of JOBS
// jobs spread over SITES places (job i from place i mod SITES) that sleep MS
// milliseconds on the blocking pool after taking their permits; prints
// {"maxSite", "maxPool", "log": [{"message", "detail"}]}: the most jobs seen
// running at once from one place and from all, and the pool's log rows.
// The places are this file with one line number each; the log rows go to a
// temporary log folder, not the service's.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/pool_watch/pool_watch.hpp"
#include "base/env/env.hpp"
#include "service/runtime/permits.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime/runtime.hpp"

namespace {

bool parse_count(const std::string& s, long lo, long hi, long& out) {
  try {
    std::size_t used = 0;
    out = std::stol(s, &used);
    return used == s.size() && out >= lo && out <= hi;
  } catch (const std::exception&) {
    return false;
  }
}

struct Gauge {
  std::atomic<long> now{0};
  std::atomic<long> most{0};
  void up() {
    long n = ++now;
    long m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
  }
  void down() { --now; }
};

int run_burst(const rezdev::Args& a) {
  const char* usage = "usage: rezdev pool burst JOBS SITES MS [--rounds N]";
  if (a.size() != 3 && a.size() != 5) return rezdev::fail(usage);
  long jobs = 0, sites = 0, ms = 0, rounds = 1;
  if (!parse_count(a[0], 1, 100000, jobs) || !parse_count(a[1], 1, 10000, sites) ||
      !parse_count(a[2], 0, 600000, ms))
    return rezdev::fail(usage);
  if (a.size() == 5 && (a[3] != "--rounds" || !parse_count(a[4], 1, 1000, rounds))) return rezdev::fail(usage);

  std::string tmpl = (std::filesystem::temp_directory_path() / "rezdev-pool-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return rezdev::fail("could not make a temporary log folder");
  rez::env::set_process("REZ_LOG_DIR", tmpl.c_str());

  const auto base = rez::runtime::Site::here();
  std::vector<rez::runtime::Site> places;
  for (long s = 0; s < sites; ++s)
    places.push_back(rez::runtime::Site{base.file, base.line + static_cast<std::uint32_t>(s)});
  std::vector<Gauge> per_site(static_cast<std::size_t>(sites));
  Gauge all;

  for (long r = 0; r < rounds; ++r) {
    std::mutex mu;
    std::condition_variable cv;
    long left = jobs;
    for (long i = 0; i < jobs; ++i) {
      auto& g = per_site[static_cast<std::size_t>(i % sites)];
      rez::runtime::run_pooled(places[static_cast<std::size_t>(i % sites)],
                                  [&, ms, gp = &g](rez::runtime::Permits p) {
        auto held = std::make_shared<rez::runtime::Permits>(std::move(p));
        rez::runtime::global().pool().post([&, ms, gp, held]() mutable {
          gp->up();
          all.up();
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          gp->down();
          all.down();
          held.reset();  // the permits go back before the job counts as done
          std::lock_guard lk(mu);
          if (--left == 0) cv.notify_all();
        });
      });
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return left == 0; });
  }

  long max_site = 0;
  for (const auto& g : per_site) max_site = std::max(max_site, g.most.load());
  rez::json::Array log;
  for (const auto& e : rez::logs::ring_snapshot()) {
    if (e.scope != "pool") continue;
    rez::json::Object row;
    row.push_back("message", e.message);
    row.push_back("detail", e.detail ? *e.detail : rez::json::Value(nullptr));
    log.push_back(rez::json::Value(std::move(row)));
  }
  rez::json::Object out;
  out.push_back("maxSite", max_site);
  out.push_back("maxPool", all.most.load());
  out.push_back("log", std::move(log));
  std::printf("%s\n", rez::json::write(rez::json::Value(std::move(out))).c_str());
  std::fflush(stdout);
  rez::logs::flush(std::chrono::seconds(2));
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}

}  // namespace

// rezdev pool stall async|blocking SECONDS: the watch on a fast clock whose
// first probe of that kind begins SECONDS after it was sent (the pool held
// that long), every other probe at once; its log entries as JSON lines.
int run_stall(const rezdev::Args& a) {
  const char* usage = "usage: rezdev pool stall async|blocking SECONDS";
  long secs = 0;
  if (a.size() != 2 || (a[0] != "async" && a[0] != "blocking") || !parse_count(a[1], 0, 3600, secs))
    return rezdev::fail(usage);
  namespace pw = rez::pool_watch;
  const pw::Kind held = a[0] == "async" ? pw::Kind::Async : pw::Kind::Blocking;
  std::int64_t now = 0;
  struct Pending {
    std::shared_ptr<pw::Reply> reply;
    std::int64_t begins;
  };
  std::vector<Pending> pending;
  bool first = true;
  bool recovered = false;
  pw::Watch w(pw::Watch::Hooks{
      [&] { return now; },
      [&](pw::Kind k, std::shared_ptr<pw::Reply> reply) {
        const bool hold = k == held && first;
        if (k == held) first = false;
        pending.push_back({std::move(reply), now + (hold ? secs * 1000 : 0)});
      },
      [&](bool error, std::string message, rez::json::Value threads) {
        rez::json::Object row;
        row.push_back("level", error ? "error" : "info");
        row.push_back("source", "pool-watch");
        row.push_back("message", message);
        if (error) row.push_back("threads", std::move(threads));
        else recovered = true;
        std::printf("%s\n", rez::json::write(rez::json::Value(std::move(row))).c_str());
      }});
  for (; now <= (secs + 30) * 1000 && !recovered; now += 1000) {
    for (auto& p : pending)
      if (p.reply && p.begins <= now) {
        p.reply->at.store(p.begins);
        p.reply->given.store(true);
        p.reply.reset();
      }
    if (now % 5000 == 0) w.round();
  }
  std::fflush(stdout);
  return 0;
}

static rezdev::Family burst_family("pool burst", "JOBS SITES MS [--rounds N]", &run_burst);
static rezdev::Family stall_family_pool_watch("pool stall", "async|blocking SECONDS", &run_stall);
