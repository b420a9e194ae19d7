// bench_doz_irodaz: the code-graph service program started on port 0 in a
// temporary projects folder, each figure beside its floor in the same run:
//  1. GET a node against GET /health on one kept connection, p50 <= 2x;
//  2. a lexical kg/search over 50,000 chunks against the same FTS5 query
//     run in this process on the service's own database file, <= 4x;
//  3. a store apply of 5,000 nodes, 10,000 edges and 10,000 chunks against
//     the graph library's apply of the same batch in this process, <= 1.5x;
//  4. small store applies to 16 projects in parallel against the same to
//     one project, throughput >= 0.6 x min(16, cores), the median of five
//     rounds, with the service's projects in memory (/dev/shm as a tmpfs;
//     on the disk where there is none). Beside it, in the same rounds, the
//     graph library's own apply of the same small batches in this process,
//     16 threads each to a store file of its own against one thread to one
//     file, and for each side the cores its threads ran on, the cores they
//     were ready for but waited, and its CPU time an apply. The same runs
//     on the disk, where both sides wait for its flushes: there the
//     service's 16 against one is at least 0.8 of the library's;
// and /health on new connections beside 300 idle connections and a
// half-sent head, the worst of 200 under 100 ms.
// Exits 1 when an aim is missed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <linux/magic.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aim.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "http_kept.hpp"
#include "store/db/db.hpp"
#include "zid/model/model.hpp"
#include "zid/sqlite/sqlite.hpp"
#include "zid/sqlite_store/sqlite_store.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace rez;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const char* const kWords[] = {"parse", "config", "user", "cache", "token", "render", "query", "index", "graph", "store"};

// A project of the given size; salt makes its hashes (and so its rows) new.
model::Batch graph_batch(int nodes, int edges, int chunks, const std::string& salt) {
  model::Batch b;
  for (int i = 0; i < nodes; ++i) {
    model::Node n;
    const int k = i % 10;
    n.kind = k < 4 ? "task" : k < 5 ? "epic" : "file";
    n.id = n.kind + ":" + std::to_string(i);
    n.title = std::string(kWords[i % 10]) + std::to_string(i);
    n.source = "code";
    n.hash = salt + std::to_string(i);
    n.updated_at = "t";
    b.nodes.push_back(std::move(n));
  }
  for (int i = 0; i < edges; ++i) {
    model::Edge e;
    const int from = static_cast<int>((std::int64_t{i} * 7919) % nodes);
    int to = static_cast<int>((std::int64_t{i} * 104729 + 13) % nodes);
    if (to == from) to = (to + 1) % nodes;
    e.from = b.nodes[static_cast<std::size_t>(from)].id;
    e.to = b.nodes[static_cast<std::size_t>(to)].id;
    e.rel = "mentions";
    e.source = "code";
    b.edges.push_back(std::move(e));
  }
  for (int i = 0; i < chunks; ++i) {
    model::Chunk c;
    c.node_id = b.nodes[static_cast<std::size_t>(i % nodes)].id;
    c.ord = static_cast<std::uint32_t>(i / nodes);
    c.text = "the " + std::string(kWords[i % 10]) + "Handler reads " + kWords[(i / 10) % 10] + "_value from getUserById " +
             std::to_string(i);
    c.hash = salt + "c" + std::to_string(i);
    b.chunks.push_back(std::move(c));
  }
  return b;
}

std::string apply_body(const model::Batch& b) {
  return R"({"op":"apply","batch":)" + json::write(model::Batch::json_record().write(b)) + "}";
}

struct Service {
  pid_t pid = -1;
  int port = 0;
  std::string token;
  ~Service() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      for (int i = 0; i < 200 && ::waitpid(pid, &st, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
    }
  }
  std::string headers() const { return "X-ZID-Edada-Token: " + token + "\r\n"; }
};

