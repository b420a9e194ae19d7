/*
 * Judges whether a repository is ready to ship, and whether a deploy keeps within its limits, as
 * lines that pass, warn, block or stay unknown. The section builders gather lines and hand them to
 * section, which derives one status from them. Their facts come from git through git_stdout and
 * from files through read_repo_file, where an empty optional means the read failed; the builders
 * then add a line or move on, and do not raise an error. A base named by a caller has to pass
 * check_base before it reaches the sections that diff against it. judge_canary uses neither git
 * nor files and works on the values it is given.
 */
#include "shipping/ship_audit/audit.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>

#include <re2/re2.h>

#include "base/json/record.hpp"
#include "base/time/time.hpp"
#include "repo/git/run.hpp"

namespace rez::ship_audit {

namespace fs = std::filesystem;

// The argument is there to select this overload by its type; its value is not used. A new status
// needs its word added here.
const json::Words<LineStatus>& json_words(LineStatus) {
  static const json::Words<LineStatus> w{{"pass", LineStatus::pass},
                                         {"warn", LineStatus::warn},
                                         {"block", LineStatus::block},
                                         {"unknown", LineStatus::unknown}};
  return w;
}

// The field names given here are the JSON keys. The record is a static local, built on the first
// call and shared by later ones.
const json::Record<AuditLine>& AuditLine::json_record() {
  static const auto r = json::record<AuditLine>("AuditLine", json::field("status", &AuditLine::status),
                                                json::field("text", &AuditLine::text));
  return r;
}

const json::Record<AuditSection>& AuditSection::json_record() {
  static const auto r = json::record<AuditSection>(
      "AuditSection", json::field("id", &AuditSection::id), json::field("title", &AuditSection::title),
      json::field("status", &AuditSection::status), json::field("lines", &AuditSection::lines));
  return r;
}

// The keys keep the member names with their Ms ending, so the unit of each timing shows in the
// JSON as well.
const json::Record<Timings>& Timings::json_record() {
  static const auto r = json::record<Timings>("Timings", json::field("at", &Timings::at),
                                              json::field("url", &Timings::url),
                                              json::field("ttfbMs", &Timings::ttfbMs),
                                              json::field("loadMs", &Timings::loadMs),
                                              json::field("lcpMs", &Timings::lcpMs));
  return r;
}

const json::Record<CheckEntry>& CheckEntry::json_record() {
  static const auto r = json::record<CheckEntry>("CheckEntry", json::field("id", &CheckEntry::id),
                                                 json::field("state", &CheckEntry::state));
  return r;
}

CheckEntry check_entry(std::string_view id, std::string_view state) { return {std::string(id), std::string(state)}; }

// The ranking is block, warn, unknown, pass: one warn beside three unknowns gives warn, and one
// unknown beside passes gives unknown. An empty list passes. The status is worked out before the
// lines are moved into the result.
AuditSection section(std::string id, std::string title, std::vector<AuditLine> lines) {
  const auto any = [&](LineStatus s) {
    return std::any_of(lines.begin(), lines.end(), [s](const AuditLine& l) { return l.status == s; });
  };
  LineStatus status = any(LineStatus::block)    ? LineStatus::block
                      : any(LineStatus::warn)    ? LineStatus::warn
                      : any(LineStatus::unknown) ? LineStatus::unknown
                                                 : LineStatus::pass;
  return {std::move(id), std::move(title), status, std::move(lines)};
}

namespace {

// The time limit handed to each git call made through git_stdout: 30 seconds.
constexpr std::chrono::milliseconds kGitLimit{30000};

// The pieces are views into text, so the string behind them must outlive the result. "a\nb\n"
// gives two lines, with no empty one after the last newline; an empty text gives none, and a blank
// line in the middle is kept as an empty piece.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The largest file the probes read; a larger one counts as unreadable.
constexpr std::uintmax_t kReadLimit = 16u << 20;

std::optional<std::string> read_text(const fs::path& file) {
  std::error_code ec;
  // Folders, pipes and absent paths stop here, before an attempt to open them.
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  const auto size = fs::file_size(file, ec);
  // The limit is 16 x 1,048,576 = 16,777,216 bytes, and a file of exactly that size is still read.
  if (ec || size > kReadLimit) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  // An empty file sets the fail bit on s, not the bad bit on in, so it comes back as an empty
  // string and not as unreadable.
  if (in.bad()) return std::nullopt;
  return std::move(s).str();
}

// A repository-relative path as git printed it, read only when it stays
// inside the checkout: no absolute path, no "..", and no link that leads
// out of it.
std::optional<std::string> read_repo_file(const fs::path& repo, std::string_view rel) {
  const fs::path p(rel);
  if (rel.empty() || p.is_absolute()) return std::nullopt;
  // A ".." part is refused even where it would lead back inside, as in "a/../b".
  for (const auto& part : p)
    if (part == "..") return std::nullopt;
  std::error_code ec;
  // Both paths are resolved through their links before they are compared, so a checkout that is
  // itself reached through a link still matches. canonical fails for a path that does not exist,
  // so a deleted file gives an empty optional.
  const fs::path top = fs::canonical(repo, ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::canonical(repo / p, ec);
  if (ec) return std::nullopt;
  // The comparison goes part by part, not by characters: "/work/app2/x" is not inside "/work/app",
  // although the text begins the same. The file is inside when the parts of top are used up.
  const auto [end, rest] = std::mismatch(top.begin(), top.end(), file.begin(), file.end());
  if (end != top.end()) return std::nullopt;
  return read_text(file);
}

// The patterns are constants, compiled once and shared. RE2 runs in time
// linear in the text, so a minified line of megabytes costs no stack.
RE2::Options pattern_options() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}
// A delete counts only when the semicolon follows the table name, so "delete from t;" matches and
// "delete from t where id = 1;" does not. The matched text is quoted in the audit line.
const RE2& destructive_sql() {
  static const RE2 re(
      R"((?i)\b(drop\s+(table|column|index|schema)|truncate\s+|alter\s+table\s+\S+\s+drop\b|delete\s+from\s+\S+\s*;))", pattern_options());
  return re;
}
// Some alternatives take in the quotes around a package name, so that a name is matched whole;
// observability_section strips them before it shows the match.
const RE2& observability_libs() {
  static const RE2 re(
      R"((?i)(@sentry/|"sentry[-a-z]*"|\bsentry\s*=|opentelemetry|tracing-subscriber|dd-trace|logpush|prometheus|"observability"|\[observability\]|posthog-node|"pino"))", pattern_options());
  return re;
}
// These are substrings without word boundaries, so a hit says that the file mentions such a word
// somewhere, not that a given route is guarded. The line built from it asks the reader to look.
const RE2& auth_words() {
  static const RE2 re(
      R"((?i)(auth|session|bearer|token|guard|permission|require_|requireUser|forbidden|unauthori[sz]ed|signature|verify))", pattern_options());
  return re;
}
// The leading plus ties the pattern to an added line of a diff. Without multi-line mode the caret
// matches the start of the text alone, so callers must pass one diff line at a time.
const RE2& new_route() {
  static const RE2 re(
      R"(^\+.*(\.(get|post|put|delete|patch|all)\(\s*["'`]/|\.route\(\s*"/|@app\.(get|post|put|delete)\(|router\.(get|post|put|delete|patch)\(|export (async )?function (GET|POST|PUT|DELETE|PATCH)\b))", pattern_options());
  return re;
}
// Up to eight characters may stand between the header name and the star, which leaves room for
// quotes, a comma or a colon. Like new_route, it expects a single diff line.
const RE2& open_cors() {
  static const RE2 re(
      R"(^\+.*(Access-Control-Allow-Origin.{0,8}\*|origin:\s*["']\*["']|allow_origin\(Any\)|CorsLayer::permissive))", pattern_options());
  return re;
}

bool matches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}
// The first match's whole text.
std::optional<std::string> first_match(const RE2& re, std::string_view text) {
  // Group 0 is the whole match. It is a view into text, so it is copied before it is returned.
  re2::StringPiece whole;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &whole, 1))
    return std::nullopt;
  return std::string(whole.data(), whole.size());
}

