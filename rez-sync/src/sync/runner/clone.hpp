#pragma once
// Bringing a project another machine synced to a target onto this machine:
// cloned into a staging folder under <root>/.rez, checked (its rez.json
// names the project; nothing sync refuses to take from another machine),
// moved into place, made a data repository here, with the target's
// tracking ref at the cloned main. A failure before the move leaves no
// project folder behind.
#include <filesystem>
#include <string>
#include <variant>

#include "base/result/result.hpp"
#include "sync/errors/errors.hpp"
#include "sync/git/git.hpp"
#include "sync/repo/identity.hpp"
#include "sync/target/target.hpp"

namespace rez::sync::runner {

struct CloneError {
  enum class Kind { Git, Target, Refused };
  Kind kind = Kind::Refused;
  git::GitError git;
  SyncError target;
  std::string sentence;
  std::string text() const;
};

// The commit of the project's main.
Result<std::string, CloneError> clone_project(SyncTarget& target, const std::string& target_id,
                                              const std::filesystem::path& projects_root, const std::string& project,
                                              const SyncIdentity& identity);

// <root>/.rez/pull-<project>-<pid>-<6 hex of a SHA-256 of the time>
std::filesystem::path staging_folder(const std::filesystem::path& projects_root, const std::string& project);

}  // namespace rez::sync::runner
