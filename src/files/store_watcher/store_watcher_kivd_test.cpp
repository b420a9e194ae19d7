// The store watcher in the real program: a hand edit of a task file (sed -i)
// is seen and the task reads the new title; 200 task files unpacked at once
// (tar -x) are taken in one or two looks; an edited task is restamped
// 1.5 s after its last write; the switch turns it off; a project whose
// marker came late is armed by its first use.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

std::string task_md(const std::string& id, const std::string& title) {
  return "---\nid: " + id + "\ntitle: " + title + "\nstatus: todo\ncreatedAt: 2026-01-01T00:00:00Z\n---\n";
}

// Whether the project's task list shows the title within five seconds: a
// change is counted as it is seen, and the list has it once the store's
// readers have taken the batch in, a moment later on a loaded machine.
bool lists_title(const kf::Served& s, const std::string& title) {
  for (int i = 0; i < 50; ++i) {
    if (s.call("GET", "/api/projects/p/tasks").body.find("\"" + title + "\"") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

TEST(StoreWatcherOnKivd, HandEditsAreSeenAndABurstIsTakenInOneOrTwoLooks) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p","title":"P"})").status / 100, 2u);
  const fs::path R = s.home.root();
  rez::testing::write_file(R / "p/tasks/t1.md", task_md("t1", "First"));
  // The watcher sees the new project once it has its layout marker.
  json::Value st = s.poll("/api/store/watch", [](const json::Value& v) {
    const json::Value* p = v.find("projects");
    return p && p->is_array() && !p->as_array().empty();
  });
  EXPECT_TRUE(kf::member(st, "running").as_bool()) << json::write(st);
  EXPECT_TRUE(kf::member(st, "enabled").as_bool());
  ASSERT_TRUE(kf::member(st, "projects").is_array()) << json::write(st);
  EXPECT_EQ(json::write(kf::member(st, "projects")), R"([{"id":"p","mode":"watching"}])");
  EXPECT_EQ(kf::num(st, "safetyScanSeconds"), 60);
  EXPECT_EQ(kf::num(st, "pollSeconds"), 3);
  EXPECT_EQ(kf::num(st, "idleSleepSeconds"), 600);
  const std::int64_t changes0 = kf::num(st, "changes");

  // A hand edit by sed -i: seen within 2 s, and the task reads it.
  ASSERT_EQ(std::system(("sed -i 's/title: First/title: Edited by hand/' " + (R / "p/tasks/t1.md").string()).c_str()), 0);
  st = s.poll("/api/store/watch", [&](const json::Value& v) { return kf::num(v, "changes") > changes0; },
              std::chrono::seconds(2));
  EXPECT_GT(kf::num(st, "changes"), changes0) << json::write(st);
  EXPECT_TRUE(lists_title(s, "Edited by hand"));
  // The restamp waits 1.5 s after the last write: at 0.6 s the file is still
  // the one sed wrote; then it carries a fresh hlc and the title stays.
  const fs::path t1 = R / "p/tasks/t1.md";
  const std::string edited = rez::testing::read_file(t1);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(rez::testing::read_file(t1), edited);
  st = s.poll("/api/store/watch", [&](const json::Value& v) { return kf::num(v, "restamps") > 0; },
              std::chrono::seconds(4));
  EXPECT_GE(kf::num(st, "restamps"), 1) << json::write(st);
  const std::string restamped = rez::testing::read_file(t1);
  EXPECT_NE(restamped, edited);
  EXPECT_NE(restamped.find("\nhlc: "), std::string::npos) << restamped;
  EXPECT_NE(restamped.find("title: Edited by hand"), std::string::npos) << restamped;

  // A write that brings a stamp of its own (a sync import writes the other
  // machine's) is taken in and left as written: restamping it would make
  // this machine's change of what it has just received.
  const std::uint64_t restamps1 = static_cast<std::uint64_t>(kf::num(st, "restamps"));
  const std::string brought = task_md("t1", "Brought by sync").insert(4, "hlc: 1767225600000-0001-0th3rdev\n");
  const std::int64_t before_import = kf::num(st, "changes");
  rez::testing::write_file(t1, brought);
  st = s.poll("/api/store/watch", [&](const json::Value& v) { return kf::num(v, "changes") > before_import; },
              std::chrono::seconds(2));
  EXPECT_TRUE(lists_title(s, "Brought by sync"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(rez::testing::read_file(t1), brought);
  EXPECT_EQ(static_cast<std::uint64_t>(kf::num(s.call("GET", "/api/store/watch").json(), "restamps")), restamps1);

  // 200 task files unpacked at once.
  rez::testing::TempDir pack;
  for (int i = 0; i < 200; ++i)
    rez::testing::write_file(pack.path() / "tasks" / ("b" + std::to_string(i) + ".md"),
                             task_md("b" + std::to_string(i), "Burst " + std::to_string(i)));
  const std::string tar = (pack.path() / "burst.tar").string();
  ASSERT_EQ(std::system(("tar -C " + pack.path().string() + " -cf " + tar + " tasks").c_str()), 0);
  const std::int64_t looks0 = kf::num(st, "looks");
  const std::int64_t changes1 = kf::num(st, "changes");
  ASSERT_EQ(std::system(("tar -C " + (R / "p").string() + " -xf " + tar).c_str()), 0);
  st = s.poll("/api/store/watch", [&](const json::Value& v) { return kf::num(v, "changes") >= changes1 + 200; },
              std::chrono::seconds(5));
  EXPECT_GE(kf::num(st, "changes"), changes1 + 200) << json::write(st);
  EXPECT_LE(kf::num(st, "looks") - looks0, 2) << json::write(st);
  EXPECT_TRUE(lists_title(s, "Burst 199") && lists_title(s, "Burst 0")) << "the unpacked tasks are listed";
}

TEST(StoreWatcherOnKivd, SwitchedOffItSaysSoAndNothingElse) {
  kf::Served s({{"REZ_STORE_WATCH", "off"}});
  ASSERT_TRUE(s.healthy);
  const kf::Answer a = s.call("GET", "/api/store/watch");
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"running":false,"enabled":false})");
}

