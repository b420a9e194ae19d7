#pragma once
// What every git operation of a project's history shares: the one runner
// through which every command that changes a repository or reaches a
// remote goes (one at a time per repository, waiting out another git's
// index lock for a moment and never removing it), the refusal while an
// operation is unfinished, commit resolution, and the small readers the
// operations build on.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "repo/git/run.hpp"

namespace rez::git_ops {

using git::OpError;
template <class T>
using OpResult = git::OpResult<T>;

// A git that started and ended within its limit: standard output when it
// succeeded; when it failed, its error output when that is not blank, else
// its standard output.
struct RunOutcome {
  std::string text;
  bool ok = false;
};

inline constexpr std::chrono::seconds kLocalLimit{30};
inline constexpr std::chrono::seconds kRemoteLimit{120};

// git -C <folder> <args> with the pairs, under the repository's own mutex
// (its canonical git folder's), so two changes of one repository never
// overlap. A git refused by another git's index lock is tried three times,
// 250 ms apart; then the lock's age picks the sentence (recent: another git
// is writing; older than a minute: one was left behind). The lock file is
// never touched. A git that cannot start or passes the limit is the
// runner's failure sentence.
Result<RunOutcome> run_guarded(const std::filesystem::path& folder, const std::vector<std::string>& args,
                               std::chrono::seconds limit, const git::EnvPairs& env = {});
// The sentence of a lock that outlived the retries, by its age.
std::string index_lock_sentence(const std::filesystem::path& git_dir);

// 409 "A <merge|rebase|revert|cherry-pick> is in progress. Finish it
// (continue) or give it up (abort) first." unless the repository is clean.
OpResult<void> require_no_operation(const std::filesystem::path& folder);
// The noun of an operation state ("merging" → "merge"); another word as it is.
std::string operation_noun(std::string_view state);
// {"ok": true} for a git that succeeded, else 400 with its trimmed words.
OpResult<json::Value> finish(const RunOutcome& outcome);
// Trimmed text, and the two refusals as the failure of an OpResult.
std::string trimmed(std::string_view s);
std::unexpected<OpError> refused(std::string sentence);
std::unexpected<OpError> conflict(std::string sentence);

// A run failure (git missing, past its limit) as the 400 it is answered with.
OpError run_failure(const Error& e);

// A command that makes commits, with the fallback identity in front when
// the repository and the user's configuration lack one (git hands it on to
// the git commands it starts itself, a rebase's exec lines among them).
std::vector<std::string> with_identity(const std::filesystem::path& folder, std::vector<std::string> args);

// The interactive rebase's work folder: rez-rebase in the checkout's own
// git folder (a linked worktree has its own).
std::filesystem::path rebase_dir(const std::filesystem::path& folder);
// Removes that folder and what it holds; a failure (none there) is ignored.
void clear_rebase_folder(const std::filesystem::path& folder);

// A branch, tag or commit as its full commit id: "that value is empty",
// "'<v>' looks like a flag, not a value — refused", "'<v>' is not a branch,
// tag or commit of this repository".
Result<std::string> resolve_commit(const std::filesystem::path& folder, std::string_view rev);
// HEAD's commit id; none without a commit.
Result<std::optional<std::string>> head_commit(const std::filesystem::path& folder);
// rev-list --count of a range; 0 when git fails or says no number.
std::uint64_t count_commits(const std::filesystem::path& folder, const std::string& range);
// More than one parent.
bool is_merge_commit(const std::filesystem::path& folder, const std::string& id);

// The commits of a cherry-pick or revert: 1 to 50 entries as sent, each 4
// to 40 hex digits naming a commit; full ids in order, each once.
inline constexpr std::size_t kMaxCommits = 50;
OpResult<std::vector<std::string>> commit_list(const std::filesystem::path& folder,
                                               const std::vector<std::string>& commits);

// A path as git's shell reads it in a rebase script: between single
// quotes. A path holding a quote, a line end or a backslash is refused with
// "the repository's path has a character a rebase script cannot carry"
// (on Linux a backslash is a byte of a name, never a separator to turn).
Result<std::string> script_quote(const std::filesystem::path& path);

enum class ResetMode : std::uint8_t { soft, mixed, hard };
// Exactly "soft", "mixed" or "hard": "a reset is soft, mixed or hard, not
// '<text>'".
Result<ResetMode> parse_reset_mode(std::string_view text);
std::string_view reset_mode_name(ResetMode m);

// Each (label, text) as "<label>: <text>\n\n", in order.
std::string labelled_blocks(std::span<const std::pair<std::string_view, std::string_view>> items);

// Trimmed; none when absent or blank.
std::optional<std::string> optional_text(const std::optional<std::string>& text);

// The lines of a text: each ends at "\n" (a "\r" before it goes too); a
// last line without one counts, an empty text has none.
std::vector<std::string_view> lines_of(std::string_view text);

// The log record format: %H %h %P %an %ae %aI %ar %s %D joined by 0x1F.
std::string pretty_arg();

// Log output as entries of one of the operations' lists: the commits of a
// comparison side and of a force-push preview (hash, short, subject,
// author, whenRel) or of a reset preview (hash, short, subject). Lines that
// are no record are passed over.
enum class EntryKeys : std::uint8_t { side, reset };
json::Array commit_entries(std::string_view log_text, EntryKeys keys);

}  // namespace rez::git_ops
