// The database worker threads, the pools and the shared connection.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "base/env/env.hpp"
#include "base/fault/fault.hpp"
#include "base/json/record.hpp"
#include "base/text/percent.hpp"
#include "base/text/text.hpp"
#include "control/change_tracker/change_tracker.hpp"
#include "service/bus/bus.hpp"
#include "secrets/secrets_json/secrets_json.hpp"
#include "service/runtime_threads/threads.hpp"
#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db_client/pq_lib.hpp"

namespace rez::db {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(10);
constexpr auto kRetryPause = std::chrono::milliseconds(200);

// How long making a pool waits for its connections: 10 s, or
// REZ_DB_CONNECT_WAIT_MS (tests that expect a server not to answer).
Clock::duration connect_wait() {
  if (const auto given = env::raw("REZ_DB_CONNECT_WAIT_MS")) {
    const char* ms = given->c_str();
    char* end = nullptr;
    long long v = std::strtoll(ms, &end, 10);
    if (end && *end == '\0' && v >= 0) return std::chrono::milliseconds(v);
  }
  return kWait;
}
constexpr auto kIdle = std::chrono::minutes(10);
constexpr auto kLifetime = std::chrono::minutes(30);
constexpr int kConnections = 8;
constexpr const char* kCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// --- the worker threads ----------------------------------------------------------

// A worker that has just finished a job looks for the next one for this
// long before it sleeps: a caller that sends its statements one after
// another finds the worker still awake, with no wake-up to wait for.
constexpr auto kWorkerSpin = std::chrono::microseconds(50);
// A caller looks for its answer for twice as long as recent answers took,
// and only while that is at most kReplySpinMax (a slower answer is slept
// for at once); and only this many callers look at a time, so that many
// waiting callers leave the processors to the workers and the server.
constexpr auto kReplySpinMax = std::chrono::microseconds(200);
constexpr int kSpinningCallers = 2;
std::atomic<std::int64_t> g_answer_ns{50'000};  // a running mean of how long answers took
std::atomic<int> g_spinning_callers{0};

template <class Ready>
bool spin_until(Ready ready, Clock::duration spin) {
  const auto until = Clock::now() + spin;
  for (int i = 0;; ++i) {
    if (ready()) return true;
    if ((i & 63) == 63) {
      if (Clock::now() >= until) return false;
      std::this_thread::yield();
    }
  }
}

// A queued job: it answers whether its worker goes on. Released unrun (the
// workers have all stopped), it answers nobody, which its caller sees as the
// reply channel closing.
using Job = std::move_only_function<bool()>;

class Workers {
 public:
  static constexpr int kThreads = 4;
  static Workers& get() {
    static Workers* w = new Workers();  // lives for the process
    return *w;
  }
  bool post(Job job) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      if (!start_locked()) return false;
      queue_.push_back(std::move(job));
      queued_.store(queue_.size(), std::memory_order_release);
      // A worker still looking for work takes it; a sleeping one is woken
      // only for the jobs those cannot take.
      wake = queue_.size() > spinning_;
    }
    if (wake) cv_.notify_one();
    return true;
  }
  bool running() {
    std::lock_guard lock(mu_);
    return started_ && !stopped_;
  }

 private:
  // Starts the workers with the first job. A thread that cannot start (the
  // user's process limit, say) ends nothing: it is said once, the workers
  // stop (those started leave at once) and every job is refused from then on.
  bool start_locked() {
    if (started_) return !stopped_;
    started_ = true;
    for (int i = 0; i < kThreads; ++i) {
      try {
        runtime_threads::start_thread("db", [this, i] {
          std::string name = "db-" + std::to_string(i);
          pthread_setname_np(pthread_self(), name.c_str());
          loop();
        });
        ++alive_;
      } catch (const std::system_error& e) {
        fault::noted("database workers", std::string("spawn a database worker thread: ") + e.what());
        stopped_ = true;
        cv_.notify_all();
        return false;
      }
    }
    return true;
  }
  void loop() {
    bool just_worked = false;
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        if (queue_.empty() && just_worked) {
          ++spinning_;
          lock.unlock();
          spin_until([&] { return queued_.load(std::memory_order_acquire) > 0; }, kWorkerSpin);
          lock.lock();
          --spinning_;
        }
        cv_.wait(lock, [&] { return !queue_.empty() || stopped_; });
        if (queue_.empty()) {
          --alive_;
          return;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_release);
      }
      if (!job()) break;
      just_worked = true;
    }
    // A job failed on this thread: it ends and is not replaced. With the
    // last one gone nothing takes jobs any more; those still queued are
    // released unrun.
    std::deque<Job> left;
    {
      std::lock_guard lock(mu_);
      if (--alive_ > 0) return;
      stopped_ = true;
      left.swap(queue_);
      queued_.store(0, std::memory_order_release);
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), read without the lock
  std::size_t spinning_ = 0;            // workers looking for work before they sleep
  int alive_ = 0;
  bool started_ = false;
  bool stopped_ = false;
};

