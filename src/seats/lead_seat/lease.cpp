/*
 * Keeps who leads a project in lead.json and which sessions lost the lead in retired.json. The
 * operations that change them go through transaction, which holds one process-wide mutex while it
 * reads both files, lets a callback edit the records, trims them and writes back what changed.
 * Whether a holder is still alive comes from running seats, open terminals and an in-memory set of
 * seats in a hand-off. Session lookups use a per-root cache of the retired lists, built on first
 * use and refreshed when a transaction writes a changed list.
 */
#include "seats/lead_seat/lease.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "seats/mail_store/store.hpp"
#include "seats/seats/seats.hpp"
#include "v2/project_records/ids.hpp"
#include "terminals/pty/pty.hpp"

namespace rez::lead_lease {

// The unnamed argument only selects this overload by its type; its value is not read.
const json::Words<StartHow>& json_words(StartHow) {
  static const json::Words<StartHow> w{{"turn", StartHow::Turn}, {"time", StartHow::Time}, {"late", StartHow::Late}};
  return w;
}

namespace {
// Used as the skip test of Start's noticed field, so that the field is written only once it is
// true.
bool is_false(const bool& b) { return !b; }
}  // namespace

const json::Record<Previous>& Previous::json_record() {
  static const auto r = json::record<Previous>("Previous", json::field("holder", &Previous::holder),
                                               json::field("since", &Previous::since),
                                               json::field("until", &Previous::until), json::field("how", &Previous::how));
  return r;
}

const json::Record<Drain>& Drain::json_record() {
  static const auto r = json::record<Drain>(
      "Drain", json::field("askedAt", &Drain::asked_at), json::field("percent", &Drain::percent).skip_if_empty(),
      json::field("ready", &Drain::ready).skip_if_empty(), json::field("held", &Drain::held).defaulted().skip_if_empty());
  return r;
}

const json::Record<Start>& Start::json_record() {
  static const auto r = json::record<Start>(
      "Start", json::field("since", &Start::since), json::field("percent", &Start::percent),
      json::field("at", &Start::at), json::field("how", &Start::how).defaults_to(StartHow::Turn),
      json::field("noticed", &Start::noticed).defaulted().skip_if(&is_false));
  return r;
}

const json::Record<Seen>& Seen::json_record() {
  static const auto r =
      json::record<Seen>("Seen", json::field("since", &Seen::since),
                         json::field("percent", &Seen::percent).skip_if_empty(), json::field("at", &Seen::at));
  return r;
}

// A released lease has no holder and an empty since, while its previous holders stay on record.
const json::Record<Lease>& Lease::json_record() {
  static const auto r = json::record<Lease>(
      "Lease", json::field("holder", &Lease::holder).skip_if_empty(), json::field("since", &Lease::since).defaulted(),
      json::field("previous", &Lease::previous).defaulted().skip_if_empty(),
      json::field("drain", &Lease::drain).skip_if_empty(), json::field("held", &Lease::held).defaulted().skip_if_empty(),
      json::field("start", &Lease::start).skip_if_empty(), json::field("turn", &Lease::turn).skip_if_empty());
  return r;
}

const json::Record<Retired>& Retired::json_record() {
  static const auto r = json::record<Retired>("Retired", json::field("who", &Retired::who),
                                              json::field("project", &Retired::project),
                                              json::field("successor", &Retired::successor),
                                              json::field("at", &Retired::at));
  return r;
}

const json::Record<RetiredDoc>& RetiredDoc::json_record() {
  static const auto r =
      json::record<RetiredDoc>("RetiredDoc", json::field("retired", &RetiredDoc::retired).defaulted());
  return r;
}

namespace {

// One mutex covers all roots and projects. It is allocated once and never deleted, so a thread
// still running at process exit cannot lock a destroyed mutex.
std::mutex& lease_lock() {
  static auto* m = new std::mutex();
  return *m;
}

// The id is validated before it becomes part of a path. For project "demo" and name "lead.json"
// the result is root/demo/.rez/lead.json.
Result<fs::path> in_rez(const fs::path& root, std::string_view project, const char* name) {
  if (auto ok = project::validate_id(project); !ok) return std::unexpected(ok.error());
  return root / std::string(project) / ".rez" / name;
}

// The record in a file; the empty record when the file is missing.
template <class T>
Result<T> read_or_default(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, because the calls that follow may overwrite errno.
    const int e = errno;
    std::error_code ec;
    // Only a file known to be missing reads as the empty record. When exists itself fails, ec is
    // set and the caller gets an error; an empty record there could be edited and written over a
    // real file.
    if (!fs::exists(path, ec) && !ec) return T{};
    return fail("read " + path.string() + ": " + std::strerror(e ? e : EIO));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("read " + path.string() + ": " + std::strerror(errno ? errno : EIO));
  auto parsed = json::read<T>(ss.str());
  // The error ends a transaction before its callback runs, which is how a file that does not parse
  // stays as it is on disk.
  if (!parsed)
    return fail(path.string() + " does not parse (" + parsed.error().text() +
                ") — fix or move the file; it is not overwritten");
  return std::move(*parsed);
}

template <class T>
Status write_pretty(const fs::path& path, const T& record) {
  std::string bytes = json::to_json_pretty(record);
  bytes.push_back('\n');
  return project::write_file_mkdirs(path, bytes);
}

// A multiset, because hand-offs of one seat may overlap: a seat marked twice stays in flight until
// it has been unmarked twice.
struct InFlightSeats {
  std::mutex m;
  std::multiset<std::string, std::less<>> seats;
};
InFlightSeats& in_flight() {
  static InFlightSeats* f = new InFlightSeats();
  return *f;
}
}  // namespace

bool is_handing_off(std::string_view seat) {
  auto& f = in_flight();
  std::lock_guard lk(f.m);
  return f.seats.find(seat) != f.seats.end();
}

namespace {

// A seat in a hand-off counts as live even while no session of it runs. Otherwise ensure_lead or
// take could see its holder as gone in that gap and give the lease to someone else.
bool seat_live(const std::string& seat) { return is_handing_off(seat) || seats::is_live(seat); }

bool terminal_live(const std::string& id) {
  // When terminal_info knows the id, its answer is final: no exit code means still running.
  // Otherwise the id is looked up among the terminal_id values of the list.
  if (auto t = pty::terminal_info(id)) return !t->exit_code;
  for (const auto& t : pty::list_terminals())
    if (t.terminal_id == id && !t.exit_code) return true;
  return false;
}

// The project has to match as well, so a tab of the same id in another project does not keep a
// holder alive.
bool tab_live(const std::string& tab, std::string_view project) {
  for (const auto& t : pty::list_terminals())
    if (t.tab_id == tab && t.project_id && *t.project_id == project && !t.exit_code) return true;
  return false;
}

// The callback edits the lease and the retired list in memory. If it returns an error, neither
// file is written.
template <class T>
using Own = std::function<Result<T>(Lease&, std::vector<Retired>&)>;

// The transaction every change of the lease goes through.
template <class T>
Result<T> transaction(const fs::path& root, std::string_view project, const Own<T>& own) {
  auto lp = lease_path(root, project);
  if (!lp) return std::unexpected(lp.error());
  auto rp = retired_path(root, project);
  if (!rp) return std::unexpected(rp.error());
  // Held from the reads to the writes, so two changes cannot both start from the same old record.
  // The mutex is not recursive: a callback must not call transaction or update, while read_lease
  // takes no lock.
  std::lock_guard lk(lease_lock());
  auto lease = read_or_default<Lease>(*lp);
  if (!lease) return std::unexpected(lease.error());
  auto doc = read_or_default<RetiredDoc>(*rp);
  if (!doc) return std::unexpected(doc.error());
  // Copies to compare with afterwards, so a callback that changes nothing causes no write.
  const Lease lease_before = *lease;
  const std::vector<Retired> retired_before = doc->retired;
  auto out = own(*lease, doc->retired);
  if (!out) return out;
  // New entries go in at the front of previous, so cutting the tail drops the oldest. The retired
  // list grows at its end, so its surplus is erased from the front: with three entries over the
  // limit, the first three go.
  if (lease->previous.size() > kKeepPrevious) lease->previous.resize(kKeepPrevious);
  auto& rs = doc->retired;
  if (rs.size() > kKeepRetired) rs.erase(rs.begin(), rs.end() - static_cast<std::ptrdiff_t>(kKeepRetired));
  if (*lease != lease_before)
    if (auto w = write_lease(*lp, *lease); !w) return std::unexpected(w.error());
  // The cache is refreshed only after the file was written, so a failed write does not put entries
  // in the cache that the disk lacks.
  if (rs != retired_before) {
    if (auto w = write_retired(*rp, *doc); !w) return std::unexpected(w.error());
    update_retired_cache(root, project, rs);
  }
  return out;
}

// Overwrites holder and since without a history entry, so a caller that replaces a holder has to
// add the Previous entry first. The new since starts a new term, which retired_to_end compares
// with the start record.
void claim(Lease& lease, const Who& who) {
  lease.holder = who;
  lease.since = time::now_rfc3339();
  lease.drain.reset();
}

}  // namespace

Result<fs::path> lease_path(const fs::path& root, std::string_view project) { return in_rez(root, project, "lead.json"); }

Result<fs::path> retired_path(const fs::path& root, std::string_view project) {
  return in_rez(root, project, "retired.json");
}

Result<Lease> read_lease(const fs::path& root, std::string_view project) {
  auto p = lease_path(root, project);
  if (!p) return std::unexpected(p.error());
  return read_or_default<Lease>(*p);
}

Result<std::vector<Retired>> retired_list(const fs::path& root, std::string_view project) {
  auto p = retired_path(root, project);
  if (!p) return std::unexpected(p.error());
  auto doc = read_or_default<RetiredDoc>(*p);
  if (!doc) return std::unexpected(doc.error());
  return std::move(doc->retired);
}

Result<std::optional<Retired>> retired_of(const fs::path& root, std::string_view project, const Who& who) {
  auto p = retired_path(root, project);
  if (!p) return std::unexpected(p.error());
  auto doc = read_or_default<RetiredDoc>(*p);
  if (!doc) return std::unexpected(doc.error());
  // Searched from the back because add_retired appends: the latest entry for the caller is the one
  // returned.
  for (auto it = doc->retired.rbegin(); it != doc->retired.rend(); ++it)
    if (seat_grants::same_caller(it->who, who)) return std::optional<Retired>(*it);
  return std::optional<Retired>();
}

Status write_lease(const fs::path& path, const Lease& lease) { return write_pretty(path, lease); }
Status write_retired(const fs::path& path, const RetiredDoc& doc) { return write_pretty(path, doc); }

// The first identifier present decides alone, in the order seat, terminal, tab. A holder whose
// seat is dead counts as gone even if its recorded terminal still runs, and so does one that
// carries only a session.
bool holder_alive(const Who& holder, std::string_view project) {
  if (holder.seat) return seat_live(*holder.seat);
  if (holder.terminal) return terminal_live(*holder.terminal);
  if (holder.tab) return tab_live(*holder.tab, project);
  return false;
}

// More than a check: a vacant lease, or one whose holder is gone, is claimed for the caller and
// written. A caller without any identity just gets the lease as it stands, and a retired one is
// refused before the transaction.
Result<LeadCheck> ensure_lead(const fs::path& root, std::string_view project, const Who& who) {
  if (who.empty()) {
    auto l = read_lease(root, project);
    if (!l) return std::unexpected(l.error());
    return LeadCheck(std::move(*l));
  }
  auto retired = retired_of(root, project, who);
  if (!retired) return std::unexpected(retired.error());
  if (*retired) return LeadCheck(WasRetired{**retired});
  const std::string proj(project);
  return transaction<LeadCheck>(root, project, [&](Lease& lease, std::vector<Retired>&) -> Result<LeadCheck> {
    if (!lease.holder) {
      claim(lease, who);
      return LeadCheck(lease);
    }
    // The holder asking again keeps its since, so its term goes on. The file is written only if
    // fill_missing changed the record.
    if (seat_grants::same_caller(*lease.holder, who)) {
      seat_grants::fill_missing(*lease.holder, who);
      return LeadCheck(lease);
    }
    if (holder_alive(*lease.holder, proj)) return LeadCheck(Held{*lease.holder, lease.since});
    // Has to come before claim, which overwrites the holder and since recorded here.
    lease.previous.insert(lease.previous.begin(), Previous{*lease.holder, lease.since, time::now_rfc3339(), "gone"});
    claim(lease, who);
    return LeadCheck(lease);
  });
}

// Ends the present term and starts one for the new holder. The text in how is kept in the history
// entry; callers here pass "gone", "force" or "handoff".
void move_to(Lease& lease, const Who& to, std::string_view how) {
  // Read once, so the until of the old holder equals the since of the new one.
  const std::string now = time::now_rfc3339();
  if (lease.holder)
    lease.previous.insert(lease.previous.begin(), Previous{*lease.holder, lease.since, now, std::string(how)});
  // The seats the drain held stay held for the new holder to resume.
  if (lease.drain && !lease.drain->held.empty()) lease.held = std::move(lease.drain->held);
  // Reset only after the held seats were moved out, since they would be lost with the drain.
  lease.drain.reset();
  lease.holder = to;
  lease.since = now;
}

// Keeps one entry per caller: an older one is dropped and the new one appended, which leaves the
// list ordered by the time of retirement.
void add_retired(std::vector<Retired>& list, std::string_view project, const Who& who, std::string_view successor) {
  std::erase_if(list, [&](const Retired& r) { return seat_grants::same_caller(r.who, who); });
  list.push_back(Retired{who, std::string(project), std::string(successor), time::now_rfc3339()});
}

// Picks the retired sessions that may be ended now. Say A handed over to B, who holds the lease
// since T2: A is listed once the start record also says T2, and is left out while that record is
// missing or belongs to another term. Entries naming another successor are listed without waiting.
// A vacant lease yields nothing.
std::vector<Retired> retired_to_end(const Lease& lease, const std::vector<Retired>& list) {
  std::vector<Retired> out;
  if (!lease.holder) return out;
  const std::string name = seat_grants::caller_label(*lease.holder);
  // Two empty times would compare equal, so an empty since is ruled out first.
  const bool started = lease.start && !lease.start->since.empty() && lease.start->since == lease.since;
  for (const auto& r : list) {
    if (seat_grants::same_caller(r.who, *lease.holder)) continue;
    if (r.successor == name && !started) continue;
    out.push_back(r);
  }
  return out;
}

// A missing or blank note leaves the notice unchanged. The limit of 2000 characters applies to the
// trimmed note, not to the notice.
std::string with_note(std::string_view notice, const std::optional<std::string>& note) {
  std::string out(notice);
  if (!note) return out;
  const std::string_view trimmed = text::trim(*note);
  if (trimmed.empty()) return out;
  out += ' ';
  out += text::truncate_chars(trimmed, 2000);
  return out;
}

// Force skips two refusals: that of a retired caller and that of a live holder. Without it, only a
// vacant lease, one's own, or one whose holder is gone can be taken.
Result<TakeOutcome> take(const fs::path& root, std::string_view project, const Who& who, bool force) {
  if (who.empty()) return fail(std::string(kNoTaker));
  if (!force) {
    auto retired = retired_of(root, project, who);
    if (!retired) return std::unexpected(retired.error());
    if (*retired) return TakeOutcome(WasRetired{**retired});
  }
  const std::string proj(project);
  return transaction<TakeOutcome>(root, project, [&](Lease& lease, std::vector<Retired>& retired) -> Result<TakeOutcome> {
    auto mine = [&](const Retired& r) { return seat_grants::same_caller(r.who, who); };
    // Already the lead, so the term and history stay as they are, even with force; only the
    // caller's own retired entries are removed.
    if (lease.holder && seat_grants::same_caller(*lease.holder, who)) {
      std::erase_if(retired, mine);
      return TakeOutcome(Taken{lease, std::nullopt});
    }
    if (lease.holder && !force && holder_alive(*lease.holder, proj))
      return TakeOutcome(Held{*lease.holder, lease.since});
    std::erase_if(retired, mine);
    std::optional<Who> displaced;
    // Becomes "force" only if the holder is still alive at this point. With no holder at all
    // move_to writes no history entry, and the word goes unused.
    std::string how = "gone";
    if (lease.holder && holder_alive(*lease.holder, proj)) {
      how = "force";
      displaced = *lease.holder;
      // The hooks of the forced-out session post its terminal: the record
      // carries the terminal of its live seat, so the guard finds it.
      Who retiring = *lease.holder;
      if (retiring.seat && !retiring.terminal)
        if (auto live = seats::find_live(*retiring.seat)) retiring.terminal = live->terminal_id;
      add_retired(retired, project, retiring, seat_grants::caller_label(who));
    }
    // Comes last because it replaces the holder that the steps above still read.
    move_to(lease, who, how);
    return TakeOutcome(Taken{lease, std::move(displaced)});
  });
}

// Releasing a vacant lease succeeds and changes nothing. A caller who is not the holder, or has no
// identity, is told who holds it.
Result<ReleaseOutcome> release(const fs::path& root, std::string_view project, const Who& who) {
  return transaction<ReleaseOutcome>(root, project, [&](Lease& lease, std::vector<Retired>&) -> Result<ReleaseOutcome> {
    if (!lease.holder) return ReleaseOutcome(lease);
    if (who.empty() || !seat_grants::same_caller(*lease.holder, who))
      return ReleaseOutcome(Held{*lease.holder, lease.since});
    lease.previous.insert(lease.previous.begin(),
                          Previous{*lease.holder, lease.since, time::now_rfc3339(), "release"});
    lease.holder.reset();
    lease.since.clear();
    lease.drain.reset();
    return ReleaseOutcome(lease);
  });
}

bool holds_lease(const fs::path& root, std::string_view project, const Who& who) {
  if (who.empty()) return false;
  // A lease that cannot be read counts as not held, so the caller is not treated as the lead.
  auto l = read_lease(root, project);
  return l && l->holder && seat_grants::same_caller(*l->holder, who);
}

// A terminal goes by two ids here, and a match on either is enough. A terminal in the lease
// decides alone; only without one is the live terminal of the holder's seat looked up.
bool held_by_terminal(const fs::path& root, std::string_view project, std::string_view pty_id,
                      std::string_view terminal_id) {
  auto l = read_lease(root, project);
  if (!l || !l->holder) return false;
  // Empty ids never match, so an empty recorded id does not equal an empty argument.
  const auto is_this = [&](std::string_view id) { return !id.empty() && (id == pty_id || id == terminal_id); };
  if (l->holder->terminal) return is_this(*l->holder->terminal);
  if (l->holder->seat)
    if (auto live = seats::find_live(*l->holder->seat)) return is_this(live->terminal_id);
  return false;
}

// Both refusals carry error, holder, since and message, so a client can read them alike. For a
// retired caller, holder has just the successor as its seat, since is the time of retirement, and
// an extra retired flag tells the two apart.
json::Object not_lead_body(const Refusal& r, std::string_view project) {
  json::Object o;
  o.push_back("error", "not_lead");
  const std::string proj(project);
  if (const auto* held = std::get_if<Held>(&r)) {
    o.push_back("holder", json::to_value(held->holder));
    o.push_back("since", held->since);
    o.push_back("message", "The lead of project " + proj + " is " + seat_grants::caller_label(held->holder) +
                               " (since " + held->since +
                               "). Only the lead reads and answers `lead` mail, merges and starts seats: do not act "
                               "as the lead. A person who is taking over by hand runs `rez lead take --force` in the "
                               "session that is to lead; it retires the other one.");
    return o;
  }
  const auto& e = std::get<WasRetired>(r).entry;
  json::Object holder;
  holder.push_back("seat", e.successor);
  o.push_back("retired", true);
  o.push_back("holder", json::Value(std::move(holder)));
  o.push_back("since", e.at);
  o.push_back("message", "This session is retired: the lead of project " + proj + " is now " + e.successor +
                             " (since " + e.at +
                             "). It may only read, and REZ ends it once the new lead has taken over (its record goes "
                             "to Agent history): stop here. Only the person takes the lead back, by hand.");
  return o;
}

void mark_lead_handoff(std::string_view seat, bool on) {
  auto& f = in_flight();
  std::lock_guard lk(f.m);
  // Erasing through the iterator takes away a single mark; erasing by value would drop all marks
  // of the seat at once.
  if (on)
    f.seats.emplace(seat);
  else if (auto it = f.seats.find(seat); it != f.seats.end())
    f.seats.erase(it);
}

Result<std::optional<std::string>> note_ready(const fs::path& root, std::string_view project,
                                              const std::string& accepted) {
  return transaction<std::optional<std::string>>(
      root, project, [&](Lease& l, std::vector<Retired>&) -> Result<std::optional<std::string>> {
        // Without a drain there is nothing to mark ready, and the empty optional tells the caller
        // so without being an error.
        if (!l.drain) return std::optional<std::string>();
        l.drain->ready = accepted;
        return std::optional<std::string>(accepted);
      });
}

// Retiring the old lead and moving the lease happen in one transaction, so other transactions see
// both or neither. The successor is recorded by its seat alone; set_holder_session can add the
// session later.
Status pass_lease(const fs::path& root, std::string_view project, const Who& retiring, const std::string& successor) {
  return update(root, project, [&](Lease& l, std::vector<Retired>& r) -> Status {
    add_retired(r, project, retiring, successor);
    move_to(l, Who{successor, std::nullopt, std::nullopt, std::nullopt}, "handoff");
    return {};
  });
}

// Takes back a pass_lease. If A led since 10:00 and passed to B at 12:00, A's retired entry and
// the "handoff" history entry go, and A holds the lease with since 10:00 again.
Status return_lease(const fs::path& root, std::string_view project, const std::string& successor,
                    const Who& retiring) {
  return update(root, project, [&](Lease& l, std::vector<Retired>& r) -> Status {
    // If the lease is no longer with that successor, nothing is undone and the call still
    // succeeds, so a later holder is not pushed out.
    if (!l.holder || l.holder->seat != successor) return {};
    std::erase_if(r, [&](const Retired& e) {
      return e.successor == successor && seat_grants::same_caller(e.who, retiring);
    });
    // Used only if the newest history entry is not this hand-off; then the present since is kept.
    std::string since = l.since;
    if (!l.previous.empty() && l.previous.front().how == "handoff" &&
        seat_grants::same_caller(l.previous.front().holder, retiring)) {
      since = l.previous.front().since;
      l.previous.erase(l.previous.begin());
    }
    l.holder = retiring;
    l.since = since;
    return {};
  });
}

Result<bool> begin_drain(const fs::path& root, std::string_view project, const Who& holder,
                         std::optional<double> percent) {
  return transaction<bool>(root, project, [&](Lease& l, std::vector<Retired>&) -> Result<bool> {
    // Test and set run in one transaction, so of several callers only one gets true and can go on
    // to ask for the drain. A drain already under way, or another holder, gives false.
    if (!l.holder || !seat_grants::same_caller(*l.holder, holder) || l.drain) return false;
    l.drain = Drain{time::now_rfc3339(), percent, std::nullopt, {}};
    return true;
  });
}

// Without a session it returns before any file is read. If the seat no longer holds the lease, the
// record stays unchanged.
Status set_holder_session(const fs::path& root, std::string_view project, const std::string& seat,
                          const std::optional<std::string>& session) {
  if (!session) return {};
  return update(root, project, [&](Lease& l, std::vector<Retired>&) -> Status {
    if (l.holder && l.holder->seat == seat) l.holder->session = session;
    return {};
  });
}

// Unlike begin_drain it does not check the holder, and it renews the time and percent of a drain
// already there, leaving its ready and held values in place.
Status mark_draining(const fs::path& root, std::string_view project, std::optional<double> percent) {
  return update(root, project, [&](Lease& l, std::vector<Retired>&) -> Status {
    if (!l.drain) l.drain = Drain{};
    l.drain->asked_at = time::now_rfc3339();
    l.drain->percent = percent;
    return {};
  });
}

Status clear_drain(const fs::path& root, std::string_view project) {
  return update(root, project, [](Lease& l, std::vector<Retired>&) -> Status {
    l.drain.reset();
    return {};
  });
}

// ---- retired sessions ------------------------------------------------------

namespace {

using Lists = std::map<std::string, std::vector<Retired>, std::less<>>;
// Keyed by root, then by project. The shared mutex lets lookups run side by side while a refresh
// has the cache to itself.
struct RetiredCache {
  std::shared_mutex m;
  std::map<std::string, Lists, std::less<>> roots;
};
RetiredCache& retired_cache() {
  static auto* c = new RetiredCache();
  return *c;
}

// `look` over the root's lists under the read lock; the lists are built
// from disk (no lock held) on the root's first lookup.
template <class F>
auto with_lists(const fs::path& root, F&& look) {
  auto& c = retired_cache();
  // Normalising makes spellings such as a/./b and a/b share one entry. update_retired_cache has to
  // build its key the same way, or its refresh would miss the lists read here.
  const std::string key = root.lexically_normal().string();
  {
    // The callback runs with this lock held, so it must not reach back into the cache, and it
    // should return copies, not pointers into the lists.
    std::shared_lock lk(c.m);
    if (auto it = c.roots.find(key); it != c.roots.end()) return look(it->second);
  }
  Lists built;
  for (auto& [project, list] : load_retired_lists(root)) built.emplace(std::move(project), std::move(list));
  std::unique_lock lk(c.m);
  auto [it, fresh] = c.roots.emplace(key, std::move(built));
  (void)fresh;  // another lookup stored its lists first: those stay
  return look(it->second);
}

// Kept in memory only, so a restart forgets which retired sessions were marked as ended.
struct Ended {
  std::mutex m;
  std::set<std::string, std::less<>> keys;
};
Ended& ended() {
  static auto* e = new Ended();
  return *e;
}

}  // namespace

std::vector<std::pair<std::string, std::vector<Retired>>> load_retired_lists(const fs::path& root) {
  std::vector<std::pair<std::string, std::vector<Retired>>> out;
  std::error_code ec;
  // Both the opening and the increment report through ec instead of throwing; a root that cannot
  // be listed ends the loop at once with an empty result.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dir_ec;
    if (!it->is_directory(dir_ec)) continue;
    const std::string name = it->path().filename().string();
    auto doc = read_or_default<RetiredDoc>(it->path() / ".rez" / "retired.json");
    // A list that is unreadable or does not parse is passed over, so one project's file does not
    // stop the others from loading.
    if (!doc || doc->retired.empty()) continue;
    out.emplace_back(name, std::move(doc->retired));
  }
  return out;
}