AuditLine line(LineStatus s, std::string text) { return {s, std::move(text)}; }

// `<base>..HEAD`, which check_base has made safe to hand git.
std::string range_of(const std::string& base) { return base + "..HEAD"; }

// A failed listing counts as zero, the same as a repository that tracks no migration.
std::size_t count_migrations(const fs::path& repo) {
  const auto out = git_stdout(repo, {"ls-files"});
  if (!out) return 0;
  std::size_t n = 0;
  for (auto l : split_lines(*out))
    if (is_migration_file(l)) ++n;
  return n;
}

// Changes ASCII letters only and leaves other bytes alone, so UTF-8 text stays intact and the
// length does not change.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Puts a match that spans lines on one line for the report: "drop\n   table" becomes "drop table".
// Blanks at either end vanish, because a separator is added only between words.
std::string squeeze_blanks(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const auto start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

// Reduces a path to the part that an up file and its down file share: "db/001_add.up.sql" loses
// the folder, then ".sql", then ".up", and leaves "001_add". The ".sql" has to go first, or ".up"
// would not be at the end.
std::string migration_stem(std::string_view path) {
  std::string stem(path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1));
  while (stem.ends_with(".sql")) stem.resize(stem.size() - 4);
  while (stem.ends_with(".up")) stem.resize(stem.size() - 3);
  return stem;
}

}  // namespace

