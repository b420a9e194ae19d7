/*
 * Takes, stores and compares checkpoints: readings of a project's git state, its checks' last runs
 * and its line coverage. take_reading gathers the parts, git first because the checks' staleness
 * is judged against the head commit. save writes a reading as one JSON file named after it, and
 * load and list read such files back. compare weighs two readings into a verdict and gives the
 * evidence for it. No state is kept between calls apart from the files and the fixed patterns and
 * records.
 */
#include "orchestration/run_checkpoints/run_checkpoints.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/clock/clock.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "planning/verify/check_runs.hpp"
#include "proc/launch/spawn.hpp"
#include "project/project_store/project.hpp"
#include "repo/git/run.hpp"
#include "repo/resolve/repo_report.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::run_checkpoints {

const json::Record<GitReading>& GitReading::json_record() {
  static const auto r = json::record<GitReading>(
      "GitReading", json::field("head", &GitReading::head), json::field("branch", &GitReading::branch),
      json::field("headTimeMs", &GitReading::head_time_ms), json::field("dirtyFiles", &GitReading::dirty_files));
  return r;
}
const json::Record<Counts>& Counts::json_record() {
  static const auto r = json::record<Counts>("Counts", json::field("passed", &Counts::passed),
                                             json::field("failed", &Counts::failed), json::field("skipped", &Counts::skipped));
  return r;
}
const json::Record<CheckReading>& CheckReading::json_record() {
  static const auto r = json::record<CheckReading>(
      "CheckReading", json::field("id", &CheckReading::id), json::field("kind", &CheckReading::kind),
      json::field("state", &CheckReading::state), json::field("stale", &CheckReading::stale),
      json::field("at", &CheckReading::at), json::field("durationMs", &CheckReading::duration_ms),
      json::field("counts", &CheckReading::counts));
  return r;
}
const json::Record<Coverage>& Coverage::json_record() {
  static const auto r = json::record<Coverage>("Coverage", json::field("linesPct", &Coverage::lines_pct),
                                               json::field("source", &Coverage::source),
                                               json::field("atMs", &Coverage::at_ms));
  return r;
}
const json::Record<Reading>& Reading::json_record() {
  static const auto r = json::record<Reading>(
      "Reading", json::field("name", &Reading::name), json::field("atMs", &Reading::at_ms),
      json::field("note", &Reading::note).defaulted(), json::field("git", &Reading::git),
      json::field("checks", &Reading::checks), json::field("coverage", &Reading::coverage));
  return r;
}

// The name becomes a file name, so no separator is allowed and a leading dot is refused, which
// also rules out "." and "..". save and load both call this before they build a path.
Status check_name(std::string_view name) {
  const bool ok = !name.empty() && name.size() <= 60 && name[0] != '.' &&
                  std::all_of(name.begin(), name.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
                  });
  if (!ok)
    return fail("'" + std::string(name) + "' is not a checkpoint name: letters, digits, '-', '_' and '.', up to 60");
  return {};
}

// Gives the path without creating it: save makes the directory, while load and list take a missing
// one as no checkpoints.
Result<fs::path> dir(const fs::path& root, std::string_view project) {
  auto d = project::project_dir(root, project);
  if (!d) return fail(d.error().message);
  return *d / ".rez" / "checkpoints";
}

Status save(const fs::path& root, std::string_view project, const Reading& r) {
  if (auto ok = check_name(r.name); !ok) return ok;
  auto d = dir(root, project);
  if (!d) return std::unexpected(d.error());
  if (auto made = paths::create_dirs(*d); !made) return fail(made.error().message);
  // The path depends on the name alone, so saving under a name already in use replaces that
  // checkpoint.
  if (auto w = paths::write_atomic(*d / (r.name + ".json"), json::write_pretty(json::to_value(r))); !w)
    return fail(w.error().message);
  return {};
}

namespace {

// Opened without blocking and checked a plain file first, so a FIFO or a
// device in the place of a reading or a coverage file (the repository's
// files are anyone's) never holds the caller or fills its memory; a file
// past max_bytes is not read.
std::optional<std::string> checkpoints_read_text(const fs::path& p,
                                                 std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max()) {
  auto file = filesys::RegularFile::open(p, /*no_links=*/false);
  if (!file || file->size() > max_bytes) return std::nullopt;
  // With a limit, one byte more than allowed is asked for, so a file that grew after its size was
  // read shows itself: a limit of 10 reads up to 11 bytes, and the next line refuses 11. The
  // unlimited case is kept apart because adding 1 to the largest value would wrap to 0.
  auto text = max_bytes == std::numeric_limits<std::uint64_t>::max() ? file->read_rest(0) : file->read_at(0, max_bytes + 1);
  if (!text || text->size() > max_bytes) return std::nullopt;
  return std::move(*text);
}

// A coverage summary or lcov file larger than this is not read.
constexpr std::uint64_t kMaxCoverageBytes = 64ull << 20;

}  // namespace

