// The cloud workflow routes on the real program, nobody signed in: the
// list's signed-out state and the command routes' own refusals, made
// before the builder is asked.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace kf = rez::kivd_fixture;

TEST(WorkflowRoutesOnKivd, SignedOutListAndRefusedCommands) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}, {"REZ_BUILDER_URL", "http://127.0.0.1:9"}});
  ASSERT_TRUE(s.healthy);
  const kf::Answer listed = s.call("GET", "/api/automations/workflows?refresh=1");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_EQ(listed.body, R"({"workflows":[],"signedIn":false,"errors":[]})");

  const kf::Answer bad_id = s.call("POST", "/api/automations/workflows/a.b/pause", "");
  EXPECT_EQ(bad_id.status, 400u);
  EXPECT_EQ(bad_id.body, R"({"error":"'a.b' is not a workflow id","code":"invalid"})");
  const kf::Answer extra = s.call("POST", "/api/automations/workflows/w1/pause", R"({"expectedVersion":3,"x":1})");
  EXPECT_EQ(extra.status, 400u);
  EXPECT_EQ(kf::str(extra.json(), "code"), "invalid");
  EXPECT_EQ(kf::str(extra.json(), "error").rfind("the body is { expectedVersion? }: ", 0), 0u) << extra.body;
  // A blank body is no body: the builder is asked, and nobody is signed in.
  const kf::Answer blank = s.call("POST", "/api/automations/workflows/w1/cancel", "  \n");
  EXPECT_EQ(blank.status, 412u) << blank.body;
  EXPECT_EQ(kf::str(blank.json(), "code"), "signed_out");
}
