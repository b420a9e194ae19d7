#include "service/logs/logs.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/clock/clock.hpp"
#include "base/hash/hash.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "service/known_values/known_values.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::logs {

namespace {

constexpr std::size_t kQueueRows = 10000;
// Rows waiting for the writer hold at most this much; beyond it they are
// lost to the files like rows beyond the row count (the ring keeps them).
constexpr std::size_t kQueueBytes = 16u << 20;
constexpr std::int64_t kRepeatWindowMs = 60'000;
constexpr std::uint32_t kPlainRepeats = 20;
// Once the repeat table holds this many records it drops those whose window
// has ended: at most once a window, or sooner when it has doubled, so the
// sweeps stay cheap.
constexpr std::size_t kRepeatSweepAt = 10'000;
// A flood of distinct rows inside one minute cannot grow the table without
// bound: at this many live records the older half by window start goes.
constexpr std::size_t kRepeatRecordsMax = 1u << 20;
constexpr std::int64_t kKeepDaysMs = 14 * 86'400'000LL;
constexpr auto kPruneEvery = std::chrono::hours(1);
constexpr std::string_view kMark = "\xE2\x80\xA6truncated";

std::int64_t now_ms() {
  std::int64_t ms = clock::now_unix_ms();
  return ms < 0 ? 0 : ms;
}

std::string day_of(std::int64_t ms) { return time::day_from_ms(static_cast<std::uint64_t>(ms)); }
std::string iso_of(std::int64_t ms) { return time::iso_from_ms(static_cast<std::uint64_t>(ms)); }

// The sequence counter shared by rows and the writer's cap warnings.
std::atomic<std::uint64_t> g_seq{0};

std::string make_id(std::int64_t ms) {
  char id[40];
  std::snprintf(id, sizeof id, "%013lld-%06llu", static_cast<long long>(ms),
                static_cast<unsigned long long>(g_seq.fetch_add(1) % 1000000));
  return id;
}

// What a row costs the ring: its strings and its detail's JSON text.
std::size_t cost_of(const Entry& e, std::size_t detail_bytes) {
  std::size_t n = sizeof(Entry) + e.id.size() + e.ts.size() + e.source.size() + e.scope.size() + e.message.size() +
                  detail_bytes;
  for (const auto* o : {&e.project_id, &e.tab_id, &e.route})
    if (*o) n += (*o)->size();
  return n;
}

// ---- the ring -------------------------------------------------------------

// A row is made once (never as a const object) and shared by the ring and
// the writer's queue; a fold changes the ring's row in place once the writer
// is done with it, else gives the ring a changed copy, so a queued row is
// written as it was made.
using Row = std::shared_ptr<const Entry>;

struct Ring {
  struct Slot {
    Row entry;
    std::size_t bytes;
  };
  std::mutex mu;
  std::deque<Slot> rows;
  std::size_t bytes = 0;

  void push(Row e, std::size_t cost) {
    // Rows that leave are let go after the lock (the last owner frees them);
    // one leaves per push once the ring is full.
    Row gone;
    std::vector<Row> more;
    std::lock_guard lk(mu);
    bytes += cost;
    rows.push_back(Slot{std::move(e), cost});
    while (rows.size() > kRingRows || (bytes > kRingBytes && rows.size() > 1)) {
      bytes -= rows.front().bytes;
      if (gone)
        more.push_back(std::move(rows.front().entry));
      else
        gone = std::move(rows.front().entry);
      rows.pop_front();
    }
  }

  // Sets "repeats" on the fold row when it is still in the ring. Counts
  // only rise: folds of several threads may arrive out of order.
  void fold_into(const std::string& id, std::uint32_t repeats) {
    Row old;
    std::lock_guard lk(mu);
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if (it->entry->id != id) continue;
      if (const auto& d = it->entry->detail; d && d->is_object()) {
        const json::Value* shown = d->find("repeats");
        if (shown && shown->kind() == json::Kind::Uint && shown->as_uint() >= repeats) return;
      }
      // Rows are made non-const; once the ring holds the only reference
      // (the writer is done with it) nobody else can see it change.
      Entry* target = nullptr;
      if (it->entry.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);  // after the writer's last read of it
        target = const_cast<Entry*>(it->entry.get());
      } else {
        auto changed = std::make_shared<Entry>(*it->entry);
        target = changed.get();
        old = std::exchange(it->entry, std::move(changed));
      }
      auto& d = target->detail;
      if (!d) d = json::Value(json::Object{});
      if (d->is_object()) d->as_object().set("repeats", json::Value(static_cast<unsigned long long>(repeats)));
      return;
    }
  }

  void clear() {
    std::deque<Slot> gone;
    std::lock_guard lk(mu);
    gone.swap(rows);
    bytes = 0;
  }
};

