// The upgrade of a real kivd killed with SIGKILL at random moments: every
// older file is always either in place with its bytes or held byte for
// byte by a backup, each run ends "upgraded", "resumed" or "already-v2",
// and the folder ends as a clean upgrade leaves it, clock stamps aside.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "v2/tasks/tasks.hpp"
#include "upgrade/upgrade/upgrade.hpp"

namespace fs = std::filesystem;
namespace json = rez::json;
namespace kf = rez::kivd_fixture;
using rez::testing::read_file;
using rez::testing::write_file;

namespace {

// The "next" value 301 in make_project and the task_300.md check in the test are written out by
// hand and must change together with this count.
constexpr int kTasks_reliability = 300;

// Writes one older single-file project with a file for each kind of content: tasks, outline edges,
// document sections, records, a change log, plain text and run state. The content is the same on
// every call, so the bytes read from one copy serve as the originals for all rounds.
void make_project(const fs::path& root) {
  const fs::path p = root / "p1";
  write_file(p / "project.json", R"({"meta":{"id":"p1","title":"P1","domain":"coding"},"artifacts":[{"path":"brief.md"}]})");
  std::string tasks = R"({"tasks":[)";
  for (int i = 1; i <= kTasks_reliability; ++i) {
    char id[16];
    // Padded to three digits: 1 gives task_001 and 300 gives task_300.
    std::snprintf(id, sizeof id, "task_%03d", i);
    if (i > 1) tasks += ",";
    tasks += R"({"id":")" + std::string(id) + R"(","title":"Task )" + std::to_string(i) +
             R"(","body":"Line one\nline two","status":"todo","labels":["a","b"],)"
             R"("createdAt":"2026-01-05T10:00:00Z","updatedAt":"2026-01-05T10:00:00Z"})";
  }
  tasks += R"(],"next":301,"migrated":["b1"]})";
  write_file(p / "tasks.json", tasks);
  write_file(p / "outline_edges.json",
             R"({"edges":[{"id":"edge_1","from":"task_002","to":"task_001","type":"depends_on","createdAt":"2026-01-05T10:00:00Z"}],"next":2,"layout":{"task_001":{"x":1,"y":2}}})");
  write_file(p / "prd.json",
             R"({"sections":[{"id":"sec_1","title":"Goals","body":"Ship","level":1,"status":"draft","createdAt":"2026-01-05T10:00:00Z"}],"next":2})");
  write_file(p / "records/notes.json",
             R"({"records":[{"id":"n_1","title":"Note","fields":{"text":"hi"},"createdAt":"2026-01-05T10:00:00Z","updatedAt":"2026-01-05T10:00:00Z"}],"next":2})");
  std::string log;
  // Fifty log lines one second apart; the seconds are padded by hand, so entry 7 is stamped
  // 10:00:07 and entry 49 is stamped 10:00:49.
  for (int i = 0; i < 50; ++i)
    log += R"({"seq":)" + std::to_string(i) + R"(,"ts":"2026-01-05T10:00:)" + (i < 10 ? "0" : "") + std::to_string(i % 60) +
           R"(Z","tool":"t","args":{}})" + "\n";
  write_file(p / "changelog.jsonl", log);
  write_file(p / "brief.md", "# Brief\n");
  write_file(p / "state.json", R"({"lane":"x","trustCommands":true})");
}

// Maps each regular file's path relative to the folder, such as records/notes.json, to its bytes.
// A missing folder gives an empty map, where the iterator would throw; expect_nothing_lost needs
// this for a backup that has no p1 folder.
std::map<std::string, std::string> files_of_reliability(const fs::path& folder) {
  std::map<std::string, std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = read_file(e.path());
  return out;
}

// The folder's files with every clock stamp taken out.
std::map<std::string, std::string> without_stamps(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto [rel, text] : files_of_reliability(folder)) {
    // These files are left out whole, so differences in them do not fail the comparison of a
    // resumed upgrade with the clean one.
    if (rel.starts_with(".local/") || rel.starts_with(".rez/") || rel == "rez.json") continue;
    std::string kept;
    std::size_t at = 0;
    // Takes one line per pass. The last line may lack its line feed; at then jumps to the end of
    // the text and the loop stops.
    while (at < text.size()) {
      auto end = text.find('\n', at);
      std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? text.size() : end + 1;
      if (line.starts_with("hlc:")) continue;
      // In line logs the stamp is a key inside each object, so the line is parsed, stripped and
      // written again. A line that is not a JSON object is compared as it stands.
      if (rel.ends_with(".jsonl")) {
        auto v = json::parse(line);
        if (v && v->get_object()) {
          v->get_object()->erase("hlc");
          line = json::write(*v);
        }
      }
      // Each kept line gets a line feed, so texts that differ only in a missing final one compare
      // equal.
      kept += line + "\n";
    }
    out[rel] = kept;
  }
  return out;
}

// Every older file is in place with its bytes, or a backup holds them.
void expect_nothing_lost(const std::map<std::string, std::string>& originals, const fs::path& root, int round) {
  const fs::path folder = root / "p1";
  for (const auto& [rel, bytes] : originals) {
    if (fs::exists(folder / rel) && read_file(folder / rel) == bytes) continue;
    bool held = false;
    // A backup is laid out as .rez/v1-backup/<stamp>/p1/<older path>. All stamps are searched,
    // because interrupted runs may have left more than one. A name that continues with ".later"
    // also counts, but only with the original bytes: a copy with other content proves nothing.
    for (const auto& stamp : fs::directory_iterator(root / ".rez/v1-backup")) {
      for (const auto& [name, kept] : files_of_reliability(stamp.path() / "p1"))
        if ((name == rel || name.starts_with(rel + ".later")) && kept == bytes) held = true;
    }
    EXPECT_TRUE(held) << "round " << round << ": " << rel << " is gone without a backup";
  }
}

