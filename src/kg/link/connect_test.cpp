// The decision at start and the switch to the code-graph service, against
// the real doz_irodaz of a temporary projects root (and against none).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "service/pool_watch/hold.hpp"
#include "base/env/env.hpp"
#include "base/testing/testing.hpp"
#include "kg/kg/backend.hpp"
#include "kg/link/store_choice.hpp"
#include "kg/zavava/test_service.hpp"
#include "service/logs/logs.hpp"

namespace fs = std::filesystem;

namespace {

class Connect : public ::testing::Test {
 protected:
  rez::testing::TempDir root;
  std::map<std::string, std::string> vars;
  std::optional<rez::env::ScopedLookup> lookup;
  void SetUp() override {
    rez::kg::reset_backend_for_tests();
    rez::logs::clear_ring();
    // The test's home stays where it is; only the switches are the test's.
    for (const char* kept : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                             "REZ_LOG_DIR"})
      if (auto v = rez::env::raw(kept)) vars[kept] = *v;
    lookup.emplace([this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    });
  }
  void TearDown() override {
    lookup.reset();
    rez::kg::reset_backend_for_tests();
  }
  std::vector<std::string> zavava_lines() {
    std::vector<std::string> out;
    for (const auto& e : rez::logs::ring_snapshot())
      if (e.scope == "zavava") out.push_back(e.message);
    return out;
  }
};

TEST_F(Connect, TheEnvironmentKeepsTheOldStoresWithoutAskingTheService) {
  rez::zavava::testing_service::RealService service(root.path());
  ASSERT_TRUE(service.up());
  for (auto [doz, dev, reason] : std::initializer_list<std::tuple<const char*, const char*, const char*>>{
           {"off", nullptr, "DOZ_IRODAZ is off: this run keeps the knowledge graph on its old stores."},
           {nullptr, "1",
            "A development run (REZ_DEV) keeps the knowledge graph on its old stores; DOZ_IRODAZ=on gives it the "
            "daemon."}}) {
    vars.erase("DOZ_IRODAZ");
    vars.erase("REZ_DEV");
    if (doz) vars["DOZ_IRODAZ"] = doz;
    if (dev) vars["REZ_DEV"] = dev;
    rez::logs::clear_ring();
    rez::kg::arm_decision();
    rez::link::connect_at_start(root.path());
    EXPECT_TRUE(rez::kg::wait_started(std::chrono::milliseconds(0)));
    EXPECT_EQ(zavava_lines(), std::vector<std::string>{reason});
    EXPECT_FALSE(rez::kg::zavava_client());
    EXPECT_FALSE(rez::link::adopt_if_up(root.path()));
    EXPECT_FALSE(rez::kg::zavava_client());
  }
}

TEST_F(Connect, NoServiceLeavesTheOldStoresAndDecidesAllTheSame) {
  vars["DOZ_IRODAZ_PORT"] = "1";
  rez::kg::arm_decision();
  rez::link::connect_at_start(root.path());
  EXPECT_TRUE(rez::kg::wait_started(std::chrono::milliseconds(0)));
  EXPECT_FALSE(rez::kg::zavava_client());
  const auto lines = zavava_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The test's home has no program installed, and nothing beside the test
  // program is a copy to install from.
  EXPECT_EQ(lines[0].rfind("the knowledge graph stays on its old stores until the daemon answers: doz-irodaz is not "
                           "installed at ", 0),
            0u)
      << lines[0];
  EXPECT_FALSE(rez::link::adopt_if_up(root.path()));
}

TEST_F(Connect, TheServiceOfThisRootIsInstalledOnce) {
  rez::zavava::testing_service::RealService service(root.path());
  ASSERT_TRUE(service.up());
  rez::kg::arm_decision();
  rez::link::connect_at_start(root.path());
  EXPECT_TRUE(rez::kg::wait_started(std::chrono::milliseconds(0)));
  auto client = rez::kg::zavava_client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->root, root.path());
  EXPECT_EQ(zavava_lines(), std::vector<std::string>{"the knowledge graph reads and writes through doz-irodaz"});
  rez::logs::clear_ring();
  EXPECT_FALSE(rez::link::adopt_if_up(root.path()));
  EXPECT_TRUE(zavava_lines().empty());
}

TEST_F(Connect, TheSwitchOutsideTheLoopsAndTheStarterOfAClient) {
  rez::zavava::testing_service::RealService service(root.path());
  ASSERT_TRUE(service.up());
  rez::kg::set_hold();
  EXPECT_FALSE(rez::link::adopt_if_up(root.path()));  // the zavava loop makes it there
  EXPECT_FALSE(rez::kg::zavava_client());
  rez::kg::reset_backend_for_tests();

  EXPECT_TRUE(rez::link::adopt_if_up(root.path()));
  EXPECT_EQ(zavava_lines(), std::vector<std::string>{"the graph daemon answers now: the knowledge graph reads and "
                                                     "writes through it from here on"});
  rez::logs::clear_ring();
  EXPECT_FALSE(rez::link::adopt_if_up(root.path()));
  EXPECT_TRUE(zavava_lines().empty());

  auto client = rez::link::client_for_root(root.path());
  ASSERT_TRUE(client->starter);
  EXPECT_TRUE(client->starter());
  rez::pool_watch::hold("zavava");
  EXPECT_FALSE(client->starter());
  rez::pool_watch::release("zavava");
  service.stop();
  EXPECT_FALSE(client->starter());
}

