#pragma once
// The ignore rules of a walk: .gitignore files (inside a git repository),
// the repository's info/exclude, the user's global git ignore file and
// .ignore files, parents' included, with git's pattern rules.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/glob.hpp"

namespace rez::walk {

// The patterns of one ignore file, relative to the folder it applies to.
class IgnoreFile {
 public:
  IgnoreFile() = default;
  IgnoreFile(std::filesystem::path base, std::string_view text);
  // 1: ignored, -1: explicitly kept (a "!" pattern), 0: no pattern matches.
  // `rel` is the path relative to base, forward slashes.
  int match(std::string_view rel, bool is_dir) const;
  const std::filesystem::path& base() const { return base_; }
  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    std::string glob;
    bool negate = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the whole relative path
  };
  std::filesystem::path base_;
  std::vector<Rule> rules_;
};

// Whether a gitignore glob matches a text ("*", "?", "[...]", "**").
using text::glob_match;

// The rules in force for one walk root: its own ignore files are added as
// the walk enters folders.
class IgnoreStack {
 public:
  // Reads the global file, the repository's exclude file and the ignore
  // files of root's parent folders.
  explicit IgnoreStack(const std::filesystem::path& root);
  // Reads the folder's own .gitignore and .ignore; pop after leaving it.
  void enter(const std::filesystem::path& dir);
  void leave();
  bool ignored(const std::filesystem::path& path, bool is_dir) const;
  // Whether any file in force holds a rule (else nothing is ignored).
  bool has_rules() const;

 private:
  struct Level {
    IgnoreFile ignore;     // .ignore
    IgnoreFile gitignore;  // .gitignore (inside a repository only)
  };
  bool in_repo_ = false;
  std::vector<Level> levels_;  // outermost first
  IgnoreFile exclude_;         // <repo>/.git/info/exclude
  IgnoreFile global_;          // the user's global git ignore file
};

// Whether a walk of root would leave out the path (relative to root): the
// same stack the walk keeps, entered folder by folder down to the path, so a
// file under an ignored folder is ignored too.
bool path_ignored(const std::filesystem::path& root, const std::filesystem::path& relative);

// The names of the ignore files a walk reads in every folder.
bool is_ignore_file_name(std::string_view name);

}  // namespace rez::walk
