// The run file's entries as the validator reads them, their composition run
// by a real bash, the production-step rule, the name and port guesses, the
// package-manager rules over real folders and the small shared helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "files/run_scripts/discover.hpp"
#include "files/run_scripts/entry.hpp"
#include "files/run_scripts/run_script.hpp"

namespace rez::run_scripts {
namespace {

namespace fs = std::filesystem;

// Runs one entry text through the two-argument validate_entry and flattens both outcomes into one
// string: "ok " plus the written JSON of the script, or the bare sentence of the first problem.
// The "<not json>" answer keeps a typo in a test row from being taken for a validator's sentence.
std::string verdict(const fs::path& repo, std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "<not json>";
  auto s = validate_entry(repo, *v);
  return s ? "ok " + json::write(to_json(*s)) : s.error().message;
}

// Most rows carry a valid `argv` beside the member under test, so the sentence that comes back can
// only be about that member. The folder holds no lockfile, which the last `install` row depends
// on.
TEST(RunEntry, EveryRuleInItsOrderWithItsSentence) {
  testing::TempDir d;
  // With `services` on disk, `services/../..` leads to a folder that exists, so its row is
  // answered by the '..' rule and not by the missing-folder one.
  fs::create_directories(d / "services/api");
  // One letter over the 64 that the id pattern allows.
  const std::string long_id(65, 'a');
  // The two lengths stand on either side of the 2000-character limit: the first must pass and the
  // second must be refused.
  const std::string cmd2000(2000, 'x'), cmd2001(2001, 'x');
  // Builds a JSON array of 21 numbers, one over the limit of 20. Because the items are not strings
  // either, the expected sentence also shows that the length is checked before the items.
  std::string lines21 = "[";
  // The comma goes in front of every item but the first, which keeps the array valid JSON.
  for (int i = 0; i < 21; ++i) lines21 += std::string(i ? "," : "") + "1";
  lines21 += "]";
  const struct {
    std::string entry;
    std::string want;  // a sentence, or the start of "ok {...}"
  } cases[] = {
      {"[]", "must be an object"},
      {R"({"argv":["x"]})", "missing \"id\""},
      {R"({"id":7,"argv":["x"]})", "missing \"id\""},
      {R"({"id":"API","argv":["x"]})", "id 'API' must match [a-z0-9-]{1,64}"},
      {R"({"id":"","argv":["x"]})", "id '' must match [a-z0-9-]{1,64}"},
      {R"({"id":")" + long_id + R"(","argv":["x"]})", "id '" + long_id + "' must match [a-z0-9-]{1,64}"},
      {R"({"id":"a","cwd":"/etc","argv":["x"]})", "cwd '/etc' must be repo-relative, not absolute"},
      {R"({"id":"a","cwd":"C:\\x","argv":["x"]})", "cwd 'C:\\x' must be repo-relative, not absolute"},
      {R"({"id":"a","cwd":"a:b","argv":["x"]})", "cwd 'a:b' may not contain ':'"},
      {R"({"id":"a","cwd":"services/../..","argv":["x"]})", "cwd 'services/../..' may not contain '..'"},
      {R"({"id":"a","cwd":"nowhere","argv":["x"]})", "cwd 'nowhere' does not exist under the repository"},
      {R"({"id":"a","env":{"port":"1"},"argv":["x"]})", "env key 'port' must match [A-Z_][A-Z0-9_]*"},
      {R"({"id":"a","env":{"T":{"service":"s"}},"argv":["x"]})", "env ref for 'T' needs a \"$vault\" name"},
      {R"({"id":"a","env":{"T":{"$vault":"T"}},"argv":["x"]})", "env ref for 'T' needs a \"service\""},
      {R"({"id":"a","env":{"TOKEN":{"$vault":"T","service":"s","scope":"team"}},"argv":["x"]})",
       "env ref scope for 'TOKEN' must be \"project\" or \"global\""},
      {R"({"id":"a","env":{"PORT":4000},"argv":["x"]})",
       "env value for 'PORT' must be a string or a {\"$vault\": …, \"service\": …} object"},
      {R"({"id":"a","packageManager":"pip","argv":["x"]})", "\"packageManager\" 'pip' must be one of pnpm, npm, bun, yarn"},
      {R"({"id":"a","install":null,"argv":["x"]})", "\"install\" must be a boolean"},
      {R"({"id":"a","before":null,"argv":["x"]})", "\"before\" must be an array of strings"},
      {R"({"id":"a","before":)" + lines21 + R"(,"argv":["x"]})", "\"before\" may have at most 20 lines"},
      {R"({"id":"a","before":[1],"argv":["x"]})", "\"before\" entries must be strings"},
      {R"({"id":"a","before":[""],"argv":["x"]})", "\"before\" lines must be non-empty"},
      {R"({"id":"a"})", "exactly one of \"argv\", \"command\" or \"script\" is required"},
      {R"({"id":"a","argv":null,"command":"x"})", "exactly one of \"argv\", \"command\" or \"script\" is required"},
      {R"({"id":"a","argv":"x"})", "\"argv\" must be an array of strings"},
      {R"({"id":"a","argv":[1]})", "argv entries must be strings"},
      {R"({"id":"a","argv":[]})", "argv must be a non-empty array of non-empty strings"},
      {R"({"id":"a","argv":["x",""]})", "argv must be a non-empty array of non-empty strings"},
      {R"({"id":"a","command":1})", "\"command\" must be a string"},
      {R"({"id":"a","command":""})", "\"command\" must not be empty"},
      {R"({"id":"a","command":")" + cmd2001 + R"("})", "\"command\" must be at most 2000 characters"},
      {R"({"id":"a","command":")" + cmd2000 + R"("})", "ok "},
      {R"({"id":"a","command":"a\nb"})", "\"command\" must be a single line with no NUL bytes"},
      {R"({"id":"a","command":"a\rb"})", "ok "},
      {R"({"id":"a","script":""})", "\"script\" must not be empty"},
      {R"({"id":"a","script":"a\u0000b"})", "\"script\" must not contain NUL bytes"},
      {R"({"id":"a","argv":["x"],"preview":3})", "\"preview\" must be an object"},
      {R"({"id":"a","argv":["x"],"preview":{"url":"ftp://x"}})", "\"preview.url\" must be an http(s) URL"},
      {R"({"id":"a","argv":["x"],"preview":{"url":5}})", "\"preview.url\" must be a string"},
      {R"({"id":"a","argv":["x"],"preview":{"port":0}})", "\"preview.port\" must be between 1 and 65535"},
      {R"({"id":"a","argv":["x"],"preview":{"port":80.5}})", "\"preview.port\" must be between 1 and 65535"},
      {R"({"id":"a","argv":["x"],"preview":{"port":"80"}})", "\"preview.port\" must be between 1 and 65535"},
      {R"({"id":"a","argv":["x"],"preview":{"port":80,"path":"x"}})", "\"preview.path\" must start with \"/\""},
      {R"({"id":"a","argv":["x"],"preview":{"path":"/x"}})", "\"preview\" needs a \"url\" or a \"port\""},
      {R"({"id":"a","argv":["x"],"platforms":"linux"})", "\"platforms\" must be an array of strings"},
      {R"({"id":"a","argv":["x"],"platforms":["bsd"]})", "\"platforms\" value 'bsd' must be one of linux, macos, windows"},
      {R"({"id":"a","argv":["x"],"toolchains":[1]})", "\"toolchains\" entries must be strings"},
      {R"({"id":"a","argv":["x"],"shell":3})", "\"shell\" must be a shell id such as bash, pwsh, git-bash or cmd"},
      {R"({"id":"a","argv":["x"],"guarded":"yes"})", "\"guarded\" must be a boolean"},
      {R"({"id":"a","argv":["x"],"install":true})",
       "\"install\": true needs \"packageManager\" or a lockfile in \".\""},
      // What comes out: env sorted, kind Dev is other, platforms kept once.
      {R"({"id":"web","kind":"Dev","env":{"Z_":"1","A":{"$vault":"T","service":"s","scope":null}},)"
       R"("platforms":["linux","linux","macos"],"argv":["npm","run","dev"],"guarded":null})",
       R"(ok {"id":"custom:.:web","source":"custom","path":".","name":"web","label":"web","argv":["npm","run","dev"],)"
       R"("kind":"other","env":{"A":{"$vault":"T","service":"s"},"Z_":"1"},"shell":false,"display":"npm run dev",)"
       R"("entry":{"id":"web","label":"web","kind":"other","cwd":".","env":{"A":{"$vault":"T","service":"s"},"Z_":"1"},)"
       R"("argv":["npm","run","dev"],"platforms":["linux","macos"]},"editable":true})"},
  };
  for (const auto& c : cases) {
    // A bare "ok " asks only that the entry validates, as for the 2000-character command, while a
    // longer "ok {...}" must match the whole output. The rest are complete sentences compared
    // exactly. Failure messages cut the entry to 80 characters because some rows are thousands
    // long.
    const std::string got = verdict(d.path(), c.entry);
    if (c.want.starts_with("ok ") && c.want.size() > 3) EXPECT_EQ(got, c.want) << c.entry;
    else if (c.want == "ok ") EXPECT_TRUE(got.starts_with("ok ")) << c.entry.substr(0, 80) << " → " << got;
    else EXPECT_EQ(got, c.want) << c.entry.substr(0, 80);
  }
}

// The check is a plain function pointer installed for the whole program, not for one validator, so
// the order here matters: first the unset state, then an installed check, then unset again.
TEST(RunEntry, TheShellIdCheckIsTheInstalledOne) {
  testing::TempDir d;
  // With nothing installed any string passes. A `shell` that is not a string is still refused, as
  // the table above shows with 3.
  EXPECT_TRUE(verdict(d.path(), R"({"id":"a","argv":["x"],"shell":"anything"})").starts_with("ok "));
  // The lambda captures nothing, which is what lets it convert to the ShellIdCheck function
  // pointer.
  set_shell_id_check([](std::string_view id) -> std::optional<std::string> {
    if (id == "bash") return std::nullopt;
    return "'" + std::string(id) + "' is not a shell id";
  });
  // The validator puts the member name in front of the sentence the check returns, so a check
  // words only its own part.
  EXPECT_EQ(verdict(d.path(), R"({"id":"a","argv":["x"],"shell":"/bin/zsh"})"), "\"shell\": '/bin/zsh' is not a shell id");
  EXPECT_TRUE(verdict(d.path(), R"({"id":"a","argv":["x"],"shell":"bash"})").starts_with("ok "));
  // Puts the unset state back. Left installed, this check would go on refusing shell ids in
  // whatever test runs next in the same process.
  set_shell_id_check(nullptr);
}

// The composed script runs in a real bash: the install line, the lines
// before and the main step with its words quoted, in that order.
TEST(RunEntry, CompositionRunsAsWrittenInBash) {
  testing::TempDir d;
  // An empty lockfile is enough, since its presence names the manager. The entry below has no
  // `packageManager`, so its install line has to come from this file.
  testing::write_file(d / "pnpm-lock.yaml", "");
  testing::write_file(d / "bin/pnpm", "#!/bin/sh\necho \"pnpm $*\"\n");
  ::chmod((d / "bin/pnpm").c_str(), 0755);
  // The words are picked to need quoting: a `|` that bash would take for a pipe, a space, and an
  // apostrophe that ends a single-quoted word.
  auto v = json::parse(R"({"id":"web","install":true,"before":["echo one"],"argv":["printf","%s|","my dev","it's"]})");
  auto s = validate_entry(d.path(), *v);
  ASSERT_TRUE(s) << s.error().message;
  // The entry's own argv has four words, but an install line or a `before` line turns the whole
  // into three: bash, its flags and one script text.
  ASSERT_EQ(s->argv.size(), 3u);
  EXPECT_EQ(s->argv[0], "bash");
  EXPECT_EQ(s->argv[1], "-ec");
  // Each step is a line of its own, and `-e` stops bash at the first one that fails, so the main
  // step does not run after a failed install. An apostrophe is written by closing the quote,
  // adding an escaped one and opening again: it's becomes 'it'\''s'.
  EXPECT_EQ(s->argv[2], "pnpm install\necho one\nprintf '%s|' 'my dev' 'it'\\''s'");
  EXPECT_TRUE(s->shell);
  // The display is the main step alone; the install and `before` lines are left out of it.
  EXPECT_EQ(s->display, "printf '%s|' 'my dev' 'it'\\''s'");
  EXPECT_EQ(s->package_manager, "pnpm");
  const auto ran = testing::run_shell("cd '" + d.path().string() + "' && PATH='" + (d / "bin").string() +
                                      ":'\"$PATH\" bash -ec " + posix_quote(s->argv[2]));
  // printf repeats its format for each remaining argument, so `%s|` gives "my dev|" and then
  // "it's|", with no line break at the end.
  EXPECT_EQ(ran.out, "pnpm install\none\nmy dev|it's|");

  const struct {
    const char* script;
    const char* display;
  } scripts[] = {{"\n  \nfirst\nsecond\n", "first …"}, {"\n only\r\n\n", " only"}};
  // Blank lines at the start are skipped. The first text has a second line with content, so its
  // display gets the " …" mark; the second has only blank lines after " only", so it gets none.
  // The carriage return is dropped and the leading space kept.
  for (const auto& c : scripts) {
    CustomEntry e;
    e.id = "x";
    e.script = c.script;
    auto comp = compose(e, d.path());
    ASSERT_TRUE(comp);
    EXPECT_EQ(comp->display, c.display);
    // main_step_display returns the line without the mark, so the mark is cut from the expected
    // text. When there is none, find gives npos and substr keeps the whole string.
    EXPECT_EQ(main_step_display(e), std::string(c.display).substr(0, std::string(c.display).find(" …")));
  }
}

TEST(RunEntry, ProductionStepsAndGuardedIds) {
  const struct {
    const char* id;
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"convex-deploy-prod", "echo", "'convex-deploy-prod' is the id of a production entry of a stack's flows"},
      {"", "npx wrangler deploy", "`wrangler deploy` puts something on a hosted service"},
      {"", "./node_modules/.bin/wrangler.cmd deploy --env production", "`wrangler deploy` puts something on a hosted service"},
      {"", "WRANGLER DEPLOY", "`wrangler deploy` puts something on a hosted service"},
      {"", "npx supabase db push --db-url=postgres://x", "`supabase db push` puts something on a hosted service"},
      {"", "supabase start --db-url=x", "`supabase --db-url` puts something on a hosted service"},
      {"", "supabase db reset", std::nullopt},
      {"", "supabase db lint && supabase db push", "`supabase db push` puts something on a hosted service"},
      {"", "wrangler dev; echo deploy", std::nullopt},
      {"", "flutter pub get", std::nullopt},
      {"", "dart pub publish --dry-run", "`dart pub publish` puts something on a hosted service"},
      {"", "wrangler@3 versions x upload", "`wrangler versions upload` puts something on a hosted service"},
  };
  // The program is recognised through a folder, a `.cmd` ending, capitals or an `@3` version. Its
  // words must come in order within one command, though others may stand between: `versions x
  // upload` matches, while `wrangler dev; echo deploy` does not, as the `;` starts a new command.
  // `--dry-run` does not exempt a publish.
  for (const auto& c : cases) EXPECT_EQ(production_reason(c.id, c.text), c.want) << c.text;
  for (const char* yes : {"deploy:prod", "release", "publish:android"}) EXPECT_TRUE(is_production_name(yes)) << yes;
  // In these names the word counts when it is all that stands before the first colon:
  // `deploy:prod` does, but `db:deploy`, `predeploy` and `release-notes` do not.
  for (const char* no : {"predeploy", "db:deploy", "release-notes"}) EXPECT_FALSE(is_production_name(no)) << no;
  EXPECT_EQ(program_name("NPX.EXE"), "npx");
  // The `@` of a scope is not taken for the start of a version; the part after the last slash is
  // the name.
  EXPECT_EQ(program_name("@scope/x"), "x");

  testing::TempDir d;
  EXPECT_TRUE(guarded_ids(d.path()).empty()) << "no run file";
  testing::write_file(d / ".rez/run.json", "{oops");
  EXPECT_TRUE(guarded_ids(d.path()).empty()) << "not JSON";
  // `cf` is guarded by its command alone and `ship` by its flag alone. `BAD` runs a production
  // command too, but its capital letters break the id rule, and an entry that does not validate is
  // left out of the set.
  testing::write_file(d / ".rez/run.json",
                      R"({"scripts":[{"id":"cf","command":"npx wrangler deploy"},{"id":"ship","argv":["./s"],"guarded":true},)"
                      R"({"id":"dev","command":"vite"},{"id":"BAD","command":"wrangler deploy"}]})");
  EXPECT_EQ(guarded_ids(d.path()), (std::set<std::string>{"cf", "ship"}));
  // A script with no authored entry has nothing that could be guarded, so it gets no refusal.
  RunScript s;
  EXPECT_FALSE(guarded_refusal(s));
  s.entry = CustomEntry{};
  s.entry->guarded = true;
  // The text starts with "is guarded" and has no subject, so whoever shows it has to put the
  // script's name in front.
  EXPECT_EQ(guarded_refusal(s),
            "is guarded (a production step): only a person starts it, with Run in its tab, so a check or an automation "
            "cannot run it");
}

// An entry is a production step by its id, a hosted-service command or a
// production script it runs, its text cut once for both rules: the answer
// of the two rules taken apart.
TEST(RunEntry, AProductionEntryByEitherRule) {
  const struct {
    const char* id;
    const char* text;
    bool want;
  } cases[] = {
      {"web-deploy", "echo hi", true},           {"web", "npx wrangler deploy", true},
      {"web", "pnpm run release:prod", true},    {"web", "vite build\n./scripts/publish.sh", true},
      {"web", "supabase db reset", false},       {"web", "npm run predeploy", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    // `web-deploy` counts by its id although it only echoes, and `./scripts/publish.sh` counts
    // from the second line of its text. `predeploy` is not a production name, so running it does
    // not count.
    EXPECT_EQ(is_production_entry(c.id, c.text), c.want) << c.id << " " << c.text;
    // Holds the combined function to the two separate rules, so a change to one side alone shows
    // up here.
    EXPECT_EQ(is_production_entry(c.id, c.text), production_reason(c.id, c.text) || is_production_command(c.text))
        << c.text;
  }
}

// The run file's entries take the manager found up from their own cwd, each
// cwd looked up once for the file: two entries of one folder share it, and
// an entry of another folder gets that folder's.
TEST(RunEntry, EachCwdGetsItsOwnManager) {
  testing::TempDir d;
  testing::write_file(d / "pnpm-lock.yaml", "");
  // This lockfile is nearer to `apps/web` than the root's, so it decides for that folder.
  // `apps/api` gets none but must exist, because an entry whose cwd is missing does not validate.
  testing::write_file(d / "apps/web/bun.lock", "");
  fs::create_directories(d / "apps/api");
  testing::write_file(d / ".rez/run.json",
                      R"({"scripts":[{"id":"a","cwd":"apps/web","command":"x"},{"id":"b","command":"x"},)"
                      R"({"id":"c","cwd":"apps/web","command":"y"},{"id":"d","cwd":"apps/api","command":"z"},)"
                      R"({"id":"e","cwd":"apps/web","packageManager":"yarn","command":"z"}]})");
  std::map<std::string, std::optional<std::string>> got;
  for (const auto& s : discover(d.path()))
    if (s.source == "custom") got[s.name] = s.package_manager;
  // `d` finds nothing in `apps/api` or `apps` and takes pnpm from the root. `e` shares its cwd
  // with `a` and `c`, yet its own `packageManager` wins over the bun lockfile.
  EXPECT_EQ(got, (std::map<std::string, std::optional<std::string>>{
                     {"a", "bun"}, {"b", "pnpm"}, {"c", "bun"}, {"d", "pnpm"}, {"e", "yarn"}}));
}

TEST(RunEntry, KindsAndPorts) {
  const std::pair<const char*, const char*> kinds[] = {
      {"dev", "dev"},       {"Start", "dev"},         {"serve:ssr", "dev"}, {"watch-css", "dev"}, {"prebuild", "build"},
      {"compile:all", "build"}, {"lint:fix", "lint"}, {"typecheck", "typecheck"}, {"tsc", "typecheck"},
      {"tsc:watch", "dev"}, {"test:e2e", "test"},     {"check:types", "test"}, {"deploy", "other"}, {"format", "other"},
      {"devtest", "dev"},   {"latest", "test"}};
  // Case does not matter, and the order of the rules shows where two could match: `tsc:watch` is
  // dev before typecheck, and `devtest` is dev before test. A word inside a longer one is enough,
  // so `latest` counts as test.
  for (const auto& [name, kind] : kinds) EXPECT_EQ(kind_of_name(name), kind) << name;
  using P = std::optional<std::uint16_t>;
  const std::pair<const char*, P> explicit_ports[] = {
      {"vite --port=4000", 4000},          {"next dev -p 3001", 3001},   {"PORT=8080 node server.js", 8080},
      {"x --port abc -p 5000", 5000},      {"x --port=70000", P{}},      {"x --port=-1", P{}},
      {"x --port=+80", 80},                {"php -S localhost:8080 -t public", 8080},
      {"python3 -m http.server 9000", 9000}, {"python3 -m http.server", P{}}, {"http.server 8000", P{}}};
  // A value that is not a number is passed over and the search goes on, so `--port abc -p 5000`
  // gives 5000. 70000 is above 65535 and gives none, while `+80` is read as 80. `http.server 8000`
  // gives none without python in front of it.
  for (const auto& [line, port] : explicit_ports) EXPECT_EQ(explicit_port(line), port) << line;
  const std::pair<const char*, P> default_ports[] = {
      {"npx vite", 5173}, {"astro dev", 4321}, {"vite build && next start", 3000}, {"node_modules/.bin/vite", P{}},
      {"python -m http.server", 8000}, {"python -m http.server 9000", P{}}, {"npm run dev", P{}}};
  // The default stands in only where the line names no port: `http.server` gives 8000, but
  // `http.server 9000` gives none here. `vite build` serves nothing, so the `next start` after it
  // decides and gives 3000.
  for (const auto& [line, port] : default_ports) EXPECT_EQ(default_port(line), port) << line;
}

TEST(RunEntry, QuotingPerShell) {
  // Without the quotes an empty argument would vanish from the command line and shift those after
  // it.
  EXPECT_EQ(posix_quote(""), "''");
  EXPECT_EQ(posix_quote("a b"), "'a b'");
  EXPECT_EQ(posix_quote("é"), "'é'");
  EXPECT_EQ(posix_quote("50%"), "50%");
  EXPECT_EQ(pwsh_quote("it's"), "'it''s'");
  // PowerShell also reads the curly U+2019 as a single quote, so it has to be doubled like the
  // straight one.
  EXPECT_EQ(pwsh_quote("a\u2019b"), "'a\u2019\u2019b'");
  // Inside fish's single quotes a backslash escapes both itself and the quote, so both get one in
  // front, unlike the POSIX form.
  EXPECT_EQ(fish_quote("a\\b'c"), "'a\\\\b\\'c'");
  EXPECT_EQ(quote_for_cmd("abc").word, "abc");
  EXPECT_EQ(quote_for_cmd("a b").word, "\"a b\"");
  // The last backslash is doubled because a single one before the closing quote would be read as
  // escaping that quote.
  EXPECT_EQ(quote_for_cmd("a b\\").word, "\"a b\\\\\"");
  EXPECT_EQ(quote_for_cmd("").word, "\"\"");
  // cmd.exe expands `%` even inside double quotes, so the answer is a refusal to show the user and
  // not a quoted word.
  EXPECT_EQ(quote_for_cmd("50%").refusal,
            "the argument `50%` cannot be passed to cmd.exe safely (a quote, a % or a line break in it); give the "
            "script a `shell` (bash, pwsh) or write it as a `command`");
  EXPECT_TRUE(quote_for_cmd("a\"b").refusal);
}

TEST(RunEntry, PackageManagersOfRealFolders) {
  testing::TempDir d;
  testing::write_file(d / "yarn.lock", "");
  testing::write_file(d / "bun.lock", "");
  EXPECT_EQ(package_manager_of(d.path(), nullptr), "yarn");
  EXPECT_EQ(detect_root_package_manager(d.path()), "yarn");
  // The same two lockfiles give another answer here: the upward search looks for bun before yarn,
  // while the folder and root rules look for yarn first. Merging the lists would change which
  // manager runs.
  EXPECT_EQ(detect_package_manager_upward(d.path(), "."), "bun");

  testing::TempDir e;
  testing::write_file(e / "package.json", R"({"packageManager":"pnpm@9.1.0"})");
  testing::write_file(e / "yarn.lock", "");
  EXPECT_EQ(detect_root_package_manager(e.path()), "pnpm");
  EXPECT_EQ(detect_package_manager_upward(e.path(), "."), "yarn");

  testing::TempDir f;
  testing::write_file(f / "package.json", R"({"packageManager":"Yarn@4"})");
  auto manifest = json::parse(R"({"packageManager":"Yarn@4"})");
  // The capital in `Yarn@4` keeps it from being recognised as a manager. The folder rule then ends
  // in npm, while the root and upward rules answer none.
  EXPECT_EQ(package_manager_of(f.path(), &*manifest), "npm");
  EXPECT_EQ(detect_root_package_manager(f.path()), std::nullopt);
  EXPECT_EQ(detect_package_manager_upward(f.path(), "."), std::nullopt);

  testing::TempDir g;
  fs::create_directories(g / "apps/web");
  testing::write_file(g / "pnpm-lock.yaml", "");
  fs::create_directory(g / "pnpm-lock.yaml.d");
  // Neither `apps/web` nor `apps` has a lockfile, so the search climbs to the repository itself,
  // which is included.
  EXPECT_EQ(detect_package_manager_upward(g.path(), "apps/web"), "pnpm");
  testing::TempDir h;
  fs::create_directory(h / "pnpm-lock.yaml");
  EXPECT_EQ(detect_root_package_manager(h.path()), std::nullopt) << "a folder is no lockfile";

  testing::write_file(d / "bin/pnpm", "#!/bin/sh\n");
  ::chmod((d / "bin/pnpm").c_str(), 0755);
  // No chmod follows for this one: a file of the right name that is not executable must not count
  // as a program.
  testing::write_file(d / "bin/npm", "not executable");
  EXPECT_TRUE(program_on_path("pnpm", (d / "bin").string()));
  EXPECT_FALSE(program_on_path("npm", (d / "bin").string()));
  // Several platforms are joined with "or". The expected sentence names linux, so this line holds
  // only when the tests run there.
  EXPECT_EQ(unavailable_reason({"macos", "windows"}, {}), "This script runs on macos or windows only — this machine is linux.");
  EXPECT_EQ(unavailable_reason({"linux"}, {}), std::nullopt);
}

TEST(RunEntry, SharedHelpers) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto a = tmp_sibling_path("/x/notes").string();
  const auto b = tmp_sibling_path("/x/notes").string();
  const std::string prefix = "/x/notes." + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(a.starts_with(prefix) && a.ends_with(".tmp")) << a;
  // stoull stops at the first character that is not a digit, so the ".tmp" ending does no harm.
  const auto n = std::stoull(a.substr(prefix.size()));
  // Two calls for one target differ by a counter that goes up by one, so temporary files of the
  // same process do not collide; the process id keeps those of different processes apart.
  EXPECT_EQ(b, prefix + std::to_string(n + 1) + ".tmp");
  // The answer is the later spelling, the one that repeats an earlier name, and not the first.
  EXPECT_EQ(first_case_duplicate({"Heading", "body", "HEADING"}), "HEADING");
  EXPECT_EQ(first_case_duplicate({"a", "b"}), std::nullopt);
  EXPECT_EQ(first_case_duplicate({}), std::nullopt);
  EXPECT_EQ(kDefaultPodcastKind, "general");
}

}  // namespace
}  // namespace rez::run_scripts
