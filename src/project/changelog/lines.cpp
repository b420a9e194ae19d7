/*
 * A count is answered from memory when one stat of the file gives the size and modification time
 * stored with the entry; otherwise the whole file is read and the entry replaced. A writer calls
 * note_appended after its append, which moves the entry to the new stamp by arithmetic alone or
 * drops it. The activity marks are independent of this: they have a mutex and a map of their own
 * and touch no file.
 */
#include "project/changelog/lines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/clock/clock.hpp"

namespace rez::changelog {

namespace fs = std::filesystem;

namespace {

struct Stamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

struct CachedCount {
  Stamp stamp;
  LineCount count;
};

struct Cache {
  std::mutex m;
  std::map<std::string, CachedCount> by_path;
};
Cache& cache() {
  static Cache* c = new Cache();  // used by pool threads up to exit
  return *c;
}

bool stamp_of(const fs::path& p, Stamp& out) {
  struct stat sb;
  if (::stat(p.c_str(), &sb) != 0) return false;
  out.size = static_cast<std::uint64_t>(sb.st_size);
  out.mtime_ns = static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec;
  return true;
}

LineCount count_file(const fs::path& p) {
  LineCount out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  static constexpr std::size_t kBlock = 65536;
  std::string buf(kBlock, '\0');
  std::uint64_t newlines = 0;
  // Starting from a newline makes an empty file come out as 0 lines ending with a newline, since
  // the loop then never sets it.
  char last = '\n';
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), kBlock);
    if (got <= 0) break;  // a read error ends the count with what was read
    for (ssize_t i = 0; i < got; ++i) newlines += buf[static_cast<std::size_t>(i)] == '\n';
    last = buf[static_cast<std::size_t>(got - 1)];
  }
  ::close(fd);
  out.ends_with_newline = last == '\n';
  // An unfinished last line counts too: "a\nb" has 1 newline and gives 2, and "a\nb\n" also gives
  // 2.
  out.lines = newlines + (out.ends_with_newline ? 0 : 1);
  return out;
}

}  // namespace

LineCount line_count(const fs::path& path) {
  Stamp now;
  // The stamp is taken before the read, so a file that grows meanwhile is stored under its older
  // stamp and the next call reads it again.
  if (!stamp_of(path, now)) return {};
  const std::string key = path.string();
  auto& c = cache();
  {
    std::lock_guard lk(c.m);
    if (auto it = c.by_path.find(key); it != c.by_path.end() && it->second.stamp == now) return it->second.count;
  }
  // Read outside the lock; the entry keeps the stamp the count was made for.
  const LineCount counted = count_file(path);
  std::lock_guard lk(c.m);
  c.by_path[key] = CachedCount{now, counted};
  return counted;
}

void note_appended(const fs::path& path, std::uint64_t bytes, std::uint64_t new_count, std::uint64_t added) {
  const std::string key = path.string();
  auto& c = cache();
  Stamp now;
  const bool have = stamp_of(path, now);
  std::lock_guard lk(c.m);
  auto it = c.by_path.find(key);
  // Without an entry there is nothing to carry forward, and none is made here.
  if (it == c.by_path.end()) return;
  // An entry of 100 bytes and 4 lines, after 20 bytes and 1 line, moves on only if the file is now
  // 120 bytes and new_count is 5. The new entry is marked as ending with a newline without a look
  // at the file, so appends must be whole lines.
  if (have && it->second.stamp.size + bytes == now.size && it->second.count.lines + added == new_count) {
    it->second = CachedCount{now, LineCount{new_count, true}};
    return;
  }
  c.by_path.erase(it);
}

}  // namespace rez::changelog

namespace rez::project {

namespace {

struct Marks {
  std::mutex m;
  std::map<std::pair<std::string, std::string>, Activity> by_project;
};
Marks& marks() {
  static Marks* m = new Marks();
  return *m;
}

}  // namespace

std::int64_t note_activity(const std::filesystem::path& root, std::string_view id, std::int64_t unix_ms) {
  auto& k = marks();
  std::lock_guard lk(k.m);
  auto [it, fresh] = k.by_project.try_emplace({root.string(), std::string(id)}, Activity{unix_ms, 0});
  // An older time never moves the mark back: 500 followed by 300 still returns 500, though the
  // monotonic time below is renewed.
  if (!fresh && unix_ms > it->second.unix_ms) it->second.unix_ms = unix_ms;
  it->second.noted_mono_ms = rez::clock::monotonic_ms();
  return it->second.unix_ms;
}

bool last_activity(const std::filesystem::path& root, std::string_view id, Activity& out) {
  auto& k = marks();
  std::lock_guard lk(k.m);
  auto it = k.by_project.find({root.string(), std::string(id)});
  if (it == k.by_project.end()) return false;
  out = it->second;
  return true;
}

}  // namespace rez::project
