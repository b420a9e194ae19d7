/*
 * Answers the history of one file as JSON rows, and commits chosen files and hunks through a
 * temporary index. History comes from a followed log that supplies paths and statuses; a line
 * range adds a second log, whose commits are matched to the first by hash. commit_selection checks
 * the request, then commit_in fills the temporary index from HEAD plus the selection and commits
 * it. The repository's own index changes only after the commit exists, and only for the selected
 * paths. The temporary index is removed whether or not the commit succeeds.
 */
#include "repo/git_review/review.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "repo/git/status.hpp"
#include "repo/git_ops/hunks.hpp"
#include "repo/git_ops/runner.hpp"

namespace rez::git_review {

namespace fs = std::filesystem;
using git::OpError;
using git_ops::refused;
using git_ops::trimmed;

const json::Record<SelFile>& SelFile::json_record() {
  // Absent hunks and an empty list differ: commit_in takes the whole file for the first and skips
  // the file for the second.
  static const auto r = json::record<SelFile>("SelFile", json::field("path", &SelFile::path).defaulted(),
                                              json::field("hunks", &SelFile::hunks).defaulted());
  return r;
}

const json::Record<CommitFields>& CommitFields::json_record() {
  using C = CommitFields;
  static const auto r = json::record<C>("CommitFields", json::field("message", &C::message).defaulted(),
                                        json::field("amend", &C::amend).defaulted(),
                                        json::field("signoff", &C::signoff).defaulted(),
                                        json::field("files", &C::files).defaulted());
  return r;
}

const json::Record<SelectionBody>& SelectionBody::json_record() {
  using B = SelectionBody;
  // The commit fields are flattened, so message, amend, signoff and files sit beside worktree in
  // the same object.
  static const auto r =
      json::record<B>("SelectionBody", json::field("worktree", &B::worktree), json::flatten(&B::commit));
  return r;
}

namespace {



// A commit with the file's path and status at that point. It starts with the path asked for and
// "M", which stand unless a name-status line replaces them.
struct NameStatus {
  git::CommitEntry commit;
  std::string path, status = "M";
  std::optional<std::string> orig;
};

// `log --name-status` output: each header line, then its name-status line.
std::vector<NameStatus> read_name_status(std::string_view out, const std::string& asked) {
  std::vector<NameStatus> entries;
  for (std::string_view line : git_ops::lines_of(out)) {
    // The 0x1f separator marks a header line. Any other non-empty line describes the entry added
    // last, so the order of the output matters.
    if (line.find('\x1f') != std::string_view::npos) {
      if (auto c = git::parse_log_record(line)) entries.push_back(NameStatus{std::move(*c), asked, "M", std::nullopt});
      continue;
    }
    if (entries.empty() || line.empty()) continue;
    std::vector<std::string_view> f;
    for (std::size_t at = 0;;) {
      const auto tab = line.find('\t', at);
      f.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
      if (tab == std::string_view::npos) break;
      at = tab + 1;
    }
    if (f.size() < 2 || f[0].empty()) continue;
    auto& e = entries.back();
    // "R100", "old.cpp", "new.cpp" gives status R, path new.cpp and orig old.cpp; "M", "a.cpp" has
    // two fields and leaves orig unset. The check above guarantees that f[0] has a first
    // character.
    e.status = std::string(1, f[0][0]);
    e.path = std::string(f.back());
    e.orig = f.size() == 3 ? std::optional<std::string>(std::string(f[1])) : std::nullopt;
  }
  return entries;
}

}  // namespace

// Any path, origPath or status in the commit's own JSON is dropped before the given ones are
// appended, so none of these keys appears twice.
json::Value history_row(const git::CommitEntry& c, const std::string& path, const std::optional<std::string>& orig,
                        const std::string& status) {
  json::Value v = json::to_value(c);
  json::Object o = v.is_object() ? v.as_object() : json::Object{};
  json::Object out;
  for (const auto& [k, val] : o)
    if (k != "path" && k != "origPath" && k != "status") out.push_back(k, val);
  out.push_back("path", path);
  out.push_back("origPath", orig ? json::Value(*orig) : json::Value());
  out.push_back("status", status);
  return json::Value(std::move(out));
}

Result<json::Value> file_history(const fs::path& folder, const FileHistoryQuery& q) {
  auto rel = git::repo_relative_path(q.path);
  if (!rel) return std::unexpected(std::move(rel.error()));
  const std::string pretty = git_ops::pretty_arg();
  // Literal pathspecs keep a name such as `a[1].txt` from acting as a pattern. With quotepath off,
  // non-ASCII names arrive unescaped, which read_name_status relies on because it does no
  // unescaping.
  auto out = git::output(folder, {"--literal-pathspecs", "-c", "core.quotepath=false", "log", "-1000", "--follow",
                                  "--name-status", "-M", pretty, "--", *rel});
  if (!out) return std::unexpected(std::move(out.error()));
  std::vector<NameStatus> entries;
  if (!out->ok) {
    // A repository without commits leaves the entries empty instead of failing; other git errors
    // are returned with git's text.
    if (out->text.find("does not have any commits") == std::string::npos) return fail(trimmed(out->text));
  } else {
    entries = read_name_status(out->text, q.path);
  }
  // A limit of 0 becomes 1 and 900 becomes 500. With skip capped as well, skip + limit below stays
  // at or under 100500.
  const std::uint64_t limit = std::clamp<std::uint64_t>(q.limit.value_or(100), 1, 500);
  const std::uint64_t skip = std::min<std::uint64_t>(q.skip.value_or(0), 100000);
  json::Object answer{{"path", q.path}};
  json::Array commits;
  // A line range needs both ends; with only one given, the answer is the whole file's history.
  // Paging happens in memory over at most 1000 commits, so skip 990 with limit 100 yields at most
  // 10 rows.
  if (!(q.start && q.end)) {
    for (std::size_t i = skip; i < entries.size() && commits.size() < limit; ++i)
      commits.push_back(history_row(entries[i].commit, entries[i].path, entries[i].orig, entries[i].status));
    answer.push_back("commits", std::move(commits));
    return json::Value(std::move(answer));
  }
  if (*q.start < 1 || *q.end < *q.start) return fail("the lines are numbered from 1, and the end is not before the start");
  // The log is asked for skip + limit commits and the first skip are dropped while reading: skip
  // 20 and limit 10 request 30 and keep the last 10. -s suppresses the patches that -L would
  // print.
  auto lines = git::output(folder, {"--literal-pathspecs", "-c", "core.quotepath=false", "log",
                                    "-" + std::to_string(skip + limit), "-s", pretty,
                                    "-L" + std::to_string(*q.start) + "," + std::to_string(*q.end) + ":" + *rel});
  if (!lines) return std::unexpected(std::move(lines.error()));
  if (!lines->ok) return fail(trimmed(lines->text));
  std::uint64_t seen = 0;
  for (std::string_view line : git_ops::lines_of(lines->text)) {
    if (line.find('\x1f') == std::string_view::npos) continue;
    auto c = git::parse_log_record(line);
    // A record that does not parse short-circuits the test, so it does not count towards skip.
    if (!c || seen++ < skip) continue;
    // The first log may not hold this commit, for instance when it lies past the 1000 limit; the
    // row then falls back to the path asked for and "M".
    auto hit = std::find_if(entries.begin(), entries.end(), [&](const NameStatus& e) { return e.commit.hash == c->hash; });
    commits.push_back(hit == entries.end() ? history_row(*c, q.path, std::nullopt, "M")
                                           : history_row(*c, hit->path, hit->orig, hit->status));
  }
  answer.push_back("lines", json::Value(json::Array{json::Value(*q.start), json::Value(*q.end)}));
  answer.push_back("commits", std::move(commits));
  return json::Value(std::move(answer));
}

fs::path temp_index_path(const fs::path& folder) {
  // The process id separates processes and the atomic counter separates calls within one: process
  // 42 gets names ending in 42-1, then 42-2.
  static std::atomic<std::uint64_t> n{0};
  const fs::path dir = git::dot_git_path(folder).value_or(folder / ".git");
  return dir / ("rez-commit-index-" + std::to_string(::getpid()) + "-" + std::to_string(n.fetch_add(1) + 1));
}

void sweep_temp_indexes(const fs::path& folder) {
  const fs::path dir = git::dot_git_path(folder).value_or(folder / ".git");
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // The prefix also matches the .lock and .patch files named after an index. Only those older
    // than 24 hours go, which spares commits still running in other processes; a file whose time
    // cannot be read is kept.
    if (!it->path().filename().string().starts_with("rez-commit-index-")) continue;
    std::error_code tec;
    const auto when = fs::last_write_time(it->path(), tec);
    if (tec || now - when <= std::chrono::hours(24)) continue;
    fs::remove(it->path(), tec);
  }
}

