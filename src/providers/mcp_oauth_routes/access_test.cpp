// Who may reach the connected accounts, the redirect address a sign-in
// registers, the callback page, and the checks of a provider's settings.
#include "providers/mcp_oauth_routes/access.hpp"

#include <gtest/gtest.h>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "control/gate/gate.hpp"
#include "control/router/router.hpp"
#include "providers/mcp_oauth/connections.hpp"
#include "providers/mcp_oauth/providers.hpp"
#include "providers/mcp_oauth_routes/settings.hpp"

namespace rez::mcp_oauth {
namespace {

// Without an actor the header is not set at all, which is a different case from a blank one.
router::Call call_by(std::optional<gate::Seat> seat, std::optional<std::string> actor = std::nullopt) {
  router::Call c;
  c.seat = std::move(seat);
  if (actor) c.request.headers.set("x-rez-actor", *actor);
  return c;
}

// Each row is a seat, an actor header and a reach with the expected outcome. The rows show that
// the terminal credential loses only KeepSecret, that an agent's seat fails even for Read, and
// that an actor header stops a change but not a read. A blank or non-ASCII actor does not count as
// unattended, so those changes pass.
TEST(McpOauthAccess, OwnerOnlyAndTheTerminalNeverKeepsASecret) {
  // The name is only filler: require_owner looks at the kind of seat, not at what the agent is
  // called.
  gate::Agent agent;
  agent.agent = "ann";
  const struct {
    std::optional<gate::Seat> seat;
    std::optional<std::string> actor;
    Reach reach;
    bool passes;
  } cases[] = {
      {gate::Owner{false}, std::nullopt, Reach::KeepSecret, true},
      {std::nullopt, std::nullopt, Reach::KeepSecret, true},
      {gate::Owner{true}, std::nullopt, Reach::KeepSecret, false},
      {gate::Owner{true}, std::nullopt, Reach::Change, true},
      {gate::Owner{true}, std::nullopt, Reach::Read, true},
      {gate::Seat(agent), std::nullopt, Reach::Read, false},
      {gate::Owner{false}, "agent:ann", Reach::Change, false},
      {gate::Owner{false}, "agent:ann", Reach::Read, true},
      {gate::Owner{false}, "   ", Reach::Change, true},
      {gate::Owner{false}, "caf\xc3\xa9", Reach::Change, true},
  };
  for (const auto& c : cases) {
    auto got = require_owner(call_by(c.seat, c.actor), c.reach);
    EXPECT_EQ(got.has_value(), c.passes) << c.actor.value_or("-") << " reach " << int(c.reach);
    // Agent seat, terminal and unattended session give the same refusal, so one set of checks fits
    // every failing row.
    if (!got) {
      EXPECT_EQ(got.error().status, 403);
      EXPECT_EQ(got.error().code, "owner_only");
      EXPECT_EQ(got.error().error, "connected accounts are this computer's owner's");
    }
  }
}

TEST(McpOauthAccess, TheRedirectNamesTheBoundPortAndTheProvidersHost) {
  // find_provider gives null for an unknown id, and the result is dereferenced unchecked here, so
  // both ids must stay in the provider table.
  const McpOauthProvider& g = *find_provider("google");
  const McpOauthProvider& m = *find_provider("microsoft");
  {
    testing::ScopedEnv e("REZ_API_PORT", std::string("7421"));
    EXPECT_EQ(redirect_uri(g).value(), "http://127.0.0.1:7421/api/mcp-oauth/callback");
    EXPECT_EQ(redirect_uri(m).value(), "http://localhost:7421/api/mcp-oauth/callback");
  }
  // A port that is not all digits must give the 400 and not an address with the bad text in it.
  for (const char* port : {"", "74a1"}) {
    testing::ScopedEnv e("REZ_API_PORT", std::string(port));
    auto r = redirect_uri(g);
    ASSERT_FALSE(r) << port;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().error, "the request did not say which port REZ listens on");
  }
  // Ids are matched with their case: Google is unknown although google exists, and the message
  // repeats the id as it was written.
  EXPECT_EQ(provider("Google").error().error, "no such provider: Google");
  EXPECT_EQ(provider("Google").error().status, 404);
}

// The rejected ids each break one rule of the form: braces around it, a leading blank, no dashes,
// a missing last group, a letter past f, and one digit too many at the end. Mixed case passes.
TEST(McpOauthAccess, TenantIdsAndThePage) {
  const struct {
    const char* text;
    bool guid;
  } tenants[] = {
      {"00000000-0000-0000-0000-000000000000", true},    {"ABCDEF01-abcd-0000-0000-0123456789AB", true},
      {"{00000000-0000-0000-0000-000000000000}", false}, {" 00000000-0000-0000-0000-000000000000", false},
      {"00000000000000000000000000000000", false},       {"00000000-0000-0000-0000", false},
      {"0000000g-0000-0000-0000-000000000000", false},   {"00000000-0000-0000-0000-0000000000000", false},
  };
  for (const auto& t : tenants) EXPECT_EQ(is_tenant_guid(t.text), t.guid) << t.text;
  // The message already holds an escaped ampersand, which must come out escaped once more so that
  // the page shows the text as it was given. The quotes stay.
  const std::string page = callback_page("a<b & c", "&amp; \"q\"");
  EXPECT_EQ(page,
            "<!doctype html><meta charset=utf-8><meta name=color-scheme content=\"light dark\"><title>a&lt;b &amp; "
            "c</title><body style=\"font:16px system-ui;max-width:34rem;margin:4rem auto;padding:0 1rem\"><h1 "
            "style=\"font-size:1.25rem\">a&lt;b &amp; c</h1><p>&amp;amp; \"q\"</p>");
  // Pins the length of the note, so any edit of its wording has to change this number as well.
  EXPECT_EQ(kUntrustedNote.size(), 377u);
}

TEST(McpOauthAccess, ClientIdsAreOneWord) {
  // The length limit lies between 200 and 201. Unlike visible_ascii this check allows letters
  // beyond ASCII, as in the last row, but no blank, no-break space (c2 a0), delete character or
  // control character (c2 85). The literal with the no-break space is split because a following b
  // would be read as part of the hex escape.
  const struct {
    std::string id;
    bool ok;
  } ids[] = {
      {"abc.apps.googleusercontent.com", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"a b", false},
      {"a\xc2\xa0"
       "b",
       false},
      {"a\x7f", false},
      {"a\xc2\x85", false},
      {"caf\xc3\xa9", true},
  };
  for (const auto& c : ids) EXPECT_EQ(one_word_client_id(c.id), c.ok) << c.id;
}

// The checks of a PUT body in their order, against a real connections file;
// the secret checks need the vault and are run on the real program.
TEST(McpOauthAccess, SettingsRefusalsInTheirOrderChangeNothing) {
  rez::testing::TempDir t;
  // Points the connections file into the temporary directory, so the saves below do not touch a
  // real one and its absence can be tested.
  testing::ScopedEnv e("REZ_MCP_OAUTH_FILE", std::string((t / "mcp-oauth.json").string()));
  const McpOauthProvider& g = *find_provider("google");
  const McpOauthProvider& m = *find_provider("microsoft");
  // The auto return type makes this a copy of the object, which is needed because the parsed value
  // is a temporary. The value() call means every body in the table must be valid JSON.
  auto body = [](std::string_view text) { return json::parse(text).value().as_object(); };
  // Several rows break two rules at once, and the expected sentence shows which check comes first.
  // The client id "a b" and the project My-Proj are refused for their form although no product is
  // chosen either. The long project id has 42 characters.
  const struct {
    const McpOauthProvider* p;
    const char* body;
    const char* sentence;
  } cases[] = {
      {&g, R"({"clientid":"abc"})", "clientid is not a field of a connected account"},
      {&g, R"({"clientId":"abc","bogus":1})", "bogus is not a field of a connected account"},
      {&m, R"({"clientId":"abc","tenant":"nope","products":{"mail":{}}})",
       "nope is not a tenant id: it is the Directory (tenant) ID of your Entra tenant, a GUID like "
       "00000000-0000-0000-0000-000000000000"},
      {&m, R"({"clientId":"abc","products":{"mail":{}}})", "the tenant id is needed"},
      {&g, R"({"clientId":"a b","products":{}})", "the client id is one word, as the provider shows it"},
      {&g, R"({"clientId":"abc","project":"My-Proj","products":{}})",
       "a Google Cloud project id is lowercase letters, digits and '-'"},
      {&g, R"({"clientId":"abc","project":"a23456789012345678901234567890123456789012","products":{}})",
       "a Google Cloud project id is lowercase letters, digits and '-'"},
      {&g, R"({"clientId":"abc","products":{"fax":{}}})", "Google Workspace has no product fax"},
      {&g, R"({"clientId":"abc","products":{"people":{"access":"write"}}})",
       "People (contacts and directory) has no write access in Rez"},
      {&g, R"({"clientId":"abc","products":{"gmail":{"access":"all"}}})", "access is read or write"},
      {&g, R"({"clientId":"abc"})", "choose at least one product"},
      {&g, R"({"clientId":"  ","products":{"gmail":"write"}})", "the client id is needed"},
      {&g, R"({"clientId":7,"products":{"gmail":{}}})", "the client id is needed"},
  };
  for (const auto& c : cases) {
    auto got = save_settings(*c.p, body(c.body));
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().error, c.sentence) << c.body;
    EXPECT_EQ(got.error().code, "bad_request");
  }
  // No refused body may create the file, not even one whose earlier fields were fine.
  EXPECT_FALSE(std::filesystem::exists(t / "mcp-oauth.json"));
  // A project id of 40 characters and an upper-case tenant pass their checks
  // (Microsoft needs no secret, so the save goes through).
  auto saved = save_settings(m, body(R"({"clientId":" abc ","tenant":"ABCDEF01-abcd-0000-0000-0123456789AB",
      "project":"a234567890123456789012345678901234567890","products":{"mail":"write","work-iq":{"access":"write"}}})"));
  ASSERT_TRUE(saved) << saved.error().error;
  // The blanks around the client id are trimmed before it is checked and saved; inside the id they
  // would be refused.
  EXPECT_EQ(saved->client_id, "abc");
  EXPECT_EQ(saved->products.at("mail").access, "read") << "a bare string is read";
  EXPECT_EQ(saved->products.at("work-iq").access, "write");
  // A second save may leave fields out: without a client id or tenant in the body the saved ones
  // stand, as the tenant check at the end confirms. Naming products with null is different from
  // leaving them out.
  auto again = save_settings(m, body(R"({"products":null})"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->products.empty()) << "null clears the products";
  EXPECT_EQ(again->tenant, "ABCDEF01-abcd-0000-0000-0123456789AB");
}

}  // namespace
}  // namespace rez::mcp_oauth
