/*
 * Carries a stored answer back to its asker as a coroutine that loops until the delivery is
 * settled. Each round reads the subject, looks up the asker, lets delivery_target choose, then
 * prompts a seat, types into a terminal, waits or records why not. Blocking work goes to the pool,
 * and progress is kept in the subject's delivery state through `note`, not in this code. The seat
 * side and the card delivery are process-wide hooks, each behind its own lock, and should be
 * installed before deliveries need them.
 */
#include "planning/questions/delivery.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "terminals/hook_channel/registry.hpp"
#include "base/clock/clock.hpp"
#include "control/state/state.hpp"
#include "planning/questions/store.hpp"
#include "terminals/pty/pty.hpp"
#include "terminals/terminal_control/input.hpp"

namespace fs = std::filesystem;

namespace rez::questions {

namespace {

std::shared_mutex g_seat_side_lock;
SeatSide g_seat_side;

// Hands out a copy, so the hooks run without the lock and set_seat_side can replace them while a
// prompt is still under way.
SeatSide seat_side() {
  std::shared_lock lock(g_seat_side_lock);
  return g_seat_side;
}

// Used when no prompt hook is installed: the empty result reads the same as a name without a live
// seat, so both end as "agent_not_found".
api::Async<std::optional<Status>> no_seat() { co_return std::nullopt; }

// Waits on a Later that nobody completes, so the wait ends when its time runs out and no pool
// thread is held meanwhile.
api::Async<bool> delivery_pause(std::chrono::milliseconds ms) {
  api::Later<bool> never;
  auto pause = never.wait(ms);
  (void)co_await pause;
  co_return true;
}

// One delivery write, on the pool.
api::Async<bool> delivery_note(const DeliverySubject& subject, std::string state, std::string detail,
                               std::vector<std::string> expected) {
  // The job owns copies of the hook and strings, so it does not reach back into the caller's data
  // while it runs on the pool.
  auto job = api::on_pool([note = subject.note, state = std::move(state), detail = std::move(detail),
                           expected = std::move(expected)] { note(state, detail, expected); });
  auto done = co_await job;
  co_return done.has_value();
}

}  // namespace

// Whether the terminal's foreground process group (what tcgetpgrp gives
// for its PTY) is the group of the agent program the terminal runs, not a
// job that program or a shell started in front of it.
bool foreground_is_agent(std::string_view terminal) {
  auto info = pty::terminal_info(terminal);
  if (!info || !info->pid || info->exit_code) return false;
  // Only the first word counts: "claude --resume" is judged as "claude".
  std::string program = info->command;
  if (auto sp = program.find(' '); sp != std::string::npos) program.resize(sp);
  // An agent is told by its name alone: no process is read for it.
  if (terminal_program_kind(program, 0, {}) != TerminalProgramKind::Agent) return false;
  std::ifstream stat("/proc/" + std::to_string(info->pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')': state,
  // ppid, pgrp, session, tty_nr, tpgid.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  // For "412 (my (x) sh) S 400 412 412 34816 530" the last ')' ends the name, however many the
  // name holds. The fields then give pgrp 412 and tpgid 530: another job is in front, so the
  // result is false. With tpgid 412 it would be true.
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
  // The kernel gives -1 for tpgid when the process has no controlling terminal; that and a short
  // or unreadable line count as not in the foreground.
  if (!(rest >> state >> ppid >> pgrp >> session >> tty >> tpgid) || tpgid <= 0) return false;
  return tpgid == pgrp;
}

void set_seat_side(SeatSide side) {
  std::unique_lock lock(g_seat_side_lock);
  g_seat_side = std::move(side);
}

AskerPresence find_asker(const QuestionData& q, std::string_view project) { return find_asker(q.asked_by, project); }

AskerPresence find_asker(const AskedBy& by, std::string_view project) {
  AskerPresence p;
  p.agent = by.agent;
  if (by.agent)
    if (const auto side = seat_side(); side.state) p.seat_state = side.state(*by.agent);
  p.foreign_terminal = by.pane_id && !by.agent;
  if (by.tab_id) {
    // A tab may belong to another project than the question, so its own project is used first. A
    // terminal that names no project is matched by tab alone.
    const std::string home = by.tab_project.value_or(std::string(project));
    for (const auto& t : pty::list_terminals()) {
      if (t.exit_code || t.tab_id != by.tab_id) continue;
      if (t.project_id && *t.project_id != home) continue;
      // There is no break: a later match in the list replaces both the terminal and its shell
      // kind, so the last one stands.
      p.terminal = t.id;
      std::string program = t.command;
      if (auto sp = program.find(' '); sp != std::string::npos) program.resize(sp);
      p.shell = presence_of(terminal_program_kind(program, t.pid));
    }
  }
  // The latest state the agent hooks reported for the asking tab.
  if (p.terminal && by.tab_id)
    if (auto info = pty::terminal_info(*p.terminal))
      if (auto hook = hooks::latest_for_tab(info->cwd, *by.tab_id, true)) {
        p.no_session = false;
        p.prompt_hint = hook->waiting_on;
        p.dialog_seen = hook->stale;
        p.activity = static_cast<int>(hook->status);
      }
  return p;
}

api::Async<bool> deliver(std::shared_ptr<state::ControlPlaneState> st, std::string project, DeliverySubject subject,
                         DeliveryTimings t) {
  auto first = delivery_pause(t.first_wait);
  (void)co_await first;
  // The clock starts after the first wait, so with the default timings a delivery gives up about
  // 606 seconds after it began, not 600.
  const std::int64_t start = clock::monotonic_ms();
  // The states a note may replace. They are the same two that keep the loop going, so a delivery
  // settled elsewhere is not meant to be overwritten.
  const std::vector<std::string> unsettled{std::string("pending"), std::string("queued")};
  auto note = [&](std::string state, std::string detail, std::vector<std::string> expected) {
    return delivery_note(subject, std::move(state), std::move(detail), std::move(expected));
  };
  for (;;) {
    // Read again each round, because the question may have been changed or settled during the
    // pause. The asker is looked up anew below for the same reason: its seat or terminal may have
    // come or gone.
    auto loading = api::on_pool([read = subject.read] { return read(); });
    auto got = co_await loading;
    if (!got || !*got) co_return false;
    const AnswerToDeliver a = std::move(**got);
    if (!a.answered || (a.delivery_state != "pending" && a.delivery_state != "queued")) co_return false;
    auto finding = api::on_pool([by = a.asked_by, project] { return find_asker(by, project); });
    auto presence = co_await finding;
    if (!presence) co_return false;
    const DeliveryTarget target = delivery_target(*presence);
    const std::string& line = a.line;
    using K = DeliveryTarget::Kind;
    if (target.kind == K::ToSeat) {
      const auto side = seat_side();
      // `side` must outlive the await: a hook that is a coroutine lambda keeps its captures in
      // this function object, not in its own frame.
      auto prompting = side.prompt ? side.prompt(target.value, line) : no_seat();
      auto prompted = co_await prompting;
      // Two layers of failure: no value means no live seat, while a value holding an error means
      // the seat was found but the typing failed. Either one ends the delivery without a retry.
      if (!prompted) {
        {
        auto noting = note(std::string("failed"), "agent_not_found: " + target.value, unsettled);
        (void)co_await noting;
      }
        co_return true;
      }
      const auto& typed = *prompted;
      if (typed)
        {
        auto noting = note(std::string("submitted"), "prompted " + target.value, unsettled);
        (void)co_await noting;
      }
      else
        {
        auto noting = note(std::string("failed"), typed.error().message, unsettled);
        (void)co_await noting;
      }
      co_return true;
    }
    if (target.kind == K::TypeOnly || target.kind == K::TypeAndSend) {
      // Typed as the writer "questions" of the terminal's claims: while
      // someone else typed there within the typing window it waits its turn.
      const std::string term = target.value;
      // The check and the write share one job, so no await lies between them. True means typed,
      // false means another writer was active and the line must wait, and an error means the write
      // failed. The copies of `term` and `line` belong to the job.
      auto writing = api::on_pool([=, window = t.typing_window]() -> Result<bool, std::string> {
        if (terminal_input::other_writer_within(term, "questions", window)) return false;
        return terminal_control::write_guarded(term, "questions", line);
      });
      auto wrote = co_await writing;
      if (!wrote || !*wrote) {
        {
          auto noting = note(std::string("no-pane"), !wrote ? wrote.error() : wrote->error(), unsettled);
          (void)co_await noting;
        }
        co_return true;
      }
      if (!**wrote) {
        // With the defaults, a retry every 3 seconds allows roughly 200 rounds before this is
        // reached. The closing note expects only "queued", the state that earlier waiting rounds
        // recorded.
        if (clock::monotonic_ms() - start >= t.give_up_after.count()) {
          auto noting = note(std::string("no-pane"),
                             "you kept typing in that terminal \u2014 the answer is " + subject.stays,
                             std::vector<std::string>(1, std::string("queued")));
          (void)co_await noting;
          co_return true;
        }
        {
          auto noting = note(std::string("queued"), std::string("you are typing in that terminal"), unsettled);
          (void)co_await noting;
        }
        auto retry = delivery_pause(t.retry_every);
        (void)co_await retry;
        continue;
      }
      // Enter follows only while the agent program holds the terminal's
      // foreground; otherwise the line stays typed.
      if (target.kind == K::TypeAndSend) {
        auto looking = api::on_pool([=] { return foreground_is_agent(term); });
        auto agent = co_await looking;
        if (agent && *agent) {
          auto wait = delivery_pause(std::chrono::milliseconds(150));
          (void)co_await wait;
          // "\r" is what the Enter key sends. It goes as a separate write, 150 ms after the
          // foreground check, and a failure here is recorded as "no-pane" although the line was
          // already typed.
          auto entering = api::on_pool([=] { return pty::write_input(term, "\r"); });
          auto entered = co_await entering;
          const bool ok = entered && *entered;
          auto noting = note(ok ? std::string("submitted") : std::string("no-pane"),
                             ok ? std::string("typed into the terminal and submitted")
                                : (!entered ? entered.error() : entered->error()),
                             unsettled);
          (void)co_await noting;
          co_return true;
        }
      }
      {
        // Reached for TypeOnly, and for TypeAndSend when the agent is not in front or the check
        // failed. The delivery ends here, since another round would type the line a second time.
        auto noting =
            note(std::string("typed"), std::string("typed into the terminal; press Enter to send it"), unsettled);
        (void)co_await noting;
      }
      co_return true;
    }
    if (target.kind == K::Busy) {
      if (clock::monotonic_ms() - start >= t.give_up_after.count()) {
        {
        auto noting = note(std::string("no-pane"), "the agent never became idle — the answer is " + subject.stays, std::vector<std::string>(1, std::string("queued")));
        (void)co_await noting;
      }
        co_return true;
      }
      {
        auto noting = note(std::string("queued"), target.detail, unsettled);
        (void)co_await noting;
      }
      auto retry = delivery_pause(t.retry_every);
      (void)co_await retry;
      continue;
    }
    {
        // What remains needs no action: the rules' own state and sentence are recorded, such as
        // "no-pane" for an agent that is no longer running.
        auto noting = note(target.state, target.detail, unsettled);
        (void)co_await noting;
      }
    co_return true;
  }
}

api::Async<bool> deliver_answer(std::shared_ptr<state::ControlPlaneState> st, std::string project,
                                std::string question_id, DeliveryTimings t) {
  DeliverySubject subject;
  subject.read = [root = st->root, project, question_id]() -> std::optional<AnswerToDeliver> {
    auto got = query(root, project, question_id);
    if (!got) return std::nullopt;
    const QuestionData& q = *got;
    // A question without a delivery record reads as "pending", which lets its first attempt pass
    // the state check in `deliver`.
    return AnswerToDeliver{q.status == "answered", q.delivery ? q.delivery->state : "pending", q.asked_by,
                           answer_line(q)};
  };
  subject.note = [root = st->root, project, question_id](std::string state, std::string detail,
                                                         std::vector<std::string> from) {
    set_delivery(root, project, question_id, state, detail, from);
  };
  subject.stays = "in the thread";
  // `st` and `project` are moved only now, after both hooks have taken their own copies of the
  // root and the project.
  return deliver(std::move(st), std::move(project), std::move(subject), t);
}

namespace {

// Built on first use, so a hook can be installed during static initialisation whatever the order
// of the source files.
std::shared_mutex& card_delivery_mu() {
  static std::shared_mutex m;
  return m;
}
CardDelivery& card_delivery() {
  static CardDelivery f;
  return f;
}

}  // namespace

void set_card_delivery(CardDelivery f) {
  std::unique_lock lk(card_delivery_mu());
  card_delivery() = std::move(f);
}

void deliver_card(std::shared_ptr<state::ControlPlaneState> st, std::string project, std::string card) {
  CardDelivery f;
  {
    std::shared_lock lk(card_delivery_mu());
    // Copied out so that the call, which may block, runs without the lock. An empty hook drops the
    // request silently.
    f = card_delivery();
  }
  if (f) f(std::move(st), std::move(project), std::move(card));
}

void start_delivery(std::shared_ptr<state::ControlPlaneState> st, std::string project, std::string question_id,
                    DeliveryTimings t) {
  // The result and any exception are dropped, so the outcome shows only in the question's delivery
  // record. The coroutine takes its strings by value because it outlives this call.
  deliver_answer(std::move(st), std::move(project), std::move(question_id), t)
      .start([](std::optional<bool>, std::exception_ptr) {});
}

}  // namespace rez::questions
