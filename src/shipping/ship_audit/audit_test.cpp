// The audit's sections over real repositories, and the canary's judgement.
#include "shipping/ship_audit/audit.hpp"

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/testing/testing.hpp"

namespace rez::ship_audit {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// ASSERT_EQ may stand here because the function returns void, but a failed command ends only this
// helper: the calling test goes on with whatever state the repository then has. The folder is
// single-quoted, so its path must hold no single quote, and a `;` or `||` in `cmd` would let later
// parts run even after a failed `cd`.
void sh(const fs::path& dir, const std::string& cmd) {
  const auto r = testing::run_shell("cd '" + dir.string() + "' && " + cmd);
  ASSERT_EQ(r.code, 0) << cmd << "\n" << r.err;
}

// A repository with one commit, an author of its own and no global config.
struct Repo {
  TempDir dir;
  // `-b main` pins the branch name the tests expect whatever git's default is. The author is set
  // in the repository because git refuses to commit without one, and the empty commit gives HEAD
  // something to point at before a test adds files.
  Repo() {
    sh(dir.path(), "git init -q -b main . && git config user.name t && git config user.email t@t && "
                   "git commit -q --allow-empty -m init");
  }
  const fs::path& path() const { return dir.path(); }
  // `git add -A` stages the whole tree, so files a test wrote earlier without committing go into
  // this commit too. The text must differ from what is committed, since git exits non-zero when
  // there is nothing to commit and `sh` then reports a failure.
  void commit(const std::string& rel, const std::string& text) {
    write_file(path() / rel, text);
    sh(path(), "git add -A && git commit -q -m c");
  }
};

// Joins the status words in line order, each closed by ";", so one comparison checks the number,
// order and status of the lines: a block followed by a warn gives "block;warn;", and a section
// without lines gives "".
std::string statuses(const AuditSection& s) {
  std::string out;
  for (const auto& l : s.lines) out += std::string(json_words(l.status).text(l.status)) + ";";
  return out;
}

TEST(ShipAuditRecords, WrittenForms) {
  EXPECT_EQ(json::to_json(section("auth", "Auth boundaries", {})),
            R"({"id":"auth","title":"Auth boundaries","status":"pass","lines":[]})");
  EXPECT_EQ(json::to_json(AuditLine{LineStatus::warn, "x"}), R"({"status":"warn","text":"x"})");
  EXPECT_EQ(json::to_json(check_entry("lint", "green")), R"({"id":"lint","state":"green"})");
  // Without an LCP value the written form still carries the key, as null, rather than leaving it
  // out.
  const Timings t{"2026-11-05T12:00:00Z", "http://a/", 80, 900, std::nullopt};
  const std::string written = json::to_json(t);
  EXPECT_EQ(written, R"({"at":"2026-11-05T12:00:00Z","url":"http://a/","ttfbMs":80,"loadMs":900,"lcpMs":null})");
  // Read back from the object form (lcpMs null or absent) and the array form.
  struct Case {
    std::string text, want;
  };
  // `want` is either the record written again or part of the error message. The two short forms
  // differ: an object may leave out lcpMs, but an array of four elements is refused, because there
  // the position is all that names a field.
  for (const Case& c : std::vector<Case>{
           {written, written},
           {R"({"at":"a","url":"u","ttfbMs":1,"loadMs":2})", R"({"at":"a","url":"u","ttfbMs":1,"loadMs":2,"lcpMs":null})"},
           {R"(["a","u",1,2,null])", R"({"at":"a","url":"u","ttfbMs":1,"loadMs":2,"lcpMs":null})"},
           {R"({"url":"u","ttfbMs":1,"loadMs":2})", "missing field `at`"},
           {R"(["a","u",1,2])", "invalid length 4, expected struct Timings with 5 elements"},
           {R"({"at":"a","url":"u","ttfbMs":812.5,"loadMs":2})", "invalid type: floating point `812.5`, expected u64"},
           {R"({"at":"a","url":"u","ttfbMs":-1,"loadMs":2})", "invalid value: integer `-1`, expected u64"},
       }) {
    // Success and failure share one table: a value that reads is written back to JSON, one that
    // does not gives its message. The search is for a substring, so a message may carry more text
    // around the expected part.
    const auto r = json::read<Timings>(c.text);
    const std::string got = r ? json::to_json(*r) : r.error().message;
    EXPECT_NE(got.find(c.want), std::string::npos) << c.text << " gave " << got;
  }
}

TEST(ShipAuditSection, StatusComesFromTheLines) {
  using S = LineStatus;
  struct Case {
    std::vector<S> lines;
    S want;
  };
  // Each pair of neighbours in the ranking meets once, with the stronger status not always in the
  // same place: in the last case the block stands between a warn and a pass and still wins.
  for (const Case& c : std::vector<Case>{{{}, S::pass},
                                         {{S::pass, S::unknown}, S::unknown},
                                         {{S::unknown, S::warn}, S::warn},
                                         {{S::warn, S::block, S::pass}, S::block}}) {
    std::vector<AuditLine> lines;
    for (auto s : c.lines) lines.push_back({s, "x"});
    EXPECT_EQ(section("a", "A", lines).status, c.want);
  }
}

TEST(ShipAuditGit, TreeBranchAndUpstream) {
  TempDir plain;
  // git also searches the parent folders for a repository, so this case needs a temporary
  // directory that does not itself lie inside a checkout.
  const auto none = git_state_section(plain.path(), repo_facts(plain.path()));
  EXPECT_EQ(statuses(none), "unknown;unknown;");
  EXPECT_EQ(none.lines[0].text, "git could not read this folder.");

  Repo up;
  TempDir here;
  // Cloning sets up main to track the remote's main, which gives the section an upstream to
  // compare with. The author is set again because a clone does not copy the source repository's
  // config.
  sh(here.path(), "git clone -q '" + up.path().string() + "' c && cd c && git config user.name t && git config user.email t@t");
  const fs::path c = here.path() / "c";
  auto s = git_state_section(c, repo_facts(c));
  EXPECT_EQ(statuses(s), "pass;pass;pass;");
  EXPECT_EQ(s.lines[1].text, "On branch main.");
  EXPECT_EQ(s.lines[2].text, "Level with the upstream as last fetched.");

  // 2 behind, 3 ahead, one file not committed.
  sh(up.path(), "git commit -q --allow-empty -m u1 && git commit -q --allow-empty -m u2");
  // The fetch comes first because the comparison uses the upstream as last fetched; without it u1
  // and u2 would not count as behind. The three commits are empty and nothing is staged, so
  // new.txt, written last, stays the one uncommitted file.
  sh(c, "git fetch -q && for i in 1 2 3; do git commit -q --allow-empty -m l$i; done && echo x > new.txt");
  s = git_state_section(c, repo_facts(c));
  // A branch that is both behind and ahead gets a line for each, hence four lines where the level
  // branch had three: behind blocks, ahead only warns.
  EXPECT_EQ(statuses(s), "block;pass;block;warn;");
  EXPECT_EQ(s.lines[0].text, "1 file(s) are not committed: what ships would not be what was checked.");
  EXPECT_EQ(s.lines[2].text, "2 commit(s) on the upstream are not in this branch.");
  EXPECT_EQ(s.lines[3].text, "3 commit(s) are not pushed yet.");
  EXPECT_EQ(s.status, LineStatus::block);

  // Detached, no upstream.
  sh(c, "git checkout -q --detach");
  // new.txt is still there, so the first block stays. The two lines on behind and ahead give way
  // to a single unknown, since a detached HEAD has no upstream to count against.
  s = git_state_section(c, repo_facts(c));
  EXPECT_EQ(statuses(s), "block;warn;unknown;");
  EXPECT_EQ(s.lines[2].text, "This branch has no upstream, so nothing says what the remote holds.");
}

TEST(ShipAuditBase, CheckedBeforeGitReadsIt) {
  Repo r;
  sh(r.path(), "git tag v0.1.0");
  const fs::path out = r.path() / "x";
  const auto flag = check_base(r.path(), "--output=" + out.string());
  ASSERT_FALSE(flag);
  EXPECT_EQ(flag.error().message, "'--output=" + out.string() + "' looks like a flag, not a value — refused");
  EXPECT_FALSE(fs::exists(out));
  const auto nope = check_base(r.path(), "nope");
  ASSERT_FALSE(nope);
  EXPECT_EQ(nope.error().message, "`nope` is not a commit or tag of this repository");
  EXPECT_EQ(check_base(r.path(), "v0.1.0").value_or(""), "v0.1.0");
  EXPECT_EQ(resolve_base(r.path(), std::nullopt).value_or(""), "v0.1.0");
  // A given base wins over the tag v0.1.0 that exists here, and it may be a branch name as well as
  // a tag.
  EXPECT_EQ(resolve_base(r.path(), std::string("main")).value_or(""), "main");
  Repo untagged;
  EXPECT_FALSE(resolve_base(untagged.path(), std::nullopt));
  // The temporary TempDir lives until the end of the full expression, so its folder is still there
  // while repo_facts looks at it.
  EXPECT_FALSE(repo_facts(TempDir().path()).head);
}

TEST(ShipAuditChecks, WeighedByStateAndRequirement) {
  RepoFacts facts;
  facts.head = "aaaa";
  // This is 2023-11-14T22:13:20Z, chosen to lie between the 2020 and 2030 start times below: a run
  // from 2020 started before the last commit, one from 2030 after it.
  facts.last_commit_at = 1'700'000'000;
  // Started before the last commit and still fresh, because a run that names its commit is weighed
  // by that name and not by its start time.
  const RunFacts here{false, 0, std::string("aaaa"), "2020-01-01T00:00:00Z", false};
  // The reverse of `here`: a late start does not help a run that names a commit other than HEAD.
  const RunFacts elsewhere{false, 0, std::string("bbbb"), "2030-01-01T00:00:00Z", false};
  const RunFacts unnamed_old{false, 0, std::nullopt, "2020-01-01T00:00:00Z", false};
  const RunFacts unnamed_new{false, 0, std::nullopt, "2030-01-01T00:00:00Z", false};
  // Matches HEAD and started late, so the other worktree is the sole reason this run comes out
  // stale.
  const RunFacts worktree{false, 0, std::string("aaaa"), "2030-01-01T00:00:00Z", true};
  const RunFacts red{false, 1, std::string("aaaa"), "2030-01-01T00:00:00Z", false};
  // Neither running nor in possession of an exit code, as when a process ended without one; it
  // must count as red, not as notRun or green.
  const RunFacts killed{false, std::nullopt, std::string("aaaa"), "2030-01-01T00:00:00Z", false};
  const RunFacts running{true, std::nullopt, std::nullopt, "2030-01-01T00:00:00Z", false};
  struct Case {
    std::optional<RunFacts> run;
    std::string state;
    bool stale;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "notRun", false},
                                         {here, "green", false},
                                         {elsewhere, "green", true},
                                         {unnamed_old, "green", true},
                                         {unnamed_new, "green", false},
                                         {worktree, "green", true},
                                         {red, "red", false},
                                         {killed, "red", false},
                                         {running, "running", false}}) {
    const auto s = check_state("c", false, c.run, facts);
    // State and staleness are joined into one string, so a failure shows both at once, for example
    // "green stale" against "green".
    EXPECT_EQ(s.state + (s.stale ? " stale" : ""), c.state + (c.stale ? " stale" : ""));
  }

