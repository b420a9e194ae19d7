// The machine readings: disks merged per volume, figures from a sample, the
// project folder cache, and one reading of the real machine.
#include "panels/sysbar/readings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "control/state/state.hpp"

using namespace rez;
using namespace rez::sysbar;
namespace fs = std::filesystem;

namespace {

// Sizes in the tables are multiples of this, so the expected gigabyte figures can be read off
// directly: 40 * kGiB should come out as 40.0.
constexpr std::uint64_t kGiB = 1ull << 30;

// Volumes and their sizes as a table: each place path maps to a volume root
// (or none), each root (or unmeasured path) to its space (or none).
DiskQueries fake_disks(std::map<std::string, std::optional<std::string>> roots,
                       std::map<std::string, storage::DiskSpace> spaces) {
  // Both lambdas capture the maps by value because they outlive this call's parameters. A path
  // that is missing from the table and a path mapped to nullopt give the same answer here: no
  // volume root.
  return {[roots](const fs::path& p) -> std::optional<fs::path> {
            auto it = roots.find(p.string());
            if (it == roots.end() || !it->second) return std::nullopt;
            return fs::path(*it->second);
          },
          [roots, spaces](const fs::path& p) -> std::optional<storage::DiskSpace> {
            auto r = roots.find(p.string());
            // The space is looked up under the volume root when the path has one, otherwise under
            // the path itself. The code under test may therefore ask with either a place or its
            // root: "/mnt/d/x" and "/mnt/d" both reach the "/mnt/d" entry.
            std::string key = r != roots.end() && r->second ? *r->second : p.string();
            auto it = spaces.find(key);
            if (it == spaces.end()) return std::nullopt;
            return it->second;
          }};
}

// Collects the member names in the order the parsed object yields them, so a test can check key
// order as well as presence.
std::vector<std::string> keys_of_readings(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object()) out.push_back(m.first);
  return out;
}

}  // namespace

// Each case feeds an ordered list of places through faked volume lookups and compares the whole
// result, so entry order, labels, rounding and holds are all checked at once. Holds names a label
// once: the two "Projects" places on "/" add a single "Projects". A place whose label already
// heads its volume's entry adds nothing, as "/mnt/d/z" shows.
TEST(SysbarDisks, OneEntryPerVolumeWithTheOtherPlacesInHolds) {
  struct Case {
    const char* name;
    std::vector<Place> places;
    std::map<std::string, std::optional<std::string>> roots;
    // DiskSpace is written here as available then total, while the expected DiskReading gives
    // total first: {40 * kGiB, 100 * kGiB} becomes 100.0, 40.0.
    std::map<std::string, storage::DiskSpace> spaces;
    // A second entry with the same label is told apart by the last part of its path, so "/mnt/e"
    // becomes "Projects · e" while the first one keeps the plain label.
    std::vector<DiskReading> want;
  } cases[] = {
      {"everything on the system drive",
       {{"System", "/"}, {"Projects", "/src/a"}, {"Projects", "/src/b"}, {"REZ data", "/data/root"}},
       {{"/", "/"}, {"/src/a", "/"}, {"/src/b", "/"}, {"/data/root", "/"}},
       {{"/", {40 * kGiB, 100 * kGiB}}},
       {{"System", "/", 100.0, 40.0, {"Projects", "REZ data"}}}},
      {"projects on a second and a third disk",
       {{"System", "/"}, {"Projects", "/mnt/d/x"}, {"Projects", "/mnt/e/y"}, {"Projects", "/mnt/d/z"},
        {"REZ data", "/data"}},
       {{"/", "/"}, {"/mnt/d/x", "/mnt/d"}, {"/mnt/e/y", "/mnt/e"}, {"/mnt/d/z", "/mnt/d"}, {"/data", "/"}},
       {{"/", {1 * kGiB, 2 * kGiB}}, {"/mnt/d", {3 * kGiB, 4 * kGiB}}, {"/mnt/e", {5 * kGiB, 6 * kGiB}}},
       {{"System", "/", 2.0, 1.0, {"REZ data"}},
        {"Projects", "/mnt/d", 4.0, 3.0, {}},
        {"Projects · e", "/mnt/e", 6.0, 5.0, {}}}},
      {"no volume root: measured on its own path and never merged",
       {{"System", "/"}, {"Projects", "/odd/a"}, {"Projects", "/odd/a"}},
       {{"/", "/"}, {"/odd/a", std::nullopt}},
       {{"/", {kGiB, kGiB}}, {"/odd/a", {kGiB / 2, kGiB}}},
       {{"System", "/", 1.0, 1.0, {}},
        {"Projects", "/odd/a", 1.0, 0.5, {}},
        {"Projects · a", "/odd/a", 1.0, 0.5, {}}}},
      {"an unmeasurable place is left out unless its volume is listed already",
       {{"System", "/"}, {"Projects", "/gone"}, {"REZ data", "/root"}},
       {{"/", "/"}, {"/gone", "/mnt/gone"}, {"/root", "/"}},
       {},
       {}},
      {"sizes to one decimal, halves away from zero",
       {{"System", "/"}},
       {{"/", "/"}},
       {{"/", {kGiB / 20 * 1 + kGiB / 40, kGiB * 41 / 4}}},
       {{"System", "/", 10.3, 0.1, {}}}},
  };
  // Two cases need care. With an empty spaces table even "System" cannot be measured, so "/root"
  // finds no listed volume to join and the result is empty. In the rounding case 10.25 GiB becomes
  // 10.3 and about 0.075 GiB becomes 0.1.
  for (const auto& c : cases) {
    EXPECT_EQ(disk_readings(c.places, fake_disks(c.roots, c.spaces)), c.want) << c.name;
  }
}

