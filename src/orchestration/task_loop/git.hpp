#pragma once
// The git the done call needs of the project's repository: a commit's full
// hash and its time. A text that git could read as an option never reaches
// it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::task_loop {

// git's trimmed standard output when it ran and succeeded within the limit.
Result<std::string> git_out(const std::filesystem::path& repo, const std::vector<std::string>& args,
                            unsigned seconds = 20);
// The full hash, or "no commit '{text}' in this repository".
Result<std::string> git_resolve_commit(const std::filesystem::path& repo, std::string_view text);
// Unix seconds of the commit's time.
Result<std::int64_t> git_commit_time(const std::filesystem::path& repo, std::string_view hash);

}  // namespace rez::task_loop
