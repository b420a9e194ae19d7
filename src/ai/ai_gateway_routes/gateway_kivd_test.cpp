// The gateway on the real program: its own listener, its routes, the
// person's settings and the tokens another process mints.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "base/testing/pattern.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;

namespace {

// Builds a shell prefix from the home's variables, such as env A='1' B='2' and a trailing space,
// ready to stand before a command. The single quotes keep spaces in a value whole, so no value may
// hold a single quote itself.
std::string env_prefix(const kf::Home& h) {
  std::string out = "env";
  for (const auto& [k, v] : h.env()) out += " " + k + "='" + v + "'";
  return out + " ";
}

// Runs the command line tool under the same environment as the test home, so that what it writes
// lands in the config directory the service reads. args goes in unquoted and the shell splits it
// into words.
rez::testing::Ran rezdev_in(const kf::Home& h, const std::string& args) {
  return rez::testing::run_shell(env_prefix(h) + (rez::testing::bin_dir() / "rezdev").string() + " " + args);
}

// Gives only the permission bits, without the file type. A failed stat gives 0, so a missing file
// fails a comparison with 0600 instead of passing unseen.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// One service carries the whole test, and the steps lean on their order: the log is counted before
// other calls could add to it, the settings file must be absent until the one good save, and the
// token counts are read before the revokes.
TEST(GatewayOnKivd, ListensAndAnswersItsStatusSettingsAndTokens) {
  const std::uint16_t g = kf::free_port();
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_GATEWAY_PORT", std::to_string(g)}});
  ASSERT_TRUE(s.healthy);
  const std::string address = "127.0.0.1:" + std::to_string(g);
  // The line comes once the listener is bound.
  for (int i = 0; i < 100 && s.k.out().find("AI gateway listening") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The wait above gives up after 100 rounds of 50 ms, about five seconds, so a listener that
  // never came up fails here with the program's output printed.
  EXPECT_NE(s.k.out().find("[rez] AI gateway listening on http://" + address), std::string::npos) << s.k.out();

  auto health = kf::get(g, "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body,
            R"({"ok":true,"service":"rez-ai-gateway","presets":["anthropic","openai","google","openrouter","groq","ollama","lmstudio"]})");
  // Same path and port as the health check above; only the host argument differs, and that alone
  // turns the answer into 403.
  auto foreign = kf::get(g, "/health", "example.com");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403u);
  // Neither this call nor the next carries a token: an unknown preset gets 404 and a known one
  // 401, so the route is settled before the token is asked for.
  auto unrouted = kf::get(g, "/nope/v1");
  ASSERT_TRUE(unrouted);
  EXPECT_EQ(unrouted->status, 404u);
  const auto unrouted_v = unrouted->json();
  EXPECT_EQ(kf::str(kf::member(unrouted_v, "error"), "type"), "not_found");
  auto no_token = kf::request(g, "POST", "/anthropic/v1/messages", "127.0.0.1", {}, "{}");
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 401u);
  EXPECT_EQ(no_token->body,
            R"({"type":"error","error":{"type":"authentication_error","message":"no Rez gateway token: send the kgw_ token Rez gave this agent as its API key"}})");

  // Refusals past the route are in the call log, newest first; never a token.
  auto log = kf::call_as(s.port, kf::kToken, "GET", "/api/gateway/log?limit=0");
  ASSERT_EQ(log.status, 200u) << log.body;
  const auto log_v = log.json();
  // Of the gateway calls so far only the 401 left a record; the health checks and the unrouted
  // path did not. A limit of 0 still returns that record.
  ASSERT_EQ(kf::member(log_v, "requests").as_array().size(), 1u) << log.body;
  const auto& call = kf::member(log_v, "requests").as_array()[0];
  EXPECT_EQ(kf::num(call, "status"), 401);
  EXPECT_EQ(kf::str(call, "path"), "/anthropic/v1/messages");
  auto unknown = kf::call_as(s.port, kf::kToken, "POST", "/api/gateway/presets/nope/test");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(kf::str(unknown.json(), "error"), "no gateway preset 'nope'");
  // The call answers 200 even when the preset's test does not succeed; the outcome is in ok.
  auto tested = kf::call_as(s.port, kf::kToken, "POST", "/api/gateway/presets/ollama/test");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_EQ(kf::str(tested.json(), "via"), "Rez's gateway on " + address);
  EXPECT_EQ(json::write(kf::member(tested.json(), "ok")), "false");

