// The shared pieces of the user-service managers: runs against a fake
// systemctl first on PATH that logs its arguments one a line, the split of
// `show --value` answers, and the action routes' optional body.
#include "service/user_service/user_service.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "base/env/env.hpp"
#include "base/testing/testing.hpp"

namespace us = rez::user_service;
namespace fs = std::filesystem;

namespace {

// A systemctl that logs each argument on a line of its own, then "--" at
// the end of the call, and answers by its second argument.
std::string fake_systemctl(const fs::path& log) {
  // The arguments are logged before the case is reached, so the calls that hang or die are
  // recorded too. Callers put "--user" first, which makes $2 the verb. `exec` puts sleep in the
  // shell's own process, so ending that process leaves no child behind holding the output open.
  // `kill -TERM $$` makes the shell die by a signal instead of exiting, and a verb without a case
  // ends silently with 0.
  return "#!/bin/sh\n"
         "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() + "'; done\n"
         "echo -- >> '" + log.string() + "'\n"
         "case \"$2\" in\n"
         "  show-environment) echo PATH=/usr/bin; exit 0;;\n"
         "  show) printf 'enabled\\nactive\\n'; exit 0;;\n"
         "  start) echo 'Job failed.' >&2; echo 'Unit x.service not found.' >&2; exit 5;;\n"
         "  hang) exec sleep 30;;\n"
         "  die) kill -TERM $$;;\n"
         "esac\n"
         "exit 0\n";
}

// The fake first on PATH for the test's length.
class FakeSystemctl {
 public:
  // The old PATH is read before it is changed, and stays behind the fake's folder so that the
  // script still finds sleep. Where PATH was unset, a plain /usr/bin:/bin takes its place.
  FakeSystemctl() : old_path_(rez::env::raw("PATH")) {
    rez::testing::write_file(dir_ / "bin/systemctl", fake_systemctl(log()));
    // Without the execute bit the PATH search would pass over the file and could reach a real
    // systemctl.
    fs::permissions(dir_ / "bin/systemctl", fs::perms::owner_all);
    rez::env::set_process("PATH", (dir_ / "bin").string() + ":" + old_path_.value_or("/usr/bin:/bin"));
  }
  // An unset PATH is put back as unset, not as an empty string. This body runs before the members
  // are destroyed, so PATH no longer names the folder when it is removed.
  ~FakeSystemctl() {
    if (old_path_) rez::env::set_process("PATH", *old_path_);
    else rez::env::unset_process("PATH");
  }
  fs::path log() const { return dir_ / "calls.log"; }
  std::vector<std::string> calls() const { return rez::testing::read_lines(log()); }

 private:
  // Declared first so that the folder exists when the constructor's body writes the script into
  // it.
  rez::testing::TempDir dir_;
  std::optional<std::string> old_path_;
};

// One fake serves all the cases, so its log grows from call to call and is compared once at the
// end. The last case holds spaces, both kinds of quotes and "$HOME", which would come out changed
// if a shell stood between run and the program.
TEST(UserServiceRun, GivesTheExitStatusAndOutputAndPassesTheArgumentsAsGiven) {
  FakeSystemctl fake;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"--user", "show-environment"}, 0, "PATH=/usr/bin\n", ""},
      {{"--user", "start", "x.service"}, 5, "", "Job failed.\nUnit x.service not found.\n"},
      {{"--user", "die"}, 128 + 15, "", ""},
      {{"--user", "reset-failed", "a unit with spaces", "it's \"quoted\"", "$HOME"}, 0, "", ""},
  };
  std::vector<std::string> logged;
  for (const auto& c : cases) {
    auto r = us::run("systemctl", c.args, std::chrono::seconds(20));
    ASSERT_TRUE(r) << c.args[1] << ": " << r.error().message;
    EXPECT_EQ(r->code, c.code) << c.args[1];
    EXPECT_EQ(r->out, c.out) << c.args[1];
    EXPECT_EQ(r->err, c.err) << c.args[1];
    logged.insert(logged.end(), c.args.begin(), c.args.end());
    // Matches the "--" the script writes after each call, which keeps the end of one argument list
    // apart from the start of the next.
    logged.emplace_back("--");
  }
  EXPECT_EQ(fake.calls(), logged);
}

