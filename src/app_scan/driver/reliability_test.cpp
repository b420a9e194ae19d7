// A model scan killed (SIGKILL) at random moments: the next run completes,
// every run file parses, and what was analysed is not asked again.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using rez::testing::run_shell;
using rez::testing::write_file;
namespace json = rez::json;

// Starts the service once, then six times launches a scan and kills it after a random delay,
// checking the run files after each kill. A seventh run goes to its end, and its journal shows how
// much was left to do.
TEST(ScanReliability, KilledRunsResumeWithoutPayingTwice) {
  rez::testing::TempDir t;
  const fs::path root = fs::canonical(t.path());
  const fs::path repo = root / "app/repo";
  // 40 source files here and 30 documents below make the 70 files that the last check counts from.
  for (int i = 0; i < 40; ++i)
    write_file(repo / ("src/m" + std::to_string(i) + "/f.ts"),
               "export function f" + std::to_string(i) + "() { return " + std::to_string(i) + "; }\n");
  for (int i = 0; i < 30; ++i) write_file(repo / ("docs/d" + std::to_string(i) + ".md"), "# Doc\n");
  // The identity is passed on the command line so that the commit works on a machine with no git
  // user set up.
  ASSERT_EQ(run_shell("cd '" + repo.string() + "' && git init -q && git add -A && git -c user.email=t@t -c user.name=t commit -qm init").code, 0);
  write_file(root / "app/project.json", R"({"meta":{"id":"app","title":"app","repo":")" + repo.string() +
                                            R"(","application":{"enabled":true}}})");
  // Runs in the background; its own output goes elsewhere so that the only text read back is the
  // process id from `echo $!`.
  const auto z = run_shell("'" + (rez::testing::bin_dir() / "doz_irodaz").string() + "' --root '" + root.string() +
                           "' --port 0 >/dev/null 2>'" + (root / "z.log").string() + "' & echo $!");
  const int zpid = std::atoi(z.out.c_str());
  // Waits at most 5 seconds (500 times 10 ms) for the service to say it is listening.
  for (int i = 0; i < 500 && rez::testing::read_file(root / "z.log").find("listening") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The data folder and the spend database lie inside the temporary folder, so the test neither
  // reads nor changes the user's own.
  const std::string env = "XDG_DATA_HOME='" + (root / "xdg").string() + "' REZ_SPEND_DB='" + (root / "spend.sqlite").string() +
                          "' REZ_APP_SCAN_MODEL=fake REZ_APP_SCAN_FAKE_DELAY_MS=200 ";
  const std::string run = env + "'" + (rez::testing::bin_dir() / "rezdev").string() + "' app-scan run '" + root.string() +
                          "' app --mode light";
  const fs::path dir = root / "xdg/rez-platform/app-scan/app";
  // A fixed seed, so a repeated run with the same standard library draws the same delays.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> moment(20, 900);
  std::size_t analysed_before = 0;
  for (int k = 0; k < 6; ++k) {
    const auto started = run_shell(run + " >/dev/null 2>&1 & echo $!");
    const int pid = std::atoi(started.out.c_str());
    // atoi gives 0 when no id was printed, and kill with 0 would signal the test's whole process
    // group.
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(rng)));
    ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Every whole run file parses; analysed files stay analysed.
    for (const char* f : {"state.json", "passes.json", "structures.json", "analysis.json", "profile.json", "map.json"}) {
      // An early kill can come before a file was first written, so absence is accepted; a
      // half-written file is not.
      if (!fs::exists(dir / f)) continue;
      EXPECT_TRUE(json::parse(rez::testing::read_file(dir / f))) << f;
    }
    // A missing or unreadable analysis counts as 0, so losing earlier results fails the comparison
    // below.
    std::size_t analysed = 0;
    if (auto a = json::parse(rez::testing::read_file(dir / "analysis.json")); a && a->is_object())
      analysed = a->as_object().size();
    EXPECT_GE(analysed, analysed_before);
    analysed_before = analysed;
  }
  const auto final_run = run_shell(env + "'" + (rez::testing::bin_dir() / "rezdev").string() + "' app-scan run '" +
                                   root.string() + "' app --mode light");
  auto out = json::parse(final_run.out);
  ASSERT_TRUE(out) << "code " << final_run.code << ": " << final_run.out << final_run.err;
  EXPECT_EQ(*out->find("state"), json::Value("done")) << final_run.out;
  // The last run asked the model only about what no earlier run had stored.
  const auto plans = run_shell("(grep '\"event\":\"plan\"' '" + (dir / "journal.jsonl").string() + "' | tail -1)");
  auto last_plan = json::parse(plans.out);
  ASSERT_TRUE(last_plan) << plans.out << plans.err << final_run.out;
  std::uint64_t to_analyse = 0;
  last_plan->find("plan")->find("toAnalyse")->get_u64(to_analyse);
  // With 25 files analysed before the last kill, for example, the final plan must list exactly 45.
  EXPECT_EQ(to_analyse, 70u - analysed_before);
  ::kill(zpid, SIGKILL);
}

}  // namespace
