/*
 * Turns the outcome of a sync turn into a sentence for people and into JSON for callers. Both
 * forms branch on the same outcome kind, so a new kind needs a case in each switch. The functions
 * keep no state and only read what they are given.
 */
#include "data_sync/sync_loop/report.hpp"

#include "sync/merge/conflict.hpp"

namespace rez::data_sync {

namespace {
// Keeps order and duplicates; an empty list becomes an empty array, not null.
json::Value names(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& n : list) a.emplace_back(n);
  return a;
}
}  // namespace

std::string report_summary(const sync::runner::SyncOutcome& report) {
  // Findings win over everything else: the integrate result and the pushed flag are then left out
  // of the sentence.
  if (!report.findings.empty())
    return std::to_string(report.findings.size()) + " thing(s) that look like a secret were found: nothing was sent";
  using K = sync::integrate::IntegrateOutcome::Kind;
  std::string first;
  if (!report.integrate) {
    first = "the remote was empty";
  } else {
    const auto& i = *report.integrate;
    switch (i.kind) {
      case K::UpToDate: first = "nothing new from the remote"; break;
      case K::FastForwarded: first = "took " + std::to_string(i.paths.size()) + " file(s) from the remote"; break;
      case K::Merged:
        first = "merged " + std::to_string(i.paths.size()) + " file(s), " + std::to_string(i.conflicts.size()) +
                " conflict(s) kept";
        break;
      case K::LocalChanges:
        first = std::to_string(i.paths.size()) + " file(s) changed while syncing; will try again";
        break;
    }
  }
  // With 2 paths, 1 conflict and a push, a merge reads "merged 2 file(s), 1 conflict(s) kept;
  // pushed".
  return first + "; " + (report.pushed ? "pushed" : "nothing to push");
}

std::string blocked_summary(std::size_t n) {
  // Noun and verb take their "s" in opposite cases: 1 gives "thing that looks", 0 or 3 give
  // "things that look".
  return std::to_string(n) + " thing" + (n == 1 ? "" : "s") + " that look" + (n == 1 ? "s" : "") +
         " like a secret: nothing was sent";
}

json::Value integrate_json(const std::optional<sync::integrate::IntegrateOutcome>& outcome) {
  if (!outcome) return nullptr;
  using K = sync::integrate::IntegrateOutcome::Kind;
  json::Object o;
  switch (outcome->kind) {
    case K::UpToDate: o.set("kind", "up-to-date"); break;
    case K::FastForwarded:
      o.set("kind", "fast-forward");
      o.set("to", outcome->commit);
      o.set("changed", names(outcome->paths));
      break;
    // The braces scope the conflicts array; without them the jump to the next case would cross its
    // initialization and not compile.
    case K::Merged: {
      o.set("kind", "merged");
      o.set("commit", outcome->commit);
      o.set("changed", names(outcome->paths));
      json::Array conflicts;
      for (const auto& c : outcome->conflicts) conflicts.push_back(conflict_json(c));
      o.set("conflicts", std::move(conflicts));
      break;
    }
    case K::LocalChanges:
      o.set("kind", "busy");
      o.set("paths", names(outcome->paths));
      break;
  }
  return o;
}

json::Value conflict_json(const sync::integrate::ConflictSummary& c) {
  json::Object o;
  o.set("id", c.id);
  o.set("kind", std::string(merge::kind_text(c.kind)));
  o.set("path", c.path);
  // The key is set even without a field, as null, so readers find the same five keys each time.
  o.set("field", c.field ? json::Value(*c.field) : json::Value(nullptr));
  o.set("text", c.description);
  return o;
}

}  // namespace rez::data_sync
