#pragma once
// The index of agent command-line sessions on this computer: Claude Code's
// transcripts (one `*.jsonl` per session, one folder level under its
// projects folder) and Codex's rollout files (under its sessions folder,
// `.jsonl` or `.jsonl.zst`), each summarised into one row. The joined
// listing is kept in memory for 10 s; nothing is written to disk.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::claude_sessions {

enum class TitleSource : std::uint8_t { Custom, Ai, FirstPrompt, Fallback };
const json::Words<TitleSource>& json_words(TitleSource);

// One session; its JSON keys in this order, absent optionals left out.
struct SessionSummary {
  std::string id;
  std::string agent;  // "claude", "codex" or "antigravity"
  std::string title;
  TitleSource title_source = TitleSource::Fallback;
  std::optional<std::string> cwd, git_branch, model, version;
  std::string file_path;
  std::optional<std::string> created_at, updated_at;
  std::int64_t modified_at = 0;  // Unix ms of the file's last write (0 before 1970)
  std::uint32_t human_turns = 0, assistant_turns = 0, tool_uses = 0;
  std::uint64_t total_tokens = 0;
  std::optional<double> cost_usd;
  std::optional<std::string> first_prompt, last_prompt, leaf_uuid;
  std::uint32_t subagent_count = 0;
  std::optional<bool> ended_cleanly;
  bool operator==(const SessionSummary&) const = default;
  static const json::Record<SessionSummary>& json_record();
};

// One folder searched: transcripts found there (before any cap) and the
// folders that could not be listed.
struct IndexRoot {
  std::string path;
  std::uint64_t files = 0, errors = 0;
  static const json::Record<IndexRoot>& json_record();
};

struct SessionIndex {
  std::vector<SessionSummary> rows;  // Claude Code's newest first, then Codex's newest first
  std::vector<IndexRoot> roots;
  std::uint64_t scanned = 0;  // files read for this answer
  std::uint64_t cached = 0;   // rows answered from memory or a cache file
  std::uint64_t ms = 0;       // how long the scan took (0 from memory)
};

inline constexpr std::size_t kMaxFiles = 2000;
inline constexpr std::int64_t kFreshMs = 10'000;
// A kept scan at least this old is made again to find an id it lacks.
inline constexpr std::int64_t kRelookMs = 1'000;

// REZ_CLAUDE_PROJECTS_DIR when set and not blank, else CLAUDE_CONFIG_DIR's
// `projects`, else ~/.claude/projects.
std::filesystem::path projects_dir();

// ---- the cache files -----------------------------------------------------------

// One cached summary with the time and size of the file it was made from.
struct CacheEntry {
  std::int64_t mtime_ms = 0;
  std::uint64_t size = 0;
  SessionSummary summary;
  static const json::Record<CacheEntry>& json_record();
};
// Session file path -> its entry.
using CacheIndex = std::map<std::string, CacheEntry>;

// Claude Code's `index.json`: REZ_CLAUDE_SESSIONS_CACHE when set and not
// blank, else `claude-sessions/index.json` in the folder that holds the
// agent hooks folder. Codex's and Antigravity's caches lie beside it.
std::filesystem::path cache_path();
// `name` beside cache_path().
std::filesystem::path cache_sibling(std::string_view name);
// The whole file as a map of entries; empty when anything is wrong with it
// (missing, not a regular file, not JSON, one entry of the wrong form).
CacheIndex load_index(const std::filesystem::path& path);
// Compact JSON written whole (0600; the folder made 0700 when missing);
// a failure is dropped: the next scan reads the files again.
void save_index(const std::filesystem::path& path, const CacheIndex& index);
// Writes bytes whole the same way; false on failure.
bool save_cache_bytes(const std::filesystem::path& path, std::string_view bytes);

// ---- Claude Code ------------------------------------------------------------

struct Said;
class SaidSink;

