#include "repo/git_watch/git_watch.hpp"

#include <sys/stat.h>

#include <system_error>

#include "base/json/record.hpp"
#include "repo/git/status.hpp"

namespace rez::git_watch {

namespace fs = std::filesystem;

const json::Record<RepoStamp>& RepoStamp::json_record() {
  static const auto r = json::record<RepoStamp>("RepoStamp", json::field("stamp", &RepoStamp::stamp),
                                                json::field("git", &RepoStamp::git),
                                                json::field("watching", &RepoStamp::watching));
  return r;
}

std::string file_signature(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "0-0";
  const long long ms = static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return std::to_string(ms) + "-" + std::to_string(static_cast<long long>(st.st_size));
}

std::string signature(const fs::path& git_dir, const fs::path& common_dir) {
  std::string out;
  for (const char* name : {"index", "HEAD", "MERGE_HEAD", "FETCH_HEAD"}) {
    if (!out.empty()) out += ':';
    out += file_signature(git_dir / name);
  }
  for (const char* name : {"packed-refs", "config"}) out += ":" + file_signature(common_dir / name);
  return out;
}

RepoStamp stamp(const fs::path& folder) {
  std::error_code ec;
  fs::path canon = fs::canonical(folder, ec);
  if (ec) canon = folder;
  auto dir = git::dot_git_path(canon);
  const fs::path git_dir = dir ? *dir : canon / ".git";
  const std::string sig = signature(git_dir, git::common_dir(git_dir));
  return RepoStamp{sig, sig, false};
}

}  // namespace rez::git_watch
