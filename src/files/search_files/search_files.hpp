#pragma once
// The window's search box: one request finds files by name and by content
// across the Files root and every project, streamed as JSON lines while the
// walk goes on, closed by one "done" line. A new search on the same channel
// cancels the one before it. This header holds the request, the plan (what
// is walked, what never is), the hit lines, the channel registry and the
// search task that drives one search to its closing line.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "files/search_files/rg_search.hpp"

namespace rez::search_files {

struct SearchBody {
  std::string q;
  std::optional<std::string> mode;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::string> folder;
  bool caseSensitive = false;
  bool wholeWord = false;
  bool regex = false;
  bool hidden = false;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> channel;
  static const json::Record<SearchBody>& json_record();
};

// A refusal of the plan: its status and sentence.
struct PlanRefusal {
  std::uint16_t status = 400;
  std::string message;
};

struct ProjectRoot {
  enum class Kind : std::uint8_t { FileRecords, DbRecords, Outside };
  std::filesystem::path path;  // canonical
  std::string project_id;
  std::string project_title;
  bool archived = false;
  Kind kind = Kind::FileRecords;
};

struct SearchPlan {
  rg_search::SearchOptions options;
  std::vector<rg_search::SearchRoot> roots;
  std::vector<std::string> excluded;  // full paths never searched
  std::vector<ProjectRoot> project_roots;
  std::vector<std::pair<std::string, std::string>> db_projects;  // (id, title) whose records live in a database
  std::vector<std::string> notes;
  std::filesystem::path projects_root;
};

// What the plan reads of the world beside the request; the route fills it
// from the service, a test from its own folders.
struct PlanInputs {
  std::filesystem::path projects_root;
  // The Files root, canonical, or why it cannot be used.
  std::function<Result<std::string>()> files_root;
};

Result<SearchPlan, PlanRefusal> plan(const PlanInputs& in, const SearchBody& body);

// The canonical folder, or a refusal: none (not a folder; the plan answers
// 404) or the sentence (403).
Result<std::filesystem::path, std::optional<std::string>> resolve_folder(const std::filesystem::path& path);

// The most specific project root that holds the path (by whole components;
// the last listed among equals).
const ProjectRoot* owning_root(const std::vector<ProjectRoot>& roots, const std::filesystem::path& path);

// The JSON object of one hit.
json::Object hit_line(const SearchPlan& plan, const rg_search::SearchEvent& event);
// One [start, end] pair of a content hit's ranges.
json::Value match_range(const rg_search::MatchRange& r);
// A value as compact JSON and one newline.
std::string ndjson_line(const json::Value& v);

// The outcome of the record stage.
struct RecordSearchResult {
  std::vector<std::string> errors;
  std::uint64_t records = 0;
  std::uint64_t timed_out = 0;
  bool capped = false;
};

// One hit of a project's record find.
struct RecordHit {
  std::string kind;
  std::string id;
  std::string title;
  std::string text;
  json::Value origin;
  std::optional<std::string> path;
  std::optional<std::uint64_t> line;
};
// The find of one project's records by words, which the planning side
// keeps: filled by app/control_plane. Unset, every project's find fails.
using RecordFind = std::function<Result<std::vector<RecordHit>>(const std::filesystem::path& projects_root,
                                                                const std::string& project_id, const std::string& q,
                                                                std::size_t limit)>;
void set_record_find(RecordFind find);

// The record line of one hit.
json::Object record_line(const std::string& project_id, const std::string& project_title, const RecordHit& hit);

// The record stage: the finds of the database-kept projects (four at a
// time, each bounded by the deadline), their hits queued as record lines.
RecordSearchResult search_records(std::chrono::steady_clock::time_point deadline,
                                  const std::filesystem::path& projects_root, const SearchPlan& plan,
                                  const std::function<bool(std::string_view line)>& send,
                                  const std::atomic<bool>& cancel);

// The closing line from the walk's outcome and the record stage's.
json::Object done_line(const Result<rg_search::SearchStats, rg_search::SearchError>& walk,
                       const RecordSearchResult& records, std::chrono::milliseconds ms, const SearchPlan& plan);

// ---- the channel registry

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// The channel's name: trimmed, "default" when empty; none when longer than
// 64 characters.
std::optional<std::string> channel_name(const std::optional<std::string>& raw);
// Registers the flag under the channel and sets the flag it replaces.
void claim_channel(const std::string& channel, const CancelFlag& flag);
// Removes the entry only when it is still this flag.
void forget_channel(const std::string& channel, const CancelFlag& flag);

// ---- one search

// Where the lines go: one call per line; the last call has `last` set and
// an empty line.
using LineSink = std::function<void(std::string_view line, bool last)>;

// Runs the whole search on the calling thread: the walk, the record stage,
// the closing line, the channel's release. Lines go to the sink until the
// flag is set.
void run_search(const SearchPlan& plan, const CancelFlag& cancel, const std::string& channel, const LineSink& sink);

}  // namespace rez::search_files
