/*
 * Runs side calls against a fake claude program and checks what comes back as values: the answer,
 * the error text, the pause and the status report. FakeClaude points the environment at a temp
 * folder; a test sets the fake's reply with answer(), calls sidecall::run, and can read how the
 * program was started with last_start(). The environment and the pause belong to the whole
 * process, so the fixture puts both back at its end, and these tests must not run side by side in
 * one process.
 */
#include "ai/sidecall/sidecall.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace rez {
namespace {

namespace fs = std::filesystem;

// A fake claude first on PATH, HOME, the configuration folder and the
// spend ledger in a temp folder.
struct FakeClaude {
  testing::TempDir t;
  // The value each variable had before its first set(), or nullopt for one that was not set, so
  // the destructor knows whether to restore it or unset it.
  std::map<std::string, std::optional<std::string>> saved;
  FakeClaude() {
    fs::create_directories(t / "bin");
    fs::create_symlink(rez::testing::source_dir() / REZ_SIDECALL_TESTDATA "/fake-claude", t / "bin/claude");
    set("PATH", (t / "bin").string() + ":/usr/bin:/bin");
    set("HOME", t.path().string());
    set("XDG_CONFIG_HOME", (t / "config").string());
    set("REZ_SPEND_DB", (t / "spend.sqlite").string());
    set("REZ_API_PORT", "7421");
    set("CLAUDE_CODE_CHILD_SESSION", "1");
    // A pause is kept outside the fixture, so one left by an earlier test would refuse the first
    // call here.
    sidecall::resume();
  }
  ~FakeClaude() {
    // This body runs before the members go, so the environment no longer points into the temp
    // folder when TempDir is destroyed.
    for (auto& [k, v] : saved)
      if (v) env::set_process(k, *v);
      else env::unset_process(k);
    sidecall::resume();
  }
  void set(const std::string& k, const std::string& v) {
    // Only the first set() of a name saves it. FailuresAreValues sets PATH a second time, and
    // saving again would restore the constructor's value instead of the one from before the test.
    if (!saved.contains(k)) {
      const char* was = std::getenv(k.c_str());
      saved[k] = was ? std::optional<std::string>(was) : std::nullopt;
    }
    env::set_process(k, v);
  }
  void answer(const std::string& json) { testing::write_file(t / "fake-claude.json", json); }
  json::Value last_start() {
    const std::string log = testing::read_file(t / "fake-claude.log");
    // The search starts before the closing newline, which it would otherwise find. For "a\nb\n" it
    // starts at index 2, finds the newline at 1 and keeps "b\n"; a log of one line finds none and
    // is taken whole.
    auto from = log.rfind('\n', log.size() - 2);
    auto v = json::parse(log.substr(from == std::string::npos ? 0 : from + 1));
    return v ? *v : json::Value();
  }
  sidecall::Request request(std::string label) {
    sidecall::Request r;
    r.label = std::move(label);
    r.system = "be brief";
    r.prompt = "is it stuck?";
    r.purpose = sidecall::Purpose::Judge;
    r.mechanism = "loopguard";
    return r;
  }
};

TEST(SideCall, AnswersThroughTheCommandLineAndBooksItsCost) {
  FakeClaude f;
  auto a = sidecall::run(f.t.path(), f.request("one"));
  ASSERT_TRUE(a) << sidecall::error_text(a.error());
  EXPECT_EQ(a->text, "OK");
  EXPECT_EQ(a->route, "cli");
  EXPECT_EQ(a->model, "claude-haiku-5-5");
  EXPECT_EQ(a->input_tokens, 3u);
  EXPECT_EQ(a->usd, 0.001);
  const json::Value start = f.last_start();
  const fs::path folder = f.t / "config/rez-zevireru/sidecall";
  EXPECT_EQ(start.find("cwd")->as_string(), folder.string());
  EXPECT_EQ(start.find("stdin")->as_string(), "is it stuck?");
  const auto& argv = start.find("argv")->as_array();
  ASSERT_EQ(argv.size(), 16u);
  std::vector<std::string> args;
  for (const auto& v : argv) args.push_back(v.as_string());
  EXPECT_EQ(args[0], "-p");
  EXPECT_EQ(args[4], "");
  EXPECT_EQ(args[7], (folder / "mcp.json").string());
  EXPECT_TRUE(args[13].starts_with((folder / "system-").string()));
  EXPECT_EQ(args[15], "claude-haiku-5-5");
  EXPECT_FALSE(fs::exists(args[13]));  // the system file lives for its call only
  EXPECT_EQ(testing::read_file(folder / "mcp.json"), "{\n  \"mcpServers\": {}\n}\n");
  // The fixture set the last three of these variables in the parent, so their absence shows that
  // they were taken out for the child. REZ_SIDECALL is the mark by which a nested call is refused.
  const json::Value& env = *start.find("env");
  EXPECT_EQ(env.find("REZ_SIDECALL")->as_string(), "1");
  EXPECT_FALSE(env.find("REZ_API_PORT"));
  EXPECT_FALSE(env.find("REZ_SPEND_DB"));
  EXPECT_FALSE(env.find("CLAUDE_CODE_CHILD_SESSION"));
  auto status = sidecall::status_json(f.t.path());
  EXPECT_EQ(status.find("paused")->is_null(), true);
  const auto& recent = status.find("recent")->as_array();
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent.back().find("purpose")->as_string(), "judge");
  EXPECT_EQ(recent.back().find("ok")->as_bool(), true);
}

