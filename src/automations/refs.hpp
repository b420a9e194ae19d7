#pragma once
// One commit of a git-ref trigger's event, as JSON.
#include <string>
#include <vector>

#include "base/json/value.hpp"

namespace rez::refs {

struct Commit {
  std::string sha;
  std::string author;
  std::string when;
  std::string subject;
  bool merge = false;
};

// {"sha","author","when","subject"} and "merge": true only for a merge.
json::Value commit_json(const Commit& c);
json::Value commits_json(const std::vector<Commit>& commits);

}  // namespace rez::refs
