/*
 * Gets the document a lead hand-off ends with, from the lead itself or written here. lead_document
 * marks the lease as draining, types the request and polls the lease until the lead's ready call
 * shows up in it. If that fails and the request allows it, hold_seats stops the workers,
 * lead_ledger collects the state and system_lead_document turns it into text. File work goes
 * through api::on_pool, so such a result has two layers of failure: the job's own and that of the
 * call inside it.
 */
#include "orchestration/session_handoff_fresh/lead_drain.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "seats/lead_seat/lease.hpp"
#include "seats/seats/typing.hpp"
#include "seats/handoff_brief/brief.hpp"
#include "orchestration/session_handoff_fresh/catalog.hpp"
#include "orchestration/session_handoff_fresh/texts.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "planning/questions/list.hpp"
#include "planning/questions/lookups.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "service/logs/logs.hpp"

namespace rez::session_handoff_fresh {

namespace fs = std::filesystem;
using Outcome = Result<LeadDocument, std::string>;

// Reads the held seats, up to 50 recent catalog entries and the open questions, then leaves the
// layout to fallback_ledger. It blocks, so lead_document runs it on the pool.
std::string lead_ledger(const fs::path& root, std::string_view project) {
  std::vector<LedgerSeat> seats;
  for (auto& h : lead_lease::held_seats(root, project))
    seats.push_back(LedgerSeat{h.name, h.worktree, h.branch, h.folder, h.state});
  // Questions that cannot be read count as none; the ledger lists the
  // first 20 open ones.
  std::vector<OpenQuestion> questions;
  if (auto listed = questions::list_raw(root, project))
    for (auto& q : list_lookups::first_open(std::move(*listed), 20))
      questions.push_back(OpenQuestion{std::move(q.id), std::move(q.title), std::move(q.status)});
  return fallback_ledger(project, seats, catalog_recent(root, 50), questions);
}

// Builds the text from its arguments alone and reads nothing. The ledger text goes in as given, so
// it has to bring its own heading.
std::string system_lead_document(std::string_view seat, std::string_view project,
                                 const std::optional<std::string>& original, std::string_view ledger,
                                 std::size_t held, const std::optional<std::string>& record) {
  const std::string name(seat);
  // The request is trimmed, then cut with a limit of 6000, then fenced; the fence comes last so
  // that the cut cannot remove its end.
  const std::string orig = original ? session_handoff::fence(session_handoff::cut(std::string(text::trim(*original)), 6000))
                                    : std::string("(not found)");
  const std::string rec =
      record ? *record : "No transcript of '" + name + "' was found; continue from the repository as it is.";
  return "# Lead hand-off of " + name +
         " (written by REZ: the lead did not say its hand-off was ready in time)\n\n## Goal\n\nCarry on as the lead "
         "of project " +
         std::string(project) + ".\n\n## Original request\n\n" + orig +
         "\n\n## Done\n\nSee the record below.\n\n## Left\n\nSee the record below.\n\n" + std::string(ledger) +
         "\nREZ told " + std::to_string(held) +
         " seat(s) to hold: resume them with `rez lead resume` once the ledger is reconciled.\n\n## Record\n\n" + rec +
         "\n";
}

const json::Record<SeatTold>& SeatTold::json_record() {
  static const auto r =
      json::record<SeatTold>("SeatTold", json::field("seat", &SeatTold::seat), json::field("ok", &SeatTold::ok),
                             json::field("error", &SeatTold::error).skip_if_empty());
  return r;
}

// The arguments are taken by value because the coroutine suspends between seats and must own them.
// A seat that cannot be told gets a failed entry and the loop goes on.
api::Async<std::vector<SeatTold>> tell_seats(std::vector<std::string> names, std::string text) {
  std::vector<SeatTold> out;
  out.reserve(names.size());
  for (auto& name : names) {
    // Looked up just before its own turn, as a terminal may have gone while earlier seats were
    // being typed to.
    auto seat = seats::find_live(name);
    if (!seat) {
      out.push_back(SeatTold{std::move(name), false, "its terminal is gone"});
      continue;
    }
    auto typing = seats::type_brief(*seat, text);
    auto typed = co_await typing;
    if (typed)
      out.push_back(SeatTold{std::move(name), true, std::nullopt});
    else
      out.push_back(SeatTold{std::move(name), false, typed.error()});
  }
  co_return out;
}

// Finds the live workers, types the text to each, then records the names. Told or not, a seat is
// recorded, so `told` is what shows who got the notice.
api::Async<Result<HeldSeats, std::string>> hold_seats(fs::path root, std::string project, seat_grants::Who holder,
                                                      std::string text) {
  using Told = Result<HeldSeats, std::string>;
  auto finding = api::on_pool([root, project, holder] {
    std::vector<std::string> names;
    // Workers without a live terminal are left out here, so they are neither told nor recorded as
    // held.
    for (const auto& w : lead_lease::lead_workers(root, project, holder))
      if (seats::find_live(w.name)) names.push_back(w.name);
    return names;
  });
  auto found = co_await finding;
  if (!found) co_return Told(std::unexpect, found.error());
  HeldSeats out;
  out.held = *found;
  {
    auto telling = tell_seats(*found, text);
    out.told = co_await telling;
  }
  for (const auto& t : out.told)
    if (!t.ok) logs::info_with_details("lead", project + ": " + t.seat + " was not told to hold: " + t.error.value_or(""));
  auto recording = api::on_pool([root, project, held = out.held] { return lead_lease::record_held(root, project, held); });
  auto recorded = co_await recording;
  // The first check is for the pool job, the second for the lease update it ran.
  if (!recorded) co_return Told(std::unexpect, recorded.error());
  if (!*recorded) co_return Told(std::unexpect, recorded->error().message);
  co_return Told(std::move(out));
}

// Returns the document's path and who wrote it, or a sentence why the hand-off stops. `have`
// carries the outcome of the early steps: once it is true, nothing is written here and the seats
// are not told to hold.
api::Async<Outcome> lead_document(std::shared_ptr<state::ControlPlaneState> st, HandoffRequest req, HandoffSeat old) {
  const LeadPart lead = *req.lead;
  const std::string name = old.seat.name;
  const std::string project = lead.project;
  const fs::path root = st->root;
  const std::string key = session_key(old.seat);
  const auto wait_secs = std::chrono::duration_cast<std::chrono::seconds>(req.wait).count();
  // 1. The folder and the document's path.
  auto folder_job = api::on_pool([st, project, key] { return document_path(*st, project, key); });
  auto folder = co_await folder_job;
  if (!folder) co_return Outcome(std::unexpect, folder.error());
  if (!*folder) co_return Outcome(std::unexpect, folder->error());
  // The lead counts as the author until the system has written the file itself.
  LeadDocument out{**folder, "agent", std::nullopt};
  bool have = false;
  // 2. Which way.
  if (lead.document) {
    // A declared document is not read again here; lead_ready checks it before it starts such a
    // run.
    out.path = *lead.document;
    // With skip_drain and no document, neither branch runs: the system writes the document at
    // once, whatever write_if_silent says.
    have = true;
  } else if (!lead.skip_drain) {
    // 3. Drain.
    auto marking = api::on_pool([root, project, p = req.percent] { return lead_lease::mark_draining(root, project, p); });
    // The drain is recorded before the request is typed, so a lead that answers at once finds it
    // in the lease.
    auto marked = co_await marking;
    if (!marked) co_return Outcome(std::unexpect, marked.error());
    if (!*marked) co_return Outcome(std::unexpect, marked->error().message);
    auto settling = wait_until_settled(old.seat, req.wait, req.poll);
    bool typed = false;
    // A lead that does not settle gets no request and there is no wait for a ready call; the check
    // for a finished document still follows.
    if (co_await settling) {
      auto typing = seats::type_brief(
          old.seat, lead_drain_request(out.path.string(), project, req.percent, lead.threshold,
                                       static_cast<std::uint64_t>(wait_secs)));
      auto t = co_await typing;
      if (t)
        typed = true;
      else
        logs::info_with_details("lead", name + ": the drain request was not typed: " + t.error());
    }
    // 4. The wait for the ready call.
    if (typed) {
      // The time counts from the typed request, not from the start of the wait for the lead to
      // settle.
      const auto deadline = std::chrono::steady_clock::now() + req.wait;
      for (;;) {
        auto reading = api::on_pool([root, project] { return lead_lease::read_lease(root, project); });
        auto read = co_await reading;
        if (!read) co_return Outcome(std::unexpect, read.error());
        if (!*read) co_return Outcome(std::unexpect, read->error().message);
        const lead_lease::Lease& l = **read;
        // Checked on each poll: after a take-over the old lead's document must not be used to
        // replace the new holder.
        if (!l.holder || !seat_grants::same_caller(*l.holder, lead.holder))
          co_return Outcome(std::unexpect,
                            "the lease moved while the lead drained (someone took it): nothing more is done");
        if (l.drain && l.drain->ready) {
          out.path = *l.drain->ready;
          have = true;
          break;
        }
        // Tested after the read, so a ready call made during the last pause still counts. With a
        // wait of 10 s and a poll of 4 s, the reads come at about 0, 4, 8 and 12 s.
        if (std::chrono::steady_clock::now() >= deadline) break;
        auto sleeping = pause(req.poll);
        (void)co_await sleeping;
      }
    }
    // 5. No document declared: one complete at the path is taken.
    if (!have) {
      // Covers a lead that wrote its file but did not make the ready call. A file that lacks a
      // required section is not taken.
      auto reading = api::on_pool([p = out.path] { return read_document(p); });
      auto read = co_await reading;
      if (read && *read && missing_lead_sections(**read).empty()) have = true;
    }
    // The drain mark is removed before giving up, so the lease does not go on showing a drain that
    // nobody waits for.
    if (!have && !lead.write_if_silent) {
      auto clearing = api::on_pool([root, project] { (void)lead_lease::clear_drain(root, project); });
      (void)co_await clearing;
      co_return Outcome(std::unexpect, "'" + name + "' was asked to drain and did not say ready within " +
                                           std::to_string(wait_secs) +
                                           " s; people: offer leaves the cut to it (`rez lead ready <doc>`) or to "
                                           "the band's click");
    }
  }
  // 6. The transcript.
  FromTranscript from;
  {
    // Looked up even when a document exists, because the caller gets the original request along
    // with it; the record is used only in the system's own text.
    auto finding = original_request(old.seat);
    from = co_await finding;
  }
  out.original = from.first;
  if (have) co_return Outcome(std::move(out));
  // 7. The system writes the document: the seats hold first.
  std::size_t held = 0;
  {
    // The seats are told before the ledger is read, so the ledger reflects the lease after the
    // hold was recorded.
    auto holding = hold_seats(root, project, lead.holder, std::string(kHoldNotice));
    auto told = co_await holding;
    // A failure here is only logged: the document is still written, with 0 as the number of seats
    // told.
    if (told)
      held = static_cast<std::size_t>(
          std::count_if(told->told.begin(), told->told.end(), [](const SeatTold& t) { return t.ok; }));
    else
      logs::warn("lead", project + ": the seats could not be told to hold: " + told.error());
  }
  auto ledgering = api::on_pool([root, project] { return lead_ledger(root, project); });
  // If the job fails, the document is written with an empty ledger part rather than not at all.
  auto ledger = co_await ledgering;
  const std::string text =
      system_lead_document(name, project, out.original, ledger ? *ledger : std::string(), held, from.record);
  auto writing = api::on_pool([p = out.path, text] { return paths::write_atomic(p, text); });
  auto written = co_await writing;
  if (!written) co_return Outcome(std::unexpect, out.path.string() + ": " + written.error());
  if (!*written) co_return Outcome(std::unexpect, out.path.string() + ": " + written->error().message);
  // Set only once the file is written, so "rez" is not reported for a document that failed to be
  // saved.
  out.written_by = "rez";
  co_return Outcome(std::move(out));
}

}  // namespace rez::session_handoff_fresh

REZ_JSON_RECORD(rez::session_handoff_fresh::SeatTold);
