#pragma once
// A memory hold of our own for a process that runs without a systemd scope:
// a child cgroup named like a scope ("rez-seat-w9.scope") under the
// service's own cgroup, with the soft and hard limits, where the machine
// lets the service write one (the unified hierarchy when its memory
// controller is on, else the memory hierarchy of cgroup v1); else the
// process's data limit (RLIMIT_DATA) at the hard limit. The kernel's OOM
// killer then ends what passes the hard limit inside the cgroup, and the
// cgroup's own count tells that it did.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

#include "base/result/result.hpp"

namespace rez::terminal_scope {

struct HoldLimits {
  std::optional<std::uint64_t> high, max;  // bytes; none is no limit
};

struct Hold {
  enum class Kind : std::uint8_t { Cgroup2, Cgroup1, DataLimit } kind = Kind::DataLimit;
  std::string unit;               // the cgroup's name; "RLIMIT_DATA" for the data limit
  std::filesystem::path dir;      // the cgroup's folder (cgroups only)
  std::uint64_t oom_kills_before = 0;
};

// Where this process may make memory cgroups: its own cgroup of the unified
// hierarchy when that lists the memory controller, else its own cgroup of
// the v1 memory hierarchy, when the folder is writable; none otherwise.
// `sysfs` and `self_cgroup` are the cgroup mount and /proc/self/cgroup.
struct HoldParent {
  Hold::Kind kind = Hold::Kind::Cgroup2;
  std::filesystem::path dir;
};
std::optional<HoldParent> hold_parent(const std::filesystem::path& sysfs = "/sys/fs/cgroup",
                                      const std::filesystem::path& self_cgroup = "/proc/self/cgroup");

// Puts `pid` (and what it starts from now on) under the limits: the cgroup
// `unit` under `parent` (made, or taken again when it is there), else the
// data limit. Nothing to hold (no limit at all) is an error sentence, as is
// a process that cannot be moved or limited.
Result<Hold> contain(pid_t pid, const std::string& unit, const HoldLimits& limits,
                                  const std::optional<HoldParent>& parent);
Result<Hold> contain(pid_t pid, const std::string& unit, const HoldLimits& limits);

// How many processes the kernel's OOM killer ended in the cgroup since it
// was held (oom_kill of memory.events, or of memory.oom_control for v1); 0
// for the data limit or a cgroup that cannot be read.
std::uint64_t oom_kills(const Hold& hold);

// The cgroups this process made, by unit: kept so that a seat's end can ask
// about its unit, and released (the folder removed once it holds no task).
void remember_hold(const Hold& hold);
std::optional<Hold> held(const std::string& unit);
void release_hold(const std::string& unit);

}  // namespace rez::terminal_scope
