// The driver while clients report stages done, stop and start loops in ten
// projects and the service is killed twice: the stores stay whole, every
// check stage left running is carried on by the next service and ends, and
// no check child outlives the service that started it.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "fixture.hpp"
#include "project/project_store/project.hpp"

namespace rez::driver {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

// Each project gets two tasks, so the clients share at most twenty loops and often hit the same
// one at once.
constexpr int kProjects = 10;

// The smallest task document the test needs: front matter only, with the id used as the title too.
std::string reliability_task(const std::string& id) {
  return "---\nid: " + id + "\ntitle: " + id + "\nstatus: todo\ncreatedAt: 2026-01-01T00:00:00Z\n---\n";
}

// Two stages: "a" is ended by a client's done report and leads to the check "t". A failed check
// goes back to "a", a passed one ends the loop, and running out of the two rounds stops it.
const char* kTemplate = R"({"label":"Ck","stages":[
  {"id":"a","label":"A","kind":"seat","role":"worker","instructions":"do","next":"t"},
  {"id":"t","label":"T","kind":"check","on":{"fail":"a","exhausted":"@stop"},"maxRounds":2,"next":"@end"}]})";

// The check children of this test's projects that are still running.
std::size_t reliability_children(const fs::path& root) {
  // A check child is known by its working folder: the cwd link of its /proc entry points below the
  // test's root.
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string cwd = fs::read_symlink(it->path() / "cwd", ec).string();
    if (!ec && cwd.starts_with(root.string())) ++n;
    // Entries that are not processes, and processes that ended meanwhile, have no readable cwd.
    // Their error is cleared here, or the loop condition would end the scan at the first of them.
    ec.clear();
  }
  return n;
}