  auto none = checks_section({});
  EXPECT_EQ(none.lines.at(0).text,
            "This project's process names no checks, so nothing says it works. Add them in the process document.");
  EXPECT_EQ(none.status, LineStatus::block);
  // All red, none required: warnings, then the closing block.
  auto reds = checks_section({{"lint", false, "red", false}, {"unit", false, "notRun", false}});
  // Neither check is required, so each only warns; the section blocks through the added closing
  // line, which appears because no check is green.
  EXPECT_EQ(statuses(reds), "warn;warn;block;");
  EXPECT_EQ(reds.lines[0].text, "The check `lint` is red.");
  EXPECT_EQ(reds.lines[1].text,
            "The check `unit` has never run: run it on the Checks page (an agent uses rez_check_run).");
  EXPECT_EQ(reds.lines[2].text, "No check has a green run, so nothing says it works.");
  // A required red check blocks by itself; no closing line beside it.
  auto required = checks_section({{"unit", true, "red", false}, {"e2e", false, "running", false}});
  EXPECT_EQ(statuses(required), "block;warn;");
  EXPECT_EQ(required.lines[0].text, "The required check `unit` is red.");
  EXPECT_EQ(required.lines[1].text, "The check `e2e` is still running.");
  // A stale green counts as green for the closing line.
  auto greens = checks_section({{"unit", false, "green", true}, {"lint", true, "green", false}});
  // A stale green warns here since `unit` is not required, and it is enough to keep the closing
  // block away.
  EXPECT_EQ(statuses(greens), "warn;pass;");
  EXPECT_EQ(greens.lines[0].text,
            "The check `unit` is green, but not on this commit (or in another worktree): run it again.");
  EXPECT_EQ(greens.lines[1].text, "`lint` is green, in a run started on this commit.");
}

