/*
 * Carries out a hand-off: it gets a document about an old seat's work, starts a fresh seat with a
 * prompt that points at it, and records the event. start_claimed_handoff launches claimed_job,
 * which runs fresh_handoff and then settles the claimed key; a request with a lead part goes on to
 * lead_handoff. The plain path ends the old seat only after the fresh one has started. The lead
 * path moves the lease before the start and gives it back when the start fails. Work that may
 * block mostly goes through api::on_pool and is awaited there.
 */
#include "orchestration/session_handoff_fresh/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <system_error>

#include "base/ids/ids.hpp"
#include "seats/mail_store/store.hpp"
#include "seats/claude_sessions/claude_sessions.hpp"
#include "seats/claude_sessions/transcript.hpp"
#include "terminals/hook_channel/registry.hpp"
#include "seats/lead_seat/lease.hpp"
#include "seats/seats/end.hpp"
#include "seats/seats/start.hpp"
#include "seats/seats/typing.hpp"
#include "seats/handoff_brief/brief.hpp"
#include "seats/handoff_brief/digest.hpp"
#include "orchestration/session_handoff_fresh/catalog.hpp"
#include "orchestration/session_handoff_fresh/codex.hpp"
#include "orchestration/session_handoff_fresh/grant.hpp"
#include "orchestration/session_handoff_fresh/keys.hpp"
#include "orchestration/session_handoff_fresh/lead_drain.hpp"
#include "orchestration/session_handoff_fresh/texts.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "net/http/http.hpp"
#include "project/changelog/changelog.hpp"
#include "control/daemon/desktop.hpp"
#include "service/logs/logs.hpp"
#include "service/paths/spawn.hpp"
#include "terminals/pty/pty.hpp"
#include "control/errors/errors.hpp"