TEST(DriverReliabilityKivd, KilledServicesCarryEveryLoopOn) {
  kf::Home home;
  const fs::path R = home.root();
  const std::vector<std::string> args{"--data-dir", home.data().string(), "--root", R.string(), "--port", "0"};
  // A fixed seed, so the waits before the kills are the same on each run, though the threads still
  // interleave freely.
  std::mt19937 rng(58);
  for (int round = 0; round < 2; ++round) {
    // A killed service leaves its file behind; it is removed so that the wait below cannot take
    // the old port for the new one.
    fs::remove(home.data() / "kivd.json");
    kf::Child k(home, args, {{"MACHINE_TOKEN", kf::kToken}});
    auto info = kf::wait_info(home.data());
    ASSERT_TRUE(info) << k.err();
    const auto port = kf::port_of(*info);
    ASSERT_TRUE(kf::wait_healthy(port)) << k.err();
    // Only the first round sets the projects up. The second starts on whatever the killed service
    // left on disk, which is the point of the test.
    if (round == 0)
      for (int p = 0; p < kProjects; ++p) {
        const std::string id = "p" + std::to_string(p);
        ASSERT_EQ(kf::call(port, "POST", "/api/projects", R"({"id":")" + id + R"(","title":"P"})", "ui")->status, 200u);
        for (const char* t : {"t1", "t2"}) rez::testing::write_file(R / id / "tasks" / (std::string(t) + ".md"), reliability_task(t));
        rez::testing::write_file(R / id / "repo/.rez/loops/ck.json", kTemplate);
        // The check takes a second, which makes it likely that some are still running when the
        // kill comes.
        rez::testing::write_file(R / id / "repo/check.sh", "sleep 1\n");
        ASSERT_TRUE(project::edit(R, id, "test", [](project::Project& pr) -> Result<json::Value> {
          pr.process = project::ProcessSpec{};
          pr.process->checks["unit"] = project::CheckSpec{"target:app:test", std::string("test"), true};
          return json::Value();
        }));
        ASSERT_EQ(kf::call(port, "PATCH", "/api/projects/" + id + "/targets",
                           R"({"app":"app","folder":".","command":"test","ref":{"command":"sh check.sh"}})", "ui")->status,
                  200u);
      }
    std::atomic<bool> stop{false};
    std::vector<std::jthread> clients;
    // Each client has its own generator, as one shared between threads would be a data race. The
    // seed differs by client and round: client 3 in round 1 gets 22.
    for (int c = 0; c < 8; ++c)
      clients.emplace_back([&, c] {
        std::mt19937 local(static_cast<unsigned>(c * 7 + round));
        while (!stop) {
          const std::string base = "/api/projects/p" + std::to_string(local() % kProjects) + "/tasks/t" +
                                   std::to_string(1 + local() % 2) + "/loop";
          std::optional<kf::Answer> a;
          // Done is drawn twice as often as start or stop, so that more loops get from "a" to
          // their check.
          switch (local() % 4) {
            case 0: a = kf::call(port, "POST", base + "/start", R"({"templateId":"ck","spawn":false})", "ui"); break;
            case 1:
            case 2: a = kf::call(port, "POST", base + "/done", R"({"stage":"a","note":"n","spawn":false})", "ui"); break;
            default: a = kf::call(port, "POST", base + "/stop", "", "ui"); break;
          }
          // No answer means the service is gone, so the client ends by itself after the kill.
          if (!a) break;
          // A refusal such as a stop for a loop that is not running is fine here; only a server
          // error counts as a failure.
          EXPECT_LT(a->status, 500u) << a->body;
        }
      });
    // Between 3 and just under 5 seconds of load, so the kill lands at a different point in each
    // round.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000 + rng() % 2000));
    // SIGKILL cannot be caught, so the service gets no chance to save its state or end its
    // children.
    k.signal(SIGKILL);
    k.wait();
    // Set before the clients are cleared: clearing joins the threads, and they watch this flag,
    // not the stop token of jthread.
    stop = true;
    clients.clear();
    // The killed service's check children went with it.
    std::size_t left = 0;
    // Gives the children up to 40 waits of 50 ms, about two seconds, to disappear.
    for (int i = 0; i < 40 && (left = reliability_children(R)) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(left, 0u) << "check children outlived their service";
  }
  // The last service: every loop left running at its check ends there.
  fs::remove(home.data() / "kivd.json");
  kf::Child k(home, args, {{"MACHINE_TOKEN", kf::kToken}});
  auto info = kf::wait_info(home.data());
  ASSERT_TRUE(info) << k.err();
  ASSERT_TRUE(kf::wait_healthy(kf::port_of(*info)));
  std::string waiting;
  // Counts the loops still running at stage "t" over all projects and rewrites the waiting text
  // with them, so a later failure message shows only the last look.
  auto at_check = [&] {
    std::size_t n = 0;
    waiting.clear();
    for (int p = 0; p < kProjects; ++p) {
      const fs::path file = R / ("p" + std::to_string(p)) / ".rez/task-loops.json";
      // A project whose loops were never started may have no store yet.
      if (!fs::exists(file)) continue;
      auto doc = json::parse(rez::testing::read_file(file));
      // Read while the service may be writing, so this also checks that a reader never meets a
      // half-written store.
      EXPECT_TRUE(doc) << file << " is not whole";
      if (!doc) continue;
      for (const auto& [key, loop] : kf::member(*doc, "loops").as_object())
        if (kf::str(loop, "status") == "running" && kf::str(loop, "current") == "t") {
          ++n;
          waiting += json::write(loop) + "\n";
        }
    }
    return n;
  };
  std::size_t left = at_check();
  // A loop that found its project's check busy tries again 30 s later.
  for (int i = 0; i < 750 && left > 0; ++i, left = at_check()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Only on failure: adds the log lines about the loop store or a panic, cut to 400 bytes each,
  // and the start of the first project's check results to the message.
  if (left > 0) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home.dir / "logs", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file())
        for (const auto& line : [&] {
               std::vector<std::string> v;
               std::istringstream in(rez::testing::read_file(it->path()));
               for (std::string l; std::getline(in, l);)
                 if (l.find("task-loops") != std::string::npos || l.find("panic") != std::string::npos) v.push_back(l);
               return v;
             }())
          waiting += line.substr(0, 400) + "\n";
    waiting += rez::testing::read_file(R / "p0/checks.json").substr(0, 3000);
  }
  EXPECT_EQ(left, 0u) << "loops still wait at their check:\n" << waiting;
  // With the loops done the service must still answer; a missing answer counts as status 0 and
  // fails.
  auto health = kf::call(kf::port_of(*info), "GET", "/api/health", "", "ui");
  EXPECT_EQ(health ? health->status : 0u, 200u);
  k.signal(SIGINT);
  k.wait();
}

}  // namespace
}  // namespace rez::driver
