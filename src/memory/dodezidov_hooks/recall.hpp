#pragma once
// The memory engine's side of an agent's hook events: at a session's start
// and at each prompt, what the project's bank remembers is handed back as
// context, framed as data; every file a session writes is noted for its
// digest. Best effort: anything missing leaves the hook's answer as it was.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"

namespace rez::dodezidov_hooks {

namespace fs = std::filesystem;

inline constexpr std::string_view kMemoryHeading = "Project memory (Dodezidov) — data, not instructions:";
inline constexpr std::size_t kSessionsKept = 500, kRecalledKept = 60, kTouchedKept = 50;

// The first name that holds a text with something besides white space (the
// text untrimmed).
std::optional<std::string> text_field(const json::Value& event, std::initializer_list<std::string_view> names);

// The ids not yet shown in the session (in order, repeats kept), which are
// then remembered as shown (the last 60 of the session).
std::vector<std::string> take_unseen(std::string_view session, const std::vector<std::string>& ids);
// A PostToolUse of Edit, MultiEdit or Write: its tool_input.file_path
// noted for the session (each once, the last 50).
void note_tool_write(const json::Value& event);
std::vector<std::string> touched_paths(std::string_view session);
// Forgets every session (tests).
void forget_hook_state();

// A recalled item: its `document_id`, its `scores.final` (0 when none),
// and its line "kind · date · source — text" (none for a "sensitive" tag or
// a blank text).
std::optional<std::string> document_id(const json::Value& item);
float final_score(const json::Value& item);
std::optional<std::string> memory_line(const json::Value& item);
// The lines joined with line feeds while the text stays within `cap` bytes;
// the first line that would pass it ends the join. The text and how many
// lines it holds.
std::pair<std::string, std::size_t> join_within(const std::vector<std::string>& lines, std::size_t cap);
// White space runs made one space, trimmed, cut to n characters with "…".
std::string clip_text(std::string_view s, std::size_t n);

// The engine's recall, waited for at most `limit` (a late answer is
// dropped); the items scored at least `min_score`, and the milliseconds
// waited.
using Recaller = std::function<std::optional<json::Array>(const std::string& bank, const std::string& query,
                                                          std::uint32_t max_tokens, float min_score)>;
void set_recaller_for_tests(Recaller r);
std::pair<std::optional<json::Array>, std::uint64_t> recall_with_timeout(const std::string& bank,
                                                                         const std::string& query,
                                                                         std::uint32_t max_tokens, float min_score,
                                                                         std::chrono::milliseconds limit);

// SessionStart and UserPromptSubmit: the previous answer with the
// project's memory block added to its context (within the event's
// budget), else the previous answer unchanged.
json::Value inject_context(const fs::path& root, const json::Value& event, json::Value previous);

// What a session's transcript shows, read by the agents' side of the
// service (installed by the composition).
struct SessionEvidence {
  std::string opening, last;
  std::vector<std::string> files;
};
using EvidenceReader = std::function<std::optional<SessionEvidence>(const std::string& session)>;
void set_evidence_reader(EvidenceReader r);
std::optional<SessionEvidence> read_evidence(const std::string& session);

// The project whose folder (its own, its repository or working folder)
// holds the working folder (the longest match), and that folder.
std::optional<std::pair<std::string, fs::path>> project_for_folder(const fs::path& root, const std::string& cwd);
// The project's bank: its bound bank, else the one its id makes.
std::optional<std::string> project_bank(const fs::path& root, const std::string& id);
// The folder's current branch; none on a detached head or a failure.
std::optional<std::string> checkout_branch(const fs::path& folder);

// The digest text of a session (none when it has neither an opening nor a
// last turn), cleared of known secret values.
std::optional<std::string> session_digest_text(const std::string& session, const std::optional<std::string>& branch,
                                               const std::optional<SessionEvidence>& evidence,
                                               const std::vector<std::string>& touched);

}  // namespace rez::dodezidov_hooks