namespace rez::session_handoff_fresh {

const json::Record<HandoffFrom>& HandoffFrom::json_record() {
  using F = HandoffFrom;
  // Built once on first use and kept for the life of the program, so the returned reference stays
  // valid; the other records below do the same.
  static const auto r = json::record<F>(
      "HandoffFrom", json::field("seat", &F::seat), json::field("session", &F::session),
      json::field("kind", &F::kind).skip_if_empty(), json::field("closed", &F::closed).skip_if_empty(),
      json::field("retired", &F::retired).skip_if_empty());
  return r;
}

// `prompt` holds what prompt_status answered: typed, failed or retrying. It is the state at the
// time of the event and isn't updated when a retry ends later.
const json::Record<HandoffTo>& HandoffTo::json_record() {
  using T = HandoffTo;
  static const auto r = json::record<T>("HandoffTo", json::field("seat", &T::seat),
                                        json::field("session", &T::session), json::field("prompt", &T::prompt));
  return r;
}

// The same JSON goes to the catalog, the changelog and the caller's answer, so a renamed key
// changes all three.
const json::Record<HandoffEvent>& HandoffEvent::json_record() {
  using E = HandoffEvent;
  static const auto r = json::record<E>(
      "HandoffEvent", json::field("at", &E::at), json::field("project", &E::project), json::field("from", &E::from),
      json::field("to", &E::to), json::field("handoff", &E::handoff), json::field("writtenBy", &E::written_by),
      json::field("missing", &E::missing), json::field("reason", &E::reason), json::field("percent", &E::percent),
      json::field("loadout", &E::loadout), json::field("tier", &E::tier), json::field("fork", &E::fork),
      json::field("lead", &E::lead).skip_if_empty());
  return r;
}

// `reason` is why the hand-off was asked for and `failed` is why it did not work. claimed_job
// writes it for hand-offs, not for forks.
const json::Record<HandoffFailed>& HandoffFailed::json_record() {
  using F = HandoffFailed;
  static const auto r = json::record<F>("HandoffFailed", json::field("at", &F::at),
                                        json::field("project", &F::project), json::field("from", &F::from),
                                        json::field("reason", &F::reason), json::field("failed", &F::failed));
  return r;
}

// `handoff` is the recorded event and `started` the fresh seat's start answer, passed on as it
// came.
const json::Record<HandoffAnswer>& HandoffAnswer::json_record() {
  using A = HandoffAnswer;
  static const auto r = json::record<A>("HandoffAnswer", json::field("ok", &A::ok),
                                        json::field("handoff", &A::handoff), json::field("started", &A::started));
  return r;
}

namespace fs = std::filesystem;
using RunOutcome = Result<json::Value, std::string>;

// ---- the old seat ------------------------------------------------------------

HandoffSeat capture_seat(const seats::SeatEntry& e) {
  // Reads the profile and meta from the terminal, so it has to be taken while the terminal is
  // still known. The later steps work on this copy.
  HandoffSeat s;
  s.seat = e;
  s.profile = e.agent;
  if (auto t = pty::terminal_info(e.terminal_id)) {
    // A profile recorded on the terminal wins over the entry's agent; an empty one counts as none.
    if (t->profile && !t->profile->empty()) s.profile = *t->profile;
    if (t->seat) s.meta = *t->seat;
  }
  s.is_seat = seats::is_registered(e.name);
  return s;
}

// An empty session id counts as none, and the terminal id then stands in. fresh_handoff also
// builds the document's file name from this key.
std::string session_key(const seats::SeatEntry& e) {
  if (e.session_id && !e.session_id->empty()) return *e.session_id;
  return e.terminal_id;
}

// The suffix gives a fork its own key, so a fork and a hand-off of the same session don't block
// each other.
std::string fork_key(const seats::SeatEntry& e) { return session_key(e) + ":fork"; }

// One sign is enough: the name's prefix, a grant, or an agent it works for. A managed seat's
// successor opens in the background without focus, and a plain hand-off ends the old seat if it is
// registered, so a wider test here would close more sessions.
bool is_managed(const HandoffSeat& s) {
  if (s.seat.name.starts_with("orc-")) return true;
  return s.seat.grant_id || (s.meta && (s.meta->grant || (s.meta->for_agent && !s.meta->for_agent->empty())));
}

// Picks the first free number: for the key w1 it gives w1-1.md, or w1-2.md when that exists. It
// creates and reserves nothing.
fs::path handoff_path(const fs::path& project_dir, std::string_view key) {
  std::string stem;
  for (char c : key) {
    if (stem.size() == 36) break;
    // Only ASCII letters, digits and dashes survive, so a key can't bring a slash or a dot into
    // the path. The stem stops at 36 characters, the length of a UUID in text form.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') stem += c;
  }
  const fs::path folder = project_dir / ".rez" / "handoffs";
  for (int n = 1; n <= 999; ++n) {
    fs::path p = folder / (stem + "-" + std::to_string(n) + ".md");
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as a
    // taken name.
    if (!fs::exists(fs::symlink_status(p, ec))) return p;
  }
  return folder / (stem + "-x.md");
}

std::string mechanical_document(std::string_view seat, const std::optional<std::string>& original,
                                const std::optional<std::string>& record) {
  const std::string name(seat);
  const std::string orig =
      original ? session_handoff::fence(session_handoff::cut(*original, 6000)) : std::string("(not found)");
  const std::string rec =
      record ? *record : "No transcript of '" + name + "' was found; continue from the repository as it is.";
  return "# Hand-off of " + name + " (written by REZ: the agent did not write one in time)\n\n## Goal\n\nCarry on the "
         "work below.\n\n## Original request\n\n" +
         orig + "\n\n## Done\n\nSee the record below.\n\n## Left\n\nSee the record below.\n\n## Record\n\n" + rec +
         "\n";
}

// Makes the folder but not the file: the file must appear through the agent or through the
// system's own write, because the wait loop takes its content as the answer.
Result<fs::path, std::string> document_path(const state::ControlPlaneState& st, const std::string& project,
                                            std::string_view key) {
  auto p = api::Project::resolve_in(st, project);
  if (!p) return std::unexpected("no such project: " + project);
  fs::path doc = handoff_path(p->dir, key);
  std::error_code ec;
  fs::create_directories(doc.parent_path(), ec);
  if (ec) return std::unexpected(doc.parent_path().string() + ": " + ec.message());
  return doc;
}

// Nobody completes `never`, so the first wait ends when the time is up. The second await goes
// through a pool job, so the caller carries on from there and not straight from the timer. The
// returned 0 has no meaning.
api::Async<int> pause(std::chrono::milliseconds d) {
  api::Later<int> never;
  auto waiting = never.wait(d);
  (void)co_await waiting;
  auto hop = api::on_pool([] { return 0; });
  (void)co_await hop;
  co_return 0;
}

// The limit passed is 256 KiB. No value means that the file could not be read, which the wait loop
// treats as not there yet.
std::optional<std::string> read_document(const fs::path& p) {
  return filesys::read_regular(p, 262144, false).bytes;
}

namespace {
// The terminal is checked first, so the last known state of an ended seat can't pass for settled.
bool settled_now(const seats::SeatEntry& e) {
  if (!seats::terminal_alive(e)) return false;
  const auto s = seats::classify_state(e).state;
  return s == seats::SeatState::Idle || s == seats::SeatState::Done;
}
}  // namespace

// True only when the seat was seen at its prompt. A seat that ended, a look that failed and a wait
// that ran out all give false, so the caller can't tell them apart. The seat is taken by value
// because the coroutine uses it across its waits.
api::Async<bool> wait_until_settled(seats::SeatEntry e, std::chrono::milliseconds wait,
                                    std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // 0 means the terminal is gone, 1 settled, 2 still at work; only 2 leads to another round.
    auto looking = api::on_pool([e] {
      if (!seats::terminal_alive(e)) return 0;
      return settled_now(e) ? 1 : 2;
    });
    auto look = co_await looking;
    if (!look || *look == 0) co_return false;
    if (*look == 1) co_return true;
    // Tested after the look, so even a wait of zero gets one look.
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    auto sleeping = pause(poll);
    (void)co_await sleeping;
  }
}