// Called by transaction while it holds the lease mutex, so the order is lease mutex first, cache
// lock second. Code that holds the cache lock must not start a transaction.
void update_retired_cache(const fs::path& root, std::string_view project, std::vector<Retired> list) {
  auto& c = retired_cache();
  const std::string key = root.lexically_normal().string();
  std::unique_lock lk(c.m);
  auto it = c.roots.find(key);
  // The disk is read without the lock, so another thread may store the root meanwhile; emplace
  // then keeps that entry. The iterator is taken afresh from emplace, and the new list is set over
  // the project's entry in either case.
  if (it == c.roots.end()) {
    // Built first, so the root's other projects are not lost.
    lk.unlock();
    Lists built;
    for (auto& [p, l] : load_retired_lists(root)) built.emplace(std::move(p), std::move(l));
    lk.lock();
    it = c.roots.emplace(key, std::move(built)).first;
  }
  // An empty list removes the project, matching load_retired_lists, which leaves out projects
  // without entries.
  if (list.empty())
    it->second.erase(std::string(project));
  else
    it->second.insert_or_assign(std::string(project), std::move(list));
}

bool is_retired(const fs::path& root, std::string_view project, std::string_view seat) {
  return with_lists(root, [&](const Lists& lists) {
    auto it = lists.find(project);
    if (it == lists.end()) return false;
    for (const auto& r : it->second)
      if (r.who.seat && *r.who.seat == seat) return true;
    return false;
  });
}

