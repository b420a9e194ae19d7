#pragma once
// The loop guard against stuck agents: what it keeps about one session's
// current turn.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace rez::loopguard {

struct Tracker {
  std::string key;  // the session
  std::filesystem::path cwd;
  std::filesystem::path repo;  // nearest folder at or above cwd holding .git, else cwd
  std::int32_t n = 0;          // the turn's number
  std::uint64_t started_ms = 0;
  std::uint64_t updated_ms = 0;
  std::uint32_t calls = 0, edits = 0, failures = 0, verifies = 0;
  bool judging = false, notified = false;
  std::vector<std::string> recent;                 // the latest calls, oldest first
  std::map<std::string, std::uint32_t> file_edits;  // edits per file
};

Tracker new_tracker(std::string key, std::filesystem::path cwd, std::int32_t n, std::uint64_t now_ms);

}  // namespace rez::loopguard
