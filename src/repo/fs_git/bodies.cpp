/*
 * Ties the request and answer structs to their JSON objects by pairing key strings with member
 * pointers. Each json_record builds its table on the first call and keeps it in a function-local
 * static, so the returned reference stays good for later calls and concurrent first calls build it
 * once. The key strings are what clients see: a member can be renamed freely, but changing a
 * string changes the interface. In the request bodies, the fields marked defaulted are exactly
 * those that are optional or have an initial value in the struct.
 */
#include "repo/fs_git/bodies.hpp"

#include "base/json/record.hpp"

namespace rez::fs_git {

const json::Record<PathsBody>& PathsBody::json_record() {
  static const auto r =
      json::record<PathsBody>("PathsBody", json::field("repo", &PathsBody::repo), json::field("paths", &PathsBody::paths));
  return r;
}

// The struct starts amend at false, so a body that leaves it out stands for an ordinary commit.
const json::Record<CommitBody>& CommitBody::json_record() {
  static const auto r = json::record<CommitBody>("CommitBody", json::field("repo", &CommitBody::repo),
                                                 json::field("message", &CommitBody::message),
                                                 json::field("amend", &CommitBody::amend).defaulted());
  return r;
}

// The action is a plain string here, so its value has to be checked by whoever uses the body. An
// absent from stays distinct from an empty one, while an absent force is the same as false.
const json::Record<BranchBody>& BranchBody::json_record() {
  static const auto r = json::record<BranchBody>(
      "BranchBody", json::field("repo", &BranchBody::repo), json::field("action", &BranchBody::action),
      json::field("name", &BranchBody::name), json::field("from", &BranchBody::from).defaulted(),
      json::field("force", &BranchBody::force).defaulted());
  return r;
}

const json::Record<TagBody>& TagBody::json_record() {
  static const auto r = json::record<TagBody>(
      "TagBody", json::field("repo", &TagBody::repo), json::field("action", &TagBody::action),
      json::field("name", &TagBody::name), json::field("rev", &TagBody::rev).defaulted(),
      json::field("message", &TagBody::message).defaulted());
  return r;
}

const json::Record<CheckoutBody>& CheckoutBody::json_record() {
  static const auto r = json::record<CheckoutBody>("CheckoutBody", json::field("repo", &CheckoutBody::repo),
                                                   json::field("rev", &CheckoutBody::rev));
  return r;
}

// track is an optional bool and so has three states: left out, false and true. A plain bool would
// merge the first two.
const json::Record<SyncBody>& SyncBody::json_record() {
  static const auto r = json::record<SyncBody>(
      "SyncBody", json::field("repo", &SyncBody::repo), json::field("op", &SyncBody::op),
      json::field("mode", &SyncBody::mode).defaulted(), json::field("remote", &SyncBody::remote).defaulted(),
      json::field("track", &SyncBody::track).defaulted());
  return r;
}

const json::Record<RepoBody>& RepoBody::json_record() {
  static const auto r = json::record<RepoBody>("RepoBody", json::field("repo", &RepoBody::repo));
  return r;
}

const json::Record<MergeBody>& MergeBody::json_record() {
  static const auto r =
      json::record<MergeBody>("MergeBody", json::field("repo", &MergeBody::repo), json::field("name", &MergeBody::name));
  return r;
}

// includeUntracked is the one key in these records that is spelled differently from its member.
const json::Record<StashBody>& StashBody::json_record() {
  static const auto r = json::record<StashBody>(
      "StashBody", json::field("repo", &StashBody::repo), json::field("action", &StashBody::action),
      json::field("ref", &StashBody::ref).defaulted(), json::field("message", &StashBody::message).defaulted(),
      json::field("includeUntracked", &StashBody::include_untracked).defaulted());
  return r;
}

const json::Record<RemotesAnswer>& RemotesAnswer::json_record() {
  static const auto r =
      json::record<RemotesAnswer>("RemotesAnswer", json::field("remotes", &RemotesAnswer::remotes));
  return r;
}

const json::Record<OkAnswer>& OkAnswer::json_record() {
  static const auto r = json::record<OkAnswer>("OkAnswer", json::field("ok", &OkAnswer::ok));
  return r;
}

// ok starts as true in the struct, so code that fills in only the commit still answers with ok
// set.
const json::Record<CommitAnswer>& CommitAnswer::json_record() {
  static const auto r = json::record<CommitAnswer>("CommitAnswer", json::field("ok", &CommitAnswer::ok),
                                                   json::field("commit", &CommitAnswer::commit));
  return r;
}

const json::Record<LogAnswer>& LogAnswer::json_record() {
  static const auto r = json::record<LogAnswer>("LogAnswer", json::field("commits", &LogAnswer::commits));
  return r;
}

}  // namespace rez::fs_git
