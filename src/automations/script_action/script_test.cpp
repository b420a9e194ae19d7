// The script action on real sh scripts of a real run file: what the child's
// environment holds, its output as evidence, failures, and a cancel that
// ends the script's whole process group.
#include "automations/script_action/script.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/testing/testing.hpp"

namespace rez::script_action {
namespace {

namespace fs = std::filesystem;

// Run file for both script tests; run_in's callers name its entries as custom:.:<id>. The
// ${NAME:-none} forms print "none" for an unset variable, so a missing one shows in the evidence.
// The bare echo in payload ends the payload's line, which puts the file mode on a line of its own.
// The slow script leaves one sleep in the background and one in front, so its group holds more
// than the direct child.
constexpr std::string_view kRunFile =
    R"({"scripts":[)"
    R"({"id":"hello","command":"echo id=$REZ_AUTOMATION_ID p=$REZ_PARAM_WHO tok=${MACHINE_TOKEN:-none} pay=${REZ_TRIGGER_PAYLOAD:-none}"},)"
    R"({"id":"payload","command":"cat $REZ_TRIGGER_PAYLOAD; echo; stat -c %a $REZ_TRIGGER_PAYLOAD"},)"
    R"({"id":"boom","command":"echo boom; exit 3"},)"
    R"({"id":"slow","command":"sleep 321 & echo started-h9dslow; sleep 322"}]})";

// Builds a run as the action receives it, with project p1 and a cancel that never comes. `script`
// is pasted into JSON text, so it must need no escaping. The action is taken from the document
// here, so a test that replaces the document afterwards has to set r.action again.
automations::ActionRun run_in(const fs::path& repo, std::string_view script, std::string params = "{}") {
  automations::ActionRun r;
  r.run_id = "run_0123456789ab";
  r.automation_id = "auto_hello001";
  r.project = "p1";
  r.folder = repo;
  r.document = *json::parse(R"({"action":{"kind":"script","script":")" + std::string(script) + R"("}})");
  r.action = *r.document.find("action");
  r.params = *json::parse(params);
  r.cancelled = [] { return false; };
  return r;
}

// Each case compares the whole outcome (kind, evidence and error), so an extra output line fails
// as much as a missing one.
TEST(ScriptAction, RunsTheScriptWithTheRunsVariablesAndNoServiceSecrets) {
  testing::TempDir dir;
  testing::write_file(dir / ".rez/run.json", std::string(kRunFile));
  auto action = make_action();
  // Both are set in the test's own process before the first start, standing in for the service's
  // environment. The hello case has no payload, so its pay=none proves that this inherited path
  // was taken out, not merely left unset.
  env::set_process("REZ_TRIGGER_PAYLOAD", "/etc/passwd");
  env::set_process("MACHINE_TOKEN", "tok-of-the-service");
  struct Case {
    std::string script, params;
    std::optional<std::string> payload;
    automations::ActionOutcome::Kind kind;
    std::vector<std::string> evidence;
    std::string error;
  } cases[] = {
      {"custom:.:hello", R"({"who":"ada"})", std::nullopt, automations::ActionOutcome::Kind::Done,
       {"id=auto_hello001 p=ada tok=none pay=none"}, ""},
      {"custom:.:payload", "{}", R"({"x":1})", automations::ActionOutcome::Kind::Done, {R"({"x":1})", "600"}, ""},
      {"custom:.:boom", "{}", std::nullopt, automations::ActionOutcome::Kind::Failed, {"boom"},
       "script custom:.:boom exited with code 3"},
      {"custom:.:nothere", "{}", std::nullopt, automations::ActionOutcome::Kind::Failed, {},
       "Script custom:.:nothere is not defined in " + dir.path().string() + " any more"},
  };
  for (const auto& c : cases) {
    auto run = run_in(dir.path(), c.script, c.params);
    // Left unset for a case without a payload, which is a different run from one whose payload is
    // an empty object.
    if (c.payload) run.payload = *json::parse(*c.payload);
    const auto out = action->start(run);
    EXPECT_EQ(out.kind, c.kind) << c.script << " " << out.error;
    EXPECT_EQ(out.evidence, c.evidence) << c.script;
    EXPECT_EQ(out.error, c.error) << c.script;
  }
  // The environment belongs to the whole process, so later tests would inherit these values if
  // they stayed.
  env::unset_process("REZ_TRIGGER_PAYLOAD");
  env::unset_process("MACHINE_TOKEN");
  // The payload file is gone with its run.
  EXPECT_TRUE(fs::is_empty(dir / ".rez/automation-payloads"));
  // The directory outlives the run, so its mode matters too: exactly 0700, compared after masking
  // off everything but the permission bits.
  EXPECT_EQ(fs::status(dir / ".rez/automation-payloads").permissions() & fs::perms::mask, fs::perms::owner_all);

  // The same script that succeeded above, now with no project. The outcome is Unavailable and not
  // Failed, as nothing was started.
  auto machine_wide = run_in(dir.path(), "custom:.:hello");
  machine_wide.project.reset();
  const automations::ActionOutcome nowhere = action->start(machine_wide);
  EXPECT_EQ(nowhere.kind, automations::ActionOutcome::Kind::Unavailable);
  EXPECT_EQ(nowhere.error,
            "a script runs in a project's repository, and this automation belongs to no project: make it a project's "
            "automation");
}

// A declared check goes the checks' own road (the hooks the composition
// fills): opened as a check run, run as a script with the run's variables,
// closed with its lines and exit code, and linked on the run.
TEST(ScriptAction, ADeclaredCheckRunsAsACheckRun) {
  testing::TempDir dir;
  auto action = make_action();
  struct Finished {
    std::string project, run_id;
    std::vector<std::string> tail;
    std::optional<int> code;
  };
  // Filled by the finish hook in the order in which check runs are closed; its size also gives
  // begin the next run id.
  std::vector<Finished> finished;
  CheckHooks hooks;
  // Stands for the composition's lookup. The id counts the runs already closed: the first check
  // gets chk_001, and the second gets chk_002 because finish has run for the first by then.
  hooks.begin = [&](const fs::path& root, std::string_view project, const fs::path& repo,
                    std::string_view check) -> Result<CheckBegun> {
    EXPECT_EQ(root, dir.path() / "root");
    // A refusal from begin is expected to reach the outcome's error word for word, with kind
    // Unavailable.
    if (check == "busy") return fail("check 'busy' is already running as chk_007 — poll GET /api/projects/:id/check-runs until it finishes");
    run_scripts::RunScript s;
    s.id = "custom:.:unit";
    // Printing $(pwd) next to a run variable shows in one line that both the hook's cwd and the
    // run's environment reached the child.
    s.argv = {"sh", "-c", check == "red" ? "echo red; exit 4" : "echo check=$REZ_AUTOMATION_ID in $(pwd)"};
    s.cwd = repo.string();
    return CheckBegun{"chk_00" + std::to_string(finished.size() + 1), std::move(s)};
  };
  hooks.finish = [&](const fs::path&, std::string_view project, std::string_view run_id,
                     const std::vector<std::string>& tail, std::optional<int> code, std::uint64_t) {
    finished.push_back({std::string(project), std::string(run_id), tail, code});
  };
  // The hooks are kept outside this test and hold references to its locals, so they are replaced
  // by empty ones before it returns.
  set_check_hooks(hooks);
  // Starts from run_in with an empty script, then swaps in an action that names a check. The root
  // is set too, since begin expects to be handed it.
  auto with_check = [&](std::string_view check) {
    automations::ActionRun r = run_in(dir.path(), "");
    r.root = dir.path() / "root";
    r.document = *json::parse(R"({"action":{"kind":"script","check":")" + std::string(check) + R"("}})");
    r.action = *r.document.find("action");
    return r;
  };
  const automations::ActionOutcome green = action->start(with_check("unit"));
  EXPECT_EQ(green.kind, automations::ActionOutcome::Kind::Done) << green.error;
  EXPECT_FALSE(green.failed);
  EXPECT_EQ(green.evidence, (std::vector<std::string>{"check=auto_hello001 in " + dir.path().string()}));
  ASSERT_EQ(green.links.size(), 1u);
  // The link's id joins check id and check run id with a slash, here unit/chk_001.
  EXPECT_EQ(green.links[0], (automations::Link{"check-run", "unit/chk_001", "check unit"}));
  const automations::ActionOutcome red = action->start(with_check("red"));
  EXPECT_EQ(red.kind, automations::ActionOutcome::Kind::Failed);
  EXPECT_EQ(red.error, "check red exited with code 4");
  // An ASSERT, because the lines below index both entries. It also shows that the red check was
  // closed although it failed.
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0].run_id, "chk_001");
  EXPECT_EQ(finished[0].code, 0);
  EXPECT_EQ(finished[1].project, "p1");
  EXPECT_EQ(finished[1].tail, (std::vector<std::string>{"red"}));
  EXPECT_EQ(finished[1].code, 4);
  const automations::ActionOutcome busy = action->start(with_check("busy"));
  EXPECT_EQ(busy.kind, automations::ActionOutcome::Kind::Unavailable);
  EXPECT_EQ(busy.error, "check 'busy' is already running as chk_007 — poll GET /api/projects/:id/check-runs until it finishes");
  EXPECT_EQ(finished.size(), 2u) << "a check that never began is not closed";
  // With no hooks set, a check must come back as Unavailable; calling an empty std::function would
  // throw instead.
  set_check_hooks({});
  EXPECT_EQ(action->start(with_check("unit")).kind, automations::ActionOutcome::Kind::Unavailable);
}

