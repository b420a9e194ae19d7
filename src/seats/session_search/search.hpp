#pragma once
// Full-text search over what past agent sessions said (the person's prompts
// and the assistant's text, never tool calls or their output), ranked with
// BM25 and grouped per session. One process-wide cache of the extracted
// messages, kept in search.json and reused while a transcript is unchanged;
// a search reads missing transcripts only while its time budget lasts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::session_search {

// The query of GET /api/agent-sessions/search.
struct SessionSearchQuery {
  std::optional<std::string> q;             // the words to search for
  std::optional<std::string> project_id;    // a project's id
  std::optional<std::uint64_t> limit;       // the most hits wanted
  std::optional<std::uint64_t> budget_ms;   // the time budget for transcripts not yet indexed
  static constexpr bool kQuery = true;
  static const json::Record<SessionSearchQuery>& json_record();
};

// The reply: the sessions found, each with its best snippets, and how much
// of the transcripts the index holds.
struct SearchSnippet {
  std::string role;
  std::optional<std::string> at;
  std::string text;
  static const json::Record<SearchSnippet>& json_record();
};
struct SessionHit {
  std::string session_id, title;
  std::optional<std::string> cwd, git_branch, updated_at, project_id, worktree;
  std::optional<double> score;  // none when not finite
  std::uint64_t matches = 0;
  std::vector<SearchSnippet> snippets;
  static const json::Record<SessionHit>& json_record();
};
struct SearchIndexed {
  std::uint64_t sessions = 0, messages = 0, pending = 0;
  bool truncated = false;
  static const json::Record<SearchIndexed>& json_record();
};
struct SearchAnswer {
  std::string q;
  std::vector<SessionHit> hits;
  SearchIndexed indexed;
  std::uint64_t ms = 0;
  std::optional<std::string> hint;  // when older sessions wait to be read
  static const json::Record<SearchAnswer>& json_record();
};

// The reply object, or the sentence of a refused query.
Result<json::Value, std::string> run_search(const SessionSearchQuery& query, const std::filesystem::path& root);
// Up to 220 characters around the first query word found.
std::string snippet(std::string_view text, std::string_view q);
// <cache home>/rez-zevireru/agent-sessions/search.json.
std::filesystem::path cache_file();
// Tests: forget the cache (the file stays).
void forget_cache();

}  // namespace rez::session_search