TEST(StoreWatcherOnKivd, WithoutEnoughWatchesItLooksEveryThreeSeconds) {
  // A cap of two watches stands for the system's limit running out.
  kf::Served s({{"REZ_STORE_WATCH_MAX_WATCHES", "2"}});
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p","title":"P"})").status / 100, 2u);
  json::Value st = s.poll("/api/store/watch", [](const json::Value& v) {
    const json::Value* p = v.find("projects");
    return p && p->is_array() && !p->as_array().empty();
  });
  EXPECT_EQ(json::write(kf::member(st, "projects")), R"([{"id":"p","mode":"polling"}])");
  EXPECT_TRUE(s.k.err_has("p: the OS has no more file watches to give (Linux: fs.inotify.max_user_watches); REZ "
                          "compares this project with its files every 3 seconds instead."));
  const std::int64_t changes0 = kf::num(st, "changes");
  rez::testing::write_file(s.home.root() / "p/tasks/t9.md", task_md("t9", "Polled in"));
  st = s.poll("/api/store/watch", [&](const json::Value& v) { return kf::num(v, "changes") > changes0; },
              std::chrono::seconds(8));
  EXPECT_GT(kf::num(st, "changes"), changes0) << json::write(st);
  EXPECT_TRUE(lists_title(s, "Polled in"));
  // Found by the comparisons that stand in for the watches: none was missed.
  EXPECT_GE(kf::num(st, "safetyScans"), 1) << json::write(st);
  EXPECT_EQ(kf::num(st, "missed"), 0) << json::write(st);
  EXPECT_EQ(kf::num(st, "restarts"), 0) << json::write(st);
  EXPECT_GT(kf::num(st, "beats"), 0) << json::write(st);
}

