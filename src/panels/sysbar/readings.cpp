/*
 * Builds the system bar's readings from a machine sample, the load average and the space on a few
 * chosen disks, and defines their JSON form. For a real reading, read_machine collects the places,
 * disk_readings merges them into one entry per volume, and readings_from converts bytes and
 * percentages for display. Disk queries, clock and project lister are passed in as functions, so
 * the logic can run on made-up values. The state kept between calls, apart from the fixed JSON
 * records, is the process-wide cache of project folders, which its own lock guards.
 */
#include "panels/sysbar/readings.hpp"

#include <algorithm>
#include <cmath>

#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "control/state/state.hpp"
#include "local/system_check/system_check.hpp"
#include "project/projects/projects.hpp"

namespace rez::sysbar {

// The record is built on the first call and shared from then on. The quoted names are the JSON
// keys, so renaming one changes the output even if the member stays the same.
const json::Record<MemoryReading>& MemoryReading::json_record() {
  static const auto r = json::record<MemoryReading>("MemoryReading", json::field("totalMb", &MemoryReading::total_mb),
                                                    json::field("usedMb", &MemoryReading::used_mb),
                                                    json::field("availableMb", &MemoryReading::available_mb));
  return r;
}

const json::Record<DiskReading>& DiskReading::json_record() {
  static const auto r = json::record<DiskReading>(
      "DiskReading", json::field("label", &DiskReading::label), json::field("path", &DiskReading::path),
      json::field("totalGb", &DiskReading::total_gb), json::field("freeGb", &DiskReading::free_gb),
      json::field("holds", &DiskReading::holds));
  return r;
}

const json::Record<TopProcess>& TopProcess::json_record() {
  static const auto r =
      json::record<TopProcess>("TopProcess", json::field("pid", &TopProcess::pid), json::field("name", &TopProcess::name),
                               json::field("rssMb", &TopProcess::rss_mb), json::field("cpu", &TopProcess::cpu));
  return r;
}

const json::Record<MachineReadings>& MachineReadings::json_record() {
  static const auto r = json::record<MachineReadings>(
      "MachineReadings", json::field("memory", &MachineReadings::memory), json::field("swap", &MachineReadings::swap),
      json::field("cpu", &MachineReadings::cpu), json::field("cores", &MachineReadings::cores),
      json::field("load", &MachineReadings::load), json::field("disks", &MachineReadings::disks),
      json::field("topByMemory", &MachineReadings::top_by_memory),
      json::field("topByCpu", &MachineReadings::top_by_cpu), json::field("at", &MachineReadings::at));
  return r;
}

// "D:" becomes "D:\". The backslash matters because on Windows a bare "D:" means the current
// folder of that drive, not its root.
fs::path system_drive_root_from(bool drive_letters, const std::optional<std::string>& system_drive) {
  if (!drive_letters) return "/";
  if (system_drive && system_drive->size() == 2 && (*system_drive)[1] == ':') return *system_drive + "\\";
  return "C:\\";
}

fs::path system_drive_root(bool drive_letters) {
  return system_drive_root_from(drive_letters, paths::env_text("SystemDrive"));
}

// For example 0.25 becomes 2.5, then 3, then 0.3.
double round1(double x) { return std::round(x * 10.0) / 10.0; }

// ---- places ------------------------------------------------------------------

std::vector<fs::path> list_project_folders(const fs::path& root) {
  std::vector<fs::path> out;
  auto metas = projects::list(root);
  if (!metas) return out;
  for (const auto& m : *metas) {
    // Two projects sharing a folder both stay in the list; disk_readings merges them later.
    if (m.repo && !m.repo->empty()) out.emplace_back(*m.repo);
  }
  return out;
}

// Calling an empty std::function throws, so each empty argument is replaced by the real function
// here and get need not check.
ProjectFolders::ProjectFolders(Lister lister, std::function<std::int64_t()> monotonic_ms)
    : lister_(lister ? std::move(lister) : Lister(&list_project_folders)),
      monotonic_ms_(monotonic_ms ? std::move(monotonic_ms) : std::function<std::int64_t()>(&clock::monotonic_ms)) {}

// The list is returned as a copy, so a caller may move paths out of it, as places does, without
// emptying the cache. The root plays no part in the age check, so one instance suits one root.
std::vector<fs::path> ProjectFolders::get(const fs::path& root) {
  std::lock_guard lk(mu_);
  const std::int64_t now = monotonic_ms_();
  // The division drops the remainder: at 59,999 ms the list is reused, at 60,000 ms it is made
  // again.
  if (list_ && (now - made_ms_) / 1000 <= 59) return *list_;
  // If the lister throws, the old list and its time stay as they were, and the next call tries
  // again.
  list_ = lister_(root);
  made_ms_ = now;
  return *list_;
}

ProjectFolders& project_folders() {
  static ProjectFolders cache;
  return cache;
}

// The order decides the labels, because the first place on a volume names its disk entry and later
// ones are only listed under it.
std::vector<Place> places(const fs::path& projects_root, ProjectFolders& folders) {
  std::vector<Place> out;
  out.push_back({"System", system_drive_root(paths::kWindows)});
  for (auto& f : folders.get(projects_root)) out.push_back({"Projects", std::move(f)});
  out.push_back({"REZ data", projects_root});
  return out;
}

std::vector<Place> places(const state::ControlPlaneState& st) { return places(st.root, project_folders()); }

// ---- disks -------------------------------------------------------------------

DiskQueries real_disk_queries() {
  return {[](const fs::path& p) { return system_check::volume_root(p); },
          [](const fs::path& p) { return storage::disk_free(p); }};
}

namespace {

// The last non-empty component of a shown path, splitting on "/" and "\";
// the whole text when it has none.
std::string last_component(const std::string& shown) {
  // Trailing separators are skipped first: "/mnt/data/" gives "data", "C:\" gives "C:", and "/"
  // comes back whole.
  std::size_t end = shown.size();
  while (end > 0 && (shown[end - 1] == '/' || shown[end - 1] == '\\')) --end;
  if (end == 0) return shown;
  std::size_t start = shown.find_last_of("/\\", end - 1);
  start = start == std::string::npos ? 0 : start + 1;
  return shown.substr(start, end - start);
}

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

}  // namespace

// With System on C:, project folders on C: and D:, and REZ data on D:, the result is C: labelled
// System and holding Projects, then D: labelled Projects and holding REZ data.
std::vector<DiskReading> disk_readings(const std::vector<Place>& places, const DiskQueries& q) {
  struct Entry {
    std::optional<std::string> key;
    DiskReading r;
  };
  std::vector<Entry> entries;
  for (const auto& place : places) {
    const auto root = q.volume_root(place.path);
    std::optional<std::string> key;
    // Without a known volume root the place's own path is shown, and the entry, having no key, is
    // never merged with another.
    std::string shown = place.path.string();
    if (root) {
      key = root->string();
      shown = *key;
    }
    const auto space = q.disk_free(place.path);
    if (key) {
      auto same = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == key; });
      if (same != entries.end()) {
        auto& holds = same->r.holds;
        // Each label is noted once, so three project folders on the system disk add a single
        // "Projects".
        if (place.label != same->r.label && std::find(holds.begin(), holds.end(), place.label) == holds.end())
          holds.push_back(place.label);
        // A place on a listed volume is noted even when its own space query failed.
        continue;
      }
    }
    // Nothing is stored for this volume yet, so a later place on it can still create the entry.
    if (!space) continue;
    Entry e;
    e.key = std::move(key);
    e.r.label = place.label;
    // The first such entry is plain "Projects"; one on a further volume mounted at /mnt/data
    // becomes "Projects · data".
    if (place.label == "Projects" &&
        std::any_of(entries.begin(), entries.end(), [](const Entry& x) { return x.r.label.starts_with("Projects"); }))
      e.r.label = "Projects · " + last_component(shown);
    e.r.path = std::move(shown);
    e.r.total_gb = round1(static_cast<double>(space->total) / kGiB);
    e.r.free_gb = round1(static_cast<double>(space->free) / kGiB);
    entries.push_back(std::move(e));
  }
  std::vector<DiskReading> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.r));
  return out;
}

