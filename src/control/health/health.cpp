#include "control/health/health.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>

#include "base/clock/clock.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "service/remote_slot/slot.hpp"
#include "control/state/mode.hpp"
#include "control/state/state.hpp"
#include "service/daemon/daemon.hpp"
#include "service/loops/registry.hpp"

namespace rez::health {

namespace {

std::atomic<PoolReadings> g_pool_readings_health{nullptr};

json::Value pool_readings_health() {
  auto source = g_pool_readings_health.load(std::memory_order_acquire);
  return source ? source() : json::Value(nullptr);
}

json::Value read_thread_count() {
  std::ifstream in("/proc/self/status");
  if (!in) return nullptr;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Threads:")) continue;
    auto rest = text::trim(std::string_view(line).substr(8));
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return nullptr;
    std::uint64_t n = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') return nullptr;
      if (n > (UINT64_MAX - 9) / 10) return nullptr;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return static_cast<unsigned long long>(n);
  }
  return nullptr;
}

// The thread count changes slowly and reading it costs a file read: each
// thread reads it again at most every 100 ms (no lock shared between them).
json::Value thread_count() {
  thread_local std::int64_t read_at = -1'000'000;
  thread_local json::Value last;
  std::int64_t now = clock::monotonic_ms();
  if (now - read_at >= 100) {
    last = read_thread_count();
    read_at = now;
  }
  return last;
}

}  // namespace

void set_pool_readings(PoolReadings source) { g_pool_readings_health.store(source, std::memory_order_release); }

json::Value health_json(const state::ControlPlaneState& st) {
  json::Object o;
  o.members().reserve(11);
  o.push_back("ok", true);
  o.push_back("service", "rez-platform");
  o.push_back("version", daemon::kVersion);
  o.push_back("features", json::Array{"seat-grants", "seat-renew"});
  o.push_back("projectsDir", text::lossy_utf8(st.root.native()));
  o.push_back("mode", mode::as_text(mode::get()));
  o.push_back("pid", static_cast<long long>(::getpid()));
  o.push_back("threads", thread_count());
  o.push_back("pool", pool_readings_health());
  o.push_back("loops", loops::snapshot());
  o.push_back("loopsOk", loops::all_ok());
  return json::Value(std::move(o));
}

std::string health_text(const state::ControlPlaneState& st) {
  // The loop list is most of the answer and changes only when a row or the
  // remote listener does. Each thread keeps its own rendering, so answers
  // on different threads share no lock.
  thread_local std::uint64_t cached_loops_version = ~std::uint64_t{0};
  thread_local std::uint64_t cached_slot_version = ~std::uint64_t{0};
  thread_local std::string cached_loops;
  thread_local bool cached_ok = true;
  std::uint64_t lv = loops::version();
  std::uint64_t sv = remote_slot::slot_version();
  if (lv != cached_loops_version || sv != cached_slot_version) {
    auto rows = loops::rows();
    cached_loops = json::write(loops::snapshot_with(rows, remote_slot::listening_addr()));
    cached_ok = std::all_of(rows.begin(), rows.end(),
                            [](const loops::LoopEntry& r) { return static_cast<int>(r.state) <= 2; });
    // A change between reading the versions and the rows renders again next time.
    bool settled = loops::version() == lv && remote_slot::slot_version() == sv;
    cached_loops_version = settled ? lv : ~std::uint64_t{0};
    cached_slot_version = sv;
  }
  const std::string& loops_text = cached_loops;
  std::string out;
  out.reserve(loops_text.size() + 512);
  auto member = [&](std::string_view key, const json::Value& v) {
    out.push_back(out.empty() ? '{' : ',');
    json::quote_to(out, key);
    out.push_back(':');
    json::write_to(out, v);
  };
  member("ok", true);
  member("service", "rez-platform");
  member("version", daemon::kVersion);
  member("features", json::Array{"seat-grants", "seat-renew"});
  member("projectsDir", text::lossy_utf8(st.root.native()));
  member("mode", mode::as_text(mode::get()));
  member("pid", static_cast<long long>(::getpid()));
  member("threads", thread_count());
  member("pool", pool_readings_health());
  out += ",\"loops\":";
  out += loops_text;
  member("loopsOk", cached_ok);
  out.push_back('}');
  return out;
}

}  // namespace rez::health
