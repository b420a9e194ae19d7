#pragma once
// What the repository sources read of git: the newest commits of the
// checked-out history, with their messages and changed files when asked,
// and the local and remote branches. Both are read by one git process
// each, whatever the number of commits.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/result/result.hpp"

namespace rez::sources {

struct GitCommit {
  std::string hash, short_hash, author, email, when, subject;
  std::vector<std::string> refs;
  std::vector<std::pair<std::string, std::string>> trailers;  // key lower-cased
  // Read only with GitDetail::MessageAndFiles: the whole message, trimmed,
  // and the paths the commit changed as git prints them (renames as a
  // removal and an addition; none for a merge).
  std::string message;
  std::vector<std::string> files;
};

enum class GitDetail { Summary, MessageAndFiles };

struct GitBranch {
  std::string name, hash, upstream;
  bool current = false;
  bool remote = false;
};

// At most `count` commits (1..1000) reachable from HEAD, newest first; none
// for a repository without commits.
Result<std::vector<GitCommit>> git_log(const std::filesystem::path& repo, std::size_t count,
                                       GitDetail detail = GitDetail::Summary);
Result<std::vector<GitBranch>> git_branches(const std::filesystem::path& repo);

// The "name <e-mail>" of a trailer split in two; without brackets the whole
// trimmed text is the name.
std::pair<std::string, std::string> parse_name_email(std::string_view text);
// Whether a commit author is an AI agent or a bot.
bool is_agent_author(std::string_view name, std::string_view email);

}  // namespace rez::sources
