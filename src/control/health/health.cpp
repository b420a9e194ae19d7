#include "control/health/health.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/clock/clock.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "service/remote_slot/slot.hpp"
#include "control/state/mode.hpp"
#include "control/state/state.hpp"
#include "service/daemon/daemon.hpp"
#include "service/loops/registry.hpp"
#include "service/pool_watch/pool_watch.hpp"

namespace rez::health {

namespace {

std::atomic<PoolReadings> g_pool_readings_health{nullptr};

std::optional<pool_watch::Figures> pool_figures() {
  auto source = g_pool_readings_health.load(std::memory_order_acquire);
  if (!source) return std::nullopt;
  return source();
}

json::Value pool_readings_health() {
  auto f = pool_figures();
  return f ? pool_watch::health_value(*f) : json::Value(nullptr);
}

// The process's id does not change while it serves.
long long own_pid() {
  static const long long pid = static_cast<long long>(::getpid());
  return pid;
}

json::Value read_thread_count() {
  std::ifstream in("/proc/self/status", std::ios::binary);
  if (!in) return nullptr;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return nullptr;
  auto n = threads_in_status(text);
  return n ? json::Value(static_cast<unsigned long long>(*n)) : json::Value(nullptr);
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

std::optional<std::uint64_t> threads_in_status(std::string_view status) {
  while (!status.empty()) {
    const auto nl = status.find('\n');
    std::string_view line = status.substr(0, nl);
    status = nl == std::string_view::npos ? std::string_view() : status.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The first line that names the count decides, whatever follows it.
    if (line.starts_with("Threads:")) return text::parse_u64(text::trim(line.substr(8)));
  }
  return std::nullopt;
}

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
  o.push_back("pid", own_pid());
  o.push_back("threads", thread_count());
  o.push_back("pool", pool_readings_health());
  o.push_back("loops", loops::snapshot());
  o.push_back("loopsOk", loops::all_ok());
  return json::Value(std::move(o));
}

namespace {

// One thread's last answer and what it was made of. The loop list is most
// of the answer and changes only when a row or the remote listener does;
// the rest changes when the mode, the thread count or the pool's figures
// do. An answer whose inputs all match the last one's is that text again,
// and answers on different threads share no lock.
struct HealthCache {
  std::uint64_t loops_version = ~std::uint64_t{0};
  std::uint64_t slot_version = ~std::uint64_t{0};
  std::string loops_text;
  bool loops_ok = true;
  bool made = false;
  std::string root;
  mode::ProcessMode mode = mode::ProcessMode::Headless;
  json::Value threads;
  std::optional<pool_watch::Figures> pool;
  std::string text;
};

}  // namespace

std::string health_text(const state::ControlPlaneState& st) {
  thread_local HealthCache c;
  const std::uint64_t lv = loops::version();
  const std::uint64_t sv = remote_slot::slot_version();
  const bool loops_changed = lv != c.loops_version || sv != c.slot_version;
  if (loops_changed) {
    auto rows = loops::rows();
    c.loops_text = json::write(loops::snapshot_with(rows, remote_slot::listening_addr()));
    c.loops_ok = std::all_of(rows.begin(), rows.end(),
                             [](const loops::LoopEntry& r) { return static_cast<int>(r.state) <= 2; });
    // A change between reading the versions and the rows renders again next time.
    const bool settled = loops::version() == lv && remote_slot::slot_version() == sv;
    c.loops_version = settled ? lv : ~std::uint64_t{0};
    c.slot_version = sv;
  }
  const mode::ProcessMode m = mode::get();
  json::Value threads = thread_count();
  std::optional<pool_watch::Figures> pool = pool_figures();
  if (c.made && !loops_changed && m == c.mode && threads == c.threads && pool == c.pool &&
      st.root.native() == c.root)
    return c.text;
  c.mode = m;
  c.threads = std::move(threads);
  c.pool = std::move(pool);
  c.root = st.root.native();
  std::string& out = c.text;
  out.clear();
  out.reserve(c.loops_text.size() + 512);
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
  member("projectsDir", text::lossy_utf8(c.root));
  member("mode", mode::as_text(c.mode));
  member("pid", own_pid());
  member("threads", c.threads);
  member("pool", c.pool ? pool_watch::health_value(*c.pool) : json::Value(nullptr));
  out += ",\"loops\":";
  out += c.loops_text;
  member("loopsOk", c.loops_ok);
  out.push_back('}');
  c.made = true;
  return out;
}

}  // namespace rez::health
