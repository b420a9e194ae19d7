#pragma once
// The conflict report of one merge run: one compact JSON line per settled
// conflict, in a new file under the git folder's "rez-pending" (or appended
// to the file named in REZ_MERGE_REPORT).
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/result/result.hpp"
#include "sync/merge/conflict.hpp"

namespace rez::conflict_report {

// Nothing to do for an empty list. Fails with the sentence to print.
Status write(const std::vector<merge::Conflict>& entries);

// Appends the entries to the file in one write, making missing folders.
Result<void, std::error_code> append_lines(const std::filesystem::path& file,
                                           const std::vector<merge::Conflict>& entries);

}  // namespace rez::conflict_report
