/*
 * Describes how the JSON bodies of the git panel's requests map onto their structs. Each
 * json_record pairs JSON keys with struct members and marks the fields that a request may leave
 * out; the unmarked ones have to be sent. A key that is missing from a record is not filled from
 * the request, so a new member needs a line here as well.
 */
#include "repo/git_panel/bodies.hpp"

#include "base/json/record.hpp"

namespace rez::git_panel {

const json::Record<TabPathsBody>& TabPathsBody::json_record() {
  // The record is built on the first call and kept until the process ends, so the returned
  // reference stays valid. C++ makes this initialisation happen once even when threads arrive
  // together. The other records below work the same way.
  static const auto r = json::record<TabPathsBody>("TabPathsBody", json::field("paths", &TabPathsBody::paths),
                                                   json::field("worktree", &TabPathsBody::worktree).defaulted());
  return r;
}

const json::Record<TabCommitBody>& TabCommitBody::json_record() {
  // The message is not defaulted, so an amend has to send one too.
  static const auto r = json::record<TabCommitBody>(
      "TabCommitBody", json::field("message", &TabCommitBody::message),
      json::field("amend", &TabCommitBody::amend).defaulted(),
      json::field("worktree", &TabCommitBody::worktree).defaulted());
  return r;
}

const json::Record<TabBranchBody>& TabBranchBody::json_record() {
  static const auto r = json::record<TabBranchBody>(
      "TabBranchBody", json::field("action", &TabBranchBody::action), json::field("name", &TabBranchBody::name),
      json::field("from", &TabBranchBody::from).defaulted(), json::field("force", &TabBranchBody::force).defaulted(),
      json::field("worktree", &TabBranchBody::worktree).defaulted());
  return r;
}

const json::Record<RevisionBody>& RevisionBody::json_record() {
  static const auto r = json::record<RevisionBody>("RevisionBody", json::field("rev", &RevisionBody::rev),
                                                   json::field("worktree", &RevisionBody::worktree).defaulted());
  return r;
}

const json::Record<TabTagBody>& TabTagBody::json_record() {
  // The record is named TagBody, unlike its struct, so whatever reads the record's name sees
  // TagBody. It has no worktree key; in git, tags belong to the repository and are shared by its
  // worktrees.
  static const auto r = json::record<TabTagBody>(
      "TagBody", json::field("action", &TabTagBody::action), json::field("name", &TabTagBody::name),
      json::field("rev", &TabTagBody::rev).defaulted(), json::field("message", &TabTagBody::message).defaulted());
  return r;
}

const json::Record<TabSyncBody>& TabSyncBody::json_record() {
  // Only op has to be sent; mode, remote, track and worktree may each be left out.
  static const auto r = json::record<TabSyncBody>(
      "TabSyncBody", json::field("op", &TabSyncBody::op), json::field("mode", &TabSyncBody::mode).defaulted(),
      json::field("remote", &TabSyncBody::remote).defaulted(), json::field("track", &TabSyncBody::track).defaulted(),
      json::field("worktree", &TabSyncBody::worktree).defaulted());
  return r;
}

const json::Record<TabMergeBody>& TabMergeBody::json_record() {
  static const auto r = json::record<TabMergeBody>("TabMergeBody", json::field("name", &TabMergeBody::name),
                                                   json::field("worktree", &TabMergeBody::worktree).defaulted());
  return r;
}

const json::Record<NameBody>& NameBody::json_record() {
  static const auto r = json::record<NameBody>("NameBody", json::field("name", &NameBody::name));
  return r;
}

const json::Record<TabStashBody>& TabStashBody::json_record() {
  // An omitted includeUntracked means true, so a caller who wants untracked files left alone has
  // to send false. The JSON key is camel case while the member is not. Stashes, like tags, are
  // shared by a repository's worktrees, and no worktree key is read.
  static const auto r = json::record<TabStashBody>(
      "TabStashBody", json::field("action", &TabStashBody::action), json::field("ref", &TabStashBody::ref).defaulted(),
      json::field("message", &TabStashBody::message).defaulted(),
      json::field("includeUntracked", &TabStashBody::include_untracked).defaults_to(true));
  return r;
}

const json::Record<RemoteAddBody>& RemoteAddBody::json_record() {
  // Both name and url are required, while replace has to be asked for explicitly.
  static const auto r = json::record<RemoteAddBody>("RemoteAddBody", json::field("name", &RemoteAddBody::name),
                                                    json::field("url", &RemoteAddBody::url),
                                                    json::field("replace", &RemoteAddBody::replace).defaulted());
  return r;
}

const json::Record<ToolBody>& ToolBody::json_record() {
  static const auto r = json::record<ToolBody>("ToolBody", json::field("tool", &ToolBody::tool));
  return r;
}

}  // namespace rez::git_panel
