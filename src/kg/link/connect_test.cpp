// The decision at start and the switch to the code-graph service, against
// the real doz_irodaz of a temporary projects root (and against none).
#include <gtest/gtest.h>

#include <map>

#include "agents/pool_watch/hold.hpp"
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
  EXPECT_EQ(lines[0].rfind("the knowledge graph stays on its old stores until the daemon answers: the graph daemon "
                           "does not answer for " + root.path().string(), 0),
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
  rez::kg::set_loops_own_switch();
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

}  // namespace
