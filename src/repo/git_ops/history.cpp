/*
 * Answers the read-only questions about a repository's past by running git and reshaping its
 * output: the filtered log, the branches lately checked out, and the comparison of two commits or
 * of a commit with the working tree. The log goes from query to argument list to parsed entries,
 * and then either to JSON values or straight to JSON text. Most failures come back as git's own
 * words, while some secondary facts are simply left empty. Values from the request are checked or
 * attached to an option before git sees them.
 */
#include "repo/git_ops/history.hpp"

#include <algorithm>
#include <map>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "repo/fs_git/commit.hpp"
#include "repo/git/ops.hpp"
#include "repo/git/refs.hpp"
#include "repo/git/run.hpp"
#include "repo/git_ops/runner.hpp"

namespace rez::git_ops {

namespace fs = std::filesystem;

namespace {

// An absent value takes the default and anything else is forced into 1 to most. With 50 and 200:
// absent gives 50, 0 gives 1, 500 gives 200.
std::uint64_t clamp_limit(std::optional<std::uint64_t> v, std::uint64_t none, std::uint64_t most) {
  return std::clamp<std::uint64_t>(v.value_or(none), 1, most);
}

}  // namespace

// Order matters in the list: options first, then the revision, then "--" and the path. Bad filter
// values fail here, before the log is run.
Result<std::vector<std::string>> history_args(const fs::path& folder, const GitHistoryQuery& q) {
  std::vector<std::string> args{"log", pretty_arg()};
  args.push_back("-" + std::to_string(clamp_limit(q.limit, 50, 200)));
  args.push_back("--skip=" + std::to_string(q.skip.value_or(0)));
  const auto author = optional_text(q.author), since = optional_text(q.since), until = optional_text(q.until),
             grep = optional_text(q.text), branch = optional_text(q.branch), path = optional_text(q.path);
  // merges is compared as given; only the empty text has no effect.
  const std::optional<std::string> merges = q.merges && !q.merges->empty() ? q.merges : std::nullopt;
  if (author) {
    std::string who = *author;
    // "me" stands for the repository's configured email. If none is set or git cannot say, the
    // word itself stays as the author pattern.
    if (who == "me") {
      auto email = git::output(folder, {"config", "user.email"});
      if (email && email->ok && !trimmed(email->text).empty()) who = trimmed(email->text);
    }
    args.push_back("--author=" + who);
  }
  for (const auto& [name, value] : {std::pair{"since", since}, std::pair{"until", until}}) {
    if (!value) continue;
    // 64 characters pass and 65 are refused; the date's form is left for git to judge.
    if (value->size() > 64) return fail(std::string("the ") + name + " date is too long");
    args.push_back(std::string("--") + name + "=" + *value);
  }
  if (grep) {
    args.push_back("--grep=" + *grep);
    // The text is taken literally unless regex is set. In git these switches and -i govern the
    // whole log command, so beside a text filter they also affect how the author is matched.
    args.push_back(q.regex ? "-E" : "-F");
    if (!q.matchCase) args.push_back("-i");
  }
  if (merges) {
    if (*merges == "only")
      args.push_back("--merges");
    else if (*merges == "no")
      args.push_back("--no-merges");
    else
      return fail("merges is only|no, not '" + *merges + "'");
  }
  if (q.firstParent) args.push_back("--first-parent");
  // A named branch wins over all. It stands as a bare argument, where a leading dash would read as
  // an option, so it goes through check_value first; '-x' is refused there.
  if (branch) {
    auto b = git::check_value(*branch);
    if (!b) return std::unexpected(std::move(b.error()));
    args.push_back(*b);
  } else if (q.all) {
    args.push_back("--all");
  }
  if (path) {
    auto rel = git::repo_relative_path(*path);
    if (!rel) return std::unexpected(std::move(rel.error()));
    // Following a file through renames is asked for only when none of these five filters is set;
    // merges, firstParent and all do not switch it off.
    if (!author && !since && !until && !grep && !branch) args.push_back("--follow");
    // Everything after "--" is a path, so a file named like a branch is not mistaken for one.
    args.push_back("--");
    args.push_back(*rel);
  }
  return args;
}

namespace {

// The log's records; none for a repository without commits.
Result<std::vector<git::CommitEntry>> history_entries(const fs::path& folder, const GitHistoryQuery& q) {
  auto args = history_args(folder, q);
  if (!args) return std::unexpected(std::move(args.error()));
  auto out = git::output(folder, *args);
  if (!out) return std::unexpected(std::move(out.error()));
  std::vector<git::CommitEntry> commits;
  if (!out->ok) {
    // Git exits with an error on a branch without commits. That is an empty history to the caller,
    // so it is told apart by git's wording; other failures are passed on.
    if (out->text.find("does not have any commits") != std::string::npos) return commits;
    return fail(trimmed(out->text));
  }
  for (std::string_view line : lines_of(out->text))
    if (auto c = git::parse_log_record(line)) commits.push_back(std::move(*c));
  return commits;
}

void write_texts(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    json::quote_to(out, list[i]);
  }
  out.push_back(']');
}

// Builds the object by hand, each key literal carrying its own comma or brace. A field added to
// CommitEntry's record does not appear here by itself; it has to be written in, with its text
// passed through quote_to.
void write_commit(std::string& out, const git::CommitEntry& c) {
  const std::pair<const char*, const std::string*> before[] = {{"{\"hash\":", &c.hash}, {",\"short\":", &c.short_hash}};
  for (const auto& [key, v] : before) {
    out.append(key);
    json::quote_to(out, *v);
  }
  out.append(",\"parents\":");
  write_texts(out, c.parents);
  const std::pair<const char*, const std::string*> after[] = {{",\"author\":", &c.author},
                                                              {",\"email\":", &c.email},
                                                              {",\"when\":", &c.when},
                                                              {",\"whenRel\":", &c.when_rel},
                                                              {",\"subject\":", &c.subject}};
  for (const auto& [key, v] : after) {
    out.append(key);
    json::quote_to(out, *v);
  }
  out.append(",\"refs\":");
  write_texts(out, c.refs);
  out.push_back('}');
}

}  // namespace

