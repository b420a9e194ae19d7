// A followed folder under load between two real kivd services: four
// writers change p1 on A for a minute while three clients export it into
// one folder at once, and B follows that folder, Sync now again and again,
// killed (SIGKILL) and started again on the same home three times on the
// way. Afterwards the numbered files run 1..N without a gap or a
// duplicate, A's export state of the folder says N, B has taken every
// bundle in order (its acknowledgement of each lies beside it), its follow
// says N, its p1 holds A's last exported commit and its repository is
// whole (git fsck). And an import killed part-way leaves no project
// folder without its file.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "data_sync/bundles/export_job.hpp"
#include "data_sync/bundles/records.hpp"
#include "store/machine/machine.hpp"
#include "sync/bundle/format.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivd_fixture::Answer;
using kivd_fixture::member;

// kivd on a home of its own that can be killed and started again on it.
struct Restartable {
  kivd_fixture::Home home;
  std::unique_ptr<kivd_fixture::Child> k;
  std::atomic<std::uint16_t> port{0};

  void start() {
    fs::remove(home.data() / "kivd.json");
    k = std::make_unique<kivd_fixture::Child>(
        home, std::vector<std::string>{"--data-dir", home.data().string(), "--root", home.root().string(), "--port", "0"},
        std::map<std::string, std::string>{{"MACHINE_TOKEN", kivd_fixture::kToken},
                                           {"REZ_SYNC_DEBOUNCE_MS", "300"},
                                           {"REZ_STORE_FORMAT", "2"}});
    auto info = kivd_fixture::wait_info(home.data());
    ASSERT_TRUE(info) << k->err();
    port = kivd_fixture::port_of(*info);
    ASSERT_TRUE(kivd_fixture::wait_healthy(port)) << k->err();
  }
  void kill() {
    port = 0;
    k->signal(SIGKILL);
    k->wait();
    k.reset();
  }
  Answer as(const std::string& client, const std::string& method, const std::string& target,
            const std::string& body = "") const {
    const std::uint16_t p = port;
    if (!p) return {};
    auto a = kivd_fixture::call(p, method, target, body, client);
    return a ? std::move(*a) : Answer{};
  }
  ~Restartable() {
    if (k) {
      k->signal(SIGINT);
      k->wait();
    }
  }
};

std::string git_out(const fs::path& repo, const std::string& args) {
  auto r = testing::run_shell("git -C '" + repo.string() + "' " + args + " 2>&1");
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return r.code == 0 ? out : "failed (" + std::to_string(r.code) + "): " + out;
}