Ring& ring() {
  static Ring* r = new Ring();
  return *r;
}

// ---- the repeat table -----------------------------------------------------

enum class Repeat { Plain, Fold, Folded };

// The table is split by key into shards, each behind its own lock, so that
// producers with different rows do not queue for one lock; a key lives in
// one shard, and each shard keeps the table's rules for its share (a sweep
// once it holds its share of the 10,000 keys).
constexpr std::size_t kRepeatShards = 16;

struct RepeatShard {
  struct Record {
    std::int64_t start = 0;
    std::uint32_t count = 0;
    std::optional<std::string> folded_id;
  };
  static constexpr std::size_t kSweepAt = kRepeatSweepAt / kRepeatShards;
  static constexpr std::size_t kMax = kRepeatRecordsMax / kRepeatShards;
  std::mutex mu;
  // Keyed by a keyed hash of the repeat key, so a record costs the same
  // whatever the length of the message it stands for.
  std::unordered_map<std::uint64_t, Record> records;
  std::size_t sweep_at = kSweepAt;
  std::int64_t swept_at = 0;

  void drop_older_half() {
    std::vector<std::int64_t> starts;
    starts.reserve(records.size());
    for (const auto& [k, r] : records) starts.push_back(r.start);
    auto mid = starts.begin() + static_cast<std::ptrdiff_t>(starts.size() / 2);
    std::nth_element(starts.begin(), mid, starts.end());
    const std::int64_t cut = *mid;
    std::erase_if(records, [cut](const auto& kv) { return kv.second.start < cut; });
  }

  std::size_t size() {
    std::lock_guard lk(mu);
    return records.size();
  }

  static bool ended(const Record& r, std::int64_t now) {
    std::int64_t age = now >= r.start ? now - r.start : 0;
    return age > kRepeatWindowMs;
  }

  // The repeat count of the window whose fold row is `id`, if it is still
  // that window.
  std::optional<std::uint32_t> repeats_now(std::uint64_t key, const std::string& id) {
    std::lock_guard lk(mu);
    auto it = records.find(key);
    if (it == records.end() || it->second.folded_id != id) return std::nullopt;
    return it->second.count - kPlainRepeats;
  }

  Repeat note(std::uint64_t key, std::int64_t now, const std::string& id, std::string& into, std::uint32_t& repeats) {
    std::lock_guard lk(mu);
    auto it = records.find(key);
    if (it == records.end()) {
      // Past its share of 10,000 records, a sweep whenever the shard has
      // doubled since the last one or a window's length has passed since it.
      if (records.size() >= kSweepAt && (records.size() >= sweep_at || now - swept_at > kRepeatWindowMs)) {
        std::erase_if(records, [now](const auto& kv) { return ended(kv.second, now); });
        if (records.size() >= kMax) drop_older_half();
        sweep_at = std::max(kSweepAt, records.size() * 2);
        swept_at = now;
      }
      it = records.emplace(key, Record{now, 0, std::nullopt}).first;
    }
    Record& r = it->second;
    if (ended(r, now)) r = Record{now, 0, std::nullopt};
    ++r.count;
    if (r.count <= kPlainRepeats) return Repeat::Plain;
    if (r.count == kPlainRepeats + 1) {
      r.folded_id = id;
      return Repeat::Fold;
    }
    into = r.folded_id ? *r.folded_id : id;
    repeats = r.count - kPlainRepeats;
    return Repeat::Folded;
  }
};

struct RepeatTable {
  RepeatShard shards[kRepeatShards];
  std::uint64_t k0, k1;

  RepeatTable() {
    std::random_device rd;
    k0 = (static_cast<std::uint64_t>(rd()) << 32) | rd();
    k1 = (static_cast<std::uint64_t>(rd()) << 32) | rd();
  }

