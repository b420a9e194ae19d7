// The tier routes on the real program: the defaults, the refusals, a tier
// set and a role bound with their journal, the configuration replacement
// that keeps them, and a seat started at a tier.
#include <gtest/gtest.h>

#include "seats/seats/fake_agent.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace fa = rez::fake_agent;
namespace json = rez::json;

namespace {

std::string error_of_tiers(const kf::Answer& a) { return kf::str(a.json(), "error"); }

// The window's request, with more headers.
std::optional<kf::Answer> put_as_ui(std::uint16_t port, const std::string& target, const std::string& body,
                                    kf::Fields more = {}) {
  // The list is a copy, so a caller's own headers, such as x-rez-agent, go out together with the
  // window's token and client name.
  more.emplace_back("x-rez-token", kf::kToken);
  more.emplace_back("x-rez-client", "ui");
  return kf::request(port, "PUT", target, "127.0.0.1", more, body);
}

TEST(TiersOnKivd, DefaultsRefusalsChangesJournalAndASeatAtATier) {
  rez::testing::TempDir w;
  const auto bin = fa::install(w.path());
  kf::Served s({{"MACHINE_TOKEN", kf::kToken}, {"PATH", fa::path_with(bin)}});
  ASSERT_TRUE(s.healthy);

  auto first = s.call("GET", "/api/ai/tiers");
  ASSERT_EQ(first.status, 200u) << first.body;
  const auto v = first.json();
  EXPECT_EQ(json::write(kf::member(v, "stored")), "false");
  EXPECT_EQ(json::write(kf::member(v, "tiers")),
            R"({"heavy":{"model":"opus-5.5","effort":"high"},"light":{"model":"haiku-5.5","effort":"xhigh"},"medium":{"model":"sonnet-5.5","effort":"high"}})");
  EXPECT_EQ(json::write(kf::member(kf::member(v, "efforts"), "gemini")), "[]");
  // One entry per known agent: claude, codex, antigravity and gemini.
  EXPECT_EQ(kf::member(kf::member(v, "flags"), "heavy").as_array().size(), 4u);

  struct Case {
    const char* target;
    const char* body;
    kf::Fields headers;
    const char* sentence;
  };
  // Each case fails at a different check. "fast" is a valid new name, so its refusal comes from
  // the model. The heavy case sends the values already in force and is still refused, because an
  // agent gave no reason. In the raw string \t is a JSON escape, which reaches the check as a real
  // tab.
  const Case refusals[] = {
      {"/api/ai/tiers/fast", R"({"model":"-x","effort":"high"})", {},
       "ai.tiers.fast.model '-x' is not a model name (letters, digits and ._:-[], at most 80, not starting with '-')"},
      {"/api/ai/tiers/roles/reviewer", R"({"tier":"nope"})", {}, "tier 'nope' is not in ai.tiers (heavy, light, medium)"},
      {"/api/ai/tiers/roles/a.b", R"({"tier":"light"})", {}, "'a.b' is not a role id"},
      {"/api/ai/tiers/heavy", R"({"model":"opus-5.5","effort":"high"})", {{"x-rez-agent", "a1"}},
       "an agent changing a tier says why: give a reason"},
      {"/api/ai/tiers/heavy", R"({"model":"opus-5.5","effort":"high","reason":"a\tb"})", {},
       "the reason must be plain text of at most 500 characters"},
  };
  for (const auto& c : refusals) {
    auto a = put_as_ui(s.port, c.target, c.body, c.headers);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 400u) << c.target << a->body;
    EXPECT_EQ(error_of_tiers(*a), c.sentence) << c.target;
  }

  // The blanks around the reason test the trimming, and the change must show the tier as it was
  // before, which also proves that the refused requests left it alone.
  auto set = put_as_ui(s.port, "/api/ai/tiers/heavy", R"({"model":"opus-5.6","effort":"max","reason":" faster "})");
  ASSERT_TRUE(set);
  ASSERT_EQ(set->status, 200u) << set->body;
  const auto change = kf::member(set->json(), "change");
  EXPECT_EQ(kf::str(change, "by"), "person:owner");
  EXPECT_EQ(kf::str(change, "reason"), "faster");
  EXPECT_EQ(json::write(kf::member(change, "before")), R"({"model":"opus-5.5","effort":"high"})");
  // An existing tier is replaced, so the count stays at three. The two untouched defaults are
  // stored along with it.
  EXPECT_EQ(kf::member(set->json(), "tiers").as_object().size(), 3u);
  // The request carries the window's client name and an agent's name at once; the agent is the one
  // recorded.
  auto role = put_as_ui(s.port, "/api/ai/tiers/roles/reviewer", R"({"tier":"light","reason":"cheap"})",
                       {{"x-rez-agent", "a1"}});
  ASSERT_TRUE(role);
  ASSERT_EQ(role->status, 200u) << role->body;
  EXPECT_EQ(kf::str(kf::member(role->json(), "change"), "by"), "agent:a1");