// The one-shot reply channel of a job, on the caller's stack: the answer,
// then the state that says it is there. A caller that stops looking and
// goes to sleep says so in the state, and only then is it woken.
struct Reply {
  static constexpr std::uint32_t kWaiting = 0, kAnswered = 1, kSleeping = 2;
  std::atomic<std::uint32_t> state{kWaiting};
  std::optional<Status> answer;  // none when the job ended without one

  void send(std::optional<Status> a) {
    answer = std::move(a);
    // Once the state reads answered the caller may go, and the channel with
    // it: the wake-up only names the address, and a caller that has gone
    // (woken early, it saw the answer) is not there to be woken.
    if (state.exchange(kAnswered, std::memory_order_acq_rel) == kSleeping)
      syscall(SYS_futex, &state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  std::optional<Status> take() {
    const auto start = Clock::now();
    auto answered = [&] { return state.load(std::memory_order_acquire) == kAnswered; };
    bool got = false;
    if (g_spinning_callers.fetch_add(1, std::memory_order_relaxed) < kSpinningCallers) {
      const auto look = 2 * std::chrono::nanoseconds(g_answer_ns.load(std::memory_order_relaxed));
      if (look <= kReplySpinMax) got = spin_until(answered, look);
    }
    g_spinning_callers.fetch_sub(1, std::memory_order_relaxed);
    if (!got) {
      std::uint32_t expected = kWaiting;
      if (state.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel))
        while (!answered()) syscall(SYS_futex, &state, FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
    }
    const std::int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    const std::int64_t mean = g_answer_ns.load(std::memory_order_relaxed);
    g_answer_ns.store(mean + (took - mean) / 8, std::memory_order_relaxed);
    return std::move(answer);
  }
};

// The job's end of a reply channel: what it holds is answered once; let go
// of without an answer, it tells the caller that nothing will come.
class Sender {
 public:
  explicit Sender(Reply* r) : r_(r) {}
  Sender(Sender&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (r_) r_->send(std::nullopt);
  }
  void send(Status s) { std::exchange(r_, nullptr)->send(std::move(s)); }

 private:
  Reply* r_;
};

}  // namespace

// --- pools --------------------------------------------------------------------------

struct PoolImpl {
  std::vector<std::string> keys, values;  // connection parameters, connect_timeout and TLS settled
  bool tls = false;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<CachedClient>> idle;
  int out = 0;  // connections handed out
  std::string last_error;
  Clock::duration connect_timeout = kWait;

  Result<std::unique_ptr<CachedClient>> open_one() {
    std::vector<const char*> k, v;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      k.push_back(keys[i].c_str());
      v.push_back(values[i].c_str());
    }
    k.push_back(nullptr);
    v.push_back(nullptr);
    pg_conn* c = pq().connectdbParams(k.data(), v.data(), 0);
    if (!c || pq().status(c) != CONNECTION_OK) {
      std::string msg = c ? pq().errorMessage(c) : "out of memory";
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
      if (c) pq().finish(c);
      return fail(msg.empty() ? "the connection failed" : msg);
    }
    return std::make_unique<CachedClient>(c);
  }

  ~PoolImpl() = default;
};

bool DbPool::tls() const { return p_ && p_->tls; }

