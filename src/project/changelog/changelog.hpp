#pragma once
// A project's changelog: one entry per change made to the project, with the
// tool (the action's name), its arguments, the actor and the time.
//
// Where it lives follows the project, decided on every call: a folder-store
// project (its folder holds rez.json) keeps monthly files under log/
// (entries {id, hlc, ts, tool, actor, args}); a plain project folder keeps
// <root>/<id>/changelog.jsonl, one compact {seq, ts, tool, args, actor} per
// line, seq counting the file's lines before the append, from 0. Readers get
// every entry with its seq; lines that do not parse (a torn last line) are
// passed over, and the next append starts a line of its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::changelog {

// <root>/<id>/changelog.jsonl, after the id rule.
Result<std::filesystem::path> path(const std::filesystem::path& root, std::string_view id);

// Appends one entry; the actor is the one of the running request or job
// ("unknown" when none). The plain append holds the project's "changelog"
// write lock from the count to the write and is refused, writing nothing,
// when that lock cannot be had. On success the project's last-change mark
// moves on; whatever the outcome the change bus hears of it ("changelog").
Status append(const std::filesystem::path& root, std::string_view id, std::string_view tool, const json::Value& args);
// The same with the actor given.
Status append_as(const std::filesystem::path& root, std::string_view id, std::string_view tool, const json::Value& args,
                 std::string_view actor);
// One entry of a batch: the tool and its arguments.
struct Entry {
  std::string tool;
  json::Value args;
};
// The entries in their order, each its own entry, appended as one write
// under one take of the lock (a batch of record writes costs one append,
// not one per record); the bus hears once. Nothing for an empty batch.
Status append_many(const std::filesystem::path& root, std::string_view id, std::span<const Entry> entries);

// Every entry, oldest first. A missing or unreadable plain file reads as empty.
Result<std::vector<json::Value>> read_all(const std::filesystem::path& root, std::string_view id);
// The newest n, oldest first.
Result<std::vector<json::Value>> tail(const std::filesystem::path& root, std::string_view id, std::size_t n);
// The number of entries; for a plain file its line count, the seq the next
// append gets.
Result<std::uint64_t> count(const std::filesystem::path& root, std::string_view id);

// The Unix milliseconds of the project's newest entry, or none: the mark
// this process keeps when it is at most 30 seconds old (every append here
// raises it at once), else the newest entry's time read and noted, so an
// entry that arrived by other means shows within 30 seconds. Never lower
// than a time it gave before.
std::optional<std::int64_t> last_activity_ms(const std::filesystem::path& root, std::string_view id);

}  // namespace rez::changelog
