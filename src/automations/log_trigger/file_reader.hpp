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
