/*
 * Runs git for the history operations and holds the checks and small parsers they share. Commands
 * that change a repository go through run_guarded, which holds that repository's mutex and retries
 * while another git has the index locked. The readers call git::output directly and take no mutex.
 * Failure has two levels: an error means that git could not be run to its end, while a git that
 * ran and said no comes back as an outcome with ok false, which finish turns into a refusal.
 */
#include "repo/git_ops/runner.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text/text.hpp"
#include "repo/git/ops.hpp"
#include "repo/git/queries.hpp"
#include "repo/git/status.hpp"

namespace rez::git_ops {

namespace fs = std::filesystem;

namespace {

// One mutex per repository, by canonical git folder; entries stay for the
// life of the process.
std::shared_ptr<std::mutex> repository_mutex(const fs::path& key) {
  static std::mutex table_mu;
  static std::map<fs::path, std::shared_ptr<std::mutex>> table;
  // This lock covers only the lookup in the table. The caller locks the returned mutex after it is
  // released, so a slow git in one repository does not hold up work in another.
  std::lock_guard<std::mutex> hold(table_mu);
  auto& slot = table[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// Canonical form makes a symlinked and a direct path to the same repository share one mutex. If
// the path cannot be resolved, for instance because it does not exist, the unresolved one serves
// as the key.
fs::path git_folder_of(const fs::path& folder) {
  fs::path dir = git::dot_git_path(folder).value_or(folder / ".git");
  std::error_code ec;
  fs::path canon = fs::canonical(dir, ec);
  return ec ? dir : canon;
}

// Both phrases have to be there: an index.lock error with another cause, such as a missing
// permission, would not pass by waiting and is returned at once.
bool lock_refusal(const RunOutcome& o) {
  return !o.ok && o.text.find("index.lock") != std::string::npos && o.text.find("File exists") != std::string::npos;
}

}  // namespace

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }
std::unexpected<OpError> refused(std::string m) { return std::unexpected(OpError::refused(std::move(m))); }
std::unexpected<OpError> conflict(std::string m) { return std::unexpected(OpError::conflict(std::move(m))); }

std::string index_lock_sentence(const fs::path& git_dir) {
  std::error_code ec;
  const auto when = fs::last_write_time(git_dir / "index.lock", ec);
  // If the lock vanished in the meantime its time cannot be read, and the sentence about a git at
  // work is used. An age of exactly 60 seconds still counts as recent.
  if (!ec) {
    const auto age = fs::file_time_type::clock::now() - when;
    if (age > std::chrono::seconds(60))
      return "A git process left .git/index.lock behind more than a minute ago. If no git is running in this "
             "repository, delete that file yourself; REZ never removes it.";
  }
  return "Another git process is writing this repository right now (.git/index.lock exists). Wait for it to finish "
         "and try again.";
}

Result<RunOutcome> run_guarded(const fs::path& folder, const std::vector<std::string>& args,
                               std::chrono::seconds limit, const git::EnvPairs& env) {
  const fs::path git_dir = git_folder_of(folder);
  const auto mu = repository_mutex(git_dir);
  // Held through all attempts and the pauses between them, so another guarded change of this
  // repository waits until this one is done. Calling run_guarded again from inside would deadlock.
  std::lock_guard<std::mutex> hold(*mu);
  RunOutcome last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto out = git::run(folder, args, std::chrono::duration_cast<std::chrono::milliseconds>(limit), env);
    // A git that did not start or ran past its limit is not tried again. The limit applies to each
    // attempt, not to the whole call.
    if (!out) return std::unexpected(std::move(out.error()));
    const git::GitText t = git::text_of(*out);
    last = RunOutcome{t.text, t.ok};
    if (!lock_refusal(last)) return last;
    // There is no pause after the third attempt, so the pauses add at most 500 ms.
    if (attempt < 3) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // Git's own text is replaced by the lock sentence, and it is returned as a failed outcome, so
  // callers treat it like any other refusal by git.
  return RunOutcome{index_lock_sentence(git_dir), false};
}

std::string operation_noun(std::string_view state) {
  if (state == "merging") return "merge";
  if (state == "rebasing") return "rebase";
  if (state == "reverting") return "revert";
  if (state == "cherry-picking") return "cherry-pick";
  return std::string(state);
}

OpResult<void> require_no_operation(const fs::path& folder) {
  const std::string state = git::operation_in_progress(folder);
  if (state == "clean") return {};
  return std::unexpected(OpError::conflict("A " + operation_noun(state) +
                                           " is in progress. Finish it (continue) or give it up (abort) first."));
}

OpResult<json::Value> finish(const RunOutcome& outcome) {
  if (!outcome.ok) return std::unexpected(OpError::refused(trimmed(outcome.text)));
  return json::Value(json::Object{{"ok", true}});
}

OpError run_failure(const Error& e) { return OpError::refused(e.message); }

// Git takes its own options only ahead of the subcommand, so the identity is put before args and
// not after them.
std::vector<std::string> with_identity(const fs::path& folder, std::vector<std::string> args) {
  std::vector<std::string> out = git::fallback_identity(folder);
  out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return out;
}

fs::path rebase_dir(const fs::path& folder) {
  return git::dot_git_path(folder).value_or(folder / ".git") / "rez-rebase";
}

void clear_rebase_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(rebase_dir(folder), ec);
}

Result<std::string> resolve_commit(const fs::path& folder, std::string_view rev) {
  auto value = git::check_value(rev);
  if (!value) return std::unexpected(std::move(value.error()));
  // The ^{commit} suffix follows an annotated tag to its commit and rejects a tree or blob. With
  // --verify and -q a bad name gives a failing exit and no message, so the sentence below is the
  // one the user sees.
  auto out = git::output(folder, {"rev-parse", "--verify", "-q", *value + "^{commit}"});
  if (!out) return std::unexpected(std::move(out.error()));
  const std::string id = trimmed(out->text);
  if (!out->ok || id.empty()) return fail("'" + *value + "' is not a branch, tag or commit of this repository");
  return id;
}

// An error means that git could not be run. A fresh repository whose branch has no commit yet is a
// success holding no value.
Result<std::optional<std::string>> head_commit(const fs::path& folder) {
  auto out = git::output(folder, {"rev-parse", "--verify", "-q", "HEAD"});
  if (!out) return std::unexpected(std::move(out.error()));
  const std::string id = trimmed(out->text);
  if (!out->ok || id.empty()) return std::optional<std::string>();
  return std::optional<std::string>(id);
}

// Callers cannot tell an empty range from a failed count, as both give 0. One leading plus is
// accepted, so "+12" gives 12, but any other character that is not a digit makes the whole result
// 0: "12a" is 0, not 12.
std::uint64_t count_commits(const fs::path& folder, const std::string& range) {
  auto out = git::output(folder, {"rev-list", "--count", range});
  if (!out || !out->ok) return 0;
  std::string_view t = text::trim(out->text);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

bool is_merge_commit(const fs::path& folder, const std::string& id) {
  auto out = git::output(folder, {"rev-list", "--parents", "-n", "1", id});
  if (!out || !out->ok) return false;
  // Git prints the commit followed by its parents: one word for a root commit, two for an ordinary
  // one, three or more for a merge. If git fails the answer is false.
  std::size_t words = 0;
  for (std::string_view rest = text::trim(out->text); !rest.empty();) {
    const auto sp = rest.find_first_of(" \t\n");
    ++words;
    if (sp == std::string_view::npos) break;
    rest = text::trim_start(rest.substr(sp));
  }
  return words > 2;
}

OpResult<std::vector<std::string>> commit_list(const fs::path& folder, const std::vector<std::string>& commits) {
  if (commits.empty()) return std::unexpected(OpError::refused("name at least one commit"));
  // The limit counts entries as sent, before repeats are dropped, so 51 copies of one hash are
  // refused.
  if (commits.size() > kMaxCommits)
    return std::unexpected(OpError::refused("at most " + std::to_string(kMaxCommits) + " commits at once"));
  std::vector<std::string> ids;
  for (const auto& entry : commits) {
    const std::string t = trimmed(entry);
    // The shape is checked before git is asked, so names such as HEAD or main are refused even
    // though resolve_commit would accept them.
    bool hex = t.size() >= 4 && t.size() <= 40;
    for (char c : t) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    if (!hex) return std::unexpected(OpError::refused("'" + t + "' is not a commit hash"));
    auto id = resolve_commit(folder, t);
    if (!id) return std::unexpected(OpError::refused(std::move(id.error().message)));
    // Comparison is by full id, so a short and a long form of one commit count as the same. The
    // first place in the order is kept.
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(std::move(*id));
  }
  return ids;
}

// Between single quotes the shell takes spaces and dollar signs literally, so /tmp/my repo becomes
// '/tmp/my repo'. A quote would end the quoting, and a line end would split the script line.
Result<std::string> script_quote(const fs::path& path) {
  const std::string p = path.string();
  if (p.find_first_of("'\n\r\\") != std::string::npos)
    return fail("the repository's path has a character a rebase script cannot carry");
  return "'" + p + "'";
}

Result<ResetMode> parse_reset_mode(std::string_view text) {
  if (text == "soft") return ResetMode::soft;
  if (text == "mixed") return ResetMode::mixed;
  if (text == "hard") return ResetMode::hard;
  return fail("a reset is soft, mixed or hard, not '" + std::string(text) + "'");
}

std::string_view reset_mode_name(ResetMode m) {
  switch (m) {
    case ResetMode::soft:
      return "soft";
    case ResetMode::hard:
      return "hard";
    // Mixed leaves the switch for the shared return, which gives the function a result on every
    // path.
    case ResetMode::mixed:
      break;
  }
  return "mixed";
}

std::string labelled_blocks(std::span<const std::pair<std::string_view, std::string_view>> items) {
  std::string out;
  for (const auto& [label, body] : items) {
    out.append(label);
    out.append(": ");
    out.append(body);
    out.append("\n\n");
  }
  return out;
}

std::optional<std::string> optional_text(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  std::string v = trimmed(*t);
  if (v.empty()) return std::nullopt;
  return v;
}

std::vector<std::string_view> lines_of(std::string_view t) { return git::output_lines(t); }

std::string pretty_arg() { return "--pretty=format:" + std::string(git::kLogFormat); }

// The text has to come from a log run with pretty_arg, since parse_log_record expects that layout.
// Author and whenRel are added only for a side list.
json::Array commit_entries(std::string_view log_text, EntryKeys keys) {
  json::Array out;
  for (std::string_view line : lines_of(log_text)) {
    auto c = git::parse_log_record(line);
    if (!c) continue;
    json::Object o{{"hash", c->hash}, {"short", c->short_hash}, {"subject", c->subject}};
    if (keys == EntryKeys::side) {
      o.push_back("author", c->author);
      o.push_back("whenRel", c->when_rel);
    }
    out.push_back(json::Value(std::move(o)));
  }
  return out;
}

}  // namespace rez::git_ops