TEST(ShipAuditMigrations, PathRules) {
  struct Case {
    const char* path;
    bool migration;
  };
  // The two migrationsbackup paths differ only in their extension: for a .sql file a name that
  // merely contains the word is enough, for a .txt file it is not. schema.sql shows that .sql
  // alone does not make a migration.
  for (const Case& c : std::vector<Case>{{"db/migrate/20240101_add.rb", true},
                                         {"src/db/migrations/x.sql", true},
                                         {"schema.sql", false},
                                         {"tools/migrate_all.sql", true},
                                         {"migrationsbackup/x.sql", true},
                                         {"migrationsbackup/x.txt", false},
                                         {"drizzle/0001.ts", true}})
    EXPECT_EQ(is_migration_file(c.path), c.migration) << c.path;
  EXPECT_TRUE(names_down_migration("db/0003_drop_users.down.sql"));
  EXPECT_TRUE(names_down_migration("rollback/x"));
  // "down" has to stand as a word of its own; as the start of a longer ASCII word it does not
  // count.
  EXPECT_FALSE(names_down_migration("downgrade.sql"));
  // The bytes c3 a9 are "é" in UTF-8, and "down" between two of them still counts, so a non-ASCII
  // letter ends a word here. The literal is split because the "d" of "down" is a hex digit and
  // would otherwise be read as part of the \xa9 escape.
  EXPECT_TRUE(names_down_migration("a\xc3\xa9" "down\xc3\xa9"));
}

