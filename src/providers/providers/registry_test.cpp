// The provider registry: which implementation each kind resolves to from
// the facts and the person's pins, each row's health, and the choice
// written to and read from a real providers.json.
#include "providers/providers/registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "providers/cloudflare/client.hpp"
#include "providers/cloudflare/cloudflare.hpp"

namespace rez::providers {
namespace {

namespace fs = std::filesystem;
using K = ProviderKind;

// Adding a kind or a row breaks these expectations on purpose: the joined names and the row total
// across the eight kinds are both fixed here.
TEST(ProviderRegistry, KindsAndTheirRows) {
  EXPECT_EQ(kind_names(), "ai_gateway, tunnel, edge_proxy, webhook_inbox, mcp_from_api, dev_portal, object_store, identity");
  std::size_t rows = 0;
  for (K k : kKinds) rows += implementations(k).size();
  EXPECT_EQ(rows, 20u);
  struct Case {
    const char* text;
    std::optional<K> kind;
  };
  // Traced through: " Edge-Proxy " is trimmed, lowered to "edge-proxy" and then becomes
  // "edge_proxy", which matches. "edgeproxy" stays as it is, since no separator is ever put in,
  // and matches nothing.
  for (const Case& c : std::initializer_list<Case>{{"edge_proxy", K::EdgeProxy},
                                                   {" Edge-Proxy ", K::EdgeProxy},
                                                   {"AI-GATEWAY", K::AiGateway},
                                                   {"edgeproxy", std::nullopt},
                                                   {"", std::nullopt},
                                                   {"identity ", K::Identity}})
    EXPECT_EQ(parse_kind(c.text), c.kind) << c.text;
  // Row ids get none of the leniency parse_kind gives kind names: a difference in case alone
  // yields a null pointer, so a caller has to check before using the row.
  EXPECT_EQ(lookup(K::Tunnel, "SSH"), nullptr);
  ASSERT_NE(lookup(K::Tunnel, "ssh"), nullptr);
  EXPECT_TRUE(lookup(K::Tunnel, "ssh")->planned());
}

// Each set of facts turns on a single flag, so a case shows what that flag alone does to the
// automatic pick. The last field tells whether the pin was left out of the decision.
TEST(ProviderRegistry, ResolutionFromFactsAndPins) {
  ProviderFacts none;
  ProviderFacts listening;
  listening.gateway_listening = true;
  ProviderFacts signed_in;
  signed_in.signed_in = true;
  ProviderFacts cf;
  cf.cloudflare_credentials = true;
  struct Case {
    K kind;
    ProviderFacts facts;
    Choices pins;
    const char* id;
    bool automatic;
  };
  // A pin counts only when it names a built row of a kind that can be chosen. The unknown "nope"
  // falls back to "direct" and reports automatic as true, and identity follows the sign-in even
  // when "local" is pinned. For the object store, credentials alone are enough to pick
  // "cloudflare", yet a pin to "local" still wins.
  const Case cases[] = {
      {K::AiGateway, none, {}, "direct", true},
      {K::AiGateway, listening, {}, "builtin", true},
      {K::AiGateway, signed_in, {}, "cloudflare", true},
      {K::AiGateway, none, {{"ai_gateway", "builtin"}}, "builtin", false},
      {K::AiGateway, none, {{"ai_gateway", "nope"}}, "direct", true},
      {K::Tunnel, none, {{"tunnel", "quick-tunnel"}}, "local", true},  // planned: ignored
      {K::Identity, signed_in, {{"identity", "local"}}, "mossgate-account", true},
      {K::Identity, none, {}, "local", true},
      {K::ObjectStore, cf, {}, "cloudflare", true},
      {K::ObjectStore, cf, {{"object_store", "local"}}, "local", false},
      {K::WebhookInbox, none, {}, "inbox", true},
      {K::McpFromApi, none, {}, "openapi", true},
      {K::DevPortal, none, {}, "artifact", true},
  };
  for (const Case& c : cases) {
    Resolved r = resolve(c.kind, c.facts, c.pins);
    EXPECT_EQ(r.id, c.id) << kind_name(c.kind);
    EXPECT_EQ(r.automatic, c.automatic) << kind_name(c.kind);
  }
}

TEST(ProviderRegistry, HealthOfEachRow) {
  // Joins state and detail so one comparison covers both. The row is dereferenced unchecked, so
  // the id has to exist for that kind.
  auto detail = [](K k, const char* id, ProviderFacts f) {
    Health h = health(k, *lookup(k, id), f);
    return std::string(h.state) + ": " + h.detail;
  };
  // These facts are built up as the test goes on, so the order of the steps matters: each
  // expectation sees every flag set above it.
  ProviderFacts f;
  EXPECT_EQ(detail(K::AiGateway, "direct", f), "needs_setup: no provider API key yet: add one in Settings > API keys");
  EXPECT_EQ(detail(K::AiGateway, "builtin", f),
            "needs_setup: not listening: REZ's log says why (a port in use, or REZ_GATEWAY=off)");
  EXPECT_EQ(detail(K::Tunnel, "quick-tunnel", f), "planned: not built yet (50.75-T20)");
  EXPECT_EQ(detail(K::Tunnel, "local", f), "ready: built in");
  f.gateway_listening = true;
  f.provider_keys = 1;
  EXPECT_EQ(detail(K::AiGateway, "builtin", f),
            "ready: listening on loopback; 1 provider key in the vault, never handed to an agent");
  // One key reads "1 provider key" and two read "2 provider keys", so both forms of the count are
  // covered.
  f.provider_keys = 2;
  EXPECT_EQ(detail(K::AiGateway, "direct", f), "ready: 2 provider keys in the vault");
  // Starts from fresh facts so that the listening gateway and the keys above cannot affect the
  // Cloudflare row. Being signed in already makes it ready; the account id only changes the
  // detail.
  ProviderFacts s;
  s.signed_in = true;
  EXPECT_EQ(detail(K::AiGateway, "cloudflare", s),
            "ready: the hosted AI section is reachable; ACP calls go direct (no Cloudflare account id on this machine)");
  s.cloudflare_account = true;
  EXPECT_EQ(detail(K::AiGateway, "cloudflare", s),
            "ready: gateway mossgate-gateway reachable through your Cloudflare account; the AI section has a token or "
            "a sign-in");
  EXPECT_EQ(detail(K::Identity, "mossgate-account", ProviderFacts{}),
            "not_connected: not signed in: optional, nothing needs it until you link a project to the builder or sync");

  // The pin names a planned row, so the view reports the choice as automatic and the row as
  // neither active nor selectable.
  const json::Value v = kind_view(K::Tunnel, ProviderFacts{}, {{"tunnel", "quick-tunnel"}});
  EXPECT_EQ(json::write(v.as_object().find("activeFrom")->as_string()), "\"auto\"");
  // Relies on table order: the quick tunnel has to stay the second tunnel row.
  const json::Value& quick = v.as_object().find("implementations")->as_array().at(1);
  // The delimiter j is needed because the text itself holds a parenthesis followed by a quote,
  // which would end a plain raw string early. Comparing the written text fixes the order of the
  // members as well as their values.
  const std::string want =
      R"j({"id":"quick-tunnel","label":"cloudflared quick tunnel","builtin":true,"status":"planned","item":"50.75-T20","cost":"free; no account","summary":"A temporary public address, behind REZ's preview gate.","health":{"state":"planned","detail":"not built yet (50.75-T20)"},"active":false,"selectable":false})j";
  EXPECT_EQ(json::write(quick), want);
}

// Both variables point into the temporary directory, so the choices are written there and not in
// the configuration of whoever runs the test.
TEST(ProviderRegistry, ChoicesWrittenAndRead) {
  testing::TempDir t;
  testing::ScopedEnv config("XDG_CONFIG_HOME", t.path().string());
  testing::ScopedEnv home("HOME", t.path().string());
  const fs::path file = t.path() / "rez-zevireru/providers.json";

  // Three different refusals: a kind that cannot be chosen, an unknown id, and a row not built
  // yet. Each has to come before any write, which the missing file then proves.
  EXPECT_EQ(set_active(K::Identity, "local"),
            "Identity follows whether you are signed in; sign in or out in Settings > Account");
  EXPECT_EQ(set_active(K::AiGateway, "proxy"),
            "AI gateway has no implementation 'proxy'; it has direct, builtin, cloudflare");
  EXPECT_EQ(set_active(K::Tunnel, "quick-tunnel"), "cloudflared quick tunnel is not built yet (50.75-T20); it cannot be chosen");
  EXPECT_FALSE(fs::exists(file));

  EXPECT_EQ(set_active(K::AiGateway, "builtin"), std::nullopt);
  // The second write has to keep the first choice, since the whole document is replaced each time.
  EXPECT_EQ(set_active(K::ObjectStore, "local"), std::nullopt);
  EXPECT_EQ(testing::read_file(file), "{\n  \"active\": {\n    \"ai_gateway\": \"builtin\",\n    \"object_store\": \"local\"\n  }\n}\n");
  EXPECT_EQ(choices(), (Choices{{"ai_gateway", "builtin"}, {"object_store", "local"}}));  // the write dropped the cache
  // Clearing removes one kind's pin and leaves the others. It is accepted for identity too,
  // although choosing an id for identity is refused.
  EXPECT_EQ(set_active(K::ObjectStore, std::nullopt), std::nullopt);
  EXPECT_EQ(set_active(K::Identity, std::nullopt), std::nullopt);
  EXPECT_EQ(read_choices(), (Choices{{"ai_gateway", "builtin"}}));

  // Covers a document that is not an object, a pin that is not a string, broken JSON, and an
  // "active" of the wrong type. The uncached read is used because choices() could still answer
  // from before the file changed.
  for (const char* bad : {"[1,2]", R"({"active":{"tunnel":3}})", "{nope", R"({"active":[]})"}) {
    testing::write_file(file, bad);
    EXPECT_TRUE(read_choices().empty()) << bad;
  }
}


// The object store's Cloudflare client: made only when Cloudflare serves the
// store and its credentials are there; a local store never reads them.
TEST(ProviderRegistry, TheObjectStoresCloudflareClient) {
  // Both credential sources below count their calls here, which shows whether the decision asked
  // for credentials at all.
  int asked = 0;
  const auto creds = [&]() -> std::optional<cloudflare::Credentials> {
    ++asked;
    return cloudflare::Credentials{"tok", "acc-9", "env"};
  };
  const auto none = [&]() -> std::optional<cloudflare::Credentials> {
    ++asked;
    return std::nullopt;
  };
  ProviderFacts connected;
  connected.cloudflare_account = connected.cloudflare_credentials = true;

  EXPECT_EQ(make_cloudflare_storage_backend(connected, {{"object_store", "local"}}, creds), nullptr);
  EXPECT_EQ(make_cloudflare_storage_backend(ProviderFacts{}, {}, creds), nullptr);
  EXPECT_EQ(asked, 0) << "a local store reads no credentials";

  // Cloudflare serves the store here, so the source is asked once; its empty answer still means no
  // client.
  EXPECT_EQ(make_cloudflare_storage_backend(connected, {{"object_store", "cloudflare"}}, none), nullptr);
  EXPECT_EQ(asked, 1);
  // Pinned without an account connected: none either.
  EXPECT_EQ(make_cloudflare_storage_backend(ProviderFacts{}, {{"object_store", "cloudflare"}}, creds), nullptr);

  // The automatic pick and the explicit pin have to lead to the same client, with the account id
  // from the credentials ending up in its account URL.
  for (const Choices& pins : {Choices{}, Choices{{"object_store", "cloudflare"}}}) {
    auto client = make_cloudflare_storage_backend(connected, pins, creds);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->account_id(), "acc-9");
    EXPECT_EQ(client->account_url(), client->base() + "/accounts/acc-9");
  }
}

}  // namespace
}  // namespace rez::providers