TEST(BundlesReliabilityKivd, AFollowedFolderUnderLoadWithTheFollowerKilled) {
  testing::TempDir t;
  Restartable a, b;
  // The tools export inside A's exports folder.
  const fs::path usb = a.home.root() / "exports/usb";
  fs::create_directories(usb);
  a.start();
  b.start();
  ASSERT_EQ(a.as("ui", "POST", "/api/sync/enable", R"({"enabled":true,"person":"Ann"})").status, 200u);
  ASSERT_EQ(b.as("ui", "POST", "/api/sync/enable", R"({"enabled":true,"person":"Bo"})").status, 200u);
  ASSERT_EQ(a.as("ui", "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  ASSERT_EQ(a.as("ui", "POST", "/api/projects/p1/c/tasks", R"({"title":"first"})").status / 100, 2u);
  ASSERT_EQ(a.as("cli", "POST", "/api/projects/p1/sync/checkpoint").status, 200u);
  const json::Value a_status = a.as("cli", "GET", "/api/sync/status").json();
  const std::string a_key = kivd_fixture::str(member(a_status, "device"), "publicKey");
  ASSERT_EQ(a_key.rfind("ed25519:", 0), 0u) << json::write(a_status);

  // B trusts A by its key, then follows the folder.
  ASSERT_EQ(b.as("ui", "POST", "/api/sync/trust",
                 R"({"publicKey":")" + a_key + R"(","name":"Ann"})")
                .status,
            200u);
  ASSERT_EQ(b.as("ui", "POST", "/api/sync/follow", R"({"folder":")" + usb.string() + R"("})").status, 200u);

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w)
    threads.emplace_back([&, w] {
      for (int n = 0; !stop; ++n) {
        auto r = a.as("ui", "POST", "/api/projects/p1/c/tasks",
                      R"({"title":"writer )" + std::to_string(w) + " task " + std::to_string(n) + R"("})");
        if (r.status / 100 == 2) ++written;
        std::this_thread::sleep_for(20ms);
      }
    });

  // Three clients export into the folder at once.
  std::mutex answers_m;
  std::map<std::uint64_t, std::string> heads;  // bundle number: the commit it carries p1 to
  std::atomic<int> refused{0};
  for (int c = 0; c < 3; ++c)
    threads.emplace_back([&] {
      while (!stop) {
        auto r = a.as("cli", "POST", "/api/sync/export", R"({"to":")" + usb.string() + R"("})");
        if (r.status == 200u) {
          const json::Value v = r.json();
          std::lock_guard lock(answers_m);
          const auto n = static_cast<std::uint64_t>(kivd_fixture::num(v, "seq"));
          EXPECT_FALSE(heads.contains(n)) << "bundle " << n << " answered twice";
          heads[n] = kivd_fixture::str(member(member(v, "projects"), "p1"), "to");
        } else if (r.status != 409u || r.body.find("nothing new since the last bundle") == std::string::npos) {
          ++refused;
          ADD_FAILURE() << r.status << " " << r.body;
        }
        std::this_thread::sleep_for(200ms);
      }
    });

  // B: Sync now again and again; killed and started again three times.
  threads.emplace_back([&] {
    while (!stop) {
      (void)b.as("ui", "POST", "/api/sync/now");
      std::this_thread::sleep_for(300ms);
    }
  });
  const auto began = std::chrono::steady_clock::now();
  for (int kill = 1; kill <= 3; ++kill) {
    std::this_thread::sleep_until(began + kill * 15s);
    b.kill();
    b.start();
  }
  std::this_thread::sleep_until(began + 60s);
  stop = true;
  for (auto& th : threads) th.join();
  ASSERT_GT(written.load(), 100);
  EXPECT_EQ(refused.load(), 0);
  ASSERT_FALSE(heads.empty());
  const std::uint64_t seq = heads.rbegin()->first;
  ASSERT_EQ(heads.size(), seq) << "every number answered once";
  ASSERT_GE(seq, 20u);
  {
    auto db = store::machine::open_at_root(a.home.root());
    ASSERT_TRUE(db);
    auto text = store::store_db::get_setting(**db, bundles::export_key(usb));
    ASSERT_TRUE(text && *text);
    auto state = json::read<bundles::ExportState>(**text);
    ASSERT_TRUE(state) << **text;
    EXPECT_EQ(state->seq, seq);
    EXPECT_EQ(state->last.at("p1"), heads.at(seq));
  }

  // The numbered files: 1..N, once each, the first full and the rest incremental.
  std::vector<std::uint64_t> numbers;
  for (const auto& [n, path] : bundle::list_bundles(usb)) {
    numbers.push_back(n);
    EXPECT_EQ(path.filename().string(), bundle::file_name(n, n == 1));
  }
  ASSERT_EQ(numbers.size(), seq);
  for (std::uint64_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i + 1);

  // B catches up with the last one.
  const std::string follows = "/api/sync/follows";
  json::Value list;
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < until) {
    (void)b.as("ui", "POST", "/api/sync/now");
    list = b.as("cli", "GET", follows).json();
    const json::Value& f = member(list, "follows");
    if (f.is_array() && !f.as_array().empty() && kivd_fixture::num(f.as_array()[0], "done") ==
                                                     static_cast<std::int64_t>(seq))
      break;
    std::this_thread::sleep_for(500ms);
  }
  const json::Value& f = member(list, "follows").as_array().at(0);
  ASSERT_EQ(kivd_fixture::num(f, "done"), static_cast<std::int64_t>(seq)) << json::write(list);
  EXPECT_EQ(kivd_fixture::str(f, "status").rfind("took bundle ", 0) == 0 ||
                kivd_fixture::str(f, "status") == "up to date",
            true)
      << json::write(list);

  // Every bundle was taken in on B: its acknowledgement of each is there.
  const std::string b_device = kivd_fixture::str(
      member(b.as("cli", "GET", "/api/sync/status").json(), "device"), "id");
  std::set<std::string> acked;
  for (const auto& e : fs::directory_iterator(usb)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("ack-") && name.ends_with("-" + b_device + ".json")) acked.insert(name);
  }
  EXPECT_EQ(acked.size(), seq) << "one acknowledgement by B of each bundle";

  const fs::path pb = b.home.root() / "p1";
  EXPECT_EQ(git_out(pb, "merge-base --is-ancestor " + heads.at(seq) + " HEAD && echo yes"), "yes");
  // A commit a killed import had made but not yet referenced is left
  // dangling, which is no damage: only a broken object or link fails.
  EXPECT_EQ(git_out(pb, "fsck --full --no-progress --no-dangling"), "");
  // What a killed import had staged stays until the start-up sweep finds it
  // an hour old; none of it is the running service's.
  const std::string live = "-" + std::to_string(b.k->pid()) + "-";
  std::size_t staged = 0;
  for (const auto& e : fs::directory_iterator(b.home.root() / ".rez")) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("import-")) continue;
    ++staged;
    EXPECT_EQ(name.find(live), std::string::npos) << name << " is the running service's";
  }
  EXPECT_LE(staged, 3u) << "at most one staged import per kill";
}

