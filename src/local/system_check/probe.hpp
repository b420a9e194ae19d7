#pragma once
// The facts of this machine the health check judges, gathered once per
// check: memory, swap, disks, the operating system, graphics, and the small
// readers and the bounded command runner they stand on. Files are read below
// one root ("/"; REZ_SYSTEM_CHECK_ROOT moves it, for tests); a missing file
// or program leaves its fact absent, and nothing here fails outward.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::system_check {

struct VulkanDevice {
  std::string device_type, device_name, driver_name, driver_info;
  std::uint16_t vendor_id = 0, device_id = 0;
  bool operator==(const VulkanDevice&) const = default;
  static const json::Record<VulkanDevice>& json_record();
};

struct OsRelease {
  std::string id, id_like, variant_id, pretty_name, version_id;
  bool operator==(const OsRelease&) const = default;
  static const json::Record<OsRelease>& json_record();
};

struct SwapArea {
  std::string name;
  std::uint64_t size_mb = 0, used_mb = 0;
  bool operator==(const SwapArea&) const = default;
  static const json::Record<SwapArea>& json_record();
};

struct DiskRoom {
  std::string label;
  std::string path;
  std::string key;  // "system", "home", "projects"
  std::uint64_t free_bytes = 0, total_bytes = 0;
  bool operator==(const DiskRoom&) const = default;
  static const json::Record<DiskRoom>& json_record();
};

struct DisplayDevice {
  std::string name;
  std::optional<std::string> driver;
  std::uint16_t vendor_id = 0, device_id = 0;
  bool operator==(const DisplayDevice&) const = default;
  static const json::Record<DisplayDevice>& json_record();
};

// The systemd unit the service runs in, from /proc/self/cgroup, with its
// OOM settings as `systemctl --user show` gives them (empty when it gave
// no answer).
struct LauncherUnit {
  std::string kind;  // "scope" or "service"
  std::string name;
  std::string oom_policy;
  std::string managed_oom_preference;
  bool operator==(const LauncherUnit&) const = default;
  static const json::Record<LauncherUnit>& json_record();
};

// What the REZ OS image recorded when it set out to make a swap file:
// a state word ("made", "skip", "failed", …) and the reason.
struct SwapFileState {
  std::string state;
  std::string reason;
  bool operator==(const SwapFileState&) const = default;
  static const json::Record<SwapFileState>& json_record();
};
// The image's record: the first line of /var/lib/rez-os/swapfile-state, its
// first word the state and the rest the reason; none when it holds no word.
std::optional<SwapFileState> swap_file_state(std::string_view text);

// Where the Android phone's disk lives and the room it needs there; handed
// in by the caller from the emulator's own reading.
struct PhoneRoom {
  std::string path;
  std::uint64_t free_bytes = 0, needed_bytes = 0;
  bool exists = false;
  bool operator==(const PhoneRoom&) const = default;
  static const json::Record<PhoneRoom>& json_record();
};

struct MachineFacts {
  std::optional<std::vector<VulkanDevice>> vulkan;
  OsRelease os;
  std::vector<SwapArea> swaps;
  std::vector<DiskRoom> disks;
  std::vector<DisplayDevice> displays;
  std::optional<std::string> virtual_machine;
  std::optional<SwapFileState> swap_file_state;
  std::optional<std::string> root_fs_type;
  std::optional<std::string> nvidia_smi_driver;
  std::optional<std::uint32_t> swappiness;
  std::optional<LauncherUnit> launcher_unit;
  std::optional<PhoneRoom> phone_room;
  // The share of one CPU the person's service manager uses, when read.
  std::optional<std::uint32_t> manager_cpu;
  bool force_quit_read = false;
  std::uint32_t force_quit_delay_ms = 0;
  std::uint64_t memory_total_mb = 0, memory_available_mb = 0;
  std::uint32_t cpus = 1;
  bool no_swap_file_marker = false;
  bool gnome = false;
  bool windows = false;
  std::uint8_t secure_boot = 2, oomd = 2, uresourced = 2;  // 2: not measured
  bool operator==(const MachineFacts&) const = default;
  static const json::Record<MachineFacts>& json_record();
};

// The first line that starts with "KEY=": the rest, trimmed, then '"' and
// then '\'' taken off both ends; empty when there is none.
std::string os_release_value(std::string_view text, std::string_view key);
OsRelease os_release(std::string_view text);
// Hexadecimal, one "0x" allowed first; none when it is no 16-bit number.
std::optional<std::uint16_t> hex_u16(std::string_view text);
// 8000 -> "7.8 GB", 10240 -> "10 GB".
std::string mb_text(std::uint64_t mib);
// 2147483648 -> "2.0 GB"; from 10 GB on, whole.
std::string gb_text(std::uint64_t bytes);
// The path or its nearest ancestor whose metadata can be read.
std::optional<std::filesystem::path> existing_ancestor(const std::filesystem::path& path);
// (free bytes available to the caller, total bytes) of the volume that holds
// the path (its nearest existing ancestor).
std::optional<std::pair<std::uint64_t, std::uint64_t>> disk_free(const std::filesystem::path& path);

// The devices of `vulkaninfo --summary`'s "Devices:" section; none when it
// names no GPU.
std::optional<std::vector<VulkanDevice>> parse_vulkan_summary(std::string_view text);

// One bounded run of a program found on PATH: argv (never a shell), stdin
// on the null device, standard error kept or sent to the null device, in a
// process group of its own that the limit ends whole, its output drained
// 500 ms at most after it ends. What the probe and the fixes both start.
struct GroupRun {
  bool found = false;      // the program is on PATH
  bool started = false;
  bool timed_out = false;
  bool success = false;    // exited 0 within the limit
  std::string out, err;    // err: its standard error, or why it did not start
};
GroupRun run_group(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                   bool keep_err);

// The program's standard output when it exits 0 within the limit; none
// otherwise. It runs with argv (never a shell), stdin and stderr on the null
// device, in a process group of its own that the limit ends whole; the wait
// on its output is bounded too.
std::optional<std::string> run_with_limit(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit);

// What the Linux probe is handed: the folders it measures, the root the
// files are read below, and the runner (run_with_limit with 8 s).
struct ProbeContext {
  std::filesystem::path home;
  std::filesystem::path projects;
  std::filesystem::path root = "/";
  std::chrono::milliseconds limit{8000};
};
// The unit of a /proc/self/cgroup text: the last folder of its path when it
// names a scope or a service; none otherwise.
std::optional<LauncherUnit> cgroup_unit(std::string_view cgroup);

// The root files are read below: REZ_SYSTEM_CHECK_ROOT, else "/".
std::filesystem::path probe_root();
MachineFacts probe_linux(const ProbeContext& context);

}  // namespace rez::system_check