namespace {

void release_pool(PoolImpl* p) {
  std::unique_ptr<PoolImpl> owned(p);
  if (!Workers::get().running()) return;  // closed here, on the caller's thread
  // Closing talks to the server, so a worker does it. The job owns the pool:
  // refused, or released unrun when the workers all stop, it still closes it.
  (void)Workers::get().post([owned = std::move(owned)]() mutable {
    owned.reset();
    return true;
  });
}

std::atomic<std::uint64_t> g_generation{0};

// After every install or removal of the shared pool: what was cached from
// the previous store is read again, and entity tags learn whether the
// store now lives in the database.
void advance_generations() {
  g_generation.fetch_add(1);
  change_tracker::set_database_pool_configured(pool_present());
  change_tracker::advance_store_generation();
  bus::advance_projects_generation();
}

// A connection taken from a pool, given back when it goes.
class Lease {
 public:
  Lease(PoolImpl* pool, std::unique_ptr<CachedClient> c) : pool_(pool), c_(std::move(c)) {}
  ~Lease() {
    std::lock_guard lock(pool_->mu);
    --pool_->out;
    if (c_ && pq().status(c_->raw()) == CONNECTION_OK && pq().transactionStatus(c_->raw()) == PQTRANS_IDLE)
      pool_->idle.push_back(std::move(c_));
    pool_->cv.notify_one();
  }
  CachedClient& client() { return *c_; }

 private:
  PoolImpl* pool_;
  std::unique_ptr<CachedClient> c_;
};

// A pool that is gone is answered as a failure (kPoolGone), never by
// stopping the process. Waits at most the pool's connection time-out for a
// connection; a broken, idle-too-long or too-old one is replaced by a new
// one. A connection that cannot be made is not waited for again: the
// attempt's error is the failure's reason.
Result<std::unique_ptr<Lease>> pool_get(PoolImpl* pool) {
  if (!pool) return fail(kPoolGone);
  auto timed_out = [](const std::string& last) {
    return fail("database: timed out waiting for connection" + (last.empty() ? "" : ": " + last));
  };
  std::unique_ptr<CachedClient> c;
  {
    std::unique_lock lock(pool->mu);
    bool got = pool->cv.wait_for(lock, pool->connect_timeout,
                                 [&] { return !pool->idle.empty() || pool->out < kConnections; });
    if (!got) return timed_out(pool->last_error);
    ++pool->out;
    if (!pool->idle.empty()) {
      c = std::move(pool->idle.back());
      pool->idle.pop_back();
    }
  }
  auto now = Clock::now();
  if (c && (now - c->last_used > kIdle || now - c->made() > kLifetime || !c->healthy())) c.reset();
  if (!c) {
    auto fresh = pool->open_one();
    if (!fresh) {
      std::lock_guard lock(pool->mu);
      --pool->out;
      pool->last_error = fresh.error().message;
      pool->cv.notify_one();
      return timed_out(pool->last_error);
    }
    c = std::move(*fresh);
  }
  return std::make_unique<Lease>(pool, std::move(c));
}

// Queues the work for a worker thread and waits for its answer. Work that
// throws ends its worker thread (see Workers::loop); its caller is told.
Status run_job(std::function<Status()> work) {
  Reply reply;
  bool posted = Workers::get().post([sender = Sender(&reply), work = std::move(work)]() mutable -> bool {
    std::optional<Status> answer;
    try {
      answer = work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[db] a database job failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[db] a database job failed\n");
    }
    work = nullptr;  // what it holds goes before the caller goes on
    if (!answer) return false;  // the sender, let go of, closes the channel
    sender.send(std::move(*answer));
    return true;
  });
  if (!posted) return fail("the database worker threads have stopped");
  auto answer = reply.take();
  if (!answer) return fail("a database query did not come back — the worker thread died");
  return std::move(*answer);
}

Status run_with(std::shared_ptr<PoolImpl> pool, const std::function<void(CachedClient&)>& body) {
  return run_job([pool = std::move(pool), &body]() -> Status {
    auto lease = pool_get(pool.get());
    if (!lease) return std::unexpected(lease.error());
    body((*lease)->client());
    return {};
  });
}

// --- the shared connection ---------------------------------------------------------

struct Shared {
  std::shared_mutex mu;
  std::optional<std::pair<std::string, DbPool>> conn;
};
Shared& shared() {
  static Shared* s = new Shared();
  return *s;
}

std::atomic<bool> g_pgvector{false}, g_age{false}, g_graphql{false}, g_migrating{false};
thread_local bool t_migrating = false;

std::string trim(std::string s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && ws(s[i])) ++i;
  return s.substr(i);
}

std::size_t count_ca_certificates(const char* file) {
  FILE* f = std::fopen(file, "r");
  if (!f) return 0;
  std::size_t n = 0;
  while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    ++n;
    X509_free(x);
  }
  std::fclose(f);
  return n;
}

}  // namespace

