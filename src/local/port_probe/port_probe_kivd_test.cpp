// The port probe and the retired add-on's answers on the real program.
#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;

TEST(PortProbeOnKivd, ProbesLoopbackPortsAndRefusesOthers) {
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_STORE_FORMAT", "1"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  const std::string p = std::to_string(s.port);
  auto open = s.call("GET", "/api/probe?port=" + p);
  ASSERT_EQ(open.status, 200u) << open.body;
  EXPECT_EQ(open.body, R"({"port":)" + p + R"(,"open":true})");
  const std::string closed = std::to_string(kf::free_port());
  EXPECT_EQ(s.call("GET", "/api/probe?port=" + closed).body, R"({"port":)" + closed + R"(,"open":false})");
  for (const char* bad : {"port=0", "port=-1", "port=65536", "port=80a", "", "port="}) {
    auto a = s.call("GET", std::string("/api/probe?") + bad);
    EXPECT_EQ(a.status, 400u) << bad;
    EXPECT_EQ(kf::str(a.json(), "error"), "port must be an integer between 1 and 65535") << bad;
  }

  // The retired terminal add-on's routes say where their work went.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto gone = s.call(method, "/api/termdock/agents/a1/prompt?x=1");
    EXPECT_EQ(gone.status, 410u) << method;
    EXPECT_EQ(kf::str(gone.json(), "error"), "removed");
    EXPECT_EQ(kf::str(gone.json(), "moved"), "/api/agents/a1/prompt");
    EXPECT_EQ(kf::str(gone.json(), "hint").find("x=1"), std::string::npos);
  }
  EXPECT_EQ(kf::str(s.call("GET", "/api/termdock").json(), "moved"), "/api/agents");
}
