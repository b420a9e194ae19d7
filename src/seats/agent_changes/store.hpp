#pragma once
// The agent change store: every file change an agent makes in a project,
// one line of an append-only day log under <project>/.rez/history/changes,
// numbered within its session, its patch text stored once by its SHA-256.
// A session's index (sessions/<safe id>.idx) keeps the keys already
// recorded, so a recorder may replay a session from its start.
//
// Writers are the recorders (hook, transcripts, shell-call snapshots);
// every operation blocks on files and runs off the runtime's threads.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seats/agent_changes/change.hpp"
#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::agent_changes {

inline constexpr std::size_t kLineCap = 16384;
inline constexpr std::size_t kPatchCap = 262144;
inline constexpr std::size_t kBinaryScan = 8192;
inline constexpr std::size_t kCachedSessions = 32;
inline constexpr std::size_t kCachedKeys = 200000;

struct ChangeInput {
  std::string session, cli, agent, tool, path, key;
  std::optional<std::string> model, seat, tool_use_id, prompt_id, worktree, from, before_hash, after_hash, cwd;
  std::optional<std::string> content;
  std::optional<OrchRef> orch;
  std::optional<std::uint32_t> turn;
  std::int64_t ts_ms = 0;
  std::uint32_t adds = 0, dels = 0;
  bool outside = false, coarse = false;
  ChangeOp op = ChangeOp::Edit;
  std::optional<PatchState> patch_state;
  ChangeSource source = ChangeSource::Direct;
  // The command-line form of an input (rezdev agent-changes append).
  static const json::Record<ChangeInput>& json_record();
};

ChangeInput new_input(std::string cli, std::string agent, std::string session, std::string tool, std::string path,
                      ChangeOp op, ChangeSource source, std::int64_t ts_ms, std::string key);

// A change text (a unified diff) cleared of credential-shaped values and the
// vault's known values: the whole text, then each line again on its own, a
// diff line without its marker (" ", "+", "-", which is kept). The lines stay
// as they were.
std::string redact_change_text(std::string_view text);
// A file whose changes are not kept as patches (credentials and secrets),
// with either separator.
bool is_secret_path(std::string_view path);

std::filesystem::path store_root(const std::filesystem::path& project);
std::filesystem::path index_path(const std::filesystem::path& store, std::string_view session);
std::optional<std::int64_t> index_modified_ms(const std::filesystem::path& store, std::string_view session);
std::optional<std::filesystem::path> blob_path(const std::filesystem::path& store, std::string_view hash);
// Holds back every append of this process while it is held: a retention
// sweep holds it from reading the day logs to its last removal, so a patch
// an append is about to name again is never removed under it.
std::unique_lock<std::mutex> hold_appends();
// The days of the store, "YYYY/MM/DD", from its year and month folders and
// their day logs (files, never links, named by day_of_log).
std::vector<std::string> list_days(const std::filesystem::path& store);
// The day a day log's name holds: exactly two ASCII digits and ".jsonl".
std::optional<std::string> day_of_log(std::string_view name);

// The written event; none when the key is already recorded in the session.
Result<std::optional<AgentChange>> append_event(const std::filesystem::path& store, ChangeInput input,
                                                std::int64_t now_ms);

// Every input of a batch with one current time: the events written, how
// many were recorded already, and "<path>: <error>" for each that failed.
struct BatchOutcome {
  std::vector<AgentChange> written;
  std::size_t already = 0;
  std::vector<std::string> errors;
};
BatchOutcome append_batch(const std::filesystem::path& store, std::vector<ChangeInput> inputs, std::int64_t now_ms);

// Tests: forget every cached session index.
void forget_cached_indexes();

}  // namespace rez::agent_changes
