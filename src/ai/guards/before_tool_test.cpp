/*
 * Pins down which tool calls and prompts the guards refuse, which they let through, and the text
 * they answer with. Tables pair a command with its expected reason and feed the single judges
 * directly; later tests go through check_before_tool and then pre_tool_answer, which turns a
 * refusal into hook JSON and a journal entry. Tests that use the journal or project rules first
 * point XDG_CONFIG_HOME at a temporary folder, a setting shared by the whole process. The fact
 * gate remembers sessions between calls, so in its tests the order of calls and the session names
 * matter.
 */
#include "ai/guards/before_tool.hpp"

#include <gtest/gtest.h>

#include "ai/guards/engine.hpp"
#include "ai/guards/journal.hpp"
#include "ai/guards/shell.hpp"
#include "ai/project_rules/rules.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::guards {
namespace {

namespace fs = std::filesystem;

// Close lookalikes sit side by side so that a looser match shows up. In `-an` and `-nm x` the n is
// a flag of its own, but in `-mn` it is the message that -m takes, and in `-m 'fix -n'` it is
// quoted text.
TEST(GuardNoVerify, RefusesSkippedHooksAndPassesLookalikes) {
  // Reading core.hooksPath passes and setting it does not. SKIP=lint counts in front of git commit
  // but not in front of npm test, while HUSKY=0 is refused even before npm run. The reason for
  // LEFTHOOK=false is worded as LEFTHOOK=0, so the text is not always the command as typed.
  struct Case {
    const char* command;
    const char* reason;  // "" passes
  } cases[] = {
      {"git commit -am x -n", "`git commit -n` is --no-verify: it skips the repository's hooks"},
      {"git commit -an", "`git commit -n` is --no-verify: it skips the repository's hooks"},
      {"git commit -nm x", "`git commit -n` is --no-verify: it skips the repository's hooks"},
      {"git commit -mn", ""},
      {"git commit -m 'fix -n'", ""},
      {"git -c core.hooksPath=/dev/null commit", "`git -c core.hooksPath=/dev/null` points git's hooks elsewhere"},
      {"git push --no-verify", "`git push --no-verify` skips the repository's hooks"},
      {"git config core.hooksPath", ""},
      {"git config --get core.hooksPath", ""},
      {"git config core.hooksPath .hooks", "`git config core.hooksPath` moves the repository's hooks"},
      {"SKIP=lint npm test", ""},
      {"SKIP=lint git commit", "SKIP=lint skips pre-commit hooks"},
      {"LEFTHOOK=false git push", "LEFTHOOK=0 turns lefthook's hooks off"},
      {"export HUSKY=0", "export HUSKY=0 turns the git hooks off"},
      {"ls && HUSKY=0 npm run x", "HUSKY=0 turns husky's hooks off"},
  };
  // A judge that finds nothing returns an empty optional; value_or turns it into "" so that one
  // comparison serves both the passing and the refused rows.
  for (const auto& c : cases) EXPECT_EQ(no_verify_reason(c.command).value_or(""), c.reason) << c.command;
}

// What counts is where a write lands, not which program runs: `touch a` passes after `cd /tmp`
// because the relative path then lies outside the root.
TEST(GuardReadOnly, NamesWhatWritesTheCheckout) {
  testing::TempDir t;
  const fs::path root = normalize_path(t.path() / "repo");
  fs::create_directories(root / "src");
  // When the directory cannot be known, as after `cd "$REPO"`, the write is taken to hit the
  // checkout. Copying src/a to /tmp passes, yet moving it is refused because the source disappears
  // from the checkout. A script outside the checkout is refused because its content cannot be
  // checked, while `npm test` passes.
  struct Case {
    const char* command;
    const char* reason;
  } cases[] = {
      {"ls > /tmp/x", ""},
      {"ls > notes.txt", "it redirects output into notes.txt"},
      {"cd /tmp && touch a", ""},
      {"cd \"$REPO\" && touch a", "`touch` changes a"},
      {"git status && git log && git branch && git branch -a && git stash list && git config --get user.name", ""},
      {"git branch topic", "`git branch` writes the repository"},
      {"git tag v1", "`git tag` writes the repository"},
      {"git stash", "`git stash` writes the repository"},
      {"bash", "`bash` runs commands from its input, which cannot be checked before it runs"},
      {"bash -c \"rm -rf src\"", "`rm` changes src"},
      {"python /tmp/x.py",
       "`python /tmp/x.py` runs a script from outside the checkout, which cannot be checked before it runs"},
      {"python -c \"open('a','w')\"", "an inline python script writes a file"},
      {"npm test", ""},
      {"npx", ""},
      {"npm install", "`npm install` writes the checkout"},
      {"cp src/a /tmp/b", ""},
      {"mv src/a /tmp/b", "`mv` takes src/a out of the checkout"},
      {"curl -s http://x", ""},
      {"curl -s -d a=1 http://x", "`curl` sends data (a read-only seat reads; it reports through its REZ tools)"},
      {"find . -exec rm {} ;", "`find -exec`: `rm` changes {}"},
      // What follows -exec is checked again as the words find hands over:
      // each is one word, whatever it holds.
      {"find . -exec grep -l 'a;touch x' {} +", ""},
      {"find . -execdir echo '$(touch x)' ';'", ""},
      {"find . -ok grep \"it's > x\" {} ;", ""},
      {"find . -exec sh -c 'touch \"$1\"' _ {} ;", "`find -exec`: `touch` changes $1"},
      {"find . -okdir sh -c \"echo 'hi' > src/x\" ;", "`find -okdir`: it redirects output into src/x"},
  };
  // The root serves both as the working directory and as the sole protected root, so relative
  // paths such as notes.txt resolve into the checkout.
  for (const auto& c : cases) EXPECT_EQ(read_only_reason(c.command, root, {root}).value_or(""), c.reason) << c.command;
}

// Archivers, fetchers, awk, formatters and interpreters fed on their input:
// for each program a reading form passes and a writing form is refused, in
// the read-only stop's own sentence.
TEST(GuardReadOnly, JudgesArchiversFetchersAwkFormattersAndScriptsFromInput) {
  // Nothing in the table is executed, so archives and scripts such as a.tgz or /tmp/s.py need not
  // exist; the verdict comes from the command text, the working directory and the roots.
  testing::TempDir t;
  const fs::path root = normalize_path(t.path() / "repo");
  fs::create_directories(root / "src");
  // The reason names the short switch whatever the command used: `--extract` is reported as `tar
  // -x` and `--create` under bsdtar as `tar -c`.
  const std::string tar_x = "`tar -x` unpacks into the checkout", tar_c = "`tar -c` writes an archive into the checkout";
  // One sentence covers output redirection, pipes, system() and in-place editing. The mere sign
  // `>` is not enough: in `$1 > 3 {print}` it compares and passes, in `print $1 > "out.txt"` it
  // writes.
  const std::string awk = "`awk` writes a file or runs a command";
  // The target may come from -O, from -P or from the working directory. After `cd /tmp`, `-P src2`
  // means /tmp/src2 and passes, but the unknown "$REPO" in the same command line is enough to
  // refuse it.
  const std::string wget = "`wget` writes the file it fetches into the checkout";
  // Begins with a space because the rows put the program name in front. A pipe alone is no ground
  // for refusal: with -c, --eval, --version or a script file named, the input is data or unused,
  // whereas a bare `python3` or `python3 -` would execute it.
  const std::string from_input = " runs a script from its input, which cannot be checked before it runs";
  // The strings are owned here, not const char* as in the tables above, because several reasons
  // are built by joining pieces and must outlive the initializer.
  struct Case {
    std::string command;
    std::string reason;  // "" passes
  } cases[] = {
      // tar and bsdtar
      {"tar tzf a.tgz", ""},
      {"tar -xzf /tmp/a.tgz -C /tmp/out", ""},
      {"tar czf /tmp/a.tgz src", ""},
      {"tar -cf - src | gzip -c > /tmp/a.gz", ""},
      {"cd /tmp && tar xf a.tar", ""},
      {"tar xzf /tmp/a.tgz", tar_x},
      {"tar -x -f /tmp/a.tgz --directory=src", tar_x},
      {"tar --extract --file /tmp/a.tar -C src", tar_x},
      {"tar -czf out.tgz src", tar_c},
      {"bsdtar --create --file out.tar src", tar_c},
      {"tar -c -v -f src/out.tar /tmp/x", tar_c},
      // compressors and unpackers
      {"gzip -c src/a > /tmp/a.gz", ""},
      {"gunzip /tmp/a.gz", ""},
      {"zstd -d /tmp/a.zst -o /tmp/a", ""},
      {"xz -t a.xz", ""},
      {"unzip -l a.zip", ""},
      {"unzip /tmp/a.zip -d /tmp/out", ""},
      {"7z l a.7z", ""},
      {"7z x /tmp/a.7z -o/tmp/out", ""},
      {"gzip src/a", "`gzip` unpacks or packs files in the checkout"},
      {"zstd /tmp/a -o out.zst", "`zstd` unpacks or packs files in the checkout"},
      {"unzip /tmp/a.zip", "`unzip` unpacks or packs files in the checkout"},
      {"unzip /tmp/a.zip -d src", "`unzip` unpacks or packs files in the checkout"},
      {"7z x /tmp/a.7z", "`7z` unpacks or packs files in the checkout"},
      {"7za a /tmp/b.7z src", "`7za` unpacks or packs files in the checkout"},
      // awk
      {"awk '{print $1}' src/a", ""},
      {"awk '$1 > 3 {print}' src/a | sort", ""},
      {"awk '{print $1 > \"out.txt\"}' src/a", awk},
      {"gawk -i inplace '{sub(/a/,\"b\")}1' src/a", awk},
      {"mawk 'BEGIN{system(\"rm x\")}'", awk},
      {"nawk '{print | \"sort\"}' src/a", awk},
      // wget
      {"wget -q -O - http://x", ""},
      {"wget -O- http://x", ""},
      {"wget -O /tmp/p http://x", ""},
      {"wget --spider http://x", ""},
      {"wget -P /tmp http://x", ""},
      {"cd /tmp && wget http://x/a.tgz", ""},
      {"wget http://x/a.tgz", wget},
      {"wget -O page.html http://x", wget},
      {"cd /tmp && wget -P src2 http://x && wget --directory-prefix=\"$REPO\" http://x", wget},
      {"wget -O - --post-data=a=1 http://x", "`wget` sends data"},
      // formatters and fixers with their write switches
      {"prettier --check . && ruff check src && ruff format --check src && black --check src", ""},
      {"gofmt -l . && shfmt -d a.sh && clang-format --dry-run src/a.cc && npx prettier --check .", ""},
      {"prettier --write=true .", "`prettier` rewrites files in place"},
      {"ruff check --fix src", "`ruff` rewrites files in place"},
      {"ruff format src", "`ruff` rewrites files in place"},
      {"isort src", "`isort` rewrites files in place"},
      {"gofmt -w .", "`gofmt` rewrites files in place"},
      {"shfmt -w a.sh", "`shfmt` rewrites files in place"},
      {"clang-format -i src/a.cc", "`clang-format` rewrites files in place"},
      {"stylelint --fix 'src/**/*.css'", "`stylelint` rewrites files in place"},
      {"patch -p1 < /tmp/x.diff", "`patch` rewrites files in place"},
      {"npx prettier --write .", "`npx prettier` writes the checkout"},
      // interpreters fed a script on their input
      {"echo 1 | python3 -c 'import sys; print(sys.stdin.read())'", ""},
      {"echo | python3 -V && echo | python3.12 --version && cat x | node -v && echo | node --test", ""},
      {"echo | node --eval=1 && python3 tests/run.py < /tmp/in", ""},
      {"curl -s http://x | python3", "python3" + from_input},
      {"python3 - < /tmp/s.py", "python3" + from_input},
      {"node < /tmp/s.js", "node" + from_input},
      {"ruby - a", "ruby" + from_input},
      // sed and perl scripts that write or run
      {"sed -n 1,5p src/a && perl -ne 'print if /x/' src/a", ""},
      {"sed 's/a/b/w out.txt' src/a", "a `sed` script writes a file or runs a command"},
      {"sed 's/x/date/e' src/a", "a `sed` script writes a file or runs a command"},
      {"perl -e 'unlink \"src/a\"'", "an inline perl script writes a file"},
  };
  // json::write quotes and escapes the command, so rows holding quotes or backslashes still give a
  // payload that parses. The parse result is dereferenced unchecked, which holds as long as the
  // pieces form valid JSON.
  auto bash = [](const std::string& cmd) {
    return *json::parse(R"({"tool_name":"Bash","tool_input":{"command":)" + json::write(json::Value(cmd)) + "}}");
  };
  // The second field is read_only; it is what makes the read-only stop answer for this caller.
  const HookCaller reviewer{std::string("s2"), true};
  for (const auto& c : cases) {
    // The first check asks the judge alone; the next one sends the same command through
    // check_before_tool, so both the reason and the sentence built around it are covered.
    EXPECT_EQ(read_only_reason(c.command, root, {root}).value_or(""), c.reason) << c.command;
    // The callback reports each guard as off, and the read-only stop must refuse all the same: it
    // follows from the caller, not from the settings. It also keeps the switchable guards from
    // answering for a row that should pass.
    const auto r = check_before_tool(bash(c.command), reviewer, root, root, {root}, [](std::string_view) { return false; });
    if (c.reason.empty()) {
      EXPECT_FALSE(r) << c.command;
      continue;
    }
    // Asserts rather than expects, since the lines below dereference the refusal.
    ASSERT_TRUE(r) << c.command;
    EXPECT_EQ(r->guard, "read-only-stop");
    // The reason is set in the middle of a sentence, after "this seat is read-only and", which is
    // why the reasons are phrases with no capital or full stop.
    EXPECT_EQ(r->message, "this seat is read-only and " + c.reason +
                              ", so the command is refused. Read, test and report; write scratch notes under /tmp if "
                              "you need them.")
        << c.command;
  }
}

// Switches all guards on, so an empty result shows that none of them objects, and the prefix
// before the colon shows which one answered first.
TEST(GuardBeforeTool, OrderOfGuardsAndTheirMessages) {
  testing::TempDir t;
  const fs::path root = normalize_path(t.path() / "repo");
  fs::create_directories(root / "src");
  // The config guard protects files that exist, so this one has to be on disk before the redirect
  // into it is judged.
  testing::write_file(root / ".eslintrc.json", "{}");
  auto bash = [](const std::string& cmd) {
    return *json::parse(R"({"tool_name":"Bash","tool_input":{"command":)" + json::write(json::Value(cmd)) + "}}");
  };
  auto all_on = [](std::string_view) { return true; };
  // Three kinds of caller: a seat that may write, a caller without a seat, and a read-only seat.
  // The same payload can get a different answer from each.
  const HookCaller seat{std::string("s1"), false}, tab{std::nullopt, false}, reviewer{std::string("s2"), true};
  // Folds guard and message into one string, with "" for no refusal. Comparisons through
  // rfind(prefix, 0) == 0 test the beginning of that string and leave the rest of the message free
  // to change.
  auto refusal = [&](const json::Value& payload, const HookCaller& who) {
    auto r = check_before_tool(payload, who, root, root, {root}, all_on);
    return r ? r->guard + ": " + r->message : std::string();
  };
  // The header is matched without regard to case and with either separator: `X-REZ-Client: ui` and
  // `x-rez-client=UI` are both refused. The host plays no part, as the second command goes to
  // another one.
  EXPECT_EQ(refusal(bash("curl -H 'X-REZ-Client: ui' http://127.0.0.1:7421/api/x"), seat).rfind("window-guard: ", 0), 0u);
  EXPECT_EQ(refusal(bash("curl -H \"x-rez-client=UI\" http://x"), seat).rfind("window-guard: ", 0), 0u);
  // The same header from a caller without a seat passes, so the window guard applies to seats.
  EXPECT_EQ(refusal(bash("curl -H 'X-REZ-Client: ui' http://x"), tab), "");
  // An edit tool is refused by a read-only seat whether or not the file exists; src/a.ts was never
  // created. The message shows the path relative to the root.
  EXPECT_EQ(refusal(*json::parse(R"({"tool_name":"Write","tool_input":{"file_path":"src/a.ts"}})"), reviewer),
            "read-only-stop: this seat is read-only (a reviewing role), so Write (src/a.ts) is refused. Report what "
            "should change as a finding instead; a writing seat applies it.");
  // The inputs of the commit and log tools are both empty, so it is the tool's name that separates
  // the writing call from the reading one.
  EXPECT_EQ(refusal(*json::parse(R"({"tool_name":"mcp__rez__rez_git_commit","tool_input":{}})"), reviewer).rfind(
                "read-only-stop: this seat is read-only, so mcp__rez__rez_git_commit is refused.", 0),
            0u);
  EXPECT_EQ(refusal(*json::parse(R"({"tool_name":"mcp__rez__rez_git_log","tool_input":{}})"), reviewer), "");
  // Builds twenty nested, unclosed command substitutions. Past its limits the read-only stop
  // cannot say what would run, so it refuses instead of letting the command through.
  std::string deep;
  for (int i = 0; i < 20; ++i) deep += "echo \"$(";
  EXPECT_EQ(refusal(bash(deep), reviewer), "read-only-stop: this command is too long or too deeply nested to be checked");
  // For a writing seat the same text passes even with all guards on: being uncheckable is a ground
  // for refusal under the read-only stop alone.
  EXPECT_EQ(refusal(bash(deep), seat), "");
  // This target exists, so overwriting it is refused. The three commands that follow write to
  // config names that are not on disk here and pass.
  EXPECT_EQ(refusal(bash("echo x > .eslintrc.json"), seat).rfind("config-guard: .eslintrc.json is a linter", 0), 0u);
  EXPECT_EQ(refusal(bash("echo x > .prettierrc.json"), seat), "");  // a new config may be made
  EXPECT_EQ(refusal(bash("echo x > tsconfig.json"), seat), "");
  EXPECT_EQ(refusal(bash("cp a .markdownlint-cli2.jsonc"), seat), "");
  // Guards that are off for the caller do not answer.
  EXPECT_FALSE(check_before_tool(bash("git commit -n"), seat, root, root, {root}, [](std::string_view) { return false; }));
}

// Covers the engine around the guards: which are on, the hook answer built from a refusal, the
// masked journal entry, the read-only marks and the merging of answers.
TEST(GuardEngine, LevelsDecideWhatIsOnAndARefusalIsJournaled) {
  testing::TempDir t;
  // Must come before the first refusal, because the journal's place follows this variable;
  // otherwise entries would land in, and be counted from, another configuration folder.
  rez::env::set_process("XDG_CONFIG_HOME", t.path().c_str());
  Settings none;
  // With empty settings the last argument decides for config-guard, whereas no-verify-guard is on
  // even with false and fact-gate is off even with true.
  EXPECT_TRUE(is_on(none, "config-guard", true));
  EXPECT_FALSE(is_on(none, "config-guard", false));
  EXPECT_TRUE(is_on(none, "no-verify-guard", false));
  EXPECT_FALSE(is_on(none, "fact-gate", true));
  Settings s;
  // Listing a guard as off works for no-verify-guard but not for window-guard, which stays on.
  s.off = {"no-verify-guard", "window-guard"};
  s.opt_in = {"fact-gate"};
  EXPECT_FALSE(is_on(s, "no-verify-guard", true));
  EXPECT_TRUE(is_on(s, "window-guard", true));
  EXPECT_TRUE(is_on(s, "fact-gate", false));
  // Surrounding spaces and letter case are ignored; an unknown word gives an empty optional, not
  // some default level.
  EXPECT_EQ(parse_level(" Strict "), GuardLevel::Strict);
  EXPECT_FALSE(parse_level("high"));

  const fs::path repo = t.path() / "r1";
  fs::create_directories(repo / ".git");
  const json::Value payload = *json::parse(R"({"hook_event_name":"PreToolUse","cwd":)" + json::write(json::Value(repo.string())) +
                                           R"(,"tool_name":"Bash","tool_input":{"command":"git commit -am x -n"}})");
  const json::Value answer = pre_tool_answer(PreToolCall{payload, HookCaller{std::string("s1"), false}, std::string("p1"),
                                                         std::nullopt, std::nullopt, Settings{}});
  const json::Value* out = answer.find("hookSpecificOutput");
  // find returns a pointer into the answer, null when the key is absent, so this has to hold
  // before the fields are read.
  ASSERT_TRUE(out) << json::write(answer);
  EXPECT_EQ(out->find("permissionDecision")->as_string(), "deny");
  // In the hook's answer the message is prefixed with "REZ", the guard's id and a colon, so the
  // reader can tell who refused.
  EXPECT_EQ(out->find("permissionDecisionReason")->as_string().rfind("REZ no-verify-guard: `git commit -n` is --no-verify", 0), 0u);
  auto lines = testing::read_file(journal_file());
  EXPECT_NE(lines.find(R"("action":"refused")"), std::string::npos) << lines;
  // The journal keeps the tool input as a string of JSON text inside the JSON entry, hence the
  // backslashes before the inner quotes.
  EXPECT_NE(lines.find(R"("input":"{\"command\":\"git commit -am x -n\"}")"), std::string::npos) << lines;
  // A credential in a refused command is masked in the journal.
  const json::Value leaky = *json::parse(R"({"cwd":)" + json::write(json::Value(repo.string())) +
                                         R"(,"tool_name":"Bash","tool_input":{"command":"git push --no-verify https://u:pw@h/r token=hunter2"}})");
  (void)pre_tool_answer(PreToolCall{leaky, HookCaller{std::string("s1"), false}, std::string("p1"), std::nullopt,
                                    std::nullopt, Settings{}});
  // Reads the file again, since the earlier text is a copy taken before the second refusal was
  // written.
  lines = testing::read_file(journal_file());
  // Two forms are masked: the value after `token=` and the user and password inside a URL.
  EXPECT_EQ(lines.find("hunter2"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("u:pw"), std::string::npos) << lines;
  // The mark can be taken back; setting it to false leaves the seat as if it had never been
  // marked.
  mark_read_only("rev", true);
  EXPECT_TRUE(seat_is_read_only("rev"));
  mark_read_only("rev", false);
  EXPECT_FALSE(seat_is_read_only("rev"));
  auto r = recent(std::string("p1"));
  // Two refusals were made for project p1, so two entries come back; the filter by project leaves
  // p2 with none.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(recent(std::string("p2")).empty());
  // The objects under hookSpecificOutput are joined key by key. Replacing that object whole would
  // lose additionalContext or the deny decision.
  EXPECT_EQ(json::write(merge_answers(*json::parse(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"a"}})"),
                                      *json::parse(R"({"hookSpecificOutput":{"permissionDecision":"deny"}})"))),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"a","permissionDecision":"deny"}})");
}

// A reviewer working in one worktree of a repository may not write into the
// main checkout, another worktree or the project's own folder either.
TEST(GuardReadOnly, OtherWorktreesAndTheProjectFolderCountAsTheCheckout) {
  // Uses a real repository with a linked worktree, because the other worktrees are found by asking
  // git.
  testing::TempDir t;
  rez::env::set_process("XDG_CONFIG_HOME", t.path().c_str());
  const fs::path main = t.path() / "main", wt = t.path() / "wt", proj = t.path() / "proj", plain = t.path() / "plain";
  fs::create_directories(main / "src");
  fs::create_directories(proj);
  fs::create_directories(plain);
  // The new branch needs a commit to start from, so an empty one is made first. The identity is
  // passed with -c so that the test does not depend on the machine's git configuration.
  const auto made = testing::run_shell("cd '" + main.string() + "' && git init -q && git -c user.name=t -c user.email=t@t " +
                                       "commit -q --allow-empty -m init && git worktree add -q '" + wt.string() +
                                       "' -b topic");
  ASSERT_EQ(made.code, 0) << made.err;
  // extra_roots returns normalized paths, so the expected ones go through the same function; a
  // temporary folder reached through a symlink could otherwise compare unequal.
  const fs::path n_main = normalize_path(main), n_wt = normalize_path(wt), n_proj = normalize_path(proj);
  using Roots = std::vector<fs::path>;
  // The last argument adds the repository's other worktrees. From wt the list holds the project
  // folder first and then main; with false, just the project folder.
  EXPECT_EQ(extra_roots(wt, proj, true), (Roots{n_proj, n_main}));
  EXPECT_EQ(extra_roots(wt, proj, false), (Roots{n_proj}));
  EXPECT_EQ(extra_roots(main, main, true), (Roots{n_wt}));  // the root itself is never an extra root
  EXPECT_EQ(extra_roots(plain, proj, true), (Roots{n_proj}));  // git fails outside a repository
  // With no project and no repository there is nothing to add, and the result is an empty list,
  // not an error.
  EXPECT_EQ(extra_roots(plain, std::nullopt, true), Roots{});

  // Runs a command from the worktree through the whole engine and returns the refusal text, or ""
  // when the answer has no hookSpecificOutput.
  auto answer = [&](const std::string& command, bool read_only) {
    const json::Value payload = *json::parse(R"({"cwd":)" + json::write(json::Value(wt.string())) +
                                             R"(,"tool_name":"Bash","tool_input":{"command":)" +
                                             json::write(json::Value(command)) + "}}");
    // The trailing field is the project's folder, which the other calls in these tests leave out;
    // here it makes a write into that folder count as a write to the checkout.
    const json::Value a = pre_tool_answer(PreToolCall{payload, HookCaller{std::string("rev"), read_only},
                                                      std::string("p1"), std::nullopt, std::nullopt, Settings{}, proj});
    const json::Value* out = a.find("hookSpecificOutput");
    return out ? out->find("permissionDecisionReason")->as_string() : std::string();
  };
  const std::string in_main = (main / "src" / "a").string(), in_proj = (proj / "notes").string();
  EXPECT_EQ(answer("touch '" + in_main + "'", true).rfind("REZ read-only-stop: this seat is read-only and `touch` changes " +
                                                           in_main + ", so the command is refused.", 0),
            0u);
  // After the cd, `src` is resolved against the main checkout and so refused, yet the message
  // shows the path as it was typed.
  EXPECT_EQ(answer("cd '" + main.string() + "' && rm -rf src", true).rfind(
                "REZ read-only-stop: this seat is read-only and `rm` changes src", 0),
            0u);
  EXPECT_EQ(answer("ls > '" + in_proj + "'", true).rfind(
                "REZ read-only-stop: this seat is read-only and it redirects output into " + in_proj, 0),
            0u);
  // This folder lies beside the protected ones in the same temporary directory, which shows that
  // being outside the worktree is not itself a reason to refuse.
  EXPECT_EQ(answer("touch '" + (plain / "x").string() + "'", true), "");
  EXPECT_EQ(answer("touch '" + in_main + "'", false), "");  // a writing seat may
}

// Reading looks at the last lines and not the whole file, and an append that would pass the size
// bound first moves the old journal aside.
TEST(GuardJournal, ReadFromItsTailAndRotatedPastItsBound) {
  testing::TempDir t;
  rez::env::set_process("XDG_CONFIG_HOME", t.path().c_str());
  const fs::path file = journal_file();
  fs::create_directories(file.parent_path());
  // A journal near its bound: a long first line, then 150 entries and a
  // line that is not JSON.
  std::string text = R"({"project":"old","pad":")" + std::string(kJournalRotateBytes - 20000, 'x') + "\"}\n";
  // These entries take 3,640 bytes, so with the padded first line the file ends about 16,300 bytes
  // below the bound: still small enough not to rotate, but too full for the 30,000 byte entry
  // appended later.
  for (int i = 0; i < 150; ++i) text += R"({"project":"p1","n":)" + std::to_string(i) + "}\n";
  text += "not json\n";
  testing::write_file(file, text);
  auto r = recent(std::string("p1"));
  // The unreadable line uses up one of the 100 places and is skipped without an error, leaving the
  // entries 51 to 149.
  ASSERT_EQ(r.size(), 99u);  // the last 100 lines, one of them unreadable
  // The newest entry comes first, so the front holds 149 and the back 51.
  EXPECT_EQ(r.front().find("n")->as_uint(), 149u);
  EXPECT_EQ(r.back().find("n")->as_uint(), 51u);
  // Roughly 16,300 bytes are free and the entry needs over 30,000, so the file is renamed with the
  // suffix .1 and the entry starts a new one.
  journal_append(*json::parse(R"({"project":"p1","n":150,"pad":")" + std::string(30000, 'y') + "\"}"));
  EXPECT_TRUE(fs::exists(fs::path(file.string() + ".1")));
  // A little over 30,000 bytes are expected, the new entry alone; a larger file would mean that
  // old content was carried over.
  EXPECT_LT(fs::file_size(file), 40000u);
  EXPECT_EQ(recent(std::string("p1")).front().find("n")->as_uint(), 150u);
  // A new configuration folder has its own journal: nothing of the last one
  // is shown there, and coming back reads the first one's tail again.
  testing::TempDir other;
  // Changes the folder while the process runs, so anything remembered about the journal has to be
  // tied to its path and not kept from the first use.
  rez::env::set_process("XDG_CONFIG_HOME", other.path().c_str());
  EXPECT_TRUE(recent(std::string("p1")).empty());
  journal_append(*json::parse(R"({"project":"p1","n":7})"));
  ASSERT_EQ(recent(std::string("p1")).size(), 1u);
  rez::env::set_process("XDG_CONFIG_HOME", t.path().c_str());
  // Back in the first folder the newest entry is 150 again, not the 7 written in between.
  EXPECT_EQ(recent(std::string("p1")).front().find("n")->as_uint(), 150u);
}

}  // namespace
}  // namespace rez::guards