// Searches all projects of the root for the caller's session, in the order of their names, and
// returns the first match. A caller known only by seat or tab finds nothing here.
std::optional<Retired> find_retired(const fs::path& root, const Who& caller) {
  if (!caller.session && !caller.terminal) return std::nullopt;
  return with_lists(root, [&](const Lists& lists) -> std::optional<Retired> {
    for (const auto& [project, list] : lists)
      for (const auto& r : list)
        if (seat_grants::same_session(r.who, caller)) return r;
    return std::nullopt;
  });
}

// Limited to one project, and matches with same_caller, so any identity the caller has can count,
// not just a session or terminal.
std::optional<Retired> find_retired(const fs::path& root, std::string_view project, const Who& caller) {
  if (caller.empty()) return std::nullopt;
  return with_lists(root, [&](const Lists& lists) -> std::optional<Retired> {
    auto it = lists.find(project);
    if (it == lists.end()) return std::nullopt;
    for (const auto& r : it->second)
      if (seat_grants::same_caller(r.who, caller)) return r;
    return std::nullopt;
  });
}

// The separator \x1f is a control character, which keeps the joined parts apart. The time is part
// of the key, so a session retired again at a later time is not taken for one already marked as
// ended.
std::string retired_key(std::string_view project, const Retired& r) {
  return std::string(project) + "\x1f" + seat_grants::caller_label(r.who) + "\x1f" + r.successor + "\x1f" + r.at;
}