// With drive letters, "D:" is the one value in the table that moves the root. Unset, empty, "DD"
// and "D:\" all give "C:\", so a full path is not accepted as a drive. Without letters the drive
// is ignored and the root is "/".
TEST(SysbarDisks, SystemDriveRoot) {
  struct Case {
    bool letters;
    std::optional<std::string> drive;
    const char* root;
  } cases[] = {
      {true, std::nullopt, "C:\\"}, {true, "", "C:\\"},   {true, "C", "C:\\"},  {true, "D:", "D:\\"},
      {true, "DD", "C:\\"},         {true, "D:\\", "C:\\"}, {false, "D:", "/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(system_drive_root_from(c.letters, c.drive), fs::path(c.root)) << c.drive.value_or("(unset)");
  EXPECT_EQ(system_drive_root(false), fs::path("/"));
}

// Runs one sample through three stages: before processor figures are valid, after they are, and
// with no memory status. The sample is changed in place, so each stage inherits what the previous
// one left, including the process list.
TEST(SysbarReadings, FiguresFromASample) {
  machine::Sample s;
  s.memory = machine::MemoryStatus{8 * kGiB, 9 * kGiB, 2 * kGiB, 3 * kGiB, 0};  // available over total; free over total
  s.cores = 0;
  // The 12345 extra bytes keep the sizes off a whole megabyte, so the expected rssMb values also
  // prove that the remainder is dropped.
  auto proc = [](std::uint32_t pid, const char* name, std::uint64_t rss_mb, double cpu) {
    machine::Process p;
    p.pid = pid;
    p.name = name;
    p.rss_bytes = (rss_mb << 20) + 12345;
    p.cpu = cpu;
    return p;
  };
  // Pid 0 has the largest memory and processor figures on purpose: if it were not filtered out it
  // would head both lists. The six others exceed the five places in a list, so each ranking must
  // drop one.
  s.processes = {proc(0, "idle", 900, 99), proc(1, "a", 10, 1.25), proc(2, "b", 30, 12.35), proc(3, "c", 30, 0.04),
                 proc(4, "d", 5, 50),      proc(5, "e", 20, 7),     proc(6, "f", 1, 0.05)};

  // Before two refreshes: no processor figures at all.
  auto first = readings_from(s, {}, std::nullopt, -5);
  // Available memory above the total must not wrap the unsigned subtraction: 8192 - 9216 is
  // reported as 0 used. The available figure itself stays at 9216, whereas the swap below, with 3
  // GiB free of 2, shows 2048 free.
  EXPECT_EQ(first.memory, (MemoryReading{8192, 0, 9216}));
  EXPECT_EQ(first.swap, (MemoryReading{2048, 0, 2048}));
  EXPECT_FALSE(first.cpu);
  // A core count of zero is raised to one, and the negative time of -5 becomes 0 in the next
  // check.
  EXPECT_EQ(first.cores, 1u);
  EXPECT_EQ(first.at, 0u);
  EXPECT_TRUE(first.top_by_cpu.empty());
  std::vector<std::uint32_t> pids;
  for (const auto& t : first.top_by_memory) {
    pids.push_back(t.pid);
    // Process 4 carries a cpu of 50 in the sample, yet the figure stays zero here because the
    // sample is not marked valid.
    EXPECT_EQ(t.cpu, 0.0);
  }
  // Sizes in order are 30, 30, 20, 10 and 5 MB; pid 6 with 1 MB is the sixth and falls off.
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{2, 3, 5, 1, 4})) << "pid 0 left out; equal sizes keep the list's order";
  EXPECT_EQ(first.top_by_memory[0], (TopProcess{2, "b", 30, 0.0}));

  // The JSON form: keys in order, nulls written, no pageFile.
  auto v = json::parse(json::to_json(first));
  ASSERT_TRUE(v);
  EXPECT_EQ(keys_of_readings(*v), (std::vector<std::string>{"memory", "swap", "cpu", "cores", "load", "disks", "topByMemory",
                                                   "topByCpu", "at"}));
  EXPECT_TRUE(v->find("cpu")->is_null());
  EXPECT_TRUE(v->find("load")->is_null());
  EXPECT_EQ(json::write(v->find("topByMemory")->as_array()[0]), R"({"pid":2,"name":"b","rssMb":30,"cpu":0.0})");

  s.cpu_valid = true;
  s.cpu = 33.349;
  s.cores = 8;
  s.memory = machine::MemoryStatus{8 * kGiB, 3 * kGiB, 4 * kGiB, kGiB, 0};
  auto later = readings_from(s, {}, std::array<double, 3>{0.5, 1.25, 2.0}, 1'700'000'000'123);
  EXPECT_EQ(later.cpu, 33.3);
  EXPECT_EQ(later.memory, (MemoryReading{8192, 5120, 3072}));
  EXPECT_EQ(later.swap, (MemoryReading{4096, 3072, 1024}));
  EXPECT_EQ(later.at, 1'700'000'000'123u);
  pids.clear();
  std::vector<double> cpus;
  for (const auto& t : later.top_by_cpu) {
    pids.push_back(t.pid);
    cpus.push_back(t.cpu);
  }
  // Ranked by processor use, pid 3 with 0.04 comes just below pid 6 with 0.05 and is the one
  // dropped.
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{4, 2, 5, 1, 6}));
  // Figures are rounded to one decimal: 12.35 becomes 12.4, 1.25 becomes 1.3 and 0.05 becomes 0.1.
  EXPECT_EQ(cpus, (std::vector<double>{50.0, 12.4, 7.0, 1.3, 0.1}));
  auto lv = json::parse(json::to_json(later));
  ASSERT_TRUE(lv);
  EXPECT_EQ(json::write(*lv->find("load")), "[0.5,1.25,2.0]");

  // Memory and swap come from the same status, so losing it must empty both readings rather than
  // give zeros.
  s.memory.reset();
  auto no_memory = readings_from(s, {}, std::nullopt, 0);
  EXPECT_FALSE(no_memory.memory);
  EXPECT_FALSE(no_memory.swap);
}