// Has three outcomes: an error for a bad name, an unknown project directory or a file that does
// not parse; an empty optional when there is no file to read; otherwise the reading.
Result<std::optional<Reading>> load(const fs::path& root, std::string_view project, std::string_view name) {
  if (auto ok = check_name(name); !ok) return std::unexpected(ok.error());
  auto d = dir(root, project);
  if (!d) return std::unexpected(d.error());
  const fs::path p = *d / (std::string(name) + ".json");
  auto text = checkpoints_read_text(p);
  // A file that exists but cannot be opened or read counts as absent too.
  if (!text) return std::optional<Reading>();
  auto r = json::read<Reading>(*text);
  if (!r) return fail(p.string() + ": " + r.error().text());
  return std::optional<Reading>(std::move(*r));
}

// Unlike load, which reports a broken file, this skips it, so one damaged checkpoint does not hide
// the others. File names are not looked at: what parses as a Reading is listed.
Result<std::vector<Reading>> list(const fs::path& root, std::string_view project) {
  auto d = dir(root, project);
  if (!d) return std::unexpected(d.error());
  std::vector<Reading> out;
  std::error_code ec;
  // The error code form does not throw: a missing directory sets `ec` and gives an empty list, and
  // an error on the way ends the walk with what was read so far.
  for (fs::directory_iterator it(*d, ec), end; !ec && it != end; it.increment(ec)) {
    auto text = checkpoints_read_text(it->path());
    if (!text) continue;
    if (auto r = json::read<Reading>(*text)) out.push_back(std::move(*r));
  }
  // Newest first; readings of the same millisecond keep the order the directory gave them.
  std::stable_sort(out.begin(), out.end(), [](const Reading& a, const Reading& b) { return a.at_ms > b.at_ms; });
  return out;
}

// ---------------------------------------------------------------- readers

std::uint64_t capture_number(std::string_view g) {
  // from_chars takes no plus sign, so one is removed first: "+12" gives 12.
  if (!g.empty() && g[0] == '+') g.remove_prefix(1);
  if (g.empty()) return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(g.data(), g.data() + g.size(), n);
  // The whole text must be a number that fits 64 bits; "12x" and an overflowing value both give 0.
  if (ec != std::errc() || end != g.data() + g.size()) return 0;
  return n;
}

// Reads test counts from the last lines of a run. Cargo prints a result line per test binary, so
// those are added up; of the other summaries the last one wins. Two cargo lines with 5 and 3
// passed give 8, while two "Tests" lines with 5 and 3 passed give 3. Nothing recognised gives no
// counts, which is not the same as zero.
std::optional<Counts> counts_from_tail(const std::vector<std::string>& lines) {
  static const RE2 escape(R"(\x1b\[[0-9;]*[A-Za-z])");
  // Matches a line such as "test result: ok. 5 passed; 0 failed; 1 ignored".
  static const RE2 cargo(R"(test result: \w+\.\s+(\d+) passed;\s+(\d+) failed;\s+(\d+) ignored)");
  // Matches a line that begins with "Tests" or "Tests:", such as "Tests  2 failed | 5 passed".
  static const RE2 tests(R"(^\s*(Tests|Tests:)\s+(.*)$)");
  // Needs the leading equals signs and the closing time, as in "=== 1 failed, 4 passed in 0.52s
  // ===", so ordinary output that mentions "passed" is not taken for a summary.
  static const RE2 pytest(R"(^=+ .*\b(passed|failed)\b.* in [\d.]+s)");
  static const RE2 passed(R"((\d+) passed)"), failed(R"((\d+) failed)"), skipped(R"((\d+) (skipped|todo|ignored))");
  Counts sums;
  bool summed = false;
  std::optional<Counts> summary;
  for (std::string line : lines) {
    // Colour codes go first, since they would come between the line start, the words and the
    // numbers the patterns expect. `line` is a copy, so the caller's text is unchanged.
    RE2::GlobalReplace(&line, escape, "");
    std::string a, b, c;
    if (RE2::PartialMatch(line, cargo, &a, &b, &c)) {
      sums.passed += capture_number(a);
      sums.failed += capture_number(b);
      sums.skipped += capture_number(c);
      summed = true;
    } else if (RE2::PartialMatch(line, tests) || RE2::PartialMatch(line, pytest)) {
      // Each count is looked for on its own, because the order differs between runners and a
      // summary may leave out a count.
      Counts s;
      std::string n;
      if (RE2::PartialMatch(line, passed, &n)) s.passed = capture_number(n);
      if (RE2::PartialMatch(line, failed, &n)) s.failed = capture_number(n);
      if (RE2::PartialMatch(line, skipped, &n)) s.skipped = capture_number(n);
      summary = s;
    }
  }
  // Cargo totals win over another runner's summary in the same tail.
  if (summed) return sums;
  return summary;
}

