// The memory engine's routes under load on the real kivd with a real
// Postgres cluster: 32 clients for a minute on the proxies, the cost gate
// and two syncs of one project (while a writer adds tasks to it), while the
// stand-in engine stalls, drops connections, fails and is killed and started
// again, and Postgres restarts once. Every answer comes within 31 s, the
// gate's file parses and counts exactly the gated calls it let through, and
// no cache row says "ok" for a retain the engine did not take.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "storedb/db/pg_cluster.hpp"

namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
using namespace std::chrono_literals;

// Each request meets a fate drawn at its arrival (every one "ok" while the
// file `calm` exists): "ok" answers at once, "stall" holds the request for
// 40 s and then answers 500, "drop" closes the connection unanswered,
// "fail" answers 500. Every request is logged with its fate before it is
// answered; a retain with its document and the hash the service keeps for
// it, a document's delete with the document.
constexpr const char* kSoakEngine = R"PY(
import hashlib, http.server, json, os, random, sys, time, urllib.parse
home, port = sys.argv[1], int(sys.argv[2])
log = os.open(os.path.join(home, 'log.jsonl'), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def handle_any(self):
        n = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(n) if n else b''
        calm = os.path.exists(os.path.join(home, 'calm'))
        fate = 'ok' if calm else random.choices(['ok', 'stall', 'drop', 'fail'], [70, 5, 12, 13])[0]
        row = {'method': self.command, 'path': self.path, 'fate': fate}
        if self.command == 'POST' and self.path.endswith('/memories'):
            try:
                it = json.loads(body)['items'][0]
                row['doc'] = it['document_id']
                row['hash'] = hashlib.sha256((it['content'] + '\0' + it['context'] + '\0' + ','.join(it['tags'])).encode()).hexdigest()
            except Exception:
                pass
        if self.command == 'DELETE' and '/documents/' in self.path:
            row['doc'] = urllib.parse.unquote(self.path.split('/documents/', 1)[1])
        os.write(log, (json.dumps(row) + '\n').encode())
        if fate == 'drop':
            self.close_connection = True
            return
        if fate == 'stall':
            time.sleep(40)
        status, out = (200, b'{"ok":true}') if fate == 'ok' else (500, b'{"detail":"the engine failed"}')
        try:
            self.send_response(status)
            self.send_header('Content-Type', 'application/json')
            self.send_header('Content-Length', str(len(out)))
            self.end_headers()
            self.wfile.write(out)
        except OSError:
            pass
    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any
http.server.ThreadingHTTPServer.daemon_threads = True
s = http.server.ThreadingHTTPServer(('127.0.0.1', port), H)
with open(os.path.join(home, 'port.tmp'), 'w') as f:
    f.write(str(s.server_address[1]))
os.rename(os.path.join(home, 'port.tmp'), os.path.join(home, 'port'))
s.serve_forever()
)PY";