namespace {

// One text of the old seat's meta, none without a meta.
std::optional<std::string> meta_text(const std::optional<seat_record::SeatMeta>& meta,
                                     std::optional<std::string> seat_record::SeatMeta::*member) {
  if (!meta) return std::nullopt;
  return (*meta).*member;
}

// What became of the fresh seat's first prompt: "typed", "failed" (logged
// and recorded) or "retrying" (typed again in the background).
std::string prompt_status(const fs::path& root, const std::string& seat, const json::Value& started,
                          std::string prompt);

// The fresh seat started like the old one (its profile, project and
// coordinator) with its first prompt: the start's answer, or why not. It is
// never wider than the old seat: narrowed from the asking agent's grant,
// else from what the old seat's own grant was narrowed from.
api::Async<Result<json::Value, std::string>> start_fresh_seat(std::shared_ptr<state::ControlPlaneState> st,
                                                              HandoffSeat old, std::string fresh, std::string project,
                                                              std::string prompt,
                                                              std::optional<std::string> caller_grant,
                                                              bool fork = false) {
  seats::StartAgentBody body;
  body.name = std::move(fresh);
  body.profile = old.profile;
  body.project_id = std::move(project);
  body.task = std::move(prompt);
  // The start's own wait is bounded at 45 s; a prompt neither typed nor refused by then goes to
  // retry_first_prompt.
  body.timeout_ms = 45000;
  // A hand-off carries on in the old seat's worktree; a fork branches off
  // in the project's own folder.
  if (!fork) body.worktree = meta_text(old.meta, &seat_record::SeatMeta::worktree_name);
  auto granting = api::on_pool([own = old.seat.grant_id, g = std::move(caller_grant)] { return fresh_seat_grant(own, g); });
  const FreshGrant grant = (co_await granting).value_or(FreshGrant{});
  body.grant_toolsets = grant.toolsets;
  // Without a coordinator in the old meta, the fresh seat gets "lead". `narrow_from` carries the
  // limit worked out just above, so the grant has to be settled before this point.
  seats::SeatStarter who{st, meta_text(old.meta, &seat_record::SeatMeta::coordinator).value_or("lead"),
                         grant.narrow_from, nullptr};
  // The old seat's profile was settled when it started.
  who.profile_as_asked = true;
  auto starting = seats::start_seat(std::move(who), std::move(body));
  http::Response answer = co_await starting;
  auto started = json::parse(answer.body);
  // Only a 200 whose body is a JSON object counts as started, since the callers read sessionId and
  // promptSent from it. Other answers become an error text.
  if (answer.status == 200 && started && started->is_object())
    co_return Result<json::Value, std::string>(std::move(*started));
  co_return Result<json::Value, std::string>(std::unexpect, api::error_of(answer).message);
}

// Asks the window to open the fresh seat's tab; nothing waits for it. The
// spec's last member is the seat path's `after` or the lead's `leadOf`.
void open_fresh_tab(const std::string& project, const std::string& fresh, const std::string& label, bool managed,
                    std::string_view last_key, json::Value last) {
  // A managed seat's tab opens behind and without focus, so automatic work doesn't pull the person
  // away from the current tab.
  seats::SeatTabOpen open;
  open.project_id = project;
  open.spec.agent = fresh;
  open.spec.label = label;
  open.spec.focus = !managed;
  open.spec.background = managed;
  (last_key == "leadOf" ? open.spec.lead_of : open.spec.after) = std::move(last);
  open.request_id = ids::time_counter_id();
  // The JSON is built here and moves into the job, so nothing in it refers to the local `open`
  // after this function returns.
  paths::post_blocking([p = json::to_value(open)] { daemon::deliver_to_desktop("center-tab://open", p); });
}


}  // namespace

// What the old session's transcript tells: the first thing it was asked and
// a record of its work (its prompts, the files its edits touched, its last
// answer). The hooks' record of the session names the file, else the
// session index; Claude Code transcripts only.
namespace {
// An empty result is a normal answer and not an error: the document then says that nothing was
// found, and the prompt gets no original request.
FromTranscript read_transcript(const seats::SeatEntry& seat) {
  if (seat.agent == "codex") {
    // Codex: the rollout the index names for the session, else the one
    // written in the seat's folder since its terminal started.
    std::optional<fs::path> file;
    // The index row is used only if it belongs to Codex, because the readers below expect a
    // rollout file.
    if (seat.session_id && !seat.session_id->empty())
      if (auto row = claude_sessions::find_session(*seat.session_id); row && row->agent == "codex")
        file = row->file_path;
    if (!file) {
      const auto t = pty::terminal_info(seat.terminal_id);
      file = find_codex_rollout_default(seat.terminal_id, seat.cwd, t ? t->started_at : 0);
    }
    if (!file) return {};
    // The first request is needed for the brief too, so a rollout without one gives neither.
    auto first = codex_first_request(*file);
    if (!first) return {};
    return FromTranscript{first, codex_brief(*first, *file)};
  }
  // For other agents, and for Claude without a session id, there is nothing to look a transcript
  // up by.
  if (!seat.session_id || seat.session_id->empty() || seat.agent != "claude") return {};
  std::optional<fs::path> file;
  if (auto h = hooks::latest_for_session(*seat.session_id); h && h->transcript_path && !h->transcript_path->empty())
    file = *h->transcript_path;
  if (!file)
    if (auto row = claude_sessions::find_session(*seat.session_id)) file = row->file_path;
  if (!file) return {};
  auto digest = session_handoff::read_digest(*file);
  if (!digest) return {};
  const session_handoff::Digest& d = *digest;
  FromTranscript out;
  // A session without prompts leaves `first` empty but still gets a record of its work.
  if (!d.prompts.empty()) out.first = d.prompts.front();
  session_handoff::SessionFacts facts;
  facts.agent = seat.agent;
  facts.title = seat.name;
  if (!seat.cwd.empty()) facts.cwd = seat.cwd;
  facts.transcript = file->string();
  out.record = session_handoff::fresh_brief(facts, d);
  return out;
}

}  // namespace

