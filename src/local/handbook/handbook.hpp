#pragma once
// The handbook: the system's own manual as Markdown pages in one folder per
// person (REZ_HANDBOOK_DIR, else $XDG_CONFIG_HOME/rez-zevireru/handbook),
// group/subgroup/slug.md each with a front matter, the groups file
// handbook.json and the seed record .seed.json. A copy ships in the program;
// seeding brings the folder in step with it at every start without
// overwriting a page the person changed. Every operation reads the folder
// afresh; the ones that write (seeding, create, update, delete, reset) run
// under one write lock, so the seed record is never torn nor a tombstone lost.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "local/handbook/records.hpp"

namespace rez::handbook {

namespace fs = std::filesystem;

inline constexpr const char* kStatuses[] = {"planned", "in-progress", "built", "outdated", "deprecated"};

// A refusal of a handbook operation: its status and the JSON object answered
// ({"error": text}, or the stale-hash object).
struct HandbookError {
  std::uint16_t status = 400;
  json::Object body;
};
HandbookError error_of(std::uint16_t status, std::string text);

template <class T>
using Answer = Result<T, HandbookError>;

// One entry file read.
struct ParsedEntry {
  std::string title;
  std::string status;
  std::vector<std::string> tags, tools, cli, routes;
  std::string updated;
  json::Object extra;  // other front-matter keys, in the order of first occurrence
  std::string body;
};

struct Id {
  std::string group, subgroup, slug;
};

fs::path dir();
Status ensure_dir(const fs::path& path);
Result<Id> parse_id(std::string_view id);
fs::path entry_path(const fs::path& folder, std::string_view id, std::string_view extension);
fs::path entry_file(const fs::path& folder, std::string_view id);
bool is_mdx(const fs::path& path);

std::string unquote(std::string_view value);
std::vector<std::string> parse_list(std::string_view value);
std::string render_list(const std::vector<std::string>& items);
Result<ParsedEntry> parse_entry(std::string_view text);
std::string render_entry(const ParsedEntry& e);

// (id, path) of every entry file three levels down, .md before .mdx.
std::vector<std::pair<std::string, fs::path>> list_entries(const fs::path& folder);

json::Object load_seed_record(const fs::path& folder);
Status save_seed_record(const fs::path& folder, const json::Object& record);
std::optional<std::string> shipped_hash(std::string_view id);
std::string sha256_hex(std::string_view bytes);

struct Flags {
  bool edited = true, divergent = false, bundled = false;
};
Flags entry_flags(const json::Object& record, std::string_view id, std::string_view file_hash,
                  const std::optional<std::string>& shipped);
std::string today();

// The entry as the routes answer it (HandbookEntry).
Answer<json::Value> read_entry(const fs::path& folder, std::string_view id);
Answer<json::Value> create_entry(const fs::path& folder, const EntryWrite& w, std::string_view extension);
Answer<json::Value> update_entry(const fs::path& folder, const EntryWrite& w);
Answer<bool> delete_entry(const fs::path& folder, std::string_view id);
Answer<json::Value> reset_entry(const fs::path& folder, std::string_view id);

// Brings the folder in step with the shipped copy (see the file's head).
Status seed();
// A seed() to come: announced by the start before the control plane serves,
// so the routes' wait_for_seed waits for it (at most `most`) and answers
// from the folder as seeded; with none announced or under way it returns
// at once.
void seed_pending();
void wait_for_seed(std::chrono::milliseconds most);
Status seed_into(const fs::path& folder, const fs::path& source_tree_folder);

// The table of contents: {groups, counts, dir}.
json::Value index(const fs::path& folder, const std::optional<std::string>& status);
// The hits {id, title, status, group, subgroup, snippet} for a lower-cased
// query, sorted by title, at most `limit`.
json::Array search(const fs::path& folder, std::string_view query, const std::optional<std::string>& status,
                   const std::optional<std::string>& group, std::size_t limit);
std::optional<std::string> snippet(std::string_view text, std::string_view query);

// The content type of an image file name by its extension, or none.
std::optional<std::string> image_type(std::string_view name);
struct Asset {
  std::string bytes;
  std::string content_type;
};
// An image beside a handbook page: a regular file in the folder (no link
// anywhere on the way), else the shipped copy's.
Answer<Asset> read_asset(const fs::path& folder, std::string_view path);

}  // namespace rez::handbook