// An import killed part-way: B is SIGKILLed at points spread over the time
// a whole import of eight projects takes, and started again each time. No
// project folder is ever left without its rez.json, and the import asked
// again afterwards brings every project in whole.
TEST(BundlesReliabilityKivd, AnImportKilledPartWayLeavesNoFolderWithoutItsProject) {
  Restartable a, timed, b;
  const fs::path out = a.home.root() / "exports/out";
  fs::create_directories(out);
  a.start();
  ASSERT_EQ(a.as("ui", "POST", "/api/sync/enable", R"({"enabled":true,"person":"Ann"})").status, 200u);
  std::vector<std::string> ids;
  for (int n = 0; n < 8; ++n) {
    const std::string id = "p" + std::to_string(n);
    ids.push_back(id);
    ASSERT_EQ(a.as("ui", "POST", "/api/projects", R"({"id":")" + id + R"(","title":"P","repo":false})").status, 200u);
    for (int t = 0; t < 5; ++t)
      ASSERT_EQ(a.as("ui", "POST", "/api/projects/" + id + "/c/tasks", R"({"title":"task )" + std::to_string(t) + R"("})")
                        .status / 100,
                2u);
    ASSERT_EQ(a.as("cli", "POST", "/api/projects/" + id + "/sync/checkpoint").status, 200u);
  }
  auto exported = a.as("cli", "POST", "/api/sync/export", R"({"to":")" + out.string() + R"("})");
  ASSERT_EQ(exported.status, 200u) << exported.body;
  const std::string bundle = kivd_fixture::str(exported.json(), "path");
  const std::string a_key = kivd_fixture::str(member(a.as("cli", "GET", "/api/sync/status").json(), "device"), "publicKey");
  const std::string import = R"({"path":")" + bundle + R"("})";
  auto ready = [&](Restartable& m) {
    m.start();
    ASSERT_EQ(m.as("ui", "POST", "/api/sync/enable", R"({"enabled":true,"person":"Bo"})").status, 200u);
    ASSERT_EQ(m.as("ui", "POST", "/api/sync/trust", R"({"publicKey":")" + a_key + R"(","name":"Ann"})").status, 200u);
  };

  // How long a whole import takes here, on a machine of its own.
  ready(timed);
  const auto t0 = std::chrono::steady_clock::now();
  auto whole = timed.as("ui", "POST", "/api/sync/import", import);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(whole.status, 200u) << whole.body;

  auto no_folder_without_its_file = [&](const std::string& when) {
    for (const auto& id : ids) {
      const fs::path dir = b.home.root() / id;
      if (fs::exists(dir)) EXPECT_TRUE(fs::exists(dir / "rez.json")) << dir << " " << when;
    }
  };
  ready(b);
  for (int k = 0; k <= 6; ++k) {
    if (k) b.start();
    std::thread importer([&] { (void)b.as("ui", "POST", "/api/sync/import", import); });
    std::this_thread::sleep_for(took * k / 6);
    b.kill();
    importer.join();
    no_folder_without_its_file("after the kill at " + std::to_string(k) + "/6 of an import");
  }
  b.start();
  no_folder_without_its_file("after the start");
  auto again = b.as("ui", "POST", "/api/sync/import", import);
  ASSERT_EQ(again.status, 200u) << again.body;
  for (const auto& id : ids) {
    EXPECT_TRUE(fs::exists(b.home.root() / id / "rez.json")) << id;
    EXPECT_EQ(git_out(b.home.root() / id, "fsck --full --no-progress --no-dangling"), "") << id;
  }
}

}  // namespace
}  // namespace rez
