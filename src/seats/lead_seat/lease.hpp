#pragma once
// A project's lead lease: who leads the project (reads and answers `lead`
// mail, merges, starts seats), since when, who led it before, and the
// sessions that lost the lead and may only read. Two files in the project's
// .rez folder, lead.json and retired.json, each read whole (a missing file is
// an empty record; one that does not parse is an error and never written
// over) and written whole through a temporary sibling. Every change is one
// transaction under one process-wide lock for all projects.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "governance/seat_grants/caller.hpp"
#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::lead_lease {

namespace fs = std::filesystem;
using seat_grants::Who;

// One earlier holding and how it ended ("release", "gone", "force", "handoff").
struct Previous {
  Who holder;
  std::string since;
  std::string until;
  std::string how;
  bool operator==(const Previous&) const = default;
  static const json::Record<Previous>& json_record();
};

// A drain of the lead (it was asked to hand off) in progress.
struct Drain {
  std::string asked_at;
  std::optional<double> percent;
  std::optional<std::string> ready;
  std::vector<std::string> held;
  bool operator==(const Drain&) const = default;
  static const json::Record<Drain>& json_record();
};

enum class StartHow : std::uint8_t { Turn, Time, Late };
const json::Words<StartHow>& json_words(StartHow);

// The hand-off trigger record of a holding.
struct Start {
  std::string since;
  double percent = 0;
  std::string at;
  StartHow how = StartHow::Turn;
  bool noticed = false;
  bool operator==(const Start&) const = default;
  static const json::Record<Start>& json_record();
};

// The last turn reading of a holding.
struct Seen {
  std::string since;
  std::optional<double> percent;
  std::string at;
  bool operator==(const Seen&) const = default;
  static const json::Record<Seen>& json_record();
};

// The content of lead.json.
struct Lease {
  std::optional<Who> holder;
  std::string since;               // empty while nobody holds it
  std::vector<Previous> previous;  // newest first, at most 20
  std::optional<Drain> drain;
  std::vector<std::string> held;
  std::optional<Start> start;
  std::optional<Seen> turn;
  bool operator==(const Lease&) const = default;
  static const json::Record<Lease>& json_record();
};

// A session that lost the lead and may only read.
struct Retired {
  Who who;
  std::string project;
  std::string successor;
  std::string at;
  bool operator==(const Retired&) const = default;
  static const json::Record<Retired>& json_record();
};

// The content of retired.json: oldest first, at most 20.
struct RetiredDoc {
  std::vector<Retired> retired;
  bool operator==(const RetiredDoc&) const = default;
  static const json::Record<RetiredDoc>& json_record();
};

inline constexpr std::size_t kKeepPrevious = 20;
inline constexpr std::size_t kKeepRetired = 20;

// <root>/<project>/.rez/lead.json and retired.json, after the id rule.
Result<fs::path> lease_path(const fs::path& root, std::string_view project);
Result<fs::path> retired_path(const fs::path& root, std::string_view project);

// The lease as stored, without the lock.
Result<Lease> read_lease(const fs::path& root, std::string_view project);
// The project's retired list as stored, oldest first.
Result<std::vector<Retired>> retired_list(const fs::path& root, std::string_view project);
// The caller's own entry among the project's retired sessions, if any.
Result<std::optional<Retired>> retired_of(const fs::path& root, std::string_view project, const Who& who);

Status write_lease(const fs::path& path, const Lease& lease);
Status write_retired(const fs::path& path, const RetiredDoc& doc);

// Whether a holder is still there: a seat that is live, else a terminal that
// runs, else a tab with a running terminal of this project; a holder known
// only by a session id is never alive.
bool holder_alive(const Who& holder, std::string_view project);

// The lease is held by another session.
struct Held {
  Who holder;
  std::string since;
};
// The caller is a retired session.
struct WasRetired {
  Retired entry;
};
using Refusal = std::variant<Held, WasRetired>;
using LeadCheck = std::variant<Lease, Held, WasRetired>;

// The lead's own act: a caller with identity takes a free lease, or the
// lease of a holder that is gone, or keeps its own (gaining members it now
// carries); another live holder or the caller's retirement refuses. A caller
// without identity is not subject to the lease: the lease is read, unchanged.
Result<LeadCheck> ensure_lead(const fs::path& root, std::string_view project, const Who& who);

// ---- take and release ----------------------------------------------------------

// The sentence of a take without identity: nothing is read or written.
inline constexpr std::string_view kNoTaker =
    "who is taking it? Run it from the session that is to be the lead (a REZ terminal or seat: its tab or name "
    "rides the call)";

// A take that went through: the lease after it, and the live holder it
// forced out (retired), if any.
struct Taken {
  Lease lease;
  std::optional<Who> displaced;
};
using TakeOutcome = std::variant<Taken, Held, WasRetired>;
// The explicit take. A free lease, one whose holder is gone, or (with
// force) one of a live holder passes to the caller, whose own retirement
// is lifted; a forced-out holder is retired under the caller's name, its
// record carrying the terminal of its live seat too. Without force a live
// holder, or the caller's own retirement, refuses.
Result<TakeOutcome> take(const fs::path& root, std::string_view project, const Who& who, bool force);

using ReleaseOutcome = std::variant<Lease, Held>;
// The holder gives the lease up; a free lease stays as it is; anyone else
// is refused while there is a holder, alive or not.
Result<ReleaseOutcome> release(const fs::path& root, std::string_view project, const Who& who);