TEST(UserServiceRun, AProgramPastItsLimitIsEndedAndOneThatCannotStartFails) {
  FakeSystemctl fake;
  // The fake would sleep for 30 s, far past the limit of 300 ms. The message rounds that limit up
  // to "1 second".
  auto hung = us::run("systemctl", {"--user", "hang"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message, "systemctl did not answer in 1 second");
  // The script logs before it sleeps, so this shows that the fake itself was started and then
  // ended by the limit.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"--user", "hang", "--"}));

  auto missing = us::run("rez-no-such-program-here", {"--user"});
  ASSERT_FALSE(missing);
  // The wording comes from the system's error, so only its presence is checked.
  EXPECT_FALSE(missing.error().message.empty());
}

// Standard error wins whenever it has a line that is not blank; in the second case it holds white
// space only, so the answer comes from standard output. The "\r\n" case shows that the carriage
// return is trimmed as well.
TEST(UserServiceRun, TheReasonLineIsTheLastLineOfErrorElseOfOutput) {
  struct Case {
    const char* err;
    const char* out;
    std::optional<std::string> reason;
  } cases[] = {
      {"Job failed.\nUnit x.service not found.\n", "ignored\n", "Unit x.service not found."},
      {"  \n\t\n", "\n\nfirst\n  second  \n\n", "second"},
      {"only error", "", "only error"},
      {"one\r\ntwo\r\n", "", "two"},
      {"", "", std::nullopt},
      {" \n", "\n\n", std::nullopt},
  };
  // Case lists err before out, while RunOutcome takes code, out, err; hence the swapped order
  // here.
  for (const auto& c : cases)
    EXPECT_EQ(us::reason_line(us::RunOutcome{1, c.out, c.err}), c.reason) << c.err << "|" << c.out;
}

// Blank lines have to survive as empty values, or the later ones would move up a place:
// "\nactive\n" must give "active" as the second value, not the first. Empty output gives no
// values, whereas a lone line feed gives one empty value.
TEST(UserServiceShow, SplitsTheValuesOneALineTrimmed) {
  struct Case {
    const char* out;
    std::vector<std::string> values;
  } cases[] = {
      {"", {}},
      {"enabled\nactive\n", {"enabled", "active"}},
      {"enabled\nactive", {"enabled", "active"}},
      {" enabled \r\n\tactive\t\n", {"enabled", "active"}},
      {"\nactive\n", {"", "active"}},
      {"\n", {""}},
      {"yes\n", {"yes"}},
      {"a\n\nb\n", {"a", "", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(us::show_values(c.out), c.values) << c.out;
}

// The two halves of the state fall back separately: "enabled\n" alone is enabled with an "unknown"
// activity, and "enabled-runtime" does not count as enabled because the whole word is compared.
// With exit status 1 the output is ignored even though it reads "enabled" and "active".
TEST(UserServiceShow, ReadsTheUnitStateFromTheAnswer) {
  struct Case {
    const char* name;
    rez::Result<us::RunOutcome> answer;
    bool enabled;
    std::string active;
  } cases[] = {
      {"enabled and active", us::RunOutcome{0, "enabled\nactive\n", ""}, true, "active"},
      {"disabled, no state", us::RunOutcome{0, "disabled\n\n", ""}, false, "unknown"},
      {"one value", us::RunOutcome{0, "enabled\n", ""}, true, "unknown"},
      {"a word like enabled", us::RunOutcome{0, "enabled-runtime\nfailed\n", ""}, false, "failed"},
      {"nothing", us::RunOutcome{0, "", ""}, false, "unknown"},
      {"systemctl failed", us::RunOutcome{1, "enabled\nactive\n", "no bus"}, false, "unknown"},
      {"systemctl did not run", rez::fail("systemctl did not answer in a minute"), false, "unknown"},
  };
  for (const auto& c : cases) {
    const us::UnitState s = us::unit_state(c.answer);
    EXPECT_EQ(s.enabled, c.enabled) << c.name;
    EXPECT_EQ(s.active, c.active) << c.name;
  }

  // The question asked of a real program, and its answer read.
  FakeSystemctl fake;
  // Ties unit_state_args to unit_state through a real run: the fake answers `show` with "enabled"
  // and "active", and its log shows the question exactly as it was sent.
  const us::UnitState s = us::unit_state(us::run("systemctl", us::unit_state_args("doz-irodaz.service")));
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.active, "active");
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"--user", "show", "-p", "UnitFileState,ActiveState", "--value",
                                                    "doz-irodaz.service", "--"}));
}

// The record can also be given as an array holding its fields in order, so "[true]" sets overwrite
// and "[]" leaves the default. The first three bodies are never parsed; the vertical tab is, and
// is refused. A repeated key is an error of its own and does not let the last value win.
TEST(UserServiceBody, ReadsOverwriteOrRefusesWithTheSentence) {
  const std::string refused = "the body is {\"overwrite\": true} or nothing: ";
  struct Case {
    const char* body;
    std::optional<bool> overwrite;  // none: refused with `error`
    std::string error;
  } cases[] = {
      {"", false, ""},
      {"\n", false, ""},
      {" \t\f\r\n", false, ""},
      {"{}", false, ""},
      {"[]", false, ""},
      {"{\"overwrite\":true}", true, ""},
      {" {\"overwrite\": false}\n", false, ""},
      {"[true]", true, ""},
      {"{\"force\":true}", std::nullopt, refused + "unknown field `force`, expected `overwrite`"},
      {"{\"overwrite\":true,\"force\":1}", std::nullopt, refused + "unknown field `force`, expected `overwrite`"},
      {"{\"overwrite\":true,\"overwrite\":false}", std::nullopt, refused + "duplicate field `overwrite`"},
      {"{\"overwrite\":\"yes\"}", std::nullopt, refused + "invalid type: string \"yes\", expected a boolean"},
      {"true", std::nullopt, refused + "invalid type: boolean `true`, expected struct ServiceActionBody"},
      {"{\"overwrite\":true", std::nullopt, refused + "EOF while parsing an object"},
      {"\v", std::nullopt, refused + "expected value"},  // not ASCII white space
  };
  for (const auto& c : cases) {
    auto r = us::read_overwrite_body(c.body);
    // An empty optional in the table means a refusal, and then the whole sentence is compared, the
    // reader's part included.
    if (c.overwrite) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().message;
      EXPECT_EQ(*r, *c.overwrite) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message, c.error) << c.body;
    }
  }
}

}  // namespace