TEST(ShipAuditMigrations, ChangedSinceTheBase) {
  Repo r;
  r.commit("migrations/0001_init.sql", "create table a (x int);\n");
  const auto untagged = migrations_section(r.path(), std::nullopt);
  EXPECT_EQ(untagged.lines.at(0).text,
            "There are 1 migration file(s), but no tag or base to compare with, so nothing says which ones ship. Pass `base`.");
  sh(r.path(), "git tag v1");
  EXPECT_EQ(migrations_section(r.path(), std::string("v1")).lines.at(0).text, "No migration changed since the base.");

  // A drop across lines, without its down migration: block, with M squeezed.
  r.commit("db/migrations/0003_drop_users.up.sql", "DROP\n   TABLE users;\n");
  // Committed after 0003 but expected first below: the lines follow the order of the paths, not of
  // the commits.
  r.commit("db/migrations/0002_add.sql", "alter table a add y int;\n");
  auto s = migrations_section(r.path(), std::string("v1"));
  ASSERT_EQ(s.lines.size(), 2u);
  EXPECT_EQ(s.lines[0].text, "db/migrations/0002_add.sql adds or changes without dropping anything.");
  EXPECT_EQ(s.lines[1].text,
            "db/migrations/0003_drop_users.up.sql destroys data (DROP TABLE) and no down migration ships with it: say how "
            "this comes back.");
  EXPECT_EQ(s.status, LineStatus::block);

  // Its down file changed too: a warning, and no line for the down file.
  r.commit("db/migrations/0003_drop_users.down.sql", "create table users (id int);\n");
  s = migrations_section(r.path(), std::string("v1"));
  ASSERT_EQ(s.lines.size(), 2u);
  EXPECT_EQ(s.lines[1].status, LineStatus::warn);
  EXPECT_EQ(s.lines[1].text,
            "db/migrations/0003_drop_users.up.sql destroys data (DROP TABLE), and has a down migration: check that it "
            "restores what it removes.");

  // A migration that is a link out of the checkout is not read.
  TempDir outside;
  // The target drops a table, so following the link would show up as a line about destroyed data
  // instead of the one for an unreadable file.
  write_file(outside / "x.sql", "DROP TABLE elsewhere;\n");
  sh(r.path(), "git tag v3 && ln -s '" + (outside / "x.sql").string() + "' migrations/0009_link.sql && git add -A && git commit -q -m l");
  s = migrations_section(r.path(), std::string("v3"));
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(s.lines[0].text,
            "migrations/0009_link.sql changed and could not be read (deleted?): an applied migration should never change.");

  // A deleted migration cannot be read.
  sh(r.path(), "git tag v2 && git rm -q db/migrations/0002_add.sql && git commit -q -m rm");
  // v2 was set after the link was committed, so the link lies outside this comparison and the
  // deletion is the one change left.
  s = migrations_section(r.path(), std::string("v2"));
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(s.lines[0].text,
            "db/migrations/0002_add.sql changed and could not be read (deleted?): an applied migration should never change.");
}