// The clock is injected, so the one-minute limit is tested without waiting. Each listing returns a
// path holding its own number, which shows whether an answer came from the cache or from a new
// listing.
TEST(SysbarPlaces, ProjectFoldersAreListedOnceAMinute) {
  std::atomic<int> listed{0};
  std::int64_t now = 1'000'000;
  ProjectFolders cache(
      [&](const fs::path&) {
        ++listed;
        // The pause keeps the first listing open long enough for the other threads to call in
        // while it is still running.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::vector<fs::path>{"/src/" + std::to_string(listed.load())};
      },
      [&] { return now; });
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { cache.get("/root"); });
  // All threads must be joined before the clock is moved, since `now` is a plain integer that they
  // may read.
  for (auto& t : callers) t.join();
  EXPECT_EQ(listed, 1) << "concurrent first calls list the projects once";
  // At 59,999 ms the first listing still answers; one millisecond more makes exactly 60,000 and
  // forces the second.
  now += 59'999;
  EXPECT_EQ(cache.get("/root"), std::vector<fs::path>{"/src/1"});
  now += 1;
  EXPECT_EQ(cache.get("/root"), std::vector<fs::path>{"/src/2"});
  EXPECT_EQ(listed, 2);
}

// Projects with an empty repo ("c") or no repo at all ("e") give no place. The drive comes first,
// the projects follow with "a" before "b" although "b" was written first, and the projects root
// itself closes the list.
TEST(SysbarPlaces, FromTheProjectsRoot) {
  rez::testing::TempDir d;
  const fs::path root = d / "projects";
  rez::testing::write_file(root / "b/project.json", R"({"meta":{"id":"b","title":"","domain":"","repo":"/src/b"}})");
  rez::testing::write_file(root / "a/project.json", R"({"meta":{"id":"a","title":"","domain":"","repo":"/src/a"}})");
  rez::testing::write_file(root / "c/project.json", R"({"meta":{"id":"c","title":"","domain":"","repo":""}})");
  rez::testing::write_file(root / "e/project.json", R"({"meta":{"id":"e","title":"","domain":""}})");
  ProjectFolders cache;
  auto ps = places(root, cache);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : ps) got.emplace_back(p.label, p.path.string());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"System", "/"}, {"Projects", "/src/a"}, {"Projects", "/src/b"}, {"REZ data", root.string()}}));
  // A root that cannot be listed gives no project places.
  ProjectFolders broken;
  rez::testing::write_file(d / "file", "x");
  // The root is a regular file, so the two places left are the system drive and the root itself.
  EXPECT_EQ(places(d / "file", broken).size(), 2u);
}