  // What becomes of a row with this key (level, U+0001, scope, U+0001,
  // message); for Folded, the id it folds into and the repeat count to
  // show there.
  Repeat note(Level level, std::string_view scope, std::string_view message, std::int64_t now, const std::string& id,
              std::string& into, std::uint32_t& repeats, std::uint64_t& key_out) {
    hash::Hasher h(k0, k1);
    h.write_bytes(level_name(level));
    h.write_bytes("\x01");
    h.write_bytes(scope);
    h.write_bytes("\x01");
    h.write_bytes(message);
    const std::uint64_t key = h.finish();
    key_out = key;
    return shards[key % kRepeatShards].note(key / kRepeatShards, now, id, into, repeats);
  }

  std::optional<std::uint32_t> repeats_now(std::uint64_t key, const std::string& id) {
    return shards[key % kRepeatShards].repeats_now(key / kRepeatShards, id);
  }

  std::size_t size() {
    std::size_t n = 0;
    for (auto& s : shards) n += s.size();
    return n;
  }
};

RepeatTable& repeats() {
  static RepeatTable* t = new RepeatTable();
  return *t;
}

// ---- the writer -----------------------------------------------------------

struct Writer;
Writer& writer();

struct Writer {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable drained;
  // A queued row, its cost, and whether it draws on the day's budget for
  // rows of unverified callers.
  struct Queued {
    Row row;
    std::size_t cost = 0;
    bool unverified = false;
  };
  std::deque<Queued> queue;
  std::size_t queue_bytes = 0;
  std::uint64_t written = 0, queued = 0;
  std::atomic<std::uint64_t> dropped{0};
  bool started = false;
  bool gone = false;  // the thread could not be started
  // The process is exiting: the writer stops touching anything but its own
  // members, since the statics it renders with are about to be destroyed.
  bool exiting = false;
  bool writing = false;  // a batch is being written outside the lock
  // The writer thread's own: the day whose file hit the cap.
  std::optional<std::string> capped_day;
  // The writer thread's own: the day whose budget for unverified callers'
  // rows is being spent, what has been written of it, and whether it ran out.
  std::string budget_day;
  std::uint64_t budget_used = 0;
  bool budget_out = false;

  // Offers a row without waiting; false when it is lost to the files.
  void offer(Row e, std::size_t cost, bool unverified) {
    std::unique_lock lk(mu);
    if (!started) start_locked();
    if (gone) return;
    if (queue.size() >= kQueueRows || queue_bytes + cost > kQueueBytes) {
      lk.unlock();
      const std::uint64_t c = dropped.fetch_add(1) + 1;
      if (c == 1 || c % 10000 == 0) {
        std::fprintf(stderr, "[logs] the writer is %zu entries behind: %llu dropped from the files so far (the ring keeps them)\n",
                     kQueueRows, static_cast<unsigned long long>(c));
        std::fflush(stderr);
      }
      return;
    }
    queue_bytes += cost;
    const bool was_empty = queue.empty();
    queue.push_back(Queued{std::move(e), cost, unverified});
    ++queued;
    // The writer waits only on an empty queue: one wake per batch.
    if (was_empty) cv.notify_one();
  }

  void start_locked() {
    started = true;
    // What the writer renders with exists before the exit hook is set, so
    // it is destroyed only after the hook has parked the writer.
    (void)log_dir();
    (void)json::to_json(Entry{});
    std::atexit([] { writer().park(); });
    try {
      runtime_threads::start_thread("rez-logs-writer", [this] {
        pthread_setname_np(pthread_self(), "rez-logs-writer");
        run();
      });
    } catch (const std::system_error& e) {
      gone = true;
      std::fprintf(stderr, "[logs] could not spawn the writer thread \xE2\x80\x94 logs will only live in the ring: %s\n",
                   e.what());
      std::fflush(stderr);
    }
  }

  // At exit: waits for the batch in hand, then the writer writes no more.
  void park() {
    std::unique_lock lk(mu);
    exiting = true;
    cv.notify_all();
    drained.wait(lk, [&] { return !writing; });
  }

