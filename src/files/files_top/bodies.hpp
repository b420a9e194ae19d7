#pragma once
// The request records of the Files panel's routes.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::files_top {

// PUT /api/fs/top and /api/fs/root: null, absent or blank clears the setting.
struct TopBody {
  std::optional<std::string> path;
  static const json::Record<TopBody>& json_record();
};
// GET /api/fs/tree: "" (the base folder itself) when absent.
struct TreeQuery {
  std::string path;
  std::optional<std::string> space;
  static constexpr bool kQuery = true;
  static const json::Record<TreeQuery>& json_record();
};
struct CreateBody {
  std::string path;
  std::string kind;
  bool mkdirParents = false;
  std::optional<std::string> space;
  static const json::Record<CreateBody>& json_record();
};
// POST /api/fs/rename and /api/fs/copy.
struct FromTo {
  std::string from;
  std::string to;
  std::optional<std::string> space;
  static const json::Record<FromTo>& json_record();
};
struct TrashBody {
  std::string path;
  std::optional<std::string> space;
  static const json::Record<TrashBody>& json_record();
};
// PUT /api/fs/file: without `etag` whatever is on the disk is replaced.
struct FileWriteBody {
  std::string path;
  std::string content;
  std::optional<std::string> etag;
  static const json::Record<FileWriteBody>& json_record();
};

}  // namespace rez::files_top