TEST(ShipAuditRollback, BaseAndTheFirstFileFound) {
  Repo r;
  auto s = rollback_section(r.path(), std::nullopt);
  EXPECT_EQ(statuses(s), "warn;unknown;");
  write_file(r.path() / "docs/runbook.md", "x");
  write_file(r.path() / "RUNBOOK.md", "x");
  // No tag v1 exists in this repository, yet the section passes: it takes the base as given, and
  // checking that it names a commit is the work of check_base.
  s = rollback_section(r.path(), std::string("v1"));
  EXPECT_EQ(s.lines[0].text, "`v1` is what this compares with, and a way back if it was a release.");
  // Both runbooks exist and docs/runbook.md was written first, so the order of the search decides,
  // not that of creation. Neither is committed: the section looks at the files in the checkout.
  EXPECT_EQ(s.lines[1].text, "RUNBOOK.md says how.");
  EXPECT_EQ(s.status, LineStatus::pass);
}

TEST(ShipAuditObservability, ManifestsAndHealthRoutes) {
  Repo r;
  auto s = observability_section(r.path());
  EXPECT_EQ(statuses(s), "warn;warn;");
  write_file(r.path() / "package.json", R"({"dependencies":{"@sentry/node":"7"}})");
  write_file(r.path() / "worker/Cargo.toml", "[dependencies]\ntracing-subscriber = \"0.3\"\n");
  // This commit also stages the two manifests written above, while the go.mod link is made
  // afterwards and stays untracked.
  r.commit("src/app.ts", "app.get('/healthz', ok)\n");
  // A manifest that is a link out of the checkout is not read.
  TempDir outside;
  write_file(outside / "go.mod", "require go.opentelemetry.io/otel v1\n");
  fs::create_symlink(outside / "go.mod", r.path() / "go.mod");
  s = observability_section(r.path());
  // All manifests share one line, joined by "; ", and one in a subfolder is found too. If the
  // go.mod link were followed, a third entry would stand here.
  EXPECT_EQ(s.lines[0].text, "package.json names @sentry/; worker/Cargo.toml names tracing-subscriber");
  EXPECT_EQ(s.lines[1].text, "A health route shows in 1 file(s).");
}