// A remembered text wins over the transcript. A seat that came from a hand-off was started with a
// continue prompt, so its transcript would name that as the first request; remember_text had
// stored the real one under its name. That way the original request survives a chain of hand-offs.
api::Async<FromTranscript> original_request(seats::SeatEntry seat) {
  auto reading = api::on_pool([seat] { return read_transcript(seat); });
  auto read = co_await reading;
  FromTranscript out = read ? *read : FromTranscript{};
  if (auto r = recall_text(seat.name)) out.first = r;
  co_return out;
}

// The order protects the old session: it is ended in the last job, after the fresh seat has
// started, so an error returned from an earlier step leaves it running. Failures come back as
// text, and claimed_job turns them into a record and a log line.
api::Async<RunOutcome> fresh_handoff(std::shared_ptr<state::ControlPlaneState> st, HandoffRequest req, HandoffSeat old) {
  if (req.lead) {
    auto leading = lead_handoff(std::move(st), std::move(req), std::move(old));
    co_return co_await leading;
  }
  const std::string name = old.seat.name;
  const std::string key = session_key(old.seat);
  // 1. The project and its folder.
  if (!old.seat.project)
    co_return RunOutcome(std::unexpect, "this terminal belongs to no project, so there is no folder for its hand-off");
  const std::string project = *old.seat.project;
  // 2. The document's path; its folder made.
  auto folder_job = api::on_pool([st, project, key] { return document_path(*st, project, key); });
  auto folder = co_await folder_job;
  // Two layers of failure: the outer one is the pool job itself, the inner one is document_path's
  // own answer. Both must be checked before the double dereference below.
  if (!folder) co_return RunOutcome(std::unexpect, folder.error());
  if (!*folder) co_return RunOutcome(std::unexpect, folder->error());
  const fs::path doc = **folder;

  // 3-4. A hand-off waits for the old seat to come to its prompt; a fork
  // asks for its summary only when the session is at its prompt now, and a
  // plain fork asks nothing.
  const std::optional<ForkSpec> fork = req.fork;
  bool ask = true;
  if (fork) {
    // A fork doesn't wait for the session: if it is busy, or the look fails, nothing is typed and
    // the document is made from the transcript.
    ask = false;
    if (!fork->plain) {
      auto looking = api::on_pool([e = old.seat] { return settled_now(e); });
      auto look = co_await looking;
      ask = look && *look;
    }
  } else {
    auto settling = wait_until_settled(old.seat, req.wait, req.poll);
    if (!co_await settling)
      co_return RunOutcome(std::unexpect, "'" + name + "' did not come to its prompt within " +
                                           std::to_string(req.wait.count() / 1000) +
                                           " s; nothing was typed and nothing closed");
  }
  // 5. Ask for the document.
  bool typed = false;
  if (ask) {
    auto typing = seats::type_brief(old.seat, fork ? branch_request(doc.string())
                                                   : handoff_request(doc.string(), req.percent));
    auto t = co_await typing;
    // A request that could not be typed doesn't end the hand-off: `typed` stays false, the wait in
    // step 7 is skipped and the system writes the document at once.
    if (t)
      typed = true;
    else
      logs::info_with_details("handoff", name + ": the request was not typed: " + t.error());
  }
  // 6. The original request: the first prompt typed into the seat, when
  // one is remembered.
  std::optional<std::string> original, record;
  {
    auto finding = original_request(old.seat);
    auto found = co_await finding;
    original = std::move(found.first);
    record = std::move(found.record);
  }

  // 7. Wait for the document: two looks in a row that agree and hold Goal,
  // Original request and Done.
  std::optional<std::string> taken;
  if (typed) {
    // A new deadline of the full wait starts here, on top of the time spent settling, so a
    // hand-off may take about twice req.wait before its document is settled.
    const auto deadline = std::chrono::steady_clock::now() + req.wait;
    std::optional<std::string> last;
    for (;;) {
      auto reading = api::on_pool([doc] { return read_document(doc); });
      auto read = co_await reading;
      std::optional<std::string> now = read ? *read : std::nullopt;
      // Two equal looks show that the agent has stopped writing. If the first look finds half a
      // text and the second the full one, the third, equal to the second, is taken.
      if (now && last && *now == *last && handoff_is_written(*now)) {
        taken = now;
        break;
      }
      last = now;
      if (std::chrono::steady_clock::now() >= deadline) {
        // When time is up, one complete look is enough, even if the text was still changing.
        if (last && handoff_is_written(*last)) taken = last;
        break;
      }
      auto sleeping = pause(req.poll);
      (void)co_await sleeping;
    }
  }
  // 8. The document: the agent's, else the system's.
  std::string written_by = "agent";
  std::vector<std::string> missing;
  if (taken) {
    // Sections missing beyond the needed three don't stop the hand-off; they are only listed in
    // the event.
    missing = missing_sections(*taken);
  } else {
    written_by = "rez";
    // Written to the same path the agent was given, so an unfinished text there is replaced and
    // the prompt's path stays right. The atomic write keeps a half-written document from being
    // read.
    auto writing = api::on_pool([doc, text = mechanical_document(name, original, record)]() -> Status {
      return paths::write_atomic(doc, text);
    });
    auto w = co_await writing;
    if (!w) co_return RunOutcome(std::unexpect, doc.string() + ": " + w.error());
    if (!*w) co_return RunOutcome(std::unexpect, doc.string() + ": " + w->error().message);
  }
  // 9. The fresh seat's name.
  const std::string fresh =
      fresh_seat_name(name, fork ? 'f' : 'c', [](std::string_view n) { return seats::is_live(n); });
  if (!fork && name.starts_with("orc-"))
    co_return RunOutcome(std::unexpect, "no running orchestration job holds the seat '" + name + "'");
  // 11-12. Start it with its first prompt.
  const std::string prompt =
      fork ? branch_prompt(original, doc.string(), name) : continue_prompt(original, doc.string(), name);
  auto starting = start_fresh_seat(st, old, fresh, project, prompt, req.caller_grant, fork.has_value());
  auto started = co_await starting;
  if (!started) co_return RunOutcome(std::unexpect, "the fresh session could not start: " + started.error());
  // 14-15. The first prompt's state; the original request kept for the
  // fresh seat's own hand-off.
  const std::string prompt_state = prompt_status(st->root, fresh, *started, prompt);
  // original_request finds this under the fresh seat's name when that seat is handed off in its
  // turn.
  if (original) remember_text(fresh, *original);
  // 16. The fresh seat's tab.
  const bool managed = is_managed(old);
  // A fork may bring its own label; a continued seat is named after the old one.
  const std::string label = fork ? fork->label.value_or(name + " (fork)") : name + " (continued)";
  open_fresh_tab(project, fresh, label, managed, "after",
                 fork && fork->after ? json::Value(*fork->after) : json::Value(nullptr));
  // 17. The record. A fork never ends the session it branched off.
  const bool closes = !fork && managed && old.is_seat;
  HandoffEvent entry;
  entry.at = time::now_rfc3339();
  entry.project = project;
  // `closes` is recorded as the plan: the seat is ended only after this entry has reached the
  // catalog.
  entry.from = {name, old.seat.session_id, old.seat.agent, closes};
  const json::Value* sid = started->find("sessionId");
  entry.to = {fresh, sid && sid->is_string() ? std::optional(sid->as_string()) : std::nullopt, prompt_state};
  entry.handoff = doc.string();
  entry.written_by = written_by;
  entry.missing = std::move(missing);
  entry.reason = req.reason;
  // JSON has no form for NaN or infinity, so such a percent is left out.
  if (req.percent && std::isfinite(*req.percent)) entry.percent = *req.percent;
  entry.loadout = meta_text(old.meta, &seat_record::SeatMeta::loadout);
  entry.tier = meta_text(old.meta, &seat_record::SeatMeta::tier);
  entry.fork = fork.has_value();
  const json::Value event_value = json::to_value(entry);
  // A reference into event_value, which must therefore stay alive; the recording job takes its own
  // copy.
  const json::Object& event = event_value.as_object();
  auto recording = api::on_pool([st, event, project, closes, name, fresh, doc] {
    // The catalog entry comes before the end of the old seat, so the link to the successor is on
    // file by the time the session closes.
    catalog_append(st->root, event);
    if (closes) {
      recorder::EndReason why;
      why.kind = recorder::EndReason::Kind::Handoff;
      // Naming the successor lets the ended session's record point to the seat that carries its
      // work on.
      why.successor = fresh;
      seats::end_seat(name, why);
    }
    (void)changelog::append(st->root, project, "session_handoff", json::Value(event));
  });
  (void)co_await recording;
  logs::info_with_details("handoff", name + " → " + fresh + " (" + req.reason + ", written by " + written_by + ")");
  co_return RunOutcome(json::to_value(HandoffAnswer{true, event_value, std::move(*started)}));
}