void mark_ended(std::string_view key) {
  auto& e = ended();
  std::lock_guard lk(e.m);
  e.keys.emplace(key);
}

bool is_ended(std::string_view key) {
  auto& e = ended();
  std::lock_guard lk(e.m);
  return e.keys.contains(key);
}

// ---- the seats a lead coordinates --------------------------------------------

std::vector<LeadWorker> lead_workers(const fs::path& root, std::string_view project, const Who& lead) {
  std::vector<LeadWorker> out;
  auto mail = agent_mail::load(root, project);
  if (!mail) return out;
  for (const auto& [name, w] : (*mail)->workers) {
    // A worker belongs to the lead if it names the general lead address or the lead's own seat as
    // coordinator. Without a seat in lead only the general address counts.
    const bool mine = w.coordinator == agent_mail::kLead || (lead.seat && w.coordinator == *lead.seat);
    if (!mine || w.state != "running") continue;
    // The lead's own seat may be listed as a worker too, and must not appear among those it
    // coordinates.
    if (lead.seat && name == *lead.seat) continue;
    out.push_back(LeadWorker{name, w.cwd, w.worktree, w.branch});
  }
  return out;
}

Status record_held(const fs::path& root, std::string_view project, const std::vector<std::string>& seats) {
  return update(root, project, [&](Lease& l, std::vector<Retired>&) -> Status {
    // During a drain the names go into the drain, from where move_to hands them to the next
    // holder; otherwise they go straight into the lease. The new list replaces the old one, so a,
    // b, a is stored as a, b.
    auto& held = l.drain ? l.drain->held : l.held;
    held.clear();
    for (const auto& s : seats)
      if (std::find(held.begin(), held.end(), s) == held.end()) held.push_back(s);
    return {};
  });
}

