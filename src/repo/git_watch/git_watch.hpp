#pragma once
// A repository's stamp: a text that changes whenever its work tree or its
// git folder may have changed, so a panel polls the status only then. This
// least form answers the signature of the git folder's files (no watcher
// yet, so `watching` is false and the work tree is not covered).
#include <filesystem>
#include <string>

#include "base/json/record_fwd.hpp"

namespace rez::git_watch {

struct RepoStamp {
  std::string stamp;
  std::string git;
  bool watching = false;
  static const json::Record<RepoStamp>& json_record();
};

// "<mtime ms>-<size>" of a file, "0-0" when it cannot be read.
std::string file_signature(const std::filesystem::path& file);
// index, HEAD, MERGE_HEAD, FETCH_HEAD of the git folder, then packed-refs
// and config of the common one, joined by ':'.
std::string signature(const std::filesystem::path& git_dir, const std::filesystem::path& common_dir);
// The stamp of a repository folder; never fails.
RepoStamp stamp(const std::filesystem::path& folder);

}  // namespace rez::git_watch