namespace {

api::Async<int> retry_first_prompt(fs::path root, std::string seat, std::optional<std::string> session,
                                   std::string prompt);

// Three outcomes from the start's answer: promptSent true is typed; a promptError text is a
// refusal and isn't tried again; neither means that the seat was not ready, and the background job
// takes over.
std::string prompt_status(const fs::path& root, const std::string& seat, const json::Value& started,
                          std::string prompt) {
  if (const auto* s = started.find("promptSent"); s && s->is_bool() && s->as_bool()) return "typed";
  std::optional<std::string> session;
  if (const auto* s = started.find("sessionId"); s && s->is_string()) session = s->as_string();
  if (const auto* e = started.find("promptError"); e && e->is_string()) {
    logs::warn("handoff", seat + ": its first prompt was refused: " + e->as_string());
    catalog_append(root, first_prompt_event(seat, session, e->as_string()));
    return "failed";
  }
  // Runs detached, so its arguments are copies or moved in. The callback ignores the result
  // because the job logs and records its own failure.
  std::move(retry_first_prompt(root, seat, session, std::move(prompt))).start([](auto, auto) {});
  return "retrying";
}

// Tries the first prompt again every 3 s for two minutes while the fresh
// seat is not at its prompt yet; a failure is logged and recorded.
api::Async<int> retry_first_prompt(fs::path root, std::string seat, std::optional<std::string> session,
                                   std::string prompt) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::uint32_t attempts = 0;
  std::string last;
  std::optional<std::string> failure;
  for (;;) {
    auto looking = api::on_pool([seat] { return seats::state_name(seat); });
    auto state = co_await looking;
    // A failed look and a seat without a state are treated alike: the seat is taken as ended and
    // the retries stop.
    if (!state || !*state) {
      failure = "the new seat ended before its first prompt was typed";
      break;
    }
    const std::string& s = **state;
    if (s == "idle" || s == "done") {
      ++attempts;
      auto sending = seats::prompt_agent(seat, prompt, std::nullopt, 10000);
      auto typed = co_await sending;
      if (typed) {
        logs::info_with_details("handoff", seat + ": its first prompt was typed after the start (try " +
                                               std::to_string(attempts) + ")");
        co_return 0;
      }
      // These two errors mean that the seat wasn't ready for the prompt, so another try can't
      // double it. With other errors the text may already be in the seat, so trying again could
      // type it twice.
      if (!typed.error().starts_with("agent_not_ready") && !typed.error().starts_with("agent_blocked")) {
        failure = "the first prompt was typed but not taken: " + typed.error();
        break;
      }
      last = typed.error();
    } else {
      // Kept for the failure text, which names the last thing that stood in the way.
      last = "it still read '" + s + "'";
    }
    // Looks ahead by one pause: at 118 s the next try would fall at 121 s, past the 120 s, so it
    // gives up now instead of sleeping for nothing.
    if (std::chrono::steady_clock::now() + std::chrono::seconds(3) > deadline) {
      failure = "the first prompt was not typed within 120 s of the start's own wait: " + last;
      break;
    }
    auto sleeping = pause(std::chrono::seconds(3));
    (void)co_await sleeping;
  }
  logs::warn("handoff", seat + ": " + *failure);
  auto recording = api::on_pool([root, seat, session, f = *failure] {
    catalog_append(root, first_prompt_event(seat, session, f));
  });
  (void)co_await recording;
  co_return 0;
}

