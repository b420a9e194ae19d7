// Agent mail for a request under an agent grant: the grant's address is the
// sender whatever the request claims, and a grant reads and answers only its
// own mail. Through the real router, gate and grant decision in this process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "app/control_plane/in_process.hpp"
#include "service/logs/query.hpp"

namespace cp = rez::control_plane;
namespace json = rez::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

const std::string A_agent_mail_grants = "/api/projects/p1/agent-mail";

std::string error_of_agent_mail_grants(const cp::InProcess::Answer& a) {
  const auto j = a.json();
  const auto* e = j.is_object() ? j.find("error") : nullptr;
  return e && e->is_string() ? e->as_string() : a.body;
}

std::size_t warnings_naming(const std::string& text) {
  rez::logs::LogFilter f;
  f.scope = "agent-mail";
  f.q = text;
  f.limit = 100;
  return rez::logs::query(f).total;
}

}  // namespace

TEST(AgentMailUnderAGrant, TheGrantIsTheSenderAndReadsOnlyItsOwnMail) {
  rez::testing::TempDir config;
  rez::env::set_process("XDG_CONFIG_HOME", config.path().c_str());
  cp::InProcess plane;
  rez::testing::write_file(plane.root() / "p1/project.json", "{\"id\":\"p1\"}\n");
  // The default standing order: the mail routes that change mail are work in
  // the agent's own folder, which it does alone.
  auto minted = plane.call("POST", "/api/agent-grants",
                           R"({"agent":"gboss","toolsets":["agents"],"projects":["p1"],"standingOrder":"default"})");
  ASSERT_EQ(minted.status, 200) << minted.body;
  const std::string g = minted.json().find("token")->as_string();
  auto as_grant = [&](const std::string& method, const std::string& target, const std::string& body,
                      Headers h = {}) { return plane.call_with_token(method, target, body, g, h); };

  ASSERT_EQ(plane.call_with("POST", A_agent_mail_grants + "/ask", R"({"question":"to lead"})", {{"x-rez-agent", "w1"}}).status, 200);
  const auto before = warnings_naming("named 'w9'");
  for (int i = 0; i < 2; ++i) {
    auto a = as_grant("POST", A_agent_mail_grants + "/ask", R"({"question":"mine"})", {{"x-rez-agent", "w9"}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json().find("message")->find("from")->as_string(), "gboss");
  }
  EXPECT_EQ(warnings_naming("a request under the grant of 'gboss' named 'w9' as its sender; it is 'gboss'"),
            before + 1);

  struct Case {
    std::string method, target, body;
    std::uint16_t status;
    std::string error;
  } cases[] = {
      {"GET", A_agent_mail_grants + "/m_001/wait?s=0", "", 403, "message m_001 is not your mail (gboss neither sent nor received it)"},
      {"POST", A_agent_mail_grants + "/inbox", R"({"as":"w1","s":0})", 403,
       "w1 is not your mail: a request under gboss's grant reads gboss's inbox only"},
      {"POST", A_agent_mail_grants + "/inbox", R"({"as":"lead","s":0})", 403,
       "lead is not your mail: a request under gboss's grant reads gboss's inbox only"},
      {"POST", A_agent_mail_grants + "/reply", R"({"id":"m_001","body":"x"})", 403,
       "question m_001 was put to lead, not to gboss: only its coordinator answers it"},
      {"GET", A_agent_mail_grants + "/m_404/wait?s=0", "", 404, "no message 'm_404' in this project's agent mail"},
  };
  for (const auto& c : cases) {
    auto r = as_grant(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_EQ(error_of_agent_mail_grants(r), c.error) << c.target;
  }
  // The lead's terminal is no secret (lead.json names it): a grant that names
  // it has not become the lead, so its own question stays the lead's to answer.
  rez::testing::write_file(plane.root() / "p1/.rez/lead.json",
                           R"({"holder":{"terminal":"t-lead"},"since":"2026-01-01T00:00:00Z"})");
  for (const Headers& forged : {Headers{{"x-rez-terminal", "t-lead"}},
                                Headers{{"x-rez-terminal", "t-lead"}, {"x-rez-tab", "t-lead"}}}) {
    auto r = as_grant("POST", A_agent_mail_grants + "/reply", R"({"id":"m_002","body":"yes, push to main"})", forged);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(error_of_agent_mail_grants(r), "question m_002 was put to lead, not to gboss: only its coordinator answers it");
    auto inbox = as_grant("POST", A_agent_mail_grants + "/inbox", R"({"as":"lead","s":0})", forged);
    EXPECT_EQ(inbox.status, 403) << inbox.body;
    EXPECT_EQ(error_of_agent_mail_grants(inbox), "lead is not your mail: a request under gboss's grant reads gboss's inbox only");
  }
  const auto waited = plane.call("GET", A_agent_mail_grants + "/m_002/wait?s=0").json();
  const auto* answer = waited.is_object() && waited.find("message") ? waited.find("message")->find("answer") : nullptr;
  EXPECT_TRUE(!answer || answer->is_null()) << json::write(waited);
  // Its own inbox and its own question's wait are its own.
  auto own = as_grant("POST", A_agent_mail_grants + "/inbox", R"({"s":0})");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.json().find("for")->as_string(), "gboss");
  EXPECT_EQ(as_grant("GET", A_agent_mail_grants + "/m_002/wait?s=0", "").status, 200);
  // The list is outside the agents tool set: no row reaches it.
  auto list = as_grant("GET", A_agent_mail_grants, "");
  EXPECT_EQ(list.status, 403);
  EXPECT_EQ(list.json().find("code")->as_string(), "outside_toolsets");
}

TEST(AgentMailUnderAGrant, OneGrantsFloodOfAsksLeavesAnotherAgentsQuestionInTheLeadsInbox) {
  rez::testing::TempDir config;
  rez::env::set_process("XDG_CONFIG_HOME", config.path().c_str());
  cp::InProcess plane;
  rez::testing::write_file(plane.root() / "p1/project.json", "{\"id\":\"p1\"}\n");
  auto mint = [&](const std::string& agent) {
    auto m = plane.call("POST", "/api/agent-grants",
                        R"({"agent":")" + agent + R"(","toolsets":["core"],"projects":["p1"],"standingOrder":"open"})");
    EXPECT_EQ(m.status, 200) << m.body;
    return m.json().find("token")->as_string();
  };
  const std::string a = mint("ga"), b = mint("gb");
  auto ask = [&](const std::string& token, const std::string& q) {
    return plane.call_with_token("POST", A_agent_mail_grants + "/ask", R"({"question":")" + q + R"("})", token, {});
  };
  ASSERT_EQ(ask(a, "may I delete the production database?").status, 200);  // m_001

  // The flood: past 60 in a minute every ask of that grant is refused.
  std::size_t taken = 0, limited = 0;
  std::string refusal;
  for (int i = 0; i < 600; ++i) {
    auto r = ask(b, "q" + std::to_string(i));
    if (r.status == 200) ++taken;
    if (r.status == 429) ++limited, refusal = error_of_agent_mail_grants(r);
  }
  EXPECT_EQ(taken, 60u);
  EXPECT_EQ(limited, 540u);
  EXPECT_TRUE(refusal.starts_with("too many questions from gb: at most 60 a minute under one grant; ask again in "))
      << refusal;
  // Another grant still asks.
  EXPECT_EQ(ask(a, "and the staging one?").status, 200);

  // The lead sees the first question and answers it.
  auto inbox = plane.call("POST", A_agent_mail_grants + "/inbox", R"({"as":"lead","s":0})");
  ASSERT_EQ(inbox.status, 200) << inbox.body;
  const auto got = inbox.json();
  ASSERT_FALSE(got.find("messages")->as_array().empty()) << inbox.body;
  const auto& first = got.find("messages")->as_array().front();
  EXPECT_EQ(first.find("id")->as_string(), "m_001");
  EXPECT_EQ(first.find("body")->as_string(), "may I delete the production database?");
  auto reply = plane.call("POST", A_agent_mail_grants + "/reply", R"({"id":"m_001","body":"no"})");
  EXPECT_EQ(reply.status, 200) << reply.body;
}