// The summary of one transcript; none when it cannot be opened. With
// `said`, the same reading also gives what the session said (said.hpp).
std::optional<SessionSummary> summarize_claude(const std::filesystem::path& transcript, Said* said = nullptr);
// Every `*.jsonl` regular file in the sub-folders of the projects folder,
// the 2000 newest summarised, newest first. With a cache file, a file whose
// time and size match its entry is not read again, and the cache is
// rewritten with exactly this scan's files. With `said`, what each file
// read said goes there.
SessionIndex scan_claude(const std::filesystem::path& projects_folder,
                         const std::optional<std::filesystem::path>& cache = std::nullopt,
                         SaidSink* said = nullptr);
// `.jsonl` files in `<stem>/subagents` beside the transcript.
std::uint32_t count_subagents(const std::filesystem::path& transcript);

// The person's prompt of one parsed transcript line: a "user" line not
// marked `isMeta`, whose `message.content` is a text or a list starting
// with a "text" element; none for hidden texts. Unchanged, not trimmed.
std::optional<std::string> user_prompt_text(const json::Value& line);
// Blank after leading white space, or starting with one of the markers the
// agent program puts into user lines itself ("<command-name>",
// "<system-reminder>", ...).
bool is_hidden_prompt(std::string_view text);
// The words of a text joined by single spaces.
std::string collapse_spaces(std::string_view text);

// ---- Codex -----------------------------------------------------------------

// The summary of one rollout file; none when it cannot be opened or yields
// no plain session id (1-64 ASCII letters, digits, '-' or '_').
std::optional<SessionSummary> summarize_codex(const std::filesystem::path& rollout);
// `rollout-*.jsonl` and `rollout-*.jsonl.zst` files down to five folder
// levels below the sessions folder (links skipped), the 2000 newest
// summarised; one row per session id (the newest file's). The cache as
// for scan_claude.
SessionIndex scan_codex(const std::filesystem::path& sessions_folder,
                        const std::optional<std::filesystem::path>& cache = std::nullopt);
// Not blank, not a hidden prompt, not one of Codex's own context blocks.
bool is_person_text(std::string_view text);

// ---- the shared listing ------------------------------------------------------

// Claude Code's sessions through its cache file; a scan made less than
// 10 s ago is answered again unless `force`. With `said`, what each
// transcript this call reads said goes there.
SessionIndex session_index(bool force = false, SaidSink* said = nullptr);
// Codex's then Antigravity's sessions, each through its cache file, kept
// apart from Claude Code's for 10 s the same way.
SessionIndex scan_sessions(bool force = false);
// The two joined, Claude Code's first. Never fails: missing folders list
// nothing.
SessionIndex list_sessions(bool force = false, SaidSink* said = nullptr);
// The row with that id: from the kept scans whatever their age, else from
// list_sessions(), else, when that answered a kept scan at least kRelookMs
// old, from a new scan (a session begun since then is found).
std::optional<SessionSummary> find_session(std::string_view id);
// A Codex or Antigravity row with that id, the same way.
std::optional<SessionSummary> find_other(std::string_view id);
// Forgets the kept listing (tests, and after a folder variable changes).
void forget_listing();

// ---- which project a folder belongs to --------------------------------------

struct ProjectRoot {
  std::string project_id;
  std::optional<std::string> worktree;  // the worktree folder's name
  std::string folder;
};
// For each project of the projects root: its own folder, its repository
// folder when elsewhere, and the folders of the repository's other git
// worktrees (with their folder names).
std::vector<ProjectRoot> project_roots(const std::filesystem::path& projects_root);

struct ProjectMatch {
  std::string project_id;
  std::optional<std::string> worktree;
  bool operator==(const ProjectMatch&) const = default;
};
// The entry whose folder holds `cwd` with the longest folder; the first
// of equal length wins; none when no folder holds it.
std::optional<ProjectMatch> project_for_cwd(std::string_view cwd, const std::vector<ProjectRoot>& roots);
// Whether `path` is `folder` or lies below it, both with '/' separators and
// trailing '/' ignored; an empty folder holds nothing.
bool folder_contains(std::string_view path, std::string_view folder);

json::Value to_value(const SessionSummary& row);

}  // namespace rez::claude_sessions