// ---- the rest ----------------------------------------------------------------

namespace {

TopProcess top_entry(const machine::Process& p, bool cpu_valid) {
  return {p.pid, p.name, p.rss_bytes >> 20, cpu_valid ? round1(p.cpu) : 0.0};
}

// Sorts pointers to avoid copying processes. Equal keys keep their order from the sample, and pid
// 0 is removed before the cut so it takes none of the five positions.
template <class Key>
std::vector<TopProcess> top_by(const std::vector<machine::Process>& procs, bool cpu_valid, Key key) {
  std::vector<const machine::Process*> list;
  for (const auto& p : procs)
    if (p.pid != 0) list.push_back(&p);
  std::stable_sort(list.begin(), list.end(), [&](const auto* a, const auto* b) { return key(*a) > key(*b); });
  std::vector<TopProcess> out;
  for (std::size_t i = 0; i < list.size() && i < 5; ++i) out.push_back(top_entry(*list[i], cpu_valid));
  return out;
}

}  // namespace

std::vector<TopProcess> top_by_memory(const std::vector<machine::Process>& procs, bool cpu_valid) {
  return top_by(procs, cpu_valid, [](const machine::Process& p) { return p.rss_bytes; });
}

std::vector<TopProcess> top_by_cpu(const std::vector<machine::Process>& procs, bool cpu_valid) {
  // Without valid processor figures there is nothing to rank by, so the list is empty, while the
  // memory list still appears with cpu 0.
  if (!cpu_valid) return {};
  return top_by(procs, cpu_valid, [](const machine::Process& p) { return p.cpu; });
}