// Gives 0 when the file cannot be examined or its time lies before 1970, so 0 means no usable
// time.
std::int64_t file_mtime_ms(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  // The two divisions make 1,000,000 together, nanoseconds to milliseconds: 123,456,789 becomes
  // 123.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 100 / 10'000;
}

namespace {

// Reads through the one git runner (no fsmonitor, no prompt).
std::optional<std::string> checkpoints_git(const fs::path& repo, std::vector<std::string> args) {
  auto ran = git::output_with(repo, args, git::kActionLimit);
  // A git that did not run and one that reported failure look the same to the caller: no value.
  if (!ran || !ran->ok) return std::nullopt;
  return std::string(text::trim(ran->text));
}

}  // namespace

// Each fact comes from its own git call, so one that fails leaves the others in place. In a
// repository without commits, for instance, there is no head but the changed files are still
// counted.
GitReading read_git(const fs::path& repo) {
  GitReading g;
  // The option keeps status from taking the index lock just to refresh it, which could get in the
  // way of another git command. Status prints a line per path and the trim took the last newline,
  // so two paths hold one newline and count as 2; empty output has to be told apart, or it would
  // count as 1.
  if (auto s = checkpoints_git(repo, {"--no-optional-locks", "status", "--porcelain"}))
    g.dirty_files = s->empty() ? 0 : static_cast<std::uint64_t>(std::count(s->begin(), s->end(), '\n') + 1);
  g.head = checkpoints_git(repo, {"rev-parse", "HEAD"});
  g.branch = checkpoints_git(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  // Git prints the committer time in seconds; the readings use milliseconds.
  if (auto t = checkpoints_git(repo, {"log", "-1", "--format=%ct"}))
    if (auto n = text::parse_int_in(*t, 0, t->size())) g.head_time_ms = *n * 1000;
  return g;
}

// Turns the status view, an object of entries keyed by check id, into flat readings. Staleness is
// judged against the `head` and its time passed in, so both should come from the same git reading.
// A view without a "checks" object gives an empty list.
std::vector<CheckReading> read_checks(const json::Value& view, std::optional<std::int64_t> head_time_ms,
                                      const std::optional<std::string>& head) {
  std::vector<CheckReading> out;
  const json::Value* checks = view.find("checks");
  if (!checks || !checks->is_object()) return out;
  auto text_of = [](const json::Value* v, std::string_view k) -> std::optional<std::string> {
    const json::Value* f = v && v->is_object() ? v->find(k) : nullptr;
    if (f && f->is_string()) return f->as_string();
    return std::nullopt;
  };
  for (const auto& [id, entry] : checks->as_object()) {
    CheckReading c;
    c.id = id;
    const json::Value* spec = entry.find("spec");
    const json::Value* last = entry.find("last");
    c.kind = text_of(spec, "kind");
    // The shape of `last` carries the state: absent or null means no run, a value that is not an
    // object means a run under way, and an object holds the run's details.
    if (!last || last->is_null()) {
      c.state = "notRun";
    } else if (!last->is_object()) {
      c.state = "running";
    } else {
      const json::Value* fin = last->find("finishedAt");
      // The start time stands in just when the "finishedAt" key is missing; a key that is there
      // without text leaves `at` unset.
      if (fin && fin->is_string()) c.at = fin->as_string();
      else if (!fin) c.at = text_of(last, "startedAt");
      const json::Value* green = entry.find("green");
      // A finished run is green only when the entry says so with a true boolean; a missing or odd
      // value counts as red.
      c.state = fin && fin->is_string() ? (green && green->is_bool() && green->as_bool() ? "green" : "red") : "running";
      // Negative durations are dropped, and unsigned values are read as such, since the largest do
      // not fit a signed integer.
      if (const json::Value* d = last->find("durationMs"); d && d->is_integer() && (d->kind() == json::Kind::Uint || d->as_int() >= 0))
        c.duration_ms = d->kind() == json::Kind::Uint ? d->as_uint() : static_cast<std::uint64_t>(d->as_int());
      // The kind in the check's present spec wins; the run's own kind is the fallback.
      if (!c.kind) c.kind = text_of(last, "kind");
      // Three tests, the surest first. When both commits are known, a different one means stale.
      // Failing that, a run marked with a worktree counts as stale. Failing that, the times
      // decide: a run started at 10:00 is stale against a commit of 10:05.
      if (auto h = text_of(last, "head"); h && head) c.stale = *h != *head;
      else if (text_of(last, "worktree")) c.stale = true;
      else if (head_time_ms) {
        // The start counts rather than the end, because a run that began before the commit and
        // ended after it may have measured the older code.
        auto when = text_of(last, "startedAt");
        if (!when) when = c.at;
        if (when)
          if (auto ms = time::parse_rfc3339(*when)) c.stale = *ms < *head_time_ms;
      }
      if (const json::Value* tail = last->find("tail"); tail && tail->is_array()) {
        std::vector<std::string> lines;
        for (const auto& l : tail->as_array())
          if (l.is_string()) lines.push_back(l.as_string());
        c.counts = counts_from_tail(lines);
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Tries the JSON summaries first, then the lcov files, and the first usable one wins. A file that
// is missing, too large or lacks the figure is passed over, so a broken summary does not keep a
// good lcov file from being read.
std::optional<Coverage> read_coverage(const fs::path& repo) {
  for (const char* rel : {"coverage/coverage-summary.json", "src-tauri/coverage/coverage-summary.json"}) {
    auto text = checkpoints_read_text(repo / rel, kMaxCoverageBytes);
    if (!text) continue;
    auto v = json::parse(*text);
    if (!v) continue;
    const json::Value* total = v->find("total");
    const json::Value* lines = total ? total->find("lines") : nullptr;
    const json::Value* pct = lines ? lines->find("pct") : nullptr;
    if (!pct || !pct->is_number()) continue;
    // The percentage may be written as 85 or 85.5, so each number kind needs its own accessor
    // before it becomes a double.
    const double p = pct->is_float() ? pct->as_float() : pct->kind() == json::Kind::Int ? static_cast<double>(pct->as_int())
                                                                                         : static_cast<double>(pct->as_uint());
    return Coverage{p, rel, file_mtime_ms(repo / rel)};
  }
  for (const char* rel : {"coverage/lcov.info", "lcov.info"}) {
    auto text = checkpoints_read_text(repo / rel, kMaxCoverageBytes);
    if (!text) continue;
    std::uint64_t found = 0, hit = 0;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      // getline leaves the carriage return of a Windows line end in place.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // substr(3) throws on a shorter line, so this test has to come first.
      if (line.size() < 3) continue;
      const std::string rest(text::trim(std::string_view(line).substr(3)));
      // An lcov file has an LF (lines found) and an LH (lines hit) entry per source file; summing
      // both weighs each file by its size, which averaging percentages would not.
      if (line.starts_with("LF:")) found += capture_number(rest);
      else if (line.starts_with("LH:")) hit += capture_number(rest);
    }
    // Without a line count there is nothing to divide by, so the next candidate is tried.
    if (found == 0) continue;
    // Rounded to one decimal: 2 hit of 3 gives 666.7, rounded to 667, then 66.7.
    const double pct = std::round(1000.0 * static_cast<double>(hit) / static_cast<double>(found)) / 10.0;
    return Coverage{pct, rel, file_mtime_ms(repo / rel)};
  }
  return std::nullopt;
}

// Gathers a reading without storing it or checking its name; save does both, which lets a
// comparison use a passing reading called "now". The repository is found from the stored project
// record, but the checks come from the "process" part of `doc`. Missing coverage is no error,
// while a failed status view is.
Result<Reading> take_reading(const fs::path& root, std::string_view project, const json::Value& doc, std::string name,
                             std::optional<std::string> note) {
  auto meta = project::get_meta(root, project);
  if (!meta) return fail(meta.error().message);
  auto repo = resolve::project_repo_path(meta->repo, meta->working_dir, project);
  if (!repo) return fail(repo.error().message);
  Reading r;
  r.name = std::move(name);
  r.note = std::move(note);
  r.git = read_git(*repo);
  const json::Value* process = doc.find("process");
  auto view = checks::status_view(root, project, process ? *process : json::Value(json::Object{}));
  if (!view) return fail(view.error().message);
  r.checks = read_checks(*view, r.git.head_time_ms, r.git.head);
  r.coverage = read_coverage(*repo);
  // Stamped last, so the time is not earlier than the facts in the reading.
  r.at_ms = clock::now_unix_ms();
  return r;
}

// ---------------------------------------------------------------- compare

namespace {

// JSON has no way to write NaN or infinity, so such a value goes out as null.
json::Value checkpoints_number(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(); }

}  // namespace

// Picks the checks of `to` that have run at one of the two points. A check without a run at both
// is left out, so it cannot hold back a verdict, but one that ran before and is "notRun" now stays
// in. The pointers lead into `to`, which has to outlive the result.
std::vector<const CheckReading*> weighed_checks(const std::vector<CheckReading>& from,
                                                const std::vector<CheckReading>& to) {
  std::vector<const CheckReading*> out;
  for (const auto& t : to) {
    const bool ran = t.state != "notRun" || std::any_of(from.begin(), from.end(), [&](const CheckReading& f) {
                       return f.id == t.id && f.state != "notRun";
                     });
    if (ran) out.push_back(&t);
  }
  return out;
}

// Compares check by check, then coverage, then asks whether the later reading was measured well
// enough to trust an improvement. Signs of decline and of progress are collected in `worse` and
// `improved` on the way and are settled in one place near the end.
json::Value compare(const Reading& from, const Reading& to) {
  json::Array newly_red, newly_green, passing_lost, gone, not_measured, checks;
  auto from_of = [&](const std::string& id) -> const CheckReading* {
    for (const auto& c : from.checks)
      if (c.id == id) return &c;
    return nullptr;
  };
  bool worse = false, improved = false;
  for (const auto& t : to.checks) {
    const CheckReading* f = from_of(t.id);
    // A check new to the later reading gets the state "absent", so it can still be newly red or
    // newly green. Inside this loop the name hides the `fs` namespace.
    const std::string fs = f ? f->state : "absent";
    if (t.state == "red" && fs != "red") newly_red.push_back(json::Value(t.id));
    if (t.state == "green" && fs != "green") newly_green.push_back(json::Value(t.id));
    if (t.state == "notRun" || t.state == "running" || t.stale) {
      // Staleness is given as the reason first, even when the check is also running.
      const char* why = t.stale ? "it ran before the newest commit" : t.state == "running" ? "it is still running" : "it never ran";
      not_measured.push_back(json::Value(json::Object{{"check", t.id}, {"why", why}}));
    }
    json::Value delta;
    if (f && f->counts && t.counts) {
      // Converted to signed before subtracting, since the counts are unsigned and a fall from 5 to
      // 3 has to give -2 rather than wrap.
      auto d = [](std::uint64_t a, std::uint64_t b) { return static_cast<std::int64_t>(b) - static_cast<std::int64_t>(a); };
      const std::int64_t df = d(f->counts->failed, t.counts->failed);
      delta = json::Value(json::Object{{"passed", d(f->counts->passed, t.counts->passed)},
                                       {"failed", df},
                                       {"skipped", d(f->counts->skipped, t.counts->skipped)}});
      worse = worse || df > 0;
      improved = improved || df < 0;
      // Catches tests that vanished without failing: 10 passed and 0 failed, then 8 and 0, is a
      // loss. With 8 passed and 2 failed it is not listed here, as the rise in failures already
      // makes the verdict worse.
      if (t.counts->passed < f->counts->passed && t.counts->failed <= f->counts->failed)
        passing_lost.push_back(json::Value(json::Object{
            {"check", t.id}, {"passedBefore", f->counts->passed}, {"passedNow", t.counts->passed}}));
    }
    json::Value dur;
    if (f && f->duration_ms && t.duration_ms)
      dur = static_cast<std::int64_t>(*t.duration_ms) - static_cast<std::int64_t>(*f->duration_ms);
    checks.push_back(json::Value(json::Object{{"check", t.id},
                                              {"kind", t.kind ? json::Value(*t.kind) : json::Value()},
                                              {"from", fs},
                                              {"to", t.state},
                                              {"stale", t.stale},
                                              {"counts", t.counts ? json::to_value(*t.counts) : json::Value()},
                                              {"delta", std::move(delta)},
                                              {"durationMsDelta", std::move(dur)}}));
  }
  // A check that was dropped counts as worse further down, so removing a red check cannot pass for
  // progress.
  for (const auto& f : from.checks)
    if (std::none_of(to.checks.begin(), to.checks.end(), [&](const CheckReading& t) { return t.id == f.id; }))
      gone.push_back(json::Value(f.id));
  json::Value coverage;
  if (from.coverage && to.coverage) {
    // Rounded to tenths, so the 0.05 limits below mean one full step: 81.24 to 81.18 gives -0.1
    // and counts as worse, while 81.24 to 81.20 gives 0 and counts as neither.
    const double delta = std::round((to.coverage->lines_pct - from.coverage->lines_pct) * 10.0) / 10.0;
    coverage = json::Value(json::Object{{"from", checkpoints_number(from.coverage->lines_pct)},
                                        {"to", checkpoints_number(to.coverage->lines_pct)},
                                        {"delta", checkpoints_number(delta)},
                                        {"sameFile", from.coverage->at_ms == to.coverage->at_ms}});
    if (std::isfinite(delta)) {
      worse = worse || delta < -0.05;
      improved = improved || delta > 0.05;
    }
  } else if (from.coverage || to.coverage) {
    // With coverage at one point alone there is no delta, and the verdict is not touched.
    coverage = json::Value(json::Object{{"from", from.coverage ? checkpoints_number(from.coverage->lines_pct) : json::Value()},
                                        {"to", to.coverage ? checkpoints_number(to.coverage->lines_pct) : json::Value()}});
  }
  const std::vector<const CheckReading*> considered = weighed_checks(from.checks, to.checks);
  // all_of is true for an empty list, so the emptiness test keeps a project whose checks have not
  // run from counting as measured.
  const bool all_measured = !considered.empty() && std::all_of(considered.begin(), considered.end(), [](const CheckReading* c) {
    return (c->state == "red" || c->state == "green") && !c->stale;
  });
  // Only the later tree matters here: its uncommitted changes may not be what the runs saw.
  const bool dirty = to.git.dirty_files > 0;
  if (dirty)
    not_measured.push_back(json::Value(json::Object{
        {"check", "(the tree)"},
        {"why", std::to_string(to.git.dirty_files) + " file(s) are not committed, and no run says it saw them"}}));
  // True when each weighed check carries the same time at both points, so nothing new was
  // measured. A check without a time, or one new to the later reading, makes this false.
  const bool same_runs = !considered.empty() && !from.checks.empty() &&
                         std::all_of(considered.begin(), considered.end(), [&](const CheckReading* c) {
                           const CheckReading* f = from_of(c->id);
                           return c->at && f && f->at == c->at;
                         });
  if (same_runs)
    not_measured.push_back(
        json::Value(json::Object{{"check", "(the runs)"}, {"why", "both points read the same runs: nothing ran between them"}}));
  worse = worse || !newly_red.empty() || !passing_lost.empty() || !gone.empty();
  // Holds back "better" and "same" but not "worse": a decline is reported even on incomplete
  // evidence.
  const bool measurable = all_measured && !same_runs && !dirty;
  improved = improved || !newly_green.empty();
  // The order is the rule. A newly red check gives "worse" even if another turned green; a newly
  // green one with an uncommitted file gives "unmeasured"; "same" needs a full measurement that
  // shows no change.
  const char* verdict = worse ? "worse" : !measurable ? "unmeasured" : improved ? "better" : "same";
  json::Object out;
  out.push_back("verdict", verdict);
  out.push_back("newlyRed", json::Value(std::move(newly_red)));
  out.push_back("newlyGreen", json::Value(std::move(newly_green)));
  out.push_back("passingLost", json::Value(std::move(passing_lost)));
  out.push_back("checksGone", json::Value(std::move(gone)));
  out.push_back("notMeasured", json::Value(std::move(not_measured)));
  out.push_back("checks", json::Value(std::move(checks)));
  out.push_back("coverage", std::move(coverage));
  out.push_back("git", json::Value(json::Object{{"from", from.git.head ? json::Value(*from.git.head) : json::Value()},
                                                {"to", to.git.head ? json::Value(*to.git.head) : json::Value()},
                                                {"dirtyFiles", to.git.dirty_files}}));
  return json::Value(std::move(out));
}

}  // namespace rez::run_checkpoints
