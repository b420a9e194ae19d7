#pragma once
// The request bodies of a project's working-tree routes.
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::repofs {

// PUT /repo/file: saved only while the file's hash is `expectedHash` (the
// empty text: only while there is no file); `force` passes an agent's MDX
// document that the gate refuses.
struct RepoFileWriteBody {
  std::string path;
  std::string content;
  std::optional<std::string> expectedHash;
  bool force = false;
  static const json::Record<RepoFileWriteBody>& json_record();
};
struct RepoBlobWriteBody {
  std::string path;
  std::string base64;
  static const json::Record<RepoBlobWriteBody>& json_record();
};
struct RepoCreateBody {
  std::string path;
  std::string kind;
  bool mkdirParents = false;
  static const json::Record<RepoCreateBody>& json_record();
};
struct RepoRenameBody {
  std::string from;
  std::string to;
  static const json::Record<RepoRenameBody>& json_record();
};
struct RepoCopyBody {
  std::string from;
  std::string to;
  static const json::Record<RepoCopyBody>& json_record();
};
struct RepoTrashBody {
  std::string path;
  static const json::Record<RepoTrashBody>& json_record();
};

}  // namespace rez::repofs