TEST(ShipAuditAuth, SecretsRoutesAndCors) {
  Repo r;
  r.commit(".env", "KEY=1\n");
  auto s = auth_section(r.path(), std::nullopt);
  EXPECT_EQ(s.lines.at(0).text, ".env is tracked by git: a secret file ships with the code.");
  EXPECT_EQ(statuses(s), "block;unknown;");
  sh(r.path(), "git tag v1");
  // The tag was set after .env was committed, so nothing has changed since the base. The block
  // comes from what git tracks now, not from the comparison.
  s = auth_section(r.path(), std::string("v1"));
  EXPECT_EQ(statuses(s), "block;") << "no closing pass line beside a tracked secret";

  // Three routes in one file lead to a single line in the result, unlike the CORS lines, which are
  // given once for each added line that matches.
  r.commit("src/open.ts", "app.get('/a', h)\napp.post('/b', h)\napp.put('/c', h)\n");
  r.commit("src/guarded.ts", "app.get('/d', requireUser(h))\n");
  // Absent from the expected lines: a `tests` folder is passed over, while `src/Test` below is
  // judged, so the folder name is matched with regard to case.
  r.commit("api/tests/routes.ts", "app.get('/t', h)\n");
  r.commit("src/Test/routes.ts", "app.get('/T', h)\n");
  r.commit("src/cors.ts", "res.set('Access-Control-Allow-Origin', '*')\nh('Access-Control-Allow-Origin: *')\n");
  s = auth_section(r.path(), std::string("v1"));
  std::vector<std::string> texts;
  for (const auto& l : s.lines) texts.push_back(l.text);
  // The tracked secret comes first, then the changed files in byte order of their paths, which
  // puts the capital in src/Test ahead of src/cors.ts.
  const std::vector<std::string> want{
      ".env is tracked by git: a secret file ships with the code.",
      "src/Test/routes.ts adds a route and no auth word appears in that file: public on purpose?",
      "src/cors.ts opens CORS to every origin.",
      "src/cors.ts opens CORS to every origin.",
      "src/guarded.ts adds a route; the file mentions auth: read that it covers it.",
      "src/open.ts adds a route and no auth word appears in that file: public on purpose?",
  };
  EXPECT_EQ(texts, want);

  // A minified line of megabytes is judged like any other.
  Repo big;
  sh(big.path(), "git tag v1");
  // The route stands after three million characters on the same line, so it is found only if the
  // line is searched to its end; the `drop` in the migration below is placed the same way.
  big.commit("dist/app.js", std::string(3'000'000, 'x') + ";app.get('/m', h)\n");
  big.commit("migrations/9_big.sql", "alter table " + std::string(3'000'000, 't') + " drop x;\n");
  EXPECT_EQ(auth_section(big.path(), std::string("v1")).lines.at(0).text,
            "dist/app.js adds a route and no auth word appears in that file: public on purpose?");
  const auto big_sql = migrations_section(big.path(), std::string("v1"));
  EXPECT_EQ(big_sql.status, LineStatus::block);

  Repo clean;
  sh(clean.path(), "git tag v1");
  clean.commit("src/x.ts", "const a = 1\n");
  EXPECT_EQ(auth_section(clean.path(), std::string("v1")).lines.at(0).text,
            "No new route and no opened CORS since the base.");
}

TEST(ShipAuditCanary, MetricLines) {
  struct Case {
    PerfLimits limits;
    std::optional<std::uint64_t> value, limit, good;
    std::vector<std::string> want;
  };
  PerfLimits none, hundred, huge;
  hundred.regression_pct = 100;
  huge.regression_pct = 500000;
  // With no share set the bar is 150% of the last good run: 1000 ms gives 1500, so 1600 warns.
  // With 100 it is 2000, so 1600 gives no line and 2001 blocks. A value equal to its limit passes.
  // A last good run of 0 gives nothing to take a share of, so no line. A share of 500000 is capped
  // at 100000, as the message shows. In the last case 1.5 times INT64_MAX is about 1.38e19, below
  // UINT64_MAX, but multiplying by 100 first would overflow 64 bits.
  for (const Case& c : std::vector<Case>{
           {none, 2500, 2500, {}, {"pass LCP 2500 ms against a limit of 2500 ms."}},
           {none, 2501, 2500, {}, {"block LCP 2501 ms against a limit of 2500 ms."}},
           {none, 1600, {}, 1000, {"warn LCP 1600 ms is more than 50% over the last good run (1000 ms)."}},
           {hundred, 1600, {}, 1000, {}},
           {hundred, 2001, {}, 1000, {"block LCP 2001 ms is more than 100% over the last good run (1000 ms)."}},
           {huge, 1000001, {}, 1, {"block LCP 1000001 ms is more than 100000% over the last good run (1 ms)."}},
           {none, 9999, {}, 0, {}},
           {none, {}, {}, 5, {}},
           {none, {}, 100, {}, {"unknown LCP has a limit, but the page reported none."}},
           {none, UINT64_MAX, {}, INT64_MAX,
            {"warn LCP 18446744073709551615 ms is more than 50% over the last good run (9223372036854775807 ms)."}},
       }) {
    std::vector<AuditLine> lines;
    judge_metric(lines, c.limits, "LCP", c.value, c.limit, c.good);
    std::vector<std::string> got;
    for (const auto& l : lines) got.push_back(std::string(json_words(l.status).text(l.status)) + " " + l.text);
    EXPECT_EQ(got, c.want) << (c.value ? *c.value : 0);
  }
}