TEST(SideCall, FailuresAreValues) {
  FakeClaude f;
  struct Case {
    std::string answer;
    std::string text;
  } cases[] = {
      {R"({"exit":2,"stdout":"","stderr":"boom\nbang"})",
       "the side call failed: `claude -p` failed (exit code: 2): boom bang"},
      {R"({"stdout":"{\"is_error\":true,\"result\":\"\"}"})", "the side call failed: claude reported an error: unknown error"},
      {R"({"stdout":"not json"})", "the side call failed: `claude -p` answered with something other than its JSON envelope"},
      {R"({"stdout":"{\"result\":\"\"}"})", "the side call failed: claude's JSON envelope carried no result text"},
  };
  int n = 0;
  // The loop also shows that none of these failures pauses side calls: a pause would replace the
  // next case's expected text.
  for (const auto& c : cases) {
    f.answer(c.answer);
    auto a = sidecall::run(f.t.path(), f.request("f" + std::to_string(n++)));
    ASSERT_FALSE(a) << c.answer;
    EXPECT_EQ(sidecall::error_text(a.error()), c.text);
  }
  // A time limit of 0 is one second.
  f.answer(R"({"sleep":5})");
  // The fake sleeps for 5 seconds, longer than the one second allowed, so the call must end
  // without its answer.
  auto r = f.request("slow");
  r.timeout_secs = 0;
  auto slow = sidecall::run(f.t.path(), r);
  ASSERT_FALSE(slow);
  EXPECT_EQ(sidecall::error_text(slow.error()), "the side call timed out");
  // Nested calls are refused before anything runs.
  f.set("REZ_SIDECALL", "1");
  auto nested = sidecall::run(f.t.path(), f.request("nested"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(sidecall::error_text(nested.error()), "a side call may not start a side call (REZ_SIDECALL)");
  // A value of 0 does not count as nested, so the next call gets as far as looking for a route.
  f.set("REZ_SIDECALL", "0");
  f.set("PATH", "/nonexistent");
  auto none = sidecall::run(f.t.path(), f.request("none"));
  ASSERT_FALSE(none);
  EXPECT_EQ(sidecall::error_text(none.error()),
            "no route for a side call: no Anthropic API key: add one in Settings > API keys (vault acp/anthropic), and "
            "the Claude CLI is not on this app's PATH");
}

TEST(SideCall, TheLightTierComesFromTheWorkspace) {
  FakeClaude f;
  // A short name gains the claude- prefix and a dash for its dot; the two ids after it pass
  // through unchanged.
  EXPECT_EQ(sidecall::provider_model_id("haiku-5.5"), "claude-haiku-5-5");
  EXPECT_EQ(sidecall::provider_model_id("claude-sonnet-4-5"), "claude-sonnet-4-5");
  EXPECT_EQ(sidecall::provider_model_id("gpt-5"), "gpt-5");
  testing::write_file(f.t / "workspace.json", R"({"ai":{"tiers":{"light":{"model":"gpt-5","effort":"low"}}}})");
  EXPECT_EQ(sidecall::light_tier_model(f.t.path()).first, "gpt-5");
  auto a = sidecall::run(f.t.path(), f.request("tier"));
  ASSERT_FALSE(a);
  EXPECT_EQ(sidecall::error_text(a.error()),
            "no route for a side call: the light tier's model 'gpt-5' is not a Claude model; side calls speak Claude "
            "only: set the light tier to one (Settings > AI tiers)");
  EXPECT_FALSE(fs::exists(f.t / "fake-claude.log"));  // refused before any program started
}

TEST(SideCall, AnAuthenticationFailurePausesUntilResumed) {
  FakeClaude f;
  f.answer(R"({"exit":1,"stdout":"","stderr":"Error: Not Logged In"})");
  auto a = sidecall::run(f.t.path(), f.request("auth"));
  ASSERT_FALSE(a);
  EXPECT_EQ(sidecall::error_text(a.error()), "side calls are paused: `claude -p` failed (exit code: 1): Error: Not Logged In");
  // With this answer a call succeeds, as the last line of the test shows, so the refusal of auth2
  // can only come from the pause.
  f.answer("{}");
  auto again = sidecall::run(f.t.path(), f.request("auth2"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, sidecall::Error::Kind::Paused);
  const json::Value st = sidecall::status_json(f.t.path());
  auto paused = st.find("paused");
  ASSERT_TRUE(paused && paused->is_object());
  EXPECT_EQ(paused->find("secondsLeft")->as_uint(), 900u);
  sidecall::resume();
  EXPECT_TRUE(sidecall::run(f.t.path(), f.request("auth3")));
}

}  // namespace
}  // namespace rez
