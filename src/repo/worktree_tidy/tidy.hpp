#pragma once
// The worktree clean-up of a project's repository: what every git worktree
// is doing measured against the branch the project's own checkout is on
// (the base), which of them are finished, their removal one at a time or
// all finished ones at once, what one holds and how big its folder is, and
// who made each. Everything here runs git and reads the disk: call it off
// the I/O threads.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "repo/git/worktree.hpp"

namespace rez::worktree_tidy {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- the live context

// A recorded agent run of the project: the folder it ran in, who ran it as
// a createdBy text (empty when its agent does not resolve), its base and
// its task.
struct RecentRun {
  fs::path folder;
  std::string created_by;
  std::optional<std::string> base, task;
};

// A REZ terminal or agent seat and the folder it works in.
struct LivePlace {
  std::string label;  // "agent seat '<name>'", "a terminal"
  fs::path folder;
};
// A REZ project whose repository path is this folder.
struct ProjectFolder {
  std::string project;
  fs::path folder;
};
// An agent worker the project's agent mail knows.
struct AgentWorker {
  std::string name;
  fs::path folder;
  bool succeeded = false;
};
struct LiveContext {
  std::vector<ProjectFolder> projects;
  std::vector<LivePlace> live;
  std::vector<AgentWorker> workers;
};

// An orchestration job as a new worktree's requester sees it.
struct OrchJob {
  std::string node;
  std::optional<std::string> task;
};

// What the floors above know, given by app/control_plane; unset, nothing is
// live, no worker is known and no changelog is written.
struct Sources {
  std::function<std::vector<LivePlace>()> live_places;
  std::function<std::vector<AgentWorker>(const fs::path& root, std::string_view project)> workers;
  std::function<void(const fs::path& root, std::string_view project, std::string_view action, const json::Value& args)>
      changelog;
  // Prepares a new worktree for agents (the system's hook, its settings kept
  // out of commits); failures are the preparer's to ignore.
  std::function<void(const fs::path& folder)> prepare;
  // The workspace's worktrees.autoRemoveMerged; true when it cannot be read.
  std::function<bool(const fs::path& root)> auto_remove;
  // The project's recent recorded runs, newest first (see RecentRun).
  std::function<std::vector<struct RecentRun>(const fs::path& root, std::string_view project)> recent_runs;
  // The orchestration job an id names (its node and task), for the
  // requester of a new worktree.
  std::function<std::optional<OrchJob>(std::string_view id)> orch_job;
};
void set_sources(Sources sources);
const Sources& sources();

// The workspace's autoRemoveMerged (true without a source).
bool auto_remove_setting(const fs::path& root);
// The folders of every project of the root, the live places and the
// project's workers.
LiveContext live_context(const fs::path& root, std::string_view project);
// The live places afresh, into a context.
void refresh_live(LiveContext& cx);

// ---------------------------------------------------------------- small helpers

// The canonical form of a path; the path unchanged when it has none.
fs::path comparable_path(const fs::path& p);
// Whether `inner` lies at or below `outer`, by whole components, both made
// comparable first.
bool path_within(const fs::path& inner, const fs::path& outer);
// "1 file", "2 files".
std::string count_noun(std::uint64_t n, std::string_view one, std::string_view many);
// The first line of a message, trimmed, cut after 160 characters with "…".
std::string first_line(std::string_view message);
inline std::string first_line(const Error& e) { return first_line(e.message); }
// The paths asked about, each without its trailing '/': one entry for "a/"
// and "a".
std::set<std::string> path_keys(const std::vector<std::string>& paths);

// ---------------------------------------------------------------- states

enum class State : std::uint8_t {
  main, working, unknown, changes, merged, merged_squash, ready, stale, in_progress, fresh, missing
};
inline constexpr std::size_t kStateCount = 11;
std::string_view state_name(State s);
std::string_view state_word(State s);

// The facts read of one worktree.
struct WorktreeRow {
  std::optional<std::int64_t> last_commit;
  std::string path;
  std::optional<std::string> branch;
  std::optional<std::string> owned_by_project;
  std::optional<std::string> git_error;
  std::optional<std::string> squash_match;
  std::optional<std::string> live;
  std::uint64_t dirty = 0;
  std::uint32_t ahead = 0;
  bool is_main = false;
  bool folder_exists = false;
  bool own_commits = false;
  bool all_merged = false;
  bool ready = false;
};

// The state of a row at `now` (Unix seconds): the first rule that applies.
State state_of(const WorktreeRow& row, std::int64_t now);

struct Verdict {
  bool remove = false;
  std::string why;
};
Verdict cleanup_verdict(const WorktreeRow& row, std::string_view base);

// ---------------------------------------------------------------- reading

// One local branch's tip and its commits ahead of the base.
struct BranchTip {
  std::string tip;
  std::uint32_t ahead = 0;
};
using BranchMap = std::map<std::string, BranchTip>;

// The base: the branch of the repository's own checkout; a detached HEAD is
// "the project's checkout (<repository>) is on a detached HEAD, so there is
// no base branch to say what is merged; check out a branch there".
Result<std::string> base_branch(const fs::path& repo);
// `git -C <folder> <args>` (20 s): the trimmed text of a git that exited 0,
// else git's trimmed words or the launcher's sentence.
Result<std::string> git_text(const fs::path& folder, const std::vector<std::string>& args);
// Every local branch's tip and ahead count in one for-each-ref; none when
// git fails or a line does not read.
std::optional<BranchMap> branch_map(const fs::path& repo, std::string_view base);
// One worktree's facts (index 0 is the main checkout).
WorktreeRow read_row(const fs::path& repo, std::string_view base, const git::Worktree& entry, std::size_t index,
                     const LiveContext& cx, const BranchMap* branches);

// The sentence that says why a branch `count` commits ahead needs no merge:
// with the base commit that carries the same patch, "its <n commits> are
// <short id "subject"> in <base> (the same patch), and merging it changes
// nothing" (the ref itself when git cannot name it); without, "merging its
// <n commits> into <base> changes nothing: <base> already holds all of it".
std::string already_merged_note(const fs::path& repo, std::uint32_t count, std::string_view base,
                                const std::optional<std::string>& ref);

struct Reading {
  std::string base;
  std::vector<WorktreeRow> rows;
};
// The base and every worktree's row, in git's order; eight read at a time.
Result<Reading> read_rows(const fs::path& repo, const LiveContext& cx);
// Drops the remembered readings of one worktree.
void forget_reading(const fs::path& repo, std::string_view path);

// ---------------------------------------------------------------- origins

// The provenance catalogue `<projects root>/.rez-catalog/worktrees.jsonl`:
// one record per worktree REZ made, appended, never rewritten.
struct Provenance {
  std::string path;
  std::optional<std::string> project, branch, base;
  std::int64_t created_at = 0;
  std::string created_by;
  std::optional<std::string> task, purpose;
  static const json::Record<Provenance>& json_record();
};
fs::path catalog_path(const fs::path& root);
Status append_provenance(const fs::path& root, const Provenance& record);
// The newest record of each folder (keyed by its path text without trailing
// '/'); lines that are not records are skipped; a missing file reads empty.
std::map<std::string, Provenance> read_catalog(const fs::path& root);

struct WorktreeOrigin {
  std::string created_by, label, source, source_label;
  std::optional<std::int64_t> created_at;
  std::optional<std::string> base, task, purpose;
  static const json::Record<WorktreeOrigin>& json_record();
};
WorktreeOrigin origin_of(std::string_view created_by, std::string_view source, std::string_view source_label);
// From the catalogue, a worker that ran in it, or a branch agent/<name>.
std::optional<WorktreeOrigin> origin_recorded(const std::string& path, const std::optional<std::string>& branch,
                                              const std::map<std::string, Provenance>& catalog,
                                              const std::vector<AgentWorker>& workers);
// The newest run (runs newest first) that ran at or below the worktree,
// when its agent resolves: source "work-record" with the run's base and task.
std::optional<WorktreeOrigin> origin_from_runs(const std::string& path, const std::vector<RecentRun>& runs);
// Who asked for a new worktree, as the catalogue records it: an id longer
// than 3 characters that begins "orc-" and names a known orchestration job
// is "orch:<its node>" with the job's task; any other id is "seat:<id>"
// with the task given.
struct Requester {
  std::string by;
  std::optional<std::string> purpose, task;
};
Requester requester(std::string_view id, const std::optional<std::string>& task,
                    const std::optional<std::string>& purpose,
                    const std::function<std::optional<OrchJob>(std::string_view id)>& find_job);
// The createdBy text of a caller's kind text and seat name.
std::string created_by(const std::optional<std::string>& kind, const std::optional<std::string>& seat);

// "seat:<seat>" for an acting agent, "agent:mcp" for the client "mcp", the
// client's own "agent:<x>" name, else "person" — or "agent:cli" for the
// terminal credential: a program the service started is a tool, never the
// person.
std::string owner_label(std::string_view client, const std::optional<std::string>& seat, bool terminal = false);
// The first line of a task or purpose text (after a leading "Goal:"),
// trimmed, at most 160 characters and "…"; none for an empty text.
std::optional<std::string> purpose_line(std::string_view text);
// `<base>/.worktrees/<project>`, made, with an ignore file of its own that
// keeps the whole folder out of a repository holding it. A project id that
// could leave the folder is refused.
Result<fs::path> worktrees_folder(const fs::path& base, std::string_view project);

// ---------------------------------------------------------------- answers

struct StateRow {
  std::string path;
  std::optional<std::string> branch;
  bool is_main = false;
  std::string state, word;
  std::uint32_t ahead = 0;
  std::uint64_t dirty = 0;
  std::optional<std::int64_t> last_commit;
  std::optional<std::string> live;
  bool removable = false;
  std::string why;
  std::optional<WorktreeOrigin> origin;
  static const json::Record<StateRow>& json_record();
};
// Origins of the linked rows: the catalogue, a worker or the branch first;
// then, for the rows left, the recent runs read once (never when none is left).
void fill_origins(std::vector<StateRow>& rows, const std::map<std::string, Provenance>& catalog,
                  const std::vector<AgentWorker>& workers, const std::function<std::vector<RecentRun>()>& runs);
// The project's recent runs from the source; none without one.
std::vector<RecentRun> recent_runs(const fs::path& root, std::string_view project);
std::vector<StateRow> to_state_rows(const std::vector<WorktreeRow>& rows, std::string_view base, std::int64_t now);
// Linked rows only, keys in state order.
json::Object count_states(const std::vector<WorktreeRow>& rows, std::int64_t now);
// The whole states answer {base, autoRemove, rows, counts}.
Result<json::Value> states(const fs::path& root, std::string_view project, const fs::path& repo,
                                        bool auto_remove);

struct PlanEntry {
  std::string path;
  std::optional<std::string> branch;
  std::string state, why;
  static const json::Record<PlanEntry>& json_record();
};
struct Removed {
  std::string path;
  std::optional<std::string> branch;
  bool branch_deleted = false;
  std::optional<std::string> note;
  static const json::Record<Removed>& json_record();
};
struct FailedEntry {
  std::string path, why;
  static const json::Record<FailedEntry>& json_record();
};
struct Plan {
  std::string base;
  std::vector<PlanEntry> remove, keep;
};
Plan plan(const Reading& reading, std::int64_t now);
// The dry run, with the ignored-files clause on each remove entry.
Result<json::Value> prune_dry_run(const fs::path& repo, const LiveContext& cx, std::int64_t now);
// The confirmed run over the requested paths; under the removal lock.
Result<json::Value> prune_confirmed(const fs::path& root, std::string_view project, const fs::path& repo,
                                                 LiveContext cx, const std::vector<std::string>& paths,
                                                 std::int64_t now);
// How many entries git lists as ignored in the folder; none when git fails.
std::optional<std::uint64_t> ignored_file_count(const fs::path& folder);

// Whether a program other than this service has the folder (or something
// below it) as its working folder or open; the Linux form of a folder
// Windows would refuse to move.
Result<bool> held_by_program(const fs::path& folder);

// What deleting a worktree loses, in words.
std::string lost_text(const std::optional<git::WorktreeStat>& stat, const std::optional<std::string>& branch,
                      std::string_view base, bool branch_goes);
// What a worktree holds that the repository's branch does not, in words.
std::string stat_summary(const git::WorktreeStat& stat);

// A refused request about one worktree: its kind, status and JSON.
struct Refusal {
  std::string refused, error;
  bool force_helps = false;
  std::string path;
  std::optional<std::string> branch;
  std::optional<git::WorktreeStat> stat;
  std::optional<std::string> summary;
  std::uint16_t status = 409;
  static const json::Record<Refusal>& json_record();
};
Refusal refusal(std::string_view kind, std::string sentence, std::string_view path);

struct DeleteOptions {
  bool force = false;
  bool delete_branch = false;
};
Result<json::Value, Refusal> delete_worktree(const fs::path& root, std::string_view project, const fs::path& repo,
                                             std::string_view path, DeleteOptions options);
Result<json::Value, Refusal> stat_answer(const fs::path& root, std::string_view project, const fs::path& repo,
                                         std::string_view path, bool delete_branch, std::int64_t now);

inline constexpr std::uint64_t kSizeMaxFiles = 200000;
inline constexpr std::uint64_t kSizeMaxMs = 3000;
struct SizeLimits {
  std::uint64_t max_files = kSizeMaxFiles;
  std::uint64_t max_ms = kSizeMaxMs;
};
Result<json::Value, Refusal> size(const fs::path& repo, std::string_view path, SizeLimits limits = {});

}  // namespace rez::worktree_tidy
