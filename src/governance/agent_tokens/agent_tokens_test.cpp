// Agent tokens: minted, recorded and revoked against OpenBao. OpenBao cannot
// run here: the server is a loopback HTTP stub (fake_openbao.hpp) that
// answers as the server does and keeps what it was asked. Each test has a
// private configuration folder (the test runner's XDG home).
#include "governance/agent_tokens/agent_tokens.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "secrets/openbao/fake_openbao.hpp"
#include "secrets/test_accounts/accounts.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"

using namespace rez;
namespace fs = std::filesystem;
namespace fb = rez::fake_openbao;

namespace {

std::string read_agent_tokens(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The contract names the stub, and the vault opens it at once.
struct OnOpenBao {
  fb::FakeOpenBao bao;
  explicit OnOpenBao(const std::string& extra = "") {
    fs::remove_all(paths::rez_config_dir());
    bao.write_contract(paths::xdg_config_home(), extra);
    vault::reopen_backend();
  }
  ~OnOpenBao() {
    fs::remove_all(paths::xdg_config_home() / "tarnwell");
    vault::reopen_backend();
  }
};

}  // namespace

TEST(AgentTokens, WithTheLocalVaultNothingIsMintedOrWritten) {
  vault::reopen_backend();
  EXPECT_FALSE(agent_tokens::backend_is_openbao());
  auto m = agent_tokens::mint("w1", std::string("p1"));
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_FALSE(*m);
  const auto issued = agent_tokens::agent_launch_env("/root", std::string("p1"), "w1", {});
  EXPECT_EQ(json::write(issued.reply_json()), R"({"tokenIssued":false,"tokenTtlSecs":null,"warnings":[]})");
  EXPECT_TRUE(issued.env.empty());
  EXPECT_EQ(agent_tokens::revoke("w1").value_or(true), false);
  EXPECT_TRUE(agent_tokens::revoke_for_agent("w1"));
  EXPECT_FALSE(fs::exists(agent_tokens::file_path()));
}

TEST(AgentTokens, AMintHandsTheSeatItsTokenAndKeepsOnlyTheAccessor) {
  OnOpenBao on;
  EXPECT_TRUE(agent_tokens::backend_is_openbao());
  const auto issued = agent_tokens::agent_launch_env("/root", std::string("p1"), "w1", {});
  EXPECT_EQ(json::write(issued.reply_json()), R"({"tokenIssued":true,"tokenTtlSecs":28800,"warnings":[]})");
  const std::map<std::string, std::string> env{{"BAO_ADDR", on.bao.addr()}, {"BAO_TOKEN", fb::FakeOpenBao::token(1)}};
  EXPECT_EQ(issued.env, env);
  // The token is hidden wherever it would be logged or shown.
  EXPECT_EQ(vault::redact_known_values("token " + fb::FakeOpenBao::token(1)), "token [vault:redacted]");

  const std::string file = read_agent_tokens(agent_tokens::file_path());
  EXPECT_EQ(file.find("hvs."), std::string::npos) << file;
  auto loaded = agent_tokens::load();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded["w1"].accessor, "acc-1");
  EXPECT_EQ(loaded["w1"].project, std::optional<std::string>("p1"));
  struct stat st{};
  ASSERT_EQ(::stat(agent_tokens::file_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A fresh token for the same agent takes the previous one's place.
  ASSERT_TRUE(agent_tokens::mint("w1", std::string("p1")));
  EXPECT_EQ(on.bao.revoked(), std::vector<std::string>{"acc-1"});
  EXPECT_EQ(agent_tokens::load()["w1"].accessor, "acc-2");

  // Stopping the seat revokes its token; a second stop has nothing to do.
  EXPECT_EQ(agent_tokens::revoke("w1").value_or(false), true);
  EXPECT_EQ(on.bao.revoked(), (std::vector<std::string>{"acc-1", "acc-2"}));
  EXPECT_TRUE(agent_tokens::load().empty());
  EXPECT_TRUE(agent_tokens::revoke_for_agent("w1"));
  EXPECT_EQ(on.bao.revoked().size(), 2u);
}

TEST(AgentTokens, OldEntriesAreDroppedAndAnUnreadableFileIsSetAside) {
  OnOpenBao on;
  const auto now = static_cast<std::uint64_t>(clock::now_unix_secs());
  agent_tokens::AgentTokenFile f;
  f["old"] = {"acc-old", std::nullopt, "2020-01-01T00:00:00Z", now - agent_tokens::kStaleSecs - 1};
  f["edge"] = {"acc-edge", std::nullopt, "2020-01-01T00:00:00Z", now - agent_tokens::kStaleSecs + 5};
  f["zero"] = {"acc-zero", std::nullopt, "2020-01-01T00:00:00Z", 0};
  ASSERT_TRUE(agent_tokens::save(f));
  ASSERT_TRUE(agent_tokens::mint("w1", std::nullopt));
  auto loaded = agent_tokens::load();
  EXPECT_FALSE(loaded.contains("old"));
  EXPECT_TRUE(loaded.contains("edge"));
  EXPECT_TRUE(loaded.contains("zero"));
  EXPECT_EQ(loaded["w1"].project, std::nullopt);
  EXPECT_NE(read_agent_tokens(agent_tokens::file_path()).find(R"("project": null)"), std::string::npos);

  // An entry without minted_secs reads as 0; one without accessor spoils the file.
  std::ofstream(agent_tokens::file_path()) << R"({"a":{"accessor":"x","minted_at":"t"}})";
  EXPECT_EQ(agent_tokens::load()["a"].minted_secs, 0u);
  std::ofstream(agent_tokens::file_path()) << R"({"a":{"minted_at":"t"}})";
  EXPECT_TRUE(agent_tokens::load().empty());
  bool aside = false;
  for (const auto& e : fs::directory_iterator(paths::rez_config_dir()))
    aside = aside || e.path().filename().string().starts_with("agent-tokens.corrupt-");
  EXPECT_TRUE(aside);
  EXPECT_FALSE(fs::exists(agent_tokens::file_path()));
}

TEST(AgentTokens, WhatCannotBeMintedIsAWarningAndTheSeatGoesOn) {
  {
    OnOpenBao on;
    const auto issued = agent_tokens::agent_launch_env("/root", std::string("Web"), "w1", {});
    EXPECT_FALSE(issued.token_issued);
    EXPECT_TRUE(issued.env.empty());
    EXPECT_EQ(issued.warnings,
              std::vector<std::string>{"no OpenBao token for this agent: project id 'Web' cannot name an OpenBao policy "
                                       "(lowercase letters, digits, '-', '_' and '.' only, 64 at most)"});
  }
  // A contract that cannot be used is the unavailable back end, never the local file.
  fb::FakeOpenBao bao;
  bao.write_contract(paths::xdg_config_home());
  const auto contract = paths::xdg_config_home() / "tarnwell" / "openbao.json";
  std::ofstream(contract) << R"({"addr":"ftp://127.0.0.1","approles":{"rez-platform":{"roleId":"r","secretIdFile":"/s"}}})";
  vault::reopen_backend();
  EXPECT_TRUE(agent_tokens::backend_is_openbao());
  const auto issued = agent_tokens::agent_launch_env("/root", std::nullopt, "w1", {});
  // The token's warning first, then each test account that could not be read.
  ASSERT_EQ(issued.warnings.size(), 3u);
  EXPECT_EQ(issued.warnings[0], "no OpenBao token for this agent: vault backend unavailable: " + contract.string() +
                                    " has addr 'ftp://127.0.0.1', which is not an http(s) address");
  EXPECT_TRUE(issued.warnings[1].starts_with("cloudflare/token could not be read for this agent: vault backend"))
      << issued.warnings[1];
  EXPECT_TRUE(issued.warnings[2].starts_with("github/token could not be read for this agent: ")) << issued.warnings[2];
  fs::remove_all(paths::xdg_config_home() / "tarnwell");
  vault::reopen_backend();
}

// The references a seat's files declare come after its token: what the
// vault holds reaches the environment, what it cannot give is a warning
// after the token's, and the token's variables stay.
TEST(AgentTokens, TheSeatsDeclaredReferencesFollowItsToken) {
  const std::map<std::string, std::string> refs{{"GH", "${vault:machine/dev/agent/gh}"},
                                                {"OTHER", "${vault:projects/p2/db/url}"}};
  {
    OnOpenBao on;
    const auto issued = agent_tokens::agent_launch_env("/root", std::string("p1"), "w1", refs);
    EXPECT_TRUE(issued.token_issued);
    EXPECT_EQ(issued.env, (std::map<std::string, std::string>{{"BAO_ADDR", on.bao.addr()},
                                                              {"BAO_TOKEN", fb::FakeOpenBao::token(1)}}));
    EXPECT_EQ(issued.warnings,
              (std::vector<std::string>{
                  "vault:machine/dev/agent/gh could not be resolved into $GH: vault:machine/dev/agent/gh does not "
                  "exist in the vault (or has no 'value' field)",
                  "vault:projects/p2/db/url belongs to project 'p2', not this agent's \u2014 not resolved into $OTHER"}));
    // The server was asked for the machine entry under the contract's mount.
    EXPECT_EQ(on.bao.to("/v1/rez/data/machine/dev/agent/gh").size(), 1u);
    EXPECT_TRUE(on.bao.to("/v1/rez/data/projects/p2/db/url").empty());
    ASSERT_TRUE(agent_tokens::revoke("w1"));
  }
  // An unusable OpenBao is named once for the token and again for each
  // reference it could not give.
  fb::FakeOpenBao bao;
  bao.write_contract(paths::xdg_config_home());
  const auto contract = paths::xdg_config_home() / "tarnwell" / "openbao.json";
  std::ofstream(contract) << R"({"addr":"ftp://127.0.0.1","approles":{"rez-platform":{"roleId":"r","secretIdFile":"/s"}}})";
  vault::reopen_backend();
  const auto issued = agent_tokens::agent_launch_env("/root", std::string("p1"), "w1", {{"GH", "vault:global/github/token"}});
  const std::string why =
      "vault backend unavailable: " + contract.string() + " has addr 'ftp://127.0.0.1', which is not an http(s) address";
  ASSERT_EQ(issued.warnings.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(issued.warnings.begin(), issued.warnings.begin() + 2),
            (std::vector<std::string>{"no OpenBao token for this agent: " + why,
                                      "vault:global/github/token could not be resolved into $GH: " + why}));
  EXPECT_TRUE(issued.warnings[2].starts_with("cloudflare/token could not be read for this agent: ")) << issued.warnings[2];
  EXPECT_TRUE(issued.env.empty());
  fs::remove_all(paths::xdg_config_home() / "tarnwell");
  vault::reopen_backend();
}

// The machine's test accounts come after the seat's declared references:
// a name both give gets the account's value, the others stay.
TEST(AgentTokens, TestAccountsComeAfterTheDeclaredReferences) {
  rez::env::set_process("REZ_KEYCHAIN", "memory");
  vault::reopen_backend();
  ASSERT_TRUE(vault::store_entry("github", "token", "from-ref", std::nullopt, {}));
  ASSERT_TRUE(vault::store_entry("github", "other", "kept-ref", std::nullopt, {}));
  ASSERT_TRUE(test_accounts::store_account("github", "token", {{"token", "gh-account-1"}}, "pasted", std::nullopt));
  const auto issued = agent_tokens::agent_launch_env(
      "/root", std::nullopt, "w1", {{"GH_TOKEN", "vault:global/github/token"}, {"KEEP", "vault:global/github/other"}});
  EXPECT_EQ(issued.env, (std::map<std::string, std::string>{{"GH_TOKEN", "gh-account-1"}, {"KEEP", "kept-ref"}}));
  EXPECT_TRUE(issued.warnings.empty()) << issued.warnings.front();
  EXPECT_FALSE(issued.token_issued);
  fs::remove_all(paths::rez_config_dir());
}

#include "ai/ai_gateway/gateway.hpp"
#include "ai/ai_gateway/tokens.hpp"

namespace {

// When agent CLIs go through the local AI gateway, its base address and
// seat token come last and take the place of a declared reference of the
// same name; a gateway that is not the active one is a warning, and a seat
// of that name that is running keeps its token (none is issued or revoked).
TEST(AgentTokens, TheGatewaysVariablesComeLastAndItsNotesAreWarnings) {
  namespace gw = rez::ai_gateway;
  rez::env::set_process("REZ_KEYCHAIN", "memory");
  fs::remove_all(paths::rez_config_dir());
  gw::tokens::forget_loaded();
  vault::reopen_backend();
  ASSERT_TRUE(vault::store_entry("openai", "key", "from-ref", std::nullopt, {}));
  const std::map<std::string, std::string> refs{{"OPENAI_API_KEY", "vault:global/openai/key"}};
  gw::Settings s;
  s.terminals = true;
  ASSERT_EQ(gw::save_settings(s), std::nullopt);
  gw::set_listening_address(std::nullopt);
  const auto off = agent_tokens::agent_launch_env("/root", std::nullopt, "w2", refs);
  EXPECT_EQ(off.env, (std::map<std::string, std::string>{{"OPENAI_API_KEY", "from-ref"}}));
  ASSERT_EQ(off.warnings.size(), 1u);
  EXPECT_TRUE(off.warnings[0].starts_with("agent CLIs are set to run through Rez's gateway")) << off.warnings[0];

  std::ofstream(paths::rez_config_dir() / "providers.json") << R"({"active":{"ai_gateway":"builtin"}})";
  gw::set_listening_address("127.0.0.1:7426");
  gw::set_key_states([](std::string_view p) { return std::string(p == "openai" ? "set" : "missing"); });
  const auto on = agent_tokens::agent_launch_env("/root", std::string("p1"), "w2", refs);
  EXPECT_TRUE(on.warnings.empty()) << on.warnings.front();
  EXPECT_EQ(on.env.at("OPENAI_BASE_URL"), "http://127.0.0.1:7426/openai/v1");
  const std::string token = on.env.at("OPENAI_API_KEY");
  EXPECT_NE(token, "from-ref");
  EXPECT_TRUE(gw::tokens::lookup(token));

  const auto live = agent_tokens::agent_launch_env("/root", std::string("p1"), "w2", refs,
                                                   [](std::string_view n) { return n == "w2"; });
  EXPECT_EQ(live.env, (std::map<std::string, std::string>{{"OPENAI_API_KEY", "from-ref"}}));
  EXPECT_TRUE(gw::tokens::lookup(token)) << "the running seat's token stays";

  gw::set_key_states({});
  gw::set_listening_address(std::nullopt);
  fs::remove_all(paths::rez_config_dir());
}

}  // namespace
