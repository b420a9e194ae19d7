#pragma once
// A log file of a project read a look at a time: what was written since
// the last look, through rotation, truncation, removal and recreation,
// never outside the project, at most 1 MiB and 5,000 lines a look.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "automations/log_trigger/groups.hpp"
#include "base/result/result.hpp"

namespace rez::log_trigger {

namespace fs = std::filesystem;

struct LogRead {
  std::vector<LogLine> lines;
  std::optional<std::string> note;
};

namespace log_read {
// The complete lines of carry + bytes appended (empty ones skipped, one
// "\r" before the "\n" dropped, ill-formed UTF-8 replaced); the rest stays
// in carry, which never holds more than 65,536 bytes (a longer rest is one
// line of its first 65,536 bytes).
void split_lines(std::string& carry, std::string_view bytes, LogRead& batch);
// The lines of `now` after its largest overlap with the end of `before`.
std::vector<std::string> new_tail_lines(const std::vector<std::string>& before, const std::vector<std::string>& now);
// At most the newest 5,000 lines, with a note of what was passed over.
void cap_batch(LogRead& batch);
}  // namespace log_read

class FileReader {
 public:
  // "<path> is not a path inside the project" for an absolute path or one
  // with "..", "the project's folder … cannot be read: …", and the path
  // guard once.
  static Result<FileReader> open(const fs::path& project_root, const std::string& path);
  Result<LogRead> read_new_lines();

 private:
  enum class Mode { StartAtEnd, Waiting, Tracking };
  Result<void> guard() const;
  std::string path_;
  fs::path root_;  // canonical
  std::string partial_;
  std::uint64_t offset_ = 0;
  Mode mode_ = Mode::StartAtEnd;
};

}  // namespace rez::log_trigger