// Runs one hand-off under a key its caller has already claimed, and settles that key on the way
// out. `source` only names the log.
api::Async<int> claimed_job(std::shared_ptr<state::ControlPlaneState> st, HandoffRequest req, HandoffSeat old,
                            std::string key, std::string source) {
  // What the failure record needs is copied first, because req and old are moved into
  // fresh_handoff below.
  const std::string name = old.seat.name;
  const auto project = req.lead ? std::optional<std::string>(req.lead->project) : old.seat.project;
  const auto session = old.seat.session_id;
  const std::string reason = req.reason;
  const bool fork = req.fork.has_value();
  auto running = fresh_handoff(st, std::move(req), std::move(old));
  RunOutcome r = RunOutcome(std::unexpect, std::string("the hand-off ended without an answer"));
  // An exception becomes an ordinary failure, so that the key is still settled; otherwise the
  // session would stay claimed and could not be handed off again.
  try {
    r = co_await running;
  } catch (const std::exception& e) {
    r = RunOutcome(std::unexpect, std::string("the hand-off failed: ") + e.what());
  }
  if (fork) {
    // A fork's key is freed on success and failure alike, so the same session can be forked again.
    // Its failure is logged but gets no catalog record.
    release(key);
    if (!r) logs::warn(source, name + ": the fork failed: " + r.error());
    co_return 0;
  }
  // Success marks the session as handed off, failure marks it as failed. This comes before the
  // failure record, so trouble in writing that can't leave the claim open.
  finish(key, r.has_value());
  if (!r) {
    const HandoffFailed failed{time::now_rfc3339(), project, {name, session}, reason, r.error()};
    auto recording = api::on_pool([root = st->root, rec = json::to_value(failed)] { catalog_append(root, rec.as_object()); });
    (void)co_await recording;
    logs::warn(source, name + ": the hand-off failed: " + r.error());
  }
  co_return 0;
}

}  // namespace

