// The provider registry's routes on the real program: the whole registry,
// one kind by its lenient name, and the person's choice made from the
// window alone, written to providers.json and seen by the next read.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::providers_routes {
namespace {

namespace kf = rez::kivd_fixture;

TEST(ProvidersOnKivd, ReadOpenChooseFromTheWindowOnly) {
  // The built-in gateway listens on a port of its own, not the default
  // another service on this machine may hold.
  kf::Served s({{"REZ_GATEWAY_PORT", std::to_string(kf::free_port())}});
  ASSERT_TRUE(s.healthy);
  const std::string kinds_sentence =
      "no provider kind 'nope'; the kinds are ai_gateway, tunnel, edge_proxy, webhook_inbox, mcp_from_api, "
      "dev_portal, object_store, identity";

  auto all = s.call("GET", "/api/providers");
  ASSERT_EQ(all.status, 200u) << all.body;
  const json::Value registry = all.json();
  EXPECT_EQ(kf::str(kf::member(registry, "profile"), "mode"), "local");
  const auto& kinds = kf::member(registry, "kinds").as_array();
  ASSERT_EQ(kinds.size(), 8u);
  EXPECT_EQ(kf::str(kinds.front(), "kind"), "ai_gateway");
  // The built-in gateway listens and nothing else is set up: it is the pick.
  EXPECT_EQ(kf::str(kinds.front(), "active"), "builtin");
  EXPECT_EQ(kf::str(kinds.front(), "activeFrom"), "auto");
  EXPECT_EQ(kf::str(kinds.back(), "kind"), "identity");
  EXPECT_FALSE(kf::member(kinds.back(), "choosable").as_bool());

  auto dashed = s.call("GET", "/api/providers/Edge-Proxy");
  ASSERT_EQ(dashed.status, 200u);
  EXPECT_EQ(kf::str(dashed.json(), "kind"), "edge_proxy");
  auto nope = s.call("GET", "/api/providers/nope");
  EXPECT_EQ(nope.status, 404u);
  EXPECT_EQ(kf::str(nope.json(), "error"), kinds_sentence);

  // Anything but the window hears the person's sentence, even for a kind
  // that does not exist and a null choice.
  const std::string tc = s.terminal_credential();
  ASSERT_FALSE(tc.empty());
  for (const char* path : {"/api/providers/tunnel", "/api/providers/nope"}) {
    auto agent = kf::call_as(s.port, tc, "PUT", path, R"({"active":null})", "ui");
    EXPECT_EQ(agent.status, 403u) << path;
    EXPECT_EQ(kf::str(agent.json(), "error"),
              "choosing a provider is the person's, in the window (Settings > Providers); an agent cannot");
  }
  EXPECT_EQ(kf::call(s.port, "PUT", "/api/providers/ai_gateway", R"({"active":"builtin"})", "cli")->status, 403u);

  EXPECT_EQ(kf::str(kf::call(s.port, "PUT", "/api/providers/nope", "{}", "ui")->json(), "error"), kinds_sentence);
  auto planned = kf::call(s.port, "PUT", "/api/providers/tunnel", R"({"active":"ssh"})", "ui");
  EXPECT_EQ(planned->status, 400u);
  EXPECT_EQ(kf::str(planned->json(), "error"), "SSH tunnel is not built yet (50.75-T21); it cannot be chosen");
  EXPECT_EQ(kf::call(s.port, "PUT", "/api/providers/ai_gateway", R"({"active":7})", "ui")->status, 422u);

  auto chosen = kf::call(s.port, "PUT", "/api/providers/ai_gateway", R"({"active":"direct","other":1})", "ui");
  ASSERT_EQ(chosen->status, 200u) << chosen->body;
  EXPECT_EQ(kf::str(chosen->json(), "active"), "direct");
  EXPECT_EQ(kf::str(chosen->json(), "activeFrom"), "chosen");
  EXPECT_EQ(testing::read_file(s.home.config() / "rez-zevireru/providers.json"),
            "{\n  \"active\": {\n    \"ai_gateway\": \"direct\"\n  }\n}\n");
  // The AI gateway's own answer follows the registry.
  EXPECT_EQ(kf::str(s.call("GET", "/api/gateway").json(), "activeGateway"), "direct");

  auto back = kf::call(s.port, "PUT", "/api/providers/ai_gateway", "{}", "ui");
  ASSERT_EQ(back->status, 200u);
  EXPECT_EQ(kf::str(back->json(), "activeFrom"), "auto");
  auto logged = s.call("GET", "/api/logs?scope=providers");
  EXPECT_NE(logged.body.find("ai_gateway is now direct"), std::string::npos) << logged.body;
  EXPECT_NE(logged.body.find("ai_gateway is now automatic"), std::string::npos) << logged.body;
}

}  // namespace
}  // namespace rez::providers_routes
