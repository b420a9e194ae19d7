#pragma once
// Codex's session record (a rollout file, one JSON line per event) as
// agent changes: every file of every `apply_patch` envelope whose call was
// not reported as failed becomes one change with its unified diff. The
// rollout is data: nothing in it runs. Bounded: the first 256 MiB of the
// file (after decompression), 1 MiB a line, a 7-level, 101-string walk of a
// call's members, envelopes of at most 1 MiB. Stores nothing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "seats/agent_changes/change.hpp"

namespace rez::agent_changes::codex {

inline constexpr std::uint64_t kMaxSessionBytes = 268'435'456;
inline constexpr std::size_t kMaxLine = 1'048'576;
inline constexpr std::size_t kMaxEnvelope = 1'048'576;
inline constexpr int kMaxDepth = 7;
inline constexpr std::size_t kMaxStrings = 100;

enum class PatchOp : std::uint8_t { Add, Update, Delete, Move };

struct PatchFile {
  PatchOp op = PatchOp::Update;
  std::string path;
  std::vector<std::string> lines;
  std::optional<std::string> from;
};

// The envelopes ("*** Begin Patch" .. "*** End Patch") a call item holds:
// the patch tool's own "input", then, when the call is the patch tool or
// names it, the strings of its "arguments", "action" and "input" (JSON in
// strings walked too). Distinct, each at most 1 MiB.
std::vector<std::string> patches_in_call(const json::Value& item);
// Strings of a value, depth first, JSON texts parsed and walked instead.
void collect_strings(const json::Value& v, int depth, std::vector<std::string>& out);
// The files of one envelope.
std::vector<PatchFile> parse_patch(std::string_view text);
// The call's "workdir" (or "cwd") of its arguments, when not empty.
std::optional<std::string> call_workdir(const json::Value& item);
// Whether a call's output line says it failed.
bool output_failed(const json::Value& item);
bool failure_text(std::string_view text);

// What the scanner keeps while it reads.
struct ScanContext {
  std::string session;
  std::optional<std::string> cwd;
  std::uint32_t prompts = 0;
  std::vector<std::string> failed;
  std::filesystem::path root;
  std::optional<std::filesystem::path> resolved_root;  // the root's canonical form, once for the whole file
  std::optional<std::string> project;
  std::vector<std::pair<std::string, std::vector<AgentChange>>> groups;
};

// One file of a call as a change: its project-relative path (or "~"-form
// outside), the diff and its counts, withheld for a secret or outside file.
AgentChange file_change(const PatchFile& f, const ScanContext& cx, const std::optional<std::string>& workdir,
                        const std::string& reference, std::int64_t at_ms);

// Every line of the rollout through the context; the lines skipped (over
// 1 MiB, plus one when a read failed). None when it cannot be opened.
std::optional<std::size_t> scan_lines(const std::filesystem::path& file, ScanContext& cx,
                                      std::uint64_t max_bytes = kMaxSessionBytes);

// The changes of the session, calls in file order and files in envelope
// order, each stamped with the final session id; empty when the file cannot
// be opened. `cwd` none: the session's own, from the file.
std::vector<AgentChange> read_session(const std::filesystem::path& file, const std::string& session,
                                      const std::filesystem::path& root, const std::optional<std::string>& project,
                                      const std::optional<std::string>& cwd);

}  // namespace rez::agent_changes::codex