Status run_on_pool(const DbPool& pool, const std::function<void(CachedClient&)>& body) {
  return run_with(pool.handle(), body);
}

Status run_guarded(const std::function<void(CachedClient&)>& body) {
  if (g_migrating.load() && !t_migrating) return fail("the database is being migrated — retry in a moment");
  auto pool = shared_pool();
  if (!pool) return fail("no database connected");
  return run_with(pool->handle(), body);
}

namespace {
// The client's reading of an address (freed by the caller with
// conninfoFree), or the parser's own sentence.
Result<PQconninfoOption*> parse_conninfo(const std::string& url) {
  char* err = nullptr;
  PQconninfoOption* opts = pq().conninfoParse(url.c_str(), &err);
  if (opts) return opts;
  std::string why = err ? err : "out of memory";
  if (err) pq().freemem(err);
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  return fail(why);
}
}  // namespace

Result<DbPool> open_pool(const std::string& url) {
  auto built = std::make_shared<std::optional<Result<DbPool>>>();
  Status ran = run_job([url, built]() -> Status {
    if (auto lib = pq_lib(); !lib) {
      built->emplace(fail("the database cannot be reached from here: " + lib.error().message));
      return {};
    }
    auto parsed = parse_conninfo(url);
    if (!parsed) {
      built->emplace(fail("that is not a usable Postgres URL: " + parsed.error().message));
      return {};
    }
    PQconninfoOption* opts = *parsed;
    auto impl = std::unique_ptr<PoolImpl>(new PoolImpl());
    std::string sslmode, host, rootcert;
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
      if (!o->val) continue;
      std::string k = o->keyword;
      if (k == "sslmode") sslmode = o->val;
      if (k == "host") host = o->val;
      if (k == "sslrootcert") rootcert = o->val;
      if (k == "connect_timeout" || k == "sslmode") continue;
      impl->keys.push_back(k);
      impl->values.push_back(o->val);
    }
    pq().conninfoFree(opts);
    impl->keys.push_back("connect_timeout");
    impl->values.push_back("10");
    // A Unix socket connects as given; anything else but sslmode=disable is
    // verified TLS, never a plaintext fallback.
    bool socket_host = !host.empty() && host.front() == '/';
    if (socket_host) {
      if (!sslmode.empty()) {
        impl->keys.push_back("sslmode");
        impl->values.push_back(sslmode);
      }
    } else if (sslmode == "disable") {
      impl->keys.push_back("sslmode");
      impl->values.push_back("disable");
    } else {
      if (rootcert.empty()) {
        if (count_ca_certificates(kCaBundle) == 0) {
          built->emplace(fail(
              "no trusted CA certificates found on this system, so a TLS connection cannot be verified. Install "
              "your distribution's ca-certificates package, or use sslmode=disable for a local database."));
          return {};
        }
        impl->keys.push_back("sslrootcert");
        impl->values.push_back(kCaBundle);
      }
      impl->keys.push_back("sslmode");
      impl->values.push_back("verify-full");
      impl->tls = true;
    }
    // Every connection is tried again until the wait runs out, so a server
    // that is still starting is given its time; then the last error is said.
    // A server that answers is never given up on: only a failed attempt
    // past the wait ends it, so a slow but working start fills the pool.
    impl->connect_timeout = connect_wait();
    auto deadline = Clock::now() + impl->connect_timeout;
    std::string last;
    while (impl->idle.size() < static_cast<std::size_t>(kConnections)) {
      auto c = impl->open_one();
      if (c) {
        impl->idle.push_back(std::move(*c));
      } else {
        last = c.error().message;
      }
      auto now = Clock::now();
      if (!c && now >= deadline) {
        built->emplace(fail("could not connect: timed out waiting for connection" + (last.empty() ? "" : ": " + last)));
        return {};
      }
      if (!c) std::this_thread::sleep_for(std::min<Clock::duration>(kRetryPause, deadline - now));
    }
    built->emplace(DbPool(std::shared_ptr<PoolImpl>(impl.release(), release_pool)));
    return {};
  });
  if (!ran) return std::unexpected(ran.error());
  return std::move(**built);
}

std::optional<DbPool> shared_pool() {
  std::shared_lock lock(shared().mu);
  if (!shared().conn) return std::nullopt;
  return shared().conn->second;
}

bool pool_present() {
  std::shared_lock lock(shared().mu);
  return shared().conn.has_value();
}