Result<json::Array> history(const fs::path& folder, const GitHistoryQuery& q) {
  auto entries = history_entries(folder, q);
  if (!entries) return std::unexpected(std::move(entries.error()));
  json::Array commits;
  for (const auto& c : *entries) commits.push_back(json::to_value(c));
  return commits;
}

// Writes the entries directly as text instead of building a value for each commit first. The
// result is the whole {"commits":[...]} object, where history() gives only the array; no entries
// gives {"commits":[]}.
Result<std::string> history_text(const fs::path& folder, const GitHistoryQuery& q) {
  auto entries = history_entries(folder, q);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::string out = "{\"commits\":[";
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if (i) out.push_back(',');
    write_commit(out, (*entries)[i]);
  }
  out.append("]}");
  return out;
}

// Reads HEAD's reflog from newest to oldest and collects the branches it moved between. On main,
// with "from work to main" above "from fix to work", main is skipped as current and the answer is
// work, fix.
Result<std::vector<std::string>> recent_branches(const fs::path& folder, std::optional<std::uint64_t> limit) {
  const std::uint64_t most = clamp_limit(limit, 5, 20);
  auto locals = git::output(folder, {"for-each-ref", "--format=%(refname:short)", "refs/heads/"});
  if (!locals) return std::unexpected(std::move(locals.error()));
  std::vector<std::string> existing;
  if (locals->ok)
    for (std::string_view l : lines_of(locals->text))
      if (!text::trim(l).empty()) existing.emplace_back(text::trim(l));
  // Stays empty when HEAD is detached or git cannot tell; then no branch is left out as the
  // current one.
  std::string current;
  if (auto cur = git::output(folder, {"branch", "--show-current"}); cur && cur->ok) current = trimmed(cur->text);
  auto reflog = git::output(folder, {"reflog", "show", "--format=%gs", "-n", "1000", "HEAD", "--"});
  if (!reflog) return std::unexpected(std::move(reflog.error()));
  std::vector<std::string> names;
  if (!reflog->ok) {
    // A repository without commits has no reflog yet: nothing recent.
    if (reflog->text.find("does not have any commits") != std::string::npos ||
        reflog->text.find("unknown revision") != std::string::npos)
      return names;
    return fail(trimmed(reflog->text));
  }
  auto offer = [&](std::string_view name) {
    const std::string n = trimmed(name);
    if (n.empty() || n == current || names.size() >= most) return;
    // Drops names that are no longer local branches, which also removes the commit ids and tags a
    // detached checkout leaves in the reflog.
    if (std::find(existing.begin(), existing.end(), n) == existing.end()) return;
    if (std::find(names.begin(), names.end(), n) != names.end()) return;
    names.push_back(n);
  };
  constexpr std::string_view kMove = "checkout: moving from ";
  for (std::string_view line : lines_of(reflog->text)) {
    if (names.size() >= most) break;
    if (!line.starts_with(kMove)) continue;
    std::string_view rest = line.substr(kMove.size());
    const auto to = rest.find(" to ");
    if (to == std::string_view::npos) continue;
    // The destination is offered first because it was in use later than the branch that was left.
    // Branch names cannot hold spaces, so the first " to " is the divider.
    offer(rest.substr(to + 4));
    offer(rest.substr(0, to));
  }
  return names;
}