// Sixteen people edit task files by hand, on and off, while the watcher
// takes each edit in and restamps it: the last text each wrote is the one
// that stays, and the watcher never has to start again.
TEST(StoreWatcherOnKivd, NoHandEditIsLostToARestamp) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p","title":"P"})").status / 100, 2u);
  const fs::path tasks = s.home.root() / "p/tasks";
  s.poll("/api/store/watch", [](const json::Value& v) {
    const json::Value* p = v.find("projects");
    return p && p->is_array() && !p->as_array().empty();
  });
  constexpr int kWriters = 16;
  // A minute of editing, whatever the build's time scale: with the wait
  // after it the test stays well inside its time limit under sanitizers.
  const auto run_for = std::chrono::seconds(60);
  std::vector<std::string> last(kWriters);
  std::vector<std::thread> writers;
  const auto until = std::chrono::steady_clock::now() + run_for;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 rng(static_cast<unsigned>(w) * 7919u + 1);
      const std::string id = "w" + std::to_string(w);
      const fs::path file = tasks / (id + ".md");
      for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
        const std::string title = "Writer " + std::to_string(w) + " edit " + std::to_string(n);
        // Half of them save as editors do (a new file renamed over the
        // old), the others write the file in place.
        std::string text = task_md(id, title);
        if (n > 0 && fs::exists(file)) {
          const std::string now = rez::testing::read_file(file);
          if (auto at = now.find("\nhlc: "); at != std::string::npos) {
            const auto end = now.find('\n', at + 1);
            text.insert(4, now.substr(at + 1, end - at));
          }
        }
        if (w % 2) {
          rez::testing::write_file(fs::path(file.string() + ".swp"), text);
          fs::rename(fs::path(file.string() + ".swp"), file);
        } else {
          rez::testing::write_file(file, text);
        }
        last[w] = title;
        // Now quick edits, now a pause long enough for the restamp.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 2200)(rng)));
      }
    });
  }
  for (auto& t : writers) t.join();
  // Every restamp due has come; each file still says what its writer wrote last.
  std::this_thread::sleep_for(std::chrono::seconds(4) * rez::testing::kTimeScale);
  for (int w = 0; w < kWriters; ++w) {
    const std::string text = rez::testing::read_file(tasks / ("w" + std::to_string(w) + ".md"));
    EXPECT_NE(text.find("title: " + last[w] + "\n"), std::string::npos) << text;
  }
  const json::Value st = s.call("GET", "/api/store/watch").json();
  EXPECT_EQ(kf::num(st, "restarts"), 0) << json::write(st);
  EXPECT_GT(kf::num(st, "restamps"), 0) << json::write(st);
  for (int w = 0; w < kWriters; ++w) EXPECT_TRUE(lists_title(s, last[w])) << last[w];
}

// A project's document edited by hand: the project list shows it.
TEST(StoreWatcherOnKivd, AHandEditedProjectDocumentReachesTheProjectList) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p","title":"Before"})").status / 100, 2u);
  s.poll("/api/store/watch", [](const json::Value& v) {
    const json::Value* p = v.find("projects");
    return p && p->is_array() && !p->as_array().empty();
  });
  ASSERT_NE(s.call("GET", "/api/projects").body.find("\"Before\""), std::string::npos);
  const fs::path doc = s.home.root() / "p/project.json";
  std::string text = rez::testing::read_file(doc);
  const auto at = text.find("\"Before\"");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 8, "\"After by hand\"");
  rez::testing::write_file(doc, text);
  bool seen = false;
  for (int i = 0; i < 40 && !seen; ++i) {
    seen = s.call("GET", "/api/projects").body.find("\"After by hand\"") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(seen) << s.call("GET", "/api/projects").body;
}

// A PRD section and a record saved by hand are each restamped 1.5 s after
// their last write, their text kept; one written with a stamp of its own (a
// sync import) is left as written.
TEST(StoreWatcherOnKivd, AHandEditedItemFileIsRestampedAndAStampedOneIsLeftAlone) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p","title":"P"})").status / 100, 2u);
  json::Value st = s.poll("/api/store/watch", [](const json::Value& v) {
    const json::Value* p = v.find("projects");
    return p && p->is_array() && !p->as_array().empty();
  });
  struct Case {
    std::string path, head, title, body;
  };
  const Case cases[] = {
      {"docs/prd/s1.md", "id: s1\nlevel: 1\nstatus: draft\n", "Goals", "The body."},
      {"records/ideas/r1.md", "id: r1\nkind: ideas\nfields: {}\n# a line of the person's own\n", "An idea",
       "Idea text."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto file_of = [&](const std::string& title, const std::string& hlc) {
      return "---\n" + c.head + "title: " + title + "\ncreatedAt: 2026-01-01T00:00:00Z\n" + hlc + "---\n" + c.body +
             "\n";
    };
    const std::int64_t restamps0 = kf::num(st, "restamps");
    const fs::path file = s.home.root() / "p" / c.path;
    const std::string by_hand = file_of(c.title + " by hand", "");
    rez::testing::write_file(file, by_hand);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(rez::testing::read_file(file), by_hand) << "not before 1.5 s of quiet";
    st = s.poll("/api/store/watch", [&](const json::Value& v) { return kf::num(v, "restamps") > restamps0; },
                std::chrono::seconds(20) * rez::testing::kTimeScale);
    ASSERT_GT(kf::num(st, "restamps"), restamps0) << json::write(st);
    const std::string restamped = rez::testing::read_file(file);
    EXPECT_NE(restamped.find("\nhlc: "), std::string::npos) << restamped;
    EXPECT_NE(restamped.find("title: " + c.title + " by hand\n"), std::string::npos) << restamped;
    for (std::size_t at = 0, nl; (nl = c.head.find('\n', at)) != std::string::npos; at = nl + 1)
      EXPECT_NE(restamped.find("\n" + c.head.substr(at, nl + 1 - at)), std::string::npos) << restamped;
    EXPECT_NE(restamped.find(c.body), std::string::npos) << restamped;

    const std::int64_t restamps1 = kf::num(st, "restamps");
    const std::string brought = file_of("Brought by sync", "hlc: 1767225600000-0001-0th3rdev\n");
    rez::testing::write_file(file, brought);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(rez::testing::read_file(file), brought);
    st = s.call("GET", "/api/store/watch").json();
    EXPECT_EQ(kf::num(st, "restamps"), restamps1);
  }
}