void remove_temp_index(const fs::path& index) {
  std::error_code ec;
  fs::remove(index, ec);
  fs::remove(fs::path(index.string() + ".lock"), ec);
}

namespace {


Result<git::GitText> run30(const fs::path& folder, const std::vector<std::string>& args, const git::EnvPairs& env) {
  return git::output_with(folder, args, git::kActionLimit, env);
}

git::OpResult<json::Value> commit_in(const fs::path& folder, const CommitFields& b, bool has_head,
                                     const fs::path& index, const std::vector<std::string>& refresh) {
  // Steps run with this environment work on the temporary index, leaving what the user has staged
  // alone.
  const git::EnvPairs env{{"GIT_INDEX_FILE", index.string()}, {"GIT_LITERAL_PATHSPECS", "1"}};
  auto step = [&](const std::vector<std::string>& args, const git::EnvPairs& e) -> git::OpResult<void> {
    auto out = run30(folder, args, e);
    if (!out) return refused(std::move(out.error().message));
    if (!out->ok) return refused(trimmed(out->text));
    return {};
  };
  // Starting from HEAD's tree keeps unselected files in the commit; from an empty index they would
  // be recorded as deleted. Without a HEAD there is no tree to read.
  if (auto r = step(has_head ? std::vector<std::string>{"read-tree", "HEAD"}
                             : std::vector<std::string>{"read-tree", "--empty"}, env); !r)
    return std::unexpected(std::move(r.error()));
  for (const auto& f : b.files) {
    auto rel = git::repo_relative_path(f.path);
    if (!rel) return refused(std::move(rel.error().message));
    if (!f.hunks) {
      if (auto r = step({"add", "-A", "--", *rel}, env); !r) return std::unexpected(std::move(r.error()));
      continue;
    }
    if (f.hunks->empty()) continue;
    // The hunks are read afresh, and a ticked one that can no longer be found becomes a conflict,
    // not a commit of different content.
    auto listing = git_ops::read_hunks(folder, *rel, git_ops::HunkSide::head, 0);
    if (!listing) return refused(std::move(listing.error().message));
    auto patch = git_ops::patch_of(*listing, *f.hunks);
    if (!patch)
      return std::unexpected(OpError::conflict(
          *rel + " changed since the dialog read it: that part of it is no longer there as it was. Open the dialog again."));
    const fs::path patch_file(index.string() + ".patch");
    if (auto w = paths::write_atomic(patch_file, *patch); !w) return refused(std::move(w.error().message));
    // --cached changes the index and not the working tree, --recount ignores the line counts in
    // hunk headers, and --unidiff-zero accepts hunks without context. The patch file is removed
    // before the result is examined, so a failed apply leaves none behind.
    auto applied = run30(folder, {"apply", "--cached", "--recount", "--unidiff-zero", "--", patch_file.string()}, env);
    std::error_code ec;
    fs::remove(patch_file, ec);
    if (!applied) return refused(std::move(applied.error().message));
    if (!applied->ok)
      return std::unexpected(OpError::conflict(*rel + " no longer takes those changes: " + trimmed(applied->text)));
  }
  std::vector<std::string> args = git::fallback_identity(folder);
  args.push_back("commit");
  const std::string message = trimmed(b.message);
  // commit_selection lets an empty message through only for an amend, where --no-edit keeps the
  // existing one.
  if (message.empty()) {
    args.push_back("--no-edit");
  } else {
    args.push_back("-m");
    args.push_back(message);
  }
  if (b.amend) args.push_back("--amend");
  if (b.signoff) args.push_back("--signoff");
  git::EnvPairs commit_env = env;
  // The refusal below looks for English phrases in git's output, so the locale is fixed.
  commit_env.emplace_back("LC_ALL", "C");
  auto made = run30(folder, args, commit_env);
  if (!made) return refused(std::move(made.error().message));
  if (!made->ok) {
    const std::string words = trimmed(made->text);
    if (words.find("nothing to commit") != std::string::npos || words.find("nothing added") != std::string::npos ||
        words.find("no changes added") != std::string::npos)
      return refused("Nothing to commit: the ticked changes are the same as HEAD.");
    return refused(words);
  }
  // This runs without GIT_INDEX_FILE, on the repository's own index. That index still holds the
  // old entries for the selected paths, which would otherwise show as staged changes undoing the
  // commit. Other staged paths stay as they are. From here on a refusal no longer means that no
  // commit was made.
  if (!refresh.empty()) {
    std::vector<std::string> reset{"reset", "-q", "HEAD", "--"};
    reset.insert(reset.end(), refresh.begin(), refresh.end());
    auto r = run30(folder, reset, {{"GIT_LITERAL_PATHSPECS", "1"}});
    if (!r) return refused(std::move(r.error().message));
    if (!r->ok) return refused("The commit was made, but the index could not be brought up to it: " + trimmed(r->text));
  }
  auto head = git::head_entry(folder);
  if (!head) return refused(std::move(head.error().message));
  return json::Value(json::Object{{"ok", true}, {"commit", json::to_value(*head)}});
}

}  // namespace