// The stand-in engine as a child process that can be killed and started
// again on the port it first took.
class SoakEngine {
 public:
  SoakEngine() {
    rez::testing::write_file(dir_ / "engine.py", kSoakEngine);
    start();
  }
  ~SoakEngine() { kill(); }
  void start() {
    fs::remove(dir_ / "port");
    const std::string script = (dir_ / "engine.py").string(), home = dir_.path().string(),
                      port = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", script.c_str(), home.c_str(), port.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 400 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(25ms);
    port_ = std::stoi(rez::testing::read_file(dir_ / "port"));
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void calm(bool on) {
    if (on)
      rez::testing::write_file(dir_ / "calm", "1");
    else
      fs::remove(dir_ / "calm");
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<rez::json::Value> heard() const {
    std::vector<rez::json::Value> rows;
    for (const auto& line : rez::testing::read_lines(dir_ / "log.jsonl"))
      if (auto v = rez::json::parse(line)) rows.push_back(std::move(*v));
    return rows;
  }

 private:
  rez::testing::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// What the engine holds after its log: the hash of each document's last
// retain it took, none after a delete it took.
std::map<std::string, std::string> engine_holds(const std::vector<rez::json::Value>& heard) {
  std::map<std::string, std::string> holds;
  for (const auto& h : heard) {
    if (kf::str(h, "fate") != "ok" || !h.find("doc")) continue;
    if (kf::str(h, "method") == "POST") holds[kf::str(h, "doc")] = kf::str(h, "hash");
    if (kf::str(h, "method") == "DELETE") holds.erase(kf::str(h, "doc"));
  }
  return holds;
}

struct CacheRow {
  std::string document, hash, status;
};

std::vector<CacheRow> cache_rows(const rez::testing::PgCluster& pg) {
  std::vector<CacheRow> rows;
  std::istringstream in(pg.sql("select document_id, hash, status from rez.dodezidov_sync where project_id = 'p1'"));
  for (std::string line; std::getline(in, line);) {
    const auto a = line.find('|'), b = line.rfind('|');
    if (a == std::string::npos || a == b) continue;
    rows.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return rows;
}

TEST(DodezidovReliability, ProxiesGateAndTwoSyncsLiveThroughStallsDropsRestartsAndAPostgresRestart) {
  rez::testing::PgCluster pg;
  SoakEngine engine;
  engine.calm(true);
  kf::Served s(std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"},
                                                  {"DATABASE_URL", pg.url()},
                                                  {"DODEZIDOV_API_URL", engine.base()},
                                                  {"DODEZIDOV_API_KEY", "k1"}});
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(s.call("POST", "/api/projects/p1/c/tasks", R"({"title":"Task )" + std::to_string(i) + R"("})").status,
              200u);
  const std::string sync_body = R"({"sources":["tasks"]})";
  ASSERT_EQ(kf::num(s.call("POST", "/api/dodezidov/sync/p1", sync_body).json(), "retained"), 12);
  engine.calm(false);

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> faults;
  const auto fault = [&](std::string f) {
    std::lock_guard lk(mu);
    if (faults.size() < 30) faults.push_back(std::move(f));
  };
  std::atomic<long> answers{0}, gated_passed{0}, gated_refused{0}, syncs{0}, slowest_ms{0};
  // One call: its answer must come within 31 s and be JSON.
  const auto timed = [&](const std::string& method, const std::string& target, const std::string& body) {
    const auto t0 = std::chrono::steady_clock::now();
    auto a = kf::call_within(60s, s.port, method, target, body);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    for (long seen = slowest_ms.load(); ms > seen && !slowest_ms.compare_exchange_weak(seen, ms);) {
    }
    if (!a) {
      fault(method + " " + target + ": no answer within 60 s");
      return kf::Answer{};
    }
    ++answers;
    if (ms > 31000) fault(method + " " + target + ": answered " + std::to_string(a->status) + " after " +
                          std::to_string(ms) + " ms");
    if (a->json().is_null()) fault(method + " " + target + ": answered " + std::to_string(a->status) +
                                   " with a body that is not JSON: " + a->body.substr(0, 200));
    return std::move(*a);
  };

  // While Postgres is away (and a moment after) a sync or a write may be
  // refused with the database's sentence: the pool's "database: ..." when no
  // connection could be had, or the statement's own words with the server's
  // when the server went away under it (such a write is not sent again: it
  // may have been committed).
  std::atomic<bool> pg_away{false};
  const auto database_refusal = [](const kf::Answer& a) {
    if (a.status != 400) return false;
    const std::string e = kf::str(a.json(), "error");
    if (e.starts_with("database: ")) return true;
    for (const char* lost : {"server closed the connection unexpectedly",
                             "terminating connection due to administrator command", "no connection to the server"})
      if (e.find(lost) != std::string::npos) return true;
    return false;
  };
  std::vector<std::thread> clients;
  // Two syncs of the project.
  for (int i = 0; i < 2; ++i)
    clients.emplace_back([&] {
      while (!stop) {
        const bool away = pg_away;
        auto r = timed("POST", "/api/dodezidov/sync/p1", sync_body);
        if (r.status == 200) ++syncs;
        if (r.status != 200 && r.status != 0 && !((away || pg_away) && database_refusal(r)))
          fault("a sync answered " + std::to_string(r.status) + " " + r.body);
      }
    });
  // A writer: the project's tasks keep changing, so the syncs keep
  // retaining.
  clients.emplace_back([&] {
    for (int n = 0; !stop; ++n) {
      const bool away = pg_away;
      auto r = timed("POST", "/api/projects/p1/c/tasks", R"({"title":"Later )" + std::to_string(n) + R"("})");
      if (r.status != 200 && r.status != 0 && !((away || pg_away) && database_refusal(r)))
        fault("adding a task answered " + std::to_string(r.status) + " " + r.body);
      std::this_thread::sleep_for(700ms);
    }
  });
  // Six clients on the cost gate.
  for (int i = 0; i < 6; ++i)
    clients.emplace_back([&] {
      while (!stop) {
        auto r = timed("POST", "/api/dodezidov/banks/b1/reflect", R"({"query":"what changed?"})");
        if (r.status == 0) continue;
        if (r.status == 429)
          ++gated_refused;
        else
          ++gated_passed;
      }
    });
  // The rest on the proxies.
  const std::vector<std::pair<std::string, std::string>> proxies = {
      {"GET", "/api/dodezidov/banks/b1/memories/list?q=a%20b&limit=5"},
      {"GET", "/api/dodezidov/tenant/banks"},
      {"POST", "/api/dodezidov/banks/b1/memories/recall"},
      {"GET", "/api/dodezidov/banks/b1"},
      {"DELETE", "/api/dodezidov/banks/b2/documents/d1"},
      {"GET", "/api/dodezidov/banks/b1/reflect"},
  };
  while (clients.size() < 32) {
    clients.emplace_back([&, n = clients.size()] {
      for (std::size_t k = n; !stop; ++k) {
        const auto& [method, target] = proxies[k % proxies.size()];
        auto r = timed(method, target, method == "POST" ? R"({"query":"who?"})" : "");
        if (r.status == 429 || r.status == 412 || r.status == 405 || r.status == 404)
          fault(method + " " + target + ": answered " + std::to_string(r.status) + " " + r.body);
      }
    });
  }

  // The engine is killed and started again every 12 s; Postgres restarts once.
  const auto until = std::chrono::steady_clock::now() + 60s;
  bool pg_restarted = false;
  for (int tick = 1; std::chrono::steady_clock::now() < until; ++tick) {
    std::this_thread::sleep_for(1s);
    if (tick % 12 == 0) {
      engine.kill();
      std::this_thread::sleep_for(1s);
      engine.start();
    }
    if (tick == 25 && !pg_restarted) {
      pg_away = true;
      pg.stop("fast");
      std::this_thread::sleep_for(3s);
      pg.start();
      pg_restarted = true;
      std::this_thread::sleep_for(2s);
      pg_away = false;
    }
  }
  stop = true;
  for (auto& c : clients) c.join();
  {
    std::lock_guard lk(mu);
    for (const auto& f : faults) ADD_FAILURE() << f;
  }
  EXPECT_TRUE(pg_restarted);
  EXPECT_GT(syncs.load(), 2);
  EXPECT_GT(gated_passed.load(), 0);
  std::printf("answers %ld (slowest %ld ms), syncs %ld, gated calls passed %ld, refused %ld\n", answers.load(),
              slowest_ms.load(), syncs.load(), gated_passed.load(), gated_refused.load());

  // The gate's file parses, and counts every gated call that passed it.
  auto gate = rez::json::parse(rez::testing::read_file(s.home.config() / "rez-zevireru/dodezidov-cost-gate.json"));
  ASSERT_TRUE(gate && gate->is_object());
  EXPECT_EQ(kf::num(*gate, "count"), gated_passed.load());
  if (gated_refused > 0) EXPECT_EQ(kf::num(*gate, "count"), 50);

  // No row is "ok" for a retain the engine did not take, nor for a document
  // it no longer holds.
  const auto check_rows = [&](const char* when) {
    const auto holds = engine_holds(engine.heard());
    std::size_t ok = 0;
    for (const auto& row : cache_rows(pg)) {
      if (row.status != "ok") continue;
      ++ok;
      auto h = holds.find(row.document);
      EXPECT_TRUE(h != holds.end() && h->second == row.hash)
          << when << ": " << row.document << " is \"ok\" with " << row.hash << ", the engine holds "
          << (h == holds.end() ? std::string("nothing") : h->second);
    }
    return ok;
  };
  check_rows("after the load");

  // Calm again: a sync brings every task into the engine, and its rows agree.
  engine.calm(true);
  auto last = s.call("POST", "/api/dodezidov/sync/p1", sync_body);
  ASSERT_EQ(last.status, 200u) << last.body;
  EXPECT_EQ(kf::num(last.json(), "errors"), 0) << last.body;
  const auto ok = check_rows("after a calm sync");
  EXPECT_EQ(static_cast<std::int64_t>(ok), kf::num(last.json(), "considered")) << last.body;
}

}  // namespace