namespace rez::guards {
namespace {

// The fact gate asks once per session and path; new files, notes and
// images pass unless the path is sensitive; paths outside the root pass.
TEST(GuardFactGate, AsksOncePerSessionBeforeTheFirstEditOfAnExistingOrSensitiveFile) {
  // The files made here count as existing ones for the gate; src/new.ts and .env.local are
  // deliberately left out to stand for new files.
  testing::TempDir t;
  const fs::path root = normalize_path(t.path() / "repo");
  fs::create_directories(root / "src");
  fs::create_directories(root / "payments");
  for (const char* f : {"src/app.ts", "README.md", "logo.PNG", "payments/charge.ts", "stripe_client.ts", "authors.md"})
    testing::write_file(root / f, "x\n");
  // The input is passed as raw JSON so that a row can hold a path that is not text. An empty
  // session leaves session_id out altogether instead of sending an empty string.
  auto edit = [&](const std::string& tool, const std::string& input, const std::string& session) {
    std::string body = R"({"tool_name":)" + json::write(json::Value(tool)) + R"(,"tool_input":)" + input;
    if (!session.empty()) body += R"(,"session_id":)" + json::write(json::Value(session));
    return *json::parse(body + "}");
  };
  auto path_input = [](const std::string& p) { return R"({"file_path":)" + json::write(json::Value(p)) + "}"; };
  // The whole message is spelled out once, with the path relative to the root. The s2 row passes
  // an absolute path and must get the same text.
  const std::string plain =
      "before the first edit of src/app.ts, look and then say, in your reply: (1) who imports or calls it (quote the "
      "lines, from a search), (2) the public functions or types this edit touches, (3) any schema or data format it "
      "reads or writes, (4) what you were asked to do, in the person's own words. Then make the same edit again: it "
      "will go through. (Guard `fact-gate`, on for this project in Settings > Guards.)";
  // Sought as a part of the message, since the rows that expect it concern different paths.
  const std::string sensitive = " This path is sensitive (secrets, auth, payment, migrations or CI)";
  struct Case {
    std::string tool, input, session;
    std::string asks;  // "" passes; "=" the whole plain message; else a part the message holds
  };
  // The rows depend on their order: the first edit of src/app.ts in s1 is sent back and thereby
  // remembered, so the second passes. Sensitivity is judged by whole words in the path:
  // `stripe_client.ts` is caught, `authors.md` is not.
  const Case cases[] = {
      {"Edit", path_input("src/app.ts"), "s1", "="},
      {"Edit", path_input("src/app.ts"), "s1", ""},                     // the second attempt goes through
      {"Edit", path_input((root / "src/app.ts").string()), "s2", "="},  // another session asks again
      {"Write", path_input("src/new.ts"), "s1", ""},                    // a new file is never gated
      {"Write", path_input(".env.local"), "s1", sensitive},             // unless it is sensitive
      {"Edit", path_input("README.md"), "s1", ""},
      {"Edit", path_input("logo.PNG"), "s1", ""},
      {"Edit", path_input("authors.md"), "s1", ""},  // "auth" must stand alone
      {"Edit", path_input("payments/charge.ts"), "s1", sensitive},
      {"MultiEdit", path_input("stripe_client.ts"), "s1", sensitive},
      {"Edit", path_input((t.path() / "elsewhere.ts").string()), "s1", ""},
      {"Edit", path_input("/dev/null"), "s1", ""},
      {"Edit", R"({"file_path":7,"path":"src/app.ts"})", "s3", ""},  // a path that is not text is no path
      {"Read", path_input("src/app.ts"), "s4", ""},
      {"Edit", path_input("src/app.ts"), "", "="},  // no session: the empty one
  };
  // The gate's memory lasts across the rows, so adding a row with an already used session and path
  // changes what the later ones get.
  for (const auto& c : cases) {
    const auto r = fact_gate(edit(c.tool, c.input, c.session), root, root);
    const std::string got = r ? r->message : std::string();
    if (c.asks.empty())
      EXPECT_EQ(got, "") << c.tool << " " << c.input;
    else if (c.asks == "=")
      EXPECT_EQ(got, plain) << c.input;
    else
      EXPECT_NE(got.find(c.asks), std::string::npos) << c.input << ": " << got;
    if (r) EXPECT_EQ(r->guard, "fact-gate");
  }
  // Through the check before a tool: only when the gate is on.
  const json::Value fresh = edit("Edit", path_input("src/app.ts"), "s9");
  const HookCaller seat{std::string("s1"), false};
  // With the gate off the edit passes and must not be remembered; if it were, the next call, with
  // the gate on, would let the edit through unasked.
  EXPECT_FALSE(check_before_tool(fresh, seat, root, root, {root}, [](std::string_view id) { return id != "fact-gate"; }));
  const auto refused = check_before_tool(fresh, seat, root, root, {root}, [](std::string_view) { return true; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->guard, "fact-gate");
}

// The gate forgets every session at once when it holds too many.
TEST(GuardFactGate, ForgetsItsSessionsPastTheBound) {
  // The memory is bounded so that a long-running process does not collect sessions without end.
  // The price is that a session may be asked the same questions again.
  testing::TempDir t;
  const fs::path root = normalize_path(t.path() / "repo");
  fs::create_directories(root);
  testing::write_file(root / "a.ts", "x\n");
  auto edit = [&](const std::string& session) {
    return *json::parse(R"({"tool_name":"Edit","tool_input":{"file_path":"a.ts"},"session_id":")" + session + "\"}");
  };
  // The first call asks and the second passes, which proves that the session is remembered before
  // the others push it out.
  EXPECT_TRUE(fact_gate(edit("first"), root, root));
  EXPECT_FALSE(fact_gate(edit("first"), root, root));
  // Runs from 0 to 256, that is 257 new sessions against a bound of 255, so the memory overflows
  // after "first" was stored, however many sessions earlier tests left behind.
  for (std::size_t i = 0; i <= kFactGateSessionsMax + 1; ++i) (void)fact_gate(edit("b" + std::to_string(i)), root, root);
  EXPECT_TRUE(fact_gate(edit("first"), root, root)) << "the remembered sessions were emptied";
}

}  // namespace
}  // namespace rez::guards