  auto st = kf::call_as(s.port, kf::kToken, "GET", "/api/gateway");
  ASSERT_EQ(st.status, 200u) << st.body;
  auto v = st.json();
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  // The comparison covers order as well as names, so adding, dropping or moving a key in the
  // answer fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"listening", "address", "active", "activeGateway", "settings", "presets",
                                            "tokens"}));
  // The port stays null although REZ_GATEWAY_PORT is set: these are the saved settings, not the
  // address in use.
  EXPECT_EQ(json::write(kf::member(v, "settings")), R"({"terminals":false,"port":null,"upstreams":{}})");
  const auto& presets = kf::member(v, "presets").as_array();
  ASSERT_EQ(presets.size(), 7u);
  EXPECT_EQ(kf::str(presets[1], "baseUrl"), "http://" + address + "/openai/v1");
  EXPECT_EQ(kf::str(presets[5], "id"), "ollama");
  EXPECT_EQ(kf::str(presets[5], "upstream"), "http://127.0.0.1:11434");

  // The person's settings: refusals write nothing; a good save is the file.
  const auto file = s.home.config() / "rez-zevireru/gateway.json";
  auto bad_port = kf::call_as(s.port, kf::kToken, "PUT", "/api/gateway/settings", R"({"port":7421})");
  EXPECT_EQ(bad_port.status, 400u);
  EXPECT_EQ(kf::str(bad_port.json(), "error"),
            "port 7421 cannot be the gateway's (1024 or more, and never Rez's own 7420 to 7422)");
  auto fixed = kf::call_as(s.port, kf::kToken, "PUT", "/api/gateway/settings", R"({"upstreams":{"openai":"http://x:1"}})");
  EXPECT_EQ(fixed.status, 400u);
  EXPECT_EQ(kf::str(fixed.json(), "error"), "OpenAI is not a server on this machine: its address is fixed");
  EXPECT_FALSE(std::filesystem::exists(file));
  // The port is the first one past the refused range of 7420 to 7422. The keys are in another
  // order than the file's, which shows that the save writes its own fixed order and layout.
  const std::string good = R"({"upstreams":{"ollama":"http://127.0.0.1:11500/"},"port":7423,"terminals":true})";
  const std::string terminal = s.terminal_credential();
  ASSERT_FALSE(terminal.empty());
  // The body is the one that succeeds below, so only the credential can be the cause of the 403.
  auto agent = kf::call_as(s.port, terminal, "PUT", "/api/gateway/settings", good, "ui");
  EXPECT_EQ(agent.status, 403u);
  EXPECT_EQ(kf::str(agent.json(), "error"),
            "the gateway's settings are the person's, in the window (Settings > API keys); an agent cannot change them");
  EXPECT_FALSE(std::filesystem::exists(file));
  auto saved = kf::call_as(s.port, kf::kToken, "PUT", "/api/gateway/settings", good, "ui");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(rez::testing::read_file(file),
            "{\n  \"terminals\": true,\n  \"port\": 7423,\n  \"upstreams\": {\n    \"ollama\": "
            "\"http://127.0.0.1:11500/\"\n  }\n}\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_NE(kf::call_as(s.port, kf::kToken, "GET", "/api/logs").body.find("settings: agent CLIs through the gateway on"),
            std::string::npos);
  // A file exists by now, so this checks the other half of the refusal: the saved value must stay
  // as it was.
  auto after_agent = kf::call_as(s.port, terminal, "PUT", "/api/gateway/settings", R"({"terminals":false})", "ui");
  EXPECT_EQ(after_agent.status, 403u);
  EXPECT_NE(rez::testing::read_file(file).find("\"terminals\": true"), std::string::npos);

  // Tokens another process mints are seen by the service.
  auto minted = rezdev_in(s.home, "gateway mint --subject s1 --kind seat --provider openai");
  ASSERT_EQ(minted.code, 0) << minted.err;
  auto m = json::parse(minted.out);
  ASSERT_TRUE(m);
  const std::string token = kf::str(*m, "token");
  EXPECT_TRUE(rez::testing::matches(token, "^kgw_[0-9a-f]{48}$")) << token;
  const auto tokens_file = s.home.config() / "rez-zevireru/gateway-tokens.json";
  EXPECT_EQ(mode_of(tokens_file), 0600u);
  // The full token appears in the mint output alone; the file must not hold it in plain form.
  EXPECT_EQ(rez::testing::read_file(tokens_file).find(token), std::string::npos);
  auto short_lived = rezdev_in(s.home, "gateway mint --subject s2 --kind acp --provider groq --lifetime 0");
  ASSERT_EQ(short_lived.code, 0) << short_lived.err;
  auto listed = kf::call_as(s.port, kf::kToken, "GET", "/api/gateway/tokens");
  ASSERT_EQ(listed.status, 200u);
  const auto listed_v = listed.json();
  const auto& rows = kf::member(listed_v, "tokens").as_array();
  ASSERT_EQ(rows.size(), 2u) << listed.body;
  std::vector<std::string> row_keys;
  for (const auto& [k, _] : rows[0].as_object()) row_keys.push_back(k);
  EXPECT_EQ(row_keys, (std::vector<std::string>{"id", "subject", "kind", "provider", "adapter", "session", "project",
                                                "orchestration", "node", "created", "expires"}));
  for (const auto& r : rows) {
    EXPECT_TRUE(rez::testing::matches(kf::str(r, "id"), "^gt_[0-9a-f]{12}$"));
    // Minted with a lifetime of 0, yet it lasts 60 seconds: the request is raised, not refused.
    // Rows are picked by subject, so their order does not matter.
    if (kf::str(r, "subject") == "s2") EXPECT_EQ(kf::num(r, "expires") - kf::num(r, "created"), 60);
  }
  // Taken as a copy because the parsed response is a temporary that ends with this statement.
  const auto counts = kf::member(kf::call_as(s.port, kf::kToken, "GET", "/api/gateway").json(), "tokens");
  EXPECT_EQ(kf::num(counts, "seat"), 1);
  EXPECT_EQ(kf::num(counts, "acp"), 1);

  // Run in order: the padded subject is trimmed to s1 and revokes its one token, then the repeat
  // finds none and still answers 200 with a count of 0.
  const std::pair<const char*, const char*> revokes[] = {
      {R"({"subject":"  s1 "})", R"({"subject":"s1","revoked":1})"},
      {R"({"subject":"s1"})", R"({"subject":"s1","revoked":0})"},
  };
  for (const auto& [body, want] : revokes) {
    auto r = kf::call_as(s.port, kf::kToken, "POST", "/api/gateway/tokens/revoke", body);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, want);
  }
  // Both sides of the limit: three spaces trim to length 0, and 201 is one over.
  for (const std::string& subject : {std::string("   "), std::string(201, 'x')}) {
    auto r = kf::call_as(s.port, kf::kToken, "POST", "/api/gateway/tokens/revoke", R"({"subject":")" + subject + "\"}");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(kf::str(r.json(), "error"), "subject is 1 to 200 characters");
  }
}

// With the gateway off the service is still healthy and its status route still answers; only the
// listener is missing.
TEST(GatewayOnKivd, OffKeepsItFromListening) {
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"REZ_GATEWAY", "off"}});
  ASSERT_TRUE(s.healthy);
  auto st = kf::call_as(s.port, kf::kToken, "GET", "/api/gateway");
  ASSERT_EQ(st.status, 200u);
  EXPECT_EQ(json::write(kf::member(st.json(), "listening")), "false");
  EXPECT_EQ(s.k.out().find("AI gateway listening"), std::string::npos);
}

}  // namespace
