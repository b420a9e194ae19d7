/*
 * Turns the text files of a /proc tree into memory figures, load averages and a process list with
 * processor use. The kernel's processor counters run from boot, so one reading says nothing about
 * current use: Sampler keeps the counters of its last refresh and works from the differences. A
 * sample() call refreshes them under the lock when they are old enough, reads the memory anew and
 * returns a copy. Missing or short files lead to absent or zero values, not to exceptions.
 */
#include "governance/machine/machine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <thread>

#include "base/clock/clock.hpp"

namespace rez::machine {

namespace {

// A whole small file; none when it cannot be opened. /proc files report no
// size, so this reads until the end.
std::optional<std::string> slurp(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      // What was read so far is dropped, so a caller never parses half a file as if it were whole.
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Reads the digits at the front and ignores what follows, so "12a" gives 12; a caller that needs
// the whole text to be a number must check that itself. Empty text, a leading sign or a value past
// 64 bits gives none.
std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

// The whitespace-separated words of a text.
std::vector<std::string_view> words(std::string_view s) {
  // The words are views into the text passed in, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
    // Blanks at the end of the text leave j equal to i, and no empty word is added.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Each line of a text, without its line break.
template <class F>
void each_line(std::string_view s, F&& f) {
  while (!s.empty()) {
    auto nl = s.find('\n');
    // Without a line break left, substr takes the rest as the last line. A text that ends in a
    // line break gives no extra empty line.
    f(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
}

// Clock ticks since boot, summed over all processors.
struct CpuTimes {
  std::uint64_t busy = 0, total = 0;
};

// The processor lines and the boot time of <proc>/stat.
struct Stat {
  std::optional<CpuTimes> all;
  std::uint32_t cpus = 0;
  std::uint64_t btime = 0;
};

Stat read_stat(const fs::path& proc) {
  Stat st;
  auto text = slurp(proc / "stat");
  if (!text) return st;
  each_line(*text, [&](std::string_view line) {
    auto w = words(line);
    if (w.empty()) return;
    if (w[0] == "cpu") {
      // user nice system idle iowait irq softirq steal (guest time is inside user)
      CpuTimes t;
      // Stops at the eighth figure; the guest columns after it would be counted twice.
      for (std::size_t i = 1; i < w.size() && i <= 8; ++i) {
        auto v = number(w[i]).value_or(0);
        t.total += v;
        // Columns 4 and 5 are idle and iowait: they count toward the total but not as busy.
        if (i != 4 && i != 5) t.busy += v;
      }
      st.all = t;
    } else if (w[0].starts_with("cpu") && w[0].size() > 3) {
      // Counts "cpu0", "cpu1" and so on; the bare "cpu" line was taken by the branch above.
      ++st.cpus;
    } else if (w[0] == "btime" && w.size() > 1) {
      st.btime = number(w[1]).value_or(0);
    }
  });
  return st;
}

struct PidStat {
  std::string name;
  std::uint32_t ppid = 0;
  std::uint64_t ticks = 0;  // user + system
  std::uint64_t start_ticks = 0;
  std::uint64_t rss_pages = 0;
};

// <pid>/stat: "pid (comm) state ppid ...": the name may hold spaces and
// parentheses, so the fields start after the last ")".
std::optional<PidStat> read_pid_stat(const fs::path& file) {
  auto text = slurp(file);
  if (!text) return std::nullopt;
  auto open = text->find('(');
  // For "42 (odd) (name) S 1" the first "(" and the last ")" give the name "odd) (name".
  auto close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  PidStat p;
  p.name = text->substr(open + 1, close - open - 1);
  auto w = words(std::string_view(*text).substr(close + 1));
  // w[0] is field 3 (state): ppid is field 4, utime 14, stime 15,
  // starttime 22, rss 24.
  if (w.size() < 22) return std::nullopt;
  // An index here is the field number less 3: utime, field 14, is w[11], and rss, field 24, is
  // w[21], the last of the 22 words required above.
  p.ppid = static_cast<std::uint32_t>(number(w[1]).value_or(0));
  p.ticks = number(w[11]).value_or(0) + number(w[12]).value_or(0);
  p.start_ticks = number(w[19]).value_or(0);
  p.rss_pages = number(w[21]).value_or(0);
  return p;
}

}  // namespace

std::optional<MemoryStatus> memory_status(const fs::path& proc) {
  auto text = slurp(proc / "meminfo");
  if (!text) return std::nullopt;
  std::optional<std::uint64_t> total, available;
  MemoryStatus m;
  each_line(*text, [&](std::string_view line) {
    auto w = words(line);
    if (w.size() < 2) return;
    auto v = number(w[1]);
    if (!v) return;
    // Lines without a unit, such as counts of pages, are taken as they stand.
    const std::uint64_t bytes = w.size() > 2 && w[2] == "kB" ? *v * 1024 : *v;
    if (w[0] == "MemTotal:") total = bytes;
    else if (w[0] == "MemAvailable:") available = bytes;
    else if (w[0] == "SwapTotal:") m.swap_total = bytes;
    else if (w[0] == "SwapFree:") m.swap_free = bytes;
  });
  if (!total || !available) return std::nullopt;
  m.total = *total;
  m.available = *available;
  if (m.total > 0) {
    // Available memory above the total counts as nothing used; the unsigned subtraction would wrap
    // otherwise.
    const std::uint64_t used = m.total > m.available ? m.total - m.available : 0;
    // With 16000000 kB in total and 4000000 kB available this is 75; a fraction is cut off.
    m.load_percent = static_cast<std::uint32_t>(used * 100 / m.total);
  }
  return m;
}

std::optional<std::array<double, 3>> load_average(const fs::path& proc) {
  auto text = slurp(proc / "loadavg");
  if (!text) return std::nullopt;
  auto w = words(*text);
  if (w.size() < 3) return std::nullopt;
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto [p, ec] = std::from_chars(w[i].data(), w[i].data() + w[i].size(), out[i]);
    // The whole word must be a number, stricter than number() above, and one bad word refuses all
    // three.
    if (ec != std::errc() || p != w[i].data() + w[i].size()) return std::nullopt;
  }
  return out;
}

Sampler::Sampler() : Sampler(Options{}) {}

Sampler::Sampler(Options options) : o_(std::move(options)) {
  if (!o_.monotonic_ms) o_.monotonic_ms = [] { return clock::monotonic_ms(); };
  // sysconf returns -1 when it cannot tell, so a second test puts in a fixed value. Ticks per
  // second is a divisor in refresh and must not stay 0.
  if (o_.ticks_per_second <= 0) o_.ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (o_.ticks_per_second <= 0) o_.ticks_per_second = 100;
  if (o_.page_size <= 0) o_.page_size = ::sysconf(_SC_PAGESIZE);
  if (o_.page_size <= 0) o_.page_size = 4096;
  if (o_.parallelism == 0) o_.parallelism = std::thread::hardware_concurrency();
}

// Called by sample() with the lock held. The old counters and time are read before they are
// replaced, as each figure is a difference from them.
void Sampler::refresh(std::int64_t now_ms) {
  const Stat st = read_stat(o_.proc);
  const double elapsed_s = s_.refreshes > 0 ? static_cast<double>(now_ms - last_ms_) / 1000.0 : 0.0;

  s_.cpu = 0;
  if (st.all && last_cpu_) {
    // A counter that went backwards counts as no change instead of wrapping to a huge number.
    const std::uint64_t dt = st.all->total > last_cpu_->second ? st.all->total - last_cpu_->second : 0;
    const std::uint64_t db = st.all->busy > last_cpu_->first ? st.all->busy - last_cpu_->first : 0;
    if (dt > 0) s_.cpu = std::min(100.0, static_cast<double>(db) * 100.0 / static_cast<double>(dt));
  }
  // When the stat file could not be read the older pair stays, and the next figure spans the
  // longer time.
  if (st.all) last_cpu_ = std::pair{st.all->busy, st.all->total};

  std::vector<Process> procs;
  std::map<std::uint32_t, Seen> seen;
  std::error_code ec;
  // The error_code forms do not throw on a listing error; the loop ends and keeps the processes
  // found so far.
  for (fs::directory_iterator it(o_.proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto pid = number(name);
    // Turning the number back into text rejects names such as "12a" or "007", which number()
    // accepts.
    if (!pid || std::to_string(*pid) != name || *pid > UINT32_MAX) continue;
    auto ps = read_pid_stat(it->path() / "stat");
    if (!ps) continue;  // gone meanwhile
    Process p;
    p.pid = static_cast<std::uint32_t>(*pid);
    p.name = std::move(ps->name);
    if (ps->ppid != 0) p.parent = ps->ppid;
    p.rss_bytes = ps->rss_pages * static_cast<std::uint64_t>(o_.page_size);
    // Start ticks count from boot: 500 ticks at 100 a second is 5 seconds after btime.
    if (st.btime > 0) p.start_secs = st.btime + ps->start_ticks / static_cast<std::uint64_t>(o_.ticks_per_second);
    // Use since the last refresh; a process not seen then (or a pid that
    // now belongs to another process) has no figure yet.
    auto last = last_procs_.find(p.pid);
    if (last != last_procs_.end() && last->second.start_ticks == ps->start_ticks && elapsed_s > 0 &&
        ps->ticks >= last->second.ticks) {
      const double secs = static_cast<double>(ps->ticks - last->second.ticks) / static_cast<double>(o_.ticks_per_second);
      // 70 ticks at 100 a second is 0.7 s; over 1.5 s that is about 46.7 percent. A process with
      // several busy threads can pass 100.
      p.cpu = secs * 100.0 / elapsed_s;
    }
    seen[p.pid] = Seen{ps->ticks, ps->start_ticks};
    procs.push_back(std::move(p));
  }
  std::sort(procs.begin(), procs.end(), [](const Process& a, const Process& b) { return a.pid < b.pid; });
  s_.processes = std::move(procs);
  // Replacing the whole map forgets ended processes, so it does not grow with every pid ever seen.
  last_procs_ = std::move(seen);
  // hardware_concurrency may return 0, hence the floor of 1.
  s_.cores = std::max<std::uint32_t>({st.cpus, o_.parallelism, 1u});
  ++s_.refreshes;
  s_.cpu_valid = s_.refreshes >= 2;
  last_ms_ = now_ms;
}

Sample Sampler::sample() {
  std::lock_guard lk(mu_);
  const std::int64_t now = o_.monotonic_ms();
  if (s_.refreshes == 0 || now - last_ms_ >= 1000) refresh(now);
  // Memory is read on each call, even when the other figures are kept from an earlier refresh.
  s_.memory = memory_status(o_.proc);
  return s_;
}

Sample sample() {
  // Built on the first call, which C++ makes safe between threads. All callers share its counters,
  // and so its one-second spacing.
  static Sampler sampler;
  return sampler.sample();
}

}  // namespace rez::machine
