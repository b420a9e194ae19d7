/*
 * Exercises the rules that decide which environment variables a terminal's child loses, fed from
 * the process environment, from a workspace document and through the rezdev command. A test sets
 * its sources first and then calls env_rules(), whose result is passed on to the name check and to
 * the stripping. The process environment and the root given to set_root are shared by the whole
 * test process, so the order of setting, reading and unsetting matters.
 */
#include "base/env/env.hpp"
#include "terminals/child_env/env_rules.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json/parse.hpp"
#include "base/testing/testing.hpp"

namespace ts = rez::terminal_scope;

TEST(TerminalEnv, WhichNamesAreSecret) {
  // A list inherited from the shell that runs the tests would add its names to the rules and
  // change the answers expected in the table.
  rez::env::unset_process("REZ_TERMINAL_ENV_KEEP");
  rez::env::unset_process("REZ_TERMINAL_ENV_STRIP");
  const auto rules = ts::env_rules();
  // The near misses carry the rules: AWS_SECRET_ACCESS_KEY and GH_TOKEN stay although they look
  // secret, TOKENS stays because it only resembles the ending of MY_TOKEN, and machine_token goes
  // although it is in lower case.
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {
      {"REZ_API_TOKEN", true},   {"FORGEJO_TOKEN", true},     {"OPENBAO_TOKEN", true},   {"VAULT_ADDR", true},
      {"STRIPE_SECRET", true},   {"DB_KEY", true},            {"GH_TOKEN", false},       {"PATH", false},
      {"HOME", false},           {"OPENAI_API_KEY", false},   {"AWS_SECRET_ACCESS_KEY", false},
      {"DODEZIDOV_API_KEY", true}, {"RAZUD_API_KEY", true},   {"github_token", false},   {"machine_token", true},
      {"REZ_N8N_URL", true},     {"MY_TOKEN", true},          {"TOKENS", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ts::is_secret_name(c.name, rules), c.secret) << c.name;

  // The text is split at commas, trimmed, and its blank middle entry dropped. The expected list
  // has both_name before MY_TOKEN, which is neither the given order nor ASCII order, where M comes
  // before b.
  rez::env::set_process("REZ_TERMINAL_ENV_KEEP", " MY_TOKEN , ,both_name");
  rez::env::set_process("REZ_TERMINAL_ENV_STRIP", "PLAIN_NAME,BOTH_NAME");
  const auto mine = ts::env_rules();
  EXPECT_EQ(mine.keep, (std::vector<std::string>{"both_name", "MY_TOKEN"}));
  EXPECT_FALSE(ts::is_secret_name("MY_TOKEN", mine));
  // The strip list holds PLAIN_NAME, so a match in lower case shows that letter case is ignored
  // there.
  EXPECT_TRUE(ts::is_secret_name("plain_name", mine));
  EXPECT_TRUE(ts::is_secret_name("BOTH_NAME", mine)) << "a name on both lists is stripped";
  rez::env::unset_process("REZ_TERMINAL_ENV_KEEP");
  rez::env::unset_process("REZ_TERMINAL_ENV_STRIP");
}

TEST(TerminalEnv, StrippingTheChildAndItsNotice) {
  rez::env::set_process("FOO_SECRET", "s1");
  rez::env::set_process("GH_TOKEN", "g1");
  rez::env::set_process("MACHINE_TOKEN", "T");
  const auto rules = ts::env_rules();
  std::map<std::string, std::string> child = {{"FOO_SECRET", "s1"}, {"GH_TOKEN", "g1"}, {"MACHINE_TOKEN", "T"}, {"PATH", "/bin"}};
  // The map is edited in place, while the returned list names what was taken out.
  auto removed = ts::strip_child_env(child, rules, {});
  EXPECT_TRUE(std::find(removed.begin(), removed.end(), "FOO_SECRET") != removed.end());
  EXPECT_TRUE(std::find(removed.begin(), removed.end(), "MACHINE_TOKEN") != removed.end());
  EXPECT_FALSE(child.contains("FOO_SECRET"));
  EXPECT_TRUE(child.contains("GH_TOKEN"));
  EXPECT_TRUE(std::is_sorted(removed.begin(), removed.end()));

  // A request that sets a secret name itself keeps it; an empty value does not count.
  rez::env::set_process("REZ_API_TOKEN", "outer");
  std::map<std::string, std::string> own = {{"REZ_API_TOKEN", "mine"}};
  // The rules were read before REZ_API_TOKEN was set and still cover it, since a name is judged
  // secret without its value. The third argument holds the variables the request sets itself.
  auto kept = ts::strip_child_env(own, rules, {{"REZ_API_TOKEN", "mine"}});
  EXPECT_EQ(own.at("REZ_API_TOKEN"), "mine");
  EXPECT_TRUE(std::find(kept.begin(), kept.end(), "REZ_API_TOKEN") == kept.end());
  std::map<std::string, std::string> empty = {{"REZ_API_TOKEN", ""}};
  auto gone = ts::strip_child_env(empty, rules, {{"REZ_API_TOKEN", ""}});
  EXPECT_TRUE(std::find(gone.begin(), gone.end(), "REZ_API_TOKEN") != gone.end());
  rez::env::unset_process("REZ_API_TOKEN");

  // With no hidden names the first argument comes back unchanged, also when there is none;
  // otherwise the notice is appended to it, in dim text closed by a reset and CR LF.
  EXPECT_EQ(ts::hidden_notice(std::nullopt, {}), std::nullopt);
  EXPECT_EQ(ts::hidden_notice(std::string("top"), {}), std::optional<std::string>("top"));
  EXPECT_EQ(*ts::hidden_notice(std::nullopt, {"FOO_SECRET"}),
            "\x1b[2mREZ hid 1 secret env var from this terminal: FOO_SECRET \u2014 Settings \u203a Terminal\x1b[0m\r\n");
  // Eight names are spelled out and the rest counted, so nine names end in "V8 and 1 more".
  std::vector<std::string> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back("V" + std::to_string(i));
  EXPECT_EQ(*ts::hidden_notice(std::string("x"), nine),
            "x\x1b[2mREZ hid 9 secret env vars from this terminal: V1, V2, V3, V4, V5, V6, V7, V8 and 1 more \u2014 "
            "Settings \u203a Terminal\x1b[0m\r\n");
}

TEST(TerminalEnv, TheMachineSettingWidensTheRulesAndIsCheckedOnSave) {
  rez::testing::TempDir d;
  // Reading is lenient: " KEEP_TOKEN " is trimmed, while the empty name and the number 3 are
  // dropped. The save check further down refuses a number and a name with a space.
  rez::testing::write_file(d / "workspace.json", R"({"terminal":{"env":{"keep":[" KEEP_TOKEN ",""],"strip":["PLAIN",3]}}})");
  ts::set_root(d.path());
  const auto rules = ts::env_rules();
  EXPECT_EQ(rules.keep, std::vector<std::string>{"KEEP_TOKEN"});
  EXPECT_EQ(rules.strip, std::vector<std::string>{"PLAIN"});
  EXPECT_FALSE(ts::is_secret_name("KEEP_TOKEN", rules));
  EXPECT_TRUE(ts::is_secret_name("PLAIN", rules));

  std::string two_hundred = "[";
  for (int i = 0; i < 200; ++i) two_hundred += std::string(i ? "," : "") + "\"N" + std::to_string(i) + "\"";
  // Built before the closing bracket is added: N0 to N199 make the 200 names that still pass, and
  // X is the one too many.
  const std::string two_hundred_one = two_hundred + ",\"X\"]";
  two_hundred += "]";
  struct Case {
    std::string json;
    std::string error;  // empty: saves
  } cases[] = {
      {"{}", ""},
      {R"({"keep":)" + two_hundred + "}", ""},
      {R"({"keep":)" + two_hundred_one + "}", "terminal.env.keep holds more than 200 names"},
      {"[]", "terminal.env must be an object: { keep, strip }"},
      {R"({"drop":[]})", "terminal.env.drop is not a setting; the settings are keep and strip"},
      {R"({"strip":"A"})", "terminal.env.strip must be a list of variable names"},
      {R"({"strip":[1]})", "terminal.env.strip must hold names, as text"},
      {R"({"strip":["1A"]})", "terminal.env.strip: '1A' is not the name of an environment variable (letters, digits and _)"},
      {R"({"strip":["A-B"]})", "terminal.env.strip: 'A-B' is not the name of an environment variable (letters, digits and _)"},
      {R"({"strip":[" A"]})", "terminal.env.strip: ' A' is not the name of an environment variable (letters, digits and _)"},
  };
  for (const auto& c : cases) {
    auto v = rez::json::parse(c.json);
    // A row whose JSON does not parse stops here, so it cannot pass for a refusal by the setting
    // check.
    ASSERT_TRUE(v) << c.json;
    auto r = ts::validate_env_setting(*v);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.json << ": " << r.error().message;
    else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  auto cli = rez::testing::rezdev("env classify GH_TOKEN FOO_SECRET");
  EXPECT_EQ(cli.out, R"([{"name":"GH_TOKEN","secret":false},{"name":"FOO_SECRET","secret":true}])" "\n");
}