std::optional<std::string> current_url() {
  {
    std::shared_lock lock(shared().mu);
    if (shared().conn) return shared().conn->first;
  }
  if (auto stored = secrets_json::lookup("DATABASE_URL")) {
    std::string v = trim(*stored);
    if (!v.empty()) return v;
  }
  return std::nullopt;
}

std::uint64_t connection_generation() { return g_generation.load(); }

bool age_available() { return g_age.load(); }
bool pgvector_available() { return g_pgvector.load(); }
bool graphql_available() { return g_graphql.load(); }
void set_age_available(bool v) { g_age.store(v); }
void set_pgvector_available(bool v) { g_pgvector.store(v); }
void set_graphql_available(bool v) { g_graphql.store(v); }

MigrationGuard::MigrationGuard() {
  t_migrating = true;
  g_migrating.store(true);
}
MigrationGuard::~MigrationGuard() {
  g_migrating.store(false);
  t_migrating = false;
}
bool migration_running() { return g_migrating.load(); }

Extensions read_extensions(const DbPool& pool) {
  auto probe = [&](const char* sql, bool count) {
    auto r = on_pool<bool>(pool, [&](CachedClient& c) -> Result<bool> {
      auto row = c.query_one_once(sql);
      if (!row) return false;
      if (count) {
        auto n = row->int64(0);
        return n && *n > 0;
      }
      auto b = row->boolean(0);
      return b && *b;
    });
    return r && *r;
  };
  Extensions e;
  e.vector = probe("select exists(select 1 from pg_extension where extname = 'vector')", false);
  e.age = probe("select exists(select 1 from pg_extension where extname = 'age')", false);
  e.graphql = probe("select count(*) from pg_extension where extname = 'pg_graphql'", true);
  return e;
}

std::pair<bool, bool> probe_extensions(const DbPool& pool) {
  Extensions e = read_extensions(pool);
  set_graphql_available(e.graphql);
  return {e.vector, e.age};
}

Result<DatabaseProbe> connect(const std::string& url) {
  auto pool = open_pool(url);
  if (!pool) return std::unexpected(pool.error());
  auto probe = probe_pool(*pool);
  if (!probe) return std::unexpected(probe.error());
  auto [vector, age] = probe_extensions(*pool);
  set_pgvector_available(vector);
  set_age_available(age);
  std::optional<std::pair<std::string, DbPool>> previous;
  {
    std::unique_lock lock(shared().mu);
    previous = std::move(shared().conn);
    shared().conn.emplace(url, *pool);
  }
  previous.reset();
  advance_generations();
  return probe;
}

Result<std::pair<std::string, DbPool>> swap_pool(DbPool pool, const std::string& url) {
  std::pair<std::string, DbPool> previous;
  {
    std::unique_lock lock(shared().mu);
    if (!shared().conn) return fail("no database connected to swap out");
    previous = std::move(*shared().conn);
    shared().conn.reset();
    auto [vector, age] = probe_extensions(pool);
    set_pgvector_available(vector);
    set_age_available(age);
    shared().conn.emplace(url, std::move(pool));
  }
  advance_generations();
  return previous;
}

void restore_pool(std::pair<std::string, DbPool> pair) {
  auto [vector, age] = probe_extensions(pair.second);
  std::optional<std::pair<std::string, DbPool>> replaced;
  {
    std::unique_lock lock(shared().mu);
    set_pgvector_available(vector);
    set_age_available(age);
    replaced = std::move(shared().conn);
    shared().conn.emplace(std::move(pair));
  }
  replaced.reset();
  advance_generations();
}

void disconnect() {
  std::optional<std::pair<std::string, DbPool>> gone;
  {
    std::unique_lock lock(shared().mu);
    gone = std::move(shared().conn);
    shared().conn.reset();
  }
  gone.reset();
  advance_generations();
  set_pgvector_available(false);
  set_age_available(false);
}

Result<DatabaseProbe> probe_pool(const DbPool& pool) {
  return on_pool<DatabaseProbe>(pool, [](CachedClient& c) { return probe_database(c); });
}

Result<DatabaseProbe> count_tables() {
  return guarded<DatabaseProbe>([](CachedClient& c) { return probe_database(c); });
}

// --- URLs --------------------------------------------------------------------------------