namespace {

json::Value side_of(const std::string& rev, const std::string& hash) {
  return json::Value(json::Object{{"rev", rev}, {"hash", hash}});
}

// The first letter of each path's change from `diff -z --name-status`.
std::map<std::string, std::string> status_letters(std::string_view z) {
  // Splits at NUL bytes, then reads status and path fields in turn. "M", "c" maps c to M, while
  // "R100", "a", "b" maps b to R: the score is dropped and the new path is the key, so that
  // compare() can look up the path numstat reports.
  std::map<std::string, std::string> out;
  std::vector<std::string_view> f;
  for (std::size_t at = 0; at < z.size();) {
    const auto nul = z.find('\0', at);
    f.push_back(z.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  for (std::size_t i = 0; i < f.size();) {
    const std::string_view st = f[i];
    if (st.empty()) {
      ++i;
      continue;
    }
    // Renames and copies carry two paths, so three fields are consumed; taking two would make the
    // new path be read as the next status.
    if ((st[0] == 'R' || st[0] == 'C') && i + 2 < f.size()) {
      out[std::string(f[i + 2])] = std::string(1, st[0]);
      i += 3;
    } else if (i + 1 < f.size()) {
      out[std::string(f[i + 1])] = std::string(1, st[0]);
      i += 2;
    } else {
      break;
    }
  }
  return out;
}

// At most 30 rows. A failing log gives an empty array, so the comparison still answers without
// them.
json::Array range_rows(const fs::path& folder, const std::string& range) {
  auto out = git::output(folder, {"log", pretty_arg(), "-30", range});
  if (!out || !out->ok) return {};
  return commit_entries(out->text, EntryKeys::side);
}

}  // namespace

// Compares the two trees directly, not from their merge base, which is only reported. The word
// "worktree" as head is tested before any ref is resolved and means the files on disk.
Result<json::Value> compare(const fs::path& folder, const std::string& base, const std::string& head) {
  auto base_id = resolve_commit(folder, base);
  if (!base_id) return std::unexpected(std::move(base_id.error()));
  const bool worktree = head == "worktree";
  std::string head_id = "worktree";
  json::Value merge_base;
  // The number of ids picks what git compares: one sets the commit against the working tree, two
  // set commit against commit.
  std::vector<std::string> ids{*base_id};
  if (!worktree) {
    auto h = resolve_commit(folder, head);
    if (!h) return std::unexpected(std::move(h.error()));
    head_id = *h;
    ids.push_back(head_id);
    auto mb = git::output(folder, {"merge-base", *base_id, head_id});
    // Left unset when the histories share no commit; that does not fail the comparison.
    if (mb && mb->ok && !trimmed(mb->text).empty()) merge_base = json::Value(trimmed(mb->text));
  }
  auto diff_of = [&](std::string_view form) -> Result<std::string> {
    // Both forms run with the same ids and the same rename detection, because the rows of one are
    // joined to the letters of the other by path.
    std::vector<std::string> args{"diff", "-z", std::string(form), "-M"};
    args.insert(args.end(), ids.begin(), ids.end());
    auto out = git::output_with(folder, args, git::kQueryLimit);
    if (!out) return std::unexpected(std::move(out.error()));
    if (!out->ok) return fail(trimmed(out->text));
    return std::move(out->text);
  };
  auto numstat = diff_of("--numstat");
  if (!numstat) return std::unexpected(std::move(numstat.error()));
  auto names = diff_of("--name-status");
  if (!names) return std::unexpected(std::move(names.error()));
  const auto letters = status_letters(*names);
  const auto entries = fs_git::read_numstat(*numstat);
  json::Array files;
  for (std::size_t i = 0; i < entries.size() && i < kCompareFiles; ++i) {
    const auto& e = entries[i];
    json::Object o{{"path", e.path}};
    if (e.orig_path) o.push_back("origPath", *e.orig_path);
    o.push_back("adds", e.adds.value_or(0));
    // Counts that numstat does not give, as for a binary file, are sent as 0; the binary flag
    // tells them from a file with no changed lines.
    o.push_back("dels", e.dels.value_or(0));
    o.push_back("binary", e.binary);
    auto l = letters.find(e.path);
    // A path without a letter is shown as modified. The files on disk can change between the two
    // runs, so the lists need not agree.
    o.push_back("status", l == letters.end() ? std::string("M") : l->second);
    files.push_back(json::Value(std::move(o)));
  }
  json::Object out;
  out.push_back("base", side_of(base, *base_id));
  out.push_back("head", side_of(head, head_id));
  out.push_back("mergeBase", std::move(merge_base));
  if (worktree) {
    // Uncommitted work has no commits of its own to count. The keys are still sent, so the answer
    // has the same shape in both cases.
    out.push_back("headOnly", 0);
    out.push_back("baseOnly", 0);
    out.push_back("headCommits", json::Array{});
    out.push_back("baseCommits", json::Array{});
  } else {
    // base..head is what head reaches and base does not. With two commits only on head and one
    // only on base, forward covers two and back one.
    const std::string forward = *base_id + ".." + head_id, back = head_id + ".." + *base_id;
    out.push_back("headOnly", count_commits(folder, forward));
    out.push_back("baseOnly", count_commits(folder, back));
    out.push_back("headCommits", range_rows(folder, forward));
    out.push_back("baseCommits", range_rows(folder, back));
  }
  out.push_back("files", std::move(files));
  // Tested against all the entries, not the rows sent, so exactly kCompareFiles entries is not
  // truncated and one more is.
  out.push_back("truncated", entries.size() > kCompareFiles);
  return json::Value(std::move(out));
}

}  // namespace rez::git_ops