  void run() {
    std::unique_lock lk(mu);
    if (exiting) {
      for (;;) cv.wait(lk);
    }
    writing = true;
    lk.unlock();
    prune_old_files(log_dir());
    auto last_prune = std::chrono::steady_clock::now();
    lk.lock();
    writing = false;
    drained.notify_all();
    for (;;) {
      cv.wait_for(lk, std::chrono::seconds(60), [&] { return !queue.empty() || exiting; });
      if (exiting) {
        for (;;) cv.wait(lk);
      }
      std::deque<Queued> batch;
      batch.swap(queue);
      queue_bytes = 0;
      writing = true;
      lk.unlock();
      if (!batch.empty()) append(batch);
      if (std::chrono::steady_clock::now() - last_prune >= kPruneEvery) {
        prune_old_files(log_dir());
        last_prune = std::chrono::steady_clock::now();
      }
      lk.lock();
      writing = false;
      written += batch.size();
      drained.notify_all();
    }
  }

  // A warning of the writer's own, into the ring and as the file's next row
  // (with no file, the ring only).
  void warn_into(int fd, std::uint64_t& size, std::string message) {
    const std::int64_t now = now_ms();
    Entry w;
    w.id = make_id(now);
    w.ts = iso_of(now);
    w.level = Level::Warn;
    w.source = std::string(kServiceSource);
    w.scope = "logs";
    w.message = std::move(message);
    if (fd >= 0) write_line(fd, size, w);
    const std::size_t cost = cost_of(w, 0);
    ring().push(std::make_shared<Entry>(std::move(w)), cost);
  }

  static void write_line(int fd, std::uint64_t& size, const Entry& e) {
    std::string line = render(e);
    line.push_back('\n');
    write_text(fd, size, line);
  }
  static void write_text(int fd, std::uint64_t& size, const std::string& line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
      size += static_cast<std::uint64_t>(n);
    }
  }

  static std::string cap_warning(const std::string& day) {
    return "today's log file hit the 20MB cap; further rows for " + day + " are kept in the ring only";
  }

  // Whether the file's last row is already the cap warning (a service
  // started again on a full day says it once).
  static bool ends_with_cap_warning(int fd, std::uint64_t size, const std::string& day) {
    const std::string want = cap_warning(day);
    char tail[512];
    const std::uint64_t from = size > sizeof tail ? size - sizeof tail : 0;
    const ssize_t n = ::pread(fd, tail, static_cast<std::size_t>(size - from), static_cast<off_t>(from));
    return n > 0 && std::string_view(tail, static_cast<std::size_t>(n)).find(want) != std::string_view::npos;
  }

  // The day's file is at the cap: the row stays in the ring only, and the
  // ring and the file get one warning for that day, the file's last row.
  void note_capped(const std::string& day, int fd, std::uint64_t& size) {
    if (capped_day == day) return;
    capped_day = day;
    // A service started again on a full day finds the file's warning there.
    warn_into(ends_with_cap_warning(fd, size, day) ? -1 : fd, size, cap_warning(day));
  }

  // Whether a row of an unverified caller still fits the day's budget; the
  // first that does not writes the warning.
  bool within_budget(const std::string& day, int fd, std::uint64_t& size, std::size_t bytes) {
    if (budget_day != day) {
      budget_day = day;
      budget_used = 0;
      budget_out = false;
    }
    if (!budget_out && budget_used + bytes <= kUnverifiedDayBudget) {
      budget_used += bytes;
      return true;
    }
    if (!budget_out) {
      budget_out = true;
      warn_into(fd, size,
                "today's 1MB for rows of unauthenticated requests is used up; further ones for " + day +
                    " are kept in the ring only");
    }
    return false;
  }

  void append(const std::deque<Queued>& batch) {
    const auto dir = log_dir();
    if (paths::create_private_dirs(dir)) return;  // the rows are missing from the files
    std::string cur_day;
    int fd = -1;
    std::uint64_t size = 0;
    for (const auto& q : batch) {
      const Entry& e = *q.row;
      std::string day = e.ts.size() >= 10 ? e.ts.substr(0, 10) : day_of(now_ms());
      if (day != cur_day) {
        if (fd >= 0) ::close(fd);
        cur_day = day;
        auto path = dir / ("app-" + day + ".jsonl");
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);  // read too: its last row
        struct stat st{};
        size = fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      }
      if (fd < 0) continue;
      if (size >= kDayFileCap) {
        note_capped(day, fd, size);
        continue;
      }
      std::string line = render(e);
      line.push_back('\n');
      if (q.unverified && !within_budget(day, fd, size, line.size())) continue;
      write_text(fd, size, line);
    }
    if (fd >= 0) ::close(fd);
  }
};

Writer& writer() {
  static Writer* w = new Writer();
  return *w;
}

