#pragma once
// Names and paths of the project store: the rules that ids, slugs and
// relative paths obey before they become part of a path, the paths of the
// store's own files, and newly made ids. Everything here is pure: nothing
// touches the disk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rez::store {

// The marker of staged files (`<name>.tmp.<pid>.<n>`); store names never hold it.
inline constexpr std::string_view kStagingMarker = ".tmp.";

// Project ids and other names the projects root holds: 1 to 64 bytes of
// a-z, 0-9, '_' and '-', not "workspace", "session" or "rez".
bool is_valid_slug(std::string_view s);
// Record, collection and task ids: 1 to 96 bytes of a-z, 0-9, '_' and '-',
// not starting with '-', and no Windows device name before the first '_'.
bool is_valid_id(std::string_view s);
// A '/'-separated relative path that is safe to create on every platform.
bool is_safe_rel_path(std::string_view path);
// One component of such a path.
bool is_safe_component(std::string_view c);
// True when the path names a Markdown file (".md" or ".mdx").
bool is_markdown_path(std::string_view path);

// prefix + "_" + 10 characters of "0123456789abcdefghjkmnpqrstvwxyz" holding
// 50 random bits. A failing random source ends the process.
std::string new_id(std::string_view prefix);
// The number of a counter id "<prefix>_<digits>" (one leading '+' taken);
// none for another prefix, no digits, any other character or an overflow.
std::optional<std::uint64_t> counter_number(std::string_view prefix, std::string_view id);
// "<prefix>_" and n, zero-padded to at least three digits.
std::string counter_id(std::string_view prefix, std::uint64_t n);
// The largest counter_number among the ids (0 when none has one), and the id
// a new item takes after them: "<prefix>_" and one more, at least three
// digits.
template <class Ids>
std::uint64_t highest_counter(std::string_view prefix, const Ids& ids) {
  std::uint64_t top = 0;
  for (const auto& id : ids)
    if (auto n = counter_number(prefix, id)) top = *n > top ? *n : top;
  return top;
}
template <class Ids>
std::string next_counter_id(std::string_view prefix, const Ids& ids) {
  return counter_id(prefix, highest_counter(prefix, ids) + 1);
}

// The refusals callers give for an id that fails is_valid_id.
std::string not_a_collection_id(std::string_view id);  // "'{id}' is not a collection id"
std::string not_a_record_id(std::string_view id);      // "'{id}' is not a record id"

namespace layout {

namespace fs = std::filesystem;

fs::path blobs_dir(const fs::path& root);
// root/.rez/blobs/<2 hex>/<digest> for a 64-character lowercase hex digest,
// else root/.rez/blobs/invalid/not-a-sha256.
fs::path blob_path(const fs::path& root, std::string_view digest);
fs::path index_dir(const fs::path& root, std::string_view project_id);
fs::path records_dir(const fs::path& folder, std::string_view collection);
fs::path machine_json_path(const fs::path& folder);
fs::path task_path(const fs::path& folder, std::string_view id, std::string_view ext);
fs::path changelog_path(const fs::path& folder, std::string_view month);

// "YYYY-MM" of a stored timestamp, else of the current time (UTC).
std::string month_key(std::string_view timestamp);

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1-12
  unsigned day = 1;    // 1-31
  bool operator==(const CivilDate&) const = default;
};
// Days since 1970-01-01 to a proleptic Gregorian date.
CivilDate civil_from_days(std::int64_t days);

// Exactly "@machine", or a slug.
bool is_graph_scope(std::string_view s);
// The name ends in ".md" or ".mdx".
bool is_record_file(std::string_view name);

struct RecordFileName {
  std::string id;
  std::string ext;  // "md" or "mdx"
  bool operator==(const RecordFileName&) const = default;
};
// `<id>.md` or `<id>.mdx` with a valid id; else none.
std::optional<RecordFileName> parse_record_file_name(std::string_view name);

}  // namespace layout
}  // namespace rez::store
