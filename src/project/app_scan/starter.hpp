#pragma once
// The .kivignore a source folder could start from: every line a comment, so
// it changes nothing until a person uncomments what they want left out.
#include <filesystem>
#include <string>

namespace rez::app_scan {

// The header, the folder's own .gitignore rules, its folders that look like
// tests, examples or docs, and the test-file globs by language. Reads the
// folder's .gitignore and lists its direct sub-folders; writes nothing and
// never fails (what cannot be read is left out).
std::string starter_ignore(const std::filesystem::path& folder);

}  // namespace rez::app_scan
