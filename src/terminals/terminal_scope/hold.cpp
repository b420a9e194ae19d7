// The memory hold of a process that runs without a systemd scope.
#include "terminals/terminal_scope/hold.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

namespace rez::terminal_scope {

namespace fs = std::filesystem;

namespace {

// The words of `s` between `sep`s.
std::vector<std::string> words(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : s) {
    // A newline ends a word whatever `sep` is, so the last controller of "cpu memory\n" is
    // "memory" without the line end. Empty pieces are dropped.
    if (ch == sep || ch == '\n') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// A file that cannot be opened reads as empty text, so callers treat missing and empty alike.
std::string read_small(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The path of the line of /proc/self/cgroup that `pick` wants.
std::optional<std::string> cgroup_line_path(const std::string& text, bool unified) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // A line is id:controllers:path. Only the first two colons split it, so a path may hold colons
    // itself: "4:memory:/box/a" gives "memory" and "/box/a".
    const auto a = line.find(':');
    const auto b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    // The unified hierarchy is the line with id 0 and no controllers, as in "0::/x".
    bool wanted = unified ? line.substr(0, a) == "0" && controllers.empty() : false;
    if (!unified)
      for (const auto& c : words(controllers, ','))
        if (c == "memory") wanted = true;
    if (wanted) return line.substr(b + 1);
  }
  return std::nullopt;
}

bool writable(const fs::path& dir) { return ::access(dir.c_str(), W_OK) == 0; }

Status write_control(const fs::path& file, const std::string& value) {
  std::ofstream out(file);
  if (!out) return std::unexpected(Error{file.string() + " cannot be opened: " + std::strerror(errno)});
  out << value;
  // The flush makes the kernel answer now; a value refused when the stream is destroyed would go
  // unseen.
  out.flush();
  if (!out) return std::unexpected(Error{file.string() + " refused " + value});
  return {};
}

// The oom_kill count of a cgroup's memory.events (v2) or memory.oom_control (v1).
std::uint64_t read_oom_kills(const Hold& h) {
  const std::string text = read_small(h.dir / (h.kind == Hold::Kind::Cgroup2 ? "memory.events" : "memory.oom_control"));
  std::istringstream lines(text);
  std::string key;
  std::uint64_t n = 0;
  while (lines >> key >> n)
    if (key == "oom_kill") return n;
  return 0;
}

struct Holds {
  std::mutex m;
  std::map<std::string, Hold> by_unit;
};
Holds& holds() {
  // Left allocated for the life of the process, so threads still running during static destruction
  // can use it.
  static auto* h = new Holds();
  return *h;
}

}  // namespace

std::optional<HoldParent> hold_parent(const fs::path& sysfs, const fs::path& self_cgroup) {
  const std::string self = read_small(self_cgroup);
  if (self.empty()) return std::nullopt;
  // The unified hierarchy, mounted at the root or beside v1 as "unified".
  if (auto rel = cgroup_line_path(self, true))
    for (const fs::path& mount : {sysfs, sysfs / "unified"}) {
      // relative_path drops the leading slash; joining an absolute path would discard the mount.
      const fs::path dir = mount / fs::path(*rel).relative_path();
      const std::string controllers = read_small(dir / "cgroup.controllers");
      bool memory = false;
      for (const auto& c : words(controllers, ' ')) memory = memory || c == "memory";
      if (memory && writable(dir)) return HoldParent{Hold::Kind::Cgroup2, dir};
    }
  if (auto rel = cgroup_line_path(self, false)) {
    const fs::path dir = sysfs / "memory" / fs::path(*rel).relative_path();
    if (fs::exists(dir / "memory.limit_in_bytes") && writable(dir)) return HoldParent{Hold::Kind::Cgroup1, dir};
  }
  return std::nullopt;
}

Result<Hold> contain(pid_t pid, const std::string& unit, const HoldLimits& limits,
                                  const std::optional<HoldParent>& parent) {
  if (!limits.high && !limits.max) return rez::fail("there is no memory limit to hold the process to");
  // prlimit takes pid 0 as the calling process, so without this check the service would limit
  // itself.
  if (pid <= 0) return rez::fail("there is no process to hold");
  // The unit becomes one folder directly under the parent. A name that is empty, has a slash or is
  // a dot entry skips the cgroup and goes on to the data limit.
  if (parent && !unit.empty() && unit.find('/') == std::string::npos && unit != "." && unit != "..") {
    Hold h;
    h.kind = parent->kind;
    h.unit = unit;
    h.dir = parent->dir / unit;
    std::error_code ec;
    fs::create_directory(h.dir, ec);
    if (!ec || fs::is_directory(h.dir)) {
      Status set;
      const bool v2 = h.kind == Hold::Kind::Cgroup2;
      if (limits.max) set = write_control(h.dir / (v2 ? "memory.max" : "memory.limit_in_bytes"), std::to_string(*limits.max));
      if (set && limits.high)
        set = write_control(h.dir / (v2 ? "memory.high" : "memory.soft_limit_in_bytes"), std::to_string(*limits.high));
      // memory.max does not count swap, so without this the process could grow on there. A kernel
      // without the file does not undo the hold.
      if (set && v2 && limits.max) (void)write_control(h.dir / "memory.swap.max", "0");
      // A folder taken again may already have counted kills: with 3 now and 4 later, oom_kills
      // gives 1.
      h.oom_kills_before = read_oom_kills(h);
      // The process is moved last, so it does not run in the cgroup before the limits are set.
      if (set) set = write_control(h.dir / "cgroup.procs", std::to_string(pid));
      if (set) return h;
    }
    // A cgroup that cannot be set up falls back to the data limit.
  }
  if (!limits.max) return rez::fail("a soft memory limit needs a cgroup, and none can be made here");
  // Soft and hard values are equal, so an unprivileged process cannot raise its limit again. Past
  // it allocations fail and nothing is killed, hence the 0 from oom_kills.
  rlimit lim{static_cast<rlim_t>(*limits.max), static_cast<rlim_t>(*limits.max)};
  if (::prlimit(pid, RLIMIT_DATA, &lim, nullptr) != 0)
    return rez::fail(std::string("the data limit could not be set: ") + std::strerror(errno));
  Hold h;
  h.kind = Hold::Kind::DataLimit;
  h.unit = "RLIMIT_DATA";
  return h;
}

Result<Hold> contain(pid_t pid, const std::string& unit, const HoldLimits& limits) {
  return contain(pid, unit, limits, hold_parent());
}

std::uint64_t oom_kills(const Hold& hold) {
  if (hold.kind == Hold::Kind::DataLimit) return 0;
  const std::uint64_t now = read_oom_kills(hold);
  // A folder that is gone reads as 0, below the earlier count; the unsigned difference would wrap
  // to a huge number.
  return now > hold.oom_kills_before ? now - hold.oom_kills_before : 0;
}

void remember_hold(const Hold& hold) {
  // Data limits all share one unit name and have no folder to remove.
  if (hold.kind == Hold::Kind::DataLimit) return;
  std::lock_guard lk(holds().m);
  holds().by_unit[hold.unit] = hold;
}

std::optional<Hold> held(const std::string& unit) {
  std::lock_guard lk(holds().m);
  auto it = holds().by_unit.find(unit);
  if (it == holds().by_unit.end()) return std::nullopt;
  return it->second;
}

void release_hold(const std::string& unit) {
  std::optional<Hold> h;
  {
    std::lock_guard lk(holds().m);
    auto it = holds().by_unit.find(unit);
    if (it == holds().by_unit.end()) return;
    h = it->second;
    // Forgotten under the lock, removed from disk after it, so the file system call does not hold
    // up other users of the map.
    holds().by_unit.erase(it);
  }
  // A cgroup that still holds a task refuses; it stays for the next seat of the name.
  std::error_code ec;
  fs::remove(h->dir, ec);
}

}  // namespace rez::terminal_scope