json::Value redact_value(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::String: return json::Value(known_values::redact_known_values(v.as_string()));
    case json::Kind::Object: {
      json::Object out;
      out.members().reserve(v.as_object().size());
      for (const auto& [k, m] : v.as_object())
        out.push_back(k, is_secret_key(k) ? json::Value("[redacted]") : redact_value(m));
      return json::Value(std::move(out));
    }
    case json::Kind::Array: {
      json::Array out;
      out.reserve(v.as_array().size());
      for (const auto& m : v.as_array()) out.push_back(redact_value(m));
      return json::Value(std::move(out));
    }
    default: return v;
  }
}

}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: break;
  }
  return "info";
}

const json::Words<Level>& json_words(Level) {
  static const json::Words<Level> w{{"error", Level::Error}, {"warn", Level::Warn}, {"info", Level::Info}};
  return w;
}

std::optional<Level> parse_level(std::string_view text) {
  return json_words(Level{}).find(text::ascii_lower(text::trim(text)));
}

std::string_view source_name(Source s) {
  switch (s) {
    case Source::Service: return kServiceSource;
    case Source::Ui: return "ui";
    case Source::Mcp: return "mcp";
    case Source::Cli: return "cli";
    case Source::Hook: break;
  }
  return "hook";
}

std::optional<Source> parse_source(std::string_view text) {
  const std::string t = text::ascii_lower(text::trim(text));
  for (Source s : {Source::Service, Source::Ui, Source::Mcp, Source::Cli, Source::Hook})
    if (t == source_name(s)) return s;
  return std::nullopt;
}

const json::Record<Entry>& Entry::json_record() {
  static const auto r = json::record<Entry>(
      "LogEntry", json::field("id", &Entry::id), json::field("ts", &Entry::ts), json::field("level", &Entry::level),
      json::field("source", &Entry::source), json::field("scope", &Entry::scope),
      json::field("message", &Entry::message), json::field("detail", &Entry::detail).skip_if_empty(),
      json::field("projectId", &Entry::project_id).skip_if_empty(),
      json::field("tabId", &Entry::tab_id).skip_if_empty(), json::field("route", &Entry::route).skip_if_empty(),
      json::field("status", &Entry::status).skip_if_empty());
  return r;
}

std::filesystem::path log_dir() {
  if (auto d = paths::env_text("REZ_LOG_DIR")) return std::filesystem::path(*d);
  return paths::env_or_home("XDG_CONFIG_HOME", ".config") / "rez-platform" / "logs";
}

std::string truncate_marked(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::string out(rez::text::prefix_bytes(text, max > kMark.size() ? max - kMark.size() : 0));
  out += kMark;
  return out;
}

