#pragma once
// The window's system bar: memory, swap, processor, load, the disks that
// hold the system, the projects' code and the workbench's data, and the
// heaviest processes, read fresh on every call.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "governance/machine/machine.hpp"
#include "base/json/record_fwd.hpp"
#include "panels/storage/storage.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::sysbar {

namespace fs = std::filesystem;

// Sizes in MiB (bytes shifted right by 20, so the three need not add up).
struct MemoryReading {
  std::uint64_t total_mb = 0;
  std::uint64_t used_mb = 0;
  std::uint64_t available_mb = 0;
  bool operator==(const MemoryReading&) const = default;
  static const json::Record<MemoryReading>& json_record();
};

struct DiskReading {
  std::string label;
  std::string path;  // the root of the volume
  double total_gb = 0;
  double free_gb = 0;  // free to this user
  std::vector<std::string> holds;  // the other places on this disk
  bool operator==(const DiskReading&) const = default;
  static const json::Record<DiskReading>& json_record();
};

struct TopProcess {
  std::uint32_t pid = 0;
  std::string name;
  std::uint64_t rss_mb = 0;
  double cpu = 0;  // percent of one core
  bool operator==(const TopProcess&) const = default;
  static const json::Record<TopProcess>& json_record();
};

struct MachineReadings {
  std::optional<MemoryReading> memory;
  std::optional<MemoryReading> swap;
  std::optional<double> cpu;  // all cores, percent; none until the sample has two refreshes
  std::uint64_t cores = 1;
  std::optional<std::vector<double>> load;  // 1, 5 and 15 minutes
  std::vector<DiskReading> disks;
  std::vector<TopProcess> top_by_memory;
  std::vector<TopProcess> top_by_cpu;
  std::uint64_t at = 0;  // Unix milliseconds
  static const json::Record<MachineReadings>& json_record();
};

// A folder whose disk the bar shows.
struct Place {
  std::string label;
  fs::path path;
};

// The root of the system drive: with drive letters, SystemDrive and a
// backslash when it is exactly two bytes ending in ":", else "C:\"; "/"
// without drive letters.
fs::path system_drive_root(bool drive_letters);
fs::path system_drive_root_from(bool drive_letters, const std::optional<std::string>& system_drive);

// Rounded to one decimal, halves away from zero.
double round1(double x);

// The project folders (each project's non-empty `repo`), listed at most
// once a minute. The lock is held across the check and the refill, so
// concurrent callers list the projects once.
class ProjectFolders {
 public:
  using Lister = std::function<std::vector<fs::path>(const fs::path& root)>;
  // lister: the projects' folders under a root; the real listing when empty.
  explicit ProjectFolders(Lister lister = {}, std::function<std::int64_t()> monotonic_ms = {});
  std::vector<fs::path> get(const fs::path& root);

 private:
  Lister lister_;
  std::function<std::int64_t()> monotonic_ms_;
  std::mutex mu_;
  std::optional<std::vector<fs::path>> list_;
  std::int64_t made_ms_ = 0;
};

// The projects' repository folders under the root, in the project list's
// order; a listing error gives none.
std::vector<fs::path> list_project_folders(const fs::path& root);

// The process-wide cache.
ProjectFolders& project_folders();

// "System", one "Projects" per project folder, "REZ data" (the projects root).
std::vector<Place> places(const fs::path& projects_root, ProjectFolders& folders);
std::vector<Place> places(const state::ControlPlaneState& st);

struct DiskQueries {
  std::function<std::optional<fs::path>(const fs::path&)> volume_root;
  std::function<std::optional<storage::DiskSpace>(const fs::path&)> disk_free;
};
DiskQueries real_disk_queries();

// One disk entry per volume, in the order of the places; the other places on
// a volume are listed in its `holds`.
std::vector<DiskReading> disk_readings(const std::vector<Place>& places, const DiskQueries& q);

// The readings of one machine sample with the disks and load already taken.
MachineReadings readings_from(const machine::Sample& sample, std::vector<DiskReading> disks,
                              std::optional<std::array<double, 3>> load, std::int64_t now_ms);

// Everything, for the shared state, from the real machine.
MachineReadings read_machine(const state::ControlPlaneState& st);

// The top five processes of a list (pid 0 left out), largest first, as the
// bar lists them; `cpu_valid` false gives every entry cpu 0.
std::vector<TopProcess> top_by_memory(const std::vector<machine::Process>& procs, bool cpu_valid);
std::vector<TopProcess> top_by_cpu(const std::vector<machine::Process>& procs, bool cpu_valid);

}  // namespace rez::sysbar