// A folder whose rez.json comes only after the watcher stopped looking for
// it (60 looks, 250 ms apart) is not watched until the store uses it: the
// first request that opens the project arms it, and its hand edits are seen.
TEST(StoreWatcherOnKivd, AFolderWhoseMarkerCameLateIsArmedByItsFirstUse) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"q","title":"Q"})").status / 100, 2u);
  const fs::path R = s.home.root();
  auto armed = [](const json::Value& v) {
    const json::Value* p = v.find("projects");
    return p && p->is_array() && json::write(*p) == R"([{"id":"q","mode":"watching"}])";
  };
  ASSERT_TRUE(armed(s.poll("/api/store/watch", armed)));
  // The project taken away, and its folder made again without its marker.
  const fs::path aside = s.home.dir / "aside";
  fs::create_directories(aside);
  fs::rename(R / "q", aside / "q");
  const json::Value gone = s.poll("/api/store/watch", [](const json::Value& v) {
    const json::Value* p = v.find("projects");
    return p && p->is_array() && p->as_array().empty();
  });
  ASSERT_EQ(json::write(kf::member(gone, "projects")), "[]");
  fs::create_directories(R / "q");
  std::this_thread::sleep_for(std::chrono::milliseconds(16'000));
  // The marker comes (last, as a copy into place would bring it) after the looks.
  for (const auto& e : fs::directory_iterator(aside / "q"))
    if (e.path().filename() != "rez.json") fs::rename(e.path(), R / "q" / e.path().filename());
  fs::rename(aside / "q/rez.json", R / "q/rez.json");
  std::this_thread::sleep_for(std::chrono::milliseconds(1'000));
  EXPECT_EQ(json::write(kf::member(s.call("GET", "/api/store/watch").json(), "projects")), "[]");
  // Its first use arms it.
  const kf::Answer tasks = s.call("GET", "/api/projects/q/tasks");
  ASSERT_EQ(tasks.status, 200u) << tasks.body;
  json::Value st = s.poll("/api/store/watch", armed, std::chrono::seconds(2));
  ASSERT_TRUE(armed(st)) << json::write(st);
  // Watched: a task written by hand is taken in, and then its edit.
  std::int64_t changes0 = kf::num(st, "changes");
  rez::testing::write_file(R / "q/tasks/t1.md", task_md("t1", "First"));
  st = s.poll("/api/store/watch", [&](const json::Value& v) { return kf::num(v, "changes") > changes0; },
              std::chrono::seconds(2));
  EXPECT_GT(kf::num(st, "changes"), changes0) << json::write(st);
  bool listed = false;
  for (int i = 0; i < 40 && !listed; ++i) {
    listed = s.call("GET", "/api/projects/q/tasks").body.find("\"First\"") != std::string::npos;
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(listed);
  changes0 = kf::num(st, "changes");
  ASSERT_EQ(std::system(("sed -i 's/title: First/title: Edited late/' " + (R / "q/tasks/t1.md").string()).c_str()), 0);
  st = s.poll("/api/store/watch", [&](const json::Value& v) { return kf::num(v, "changes") > changes0; },
              std::chrono::seconds(2));
  EXPECT_GT(kf::num(st, "changes"), changes0) << json::write(st);
  EXPECT_NE(s.call("GET", "/api/projects/q/tasks").body.find("\"Edited late\""), std::string::npos);
}
