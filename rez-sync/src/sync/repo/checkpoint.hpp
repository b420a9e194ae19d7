#pragma once
// A checkpoint: the project folder's pending changes committed on main,
// one commit per writer (the person's first, then each agent run), with a
// generated subject and the REZ-Device, REZ-Hlc, REZ-Actor (REZ-Run,
// REZ-Work-Order) trailers. It steps back from a repository in a half-done,
// detached or other-branch state, keeps derived files under kg/ and nested
// repositories out of history, and stops without error on git's index lock.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.hpp"
#include "sync/git/git.hpp"
#include "sync/repo/identity.hpp"
#include "sync/repo/provenance.hpp"
#include "sync/repo/repo_state.hpp"

namespace rez::sync::runner {

// A project-relative path's provenance, when known.
using ProvenanceLookup = std::function<std::optional<Provenance>(const std::string& rel_path)>;
// The project clock's current stamp.
using StampClock = std::function<std::string()>;

struct CheckpointCommit {
  std::string id;
  Provenance provenance;  // as the lookup gave it
  std::string subject;
  std::uint64_t files = 0;
};

struct CheckpointResult {
  std::vector<CheckpointCommit> commits;
  std::vector<std::string> skipped;  // nested repositories and gitlinks
  std::optional<RepoState> state;    // Clean when nothing to commit; else why it stepped back
};

Result<CheckpointResult, git::GitError> checkpoint(const git::GitCall& repo, const SyncIdentity& identity,
                                                   const ProvenanceLookup& lookup, const std::string& kind,
                                                   const StampClock& clock);

// The commit step of adoption: a checkpoint whose lookup is the attribution
// hook and whose clock is the stamp maker; the ids of the commits made.
Result<std::vector<std::string>, git::GitError> commit_changes(const git::GitCall& repo,
                                                               const SyncIdentity& identity,
                                                               const ProvenanceLookup& attribution,
                                                               const std::string& label, const StampClock& stamps);

std::string commit_message(std::uint64_t files, const std::vector<std::string>& paths, const Provenance& provenance,
                           const SyncIdentity& identity, const std::string& stamp, const std::string& kind);
// "tasks", "records", "docs", "brainstorm", ..., "other".
std::string change_kind(std::string_view path);
// Control characters removed, the first 120 characters kept, trimmed.
std::string trailer_value(std::string_view text);
bool index_locked(const git::GitError& e);

}  // namespace rez::sync::runner