// Reads the actual host, so it checks plausibility rather than exact values. The project's repo is
// the temporary directory, which exists and can therefore be measured.
TEST(SysbarReadings, TheRealMachine) {
  rez::testing::TempDir d;
  const fs::path root = d / "projects";
  rez::testing::write_file(root / "p/project.json",
                           R"({"meta":{"id":"p","title":"","domain":"","repo":")" + d.path().string() + R"("}})");
  auto st = state::make(root);
  auto r = read_machine(*st);
  ASSERT_FALSE(r.disks.empty());
  EXPECT_EQ(r.disks[0].label, "System");
  EXPECT_EQ(r.disks[0].path, "/");
  EXPECT_GT(r.disks[0].total_gb, 0.0);
  ASSERT_TRUE(r.memory);
  EXPECT_GT(r.memory->total_mb, 0u);
  ASSERT_TRUE(r.load);
  EXPECT_EQ(r.load->size(), 3u);
  EXPECT_FALSE(r.top_by_memory.empty());
  // The bound only holds for a time in milliseconds; the same clock in seconds would be about a
  // thousand times smaller.
  EXPECT_GT(r.at, 1'700'000'000'000u);
  // Every place is on a listed disk, by its own entry or in another's holds.
  std::vector<std::string> labels;
  for (const auto& disk : r.disks) {
    labels.push_back(disk.label);
    labels.insert(labels.end(), disk.holds.begin(), disk.holds.end());
  }
  EXPECT_NE(std::find(labels.begin(), labels.end(), "REZ data"), labels.end());
  // Matched by prefix because a project disk's label may carry a suffix such as " · e".
  EXPECT_NE(std::find_if(labels.begin(), labels.end(), [](const auto& l) { return l.starts_with("Projects"); }),
            labels.end());
}
