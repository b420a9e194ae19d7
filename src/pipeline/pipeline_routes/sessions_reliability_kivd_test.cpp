// The sessions file under load on the real program: twenty clients marking
// the steps of one session at once keep every verdict, and a kill in the
// middle of many marks leaves a file that parses.
#include <csignal>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;

// One open session mt_001 of `steps` steps it_1 … it_<steps>.
void write_session(const fs::path& projects_root, int steps) {
  // The comma goes in front of each item but the first, so two steps give {…it_1…},{…it_2…} with
  // no trailing comma, which JSON would not allow.
  std::string items;
  for (int i = 1; i <= steps; ++i)
    items += std::string(i > 1 ? "," : "") + R"({"id":"it_)" + std::to_string(i) + R"(","text":"Step )" +
             std::to_string(i) + R"(","source":"pipeline"})";
  // Writes the store's file directly, so the test starts from a known session whose items carry no
  // status. The tests create project p1 through the API before they call this.
  testing::write_file(projects_root / "p1/pipeline/sessions.json",
                      R"({"next":1,"sessions":[{"id":"mt_001","status":"open","createdAt":"2027-01-01T00:00:00Z",)"
                      R"("updatedAt":"2027-01-01T00:00:00Z","version":"1.2.3","tag":"shop-v1.2.3","sha":"abc",)"
                      R"("target":"emulator","items":[)" + items + "]}]}");
}

std::string mark_body(int item, const char* status) {
  return R"({"item":"it_)" + std::to_string(item) + R"(","status":")" + status + "\"}";
}

TEST(PipelineSessionsReliability, TwentyClientsMarkingAtOnceKeepEveryVerdict) {
  kf::Served s;
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding"})").status, 200u);
  write_session(s.home.root(), 20);
  const char* verdicts[] = {"pass", "fail", "skip"};
  // Sized before the threads start, so each client writes only its own element and the vector
  // never grows under them.
  std::vector<unsigned> statuses(20, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i)
    clients.emplace_back([&, i] {
      // Client 0 marks it_1 as pass, client 1 it_2 as fail, client 2 it_3 as skip, and client 3
      // starts over with pass. Neighbouring steps differ, so a verdict stored on the wrong step
      // would show.
      statuses[i] = s.call("POST", "/api/projects/p1/pipeline/sessions/mt_001/mark", mark_body(i + 1, verdicts[i % 3]))
                        .status;
    });
  for (auto& t : clients) t.join();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(statuses[i], 200u) << "it_" << i + 1;

  // The 200s prove only that each mark was accepted. Reading the session back proves that no write
  // wiped out another.
  const kf::Answer got = s.call("GET", "/api/projects/p1/pipeline/sessions/mt_001");
  ASSERT_EQ(got.status, 200u) << got.body;
  const json::Value listed = kf::member(got.json(), "items");
  const json::Array& items = listed.as_array();
  ASSERT_EQ(items.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(kf::str(items[i], "status"), verdicts[i % 3]) << "it_" << i + 1;
  EXPECT_TRUE(json::parse(testing::read_file(s.home.root() / "p1/pipeline/sessions.json")).has_value());
}

TEST(PipelineSessionsReliability, AKillDuringMarksLeavesAFileThatParses) {
  kf::Home home;
  const std::map<std::string, std::string> env{{"MACHINE_TOKEN", kf::kToken}};
  // Port 0 lets the system pick a free port, which is why the real one is read from the info
  // below.
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(), "--port",
                                         "0"};
  kf::Child k(home, args, env);
  auto info = kf::wait_info(home.data());
  ASSERT_TRUE(info);
  const std::uint16_t port = kf::port_of(*info);
  ASSERT_TRUE(kf::wait_healthy(port));
  auto made = kf::call(port, "POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding"})");
  ASSERT_TRUE(made && made->status == 200);
  write_session(home.root(), 10);
  std::atomic<int> marked{0};
  std::atomic<bool> go{true};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c)
    clients.emplace_back([&, c] {
      // The clients share the numbers 0 to 199 in strides of four: client 1 takes 1, 5, 9 and so
      // on. n % 10 + 1 keeps returning to the same ten steps, so the file is rewritten over and
      // over.
      for (int n = c; go && n < 200; n += 4) {
        auto a = kf::call(port, "POST", "/api/projects/p1/pipeline/sessions/mt_001/mark",
                          mark_body(n % 10 + 1, n % 2 ? "pass" : "fail"));
        // No answer is what a client gets once the program is gone, so it stops without failing
        // the test.
        if (!a) return;
        if (a->status == 200) ++marked;
      }
    });
  while (marked.load() < 40) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // At least 40 marks have been accepted by now. SIGKILL cannot be caught, so the program has no
  // chance to finish a write in progress.
  k.signal(SIGKILL);
  // 128 + 9 = 137 shows that the program died of this signal and had not ended by itself before.
  EXPECT_EQ(k.wait(), 128 + SIGKILL);
  go = false;
  for (auto& t : clients) t.join();
  const fs::path file = home.root() / "p1/pipeline/sessions.json";
  auto parsed = json::parse(testing::read_file(file));
  ASSERT_TRUE(parsed.has_value()) << testing::read_file(file);
  // A file with an empty list would parse as well, so the session itself must still be there. How
  // many marks survived is not checked.
  EXPECT_EQ(kf::member(*parsed, "sessions").as_array().size(), 1u);
}

}  // namespace
}  // namespace rez