git::OpResult<json::Value> commit_selection(const fs::path& folder, const CommitFields& b) {
  const std::string state = git::operation_in_progress(folder);
  if (state != "clean")
    return refused("A commit made from a selection cannot be made while a repository is " + state +
                   ": finish or abort that first (it commits everything).");
  // An amend may come with no files: the index then equals HEAD, and only the message or sign-off
  // changes.
  if (b.files.empty() && !b.amend) return refused("Nothing is ticked: pick at least one file or change to commit.");
  if (b.files.size() > kMostSelectedFiles) return refused("Too many files in one commit from the dialog: commit in parts.");
  if (trimmed(b.message).empty() && !b.amend) return refused("the commit message is empty");
  const bool has_head = git::has_head(folder);
  if (b.amend && !has_head) return refused("cannot amend: this repository has no commits yet");
  std::vector<std::string> refresh;
  for (const auto& f : b.files) {
    auto rel = git::repo_relative_path(f.path);
    if (!rel) return refused(std::move(rel.error().message));
    // A file with an empty hunk list adds nothing to the commit, so its index entry is not reset.
    // Checking the paths here refuses a bad one before any temporary file exists.
    if (!f.hunks || !f.hunks->empty()) refresh.push_back(*rel);
  }
  sweep_temp_indexes(folder);
  const fs::path index = temp_index_path(folder);
  auto done = commit_in(folder, b, has_head, index, refresh);
  // Nothing returns between creating the name and this call, so refusals are cleaned up too.
  remove_temp_index(index);
  return done;
}

}  // namespace rez::git_review

REZ_JSON_RECORD(rez::git_review::SelFile);
REZ_JSON_RECORD(rez::git_review::CommitFields);
REZ_JSON_RECORD(rez::git_review::SelectionBody);