namespace rez::guards {
namespace {

// The project's own rules answer after the built-in guards, where the
// project-rules guard is on, only for rules the person trusted.
TEST(GuardEngine, TheProjectsRulesAnswerAfterTheBuiltInGuards) {
  // Goes through the engine and not check_before_tool, because the project's rules are read from
  // the repository that the payload's cwd points to.
  testing::TempDir t;
  rez::env::set_process("XDG_CONFIG_HOME", t.path().c_str());
  const fs::path repo = t.path() / "r1";
  fs::create_directories(repo / ".git");
  // This rule blocks, so a match becomes a deny decision with the text below the second dashes as
  // its reason.
  const std::string rule = "---\nevent: bash\naction: block\npattern: curl\n---\nNo network from here.\n";
  // Without an action line a match does not block; its text is handed over as additional context.
  const std::string warn = "---\nevent: prompt\npattern: secret\n---\nSecrets stay in the vault.\n";
  testing::write_file(repo / ".rez/rules/no-curl.md", rule);
  testing::write_file(repo / ".rez/rules/vault.md", warn);
  // Trust pairs the file name with the hash that parse_rule computes, so having a rule file in the
  // repository is not enough for it to run.
  Settings trusted;
  trusted.rules_trusted = {{"no-curl.md", project_rules::parse_rule("no-curl.md", rule).hash},
                           {"vault.md", project_rules::parse_rule("vault.md", warn).hash}};
  // Keeps the trust entries and turns off the guard alone, so that an empty answer can be put down
  // to the switch.
  Settings off = trusted;
  off.off = {"project-rules"};
  auto event = [&](const std::string& name, const std::string& rest) {
    return *json::parse(R"({"hook_event_name":")" + name + R"(","cwd":)" + json::write(json::Value(repo.string())) + rest + "}");
  };
  auto bash = [&](const std::string& command) {
    return event("PreToolUse", R"(,"tool_name":"Bash","tool_input":{"command":)" + json::write(json::Value(command)) + "}");
  };
  auto pre = [&](const json::Value& payload, const Settings& s) {
    return json::write(pre_tool_answer(PreToolCall{payload, HookCaller{std::string("s1"), false}, std::string("p1"),
                                                   std::nullopt, std::nullopt, s}));
  };
  EXPECT_EQ(pre(bash("curl -s http://x"), trusted),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":)"
            R"("REZ project-rules: rule `no-curl` (.rez/rules/no-curl.md): No network from here."}})");
  // An empty object is the answer when nobody objects; the hook output key is left out entirely.
  EXPECT_EQ(pre(bash("curl -s http://x"), off), "{}");
  EXPECT_EQ(pre(bash("curl -s http://x"), Settings{}), "{}") << "a rule nobody trusted never runs";
  // Both the rule and a built-in guard match here, and the built-in guard's text is the one
  // returned, since it is asked first.
  EXPECT_NE(pre(bash("curl x && git commit -n"), trusted).find("REZ no-verify-guard: "), std::string::npos);
  const std::string journal = testing::read_file(journal_file());
  EXPECT_NE(journal.find(R"("guard":"project-rules","action":"refused")"), std::string::npos) << journal;
  // Prompts go through prompt_answer, not pre_tool_answer, and the rule is matched against the
  // prompt's text.
  const json::Value prompt = event("UserPromptSubmit", R"(,"prompt":"print the secret")");
  EXPECT_EQ(json::write(prompt_answer(PreToolCall{prompt, HookCaller{std::nullopt, false}, std::string("p1"), std::nullopt,
                                                  std::nullopt, trusted})),
            R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":)"
            R"("REZ project-rules: rule `vault` (.rez/rules/vault.md): Secrets stay in the vault."}})");
  // The same trusted rule and settings, but no project id in the call, so the rules are not
  // consulted.
  EXPECT_EQ(json::write(prompt_answer(PreToolCall{prompt, HookCaller{std::nullopt, false}, std::nullopt, std::nullopt,
                                                  std::nullopt, trusted})),
            "{}")
      << "no project, no rules";
}

}  // namespace
}  // namespace rez::guards
