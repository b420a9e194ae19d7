// The model-call route on the real program: the Cloudflare AI Gateway when
// the registry picks it and an account is known (from the environment or
// the vault), else the provider directly.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::acp_gateway {
namespace {

namespace kf = rez::kivd_fixture;

const std::string kRoute = R"({"provider":"anthropic","meta":{"session":"s9","project":"p1"}})";

TEST(ModelRouteOnKivd, TheCloudflareGatewayWhenAnAccountIsKnown) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"},
                {"CLOUDFLARE_ACCOUNT_ID", "acc1"},
                {"CF_AIG_TOKEN", "cft"},
                {"REZ_AI_GATEWAY_BASE", "http://127.0.0.1:9/v1//"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(kf::call(s.port, "PUT", "/api/providers/ai_gateway", R"({"active":"cloudflare"})", "ui")->status, 200u);
  const kf::Answer a = s.call("POST", "/api/acp/route", kRoute);
  ASSERT_EQ(a.status, 200u) << a.body;
  const json::Value v = a.json();
  EXPECT_EQ(kf::str(v, "gateway"), "cloudflare");
  EXPECT_EQ(kf::str(v, "label"), "Cloudflare AI Gateway mossgate-gateway");
  EXPECT_EQ(kf::str(v, "baseUrl"), "http://127.0.0.1:9/v1/acc1/mossgate-gateway/anthropic");
  EXPECT_EQ(json::write(kf::member(v, "headers")),
            R"({"cf-aig-authorization":"Bearer cft","cf-aig-metadata":"{\"app\":\"rez-acp\",\"project\":\"p1\",\"session\":\"s9\"}"})");
  // No Anthropic key in the vault: the gateway holds the key, none is handed out.
  EXPECT_TRUE(kf::member(v, "key").is_null());
  EXPECT_EQ(kf::str(kf::member(s.call("GET", "/api/acp/keys").json(), "gateway"), "cloudflare"),
            "connected: mossgate-gateway, with its gateway token");
}

TEST(ModelRouteOnKivd, DirectWithoutAnAccountAndTheAccountFromTheVault) {
  kf::Served s({{"REZ_KEYCHAIN", "memory"}, {"REZ_AI_GATEWAY_BASE", "http://gateway.example/v1"}});
  ASSERT_TRUE(s.healthy) << s.k.err();
  ASSERT_EQ(kf::call(s.port, "PUT", "/api/providers/ai_gateway", R"({"active":"cloudflare"})", "ui")->status, 200u);
  ASSERT_EQ(kf::call(s.port, "PUT", "/api/acp/keys/anthropic", R"({"value":"sk-ant-api-test-0123456789"})", "ui")->status,
            200u);
  const kf::Answer direct = s.call("POST", "/api/acp/route", kRoute);
  ASSERT_EQ(direct.status, 200u) << direct.body;
  EXPECT_EQ(kf::str(direct.json(), "gateway"), "direct");
  EXPECT_EQ(kf::str(direct.json(), "label"), "Anthropic directly (no gateway connected)");
  // The account kept in the vault: the gateway now, but its base is plain
  // http to another machine, so no key goes there.
  ASSERT_EQ(s.call("POST", "/api/vault", R"({"service":"cloudflare","name":"CLOUDFLARE_ACCOUNT_ID","value":"acc2"})").status,
            200u);
  const kf::Answer refused = s.call("POST", "/api/acp/route", kRoute);
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_NE(kf::str(refused.json(), "error").find("REZ_AI_GATEWAY_BASE"), std::string::npos) << refused.body;
  EXPECT_EQ(refused.body.find("sk-ant-api-test"), std::string::npos);
}

}  // namespace
}  // namespace rez::acp_gateway
