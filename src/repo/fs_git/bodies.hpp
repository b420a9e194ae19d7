#pragma once
// The JSON bodies of the Files view's git writes and their plain answers.
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "repo/git/ops.hpp"

namespace rez::fs_git {

// POST /api/fs/git/stage, /unstage, /discard.
struct PathsBody {
  std::string repo;
  std::vector<std::string> paths;
  static const json::Record<PathsBody>& json_record();
};

// POST /api/fs/git/commit: `amend` true is refused.
struct CommitBody {
  std::string repo;
  std::string message;
  bool amend = false;
  static const json::Record<CommitBody>& json_record();
};

struct OkAnswer {
  bool ok = true;
  static const json::Record<OkAnswer>& json_record();
};

struct CommitAnswer {
  bool ok = true;
  git::CommitEntry commit;
  static const json::Record<CommitAnswer>& json_record();
};

struct LogAnswer {
  std::vector<git::CommitEntry> commits;
  static const json::Record<LogAnswer>& json_record();
};

}  // namespace rez::fs_git
