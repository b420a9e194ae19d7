/*
 * Ties the run's types to JSON in both directions: a table per record gives each member its key
 * and says how a missing, empty or unknown key is treated, and a word list per enum gives the
 * spelling of its values. The tables nest, so one for a whole run takes in its slots, and these
 * take in the findings and verdict just as a seat sent them. What comes from a request refuses
 * unknown keys, while the stored documents are read more loosely. The keys are also the format of
 * the run files, so renaming one cuts off runs already on disk. Small lookups by id hand out
 * pointers into a run for the code that changes it.
 */
#include "seats/review_run/records.hpp"

#include "base/json/record.hpp"

namespace rez::review_run {

// The argument only selects the overload and its value is ignored. The list is built on first use
// and lives as long as the program, so the reference stays valid.
const json::Words<Severity>& json_words(Severity) {
  static const json::Words<Severity> w{
      {"LOW", Severity::Low}, {"MEDIUM", Severity::Medium}, {"HIGH", Severity::High}, {"CRITICAL", Severity::Critical}};
  return w;
}

// These words go into the run file as a slot's state; "timed-out" takes a hyphen, unlike the
// enumerator.
const json::Words<SlotState>& json_words(SlotState) {
  static const json::Words<SlotState> w{{"starting", SlotState::Starting}, {"running", SlotState::Running},
                                        {"reported", SlotState::Reported}, {"died", SlotState::Died},
                                        {"timed-out", SlotState::TimedOut}, {"failed", SlotState::Failed}};
  return w;
}

// Severity{} is there just to pick the word list; the value looked up is `s`.
std::string severity_word(Severity s) { return std::string(json_words(Severity{}).text(s)); }
std::string slot_state_word(SlotState s) { return std::string(json_words(SlotState{}).text(s)); }
// Two rules in the report code hang on this: such a finding must come with proof, and the merge
// marks it as a blocker.
bool blocks(Severity s) { return s == Severity::High || s == Severity::Critical; }

const json::Record<Dimension>& Dimension::json_record() {
  using T = Dimension;
  // The table is a function-local static, as in the other records here: built once, on first use,
  // and safely so when several threads come first.
  static const auto r = json::record<T>("Dimension", json::field("id", &T::id), json::field("role", &T::role),
                                        json::field("focus", &T::focus).defaulted().skip_if_empty());
  return r;
}

const json::Record<Diff>& Diff::json_record() {
  using T = Diff;
  static const auto r = json::record<T>(
      "Diff", json::field("base", &T::base), json::field("head", &T::head),
      json::field("worktree", &T::worktree).defaulted().skip_if_empty(), json::field("cwd", &T::cwd),
      json::field("paths", &T::paths).defaulted().skip_if_empty(), json::field("files", &T::files),
      json::field("stat", &T::stat), json::field("command", &T::command));
  return r;
}

// Unknown keys are refused so that a misspelled one, say "lines" for "line", comes back as an
// error and is not silently lost. Slot nests this record, so findings read back from a run file
// are held to the same rule.
const json::Record<FindingIn>& FindingIn::json_record() {
  using T = FindingIn;
  static const auto r =
      json::record<T>("FindingIn", json::field("severity", &T::severity), json::field("title", &T::title),
                      json::field("file", &T::file), json::field("line", &T::line).defaulted().skip_if_empty(),
                      json::field("detail", &T::detail), json::field("proof", &T::proof).defaulted().skip_if_empty(),
                      json::field("confidence", &T::confidence))
          .deny_unknown();
  return r;
}

const json::Record<VerdictIn>& VerdictIn::json_record() {
  using T = VerdictIn;
  static const auto r = json::record<T>("VerdictIn", json::field("isReal", &T::is_real),
                                        json::field("confidence", &T::confidence), json::field("reason", &T::reason))
                            .deny_unknown();
  return r;
}

// Here isReal holds the outcome of verified_from, not the verifier's own answer: a refutation with
// too little confidence is stored as true.
const json::Record<Verified>& Verified::json_record() {
  using T = Verified;
  static const auto r =
      json::record<T>("Verified", json::field("isReal", &T::is_real), json::field("confidence", &T::confidence),
                      json::field("reason", &T::reason), json::field("seat", &T::seat));
  return r;
}

// Id, fingerprint and blocker are set by merge_findings and have no place in FindingIn, so a
// reviewer cannot send them. "verified" is left out until a verifier has reported.
const json::Record<Finding>& Finding::json_record() {
  using T = Finding;
  static const auto r = json::record<T>(
      "Finding", json::field("id", &T::id), json::field("severity", &T::severity), json::field("title", &T::title),
      json::field("file", &T::file), json::field("line", &T::line).skip_if_empty(),
      json::field("detail", &T::detail), json::field("proof", &T::proof).skip_if_empty(),
      json::field("confidence", &T::confidence), json::field("dimensions", &T::dimensions),
      json::field("fingerprint", &T::fingerprint), json::field("blocker", &T::blocker),
      json::field("verified", &T::verified).defaulted().skip_if_empty());
  return r;
}

// The key is written along with the rest, as the run file needs it. Whatever turns a Slot or a Run
// into JSON for a client has to take it out first.
const json::Record<Slot>& Slot::json_record() {
  using T = Slot;
  static const auto r = json::record<T>(
      "Slot", json::field("id", &T::id), json::field("kind", &T::kind),
      json::field("dimension", &T::dimension).skip_if_empty(), json::field("focus", &T::focus).skip_if_empty(),
      json::field("finding", &T::finding).skip_if_empty(), json::field("seat", &T::seat),
      json::field("role", &T::role), json::field("state", &T::state),
      json::field("reason", &T::reason).skip_if_empty(),
      json::field("findings", &T::findings).defaulted().skip_if_empty(),
      json::field("verdict", &T::verdict).skip_if_empty(), json::field("startedAt", &T::started_at),
      json::field("endedAt", &T::ended_at).skip_if_empty(), json::field("key", &T::key));
  return r;
}

// State and verdict are plain strings here, not word lists, so reading a run does not check their
// spelling. "client" may be missing on read but is written even when empty.
const json::Record<Run>& Run::json_record() {
  using T = Run;
  static const auto r = json::record<T>(
      "Run", json::field("id", &T::id), json::field("project", &T::project), json::field("by", &T::by),
      json::field("createdAt", &T::created_at), json::field("deadline", &T::deadline),
      json::field("state", &T::state), json::field("verdict", &T::verdict), json::field("why", &T::why),
      json::field("goal", &T::goal).defaulted().skip_if_empty(),
      json::field("profile", &T::profile).defaulted().skip_if_empty(),
      json::field("dimensions", &T::dimensions), json::field("diff", &T::diff), json::field("slots", &T::slots),
      json::field("findings", &T::findings), json::field("finishedAt", &T::finished_at).defaulted().skip_if_empty(),
      json::field("grant", &T::grant).defaulted().skip_if_empty(), json::field("client", &T::client).defaulted());
  return r;
}

// The pointer goes into run.slots and is void once a slot is added or removed, so look the slot up
// again after such a change.
Slot* find_slot(Run& run, std::string_view id) {
  for (auto& s : run.slots)
    if (s.id == id) return &s;
  return nullptr;
}

// Takes the optional as it is, so a slot's `finding` can be passed straight in: an unset one gives
// null, just like an id that matches nothing.
Finding* find_finding(Run& run, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (auto& f : run.findings)
    if (f.id == *id) return &f;
  return nullptr;
}
const Finding* find_finding(const Run& run, const std::optional<std::string>& id) {
  // Casting const away only shares the search above: it changes nothing, and the result is const
  // again.
  return find_finding(const_cast<Run&>(run), id);
}

// "paths" may be missing and is then an empty list, while "dimensions" stays optional, so a start
// that names none can be told from one with an empty list.
const json::Record<StartBody>& StartBody::json_record() {
  using T = StartBody;
  static const auto r =
      json::record<T>("StartBody", json::field("base", &T::base), json::field("head", &T::head),
                      json::field("worktree", &T::worktree), json::field("paths", &T::paths).defaulted(),
                      json::field("goal", &T::goal), json::field("profile", &T::profile),
                      json::field("dimensions", &T::dimensions), json::field("timeoutMin", &T::timeout_min),
                      json::field("wait", &T::wait))
          .deny_unknown();
  return r;
}

// A missing key reads as an empty string, which same_key never accepts, so the seat hears that its
// key does not match and not that the body is malformed.
const json::Record<ReportBody>& ReportBody::json_record() {
  using T = ReportBody;
  static const auto r =
      json::record<T>("ReportBody", json::field("slot", &T::slot), json::field("key", &T::key).defaulted(),
                      json::field("findings", &T::findings), json::field("verdict", &T::verdict))
          .deny_unknown();
  return r;
}

}  // namespace rez::review_run

// These stand outside the namespace, hence the full names; each type with a json_record above has
// its line here.
REZ_JSON_RECORD(rez::review_run::Dimension);
REZ_JSON_RECORD(rez::review_run::Diff);
REZ_JSON_RECORD(rez::review_run::FindingIn);
REZ_JSON_RECORD(rez::review_run::VerdictIn);
REZ_JSON_RECORD(rez::review_run::Verified);
REZ_JSON_RECORD(rez::review_run::Finding);
REZ_JSON_RECORD(rez::review_run::Slot);
REZ_JSON_RECORD(rez::review_run::Run);
REZ_JSON_RECORD(rez::review_run::StartBody);
REZ_JSON_RECORD(rez::review_run::ReportBody);