// The holding passes to `to`: the old one goes to the front of `previous`
// with `how`, a drain ends (the seats it held stay held), `since` is now.
void move_to(Lease& lease, const Who& to, std::string_view how);
// The session is listed once, with this retirement, at the end.
void add_retired(std::vector<Retired>& list, std::string_view project, const Who& who, std::string_view successor);
// The retired records of sessions that may be ended now: not the holder's
// own, and those naming the holder as successor only once its start of
// this holding is recorded.
std::vector<Retired> retired_to_end(const Lease& lease, const std::vector<Retired>& list);

// Whether a seat of that name is in the hand-off set: a new lead being
// started by a hand-off, which counts as there while it starts.
bool is_handing_off(std::string_view seat);

// The notice, then one space and the trimmed note cut to 2000 characters
// when a note that is not blank is given.
std::string with_note(std::string_view notice, const std::optional<std::string>& note);

// Whether the caller holds the project's lease; a failure counts as no.
bool holds_lease(const fs::path& root, std::string_view project, const Who& who);

// Whether the project's lease is held by the terminal of these ids (its PTY
// id or its stable id): the holder's own terminal, else its seat's live one.
bool held_by_terminal(const fs::path& root, std::string_view project, std::string_view pty_id,
                      std::string_view terminal_id);

// The body of the 409 answer to a caller that is not the lead.
json::Object not_lead_body(const Refusal& r, std::string_view project);

// One read-change-write of both files under the lease lock; a file is
// written only when it changed (lead.json first).
using Change = std::function<Status(Lease&, std::vector<Retired>&)>;
Status update(const fs::path& root, std::string_view project, const Change& change);

// A hand-off's new lead, marked while it starts: its seat counts as there
// before its terminal runs, so no read finds the lease "gone" meanwhile.
void mark_lead_handoff(std::string_view seat, bool on);
class InFlight {
 public:
  explicit InFlight(std::string seat) : seat_(std::move(seat)) { mark_lead_handoff(seat_, true); }
  ~InFlight() { mark_lead_handoff(seat_, false); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::string seat_;
};

// The ready document in the drain record, when the lease shows a drain:
// the drain's `ready` afterwards; none without a drain.
Result<std::optional<std::string>> note_ready(const fs::path& root, std::string_view project,
                                              const std::string& accepted);
// The lead passes to `successor` (a seat, no session yet): the retiring
// identity joins the retired list, the holding moves to `previous` with how
// "handoff", the drain ends.
Status pass_lease(const fs::path& root, std::string_view project, const Who& retiring, const std::string& successor);
// A failed new lead: while `successor` holds the lease, its retired records
// of the retiring identity go and the retiring identity holds it again.
Status return_lease(const fs::path& root, std::string_view project, const std::string& successor,
                    const Who& retiring);
// The lead is asked to drain: the drain record (asked now, the percent), made
// only while `holder` still holds the lease; whether one was made (false
// when a drain was already recorded).
Result<bool> begin_drain(const fs::path& root, std::string_view project, const Who& holder,
                         std::optional<double> percent);
// The seat holder's agent session, once it is known.
Status set_holder_session(const fs::path& root, std::string_view project, const std::string& seat,
                          const std::optional<std::string>& session);
// The drain record: asked now at `percent`, its ready and held kept from a
// drain already there.
Status mark_draining(const fs::path& root, std::string_view project, std::optional<double> percent);
// The drain record is gone.
Status clear_drain(const fs::path& root, std::string_view project);

// ---- retired sessions, answered from memory ----------------------------------
// A process-wide map per projects root of every project's retired list,
// built from disk on a root's first lookup and kept current by every
// transaction that changes a list.

// Every project folder under the root whose retired.json holds a record;
// lists that do not read are left out.
std::vector<std::pair<std::string, std::vector<Retired>>> load_retired_lists(const fs::path& root);
void update_retired_cache(const fs::path& root, std::string_view project, std::vector<Retired> list);
// The project's retired list names this seat.
bool is_retired(const fs::path& root, std::string_view project, std::string_view seat);
// A retired record of the same session as the caller (by session, else by
// terminal); none for a caller that carries neither.
std::optional<Retired> find_retired(const fs::path& root, const Who& caller);
// The caller's record in the project's retired list (the same caller);
// none for a caller without identity.
std::optional<Retired> find_retired(const fs::path& root, std::string_view project, const Who& caller);
// Retired leads this process has ended (keyed by `retired_key`).
std::string retired_key(std::string_view project, const Retired& r);
void mark_ended(std::string_view key);
bool is_ended(std::string_view key);

// ---- the seats a lead coordinates --------------------------------------------

// A worker of the project's mail whose coordinator is the lead's seat (or
// the role `lead`) and which still runs.
struct LeadWorker {
  std::string name;
  std::string folder;
  std::optional<std::string> worktree, branch;
};
std::vector<LeadWorker> lead_workers(const fs::path& root, std::string_view project, const Who& lead);
// The seats told to hold, in place of those held before: the drain's
// `held` when a drain is recorded, else the lease's own.
Status record_held(const fs::path& root, std::string_view project, const std::vector<std::string>& seats);
// The seats the lease holds (the drain's, else its own), with their folders and states
// ("gone" for a seat whose terminal ended).
struct HeldSeat {
  std::string name, folder, state;
  std::optional<std::string> worktree, branch;
};
std::vector<HeldSeat> held_seats(const fs::path& root, std::string_view project);
// The held lists emptied, the lease's and its drain's.
Status clear_held(const fs::path& root, std::string_view project);

}  // namespace rez::lead_lease