// The program installed under a test home: the build's doz_irodaz.
class Installed : public Connect {
 protected:
  rez::testing::TempDir home;
  void SetUp() override {
    Connect::SetUp();
    fs::create_directories(home.path() / ".local/bin");
    fs::create_symlink(rez::testing::bin_dir() / "doz_irodaz", home.path() / ".local/bin/doz-irodaz");
    vars["HOME"] = home.path().string();
  }
  void TearDown() override {
    stop_started();
    Connect::TearDown();
  }
  fs::path zavava_dir() const { return root.path() / ".rez/zavava"; }
  // Ends the service this test started, by the id in its pid file, and
  // waits until it has gone.
  void stop_started() {
    std::ifstream in(zavava_dir() / "pid");
    long pid = 0;
    if (!(in >> pid) || pid < 2) return;
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    rez::zavava::ZavavaClient probe(root.path());
    for (int i = 0; i < 300 && (::kill(static_cast<pid_t>(pid), 0) == 0 || rez::zavava::is_up(probe)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fs::remove(zavava_dir() / "pid");
  }
  std::uint16_t port_in_file() const {
    std::ifstream in(zavava_dir() / "port");
    unsigned p = 0;
    in >> p;
    return static_cast<std::uint16_t>(p);
  }
};

TEST_F(Installed, TheDecisionAtStartStartsTheServiceOnThePortItIsGiven) {
  // The service is started with this process's DOZ_IRODAZ_PORT, and the
  // client asks the port file it writes.
  const std::uint16_t given = rez::testing::closed_loopback_port();
  ASSERT_NE(given, 0u);
  vars["DOZ_IRODAZ_PORT"] = std::to_string(given);
  rez::kg::arm_decision();
  rez::link::connect_at_start(root.path());
  EXPECT_TRUE(rez::kg::wait_started(std::chrono::milliseconds(0)));
  EXPECT_EQ(zavava_lines(), std::vector<std::string>{"the knowledge graph reads and writes through doz-irodaz"});
  auto client = rez::kg::zavava_client();
  ASSERT_TRUE(client);
  const std::uint16_t port = port_in_file();
  EXPECT_EQ(port, given);
  EXPECT_EQ(rez::zavava::port(*client), port);
  EXPECT_TRUE(rez::zavava::is_up(*client));
  // The service writes its own log beside its files.
  EXPECT_TRUE(fs::exists(zavava_dir() / "started-by-rez.log"));
}

TEST_F(Installed, AClientStartsTheServiceOnceIn30Seconds) {
  auto client = rez::link::client_for_root(root.path());
  EXPECT_FALSE(rez::zavava::is_up(*client));
  auto first = rez::zavava::call_with_start(*client, "GET", "/v1/projects", std::nullopt);
  EXPECT_TRUE(first || !std::holds_alternative<rez::zavava::Unreachable>(first.error()));
  EXPECT_TRUE(rez::zavava::is_up(*client));
  stop_started();
  ASSERT_FALSE(rez::zavava::is_up(*client));
  // Within 30 s of the start the call gives its error and starts nothing:
  // a start would have waited for the answer.
  auto second = rez::zavava::call_with_start(*client, "GET", "/v1/projects", std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_TRUE(std::holds_alternative<rez::zavava::Unreachable>(second.error()));
  EXPECT_FALSE(rez::zavava::is_up(*client));
  EXPECT_FALSE(fs::exists(zavava_dir() / "pid"));
  // A person's hold keeps the starter from starting it at all.
  auto held = rez::link::client_for_root(root.path());
  rez::pool_watch::hold("zavava");
  EXPECT_FALSE(rez::zavava::call_with_start(*held, "GET", "/v1/projects", std::nullopt));
  rez::pool_watch::release("zavava");
  EXPECT_FALSE(rez::zavava::is_up(*client));
}

TEST_F(Installed, TheDecisionAtStartInstallsTheCarriedCopyFirst) {
  // No program in this home: the copy carried (DOZ_IRODAZ_BUNDLED) is put
  // in place, with its record, and started.
  rez::testing::TempDir bare;
  vars["HOME"] = bare.path().string();
  vars["XDG_DATA_HOME"] = (bare.path() / "data").string();
  vars["DOZ_IRODAZ_BUNDLED"] = (rez::testing::bin_dir() / "doz_irodaz").string();
  vars["DOZ_IRODAZ_PORT"] = std::to_string(rez::testing::closed_loopback_port());
  rez::kg::arm_decision();
  rez::link::connect_at_start(root.path());
  EXPECT_TRUE(rez::kg::wait_started(std::chrono::milliseconds(0)));
  EXPECT_EQ(zavava_lines(), std::vector<std::string>{"the knowledge graph reads and writes through doz-irodaz"});
  EXPECT_TRUE(rez::kg::zavava_client());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(bare.path() / ".local/bin/doz-irodaz")));
  EXPECT_TRUE(fs::exists(bare.path() / "data/rez-zevireru/zavava-installed.json"));
}

}  // namespace