MachineReadings readings_from(const machine::Sample& sample, std::vector<DiskReading> disks,
                              std::optional<std::array<double, 3>> load, std::int64_t now_ms) {
  MachineReadings r;
  if (sample.memory) {
    const auto& m = *sample.memory;
    // The values are unsigned, so more available than total would wrap to a huge number; it gives
    // 0 used instead.
    const std::uint64_t used = m.total > m.available ? m.total - m.available : 0;
    // Used is worked out in bytes before the shift: 3.5 MiB total with 1.75 available gives 3, 1
    // and 1.
    r.memory = MemoryReading{m.total >> 20, used >> 20, m.available >> 20};
    // Capping free at the total keeps the subtraction from wrapping. A machine without swap gets a
    // reading of zeros, not a missing one.
    const std::uint64_t free = std::min(m.swap_free, m.swap_total);
    r.swap = MemoryReading{m.swap_total >> 20, (m.swap_total - free) >> 20, free >> 20};
  }
  if (sample.cpu_valid) r.cpu = round1(sample.cpu);
  r.cores = sample.cores == 0 ? 1 : sample.cores;
  if (load) r.load = std::vector<double>(load->begin(), load->end());
  r.disks = std::move(disks);
  r.top_by_memory = top_by_memory(sample.processes, sample.cpu_valid);
  r.top_by_cpu = top_by_cpu(sample.processes, sample.cpu_valid);
  // A negative clock value would turn into an enormous unsigned time, so it becomes 0.
  r.at = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms);
  return r;
}

MachineReadings read_machine(const state::ControlPlaneState& st) {
  // The disks are queried before the time is taken, so the time spent on them does not separate
  // the stamp from the machine sample.
  auto disks = disk_readings(places(st), real_disk_queries());
  const std::int64_t at = clock::now_unix_ms();
  return readings_from(machine::sample(), std::move(disks), machine::load_average(), at);
}

}  // namespace rez::sysbar

REZ_JSON_RECORD(rez::sysbar::MemoryReading);
REZ_JSON_RECORD(rez::sysbar::DiskReading);
REZ_JSON_RECORD(rez::sysbar::TopProcess);
REZ_JSON_RECORD(rez::sysbar::MachineReadings);