// True when pgrep finds at least one process whose full command line matches. Callers bracket a
// letter, as in '[s]leep 322': the pattern matches "sleep 322" but not its own text, so the shell
// that runs pgrep is not counted. The inner quotes keep that shell from expanding the brackets.
bool group_alive(const std::string& marker) {
  return testing::run_shell("pgrep -f " + marker + " >/dev/null").code == 0;
}

TEST(ScriptAction, ACancelEndsTheWholeProcessGroup) {
  testing::TempDir dir;
  testing::write_file(dir / ".rez/run.json", std::string(kRunFile));
  auto action = make_action();
  // Atomic because the test's thread sets it while the action reads it on another.
  std::atomic<bool> cancel{false};
  auto run = run_in(dir.path(), "custom:.:slow");
  run.cancelled = [&] { return cancel.load(); };
  automations::ActionOutcome out;
  // start returns when the script is over, so it needs a thread of its own. `out` is written there
  // and read after the join.
  std::thread t([&] { out = action->start(run); });
  // Up to 100 tries with 50 ms between them, about 5 seconds, so the cancel meets a script that
  // has started.
  for (int i = 0; i < 100 && !group_alive("'[s]leep 322'"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel = true;
  const auto asked = std::chrono::steady_clock::now();
  t.join();
  // Room for the 2 seconds of kGrace and some delay, yet far below the 322 seconds the script
  // would sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(4));
  EXPECT_TRUE(out.cancelled);
  EXPECT_EQ(out.error, "the run was cancelled; the script was stopped");
  EXPECT_EQ(out.evidence, (std::vector<std::string>{"started-h9dslow"}));
  // 32[12] covers both sleeps. Ending just the direct child would leave the background sleep 321
  // alive and fail here.
  EXPECT_FALSE(group_alive("'[s]leep 32[12]'"));
}

// DEPLOY_TOKEN comes in twice: the service's "d" is stripped, then the entry's "mine" is laid
// over. REZ_MACHINE_TOKEN is given as an entry and still must not get through.
TEST(ScriptAction, ChildEnvironmentAndRedaction) {
  const auto env = child_env({"PATH=/bin", "MACHINE_TOKEN=t", "REZ_API_TOKEN=c", "DEPLOY_TOKEN=d",
                              "N8N_API_KEY=n", "OPENAI_API_KEY=o", "LANG=C"},
                             {{"REZ_AUTOMATION_ID", "auto_x"}, {"REZ_MACHINE_TOKEN", "no"}, {"DEPLOY_TOKEN", "mine"}});
  EXPECT_EQ(env.at("PATH"), "/bin");
  EXPECT_EQ(env.at("LANG"), "C");
  EXPECT_EQ(env.at("OPENAI_API_KEY"), "o") << "the terminals keep API keys";
  EXPECT_EQ(env.at("REZ_AUTOMATION_ID"), "auto_x");
  EXPECT_EQ(env.at("DEPLOY_TOKEN"), "mine") << "what the script itself sets is passed on";
  for (const char* gone : {"MACHINE_TOKEN", "REZ_API_TOKEN", "REZ_MACHINE_TOKEN", "N8N_API_KEY"})
    EXPECT_FALSE(env.contains(gone)) << gone;
  EXPECT_FALSE(child_env({"DEPLOY_TOKEN=d"}, {}).contains("DEPLOY_TOKEN"));
  // Both occurrences are replaced. The empty secret has to be skipped, since an empty text is
  // found at every position.
  EXPECT_EQ(redact("key=abc123 again abc123", {"abc123", ""}), "key=[redacted] again [redacted]");
}

// The action object read as its record, from an object or an array of its
// values; what does not read, or names neither id or both, runs nothing.
TEST(ScriptAction, TheActionReadsAsItsSettingsRecord) {
  // Array values follow the record's order of kind, script, check, so the null in second place
  // means no script.
  auto spec = json::from_value<ScriptSpec>(*json::parse(R"(["script",null,"lint"])"));
  ASSERT_TRUE(spec) << spec.error().message;
  EXPECT_FALSE(spec->script);
  EXPECT_EQ(spec->check, "lint");
  // The unknown member `goal` is ignored, so an action object may carry fields of other kinds.
  auto keyed = json::from_value<ScriptSpec>(*json::parse(R"({"kind":"script","script":"hello","goal":"other kinds'"})"));
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->script, "hello");

  auto action = make_action();
  const struct {
    const char* action;
    const char* error;
  } cases[] = {
      {R"({"script":"custom:.:hello"})", "not a script action: missing field `kind`"},
      {R"([])", "not a script action: invalid length 0, expected struct ScriptSpec with 3 elements"},
      {R"({"kind":"script"})", "a script action names a run-script id (script) or a check id (check), one of the two"},
      {R"({"kind":"script","script":"","check":""})",
       "a script action names a run-script id (script) or a check id (check), one of the two"},
      {R"({"kind":"script","script":"a","check":"b"})",
       "a script action names a run-script id (script) or a check id (check), one of the two"},
  };
  for (const auto& c : cases) {
    // The folder does not exist, yet each error speaks of the action: it is refused before the
    // repository matters. Empty strings count as not named.
    automations::ActionRun r = run_in("/nonexistent", "x");
    r.action = *json::parse(c.action);
    const auto out = action->start(r);
    EXPECT_EQ(out.kind, automations::ActionOutcome::Kind::Failed) << c.action;
    EXPECT_EQ(out.error, c.error) << c.action;
  }
}

}  // namespace
}  // namespace rez::script_action
