#pragma once
// What is never given to Graphify, and the fingerprint of a source folder
// taken before and after Graphify reads it.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result/result.hpp"

namespace rez::graphify {

// The 47 name patterns passed as --exclude, in order.
std::vector<std::string> default_excludes();
// Whether a file or folder name matches one pattern ("*x", "x*", "*x*" or exact).
bool matches_exclude(std::string_view pattern, std::string_view name);

// SHA-256 over the names, sizes and times (or contents) of the folder's
// entries; .git, target and node_modules left out; links never followed.
Result<std::string> source_fingerprint(const std::filesystem::path& folder, bool by_content);

}  // namespace rez::graphify