// Returns at once; the job goes on by itself. The key must be claimed before the call, since this
// function only passes it on to be settled.
void start_claimed_handoff(std::shared_ptr<state::ControlPlaneState> st, HandoffRequest req, HandoffSeat old,
                           std::string key, std::string source) {
  std::move(claimed_job(std::move(st), std::move(req), std::move(old), std::move(key), std::move(source)))
      .start([](std::optional<int>, std::exception_ptr e) {
        // Reached by exceptions outside claimed_job's own try, such as one thrown while recording
        // a failure.
        if (e) logs::panic("handoff job", e);
      });
}

// ---- the lead ---------------------------------------------------------------

api::Async<int> interrupt_and_settle(seats::SeatEntry seat) {
  // 0 means gone, 1 settled, 2 at work. Only a seat at work gets the Esc key, so one already at
  // its prompt isn't disturbed.
  auto looking = api::on_pool([seat] { return seats::terminal_alive(seat) ? (settled_now(seat) ? 1 : 2) : 0; });
  auto look = co_await looking;
  if (!look || *look != 2) co_return 0;
  auto pressing = api::on_pool([seat] { (void)seats::send_keys(seat, {"esc"}); });
  (void)co_await pressing;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Best effort: after 15 s of looks half a second apart it gives up with the same 0 as on
  // success, so its callers go on whether or not the seat settled.
  while (std::chrono::steady_clock::now() < deadline) {
    auto sleeping = pause(std::chrono::milliseconds(500));
    (void)co_await sleeping;
    if (!seats::terminal_alive(seat) || settled_now(seat)) co_return 0;
  }
  co_return 0;
}

// Call it after the lease has passed: the full notice, with the time of retirement, comes from the
// retired entry that passing leaves. Without that entry the shorter text is typed.
api::Async<int> type_retire_notice(fs::path root, seats::SeatEntry seat, std::string project, std::string successor) {
  auto settling = interrupt_and_settle(seat);
  (void)co_await settling;
  auto noticing = api::on_pool([root, seat, project, successor]() -> std::string {
    // The label shows the change in the tab, such as "lead-1 (retired → lead-1-c2)". An empty
    // label falls back to the seat's name.
    if (auto t = pty::terminal_info(seat.terminal_id))
      (void)pty::set_label(seat.terminal_id, retired_label(t->label.empty() ? seat.name : t->label, successor));
    seat_grants::Who who;
    who.seat = seat.name;
    who.terminal = seat.terminal_id;
    auto r = lead_lease::retired_of(root, project, who);
    if (r && *r)
      return "REZ: this session is retired: the lead of project " + project + " is now " + (*r)->successor +
             " (since " + (*r)->at +
             "). It may only read (Read, Grep, Glob and REZ's read tools); every other tool is refused, "
             "ScheduleWakeup and CronCreate included. REZ ends this session once the new lead has taken over, and "
             "files its record in Agent history. End your loop and stop here: do not try again and do not take the "
             "lead back.";
    return "REZ: retired: the lead of project " + project + " is now " + successor +
           "; REZ ends this session once it has taken over, and its record goes to Agent history.";
  });
  auto notice = co_await noticing;
  if (!notice) co_return 0;
  auto typing = seats::type_brief(seat, *notice);
  auto typed = co_await typing;
  // Only logged, because the lease has already moved and a notice that wasn't typed doesn't change
  // who leads.
  if (!typed) logs::info_with_details("lead", seat.name + ": the retire notice was not typed: " + typed.error());
  co_return 0;
}