// An empty optional means that git could not be run or reported failure; an empty string means
// that it succeeded and printed nothing. Callers rely on the difference. Only trailing blanks are
// cut, because a leading blank in the status output is one of its columns.
std::optional<std::string> git_stdout(const fs::path& repo, const std::vector<std::string>& args) {
  auto out = git::run(repo, args, kGitLimit);
  if (!out || !out->success) return std::nullopt;
  std::string text = std::move(out->stdout_bytes);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// The queries are independent, so one that fails leaves its own fact unset and the others still
// count.
RepoFacts repo_facts(const fs::path& repo) {
  RepoFacts f;
  // The option keeps a status query from taking the index lock just to refresh it, so it does not
  // get in the way of another git command. status_failed is cleared here alone, on success.
  if (const auto st = git_stdout(repo, {"--no-optional-locks", "status", "--porcelain"})) {
    f.status_failed = false;
    f.uncommitted = st->empty() ? 0 : split_lines(*st).size();
  }
  // In a repository without a commit this fails quietly, and head stays unset.
  f.head = git_stdout(repo, {"rev-parse", "--verify", "--quiet", "HEAD"});
  if (f.head && f.head->empty()) f.head.reset();
  f.branch = git_stdout(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (f.branch && f.branch->empty()) f.branch.reset();
  if (const auto ct = git_stdout(repo, {"log", "-1", "--format=%ct"})) {
    // The value is in seconds since the epoch. Output that is not a number makes stoll throw, and
    // the time is then left unset.
    try {
      f.last_commit_at = std::stoll(*ct);
    } catch (...) {
    }
  }
  return f;
}

// The value is first checked as text, then looked up by git. The suffix follows a tag to its
// commit and refuses names that lead to something else, such as a tree. The name is returned, not
// the hash, so the audit lines show what the caller wrote.
Result<std::string> check_base(const fs::path& repo, std::string_view base) {
  auto value = git::check_value(base);
  if (!value) return std::unexpected(value.error());
  // After --end-of-options git reads the next word as a revision, even if it begins with a dash.
  const auto ok = git_stdout(repo, {"rev-parse", "--verify", "--quiet", "--end-of-options", *value + "^{commit}"});
  if (!ok || ok->empty()) return std::unexpected(Error("`" + *value + "` is not a commit or tag of this repository"));
  return *value;
}

// A given base is returned as it is, without a lookup; check_base does that. Otherwise the nearest
// tag reachable from HEAD is used, lightweight tags included. A tag that begins with a dash is
// passed over, since git could take it for an option.
std::optional<std::string> resolve_base(const fs::path& repo, const std::optional<std::string>& base) {
  if (base) return base;
  auto tag = git_stdout(repo, {"describe", "--tags", "--abbrev=0"});
  if (!tag || tag->empty() || tag->starts_with('-')) return std::nullopt;
  return tag;
}

AuditSection git_state_section(const fs::path& repo, const RepoFacts& facts) {
  std::vector<AuditLine> lines;
  // The failure is tested first, because the count of uncommitted files means nothing when git
  // status did not run.
  if (facts.status_failed)
    lines.push_back(line(LineStatus::unknown, "git could not read this folder."));
  else if (facts.uncommitted > 0)
    lines.push_back(line(LineStatus::block, std::to_string(facts.uncommitted) +
                                                " file(s) are not committed: what ships would not be what was checked."));
  else
    lines.push_back(line(LineStatus::pass, "The working tree is clean."));
  if (facts.branch) {
    // Git prints the word HEAD in place of a branch name when no branch is checked out.
    if (*facts.branch == "HEAD")
      lines.push_back(line(LineStatus::warn, "HEAD is detached: no branch holds this commit."));
    else
      lines.push_back(line(LineStatus::pass, "On branch " + *facts.branch + "."));
  }
  // The left count is what only the upstream has, the right what only HEAD has. An output of "3 1"
  // means three commits behind and one ahead.
  const auto counts = git_stdout(repo, {"rev-list", "--left-right", "--count", "@{upstream}...HEAD"});
  if (!counts) {
    lines.push_back(line(LineStatus::unknown, "This branch has no upstream, so nothing says what the remote holds."));
  } else {
    std::array<std::uint64_t, 2> n{0, 0};
    std::size_t got = 0;
    std::istringstream words(*counts);
    std::string w;
    while (got < 2 && words >> w) {
      if (w.empty() || !std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      try {
        n[got++] = std::stoull(w);
      } catch (...) {
      }
    }
    const auto [behind, ahead] = n;
    // Behind and ahead are judged apart, so a branch that has diverged gets a blocking line and a
    // warning.
    if (behind > 0)
      lines.push_back(line(LineStatus::block,
                           std::to_string(behind) + " commit(s) on the upstream are not in this branch."));
    if (ahead > 0) lines.push_back(line(LineStatus::warn, std::to_string(ahead) + " commit(s) are not pushed yet."));
    // Nothing here fetches, so the comparison is with the remote branch as this checkout last saw
    // it.
    if (behind == 0 && ahead == 0) lines.push_back(line(LineStatus::pass, "Level with the upstream as last fetched."));
  }
  return section("git", "Git state", std::move(lines));
}

// Reduces a check's run to one word and a stale flag. The flag is worked out for green runs only;
// the other states already keep the check from passing.
CheckState check_state(std::string id, bool required, const std::optional<RunFacts>& run, const RepoFacts& facts) {
  CheckState c{std::move(id), required, "notRun", false};
  if (!run) return c;
  if (run->running) {
    c.state = "running";
    return c;
  }
  // A run that has ended without an exit code counts as red.
  c.state = run->exit_code && *run->exit_code == 0 ? "green" : "red";
  if (c.state != "green") return c;
  // A run in another worktree is stale even when the commit is the same, because the files there
  // may differ.
  if (run->other_worktree) {
    c.stale = true;
  } else if (run->head) {
    // When the run recorded its commit, the hashes decide. If the current HEAD is unknown the run
    // counts as stale, since nothing proves a match.
    c.stale = !facts.head || *run->head != *facts.head;
  } else {
    // Without a recorded commit the times decide. The run's start is in milliseconds and the
    // commit's time in seconds, hence the factor: a commit at 1,700,000,000 becomes
    // 1,700,000,000,000, and a run started at 1,699,999,999,000 is stale. A start that cannot be
    // read is stale too.
    const auto started = time::parse_rfc3339(run->started_at);
    c.stale = !started || (facts.last_commit_at && *started < *facts.last_commit_at * 1000);
  }
  return c;
}

AuditSection checks_section(const std::vector<CheckState>& checks) {
  std::vector<AuditLine> lines;
  // A process without checks blocks, so that having nothing to run does not read as success.
  if (checks.empty())
    return section("checks", "Checks",
                   {line(LineStatus::block,
                         "This project's process names no checks, so nothing says it works. Add them in the process document.")});
  bool any_green = false;
  for (const auto& c : checks) {
    const std::string label = c.required ? "required check" : "check";
    // The same finding blocks for a required check and only warns for an optional one.
    const LineStatus level = c.required ? LineStatus::block : LineStatus::warn;
    const std::string name = "`" + c.id + "`";
    if (c.state == "running")
      lines.push_back(line(level, "The " + label + " " + name + " is still running."));
    else if (c.state == "notRun")
      lines.push_back(line(level, "The " + label + " " + name +
                                      " has never run: run it on the Checks page (an agent uses rez_check_run)."));
    else if (c.state == "red")
      lines.push_back(line(level, "The " + label + " " + name + " is red."));
    else if (c.stale)
      lines.push_back(line(level, "The " + label + " " + name +
                                      " is green, but not on this commit (or in another worktree): run it again."));
    else
      lines.push_back(line(LineStatus::pass, name + " is green, in a run started on this commit."));
    any_green = any_green || c.state == "green";
  }
  const bool has_block =
      std::any_of(lines.begin(), lines.end(), [](const AuditLine& l) { return l.status == LineStatus::block; });
  // Reached when the checks are optional and none is green: a single red optional check gives a
  // warning, and this line then blocks. A stale green run counts as green here. The line is left
  // out when something blocks already.
  if (!any_green && !has_block)
    lines.push_back(line(LineStatus::block, "No check has a green run, so nothing says it works."));
  return section("checks", "Checks", std::move(lines));
}

// A file of any type inside one of the listed folders counts, at the top or deeper down. Elsewhere
// it must end in ".sql" and have "migrat" in its path. Letter case matters in both tests.
bool is_migration_file(std::string_view path) {
  // The prefix form finds a folder at the root, the infix form a nested one. The slash in front
  // keeps "oldmigrations/1.sql" from matching "/migrations/".
  static const std::vector<std::pair<std::string, std::string>> dirs = [] {
    std::vector<std::pair<std::string, std::string>> d;
    for (const char* f :
         {"migrations", "drizzle", "db/migrate", "prisma/migrations", "supabase/migrations", "src-tauri/migrations"})
      d.emplace_back(std::string(f) + "/", "/" + std::string(f) + "/");
    return d;
  }();
  for (const auto& [prefix, infix] : dirs)
    if (path.starts_with(prefix) || path.find(infix) != std::string_view::npos) return true;
  return path.size() > 3 && path.ends_with(".sql") && path.find("migrat") != std::string_view::npos;
}

// Looks for "down" or "rollback" as a whole word made of ASCII letters and digits.
// "001_add.down.sql" splits into 001, add, down and sql and matches; "countdown.sql" does not. The
// comparison is case-sensitive, so callers pass lower-cased text.
bool names_down_migration(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto word_char = [&](std::size_t k) {
      const unsigned char c = static_cast<unsigned char>(text[k]);
      return c < 0x80 && std::isalnum(c);
    };
    while (i < text.size() && !word_char(i)) ++i;
    const auto start = i;
    while (i < text.size() && word_char(i)) ++i;
    const auto w = text.substr(start, i - start);
    if (w == "rollback" || w == "down") return true;
  }
  return false;
}

AuditSection migrations_section(const fs::path& repo, const std::optional<std::string>& base) {
  const auto finish = [](std::vector<AuditLine> lines) { return section("migrations", "Migrations", std::move(lines)); };
  // The count of tracked migrations is used when no comparison is possible: with some tracked the
  // answer is unknown, with none there is nothing to compare.
  const std::size_t tracked = count_migrations(repo);
  if (!base) {
    if (tracked > 0)
      return finish({line(LineStatus::unknown, "There are " + std::to_string(tracked) +
                                                   " migration file(s), but no tag or base to compare with, so "
                                                   "nothing says which ones ship. Pass `base`.")});
    return finish({line(LineStatus::pass, "No migration is tracked in this repository.")});
  }
  const auto diff = git_stdout(repo, {"diff", "--name-only", "--end-of-options", range_of(*base)});
  if (!diff) {
    if (tracked > 0)
      return finish({line(LineStatus::unknown,
                          "git could not compare with `" + *base + "`, so nothing says which migrations ship.")});
    return finish({line(LineStatus::pass, "No migration is tracked in this repository.")});
  }
  const auto changed = split_lines(*diff);
  // These are views into the diff output, which has to stay alive until the last line is built.
  std::vector<std::string_view> kept;
  for (auto p : changed)
    if (is_migration_file(p)) kept.push_back(p);
  if (kept.empty()) return finish({line(LineStatus::pass, "No migration changed since the base.")});
  std::vector<AuditLine> lines;
  for (auto p : kept) {
    const std::string path(p);
    // A down migration is expected to drop things, so it is not judged itself; it counts only as
    // the partner of another file.
    if (names_down_migration(lower(p))) continue;
    const auto text = read_repo_file(repo, p);
    if (!text) {
      lines.push_back(line(LineStatus::warn,
                           path + " changed and could not be read (deleted?): an applied migration should never change."));
      continue;
    }
    const auto m = first_match(destructive_sql(), *text);
    if (!m) {
      lines.push_back(line(LineStatus::pass, path + " adds or changes without dropping anything."));
      continue;
    }
    const std::string what = squeeze_blanks(*m);
    const std::string stem = migration_stem(p);
    // The partner is sought among all changed paths, not just those kept as migrations. For
    // "007_x.up.sql" the stem is "007_x", so a changed "007_x.down.sql" turns the block into a
    // warning. One that did not change since the base does not count.
    const bool has_down = std::any_of(changed.begin(), changed.end(), [&](std::string_view c) {
      return c.find(stem) != std::string_view::npos && names_down_migration(lower(c));
    });
    if (has_down)
      lines.push_back(line(LineStatus::warn, path + " destroys data (" + what +
                                                 "), and has a down migration: check that it restores what it removes."));
    else
      lines.push_back(line(LineStatus::block, path + " destroys data (" + what +
                                                  ") and no down migration ships with it: say how this comes back."));
  }
  return finish(std::move(lines));
}

AuditSection rollback_section(const fs::path& repo, const std::optional<std::string>& base) {
  std::vector<AuditLine> lines;
  if (base)
    lines.push_back(line(LineStatus::pass, "`" + *base + "` is what this compares with, and a way back if it was a release."));
  else
    lines.push_back(line(LineStatus::warn,
                         "No tag names a last release, so nothing says what a rollback goes back to. Tag each release."));
  bool found = false;
  for (const char* f : {"ROLLBACK.md", "RUNBOOK.md", "docs/rollback.md", "docs/runbook.md", "docs/ROLLBACK.md"}) {
    std::error_code ec;
    if (fs::is_regular_file(repo / f, ec)) {
      lines.push_back(line(LineStatus::pass, std::string(f) + " says how."));
      found = true;
      // One file is enough, so the section has a single line about it even when several exist.
      break;
    }
  }
  if (!found)
    lines.push_back(line(LineStatus::unknown,
                         "No rollback or runbook file was found (ROLLBACK.md, RUNBOOK.md, docs/); the way back may live "
                         "elsewhere."));
  return section("rollback", "A way back", std::move(lines));
}

AuditSection observability_section(const fs::path& repo) {
  // These names are tried in the root and in each of the folders below.
  static constexpr std::array<const char*, 8> kManifests{"package.json",   "Cargo.toml",     "wrangler.json",
                                                         "wrangler.jsonc", "wrangler.toml",  "pyproject.toml",
                                                         "go.mod",         "docker-compose.yml"};
  std::vector<std::string> hits;
  for (const char* folder : {"", "src-tauri", "worker", "server", "api", "backend"}) {
    for (const char* name : kManifests) {
      // The empty folder name stands for the root, where no slash may come first.
      const std::string rel = *folder ? std::string(folder) + "/" + name : std::string(name);
      const auto text = read_repo_file(repo, rel);
      if (!text) continue;
      const auto m = first_match(observability_libs(), *text);
      // Only the first library found in a manifest is reported, so a manifest adds at most one
      // entry.
      if (!m) continue;
      std::string what = *m;
      while (!what.empty() && what.front() == '"') what.erase(0, 1);
      while (!what.empty() && what.back() == '"') what.pop_back();
      hits.push_back(rel + " names " + what);
    }
  }
  std::vector<AuditLine> lines;
  if (!hits.empty()) {
    std::string joined;
    for (const auto& h : hits) joined += (joined.empty() ? "" : "; ") + h;
    lines.push_back(line(LineStatus::pass, std::move(joined)));
  } else {
    lines.push_back(line(LineStatus::warn,
                         "No error reporting, tracing or log shipping shows in the manifests: how would you learn this "
                         "broke?"));
  }
  // The name needs a quote, backtick or slash on both sides, so '/healthz' matches and a plain
  // word in a comment does not. git grep fails when it finds nothing, so no match and a real
  // failure both count as zero files.
  const auto files = git_stdout(repo, {"grep", "-lE", "[\"'`/](healthz?|readyz)[\"'`/]", "--", "*.ts", "*.tsx", "*.js",
                                       "*.rs", "*.py", "*.go"});
  const std::size_t n = files && !files->empty() ? split_lines(*files).size() : 0;
  if (n > 0)
    lines.push_back(line(LineStatus::pass, "A health route shows in " + std::to_string(n) + " file(s)."));
  else
    lines.push_back(line(LineStatus::warn, "No health route shows in the code, so a canary has nothing to ask."));
  return section("observability", "Observability", std::move(lines));
}

AuditSection auth_section(const fs::path& repo, const std::optional<std::string>& base) {
  const auto finish = [](std::vector<AuditLine> lines) { return section("auth", "Auth boundaries", std::move(lines)); };
  std::vector<AuditLine> lines;
  // Tracked secret files are looked for before the base is tested, so they block even when there
  // is nothing to compare with.
  if (const auto secrets = git_stdout(repo, {"ls-files", "--", ".env", "*.pem", "*.key", "id_rsa"}))
    for (auto f : split_lines(*secrets))
      if (!f.empty())
        lines.push_back(line(LineStatus::block, std::string(f) + " is tracked by git: a secret file ships with the code."));
  if (!base) {
    lines.push_back(line(LineStatus::unknown,
                         "No tag or base to compare with, so new routes cannot be told from old ones. Pass `base`."));
    return finish(std::move(lines));
  }
  // With no context lines, a line that starts with a plus is an added one or a file header, which
  // is what the two patterns need.
  const auto diff = git_stdout(repo, {"diff", "--unified=0", "--end-of-options", range_of(*base), "--", "*.ts", "*.tsx",
                                      "*.js", "*.mjs", "*.rs", "*.py", "*.go"});
  if (!diff) {
    lines.push_back(
        line(LineStatus::unknown, "git could not compare with `" + *base + "`, so new routes cannot be told from old ones."));
    return finish(std::move(lines));
  }
  // Taken now, while the list holds nothing but secret files; it later decides whether the closing
  // pass line may appear.
  const bool secrets_found = !lines.empty();
  std::string file;
  std::set<std::string> judged;
  std::size_t found = 0;
  for (auto l : split_lines(*diff)) {
    if (l.starts_with("+++")) {
      // The six characters of "+++ b/" are cut off to leave the path. A deleted file has no such
      // header, but it also has no added lines that would need the name.
      if (l.starts_with("+++ b/")) file = std::string(l.substr(6));
      continue;
    }
    // Each added line that opens CORS gets its own warning. There is no jump afterwards, so the
    // same line can also count as a route.
    if (matches(open_cors(), l)) {
      lines.push_back(line(LineStatus::warn, file + " opens CORS to every origin."));
      ++found;
    }
    if (matches(new_route(), l)) {
      // A file is judged once, however many routes it adds, because the auth words are sought in
      // the whole file. Paths that contain "test" are left out.
      if (judged.contains(file) || file.find("test") != std::string::npos) continue;
      judged.insert(file);
      const auto text = read_repo_file(repo, file);
      // A file that cannot be read falls into the warning, as if it had no auth word.
      if (text && matches(auth_words(), *text))
        lines.push_back(line(LineStatus::pass, file + " adds a route; the file mentions auth: read that it covers it."));
      else
        lines.push_back(
            line(LineStatus::warn, file + " adds a route and no auth word appears in that file: public on purpose?"));
      ++found;
    }
  }
  if (found == 0 && !secrets_found) lines.push_back(line(LineStatus::pass, "No new route and no opened CORS since the base."));
  return finish(std::move(lines));
}

// Compares one timing with a fixed limit and with the last good run. The two tests are
// independent, so a value can add two lines, one or none. A page that reports no value gets a line
// only if a limit was set for it.
void judge_metric(std::vector<AuditLine>& lines, const PerfLimits& limits, std::string_view name,
                  std::optional<std::uint64_t> value, std::optional<std::uint64_t> limit,
                  std::optional<std::uint64_t> last_good) {
  const std::string n(name);
  if (!value) {
    if (limit) lines.push_back(line(LineStatus::unknown, n + " has a limit, but the page reported none."));
    return;
  }
  const std::uint64_t v = *value;
  if (limit)
    lines.push_back(line(v > *limit ? LineStatus::block : LineStatus::pass,
                         n + " " + std::to_string(v) + " ms against a limit of " + std::to_string(*limit) + " ms."));
  // A last good value of zero is passed over, since any growth over it would be beyond every
  // percentage.
  if (last_good && *last_good != 0) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t g = *last_good;
    // Without a configured percentage 50 is used and a breach only warns; a configured one blocks.
    // From 2000 ms, 50 percent adds 1000, so 3000 ms is still accepted and 3001 is not.
    const std::uint64_t p = limits.regression_pct ? std::min<std::uint64_t>(*limits.regression_pct, 100000) : 50;
    // The division tests whether g * p would overflow before it is computed, and the test for zero
    // guards that division. The threshold below stops at the largest value for the same reason; a
    // sum that wrapped round would make a small timing look like a regression.
    const std::uint64_t added = (p != 0 && g > kMax / p) ? kMax / 100 : g * p / 100;
    const std::uint64_t threshold = g > kMax - added ? kMax : g + added;
    if (v > threshold)
      lines.push_back(line(limits.regression_pct ? LineStatus::block : LineStatus::warn,
                           n + " " + std::to_string(v) + " ms is more than " + std::to_string(p) +
                               "% over the last good run (" + std::to_string(g) + " ms)."));
  }
}

std::optional<std::int64_t> parse_since(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // Only times written in UTC are accepted: "2027-01-01T12:00:00+02:00" is refused although it is
  // a valid time. Blanks at both ends have already been cut.
  if (!text.ends_with("Z") && !text.ends_with("+00:00")) return std::nullopt;
  return time::parse_rfc3339(text);
}

// Probes are judged in each case. Timings are judged against the limits only after the steps below
// have dealt with absent ones, an unnamed deploy time and ones from before the deploy; those cases
// leave an unknown line instead.
CanaryJudgement judge_canary(const PerfLimits& limits, const std::optional<Timings>& t, std::optional<std::int64_t> since,
                             const std::vector<ServiceProbe>& probes, const std::optional<Timings>& baseline) {
  CanaryJudgement j;
  auto& lines = j.lines;
  for (const auto& p : probes) {
    if (p.state == "unmanaged" || p.state == "managed-running")
      lines.push_back(line(LineStatus::pass, p.id + " answers: " + p.detail));
    else
      lines.push_back(line(LineStatus::block, p.id + " is " + p.state + ": " + p.detail));
  }
  if (!t) {
    lines.push_back(line(LineStatus::unknown,
                         "No timings are stored: open the app in a browser view and run the performance check on the "
                         "Verify page (an agent uses rez_verify_perf)."));
  } else if (!since) {
    lines.push_back(line(LineStatus::unknown, "Timings from " + t->url + " at " + t->at +
                                                  " are stored, but nothing says when the deploy was, so they may be "
                                                  "older than it. Name it in `since`."));
  } else if (const auto at = time::parse_rfc3339(t->at); at && *at < *since) {
    // Only strictly earlier timings are turned away; ones taken at the very moment of the deploy
    // are judged.
    lines.push_back(line(LineStatus::unknown, "The stored timings (" + t->at +
                                                  ") are from before the deploy: run the performance check again (an "
                                                  "agent uses rez_verify_perf)."));
  } else {
    lines.push_back(
        line(LineStatus::pass, "Timings of " + t->url + " at " + t->at + ": check that this is the deployed address."));
    // Reads a member of the baseline as an optional, empty when there is no baseline, so
    // judge_metric then skips the regression test.
    const auto good = [&](auto member) -> std::optional<std::uint64_t> {
      if (!baseline) return std::nullopt;
      return std::optional<std::uint64_t>((*baseline).*member);
    };
    judge_metric(lines, limits, "LCP", t->lcpMs, limits.lcp_ms, baseline ? baseline->lcpMs : std::nullopt);
    judge_metric(lines, limits, "Load", t->loadMs, limits.load_ms, good(&Timings::loadMs));
    judge_metric(lines, limits, "TTFB", t->ttfbMs, limits.ttfb_ms, good(&Timings::ttfbMs));
  }
  // Unknown outranks warn here, unlike in section: a warning alone still gives "within", but one
  // unknown line beside it gives "unknown". A block outranks both.
  const auto any = [&](LineStatus s) {
    return std::any_of(lines.begin(), lines.end(), [s](const AuditLine& l) { return l.status == s; });
  };
  if (any(LineStatus::block))
    j.verdict = "breached";
  else if (any(LineStatus::unknown) || !(any(LineStatus::pass) || any(LineStatus::warn)))
    j.verdict = "unknown";
  else
    j.verdict = "within";
  return j;
}

}  // namespace rez::ship_audit

REZ_JSON_RECORD(rez::ship_audit::AuditLine);
REZ_JSON_RECORD(rez::ship_audit::AuditSection);
REZ_JSON_RECORD(rez::ship_audit::Timings);
REZ_JSON_RECORD(rez::ship_audit::CheckEntry);