bool start(Service& s, const fs::path& exe, const fs::path& root) {
  std::vector<std::string> args = {exe.string(), "--root", root.string(), "--port", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, (root / "z.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const bool spawned = posix_spawn(&s.pid, exe.c_str(), &fa, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  if (!spawned) {
    s.pid = -1;
    return false;
  }
  const fs::path dir = root / ".rez" / "zavava";
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    if (fs::exists(dir / "port", ec) && read_text(root / "z.log").find("\"msg\":\"listening\"") != std::string::npos) {
      s.port = std::atoi(read_text(dir / "port").c_str());
      s.token = read_text(dir / "token");
      return s.port > 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

double p50(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds a thread ran on a core and seconds it was ready to run but
// waited for one (the kernel's schedstat: both in nanoseconds).
struct Sched {
  double ran = 0, waited = 0;
  Sched& operator+=(const Sched& o) {
    ran += o.ran;
    waited += o.waited;
    return *this;
  }
};

Sched sched_of(const fs::path& schedstat) {
  unsigned long long ran = 0, waited = 0;
  std::FILE* f = std::fopen(schedstat.c_str(), "r");
  if (!f) return {};
  const int got = std::fscanf(f, "%llu %llu", &ran, &waited);
  std::fclose(f);
  if (got != 2) return {};
  return {static_cast<double>(ran) / 1e9, static_cast<double>(waited) / 1e9};
}

// Every thread of a process, summed.
Sched sched_of_process(pid_t pid) {
  Sched all;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    all += sched_of(t.path() / "schedstat");
  return all;
}

// A run of calls: how many a second; the cores the working threads ran on
// and the cores they were ready for but waited (the machine's other work
// had them), on average; their CPU time per call.
struct Rate {
  double per_second = 0, cores = 0, waiting = 0, cpu_ms_per_call = 0;
};

// `threads` threads calling for `seconds`, each its own call made by
// caller(t): a callable doing one call, false when it failed. The work is
// the threads' own, or with a service pid that process's. ok turns false
// when a call failed (that thread stops).
template <class Caller>
Rate calls_per_second(int threads, double seconds, Caller caller, pid_t service, bool& ok) {
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> all_ok{true};
  std::mutex mu;
  Sched own;
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> ts;
  const Sched before = service > 0 ? sched_of_process(service) : Sched{};
  const auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      const Sched start = sched_of("/proc/thread-self/schedstat");
      auto call = caller(t);
      while (Clock::now() < until) {
        if (!call()) {
          all_ok = false;
          break;
        }
        ++done;
      }
      const Sched end = sched_of("/proc/thread-self/schedstat");
      std::lock_guard lock(mu);
      own += Sched{end.ran - start.ran, end.waited - start.waited};
    });
  for (auto& t : ts) t.join();
  ok = all_ok;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  Sched used = own;
  if (service > 0) {
    const Sched after = sched_of_process(service);
    used = Sched{after.ran - before.ran, after.waited - before.waited};
  }
  const double calls = static_cast<double>(done);
  return {calls / wall, used.ran / wall, used.waited / wall, calls > 0 ? 1000.0 * used.ran / calls : 0.0};
}

constexpr int kProjects = 16;

// The folders of the projects p0..p15 under `root`.
void make_project_folders(const fs::path& root) {
  for (int p = 0; p < kProjects; ++p) fs::create_directories(root / ("p" + std::to_string(p)));
}

// A folder on a memory-backed file system (/dev/shm as a tmpfs), where a
// flush costs nothing; none when there is none.
std::optional<fs::path> memory_folder() {
  struct statfs st {};
  if (::statfs("/dev/shm", &st) != 0 || st.f_type != TMPFS_MAGIC || ::access("/dev/shm", W_OK) != 0)
    return std::nullopt;
  return fs::path("/dev/shm");
}

// 4. Small applies to 16 projects in parallel against the same to one, in
// the service `z` whose projects p0..p15 live under `root`, beside the
// library's own apply of the same batches to store files under `root`: the
// medians of the rounds' ratios.
struct Scaling {
  double ratio = 0, floor_ratio = 0;
};

Scaling small_applies(bench::Aims& aims, const Service& z, const fs::path& root, double seconds, const char* where) {
  const std::string h = z.headers();
  // The bodies are made before the clock starts, so the clients' own
  // work stays small beside the service's.
  auto run = [&](int clients, int per_client, int round) {
    std::vector<std::vector<std::string>> bodies(static_cast<std::size_t>(clients));
    for (int c = 0; c < clients; ++c)
      for (int n = 0; n < per_client; ++n)
        bodies[static_cast<std::size_t>(c)].push_back(
            apply_body(graph_batch(20, 20, 10,
                               std::to_string(round) + "-" + std::to_string(clients) + "-" + std::to_string(n))));
    bool ok = true;
    const Rate rate = calls_per_second(
        clients, seconds,
        [&](int c) {
          return [k = std::make_unique<bench::KeptConnection>(z.port),
                  path = "/v1/projects/p" + std::to_string(c) + "/store", &mine = bodies[static_cast<std::size_t>(c)],
                  n = std::size_t{0}, &h]() mutable { return k->request("POST", path, h, mine[n++ % mine.size()]) == 200; };
        },
        z.pid, ok);
    aims.holds("every small apply answered 200", ok);
    return rate;
  };
  // The floor: the library's apply of the same small batches here, each
  // thread to a store file of its own, opened as the service opens a
  // project's store (its synchronous, WAL and checkpoint settings).
  std::vector<std::unique_ptr<sqlite_store::GraphStore>> floors;
  for (int i = 0; i <= kProjects; ++i) {
    const fs::path floor_path = root / ("small-floor" + std::to_string(i) + ".sqlite");
    auto opened = sqlite::open(floor_path, "project");
    if (!aims.holds("a small floor's database opens", static_cast<bool>(opened))) break;
    auto store = sqlite_store::from_opened(std::move(*opened), floor_path, "floor");
    if (!aims.holds("a small floor's store opens", static_cast<bool>(store))) break;
    floors.push_back(std::move(*store));
  }
  // Threads 0..15 write to floors[0..15]; the one thread to floors[16].
  auto run_floor = [&](int threads, int round) {
    if (floors.size() != static_cast<std::size_t>(kProjects) + 1) return Rate{};
    std::vector<model::Batch> batches;
    for (int t = 0; t < threads; ++t) {
      batches.push_back(graph_batch(20, 20, 10, "f"));
      // Room for every renewed hash, so renewing one allocates nothing.
      for (auto& n : batches.back().nodes) n.hash.reserve(64);
      for (auto& c : batches.back().chunks) c.hash.reserve(64);
    }
    bool ok = true;
    const Rate rate = calls_per_second(
        threads, seconds,
        [&](int t) {
          return [&store = *floors[static_cast<std::size_t>(threads == 1 ? kProjects : t)],
                  &b = batches[static_cast<std::size_t>(t)], n = std::uint64_t{0}, round, threads]() mutable {
            // New hashes for every apply, so every apply writes, as the
            // service's bodies do.
            char text[64];
            for (std::size_t i = 0; i < b.nodes.size(); ++i)
              b.nodes[i].hash.assign(text, static_cast<std::size_t>(std::snprintf(
                                               text, sizeof text, "f%d-%d-%llu-%zu", round, threads,
                                               static_cast<unsigned long long>(n), i)));
            for (std::size_t i = 0; i < b.chunks.size(); ++i)
              b.chunks[i].hash.assign(text, static_cast<std::size_t>(std::snprintf(
                                                text, sizeof text, "f%d-%d-%llu-c%zu", round, threads,
                                                static_cast<unsigned long long>(n), i)));
            ++n;
            return static_cast<bool>(store.apply(b));
          };
        },
        0, ok);
    aims.holds("every small apply of the library succeeds", ok);
    return rate;
  };
  // In rounds, the order changing every round (the service's one and
  // many, then the floor's one and many; the next round the other way
  // round), so a spell of load on the shared machine falls on every run
  // of a round alike; the aim takes the medians of the rounds' ratios.
  // Each round's bodies are new (new hashes), so every apply writes.
  const int per_second_guess = 2000;
  // Five: one project's rate is bound by wake-ups and moves with the
  // machine by half from one round to the next, and the ratio with it.
  constexpr int kRounds = 5;
  std::vector<double> ratios, floor_ratios;
  for (int r = 0; r < kRounds; ++r) {
    Rate one, many, floor_one, floor_many;
    if (r % 2 == 0) {
      one = run(1, static_cast<int>(per_second_guess * seconds), r);
      many = run(kProjects, static_cast<int>(per_second_guess * seconds / 2), r);
      floor_one = run_floor(1, r);
      floor_many = run_floor(kProjects, r);
    } else {
      floor_many = run_floor(kProjects, r);
      floor_one = run_floor(1, r);
      many = run(kProjects, static_cast<int>(per_second_guess * seconds / 2), r);
      one = run(1, static_cast<int>(per_second_guess * seconds), r);
    }
    ratios.push_back(many.per_second / one.per_second);
    floor_ratios.push_back(floor_many.per_second / floor_one.per_second);
    std::printf("small applies %s, round %d: 16 projects in parallel %.0f/s, one project %.0f/s (%.2fx); the library "
                "here 16 stores in parallel %.0f/s, one store %.0f/s (%.2fx)\n",
                where, r + 1, many.per_second, one.per_second, ratios.back(), floor_many.per_second, floor_one.per_second,
                floor_ratios.back());
    // Where the time goes: the cores each side ran on, the cores it was
    // ready for but waited, and its CPU per apply (the service's own
    // process; the library's threads here).
    std::printf("  cores ran (waited), CPU an apply: the service %.1f (%.1f) %.3f ms with 16 projects, %.1f (%.1f) "
                "%.3f ms with one; the library %.1f (%.1f) %.3f ms with 16 stores, %.1f (%.1f) %.3f ms with one\n",
                many.cores, many.waiting, many.cpu_ms_per_call, one.cores, one.waiting, one.cpu_ms_per_call,
                floor_many.cores, floor_many.waiting, floor_many.cpu_ms_per_call, floor_one.cores, floor_one.waiting,
                floor_one.cpu_ms_per_call);
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(floor_ratios.begin(), floor_ratios.end());
  const double ratio = ratios[ratios.size() / 2];
  const double floor_ratio = floor_ratios[floor_ratios.size() / 2];
  std::printf("small applies %s: 16 projects in parallel against one, median of %d rounds %.2fx (%.2fx to %.2fx); "
              "the library's own apply 16 against one here %.2fx (%.2fx to %.2fx)\n",
              where, kRounds, ratio, ratios.front(), ratios.back(), floor_ratio, floor_ratios.front(),
              floor_ratios.back());
  return {ratio, floor_ratio};
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 2.0;
  bench::Aims aims;
  // The in-process floors run with the library's own SQLite options.
  store::store_db::prepare_library();
  const fs::path exe = fs::canonical("/proc/self/exe").parent_path() / "doz_irodaz";
  const fs::path root = fs::temp_directory_path() / ("rez-bench-doz-irodaz-" + std::to_string(::getpid()));
  make_project_folders(root);
  fs::create_directories(root / "lex");
  int code = 1;
  {
    Service z;
    if (!aims.holds("the service starts", start(z, exe, root))) {
      std::fputs(read_text(root / "z.log").c_str(), stderr);
    } else {
      const std::string h = z.headers();
      bench::KeptConnection conn(z.port);

      // 1. A node against /health on one kept connection, alternating.
      aims.holds("a small project is written",
                 conn.request("POST", "/v1/projects/p0/store", h, apply_body(graph_batch(200, 400, 200, "s"))) == 200);
      std::vector<double> health_ms, node_ms;
      bool reads_ok = true;
      for (int i = 0; i < 3000; ++i) {
        auto t = Clock::now();
        reads_ok &= conn.request("GET", "/health", "", "") == 200;
        health_ms.push_back(ms_since(t));
        t = Clock::now();
        reads_ok &= conn.request("GET", "/v1/projects/p0/nodes/file:" + std::to_string(5 + (i % 19) * 10), h, "") == 200;
        node_ms.push_back(ms_since(t));
      }
      aims.holds("every read answered 200", reads_ok);
      std::printf("GET a node: p50 %.3f ms, GET /health %.3f ms (%.2fx)\n", p50(node_ms), p50(health_ms),
                  p50(node_ms) / p50(health_ms));
      aims.at_most("node / health p50", p50(node_ms) / p50(health_ms), 2.0);

      // /health beside 300 idle connections and one half-sent head, each
      // answer on a new connection: under 100 ms.
      {
        std::vector<int> held;
        for (int i = 0; i < 301; ++i) {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<std::uint16_t>(z.port));
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            if (i == 300) (void)::send(fd, "GET /health HTTP/1.1\r\nHo", 25, MSG_NOSIGNAL);
            held.push_back(fd);
          } else {
            ::close(fd);
          }
        }
        aims.holds("301 connections are held", held.size() == 301);
        std::vector<double> held_ms;
        bool held_ok = true;
        for (int i = 0; i < 200; ++i) {
          bench::KeptConnection fresh(z.port);
          const auto t = Clock::now();
          held_ok &= fresh.request("GET", "/health", "", "") == 200;
          held_ms.push_back(ms_since(t));
        }
        std::sort(held_ms.begin(), held_ms.end());
        aims.holds("/health answered beside the held connections", held_ok);
        const double worst = held_ms.back();
        std::printf("GET /health beside 300 idle connections and a half-sent head: p50 %.3f ms, worst %.3f ms (%.1fx "
                    "the kept connection's p50)\n",
                    p50(held_ms), worst, worst / p50(health_ms));
        aims.at_most("/health beside held connections, worst (ms)", worst, 100.0);
        for (int fd : held) ::close(fd);
      }

      // 2. Lexical search over 50,000 chunks against the same FTS5 query here.
      aims.holds("the search project is written",
                 conn.request("POST", "/v1/projects/lex/store", h, apply_body(graph_batch(10000, 10000, 50000, "l"))) == 200);
      const std::string search = R"({"q":"getUserById cache","mode":"lexical","limit":20})";
      std::vector<double> search_ms;
      bool search_ok = true;
      for (int i = 0; i < 30; ++i) {
        const auto t = Clock::now();
        search_ok &= conn.request("POST", "/v1/projects/lex/kg/search", h, search) == 200;
        search_ms.push_back(ms_since(t));
      }
      aims.holds("every search answered 200", search_ok);
      aims.holds("the search finds chunks", conn.last_body().find("getUserById") != std::string::npos);
      sqlite3* d = nullptr;
      sqlite3_open_v2((root / ".rez" / "index" / "lex" / "graph.sqlite").c_str(), &d, SQLITE_OPEN_READONLY, nullptr);
      std::vector<double> match_ms;
      std::int64_t rows = 0;
      for (int i = 0; i < 30; ++i) {
        const auto t = Clock::now();
        sqlite3_stmt* st = nullptr;
        rows = 0;
        if (sqlite3_prepare_v2(d,
                               "SELECT chunks.id, chunks.node_id, chunks.text, bm25(chunks_fts) AS s FROM chunks_fts JOIN "
                               "chunks ON chunks.rowid = chunks_fts.rowid WHERE chunks_fts MATCH '\"getuserbyid\" OR "
                               "\"get\" OR \"user\" OR \"by\" OR \"id\" OR \"cache\"' ORDER BY s LIMIT 60",
                               -1, &st, nullptr) == SQLITE_OK)
          while (sqlite3_step(st) == SQLITE_ROW) ++rows;
        sqlite3_finalize(st);
        match_ms.push_back(ms_since(t));
      }
      sqlite3_close(d);
      aims.holds("the bare query finds chunks", rows > 0);
      std::printf("kg/search lexical, 50,000 chunks: p50 %.2f ms, the same FTS5 query here %.2f ms (%.2fx)\n",
                  p50(search_ms), p50(match_ms), p50(search_ms) / p50(match_ms));
      aims.at_most("kg/search / FTS5 query", p50(search_ms) / p50(match_ms), 4.0);

      // 3. A 5,000/10,000/10,000 apply against the library's own apply here.
      const model::Batch big = graph_batch(5000, 10000, 10000, "b");
      const std::string big_body = apply_body(big);
      // Best of three, each into a new project and a new file.
      double route_ms = 1e18, lib_ms = 1e18;
      for (int run = 0; run < 3; ++run) {
        const std::string project_id = "big" + std::to_string(run);
        fs::create_directories(root / project_id);
        const auto t_route = Clock::now();
        aims.holds("the big apply answered 200",
                   conn.request("POST", "/v1/projects/" + project_id + "/store", h, big_body) == 200);
        route_ms = std::min(route_ms, ms_since(t_route));
        const fs::path floor_path = root / ("floor" + std::to_string(run) + ".sqlite");
        auto opened = sqlite::open(floor_path, "project");
        if (!aims.holds("the floor's database opens", static_cast<bool>(opened))) break;
        auto store = sqlite_store::from_opened(std::move(*opened), floor_path, "floor");
        if (!aims.holds("the floor's store opens", static_cast<bool>(store))) break;
        const auto t = Clock::now();
        aims.holds("the library's apply succeeds", static_cast<bool>((*store)->apply(big)));
        lib_ms = std::min(lib_ms, ms_since(t));
      }
      std::printf("store apply 5,000/10,000/10,000: %.1f ms over the route (%.1f MB body), the library's apply here "
                  "%.1f ms (%.2fx)\n",
                  route_ms, static_cast<double>(big_body.size()) / 1e6, lib_ms, route_ms / lib_ms);
      aims.at_most("store route / library apply", route_ms / lib_ms, 1.5);

      // 4. Small applies: 16 projects in parallel against one. What the
      // line measures is the service's own parallelism. On the disk, each
      // side's threads also wait for the disk's flushes (a WAL checkpoint's
      // fdatasync flushes the whole device), and the shared machine's disk
      // takes them one after another: there the service is bound against the
      // library's own 16 stores against one on the same disk. The aim of the
      // service's parallelism is met with the stores in memory (a tmpfs),
      // where a flush costs nothing and the cores are the limit.
      const Scaling on_disk = small_applies(aims, z, root, seconds, "on the disk");
      aims.at_least("16 projects / one on the disk, against the library's own 16 / one there",
                    on_disk.ratio / on_disk.floor_ratio, 0.8);
      const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
      const double aim = 0.6 * std::min<double>(kProjects, cores);
      const std::optional<fs::path> memory = memory_folder();
      if (!memory) {
        std::printf("small applies: no memory-backed folder (/dev/shm as a tmpfs): the aim is taken on the disk\n");
        aims.at_least("16 projects / one project throughput", on_disk.ratio, aim);
      } else {
        const fs::path in_memory = *memory / ("rez-bench-doz-irodaz-" + std::to_string(::getpid()));
        make_project_folders(in_memory);
        {
          Service zm;
          if (aims.holds("the service starts in memory", start(zm, exe, in_memory))) {
            const Scaling in_ram = small_applies(aims, zm, in_memory, seconds, "in memory");
            std::printf("small applies: %u cores; aim %.1fx in memory\n", cores, aim);
            aims.at_least("16 projects / one project throughput", in_ram.ratio, aim);
          } else {
            std::fputs(read_text(in_memory / "z.log").c_str(), stderr);
          }
        }
        std::error_code ec;
        fs::remove_all(in_memory, ec);
      }
      code = aims.exit_code();
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return code == 0 ? aims.exit_code() : code;
}