// A kivd process over the home's folders, started with port 0 and asked for its real port through
// the info it leaves in the data folder. The port stays 0 when no info arrives, so callers assert
// on it before making a call.
struct Kivd {
  explicit Kivd(const kf::Home& home)
      : child(home,
              {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
              {{"MACHINE_TOKEN", kf::kToken}, {"REZ_STORE_FORMAT", "1"}}) {
    auto info = kf::wait_info(home.data());
    if (info) port = kf::port_of(*info);
  }
  kf::Child child;
  std::uint16_t port = 0;
};

// A call that gets no answer, as when the daemon is killed under it, gives a default value instead
// of failing. The killing rounds ignore the result; the final run checks it.
json::Value upgrade_p1(std::uint16_t port) {
  auto a = kf::call(port, "POST", "/api/store/upgrade", R"({"projects":["p1"],"workspace":false})");
  return a ? a->json() : json::Value();
}

}  // namespace

// Runs one undisturbed upgrade as the model, then six rounds on fresh homes. Each round kills two
// daemons in mid-request, lets a third finish, and compares the folder with the model. The second
// kill matters because it can hit a run that is itself picking up after the first.
TEST(UpgradeReliability, KilledAnywhereTheNextRunFinishesIt) {
  // The clean upgrade, in this process, and how long it takes.
  rez::testing::TempDir clean;
  make_project(clean.path());
  const auto originals = files_of_reliability(clean.path() / "p1");
  rez::v2_tasks::set_warm_up(false);
  const auto t0 = std::chrono::steady_clock::now();
  {
    // The child daemons get the same setting in their environment. It is unset again before the
    // asserts, which return early on failure and would otherwise leave it set for later tests in
    // this process.
    rez::env::set_process("REZ_STORE_FORMAT", "1");
    auto r = rez::upgrade::run(clean.path(), rez::upgrade::UpgradeOptions{{"p1"}, std::nullopt, false, false});
    rez::env::unset_process("REZ_STORE_FORMAT");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->projects.at(0).outcome, "upgraded") << r->projects.at(0).reason.value_or("");
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  const auto expected = without_stamps(clean.path() / "p1");
  ASSERT_TRUE(expected.contains("tasks/task_300.md"));

  std::mt19937 rng(std::random_device{}());
  // The longest wait before a kill is a fifth more than the clean run took, and at least 50 ms:
  // 200 ms gives 240, while 10 ms gives 12 and is raised to 50. Kills can thus fall before, during
  // or after the upgrade's work.
  const int max_ms = static_cast<int>(std::max<std::int64_t>(took.count() * 6 / 5, 50));
  std::set<std::string> outcomes;
  for (int round = 0; round < 6; ++round) {
    kf::Home home;
    make_project(home.root());
    for (int kill = 0; kill < 2; ++kill) {
      // A killed daemon cannot clean up after itself, so its kivd.json is removed before the next
      // start; the new daemon's info is awaited in the same folder.
      fs::remove(home.data() / "kivd.json");
      Kivd k(home);
      ASSERT_NE(k.port, 0) << k.child.err();
      ASSERT_TRUE(kf::wait_healthy(k.port, false)) << k.child.err();
      // The request blocks until it is answered, so it needs its own thread. Nothing between here
      // and the join may return early: destroying a joinable thread ends the process, and the
      // thread also holds a reference to k.
      std::thread asker([&] { (void)upgrade_p1(k.port); });
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, max_ms)(rng)));
      k.child.signal(SIGKILL);
      // Waiting for the process to end comes before the files are looked at, so they cannot change
      // during the check.
      k.child.wait();
      asker.join();
      // The check is passed over only while there is no backup folder and tasks.json is still in
      // place.
      if (fs::exists(home.root() / ".rez/v1-backup") || !fs::exists(home.root() / "p1/tasks.json"))
        expect_nothing_lost(originals, home.root(), round);
    }
    fs::remove(home.data() / "kivd.json");
    Kivd k(home);
    ASSERT_NE(k.port, 0) << k.child.err();
    ASSERT_TRUE(kf::wait_healthy(k.port, false)) << k.child.err();
    const auto report = upgrade_p1(k.port);
    const json::Value* projects = report.find("projects");
    ASSERT_TRUE(projects && projects->is_array() && projects->as_array().size() == 1) << json::write(report);
    const std::string outcome = projects->as_array()[0].find("outcome")->as_string();
    outcomes.insert(outcome);
    EXPECT_TRUE(outcome == "upgraded" || outcome == "resumed" || outcome == "already-v2")
        << "round " << round << ": " << json::write(report);
    EXPECT_EQ(without_stamps(home.root() / "p1"), expected) << "round " << round;
    // The comparison above skips .local, so a leftover file there needs its own check.
    EXPECT_FALSE(fs::exists(home.root() / "p1/.local/upgrade.json"));
    if (fs::exists(home.root() / ".rez/v1-backup")) expect_nothing_lost(originals, home.root(), round);
    k.child.signal(SIGKILL);
    k.child.wait();
  }
  std::string seen;
  for (const auto& o : outcomes) seen += o + " ";
  // The outcomes are printed and not required, since random timing decides which of them a run of
  // the test meets.
  std::printf("outcomes seen: %s(clean upgrade %lld ms)\n", seen.c_str(), static_cast<long long>(took.count()));
}
