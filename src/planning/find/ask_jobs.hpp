#pragma once
// The scoped ask as an ask job: the question's scoped context (routed by its
// words, no model), the passages put to the agent program, and the answer
// recorded with the passages it cites. A follow-up of a scoped job gathers
// its scoped context again instead of searching.
#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "kg/ask/ask.hpp"
#include "planning/find/ask_context.hpp"

namespace rez::find {

// Passages for a scoped job's first turn and for each follow-up.
inline constexpr std::size_t kScopedPassages = 12;
inline constexpr std::size_t kFollowUpPassages = 3;

// The instruction with the context's own notes, each passage numbered with
// where it comes from, then the question.
std::string passages_prompt(std::string_view question, const AskContext& cx);

// Runs the job's newest question to its end (blocks for the program):
// passages recorded as references, the route as routedTo, then the answer
// with its citations as the result, or the failure.
void run_scoped_job(ask::AskState& st, const std::filesystem::path& root, const ask::AskJob& job, std::size_t k);
// The same on the blocking pool; the caller does not wait.
void spawn_scoped_job(ask::AskState& st, const std::filesystem::path& root, const ask::AskJob& job, std::size_t k);

// A comma-separated source list: items trimmed and lower-cased, empty ones
// skipped; each one of the fixed names, "knowledge" or "records:<collection>",
// else "unknown source '<item>' — sources are: …".
Result<std::set<std::string>> parse_sources(std::string_view text);

}  // namespace rez::find
