/*
 * Holds the rules of a machine's life and the form in which it is stored. Word tables and field
 * records map the types to JSON, and two predicates and allows() decide from the state alone what
 * a machine counts as and may do next. Ids and instance names are built here too, the second from
 * the first, so that both end in the same 12 characters.
 */
#include "local/machines/record.hpp"

#include <array>
#include <cstdio>

#include "base/random/random.hpp"

namespace rez::machines {

// The unnamed parameter just picks the overload by type; its value is ignored. The table is built
// on the first call and shared afterwards, so the returned reference stays valid.
const json::Words<State>& json_words(State) {
  static const json::Words<State> w{{"creating", State::Creating},         {"stopped", State::Stopped},
                                    {"starting", State::Starting},         {"running", State::Running},
                                    {"stopping", State::Stopping},         {"snapshotting", State::Snapshotting},
                                    {"restoring", State::Restoring},       {"deleting", State::Deleting},
                                    {"deleted", State::Deleted},           {"failed", State::Failed},
                                    {"missing", State::Missing}};
  return w;
}
const json::Words<Kind>& json_words(Kind) {
  static const json::Words<Kind> w{{"container", Kind::Container}, {"vm", Kind::Vm}, {"remote", Kind::Remote}};
  return w;
}
const json::Words<Lifetime>& json_words(Lifetime) {
  static const json::Words<Lifetime> w{{"keep", Lifetime::Keep}, {"stop", Lifetime::Stop}, {"delete", Lifetime::Delete}};
  return w;
}
const json::Words<Egress>& json_words(Egress) {
  static const json::Words<Egress> w{{"deny", Egress::Deny}, {"allow", Egress::Allow}};
  return w;
}

std::string_view state_text(State s) { return json_words(State{}).text(s); }

// States in which an operation is under way. allows() accepts no operation in any of them.
bool is_busy(State s) {
  switch (s) {
    case State::Creating:
    case State::Starting:
    case State::Stopping:
    case State::Snapshotting:
    case State::Restoring:
    case State::Deleting:
      return true;
    default:
      return false;
  }
}

// Wider than Running. Creating and Deleting are busy but do not count here, while Snapshotting and
// Restoring count even if the machine was stopped when they began.
bool counts_running(State s) {
  return s == State::Starting || s == State::Running || s == State::Stopping || s == State::Snapshotting ||
         s == State::Restoring;
}

// Indexed by the enum's value, so the names must stay in the order in which Op declares its
// members. A new member needs its entry at the same place.
std::string_view op_name(Op op) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "start", "stop", "restart", "snapshot", "restore", "clone", "exec", "edit", "delete", "delete a snapshot of"};
  return kNames[static_cast<std::size_t>(op)];
}

// A failed machine can be started again or deleted, a missing one can just be deleted, and a
// deleted one allows nothing.
bool allows(Op op, State s) {
  const bool up = s == State::Running;
  const bool settled = s == State::Stopped || up;
  switch (op) {
    case Op::Start:
      return s == State::Stopped || s == State::Failed;
    case Op::Stop:
    case Op::Restart:
    case Op::Exec:
      return up;
    case Op::Snapshot:
    case Op::Restore:
    case Op::Clone:
    case Op::Edit:
    case Op::DeleteSnapshot:
      return settled;
    case Op::Delete:
      return settled || s == State::Failed || s == State::Missing;
  }
  return false;
}

// deny_unknown() makes a stray key an error. NetworkPolicy does not ask for this, and there an
// additional key is skipped.
const json::Record<Limits>& Limits::json_record() {
  static const auto r = json::record<Limits>("Limits", json::field("cpus", &Limits::cpus),
                                             json::field("memoryMiB", &Limits::memoryMiB),
                                             json::field("diskGiB", &Limits::diskGiB),
                                             json::field("processes", &Limits::processes))
                            .deny_unknown();
  return r;
}

const json::Record<NetworkPolicy>& NetworkPolicy::json_record() {
  static const auto r = json::record<NetworkPolicy>("NetworkPolicy",
                                                    json::field("egress", &NetworkPolicy::egress),
                                                    json::field("allow", &NetworkPolicy::allow).defaulted());
  return r;
}

namespace {
bool no_text(const std::optional<std::string>& t) { return !t.has_value(); }
}  // namespace

const json::Record<Snapshot>& Snapshot::json_record() {
  static const auto r = json::record<Snapshot>("Snapshot", json::field("name", &Snapshot::name),
                                               json::field("createdAt", &Snapshot::createdAt),
                                               json::field("by", &Snapshot::by).skip_if(&no_text));
  return r;
}

// An absent title is left out of the JSON, whereas project, socket and error carry no such rule.
// Labels and snapshots are defaulted, so a stored record without them still reads.
const json::Record<Machine>& Machine::json_record() {
  using M = Machine;
  static const auto r = json::record<M>(
      "Machine", json::field("id", &M::id), json::field("name", &M::name),
      json::field("title", &M::title).skip_if(&no_text), json::field("project", &M::project),
      json::field("owner", &M::owner), json::field("kind", &M::kind), json::field("backend", &M::backend),
      json::field("image", &M::image), json::field("state", &M::state), json::field("limits", &M::limits),
      json::field("network", &M::network), json::field("lifetime", &M::lifetime),
      json::field("labels", &M::labels).defaulted(), json::field("createdBy", &M::createdBy),
      json::field("createdAt", &M::createdAt), json::field("updatedAt", &M::updatedAt),
      json::field("snapshots", &M::snapshots).defaulted(), json::field("socket", &M::socket),
      json::field("error", &M::error), json::field("version", &M::version));
  return r;
}

// Six random bytes as two hex digits each: 12 digits after the prefix, 16 characters in all.
std::string new_machine_id() {
  std::array<std::uint8_t, 6> b{};
  (void)random::random_bytes(b);
  std::string id = "mch_";
  for (auto x : b) {
    // Two digits and the terminating NUL that snprintf writes.
    char two[3];
    std::snprintf(two, sizeof two, "%02x", x);
    id += two;
  }
  return id;
}

// Lowercases ASCII letters and folds each run of other characters into one dash, with none at the
// front: "My  App!" becomes "my-app-" and, once trimmed, "my-app".
std::string instance_name(const std::optional<std::string>& project, std::string_view id) {
  std::string slug;
  if (project)
    for (char c : *project) {
      const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      const bool word = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9');
      if (word) slug += l;
      else if (!slug.empty() && slug.back() != '-') slug += '-';
    }
  // Cut before the trailing dashes are removed, because the cut itself can leave a dash at the
  // end.
  if (slug.size() > 40) slug.resize(40);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // Reached without a project and also when its name has no ASCII letter or digit.
  if (slug.empty()) slug = "none";
  // Takes the last 12 characters, which drops "mch_"; a shorter id is used whole.
  return "rez-" + slug + "-" + std::string(id.substr(id.size() >= 12 ? id.size() - 12 : 0));
}

}  // namespace rez::machines
