#include "ai/acp_gateway/route_for.hpp"
#include "ai/acp_gateway/route_body.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::acp_gateway {
namespace {

const ProviderPreset& preset(std::string_view id) { return *provider_preset(id); }

std::string header(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (k == name) return v;
  return "<none>";
}

TEST(CloudflareGatewayRoute, AddressHeadersAndMetadata) {
  struct Case {
    GatewaySettings s;
    std::string provider;
    std::string url;
    std::size_t headers;
  } cases[] = {
      {{"http://127.0.0.1:9/v1//", "acc1", "cft"}, "anthropic", "http://127.0.0.1:9/v1/acc1/mossgate-gateway/anthropic", 2},
      {{"https://gw.example/v1", "acc", std::nullopt}, "openai", "https://gw.example/v1/acc/mossgate-gateway/openai", 1},
      {{"https://gw.example/v1///", "a", "t"}, "google", "https://gw.example/v1/a/mossgate-gateway/google-ai-studio", 2},
  };
  for (const auto& c : cases) {
    auto r = CloudflareGateway(c.s).route(preset(c.provider), {}, std::nullopt);
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(r->url, c.url);
    EXPECT_EQ(r->provider, "cloudflare");
    EXPECT_EQ(r->label, "Cloudflare AI Gateway mossgate-gateway");
    ASSERT_EQ(r->headers.size(), c.headers) << c.url;
    // In name order: the token first.
    if (c.headers == 2) EXPECT_EQ(r->headers[0].first, "cf-aig-authorization");
    EXPECT_EQ(r->headers.back().first, "cf-aig-metadata");
    EXPECT_EQ(r->headers.back().second, R"({"app":"rez-acp"})");
  }
  // No account: no route and the not-connected sentence, token or not.
  CloudflareGateway none({"https://gw.example/v1", std::nullopt, "t"});
  EXPECT_FALSE(none.route(preset("anthropic"), {}, std::nullopt));
  EXPECT_EQ(none.status(), "not connected: no Cloudflare account (cloudflare/CLOUDFLARE_ACCOUNT_ID)");
  EXPECT_EQ(CloudflareGateway({"b", "a", std::nullopt}).status(),
            "connected: mossgate-gateway, without a gateway token (cloudflare/CF_AIG_TOKEN): the gateway must accept "
            "unauthenticated calls");
  EXPECT_EQ(CloudflareGateway({"b", "a", "t"}).status(), "connected: mossgate-gateway, with its gateway token");
  EXPECT_EQ(header(CloudflareGateway({"b", "a", "cft"}).route(preset("anthropic"), {}, std::nullopt)->headers,
                   "cf-aig-authorization"),
            "Bearer cft");
}

TEST(CloudflareGatewayRoute, MetadataKeepsOrderSkipsEmptiesAndCutsLongValues) {
  EXPECT_EQ(gateway_metadata({"p1", "o1", "n1", "s1"}, std::nullopt),
            R"({"app":"rez-acp","project":"p1","orchestration":"o1","node":"n1","session":"s1"})");
  EXPECT_EQ(gateway_metadata({"p1", "", std::nullopt, "s9"}, std::string_view("tenant")),
            R"({"app":"tenant","project":"p1","session":"s9"})");
  // 200 characters of two bytes each are cut to 120 characters, none split.
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "\xc3\xa9";
  auto v = json::parse(gateway_metadata({long_name, {}, {}, {}}, std::nullopt));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("project")->as_string(), long_name.substr(0, 240));
}

TEST(ModelRouteChoice, TheChoiceThenTheFallbacks) {
  const ProviderPreset& p = preset("anthropic");
  int cloudflare_asked = 0, connected_asked = 0;
  auto cf_route = [&](const ProviderPreset& pr, const GatewayCallInfo& info) -> std::optional<GatewayRoute> {
    ++cloudflare_asked;
    return CloudflareGateway({"https://gw/v1", "acc", std::nullopt}).route(pr, info, std::nullopt);
  };
  CloudflareResolver no_cf = [&](const ProviderPreset&, const GatewayCallInfo&) -> std::optional<GatewayRoute> {
    ++cloudflare_asked;
    return std::nullopt;
  };
  ConnectedRoute builtin = [&](const ProviderPreset&, const std::optional<RouteMeta>&) -> std::optional<json::Value> {
    ++connected_asked;
    return *json::parse(
        R"({"gateway":"builtin","label":"Rez's gateway on 127.0.0.1:1","baseUrl":"http://127.0.0.1:1/anthropic"})");
  };
  ConnectedRoute silent = [&](const ProviderPreset&, const std::optional<RouteMeta>&) -> std::optional<json::Value> {
    ++connected_asked;
    return std::nullopt;
  };
  const std::optional<RouteMeta> meta = RouteMeta{std::nullopt, "s9", "p1", std::nullopt, std::nullopt};
  struct Case {
    std::string choice;
    CloudflareResolver cf;
    const ConnectedRoute* connected;
    std::string gateway;
    int cf_asks, connected_asks;
  } cases[] = {
      {"cloudflare", cf_route, &builtin, "cloudflare", 1, 0},
      {"cloudflare", no_cf, &builtin, "builtin", 1, 1},
      {"cloudflare", no_cf, &silent, "direct", 1, 1},
      {"cloudflare", no_cf, nullptr, "direct", 1, 0},
      {"builtin", cf_route, &builtin, "builtin", 0, 1},
      {"builtin", cf_route, &silent, "direct", 0, 1},
      {"direct", cf_route, &builtin, "direct", 0, 0},
  };
  for (const auto& c : cases) {
    cloudflare_asked = connected_asked = 0;
    const ModelRoute r = pick_route(c.choice, c.cf, c.connected, p, meta, nullptr);
    EXPECT_EQ(r.gateway, c.gateway) << c.choice;
    EXPECT_EQ(cloudflare_asked, c.cf_asks) << c.choice << " " << c.gateway;
    EXPECT_EQ(connected_asked, c.connected_asks) << c.choice << " " << c.gateway;
    if (c.gateway == "direct") {
      EXPECT_EQ(r.label, "Anthropic directly (no gateway connected)");
      EXPECT_FALSE(r.base_url);
    }
    if (c.gateway == "cloudflare")
      EXPECT_EQ(header(r.headers, "cf-aig-metadata"), R"({"app":"rez-acp","project":"p1","session":"s9"})");
  }
}

TEST(ModelRouteChoice, APlainHttpGatewayToAnotherMachineIsRefused) {
  EXPECT_FALSE(gateway_base_refusal({"https://gateway.example/v1", {}, {}}));
  EXPECT_FALSE(gateway_base_refusal({"http://127.0.0.1:9/v1", {}, {}}));
  EXPECT_FALSE(gateway_base_refusal({"http://localhost/v1", {}, {}}));
  auto refused = gateway_base_refusal({"http://gateway.example/v1", {}, {}});
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("REZ_AI_GATEWAY_BASE"), std::string::npos);
}

// The route body's `meta`: five optional texts, any of which may end the array.
TEST(CloudflareGatewayRoute, RouteBodyRecords) {
  testing::RecordCases cases;
  cases.add<RouteMetaWire>("acp_gateway::Meta").add<RouteBody>("acp_gateway::RouteBody");
  EXPECT_GE(cases.run("src/ai/acp_gateway/testdata/records.txt"), 9);
}

}  // namespace
}  // namespace rez::acp_gateway