  // Replacing the whole configuration keeps the tiers.
  auto config = s.call("GET", "/api/config");
  ASSERT_EQ(config.status, 200u);
  auto doc = config.json();
  // The replacement tries to swap in another tier table and to empty the role bindings. Neither
  // may take effect.
  if (auto* ai = doc.as_object().find("ai"); ai && ai->is_object()) {
    ai->as_object().set("tiers", json::parse(R"({"x":{"model":"m","effort":"low"}})").value());
    ai->as_object().set("roleTiers", json::Value(json::Object{}));
  }
  auto replaced = put_as_ui(s.port, "/api/config", json::write(doc));
  // Only the arrival of an answer is checked here; the proof is in the tiers read back below.
  ASSERT_TRUE(replaced);
  const auto after = s.call("GET", "/api/ai/tiers").json();
  EXPECT_EQ(json::write(kf::member(after, "stored")), "true");
  EXPECT_EQ(kf::str(kf::member(kf::member(after, "tiers"), "heavy"), "model"), "opus-5.6");
  EXPECT_EQ(kf::str(kf::member(after, "roleTiers"), "reviewer"), "light");
  const auto& journal = kf::member(after, "journal").as_array();
  // Exactly two entries: the five refusals and the configuration replacement wrote none. The role
  // was bound last, so it comes first.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(kf::str(journal[0], "kind"), "role");
  EXPECT_EQ(kf::str(journal[1], "kind"), "tier");
  EXPECT_TRUE(std::filesystem::exists(s.home.root() / "ai-tiers-journal.jsonl"));

  auto seat = s.call("POST", "/api/agents", R"({"name":"t1","profile":"claude","tier":"light"})");
  ASSERT_EQ(seat.status, 200u) << seat.body;
  EXPECT_EQ(kf::str(seat.json(), "tier"), "light");
  const auto started = fa::wait_start(s.home.dir / "home", "t1");
  const auto& argv = kf::member(started, "argv").as_array();
  // Stops the test before the subtraction below, which would wrap round on an unsigned size
  // smaller than four.
  ASSERT_GE(argv.size(), 4u) << json::write(started);
  std::vector<std::string> tail;
  for (std::size_t i = argv.size() - 4; i < argv.size(); ++i) tail.push_back(argv[i].as_string());
  // The tier's arguments are appended after the rest of the command, so they are the last four.
  // The model "haiku-5.5" has become the full id with dashes.
  EXPECT_EQ(tail, (std::vector<std::string>{"--model", "claude-haiku-5-5", "--effort", "xhigh"}));
  auto bad = s.call("POST", "/api/agents", R"({"name":"t2","profile":"claude","tier":"fast"})");
  EXPECT_EQ(bad.status, 400u);
  // Names are listed in sorted order, and the table still holds the three tiers, without the "x"
  // from the replaced configuration.
  EXPECT_EQ(error_of_tiers(bad), "tier 'fast' is not in ai.tiers (heavy, light, medium)");
}

}  // namespace

namespace {

// rezdev tiers flags AGENT TIER: the arguments each agent program gets of
// a default tier, what it cannot take said as such, and an unknown tier
// refused with the tier sentence.
TEST(TiersRezdev, FlagsOfADefaultTierForEachAgent) {
  // The built program is run through a shell, so the argument parsing, the exit code and both
  // output streams are covered as well as the table.
  const std::string rezdev = (rez::testing::bin_dir() / "rezdev").string();
  struct Case {
    const char* args;
    int code;
    const char* want;
  };
  // codex and antigravity lose the model but keep the effort, gemini loses both and says so twice,
  // and only claude gets the two. "agy" is answered under the full name. codex receives its effort
  // as a -c setting with the quotes inside the value. These are the built-in tiers, whatever a
  // workspace has stored.
  const Case cases[] = {
      {"claude light", 0,
       R"({"tier":"light","agent":"claude","args":["--model","claude-haiku-5-5","--effort","xhigh"],"model":"claude-haiku-5-5","effort":"xhigh"})"},
      {"codex heavy", 0,
       R"({"tier":"heavy","agent":"codex","args":["-c","model_reasoning_effort=\"high\""],"effort":"high","unsupported":["tier 'heavy' names a Claude model (opus-5.5); codex keeps its own model unless ai.tiers.heavy.perAgent.codex.model names one"]})"},
      {"agy heavy", 0,
       R"({"tier":"heavy","agent":"antigravity","args":["--effort","high"],"effort":"high","unsupported":["tier 'heavy' names a Claude model (opus-5.5); antigravity keeps its own model unless ai.tiers.heavy.perAgent.antigravity.model names one"]})"},
      {"gemini medium", 0,
       R"({"tier":"medium","agent":"gemini","args":[],"unsupported":["tier 'medium' names a Claude model (sonnet-5.5); gemini keeps its own model unless ai.tiers.medium.perAgent.gemini.model names one","gemini has no effort setting; 'high' is not passed"]})"},
      {"claude fast", 1, ""},
  };
  for (const auto& c : cases) {
    auto ran = rez::testing::run_shell(rezdev + " tiers flags " + c.args, "");
    EXPECT_EQ(ran.code, c.code) << c.args << ran.err;
    // A successful run is compared as a whole, with the newline the program prints after the JSON.
    // For the failure it is enough that the sentence appears somewhere in the error output, so a
    // prefix around it does not matter.
    if (c.code == 0) EXPECT_EQ(ran.out, std::string(c.want) + "\n") << c.args;
    else EXPECT_NE(ran.err.find("tier 'fast' is not in ai.tiers (heavy, light, medium)"), std::string::npos) << ran.err;
  }
}

}  // namespace
