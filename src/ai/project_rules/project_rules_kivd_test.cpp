// A project's rules on the real program: a rule committed to a real git
// checkout is shown as needing trust, the window trusts its exact text, and
// the seat's matching command is then refused with the rule's reason.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace rez::project_rules {
namespace {

namespace kf = rez::kivd_fixture;
namespace fs = std::filesystem;

// The steps build on one another against a single running server: view, refused attempts at trust,
// trust, refusal of the command, and trust taken back. Moving a step changes what the later ones
// should see.
TEST(ProjectRulesOnKivd, ACommittedRuleRunsOnceTheWindowTrustsItsText) {
  kf::Served s;
  ASSERT_TRUE(s.healthy);
  const fs::path repo = s.home.root() / "r1";
  // In the file the pattern reads `curl\s`, so it needs white space after the word: `curl -s`
  // matches.
  testing::write_file(repo / ".rez/rules/no-curl.md",
                      "---\nevent: bash\naction: block\npattern: curl\\s\n---\nNo network from a seat.\n");
  testing::write_file(repo / ".rez/rules/broken.md", "---\nevent: often\npattern: x\n---\nm\n");
  // Adding the files puts them in git's index, which is what the `tracked` flag is read from. The
  // identity is passed on the command line so that the commit doesn't depend on the machine's git
  // configuration.
  const auto made = testing::run_shell("cd '" + repo.string() + "' && git init -q && git add .rez && git -c user.name=t " +
                                       "-c user.email=t@t commit -q -m rules");
  ASSERT_EQ(made.code, 0) << made.err;
  // The project is created without a repository, and the meta call below then points it at the
  // checkout made above. Without that folder the rules view would answer 400.
  ASSERT_EQ(kf::call(s.port, "POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})", "ui")->status, 200u);
  // Written as JSON, the path already carries its quotes and escapes, so it can be spliced
  // straight into the request bodies below.
  const std::string folder = json::write(json::Value(repo.string()));
  ASSERT_EQ(s.call("POST", "/api/projects/p1/meta", R"({"repo":)" + folder + R"(,"workingDir":)" + folder + "}").status, 200u);

  const json::Value v = s.call("GET", "/api/projects/p1/rules").json();
  EXPECT_EQ(kf::str(v, "dir"), ".rez/rules");
  EXPECT_TRUE(kf::member(v, "guardOn").as_bool());
  ASSERT_EQ(kf::member(v, "rules").as_array().size(), 2u);
  // The list is read by position: broken.md comes first and no-curl.md second. Another rule file
  // sorting before either would shift these indexes, here and further down.
  const json::Value& broken = kf::member(v, "rules").as_array()[0];
  EXPECT_EQ(kf::str(broken, "state"), "invalid");
  const json::Value& rule = kf::member(v, "rules").as_array()[1];
  EXPECT_EQ(kf::str(rule, "state"), "needs-trust");
  EXPECT_EQ(kf::str(rule, "why"), "this file came from git: it stays off until you read it and trust it");
  EXPECT_TRUE(kf::member(rule, "tracked").as_bool());
  // Taken from the view, as the window would do; trust is given later by sending this same hash
  // back.
  const std::string hash = kf::str(rule, "hash");
  EXPECT_EQ(kf::num(kf::member(v, "limits"), "maxRules"), 50);

  // The seat's hook: nothing until the rule is trusted.
  auto ep = json::parse(testing::read_file(s.home.config() / "rez-zevireru/agent-hooks/endpoint.json"));
  ASSERT_TRUE(ep);
  const std::string hook_token = kf::str(*ep, "token");
  // Sends a Bash command as seat s1 about to run in the checkout. A request that fails gives a
  // default JSON value, so the comparisons with `{}` below also catch a hook that didn't answer.
  auto pre = [&](const std::string& command) {
    kf::Fields h{{"x-rez-hook-token", hook_token}, {"x-rez-seat", "s1"}, {"x-rez-seat-token", s.terminal_credential()}};
    const std::string body = R"({"hook_event_name":"PreToolUse","session_id":"a1","cwd":)" + folder +
                             R"(,"tool_name":"Bash","tool_input":{"command":)" + json::write(json::Value(command)) + "}}";
    auto a = kf::request(s.port, "POST", "/api/hooks/claude", "127.0.0.1", h, body);
    return a ? a->json() : json::Value();
  };
  // The command matches the pattern, so the empty answer comes from the missing trust.
  EXPECT_EQ(json::write(pre("curl -s http://x")), "{}");

  struct Put {
    std::string body;
    unsigned status;
    std::string error;
  };
  // The cases follow the order of the checks in the handler. An unknown file gives 404 even though
  // its hash is wrong too, because the file is looked up first. The broken rule is sent with its
  // correct hash, so it gets past the hash check and is turned down for its mistake.
  const Put puts[] = {
      {R"({"file":"no-curl.md","hash":")" + std::string(64, '0') + R"("})", 409,
       "no-curl.md changed since you read it: read it again, then trust it"},
      {R"({"file":"no-curl.md"})", 400, "name the `hash` you read: trust is for this exact text"},
      {R"({"file":"gone.md","hash":"x"})", 404, "there is no rule file 'gone.md' in .rez/rules"},
      {R"({"file":"broken.md","hash":")" + kf::str(broken, "hash") + R"("})", 409,
       "broken.md has a mistake, so there is nothing to trust yet: `often` is not an event; use bash, file, prompt, stop or all"},
  };
  for (const auto& p : puts) {
    auto a = kf::call(s.port, "PUT", "/api/projects/p1/rules/trust", p.body, "ui");
    EXPECT_EQ(a->status, p.status) << p.body;
    EXPECT_EQ(kf::str(a->json(), "error"), p.error) << p.body;
  }
  const std::string trust = R"({"file":"no-curl.md","hash":")" + hash + R"("})";
  // The project `nope` doesn't exist, so a 403 here rather than a 404 shows that the caller is
  // judged before the project is looked up.
  EXPECT_EQ(kf::call_as(s.port, s.terminal_credential(), "PUT", "/api/projects/nope/rules/trust", trust, "ui").status, 403u);

  // Agents read the rules under a grant of the "agents" tool set; the trust
  // is the person's, so no grant reaches it, whatever its tool sets, its
  // standing order or the client it says it is.
  const std::string reader = s.grant_token("a1", R"(["agents"])", R"(["p1"])");
  const std::string outsider = s.grant_token("a1", R"(["knowledge","planning","git"])", R"(["p1"])");
  ASSERT_FALSE(reader.empty() || outsider.empty());
  const auto view = kf::call_as(s.port, reader, "GET", "/api/projects/p1/rules", "", "mcp");
  ASSERT_EQ(view.status, 200u) << view.body;
  EXPECT_EQ(kf::member(view.json(), "rules").as_array().size(), 2u) << view.body;
  const auto outside = kf::call_as(s.port, outsider, "GET", "/api/projects/p1/rules", "", "mcp");
  EXPECT_EQ(outside.status, 403u) << outside.body;
  EXPECT_EQ(kf::str(outside.json(), "code"), "outside_toolsets") << outside.body;
  // Four attempts: each token with each client name. The request body is the correct one, which
  // succeeds further down when the window sends it, so only the caller can be the cause of the
  // 403.
  for (const std::string& token : {reader, outsider})
    for (const char* client : {"mcp", "ui"}) {
      const auto put = kf::call_as(s.port, token, "PUT", "/api/projects/p1/rules/trust", trust, client);
      EXPECT_EQ(put.status, 403u) << client << " " << put.body;
    }
  EXPECT_FALSE(kf::member(kf::member(s.call("GET", "/api/projects/p1/rules").json(), "rules").as_array()[1], "trusted")
                   .as_bool())
      << "no grant's trust was recorded";
  auto trusted = kf::call(s.port, "PUT", "/api/projects/p1/rules/trust", trust, "ui");
  ASSERT_EQ(trusted->status, 200u) << trusted->body;
  const json::Value after = trusted->json();
  // The reply to a trust request is the whole view again, so the new state can be read without
  // another GET.
  const json::Value& now = kf::member(after, "rules").as_array()[1];
  EXPECT_EQ(kf::str(now, "state"), "on");
  EXPECT_TRUE(kf::member(now, "trusted").as_bool());

  const json::Value refused = pre("curl -s http://x");
  // The lookup gives a pointer that is null when the hook had nothing to say, so it must be
  // checked before it is dereferenced.
  const json::Value* out = refused.find("hookSpecificOutput");
  ASSERT_TRUE(out) << json::write(refused);
  EXPECT_EQ(kf::str(*out, "permissionDecisionReason"),
            "REZ project-rules: rule `no-curl` (.rez/rules/no-curl.md): No network from a seat.");
  const std::string journal = testing::read_file(s.home.config() / "rez-zevireru/guard-journal.jsonl");
  EXPECT_NE(journal.find(R"("guard":"project-rules","action":"refused")"), std::string::npos) << journal;

  // Taking the trust back: the rule is off again, and the project keeps no
  // guard settings at all.
  auto back = kf::call(s.port, "PUT", "/api/projects/p1/rules/trust", R"({"file":"no-curl.md","trusted":false})", "ui");
  ASSERT_EQ(back->status, 200u) << back->body;
  EXPECT_EQ(json::write(pre("curl -s http://x")), "{}");
  // This entry was the only setting that differed from the defaults, so removing it makes the
  // handler drop the project's guard record.
  EXPECT_EQ(json::write(kf::member(s.call("GET", "/api/projects/p1/guards").json(), "settings")), "{}");
}

}  // namespace
}  // namespace rez::project_rules
