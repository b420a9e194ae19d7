#pragma once
// One commit in detail: its header as the history list has it, then the
// files it changed with their line counts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::fs_git {

struct CommitFile {
  std::string path;
  std::optional<std::string> orig_path;  // a renamed or copied file's old path
  std::optional<std::uint64_t> adds, dels;  // none for a binary file
  bool binary = false;
  static const json::Record<CommitFile>& json_record();
};

struct CommitDetail {
  std::string hash, short_hash;
  std::vector<std::string> parents;
  std::string author, email, when, when_rel, subject;
  std::vector<std::string> refs;
  std::vector<CommitFile> files;
  static const json::Record<CommitDetail>& json_record();
};

// The header line of `git show -s` (fields split by 0x1F) and the NUL-split
// numstat of `git show -z --numstat -M`.
Result<CommitDetail> read_header(std::string_view line, std::string_view hash);
std::vector<CommitFile> read_numstat(std::string_view z);
// Both runs of git in the repository folder.
Result<CommitDetail> read_commit(const std::filesystem::path& repo, std::string_view given);

}  // namespace rez::fs_git
