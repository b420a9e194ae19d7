// Sixteen clients for thirty seconds on the real program: the state
// document, conditional task lists and refused queries, while a writer
// saves the state again and again through rezdev and the service is killed
// once and started again on the same port. Every answer is 200, 304 or the
// refusal its query earns; state.json always parses; no temporary file is
// left beside it.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/testing/sanitizers.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
namespace fs = std::filesystem;

struct Ask {
  std::string target;
  std::uint16_t status;         // 400: a refusal, whose text is `refused`
  std::string refused;          // after "Failed to deserialize query string: "
};

const std::vector<Ask>& asks() {
  static const std::vector<Ask> a = {
      {"/api/projects/p1/state", 200, ""},
      {"/api/projects/p1/c/tasks", 200, ""},
      {"/api/history/for-file?path=a", 400, "missing field `projectId`"},
      {"/api/history/for-file?projectId=p1", 400, "missing field `path`"},
      {"/api/work-records?limit=", 400, "cannot parse integer from empty string"},
      {"/api/projects/p1/kg/search?q=x&expand=256", 400, "number too large to fit in target type"},
      {"/api/history/timeline?subtree=1", 400, "provided string was not `true` or `false`"},
      {"/api/logs?level=a&level=a", 400, "duplicate field `level`"},
  };
  return a;
}

bool is_temporary(const fs::path& p) { return p.filename().string().ends_with(".tmp"); }

TEST(QueriesAndStateOverHttp, SixteenClientsAWriterAndAKillAnswerOnlyWhatTheyShould) {
  Home home;
  const std::uint16_t port = free_port();
  const std::vector<std::string> args = {"--data-dir", home.data().string(), "--root", home.root().string(),
                                         "--port", std::to_string(port)};
  const std::map<std::string, std::string> env = {{"MACHINE_TOKEN", kToken}, {"REZ_STORE_IDS", "counter"}};
  const Fields token = {{"x-rez-token", kToken}};
  auto k = std::make_unique<Child>(home, args, env);
  ASSERT_TRUE(wait_healthy(port)) << k->err();
  auto made = request(port, "POST", "/api/projects", "127.0.0.1", token, R"({"id":"p1","title":"P1"})");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200u) << made->body;

  std::atomic<bool> stop = false;
  std::atomic<int> answered = 0, wrong = 0, saves = 0, unparsed = 0;
  std::mutex mu;
  std::string first_wrong;
  auto note = [&](std::atomic<int>& count, const std::string& what) {
    ++count;
    std::lock_guard lk(mu);
    if (first_wrong.empty()) first_wrong = what;
  };

  std::vector<std::thread> threads;
  for (int c = 0; c < 16; ++c)
    threads.emplace_back([&, c] {
      std::string tag;
      for (std::size_t i = static_cast<std::size_t>(c); !stop; ++i) {
        const Ask& ask = asks()[i % asks().size()];
        Fields h = token;
        const bool listing = ask.target.ends_with("/c/tasks");
        if (listing && !tag.empty()) h.emplace_back("if-none-match", tag);
        auto a = request(port, "GET", ask.target, "127.0.0.1", h);
        if (!a || a->status == 0) {  // the service is down for its restart
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        ++answered;
        const std::string said = ask.target + " -> " + std::to_string(a->status) + " " + a->body;
        if (ask.status == 400) {
          const std::string want = "Failed to deserialize query string: " + ask.refused;
          if (a->status != 400 || a->body != want || !a->header("content-type").value_or("").starts_with("text/plain"))
            note(wrong, said);
        } else if (listing) {
          if (a->status == 200) tag = a->header("etag").value_or("");
          else if (a->status != 304) note(wrong, said);
        } else if (a->status != 200) {
          note(wrong, said);
        }
      }
    });
  // The writer: a new state again and again, trust on and off.
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      const std::string doc = "{\"currentStep\":" + std::to_string(i % 7) + ",\"trustCommands\":" +
                              (i % 2 ? "true" : "false") + "}";
      auto r = testing::rezdev("state save '" + home.root().string() + "' p1", doc);
      if (r.code == 0) ++saves;
      else note(wrong, "rezdev state save: " + r.err);
    }
  });
  // The reader of the file itself: it is always whole.
  threads.emplace_back([&] {
    const fs::path state = home.root() / "p1" / "state.json";
    while (!stop) {
      std::error_code ec;
      if (fs::exists(state, ec) && !json::parse(testing::read_file(state)))
        note(unparsed, "state.json does not parse");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::this_thread::sleep_for(std::chrono::seconds(12));
  k->signal(SIGKILL);
  EXPECT_EQ(k->wait(), 128 + SIGKILL);
  k = std::make_unique<Child>(home, args, env);
  EXPECT_TRUE(wait_healthy(port)) << k->err();
  std::this_thread::sleep_for(std::chrono::seconds(18));
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(wrong.load(), 0) << first_wrong;
  EXPECT_EQ(unparsed.load(), 0);
  EXPECT_GT(answered.load(), 100);
  // Each save is a run of the command-line program; under the address
  // sanitizer it loads its instrumented libraries one by one (about six
  // seconds a start), so the half minute holds a few saves, not dozens.
#if defined(REZ_ADDRESS_SANITIZER)
  EXPECT_GT(saves.load(), 1);
#else
  EXPECT_GT(saves.load(), 10);
#endif
  for (const fs::path& dir : {home.root() / "p1", home.root() / "p1" / ".local"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) EXPECT_FALSE(is_temporary(e.path())) << e.path();
  }
  auto last = json::parse(testing::read_file(home.root() / "p1" / "state.json"));
  EXPECT_TRUE(last && last->is_object());
  k->signal(SIGINT);
  EXPECT_EQ(k->wait(), 0) << k->err();
}

}  // namespace
}  // namespace rez