// Clears both places, because record_held may have stored the names in either one, depending on
// whether a drain was on.
Status clear_held(const fs::path& root, std::string_view project) {
  return update(root, project, [](Lease& l, std::vector<Retired>&) -> Status {
    l.held.clear();
    if (l.drain) l.drain->held.clear();
    return {};
  });
}

// Reads the names from the same place record_held wrote them to. An unreadable lease gives an
// empty list.
std::vector<HeldSeat> held_seats(const fs::path& root, std::string_view project) {
  std::vector<HeldSeat> out;
  auto lease = read_lease(root, project);
  if (!lease) return out;
  const auto& names = lease->drain ? lease->drain->held : lease->held;
  std::shared_ptr<const agent_mail::MailFile> mail;
  if (auto m = agent_mail::load(root, project)) mail = *m;
  for (const auto& n : names) {
    HeldSeat h;
    h.name = n;
    // If the mail file did not load, or does not know the seat, the entry still goes out with its
    // name and state but without folder, worktree and branch.
    if (mail)
      if (auto it = mail->workers.find(n); it != mail->workers.end()) {
        h.folder = it->second.cwd;
        h.worktree = it->second.worktree;
        h.branch = it->second.branch;
      }
    h.state = seats::state_name(n).value_or("gone");
    out.push_back(std::move(h));
  }
  return out;
}

// Adapts a callback that returns only a status to transaction, which needs a value; the true is a
// filler and is dropped. An error from change goes back to the caller with both files unwritten.
Status update(const fs::path& root, std::string_view project, const Change& change) {
  auto out = transaction<bool>(root, project, [&](Lease& l, std::vector<Retired>& r) -> Result<bool> {
    if (auto s = change(l, r); !s) return std::unexpected(s.error());
    return true;
  });
  if (!out) return std::unexpected(out.error());
  return {};
}

}  // namespace rez::lead_lease

REZ_JSON_RECORD(rez::lead_lease::Previous);
REZ_JSON_RECORD(rez::lead_lease::Drain);
REZ_JSON_RECORD(rez::lead_lease::Start);
REZ_JSON_RECORD(rez::lead_lease::Seen);
REZ_JSON_RECORD(rez::lead_lease::Lease);
REZ_JSON_RECORD(rez::lead_lease::Retired);
REZ_JSON_RECORD(rez::lead_lease::RetiredDoc);
