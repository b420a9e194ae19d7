// Work records on the real program killed at random: clients post records
// and seats (the fake agent of the seats' testdata, first on PATH) start and
// end while kivd is SIGKILLed, round after round. Every record file left
// must parse and the listing must count them all; concurrent posts of one
// key leave one whole file.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "seats/work_record/work_record.hpp"
#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/time_scale.hpp"
#include "fixture.hpp"

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace rt = rez::testing;
using namespace std::chrono_literals;

namespace {

// Finds the record files on disk without asking the server, so the listing can be compared with
// them. A root that cannot be opened gives an empty list, because the iterator then equals the end
// one; an error during the walk stops it with what was found so far.
std::vector<fs::path> record_files_work_history_api_reliability(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    if (p.extension() == ".md" && p.string().find("/.rez/history/") != std::string::npos) out.push_back(p);
  }
  return out;
}

// Joins its threads however the test leaves.
struct Workers {
  std::vector<std::thread> threads;
  // Destroying a std::thread that is still joinable ends the process through std::terminate, so
  // each one is joined here first.
  ~Workers() {
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

// One run of the program on the given home, with the fake agent's folder first on PATH. The
// constructor returns once the run is healthy or the waiting gives up.
struct Kivd_work_history_api_reliability {
  kf::Child k;
  // Stays 0 when no run information appeared, which is what the tests assert on before making
  // calls.
  std::uint16_t port = 0;
  Kivd_work_history_api_reliability(const kf::Home& home, const fs::path& bin)
      : k(home, {"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
          {{"MACHINE_TOKEN", kf::kToken}, {"PATH", fa::path_with(bin)}}) {
    if (auto info = kf::wait_info(home.data())) port = kf::port_of(*info);
    if (port) (void)kf::wait_healthy(port);
  }
};

}  // namespace

// Kills six runs in the middle of writing, all on the same home, then starts a seventh to check
// what is left. Nothing is cleaned up between rounds, so damage from any round would still be
// there at the end.
TEST(WorkRecordsReliability, KilledWhileWritingLeavesWholeRecords) {
  rt::TempDir w;
  const fs::path bin = fa::install(w.path());
  kf::Home home;
  {
    // A run of its own makes the three projects, so that the killed rounds only ever write into
    // projects that exist.
    Kivd_work_history_api_reliability first(home, bin);
    ASSERT_NE(first.port, 0) << first.k.err();
    for (std::string p : {"p1", "p2", "p3"})
      ASSERT_EQ(kf::call(first.port, "POST", "/api/projects", R"({"id":")" + p + R"(","title":"P"})")->status, 200u);
    first.k.signal(SIGKILL);
    first.k.wait();
  }
  // The fixed seed repeats the same series of delays on each execution; how the threads interleave
  // still varies.
  std::mt19937 rng(20261219);
  // Declared outside the rounds, so no key comes twice across clients or restarts and each post
  // asks for a record of its own.
  std::atomic<int> key{0};
  for (int round = 0; round < 6; ++round) {
    // A killed run has no chance to tidy up. The leftover file goes, so that the start below
    // cannot pick up the previous run's port.
    fs::remove(home.data() / "kivd.json");
    Kivd_work_history_api_reliability r(home, bin);
    ASSERT_NE(r.port, 0) << "round " << round << ": " << r.k.err();
    std::atomic<bool> stop{false};
    {
      // The inner block ends by joining the workers, while `stop`, `r` and `key`, which they use
      // by reference, are still alive.
      Workers wk;
      for (int c = 0; c < 3; ++c)
        wk.threads.emplace_back([&, c] {
          // Clients 0, 1 and 2 write to p1, p2 and p3. Eight posts a round stay under the limit of
          // 30 an hour, which is counted in the server's memory and so starts afresh with each
          // run.
          const std::string project = "p" + std::to_string(c + 1);
          for (int i = 0; i < 8 && !stop; ++i) {
            const std::string body = R"({"summary":"Goal: round )" + std::to_string(round) + " post " +
                                     std::to_string(i) + R"(\nthe work","touched":["file:src/)" + std::to_string(i) +
                                     R"(.ts"],"key":"k)" + std::to_string(key++) + "\"}";
            (void)kf::call(r.port, "POST", "/api/projects/" + project + "/work-records", body);
          }
        });
      // Seats start and end in p1 alongside the posts, so a kill can also land while a seat is
      // being ended.
      wk.threads.emplace_back([&] {
        for (int i = 0; i < 3 && !stop; ++i) {
          const std::string name = "r" + std::to_string(round) + "s" + std::to_string(i);
          (void)kf::call(r.port, "POST", "/api/agents", R"({"name":")" + name + R"(","profile":"claude","projectId":"p1"})");
          std::this_thread::sleep_for(100ms);
          (void)kf::call(r.port, "DELETE", "/api/agents/" + name);
        }
      });
      // Between 150 and 749 ms, so the kill falls at a different point of the work from round to
      // round.
      std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 600));
      // The kill comes before `stop`, so the clients are still free to post when the process dies.
      // Their call results are ignored, since the kill may cut them off.
      r.k.signal(SIGKILL);
      stop = true;
    }
    r.k.wait();
  }
  // A last run, left to finish what it is given.
  fs::remove(home.data() / "kivd.json");
  Kivd_work_history_api_reliability last(home, bin);
  ASSERT_NE(last.port, 0) << last.k.err();
  {
    // The block joins all 20 posts before the files are counted. They share one key, and 20 is
    // still within the hourly limit for p3.
    Workers wk;
    for (int i = 0; i < 20; ++i)
      wk.threads.emplace_back([&] {
        (void)kf::call(last.port, "POST", "/api/projects/p3/work-records",
                       R"({"summary":"the same report","touched":["file:a.ts"],"key":"same"})");
      });
  }
  const auto files = record_files_work_history_api_reliability(home.root());
  // Without this the loop below could pass with nothing to check.
  ASSERT_FALSE(files.empty());
  int same = 0;
  for (const auto& f : files) {
    auto rec = rez::work_record::parse(rt::read_file(f));
    EXPECT_TRUE(rec) << f << ": " << (rec ? "" : rec.error().message);
    if (rec && rec->body == "the same report") ++same;
  }
  // Twenty posts at once with one key must leave exactly one file.
  EXPECT_EQ(same, 1);
  auto list = kf::call(last.port, "GET", "/api/work-records?limit=200");
  ASSERT_TRUE(list);
  // `total` counts the matches before paging, so it can be compared with the files even if there
  // are more than the 200 asked for.
  EXPECT_EQ(list->json().find("total")->as_uint(), files.size()) << list->body.substr(0, 400);
  // Unlike the kills above, this asks for an orderly stop, which must finish in time with exit
  // code 0.
  last.k.signal(SIGINT);
  EXPECT_EQ(last.k.wait(std::chrono::seconds(15) * rt::kTimeScale), 0);
}