Result<UrlOptions> url_options(const std::string& url) {
  if (auto lib = pq_lib(); !lib) return fail("the database cannot be reached from here: " + lib.error().message);
  auto parsed = parse_conninfo(url);
  if (!parsed) return std::unexpected(parsed.error());
  PQconninfoOption* opts = *parsed;
  UrlOptions out;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    const std::string_view k = o->keyword;
    if (k == "sslmode") out.sslmode = o->val;
    if (k == "user") out.user = o->val;
    if (k == "dbname") out.dbname = o->val;
    if (k == "password") out.password = o->val;
    if (k == "port" && *o->val) {
      const std::string_view first = std::string_view(o->val).substr(0, std::string_view(o->val).find(','));
      unsigned v = 0;
      bool digits = !first.empty() && first.size() <= 5;
      for (const char ch : first) {
        digits = digits && ch >= '0' && ch <= '9';
        if (digits) v = v * 10 + static_cast<unsigned>(ch - '0');
      }
      if (digits && v > 0 && v < 65536) out.port = static_cast<std::uint16_t>(v);
    }
    if (k == "host" || k == "hostaddr") {
      std::string_view list = o->val;
      while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view one = list.substr(0, comma);
        if (!one.empty()) out.hosts.emplace_back(one);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
  }
  pq().conninfoFree(opts);
  return out;
}

std::string display_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return "<unparseable>";
  std::string_view scheme = url.substr(0, sep), rest = url.substr(sep + 3), base = rest;
  std::string suffix;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    base = rest.substr(0, q);
    std::string_view query = rest.substr(q + 1);
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    for (;;) {
      auto amp = query.find('&', start);
      std::string_view pair = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
      std::string key(pair.substr(0, pair.find('=')));
      for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (key != "password" && key != "sslpassword") kept.push_back(pair);
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
    if (!kept.empty()) {
      suffix = "?";
      for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) suffix += '&';
        suffix += kept[i];
      }
    }
  }
  auto at = base.find('@');
  if (at == std::string_view::npos) return std::string(scheme) + "://" + std::string(base) + suffix;
  std::string_view before = base.substr(0, at), host = base.substr(at + 1);
  std::string_view user = before.substr(0, before.find(':'));
  if (user.empty()) return std::string(scheme) + "://" + std::string(host) + suffix;
  return std::string(scheme) + "://" + std::string(user) + "@" + std::string(host) + suffix;
}

std::string percent_encode(std::string_view text) {
  return text::percent_encode(text);
}

std::optional<std::uint16_t> url_port(const std::string& url) {
  if (!pq_lib()) return std::nullopt;
  char* err = nullptr;
  PQconninfoOption* opts = pq().conninfoParse(url.c_str(), &err);
  if (!opts) {
    if (err) pq().freemem(err);
    return std::nullopt;
  }
  std::optional<std::uint16_t> port;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (std::string_view(o->keyword) == "port" && o->val && *o->val) {
      std::string first(o->val);
      first = first.substr(0, first.find(','));
      try {
        long v = std::stol(first);
        if (v > 0 && v < 65536) port = static_cast<std::uint16_t>(v);
      } catch (const std::exception&) {
        port.reset();
      }
    }
  }
  pq().conninfoFree(opts);
  return port;
}

Result<std::string> parts_url(const Parts& parts) {
  const std::string host(text::trim(parts.host)), database(text::trim(parts.database)),
      user(text::trim(parts.user));
  if (host.empty()) return fail("host is required");
  if (database.empty()) return fail("database is required");
  if (user.empty()) return fail("user is required");
  const std::string mode = parts.sslmode.value_or("prefer");
  if (mode != "disable" && mode != "prefer" && mode != "require")
    return fail("sslmode '" + mode + "' is not one of disable, prefer, require");
  std::string userinfo = percent_encode(user);
  if (parts.password && !parts.password->empty()) userinfo += ":" + percent_encode(*parts.password);
  return "postgres://" + userinfo + "@" + host + ":" + std::to_string(parts.port.value_or(5432)) + "/" +
         percent_encode(database) + "?sslmode=" + mode;
}

const json::Record<Parts>& Parts::json_record() {
  static const auto r = json::record<Parts>(
      "Parts", json::field("host", &Parts::host).required(), json::field("port", &Parts::port).defaulted(),
      json::field("database", &Parts::database).required(), json::field("user", &Parts::user).required(),
      json::field("password", &Parts::password).defaulted(), json::field("sslmode", &Parts::sslmode).defaulted());
  return r;
}

}  // namespace rez::db

REZ_JSON_RECORD(rez::db::Parts);
