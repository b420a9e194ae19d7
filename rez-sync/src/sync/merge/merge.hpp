#pragma once
// The merge core shared by the merge driver and the service's tree merge:
// record files, JSON files and the JSON value merge beneath both. The merges
// never fail: every input gives a text and a list of settled conflicts.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "sync/merge/conflict.hpp"

namespace rez::merge {

struct MergeOptions {
  std::optional<std::int64_t> ours_time;
  std::optional<std::int64_t> theirs_time;
  std::string path;                 // the file's path in the repository
  std::string device = "00000000";  // handed in, not used by the merges
};

struct MergeOutcome {
  std::string text;
  std::vector<Conflict> conflicts;
};

struct MergeContext {
  std::vector<Conflict> conflicts;
  std::optional<std::string> ours_stamp;
  std::optional<std::string> theirs_stamp;
  MergeOptions options;
  bool record_conflicts = true;
  bool theirs_wins = false;
};

using json::Value;
using LeaveOut = std::function<bool(std::string_view key)>;

// --- JSON values ---------------------------------------------------------

// The side kept when no stamps can decide: the side times when both are
// given and differ (the later wins), else the byte order of the texts (the
// greater wins; equal texts keep ours).
Side side_by_times(const MergeOptions& options, std::string_view ours, std::string_view theirs);

// True when theirs wins the file's disagreements.
bool choose_side(const MergeOptions& options, const std::optional<std::string>& ours_stamp,
                 const std::optional<std::string>& theirs_stamp, std::string_view ours_text,
                 std::string_view theirs_text);

// Absent (nullptr) means the member or element does not exist on that side;
// an absent result means it is dropped.
std::optional<Value> merge_value(MergeContext& ctx, std::string_view path, const Value* base,
                                 const Value* ours, const Value* theirs);
json::Object merge_object(MergeContext& ctx, std::string_view path, const json::Object& base,
                          const json::Object& ours, const json::Object& theirs,
                          const LeaveOut& leave_out);
// None when the arrays cannot be merged element by element.
std::optional<json::Array> merge_array(MergeContext& ctx, std::string_view path,
                                       const json::Array& base, const json::Array& ours,
                                       const json::Array& theirs);
std::vector<std::string> key_order(const json::Object& ours, const json::Object& theirs);
std::string field_path(std::string_view parent, std::string_view key);
std::string render_value(const Value& v);  // compact JSON
bool values_equal(const Value* a, const Value* b);
const std::string& later_text(const std::string& a, const std::string& b);

// --- JSON files ----------------------------------------------------------

MergeOutcome merge_json(const std::optional<std::string_view>& base, std::string_view ours,
                        std::string_view theirs, const MergeOptions& options);
std::optional<std::string> top_stamp(const Value& document);
MergeOutcome parse_conflict(Side kept, std::string_view ours, std::string_view theirs,
                            const MergeOptions& options);
// The file's form when a merge changed it: two-space indentation, one
// member or element a line, and a final line feed.
std::string pretty_json(const Value& v);

// --- Record files --------------------------------------------------------

MergeOutcome merge_record(const std::optional<std::string_view>& base, std::string_view ours,
                          std::string_view theirs, const MergeOptions& options);
bool has_front_matter(std::string_view text);
std::optional<std::string> text_field(const json::Object& front, std::string_view key);
json::Object strip_stamps(const json::Object& front);
std::optional<std::string> merge_stamp(const std::optional<std::string>& ours,
                                       const std::optional<std::string>& theirs);
bool is_managed_key(std::string_view key);

}  // namespace rez::merge