bool is_secret_key(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view word : {"token", "secret", "password", "key"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

json::Value redact_detail(const json::Value& value) { return redact_value(value); }

std::string render(const Entry& e) { return json::to_json(e); }

void write_entry(Level level, std::string_view source, std::string_view scope, std::string_view message, More more) {
  try {
    const std::int64_t now = now_ms();
    Entry e;
    e.message = known_values::holds_known_values() ? truncate_marked(known_values::redact_known_values(message), kMessageMax)
                                            : truncate_marked(message, kMessageMax);
    std::size_t detail_bytes = 0;
    if (more.detail) {
      json::Value d = redact_detail(*more.detail);
      std::string text = json::write(d);
      if (text.size() > kDetailMax) {
        json::Object cut;
        cut.push_back("raw", truncate_marked(text, kDetailMax));
        cut.push_back("truncated", true);
        d = json::Value(std::move(cut));
        detail_bytes = kDetailMax + 32;
      } else {
        detail_bytes = text.size();
      }
      e.detail = std::move(d);
    }
    e.id = make_id(now);

    std::string into;
    std::uint32_t count = 0;
    std::uint64_t key = 0;
    std::optional<std::string> fold_id;
    switch (repeats().note(level, scope, e.message, now, e.id, into, count, key)) {
      case Repeat::Folded: ring().fold_into(into, count); return;
      case Repeat::Fold:
        fold_id = e.id;
        if (!e.detail) e.detail = json::Value(json::Object{});
        if (e.detail->is_object()) e.detail->as_object().set("repeats", json::Value(1u));
        detail_bytes += 16;
        break;
      case Repeat::Plain: break;
    }

    e.ts = iso_of(now);
    e.level = level;
    e.source = std::string(source);
    e.scope = std::string(scope);
    e.project_id = std::move(more.project_id);
    e.tab_id = std::move(more.tab_id);
    e.route = std::move(more.route);
    e.status = more.status;
    const std::size_t cost = cost_of(e, detail_bytes);
    Row row = std::make_shared<Entry>(std::move(e));
    ring().push(row, cost);
    writer().offer(std::move(row), cost, more.unverified);
    // Rows of this burst on other threads may have folded before this row
    // reached the ring: it takes the count they left in the repeat record.
    if (fold_id)
      if (auto now_repeats = repeats().repeats_now(key, *fold_id); now_repeats && *now_repeats > 1)
        ring().fold_into(*fold_id, *now_repeats);
  } catch (...) {
    // Recording never fails toward its caller. A row that could not even be
    // built (out of memory) is counted, and the first is said on standard
    // error as well: the log itself may be what fails.
    std::string what = fault::caught("logs");
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      std::fprintf(stderr, "[logs] a row could not be recorded: %s\n", what.c_str());
      std::fflush(stderr);
    }
  }
}

namespace {
void log_caught(std::string_view scope, std::string_view message) {
  write_entry(Level::Error, kServiceSource, scope, message);
}
// Any program that links the log reports its caught failures into it.
const bool g_sink_installed = (fault::set_sink(&log_caught), true);
}  // namespace

std::vector<fault::Tally> caught_failures() {
  (void)g_sink_installed;
  return fault::tallies();
}

void error_detail(std::string_view scope, std::string_view message) {
  write_entry(Level::Error, kServiceSource, scope, message);
}
void warn(std::string_view scope, std::string_view message) { write_entry(Level::Warn, kServiceSource, scope, message); }
void info_with_details(std::string_view scope, std::string_view message) {
  write_entry(Level::Info, kServiceSource, scope, message);
}

std::vector<Entry> ring_snapshot() {
  auto& r = ring();
  std::lock_guard lk(r.mu);
  std::vector<Entry> out;
  out.reserve(r.rows.size());
  for (const auto& s : r.rows) out.push_back(*s.entry);
  return out;
}

void clear_ring() { ring().clear(); }

std::size_t repeat_records() { return repeats().size(); }

void panic(std::string_view where, std::exception_ptr e) noexcept {
  std::string message = "panic";
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      message = x.what();
    } catch (const std::string& x) {
      message = x;
    } catch (const char* x) {
      message = x ? x : "panic";
    } catch (...) {
      // Any other payload carries no text: the row says "panic".
      message = "panic";
    }
  }
  fault::counted(where, message);
  json::Object detail;
  detail.push_back("location", std::string(where));
  write_entry(Level::Error, kServiceSource, "panic", message, More{.detail = json::Value(std::move(detail))});
}

std::optional<json::Value> reply_error_detail(std::string_view body) {
  auto v = json::parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* err = v->find("error");
  if (!err) return std::nullopt;
  json::Object o;
  o.push_back("error", truncate_marked(err->is_string() ? err->as_string() : std::string(), 500));
  return json::Value(std::move(o));
}

std::size_t ring_bytes() {
  auto& r = ring();
  std::lock_guard lk(r.mu);
  return r.bytes;
}

bool flush(std::chrono::milliseconds timeout) {
  auto& w = writer();
  std::unique_lock lk(w.mu);
  if (w.gone) return false;
  std::uint64_t target = w.queued;
  return w.drained.wait_for(lk, timeout, [&] { return w.written >= target; });
}

void delete_all_files(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".jsonl") continue;
    std::error_code rm;
    std::filesystem::remove(it->path(), rm);  // what cannot be deleted stays; the clear goes on
  }
}

void prune_old_files(const std::filesystem::path& folder) {
  const std::int64_t now = now_ms();
  const std::string cutoff = day_of(now > kKeepDaysMs ? now - kKeepDaysMs : 0);
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 10 || !name.starts_with("app-") || !name.ends_with(".jsonl")) continue;
    if (name.substr(4, name.size() - 10) < cutoff) {
      std::error_code rm;
      std::filesystem::remove(it->path(), rm);  // a failed deletion is tried again at the next prune
    }
  }
}

}  // namespace rez::logs

REZ_JSON_RECORD(rez::logs::Entry);
