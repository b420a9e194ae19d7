/*
 * Turns git command lines into history entries and index changes. Log output is split at newlines
 * and 0x1F into records; calls that take paths check them first, and a refusal by git comes back
 * in its own words. Nothing is kept between calls, so each function asks the repository afresh. A
 * commit ends by reading HEAD back through the same log code that lists the history.
 */
#include "repo/git/ops.hpp"

#include <algorithm>
#include <system_error>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "repo/git/run.hpp"

namespace rez::git {

namespace fs = std::filesystem;

// Built once, on the first call, and shared after that. Some JSON keys differ from the members:
// short_hash goes out as "short" and when_rel as "whenRel".
const json::Record<CommitEntry>& CommitEntry::json_record() {
  static const auto r = json::record<CommitEntry>(
      "CommitEntry", json::field("hash", &CommitEntry::hash), json::field("short", &CommitEntry::short_hash),
      json::field("parents", &CommitEntry::parents), json::field("author", &CommitEntry::author),
      json::field("email", &CommitEntry::email), json::field("when", &CommitEntry::when),
      json::field("whenRel", &CommitEntry::when_rel), json::field("subject", &CommitEntry::subject),
      json::field("refs", &CommitEntry::refs));
  return r;
}

namespace {

// Keeps empty pieces, so field positions hold: "a", 0x1F, 0x1F, "b" gives three pieces, the middle
// one empty. Empty input gives one empty piece, not none.
std::vector<std::string> split_on(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  while (true) {
    const auto at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + sep.size());
  }
  return out;
}

// Drops blank pieces, unlike split_on, so a root commit's empty parent field becomes an empty list
// and not a list of one empty string.
std::vector<std::string> commit_words(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  for (auto& w : split_on(s, sep)) {
    std::string t(text::trim(w));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::optional<CommitEntry> parse_log_record(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto f = split_on(line, "\x1f");
  if (f.size() < 2 || f[0].empty() || f[1].empty()) return std::nullopt;
  // Missing trailing fields become empty strings, which makes the fixed indexes up to f[8] valid
  // for a short line too.
  f.resize(std::max<std::size_t>(f.size(), 9));
  CommitEntry e;
  e.hash = f[0];
  e.short_hash = f[1];
  e.parents = commit_words(f[2], " ");
  e.author = f[3];
  e.email = f[4];
  e.when = f[5];
  e.when_rel = f[6];
  e.subject = f[7];
  e.refs = commit_words(f[8], ", ");
  return e;
}

// The fallback matters for a commit with nothing staged, which git reports on standard output.
// Masking comes last, so it covers whichever stream was chosen.
std::string failure_text(std::string_view err, std::string_view out) {
  std::string e(text::trim(text::lossy_utf8(err)));
  if (e.empty()) e = std::string(text::trim(text::lossy_utf8(out)));
  return masked(e);
}

Result<std::string> repo_relative_path(std::string_view path) {
  auto v = check_value(path);
  if (!v) return v;
  // The ".." test is on the text, not on path parts, so a name such as "a..b" is refused as well.
  // The leading slash tests catch rooted paths that is_absolute() does not count on every
  // platform; front() relies on check_value refusing empty text.
  if (v->find("..") != std::string::npos || fs::path(*v).is_absolute() || v->front() == '/' || v->front() == '\\')
    return fail("that path is not inside the repository");
  return v;
}

Result<std::vector<std::string>> checked_paths(const std::vector<std::string>& paths) {
  if (paths.empty()) return fail("no paths given");
  std::vector<std::string> out;
  // One bad path refuses the whole list before git is run on any of it.
  for (const auto& p : paths) {
    auto c = repo_relative_path(p);
    if (!c) return std::unexpected(std::move(c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

Result<std::vector<CommitEntry>> log(const fs::path& folder, std::uint32_t page, std::uint64_t skip,
                                     const std::optional<std::string>& path, bool all) {
  page = std::clamp<std::uint32_t>(page, 1, 200);
  std::vector<std::string> args{"log", "-" + std::to_string(page), "--skip=" + std::to_string(skip),
                                "--pretty=format:" + std::string(kLogFormat)};
  if (all) args.push_back("--all");
  if (path) {
    auto p = repo_relative_path(*path);
    if (!p) return std::unexpected(std::move(p.error()));
    args.insert(args.end(), {"--follow", "--", *p});
  }
  auto r = output(folder, args);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->ok) {
    if (r->text.find("does not have any commits") != std::string::npos) return std::vector<CommitEntry>{};
    return fail(std::string(text::trim(r->text)));
  }
  std::vector<CommitEntry> out;
  // Empty output still yields one empty line here, which parse_log_record turns away, so no blank
  // entry appears.
  for (const auto& line : split_on(r->text, "\n"))
    if (auto e = parse_log_record(line)) out.push_back(std::move(*e));
  return out;
}

Result<CommitEntry> head_entry(const fs::path& folder) {
  auto page = log(folder, 1, 0, std::nullopt, false);
  if (!page) return std::unexpected(std::move(page.error()));
  if (page->empty()) return fail("no HEAD commit");
  return std::move(page->front());
}

bool has_head(const fs::path& folder) {
  auto r = output(folder, {"rev-parse", "--verify", "-q", "HEAD"});
  return r && r->ok;
}

Status run_with_paths(const fs::path& folder, const std::vector<std::string>& args,
                      const std::vector<std::string>& paths) {
  // 450 paths make runs of 200, 200 and 50. Runs that went through before a failing one stay in
  // effect, and an empty list succeeds without running git.
  for (std::size_t at = 0; at < paths.size(); at += kPathsPerRun) {
    std::vector<std::string> all = args;
    all.push_back("--");
    const std::size_t end = std::min(paths.size(), at + kPathsPerRun);
    all.insert(all.end(), paths.begin() + static_cast<std::ptrdiff_t>(at), paths.begin() + static_cast<std::ptrdiff_t>(end));
    auto r = run(folder, all, kActionLimit);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!r->success) return fail(failure_text(r->stderr_bytes, r->stdout_bytes));
  }
  return {};
}

Status stage(const fs::path& folder, const std::vector<std::string>& paths) {
  auto checked = checked_paths(paths);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return run_with_paths(folder, {"add"}, *checked);
}

Status unstage(const fs::path& folder, const std::vector<std::string>& paths) {
  auto checked = checked_paths(paths);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // restore --staged takes its content from HEAD, so before the first commit the index entry is
  // removed instead.
  if (has_head(folder)) return run_with_paths(folder, {"restore", "--staged"}, *checked);
  return run_with_paths(folder, {"rm", "--cached", "--quiet"}, *checked);
}

Status discard(const fs::path& folder, const std::vector<std::string>& paths) {
  auto checked = checked_paths(paths);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return run_with_paths(folder, {"restore"}, *checked);
}

Status init(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  auto r = run(folder, {"-c", "init.defaultBranch=main", "init", "-q"}, kActionLimit);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->success) return fail("git init failed: " + failure_text(r->stderr_bytes, r->stdout_bytes));
  return {};
}

Result<CommitEntry> commit(const fs::path& folder, std::string_view message) {
  const std::string msg(text::trim(message));
  if (msg.empty()) return fail("the commit message is empty");
  // The identity arguments have to stand before "commit", where git reads its own options.
  std::vector<std::string> args = fallback_identity(folder);
  args.insert(args.end(), {"commit", "-m", msg});
  auto r = run(folder, args, kActionLimit);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!r->success) return fail(failure_text(r->stderr_bytes, r->stdout_bytes));
  return head_entry(folder);
}

}  // namespace rez::git
