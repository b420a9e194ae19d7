#pragma once
// The service's log: one JSON line per entry in the day's file
// "app-YYYY-MM-DD.jsonl" (UTC) in the log folder, written by one writer
// thread, with the latest entries also kept in memory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rez::logs {

enum class Level : std::uint8_t { Error = 0, Warn = 1, Info = 2 };

// The name that marks the service's own entries in "source".
inline constexpr std::string_view kServiceSource = "service";

struct Entry {
  std::string id;
  std::string ts;
  Level level = Level::Info;
  std::string source;
  std::string scope;
  std::string message;
};

// REZ_LOG_DIR when set (an empty value is the working folder), else
// "rez-platform/logs" under XDG_CONFIG_HOME (else ~/.config).
std::filesystem::path log_dir();

// Records one entry; never fails and never waits for the file.
void write_entry(Level level, std::string_view source, std::string_view scope, std::string_view message);

void error_detail(std::string_view scope, std::string_view message);
void warn(std::string_view scope, std::string_view message);
void info_with_details(std::string_view scope, std::string_view message);

// The latest entries (at most 2,000), oldest first.
std::vector<Entry> ring_snapshot();

// Waits until every entry recorded so far is in its file (at most the
// timeout). Used at stop and by tests.
bool flush(std::chrono::milliseconds timeout);

// The compact JSON line of an entry (without the line feed).
std::string render(const Entry& e);

}  // namespace rez::logs
