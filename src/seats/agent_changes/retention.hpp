#pragma once
// How long the agent change store keeps its patches: a sweep of one store
// removes the patch blobs that only events older than the retention still
// name, and blobs no event names once they are a day old. The event lines
// themselves always stay.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace rez::agent_changes {

inline constexpr std::uint32_t kDefaultRetentionDays = 90;
inline constexpr std::uint32_t kMaxRetentionDays = 3650;
inline constexpr std::int64_t kDayMs = 86'400'000;

// history.changes.patchRetentionDays of the workspace: 90 when it is not set or the
// workspace does not load, 1 for 0, at most 3,650.
std::uint32_t retention_days(const std::filesystem::path& root);
// The same rule on a setting already read.
std::uint32_t retention_days_of(const std::optional<std::uint32_t>& setting);

struct RetentionCounts {
  std::uint64_t events = 0, patches = 0, orphans = 0, bytes = 0;
  RetentionCounts& operator+=(const RetentionCounts& o);
};

// One store (a project's .rez/history/changes): a patch named only by
// events older than now - days is removed, and so is a blob that no event
// names and that last changed more than a day before now. Unreadable lines
// are skipped; an unreadable day log ends the sweep before anything is
// removed; a failed removal counts nothing.
RetentionCounts prune_patches(const std::filesystem::path& store, std::int64_t now_ms, std::uint32_t days);

// Every project of the root that has a change store, with the root's
// retention: the summed counts.
RetentionCounts retention(const std::filesystem::path& root, std::int64_t now_ms);
// "retention: removed {patches} patch(es) and {orphans} orphan(s), {bytes}
// bytes; {events} events kept".
std::string retention_line(const RetentionCounts& c);

}  // namespace rez::agent_changes
