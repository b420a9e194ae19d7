#pragma once
// The changelog of a folder-store project: monthly JSON-lines files
// log/changelog-<YYYY-MM>.jsonl, one compact entry per line
// {id, hlc, ts, tool, actor, args}, and this machine's running count of the
// entries (the "rev" table of the machine database).
//
// Entries handed out get "seq", their place in the whole changelog from 0.
// Lines that are not JSON (a torn last line among them) are no entries.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "store/handle/handle.hpp"

namespace rez::v2_project {

// Appends one entry under the store's folder lock and moves the revision on.
// "append to the changelog: {error}" when the line cannot be written.
Status append_changelog(store::StoreHandle& h, std::string_view tool, std::string_view actor, const json::Value& args);
// One entry to append: its tool and arguments.
struct ChangelogLine {
  std::string_view tool;
  const json::Value& args;
};
// The entries in their order under one take of the folder lock, one write
// of each month file and one move of the revision by their number.
Status append_changelog_many(store::StoreHandle& h, std::string_view actor, std::span<const ChangelogLine> lines);

// Every entry, oldest first, with seq. Never fails.
std::vector<json::Value> read_changelog(store::StoreHandle& h);
// The newest n, oldest first, numbered from the revision. Reads a 16 KiB
// tail of the newest month file (four times more each time it holds too
// few), and older months only while entries are still wanted.
std::vector<json::Value> changelog_tail(store::StoreHandle& h, std::size_t n);
// The number of entries: the revision.
std::uint64_t changelog_count(store::StoreHandle& h);

// The revision kept in the machine database, counted from the files and
// stored when there is none yet.
Result<std::uint64_t> changelog_revision(store::StoreHandle& h);
// Under the folder lock: the revision plus one (an entry arrived by other means).
Result<std::uint64_t> advance_changelog_revision(store::StoreHandle& h);

// The month files, in time order.
std::vector<std::filesystem::path> changelog_files(const std::filesystem::path& folder);
// The values of a file's lines that parse (a CR before the LF dropped); an
// unreadable file has none.
std::vector<json::Value> read_json_lines(const std::filesystem::path& path);

}  // namespace rez::v2_project
