#pragma once
// The ignore files the file search honours: `.gitignore`, `.ignore` and
// `.rgignore` of every folder it walks (and of the folders above a root up
// to its repository's top), the repository's `.git/info/exclude` and the
// person's global git ignore file. Rules follow git's: the last matching
// line of a file decides, a deeper file overrides a shallower one, "!"
// takes an entry back, a trailing "/" matches folders only, a "/" at the
// start or inside anchors a pattern to its file's folder.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/glob.hpp"

namespace rez::rg_search {

struct IgnoreRule {
  std::string pattern;  // without "!", a leading "/" and a trailing "/"
  bool negate = false;
  bool dir_only = false;
  bool anchored = false;  // matched against the path below the file's folder
};

// The rules of one ignore file's text.
std::vector<IgnoreRule> parse_ignore(std::string_view text);

// git's wildcard match of one pattern against a path below its folder.
using text::glob_match;

// The ignore files in force in one folder, innermost first.
struct IgnoreLevel {
  std::shared_ptr<const IgnoreLevel> parent;
  std::string dir;  // the folder the rules are relative to, no trailing "/"
  std::vector<IgnoreRule> rules;
};
using IgnoreChain = std::shared_ptr<const IgnoreLevel>;

// The chain of `dir` on top of `parent`: a new level when the folder holds
// one of the ignore files, else `parent` itself.
IgnoreChain ignore_level(const IgnoreChain& parent, const std::string& dir);

// The chain a root starts with: the global ignore file, the repository's
// exclude file and the ignore files of the folders above the root, up to
// the folder that holds `.git` (none above a root outside a repository).
IgnoreChain root_chain(const std::filesystem::path& root, const std::optional<std::filesystem::path>& global_ignore);

// Whether the chain leaves the entry out (`full` is its full path).
bool ignored(const IgnoreChain& chain, std::string_view full, bool is_dir);

}  // namespace rez::rg_search