TEST(ShipAuditCanary, Judgement) {
  EXPECT_TRUE(parse_since(" 2026-11-05T12:00:00+00:00 "));
  EXPECT_TRUE(parse_since("2026-11-05T12:00:00Z"));
  // The same instant as 12:00Z, refused all the same because it is not written as UTC.
  EXPECT_FALSE(parse_since("2026-11-05T13:00:00+01:00"));
  // Ends in "Z" as required, so this one has to be refused by the reading of the time itself.
  EXPECT_FALSE(parse_since("yesterday Z"));
  // Lies between `before` (11:00) and `after` (12:30), so the two timings fall on opposite sides
  // of the deploy.
  const auto since = parse_since("2026-11-05T12:00:00Z");
  const Timings after{"2026-11-05T12:30:00Z", "https://app/", 90, 1600, 2800};
  const Timings before{"2026-11-05T11:00:00Z", "https://app/", 90, 900, 1000};
  const Timings good{"2026-11-04T11:00:00Z", "https://app/", 90, 1000, 1000};
  PerfLimits lcp;
  lcp.lcp_ms = 2500;

  auto j = judge_canary({}, std::nullopt, std::nullopt, {}, std::nullopt);
  EXPECT_EQ(j.verdict, "unknown");
  EXPECT_EQ(j.lines.at(0).text.substr(0, 24), "No timings are stored: o");
  // Timings exist, but without a deploy time nothing shows that they were taken after it, so the
  // verdict stays unknown and no metric is judged.
  j = judge_canary({}, after, std::nullopt, {}, std::nullopt);
  EXPECT_EQ(j.verdict, "unknown");
  ASSERT_EQ(j.lines.size(), 1u);
  j = judge_canary({}, before, since, {}, std::nullopt);
  EXPECT_EQ(j.lines.at(0).text,
            "The stored timings (2026-11-05T11:00:00Z) are from before the deploy: run the performance check again (an "
            "agent uses rez_verify_perf).");
  j = judge_canary(lcp, after, since, {{"web", "managed-running", "port 3000 answers"}, {"db", "absent", "not known"}}, good);
  std::vector<std::string> texts;
  for (const auto& l : j.lines) texts.push_back(l.text);
  // Probes come first, then the address, then the metrics. LCP 2800 is over its limit of 2500 and
  // also over 1500, which is 150% of 1000, so it gets two lines. Load 1600 is over 1500 as well.
  // The time to first byte, 90 against 90, gets none.
  const std::vector<std::string> want{
      "web answers: port 3000 answers",
      "db is absent: not known",
      "Timings of https://app/ at 2026-11-05T12:30:00Z: check that this is the deployed address.",
      "LCP 2800 ms against a limit of 2500 ms.",
      "LCP 2800 ms is more than 50% over the last good run (1000 ms).",
      "Load 1600 ms is more than 50% over the last good run (1000 ms).",
  };
  EXPECT_EQ(texts, want);
  EXPECT_EQ(j.verdict, "breached");
  // `good` serves as the current timing here, taken after a deploy on 1 November. With no limits
  // and no baseline nothing can be exceeded, and an unmanaged service does not keep the verdict
  // from being within.
  j = judge_canary({}, good, parse_since("2026-11-01T00:00:00Z"), {{"web", "unmanaged", "up"}}, std::nullopt);
  EXPECT_EQ(j.verdict, "within");
}

}  // namespace
}  // namespace rez::ship_audit