// Document first, then quiet the old lead, pass the lease, tell the old lead, and only then start
// the new one. Up to the pass a failure leaves the lease where it was; after it, a failed start
// has to be undone step by step. Unlike the plain path, the old seat isn't ended here.
api::Async<RunOutcome> lead_handoff(std::shared_ptr<state::ControlPlaneState> st, HandoffRequest req, HandoffSeat old) {
  const LeadPart lead = *req.lead;
  const std::string name = old.seat.name;
  const std::string project = lead.project;
  const fs::path root = st->root;
  auto documenting = lead_document(st, req, old);
  auto documented = co_await documenting;
  if (!documented) co_return RunOutcome(std::unexpect, documented.error());
  const fs::path doc = documented->path;
  const std::string written_by = documented->written_by;
  const std::optional<std::string> original = documented->original;
  // A retired lead's name never goes to its successor.
  const std::string fresh = fresh_seat_name(name, 'c', [root, project](std::string_view n) {
    // A retired name may no longer be live, so the live check alone would let it be used again.
    return seats::is_live(n) || lead_lease::is_retired(root, project, n);
  });
  {
    auto sleeping = pause(std::chrono::seconds(2));
    (void)co_await sleeping;
  }
  {
    auto settling = interrupt_and_settle(old.seat);
    (void)co_await settling;
  }
  // The retiring identity carries the old terminal too, so the retired
  // lookups find it without a session.
  seat_grants::Who retiring = lead.holder;
  // Only gaps are filled; what the holder already says about itself stays. The same identity is
  // handed to return_lease if the new lead can't start.
  if (!retiring.session) retiring.session = old.seat.session_id;
  if (!retiring.terminal) retiring.terminal = old.seat.terminal_id;
  if (!retiring.tab)
    if (auto t = pty::terminal_info(old.seat.terminal_id); t && t->tab_id) retiring.tab = t->tab_id;
  // The new lead counts as there from before the lease names it until its
  // start has ended.
  auto in_flight = std::make_shared<lead_lease::InFlight>(fresh);
  auto passing = api::on_pool([root, project, retiring, fresh, name, is_seat = old.is_seat]() -> Status {
    // If the lease doesn't pass, the job stops here and the mail stays with the old lead. Once it
    // has passed, a failed mail move is only a warning, since the new lead holds the lease
    // already.
    if (auto p = lead_lease::pass_lease(root, project, retiring, fresh); !p) return p;
    if (is_seat)
      if (auto m = agent_mail::hand_to_lead(root, project, name); !m)
        logs::warn("lead", project + ": the mail of " + name + " could not move to lead: " + m.error().message);
    return {};
  });
  auto passed = co_await passing;
  if (!passed) co_return RunOutcome(std::unexpect, passed.error());
  if (!*passed) co_return RunOutcome(std::unexpect, passed->error().message);
  {
    auto retiring_notice = type_retire_notice(root, old.seat, project, fresh);
    (void)co_await retiring_notice;
  }
  const std::string prompt = new_lead_prompt(original, doc.string(), name, project);
  auto starting = start_fresh_seat(st, old, fresh, project, prompt, std::nullopt);
  auto started = co_await starting;
  // Dropped as soon as the start has answered, well or badly: from here the new lead must count as
  // there by actually running, not by this mark.
  in_flight.reset();
  if (!started) {
    const std::string why = started.error();
    // Undoes the pass in the order that matters: the lease goes back first, and then the label
    // loses its retired part.
    auto undoing = api::on_pool([root, project, fresh, retiring, seat = old.seat] {
      (void)lead_lease::return_lease(root, project, fresh, retiring);
      if (auto t = pty::terminal_info(seat.terminal_id)) {
        std::string label = t->label;
        // Cuts what type_retire_notice added: "lead-1 (retired → lead-1-c2)" becomes "lead-1"
        // again. A label without that part stays as it is.
        if (auto at = label.find(" (retired"); at != std::string::npos) label.resize(at);
        (void)pty::set_label(seat.terminal_id, label);
      }
    });
    (void)co_await undoing;
    // The old session has probably been told that it is retired, so it must hear that it leads
    // again. It also gets the document's path, since that text is still there.
    auto telling = seats::type_brief(old.seat, "REZ: the lead hand-off failed (" + why +
                                                   "): you are still the lead of project " + project +
                                                   "; your hand-off is at " + doc.string() + ".");
    (void)co_await telling;
    co_return RunOutcome(std::unexpect, "the new lead could not start: " + why + "; the lease is back with " + name);
  }
  // Kept for the new lead's own hand-off later, as in fresh_handoff.
  if (original) remember_text(fresh, *original);
  std::optional<std::string> session;
  if (const json::Value* sid = started->find("sessionId"); sid && sid->is_string()) session = sid->as_string();
  const std::string prompt_state = prompt_status(root, fresh, *started, prompt);
  const bool managed = is_managed(old);
  // With leadOf the tab request names the project it leads instead of a tab to open after.
  open_fresh_tab(project, fresh, fresh + " (lead)", managed, "leadOf", json::Value(project));
  HandoffEvent entry;
  entry.at = time::now_rfc3339();
  entry.project = project;
  // Not closed but retired: the old lead keeps running for now. The watch ends it later, once its
  // successor has taken over.
  entry.from = {name, old.seat.session_id, old.seat.agent, false, true};
  entry.to = {fresh, session, prompt_state};
  entry.handoff = doc.string();
  entry.written_by = written_by;
  entry.reason = req.reason;
  if (req.percent && std::isfinite(*req.percent)) entry.percent = *req.percent;
  entry.loadout = meta_text(old.meta, &seat_record::SeatMeta::loadout);
  entry.tier = meta_text(old.meta, &seat_record::SeatMeta::tier);
  entry.lead = true;
  // The session goes into the lease first, because the retired lead may be ended only when the
  // current holder's session is there. `missing` is worked out from a new read of the document and
  // has to be set before the entry is turned into JSON. The job is mutable because it fills in its
  // own copy of the entry.
  auto recording = api::on_pool([root, project, fresh, session, doc, entry]() mutable {
    (void)lead_lease::set_holder_session(root, project, fresh, session);
    if (auto text = read_document(doc)) entry.missing = missing_lead_sections(*text);
    json::Value event = json::to_value(entry);
    catalog_append(root, event.as_object());
    (void)changelog::append(root, project, "session_handoff", event);
    return event;
  });
  // If this job fails the new lead is already running, so the answer stays ok and only its event
  // is null.
  auto recorded = co_await recording;
  logs::info_with_details("lead", name + " → " + fresh + ": the lead of " + project +
                                      " moved (written by " + written_by + "); " + name + " is retired");
  co_return RunOutcome(json::to_value(
      HandoffAnswer{true, recorded ? std::move(*recorded) : json::Value(nullptr), std::move(*started)}));
}

}  // namespace rez::session_handoff_fresh
