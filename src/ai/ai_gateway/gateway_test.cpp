/*
 * Checks the gateway core against real files and plain input tables: ports, upstream addresses,
 * request paths, saved settings, token grants, seat environments and the builtin route. Tests that
 * touch disk or the environment run in a fixture that points the configuration folder at a
 * temporary one, so gateway.json, gateway-tokens.json and providers.json are written and read back
 * there. Loaded grants, the key state source and the listening address live in the process and
 * outlast a test. The fixture resets the first two, while a test that sets the address clears it
 * again itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "ai/ai_gateway/ai_gateway.hpp"
#include "ai/ai_gateway/gateway.hpp"
#include "ai/ai_gateway/tokens.hpp"
#include "ai/acp_gateway/keys.hpp"
#include "ai/acp_gateway/route_slot.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"

namespace gw = rez::ai_gateway;
namespace fs = std::filesystem;
using rez::testing::ScopedEnv;

namespace {

// Members are initialised in the order they are declared, so dir has to stay first: home and
// config build their values from it.
class GatewayCore : public ::testing::Test {
 protected:
  rez::testing::TempDir dir;
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  // Holds no value, so that port() falls through to the saved settings, whatever the shell that
  // runs the tests has set.
  ScopedEnv port_env{"REZ_GATEWAY_PORT", std::nullopt};
  fs::path conf() const { return dir / "config/rez-zevireru"; }
  // Grants read or minted by an earlier test belong to another folder and would otherwise still be
  // in memory.
  void SetUp() override { gw::tokens::forget_loaded(); }
  // An empty function puts the vault back as the source of key states after a test has replaced
  // it.
  void TearDown() override { gw::set_key_states({}); }
};

// 65535 is the largest value that fits, and 70000 has to be refused rather than wrap round to
// 4464. Zero parses here although save_settings takes nothing below 1024: parsing and the rule for
// a saved port are separate. A lone "+" has no digits and gives none.
TEST(GatewayPort, EnvironmentNumbers) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {" 8123 ", 8123}, {"+8123", 8123}, {"0", 0}, {"65535", 65535}, {"-1", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"70000", std::nullopt}, {"8123a", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(gw::port_number(text), want) << text;
}

// Which upstream addresses are this machine's: a keyed preset gets no call
// in plain http to any other, and its warning names the rest.
TEST(GatewayRoute, LoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:11434", true},
      {"http://127.0.0.1", true},
      {"http://127.1.2.3:80/v1", true},
      {"http://localhost:8080/", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:9/x", true},
      {"http://127.0.0.1?x", true},
      {"http://127.0.0.1@evil.example/", false},
      {"http://user:pw@127.0.0.1.evil.example/", false},
      {"http://127.evil.example/", false},
      {"http://127.0.0.1.evil.example:80/", false},
      {"http://localhost.evil.example/", false},
      {"http://[::1].evil.example/", false},
      {"http://[::1]x/", false},
      {"http://127.0.0.256/", false},
      {"http://127.0.0/", false},
      {"http://127.0.0.1:80x/", false},
      {"http://192.0.2.1:9", false},
      {"http://x:1", false},
  };
  for (const auto& [address, loopback] : cases) EXPECT_EQ(gw::loopback_address(address), loopback) << address;
}

// A path that starts with a preset's id loses that segment and forwards the rest, so "/ollama"
// alone forwards "/". The paths under /v1/ name no preset: messages goes to anthropic,
// chat/completions and responses to openai, each forwarded whole. "/v1/messagesx" shows that the
// match ends at a segment boundary. Dot segments, a backslash and percent-encoded dots get no
// route at all.
TEST(GatewayRoute, PathsToPresets) {
  struct Case {
    const char* path;
    const char* preset;  // null: no route
    const char* forward;
  };
  const Case cases[] = {
      {"/v1/messages", "anthropic", "/v1/messages"},
      {"/v1/messages/count_tokens", "anthropic", "/v1/messages/count_tokens"},
      {"/v1/chat/completions", "openai", "/v1/chat/completions"},
      {"/v1/responses", "openai", "/v1/responses"},
      {"/openai/v1/models", "openai", "/v1/models"},
      {"/google/v1beta/models", "google", "/v1beta/models"},
      {"/ollama", "ollama", "/"},
      {"/v1/messagesx", nullptr, nullptr},
      {"/nope/v1", nullptr, nullptr},
      {"/openai/v1/%2e%2e", nullptr, nullptr},
      {"/openai/v1\\x", nullptr, nullptr},
      {"/openai/../v1", nullptr, nullptr},
      {"/openai/./v1", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = gw::route_request_path(c.path);
    // The continue also keeps the null preset and forward pointers away from the string
    // comparisons below.
    if (!c.preset) {
      EXPECT_FALSE(r) << c.path;
      continue;
    }
    // Stops the test here when there is no route, because the next lines dereference the result.
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->first->id, c.preset) << c.path;
    EXPECT_EQ(r->second, c.forward) << c.path;
  }
}

// All refused cases share one folder, so a file written by any of them would be noticed. Only
// after them is a good document saved and read back.
TEST_F(GatewayCore, SaveRefusesAndWritesNothing) {
  struct Case {
    gw::Settings s;
    const char* sentence;
  };
  auto with_upstream = [](const char* id, const char* address) {
    gw::Settings s;
    s.upstreams[id] = address;
    return s;
  };
  auto with_port = [](std::uint16_t p) {
    gw::Settings s;
    s.port = p;
    return s;
  };
  // The port cases sit on the edges of the rule: 1023 is the last one too low, and 7420 and 7422
  // are the two ends of the reserved range. 7423, the first port above it, is saved successfully
  // further down.
  const Case cases[] = {
      {with_upstream("openai", "http://x:1"), "OpenAI is not a server on this machine: its address is fixed"},
      {with_upstream("nope", "http://x:1"), "no preset 'nope'"},
      {with_upstream("lmstudio", "ftp://127.0.0.1:1"), "an address starts with http:// or https://"},
      {with_upstream("lmstudio", "http://u:p@127.0.0.1:1"),
       "'http://u:p@127.0.0.1:1' is not an address of a server (http://host:port, no credentials, no query)"},
      {with_upstream("lmstudio", "http://127.0.0.1:1/?q=1"),
       "'http://127.0.0.1:1/?q=1' is not an address of a server (http://host:port, no credentials, no query)"},
      {with_port(1023), "port 1023 cannot be the gateway's (1024 or more, and never Rez's own 7420 to 7422)"},
      {with_port(7420), "port 7420 cannot be the gateway's (1024 or more, and never Rez's own 7420 to 7422)"},
      {with_port(7422), "port 7422 cannot be the gateway's (1024 or more, and never Rez's own 7420 to 7422)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gw::save_settings(c.s), std::optional<std::string>(c.sentence));
    EXPECT_FALSE(fs::exists(conf() / "gateway.json"));
  }
  gw::Settings ok;
  ok.terminals = true;
  ok.port = 7423;
  ok.upstreams["ollama"] = "http://127.0.0.1:11500/";
  ASSERT_EQ(gw::save_settings(ok), std::nullopt);
  // Compares the exact text, which fixes the key order, the two-space indent and the final
  // newline.
  EXPECT_EQ(rez::testing::read_file(conf() / "gateway.json"),
            "{\n  \"terminals\": true,\n  \"port\": 7423,\n  \"upstreams\": {\n    \"ollama\": "
            "\"http://127.0.0.1:11500/\"\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat((conf() / "gateway.json").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The stored address keeps its "/"; the upstream in use is the checked one.
  EXPECT_EQ(gw::upstream_of(*gw::find_preset("ollama")), "http://127.0.0.1:11500");
  EXPECT_EQ(gw::port(), 7423);
  // Set only after the saved 7423 has been seen, so the change to 8123 shows that the environment
  // goes before the file.
  ScopedEnv p{"REZ_GATEWAY_PORT", " +8123"};
  EXPECT_EQ(gw::port(), 8123);
}

// The repeated key makes the document unreadable as a whole: neither of its two values is taken,
// and terminals gets its default.
TEST_F(GatewayCore, UnreadableSettingsAreSetAsideAndDefaultsHold) {
  rez::testing::write_file(conf() / "gateway.json", "{\"terminals\": true, \"terminals\": false}");
  const gw::Settings s = gw::load_settings();
  EXPECT_FALSE(s.terminals);
  EXPECT_FALSE(fs::exists(conf() / "gateway.json"));
  int aside = 0;
  // The name ends in the time it was set aside, so only its fixed beginning can be compared.
  for (const auto& e : fs::directory_iterator(conf()))
    if (e.path().filename().string().starts_with("gateway.json.corrupt-")) ++aside;
  EXPECT_EQ(aside, 1);
}

// save_settings refuses an address for openai, yet the variable redirects it, and every trailing
// "/" is removed. lmstudio keeps its default, so the variable reaches only the preset it names.
TEST_F(GatewayCore, UpstreamFromTheEnvironmentWinsEvenForFixedPresets) {
  ScopedEnv u{"REZ_GATEWAY_UPSTREAM_OPENAI", "http://127.0.0.1:9999///"};
  EXPECT_EQ(gw::upstream_of(*gw::find_preset("openai")), "http://127.0.0.1:9999");
  EXPECT_EQ(gw::upstream_of(*gw::find_preset("lmstudio")), "http://127.0.0.1:1234");
}

TEST_F(GatewayCore, TokensMintLookupRevoke) {
  // The last value asks for a life of 0 seconds, and the grant still gets 60.
  auto [text, rec] = gw::tokens::mint({"s1", "openai", "codex", {}, {}, {}, {}, "seat", 0});
  // 52 is the four characters of "kgw_" and 48 more.
  ASSERT_EQ(text.size(), 52u);
  EXPECT_TRUE(text.starts_with("kgw_"));
  EXPECT_EQ(rec.expires - rec.created, 60);
  EXPECT_TRUE(rec.id.starts_with("gt_"));
  EXPECT_EQ(rec.id.size(), 15u);
  const std::string file = rez::testing::read_file(conf() / "gateway-tokens.json");
  // The file holds the token's digest and not its text, so the text returned by mint cannot be
  // read back from disk.
  EXPECT_EQ(file.find(text), std::string::npos);
  EXPECT_NE(file.find(gw::tokens::digest_of(text)), std::string::npos);
  EXPECT_TRUE(gw::tokens::lookup("  " + text + "\n"));
  // One character short, one too many and a wrong prefix each have to miss; the whitespace around
  // the token above is trimmed.
  EXPECT_FALSE(gw::tokens::lookup(text.substr(0, 51)));
  EXPECT_FALSE(gw::tokens::lookup(text + "0"));
  EXPECT_FALSE(gw::tokens::lookup("kgx_" + text.substr(4)));
  // The service's own token answers but is never listed or written.
  const std::string own = gw::tokens::service_token();
  EXPECT_EQ(gw::tokens::lookup(own)->kind, "kivd");
  EXPECT_EQ(gw::tokens::list().size(), 1u);
  EXPECT_EQ(gw::revoke_tokens_of("s1"), 1u);
  // The second revoke finds nothing to remove, and the unchanged time shows that it does not
  // rewrite the file.
  const auto after = fs::last_write_time(conf() / "gateway-tokens.json");
  EXPECT_EQ(gw::revoke_tokens_of("s1"), 0u);
  EXPECT_EQ(fs::last_write_time(conf() / "gateway-tokens.json"), after);
  EXPECT_FALSE(gw::tokens::lookup(text));
}

TEST_F(GatewayCore, AnotherProcessWriteIsSeenAndACorruptFileSetAside) {
  auto [a, _] = gw::tokens::mint({"s1", "openai", {}, {}, {}, {}, {}, "seat", 600});
  // What another process writes (a new file in place) is read again.
  gw::tokens::forget_loaded();
  const std::string text = rez::testing::read_file(conf() / "gateway-tokens.json");
  fs::remove(conf() / "gateway-tokens.json");
  EXPECT_FALSE(gw::tokens::lookup(a));
  rez::testing::write_file(conf() / "gateway-tokens.json", text);
  fs::permissions(conf() / "gateway-tokens.json", fs::perms::owner_read | fs::perms::owner_write);
  // The lookup just before was a miss, and this one succeeds with no pause: a miss is not
  // remembered, so a file that has just arrived is read at once.
  EXPECT_TRUE(gw::tokens::lookup(a));
  rez::testing::write_file(conf() / "gateway-tokens.json", "{not json");
  // A hit is answered from memory for 100 ms after the last look.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_FALSE(gw::tokens::lookup(a));
  EXPECT_TRUE(gw::tokens::list().empty());
  bool aside = false;
  for (const auto& e : fs::directory_iterator(conf()))
    aside |= e.path().filename().string().starts_with("gateway-tokens.json.corrupt-");
  EXPECT_TRUE(aside);
}

// One grant of the tokens file: every key may be left out, the optional
// texts take null as none, the plain ones do not.
TEST(GatewayGrantRecord, Cases) {
  // An array fills the fields in order and leaves the rest at their defaults, and an unknown key
  // such as "other" is skipped. The error columns point at the last character of the bad value: in
  // {"subject":null} the null takes columns 12 to 15.
  struct Case {
    const char* text;
    const char* want;  // the grant written back, or the reader's error
  } cases[] = {
      {"{}", R"({"id":"","subject":"","kind":"","provider":"","adapter":null,"session":null,"project":null,)"
             R"("orchestration":null,"node":null,"created":0,"expires":0})"},
      {R"({"session":null,"expires":-1,"other":1})",
       R"({"id":"","subject":"","kind":"","provider":"","adapter":null,"session":null,"project":null,)"
       R"("orchestration":null,"node":null,"created":0,"expires":-1})"},
      {R"(["g1","s1"])", R"({"id":"g1","subject":"s1","kind":"","provider":"","adapter":null,"session":null,)"
                         R"("project":null,"orchestration":null,"node":null,"created":0,"expires":0})"},
      {R"({"subject":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"expires":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto r = rez::json::read<gw::tokens::TokenRecord>(c.text);
    EXPECT_EQ(r ? rez::json::to_json(*r) : r.error().text(), c.want) << c.text;
  }
}

// A tokens file without its map does not read: it is set aside and the
// gateway starts with no grants.
TEST_F(GatewayCore, ATokensFileWithoutItsMapIsSetAside) {
  // This is valid JSON, unlike the broken text in the earlier test, so it is the absent map alone
  // that makes the read fail.
  rez::testing::write_file(conf() / "gateway-tokens.json", "{}");
  fs::permissions(conf() / "gateway-tokens.json", fs::perms::owner_read | fs::perms::owner_write);
  gw::tokens::forget_loaded();
  EXPECT_TRUE(gw::tokens::list().empty());
  bool aside = false;
  for (const auto& e : fs::directory_iterator(conf()))
    aside |= e.path().filename().string().starts_with("gateway-tokens.json.corrupt-");
  EXPECT_TRUE(aside);
}

// Without a session the subject is made from the provider, "acp-groq", so a second token for groq
// revokes the first. The life of 86400 seconds is one day. groq has no adapter, while anthropic
// gets "claude".
TEST_F(GatewayCore, AcpTokensReplaceTheSubjectsEarlierOne) {
  const std::string first = gw::acp_token("groq");
  auto rec = gw::tokens::lookup(first);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->subject, "acp-groq");
  EXPECT_EQ(rec->provider, "groq");
  EXPECT_EQ(rec->adapter, std::nullopt);
  EXPECT_EQ(rec->kind, "acp");
  EXPECT_EQ(rec->expires - rec->created, 86400);
  const std::string second = gw::acp_token("groq");
  EXPECT_FALSE(gw::tokens::lookup(first));
  EXPECT_TRUE(gw::tokens::lookup(second));
  EXPECT_EQ(gw::tokens::lookup(gw::acp_token("mistral", {.session = std::string("sess-1")}))->provider, "mistral");
  EXPECT_EQ(gw::tokens::lookup(gw::acp_token("anthropic"))->adapter, std::optional<std::string>("claude"));
}

TEST_F(GatewayCore, SeatEnvIssuesForKeysThatAreSet) {
  gw::Settings s;
  s.terminals = true;
  ASSERT_EQ(gw::save_settings(s), std::nullopt);
  // With no address there is nothing to send a seat to, so the result is one note and no
  // variables, even though terminals is on.
  gw::set_listening_address(std::nullopt);
  auto off = gw::seat_env("a1", std::nullopt, {});
  EXPECT_TRUE(off.env.empty());
  ASSERT_EQ(off.notes.size(), 1u);
  rez::testing::write_file(conf() / "providers.json", R"({"active":{"ai_gateway":"builtin"}})");
  gw::set_listening_address("127.0.0.1:7426");
  // Only openai has a key, so exactly one provider contributes, with two variables: its base
  // address and its token.
  gw::set_key_states([](std::string_view p) { return std::string(p == "openai" ? "set" : "missing"); });
  // An earlier grant for the same seat name, which seat_env has to revoke when it issues the new
  // one.
  auto [old, _] = gw::tokens::mint({"a1", "openai", {}, {}, {}, {}, {}, "seat", 600});
  auto env = gw::seat_env("a1", std::string("p1"), {});
  ASSERT_EQ(env.env.size(), 2u);
  EXPECT_EQ(env.env[0], (std::pair<std::string, std::string>{"OPENAI_BASE_URL", "http://127.0.0.1:7426/openai/v1"}));
  EXPECT_EQ(env.env[1].first, "OPENAI_API_KEY");
  EXPECT_FALSE(gw::tokens::lookup(old));
  // The value handed over as the API key is a gateway token, so looking it up gives the seat's own
  // grant.
  auto rec = gw::tokens::lookup(env.env[1].second);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->kind, "seat");
  EXPECT_EQ(rec->project, std::optional<std::string>("p1"));
  EXPECT_EQ(rec->adapter, std::optional<std::string>("codex"));
  // A live seat of that name: nothing revoked or issued.
  auto live = gw::seat_env("a1", std::nullopt, [](std::string_view) { return true; });
  EXPECT_TRUE(live.env.empty());
  // A running seat still holds this token, so a second request under its name must leave it
  // working.
  EXPECT_TRUE(gw::tokens::lookup(env.env[1].second));
  gw::set_listening_address(std::nullopt);
}

// The "builtin" route while the gateway listens and after: each keyed
// provider's base address by its exact key, none for the servers on this
// machine or another spelling, and the status line; the route is installed
// for ACP calls exactly while there is an address, and the keys' report
// shows its status.
TEST_F(GatewayCore, BuiltinRouteDescribesTheListeningGateway) {
  namespace br = gw::builtin_route;
  namespace acp = rez::acp_gateway;
  // The address belongs to the process, so the test sets its own starting state.
  gw::set_listening_address(std::nullopt);
  EXPECT_EQ(br::status(), "not listening");
  EXPECT_EQ(br::endpoint("openai"), std::nullopt);
  EXPECT_EQ(acp::builtin_route(), nullptr);
  EXPECT_EQ(acp::builtin_status(), "not listening");

  gw::set_listening_address("127.0.0.1:43117");
  // Each address is the listening one, the preset's id and its suffix: anthropic and google have
  // none, the other three add "/v1". The key must match exactly, so a capital letter or a trailing
  // space gives none.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"anthropic", "http://127.0.0.1:43117/anthropic"},
      {"openai", "http://127.0.0.1:43117/openai/v1"},
      {"google", "http://127.0.0.1:43117/google"},
      {"openrouter", "http://127.0.0.1:43117/openrouter/v1"},
      {"groq", "http://127.0.0.1:43117/groq/v1"},
      {"ollama", std::nullopt},
      {"lmstudio", std::nullopt},
      {"", std::nullopt},
      {"OpenAI", std::nullopt},
      {"openai ", std::nullopt},
      {"google-ai-studio", std::nullopt},
      {"xai", std::nullopt},
  };
  for (const auto& [key, url] : cases) {
    const auto e = br::endpoint(key);
    ASSERT_EQ(e.has_value(), url.has_value()) << '"' << key << '"';
    if (!e) continue;
    EXPECT_EQ(*e, (acp::RouteEndpoint{"REZ's gateway on 127.0.0.1:43117", *url, "builtin"})) << key;
  }
  EXPECT_EQ(br::status(), "listening on 127.0.0.1:43117 (loopback only)");
  auto route = acp::builtin_route();
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->name(), "builtin");
  EXPECT_EQ(route->status(), br::status());
  EXPECT_EQ(route->endpoint("groq"), br::endpoint("groq"));
  const auto report = acp::keys_report();
  EXPECT_EQ(report.find("gateway")->find("builtin")->as_string(), "listening on 127.0.0.1:43117 (loopback only)");

  // The route fetched above is kept across this stop. New callers get null, and the held route
  // answers from the present state, not from the address it was installed with.
  gw::set_listening_address(std::nullopt);
  EXPECT_EQ(acp::builtin_route(), nullptr);
  EXPECT_EQ(route->status(), "not listening") << "a route held past the stop says so";
  EXPECT_EQ(route->endpoint("openai"), std::nullopt);
  EXPECT_EQ(acp::keys_report().find("gateway")->find("builtin")->as_string(), "not listening");
}

}  // namespace
