#include "service/logs/logs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/time/time.hpp"

namespace rez::logs {

namespace {

constexpr std::size_t kRing = 2000;
constexpr std::size_t kQueue = 10000;
constexpr std::size_t kMessageMax = 2048;

const char* level_text(Level l) {
  switch (l) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    default: return "info";
  }
}

std::string cut_message(std::string_view s) {
  if (s.size() <= kMessageMax) return std::string(s);
  std::size_t n = kMessageMax;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n)) + "\xE2\x80\xA6truncated";
}

struct Writer {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable drained;
  std::deque<Entry> queue;
  std::deque<Entry> ring;
  std::uint64_t written = 0, queued = 0;
  std::atomic<std::uint64_t> seq{0};
  std::atomic<std::uint64_t> dropped{0};
  bool started = false;

  void start_locked() {
    if (started) return;
    started = true;
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return !queue.empty(); });
      std::deque<Entry> batch;
      batch.swap(queue);
      lk.unlock();
      append(batch);
      lk.lock();
      written += batch.size();
      drained.notify_all();
    }
  }

  static void append(const std::deque<Entry>& batch) {
    std::error_code ec;
    auto dir = log_dir();
    std::filesystem::create_directories(dir, ec);
    std::string cur_day;
    int fd = -1;
    for (const auto& e : batch) {
      std::string day = e.ts.substr(0, 10);
      if (day != cur_day) {
        if (fd >= 0) ::close(fd);
        cur_day = day;
        auto path = dir / ("app-" + day + ".jsonl");
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      }
      if (fd < 0) continue;
      std::string line = render(e);
      line.push_back('\n');
      const char* p = line.data();
      std::size_t left = line.size();
      while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    if (fd >= 0) ::close(fd);
  }
};

Writer& writer() {
  static Writer* w = new Writer();
  return *w;
}

}  // namespace

std::filesystem::path log_dir() {
  if (auto d = paths::env_text("REZ_LOG_DIR")) return std::filesystem::path(*d);
  return paths::env_or_home("XDG_CONFIG_HOME", ".config") / "rez-platform" / "logs";
}

std::string render(const Entry& e) {
  json::Object o;
  o.push_back("id", e.id);
  o.push_back("ts", e.ts);
  o.push_back("level", level_text(e.level));
  o.push_back("source", e.source);
  o.push_back("scope", e.scope);
  o.push_back("message", e.message);
  return json::write(json::Value(std::move(o)));
}

void write_entry(Level level, std::string_view source, std::string_view scope, std::string_view message) {
  try {
    auto& w = writer();
    Entry e;
    std::int64_t ms = clock::now_unix_ms();
    char id[32];
    std::snprintf(id, sizeof id, "%013lld-%06llu", static_cast<long long>(ms < 0 ? 0 : ms),
                  static_cast<unsigned long long>(w.seq.fetch_add(1) % 1000000));
    e.id = id;
    e.ts = time::rfc3339_ms_from_unix_ms(ms < 0 ? 0 : ms);
    e.level = level;
    e.source = std::string(source);
    e.scope = std::string(scope);
    e.message = cut_message(message);
    std::lock_guard lk(w.mu);
    w.ring.push_back(e);
    if (w.ring.size() > kRing) w.ring.pop_front();
    if (w.queue.size() >= kQueue) {
      w.dropped.fetch_add(1);
      return;
    }
    w.queue.push_back(std::move(e));
    ++w.queued;
    w.start_locked();
    w.cv.notify_one();
  } catch (...) {
  }
}

void error_detail(std::string_view scope, std::string_view message) {
  write_entry(Level::Error, kServiceSource, scope, message);
}
void warn(std::string_view scope, std::string_view message) { write_entry(Level::Warn, kServiceSource, scope, message); }
void info_with_details(std::string_view scope, std::string_view message) {
  write_entry(Level::Info, kServiceSource, scope, message);
}

std::vector<Entry> ring_snapshot() {
  auto& w = writer();
  std::lock_guard lk(w.mu);
  return {w.ring.begin(), w.ring.end()};
}

bool flush(std::chrono::milliseconds timeout) {
  auto& w = writer();
  std::unique_lock lk(w.mu);
  std::uint64_t target = w.queued;
  return w.drained.wait_for(lk, timeout, [&] { return w.written >= target; });
}

}  // namespace rez::logs
