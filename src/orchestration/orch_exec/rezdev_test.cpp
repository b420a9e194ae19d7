// rezdev orch: the seat name, the admission and one watch pass, as a
// program sees them.
#include <gtest/gtest.h>

#include <string>

#include "base/testing/testing.hpp"

namespace {

using rez::testing::rezdev;

// The keys every stored job has.
const std::string kJobKeys =
    R"("orch":"o","node":"n1","attempt":1,"kind":"seat","project":"p1","title":"t","startedAt":0,)";

// Whole output lines are compared, so member order and the closing newline count too.
TEST(OrchRezdev, SeatNameAdmitAndOneWatchPass) {
  auto r = rezdev("orch seat-name orc_0123456789ab n1 2");
  EXPECT_EQ(r.code, 0) << r.err;
  // The seat takes the six characters after "orc_" (0123456789ab gives 012345), then the node and
  // the attempt 2; the agent's name differs in its prefix.
  EXPECT_EQ(r.out, "{\"seat\":\"orc-012345-n1-2\",\"agent\":\"orw-012345-n1-2\"}\n");
  EXPECT_NE(rezdev("orch seat-name o n x").code, 0);
  r = rezdev("orch admit", R"({"load":{"running":6},"candidate":{"orch":"o"}})");
  EXPECT_EQ(r.out, "{\"refusal\":\"this machine runs 6 nodes, the most it may at once (6)\"}\n") << r.err;
  // With no governor in the request the cap was 6, so 6 running nodes were refused; a cap of 7
  // leaves room for one more.
  r = rezdev("orch admit", R"({"governor":{"maxRunning":7},"load":{"running":6},"candidate":{"orch":"o"}})");
  EXPECT_EQ(r.out, "{\"refusal\":null}\n") << r.err;
  EXPECT_NE(rezdev("orch admit", "{").code, 0);
  r = rezdev("orch fsm", R"({"job":{)" + kJobKeys + R"("dispatch":"d","promptSent":false},"observation":{"now":10,"screen":"prompt"}})");
  EXPECT_EQ(r.out, "{\"live\":{\"lastActivity\":0,\"lastHeartbeat\":0,\"nudges\":0},\"actions\":[{\"kind\":\"sendPrompt\"}]}\n")
      << r.err;
  // Silence is 1200001 - 1 = 1200000 ms, exactly silentMs, so reaching the limit already counts as
  // stalled; 1200000 / 60000 gives the 20 minutes of the message.
  r = rezdev("orch fsm", R"({"job":{)" + kJobKeys + R"("dispatch":"d","promptSent":true,"live":{"lastActivity":1}},)"
                         R"("observation":{"now":1200001,"screen":"working"},"timings":{"silentMs":1200000}})");
  EXPECT_EQ(r.out, "{\"live\":{\"lastActivity\":1,\"lastHeartbeat\":0,\"nudges\":0,\"blocked\":\"stalled\"},"
                   "\"actions\":[{\"kind\":\"block\",\"reason\":\"stalled\",\"message\":\"stalled: no output for 20 "
                   "minutes\"}]}\n")
      << r.err;
}

}  // namespace
