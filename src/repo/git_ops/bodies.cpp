/*
 * Describes to the JSON layer how each request body and query string of the git operations maps
 * onto its struct. Each json_record() builds one table on first call, pairing wire keys with
 * member pointers, and returns the same object from then on. The macros at the end tie the types
 * to that layer, two as queries and the rest as JSON bodies. A field added to a struct reaches
 * requests only once it is listed in its table here, and the key strings are what clients send, so
 * renaming one changes the interface.
 */
#include "repo/git_ops/bodies.hpp"

#include "base/json/record.hpp"

namespace rez::git_ops {

// The plain bool members are marked defaulted() because they have no empty state of their own; the
// optional members carry absence in the type, so a handler can tell a missing limit from limit=0.
const json::Record<GitHistoryQuery>& GitHistoryQuery::json_record() {
  using Q = GitHistoryQuery;
  static const auto r = json::record<Q>(
      "GitHistoryQuery", json::field("branch", &Q::branch), json::field("author", &Q::author),
      json::field("since", &Q::since), json::field("until", &Q::until), json::field("text", &Q::text),
      json::field("path", &Q::path), json::field("regex", &Q::regex).defaulted(),
      json::field("matchCase", &Q::matchCase).defaulted(), json::field("firstParent", &Q::firstParent).defaulted(),
      json::field("merges", &Q::merges), json::field("all", &Q::all).defaulted(), json::field("limit", &Q::limit),
      json::field("skip", &Q::skip), json::field("worktree", &Q::worktree));
  return r;
}

// One record serves several GET routes, so it accepts keys that a given route may not read. As
// above, staged is the one field that needs defaulted(), being the only member that is not an
// optional.
const json::Record<GitViewQuery>& GitViewQuery::json_record() {
  using Q = GitViewQuery;
  static const auto r = json::record<Q>(
      "GitViewQuery", json::field("worktree", &Q::worktree), json::field("limit", &Q::limit),
      json::field("base", &Q::base), json::field("head", &Q::head), json::field("to", &Q::to),
      json::field("mode", &Q::mode), json::field("from", &Q::from), json::field("path", &Q::path),
      json::field("staged", &Q::staged).defaulted(), json::field("remote", &Q::remote),
      json::field("context", &Q::context), json::field("side", &Q::side));
  return r;
}

// Unlike the two queries, the bodies mark their optional members defaulted() as well, so a new
// body field should follow suit to keep its key omissible.
const json::Record<CommitsBody>& CommitsBody::json_record() {
  static const auto r =
      json::record<CommitsBody>("CommitsBody", json::field("commits", &CommitsBody::commits).defaulted(),
                                json::field("worktree", &CommitsBody::worktree).defaulted());
  return r;
}

const json::Record<ResetBody>& ResetBody::json_record() {
  static const auto r = json::record<ResetBody>(
      "ResetBody", json::field("to", &ResetBody::to).defaulted(), json::field("mode", &ResetBody::mode).defaulted(),
      json::field("confirm", &ResetBody::confirm).defaulted(), json::field("worktree", &ResetBody::worktree).defaulted());
  return r;
}

const json::Record<ActionBody>& ActionBody::json_record() {
  static const auto r = json::record<ActionBody>("ActionBody", json::field("action", &ActionBody::action).defaulted(),
                                                 json::field("worktree", &ActionBody::worktree).defaulted());
  return r;
}

// One step of a rebase plan. It is a record in its own right because RebaseBody holds a list of
// these, and each element of that list is read through this table.
const json::Record<PlanEntryBody>& PlanEntryBody::json_record() {
  static const auto r = json::record<PlanEntryBody>(
      "PlanEntryBody", json::field("action", &PlanEntryBody::action).defaulted(),
      json::field("hash", &PlanEntryBody::hash).defaulted(), json::field("message", &PlanEntryBody::message).defaulted());
  return r;
}

// The order of the entries array is the order of the plan, so it has to survive reading; entries
// left out gives an empty list.
const json::Record<RebaseBody>& RebaseBody::json_record() {
  static const auto r = json::record<RebaseBody>(
      "RebaseBody", json::field("from", &RebaseBody::from).defaulted(),
      json::field("entries", &RebaseBody::entries).defaulted(),
      json::field("autostash", &RebaseBody::autostash).defaulted(), json::field("worktree", &RebaseBody::worktree).defaulted());
  return r;
}

const json::Record<RenameBody>& RenameBody::json_record() {
  static const auto r = json::record<RenameBody>("RenameBody", json::field("from", &RenameBody::from).defaulted(),
                                                 json::field("to", &RenameBody::to).defaulted(),
                                                 json::field("worktree", &RenameBody::worktree).defaulted());
  return r;
}

const json::Record<BranchBody>& BranchBody::json_record() {
  static const auto r = json::record<BranchBody>("BranchBody", json::field("branch", &BranchBody::branch).defaulted(),
                                                 json::field("remote", &BranchBody::remote).defaulted(),
                                                 json::field("worktree", &BranchBody::worktree).defaulted());
  return r;
}

const json::Record<ForceBody>& ForceBody::json_record() {
  static const auto r = json::record<ForceBody>(
      "ForceBody", json::field("remote", &ForceBody::remote).defaulted(), json::field("expect", &ForceBody::expect).defaulted(),
      json::field("confirm", &ForceBody::confirm).defaulted(), json::field("worktree", &ForceBody::worktree).defaulted());
  return r;
}

const json::Record<HunkBody>& HunkBody::json_record() {
  static const auto r = json::record<HunkBody>(
      "HunkBody", json::field("path", &HunkBody::path).defaulted(),
      json::field("action", &HunkBody::action).defaulted(), json::field("id", &HunkBody::id).defaulted(),
      json::field("ids", &HunkBody::ids).defaulted(), json::field("context", &HunkBody::context).defaulted(),
      json::field("worktree", &HunkBody::worktree).defaulted());
  return r;
}

}  // namespace rez::git_ops

// These sit outside the namespace and name their types in full. The two query types also set
// kQuery in the header, so a new query type needs both the flag and this form of the macro.
REZ_QUERY_RECORD(rez::git_ops::GitHistoryQuery);
REZ_QUERY_RECORD(rez::git_ops::GitViewQuery);
REZ_JSON_RECORD(rez::git_ops::CommitsBody);
REZ_JSON_RECORD(rez::git_ops::ResetBody);
REZ_JSON_RECORD(rez::git_ops::ActionBody);
REZ_JSON_RECORD(rez::git_ops::PlanEntryBody);
REZ_JSON_RECORD(rez::git_ops::RebaseBody);
REZ_JSON_RECORD(rez::git_ops::RenameBody);
REZ_JSON_RECORD(rez::git_ops::BranchBody);
REZ_JSON_RECORD(rez::git_ops::ForceBody);
REZ_JSON_RECORD(rez::git_ops::HunkBody);
