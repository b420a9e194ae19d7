/*
 * Serves a project's agent mail over HTTP: who a worker is, the message list, questions, answers,
 * done reports and inbox reads. Plain handlers wrap a work function in run_blocking and return
 * JSON or a failure. The two held routes are coroutines that move to the blocking pool, then loop:
 * read the store, answer if there is something to say, else park on a Waiter until the project's
 * mail changes or the deadline passes. Failure sentences from the stores go through
 * error_response, which derives the HTTP status from their wording. Requests share the parked-wait
 * counter and the per-grant ask table.
 */
#include "seats/agent_mail/routes.hpp"

#include <atomic>
#include <chrono>
#include <coroutine>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "seats/mail_store/records.hpp"
#include "seats/mail_store/report_task.hpp"
#include "seats/mail_store/sender.hpp"
#include "seats/mail_store/store.hpp"
#include "seats/mail_store/where.hpp"
#include "seats/lead_seat/lease.hpp"
#include "seats/recorder/recorder.hpp"
#include "governance/seat_grants/caller.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/clock/clock.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/api/queries.hpp"
#include "control/state/state.hpp"
#include "service/logs/logs.hpp"
#include "service/paths/spawn.hpp"
#include "project/project_store/project.hpp"

namespace rez::agent_mail {

// The record is a function-local static: it is built once, on the first call, and later calls hand
// out the same reference.
const json::Record<MailListQuery>& MailListQuery::json_record() {
  static const auto r = json::record<MailListQuery>("MailListQuery", json::field("to", &MailListQuery::to),
                                                    json::field("from", &MailListQuery::from),
                                                    json::field("kind", &MailListQuery::kind),
                                                    json::field("limit", &MailListQuery::limit));
  return r;
}

namespace {

using namespace std::chrono_literals;
namespace sg = seat_grants;

constexpr std::uint64_t kDefaultWaitSecs = 25;
constexpr std::uint64_t kMostWaitSecs = 110;
// Questions one agent grant may put in a minute, over every project.
constexpr std::size_t kGrantAsksPerMinute = 60;

api::Failure failure(std::uint16_t status, std::string text) { return api::error_body(status, std::move(text)); }

http::Response ok_json(json::Object o) { return http::Response::json_text(200, json::write(json::Value(std::move(o)))); }

// The handlers' store work: it runs on the blocking pool (the router puts
// it there, the request's actor in place); one that cannot finish is
// answered 500 with {"error"} like every other failure of these routes.
template <class F>
Result<json::Value, api::Failure> run_blocking(F&& work) {
  // Calling the work inside the try turns a thrown std::exception into the 500. A failure that the
  // work returns keeps its own status and passes through untouched.
  try {
    return work();
  } catch (const std::exception& e) {
    return std::unexpected(failure(500, std::string("the agent-mail job failed: ") + e.what()));
  }
}

const std::filesystem::path& root_of(api::Context& cx) { return cx.state().root; }

// The project must exist: the id rule's sentence, or "no such project: {id}".
std::optional<api::Failure> check_project(const std::filesystem::path& root, const std::string& id) {
  // Three outcomes: an error means the id could not be checked or was refused, false means there
  // is no such project, true lets the caller go on. The wording "no such" matters, because
  // error_response turns it into a 404.
  auto there = project::exists(root, id);
  if (!there) return error_response(there.error().message);
  if (!*there) return error_response("no such project: " + id);
  return std::nullopt;
}

// The lead's act before `lead` mail is read or answered: nothing when the
// caller may act as the lead, else the complete refusal.
std::optional<api::Failure> lead_gate(const std::filesystem::path& root, const std::string& project,
                                      const sg::Who& who) {
  // A successful result can still be a refusal: Held and WasRetired each become a 409 with a body
  // made for that case. Another alternative lets the caller through.
  auto checked = lead_lease::ensure_lead(root, project, who);
  if (!checked) return error_response(checked.error().message);
  if (const auto* held = std::get_if<lead_lease::Held>(&*checked))
    return api::Failure(api::Refusal{409, lead_lease::not_lead_body(*held, project)});
  if (const auto* retired = std::get_if<lead_lease::WasRetired>(&*checked))
    return api::Failure(api::Refusal{409, lead_lease::not_lead_body(*retired, project)});
  return std::nullopt;
}

json::Array messages_json(const std::vector<Message>& ms) {
  json::Array a;
  a.reserve(ms.size());
  for (const auto& m : ms) a.push_back(json::to_value(m));
  return a;
}

// Waits in seconds: the given value, else 25; at most 110.
std::chrono::milliseconds wait_of(std::optional<std::uint64_t> s) {
  // No value gives 25 s, 40 stays 40 s and 300 becomes 110 s. The cap is applied to the plain
  // number before the conversion to milliseconds, so a huge value cannot overflow there.
  return std::chrono::seconds(std::min(s.value_or(kDefaultWaitSecs), kMostWaitSecs));
}

// Moves the rest of the coroutine onto the blocking pool.
struct ToPool {
  bool await_ready() const noexcept { return false; }
  // The handle is copied into the job. Once posted, the coroutine may already be running on
  // another thread, so nothing here may touch its frame after the post.
  void await_suspend(std::coroutine_handle<> h) const { paths::post_blocking([h] { h.resume(); }); }
  void await_resume() const noexcept {}
};

// Goes up when a coroutine handle is stored in a Waiter and down when poke takes it out again.
std::atomic<std::size_t> g_parked_mail_waits{0};

// One request's wait on a project's mail: subscribed to that project's
// change signal from its start to its answer, with one deadline. Each wake resumes the request on
// the blocking pool, never on the thread that saved (it holds the mail lock).
class Waiter {
  // Owned jointly by the Waiter and its awaiters, while the callbacks hold only weak pointers. The
  // mutex guards the two flags and the handle. A change flag is used up by the next() that reports
  // it, but expired stays set once the deadline has passed.
  struct Shared {
    std::mutex m;
    bool signalled = false;
    bool expired = false;
    std::coroutine_handle<> waiter;
    std::uint64_t sub = 0;
    // Called by the change signal and by the deadline timer, possibly at the same moment. Setting
    // the flag and taking the handle under one lock lets just one of them resume the coroutine;
    // resuming it twice would be undefined behaviour.
    void poke(bool deadline) {
      std::coroutine_handle<> h;
      {
        std::lock_guard lk(m);
        (deadline ? expired : signalled) = true;
        h = std::exchange(waiter, {});
      }
      // No handle means that the coroutine is running or has already been woken. The flag set
      // above remains, and the following next() finds it without parking.
      if (!h) return;
      g_parked_mail_waits.fetch_sub(1);
      paths::post_blocking([h] { h.resume(); });
    }
  };

 public:
  Waiter(std::chrono::milliseconds within, const std::string& project) : s_(std::make_shared<Shared>()) {
    // The timer is not cancelled when the request is answered early, so it can fire after this
    // Waiter is gone. The weak pointer then fails to lock and the callback does nothing.
    std::weak_ptr<Shared> weak = s_;
    s_->sub = changed().subscribe(
        [weak] {
          if (auto s = weak.lock()) s->poke(false);
        },
        project);
    api::after(within, [weak] {
      if (auto s = weak.lock()) s->poke(true);
    });
  }
  ~Waiter() { changed().unsubscribe(s_->sub); }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Lets a loop tell, after reading the store, that no further waiting is allowed, even if next()
  // last reported a change.
  bool expired() const {
    std::lock_guard lk(s_->m);
    return s_->expired;
  }

  // co_await next(): true for a change, false when the deadline came first.
  auto next() {
    struct Awaiter {
      std::shared_ptr<Shared> s;
      // An event that arrived while the coroutine was busy reading the store is answered at once,
      // without suspending.
      bool await_ready() const {
        std::lock_guard lk(s->m);
        return s->signalled || s->expired;
      }
      // The flags are tested again under the same lock that stores the handle. An event landing
      // between await_ready and this point would find no handle to resume, and without the second
      // test the coroutine would sleep through it. Returning false resumes straight away.
      bool await_suspend(std::coroutine_handle<> h) const {
        std::lock_guard lk(s->m);
        if (s->signalled || s->expired) return false;
        s->waiter = h;
        // Counted while the lock is still held, so poke cannot take the handle and subtract before
        // this addition; the unsigned counter never wraps below zero.
        g_parked_mail_waits.fetch_add(1);
        return true;
      }
      bool await_resume() const {
        std::lock_guard lk(s->m);
        // Clears the change flag for the next round. If a change and the deadline both came, this
        // returns true, so the caller reads the store once more before expired() ends its loop.
        return std::exchange(s->signalled, false);
      }
    };
    return Awaiter{s_};
  }

 private:
  std::shared_ptr<Shared> s_;
};

// The asks of each grant in the last minute (monotonic milliseconds). A
// grant whose asks have all aged out leaves the table.
class AskRate {
 public:
  // Nothing when the grant may ask now (the ask is counted), else the
  // seconds until it may.
  std::optional<std::int64_t> take(const std::string& grant_id) {
    const std::int64_t now = clock::monotonic_ms();
    std::lock_guard lk(m_);
    // Each ask sweeps the whole table, not just its own grant, which is how idle grants disappear.
    // Times 60,000 ms old or older are dropped from the front, as each queue is in time order.
    for (auto it = asks_.begin(); it != asks_.end();) {
      auto& q = it->second;
      while (!q.empty() && now - q.front() >= 60'000) q.pop_front();
      // The asking grant's entry is kept even when empty, since it is used right below.
      it = q.empty() && it->first != grant_id ? asks_.erase(it) : std::next(it);
    }
    auto& q = asks_[grant_id];
    // A refused ask is not recorded, so retrying does not push the wait further out. The wait runs
    // until the oldest ask ages out, rounded up to whole seconds: with the oldest at 10,000 ms and
    // now at 30,500 ms, 39,500 ms remain and the answer is 40.
    if (q.size() >= kGrantAsksPerMinute) return std::max<std::int64_t>(1, (q.front() + 60'000 - now + 999) / 1000);
    q.push_back(now);
    return std::nullopt;
  }

 private:
  std::mutex m_;
  std::map<std::string, std::deque<std::int64_t>> asks_;
};

AskRate& ask_rate() {
  // Allocated once and never freed, so no destructor runs at process exit while a pool thread
  // might still be using the table.
  static auto* r = new AskRate();
  return *r;
}

// ------------------------------------------------------------------ handlers

Result<json::Value, api::Failure> get_me_work(api::Context& cx, const api::Param<"id">& path_id) {
  auto sender = require_sender(cx.request().headers, std::nullopt);
  if (!sender) return std::unexpected(error_response(sender.error().message));
  auto file = load(root_of(cx), path_id.value);
  if (!file) return std::unexpected(error_response(file.error().message));
  // Workers are keyed by sender name. A sender can resolve correctly and still have no record in
  // this project, which is the 404 below.
  auto it = (*file)->workers.find(*sender);
  if (it == (*file)->workers.end())
    return std::unexpected(failure(404,
                                   "this agent was not started as a worker of this project, so it has no address — "
                                   "rez_agents lists who is running"));
  json::Object o;
  o.push_back("worker", json::to_value(it->second));
  o.push_back("markdown", where_you_are(it->second));
  return json::Value(std::move(o));
}

Result<json::Value, api::Failure> get_mail_work(api::Context& cx, const MailListQuery& q,
                                                const api::Param<"id">& path_id) {
  const auto& to = q.to;
  const auto& from = q.from;
  const auto& kind = q.kind;
  auto file = load(root_of(cx), path_id.value);
  if (!file) return std::unexpected(error_response(file.error().message));
  // Holds pointers into the loaded file, so file has to stay in scope until the messages have been
  // turned into JSON.
  std::vector<const Message*> kept;
  for (const auto& m : (*file)->messages) {
    // An absent filter lets every message through; those given must all match.
    if (to && m.to != *to) continue;
    if (from && m.from != *from) continue;
    if (!has_kind(kind, m)) continue;
    kept.push_back(&m);
  }
  // No limit means 100, and kKeep caps whatever was asked for. A limit of 0 gives an empty message
  // list.
  const std::size_t most = std::min<std::uint64_t>(q.limit.value_or(100), kKeep);
  // Cuts from the front, so the messages stored last survive: with 130 matches and room for 100,
  // the first 30 go. The order of the rest is unchanged.
  if (kept.size() > most) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(most));
  json::Array workers, messages;
  // The workers are listed in full, whatever the query's filters say.
  for (const auto& [name, w] : (*file)->workers) workers.push_back(json::to_value(w));
  for (const auto* m : kept) messages.push_back(json::to_value(*m));
  json::Object o;
  o.push_back("workers", json::Value(std::move(workers)));
  o.push_back("messages", json::Value(std::move(messages)));
  return json::Value(std::move(o));
}

Result<json::Value, api::Failure> post_ask_work(api::Context& cx, const AskBody& body,
                                                const api::Param<"id">& path_id) {
  auto sender = require_sender(cx.request().headers, body.worker);
  if (!sender) return std::unexpected(error_response(sender.error().message));
  const auto id = path_id.value;
  // Checked ahead of the rate limit, so a question to a project that does not exist uses up none
  // of the grant's allowance.
  if (auto bad = check_project(root_of(cx), id)) return std::unexpected(std::move(*bad));
  // Only requests running under a grant are limited. The ask is counted here, before it is stored,
  // so one that ask() then turns down still counts towards the minute.
  if (const auto grant = actor::current_task_grant_id())
    if (const auto wait = ask_rate().take(*grant))
      return std::unexpected(failure(429, "too many questions from " + *sender + ": at most " +
                                              std::to_string(kGrantAsksPerMinute) +
                                              " a minute under one grant; ask again in " + std::to_string(*wait) +
                                              " s"));
  auto m = ask(root_of(cx), id, *sender, body.question, body.options);
  if (!m) return std::unexpected(error_response(m.error().message));
  json::Object o;
  o.push_back("message", json::to_value(*m));
  return json::Value(std::move(o));
}

Result<json::Value, api::Failure> post_done_work(api::Context& cx, const DoneBody& body,
                                                 const api::Param<"id">& path_id) {
  auto sender = require_sender(cx.request().headers, body.worker);
  if (!sender) return std::unexpected(error_response(sender.error().message));
  const auto id = path_id.value;
  if (auto bad = check_project(root_of(cx), id)) return std::unexpected(std::move(*bad));
  auto filed = report(root_of(cx), id, *sender, body.outcome, body.summary, body.files,
                      body.report_path ? std::optional<std::string_view>(*body.report_path) : std::nullopt);
  if (!filed) return std::unexpected(error_response(filed.error().message));
  // Only a run's first report is handed to the recorder; a repeat gets its message back with
  // already set and queues nothing.
  if (!filed->already) {
    recorder::RunReport run{id, *sender, filed->message.id, body.summary, body.outcome, body.files};
    recorder::queue_done_report(*sender, std::nullopt, std::move(run));
  }
  // A run's first report settles the task its seat was started on; a
  // report that was there already moves nothing.
  json::Value task = filed->already ? json::Value() : report_task(root_of(cx), id, *sender, body.outcome);
  json::Object o;
  o.push_back("message", json::to_value(filed->message));
  o.push_back("already", filed->already);
  o.push_back("task", std::move(task));
  return json::Value(std::move(o));
}

Result<json::Value, api::Failure> post_reply_work(api::Context& cx, const ReplyBody& body,
                                                  const api::Param<"id">& path_id) {
  const auto& headers = cx.request().headers;
  const auto grant = sg::grant_address();
  // A grant starts out strict, which answer() receives as its last argument; a request without a
  // grant is not strict.
  bool strict = grant.has_value();
  // A request whose sender cannot be resolved answers under the lead's name, and for a question
  // put to the lead it must still pass the gate below.
  std::string answerer = resolve_sender(headers, std::nullopt).value_or(std::string(kLead));
  const auto id = path_id.value;
  // The question is loaded first because its addressee decides whether the lead's rules apply.
  auto question = find_message(root_of(cx), id, body.id);
  if (!question) return std::unexpected(error_response(question.error().message));
  // Without a grant the caller must pass lead_gate. A grant that holds the lead's lease answers as
  // the lead and is no longer strict. A grant without the lease keeps its own name and stays
  // strict, leaving the decision to answer().
  if (question->to == kLead) {
    const auto who = sg::caller_from_headers(headers);
    if (!grant) {
      if (auto refused = lead_gate(root_of(cx), id, who)) return std::unexpected(std::move(*refused));
    } else if (lead_lease::holds_lease(root_of(cx), id, who)) {
      answerer = std::string(kLead);
      strict = false;
    }
  }
  auto answered = answer(root_of(cx), id, body.id, answerer, body.body, strict);
  if (!answered) return std::unexpected(error_response(answered.error().message));
  json::Object o;
  o.push_back("message", json::to_value(*answered));
  return json::Value(std::move(o));
}

api::Async<http::Response> wait_answer_work(api::Context& cx, api::WaitQuery q, api::Param<"id"> path_id,
                                            api::Param<"mid"> path_mid) {
  // What belongs to the request is read before the first suspension.
  const auto grant = sg::grant_address();
  const std::string id = path_id.value;
  const std::string mid = path_mid.value;
  const auto root = root_of(cx);
  const auto within = wait_of(q.s);
  // From here on the code uses only its own copies; cx is not touched again after the move to the
  // pool.
  co_await ToPool{};
  // Under a grant, only the message's sender or recipient may wait on it. This is settled before
  // the Waiter exists, so an outsider gets the 403 at once and holds no subscription.
  if (grant) {
    auto m = find_message(root, id, mid);
    if (!m) co_return api::render(error_response(m.error().message));
    if (m->from != *grant && m->to != *grant)
      co_return api::render(
          failure(403, "message " + mid + " is not your mail (" + *grant + " neither sent nor received it)"));
  }
  // Subscribed before the loop's first read. An answer saved between that read and parking sets
  // the change flag, so it is noticed; subscribing after the read would leave a gap.
  Waiter waiter(within, id);
  for (;;) {
    // The signal covers the whole project, so a wake may concern some other message. Each round
    // therefore reads this one afresh.
    auto m = find_message(root, id, mid);
    if (!m) co_return api::render(error_response(m.error().message));
    const bool answered = m->answer.has_value();
    // The deadline is looked at after the read, so an answer already saved when time runs out is
    // still delivered, with timedOut false.
    if (answered || waiter.expired()) {
      json::Object o;
      o.push_back("message", json::to_value(*m));
      o.push_back("timedOut", !answered);
      co_return ok_json(std::move(o));
    }
    // The deadline came with no change reported since the last read, so the copy in hand is
    // returned as it is.
    if (!co_await waiter.next()) {
      json::Object o;
      o.push_back("message", json::to_value(*m));
      o.push_back("timedOut", true);
      co_return ok_json(std::move(o));
    }
  }
}

api::Async<http::Response> post_inbox_work(api::Context& cx, api::Param<"id"> path_id) {
  const auto& headers = cx.request().headers;
  // A blank body, or one that does not read as an InboxBody, leaves these defaults in place, so a
  // bare POST is a valid inbox read.
  InboxBody body;
  if (!text::trim(cx.request().body).empty())
    if (auto read = json::read<InboxBody>(cx.request().body)) body = std::move(*read);
  const auto grant = sg::grant_address();
  const auto who = sg::caller_from_headers(headers);
  const std::string id = path_id.value;
  const auto root = root_of(cx);
  const std::optional<std::string> as = body.as ? std::optional<std::string>(std::string(text::trim(*body.as)))
                                                : std::nullopt;
  // The claimed sender is resolved (and a claim under a grant warned) here,
  // where the request's own slots are.
  const auto named = resolve_sender(headers, as ? std::optional<std::string_view>(*as) : std::nullopt, grant);
  const auto within = wait_of(body.s);
  co_await ToPool{};

  // Whose inbox is read is decided in order: the lead when asked for by name, either without a
  // grant or with a grant holding the lease; otherwise the resolved sender; otherwise the lead.
  // by_lease records that a grant reads the lead's mail by right of the lease.
  std::string recipient;
  bool by_lease = false;
  if (as && *as == kLead) {
    if (!grant) {
      recipient = std::string(kLead);
    } else if (lead_lease::holds_lease(root, id, who)) {
      recipient = std::string(kLead);
      by_lease = true;
    }
  }
  if (recipient.empty()) recipient = named.value_or(std::string(kLead));
  // A grant that names somebody else is refused instead of being quietly given its own inbox. If
  // the sender resolves to w1 and the body says w2, the answer is a 403; a blank name or its own
  // name passes.
  if (grant && !by_lease && as && !as->empty() && *as != recipient)
    co_return api::render(failure(
        403, *as + " is not your mail: a request under " + recipient + "'s grant reads " + recipient + "'s inbox only"));
  if (auto bad = check_project(root, id)) co_return api::render(*bad);
  // Applies however the recipient came to be the lead, including the fallback for an unresolved
  // sender.
  if (recipient == kLead)
    if (auto refused = lead_gate(root, id, who)) co_return api::render(*refused);

  // The selection and the reply lambda's captures live in the coroutine frame, so they stay valid
  // across every suspension of the loop.
  const Selection sel{recipient, body.types, body.from, body.redeliver};
  auto reply = [&](std::vector<Message> ms, bool timed_out) {
    json::Object o;
    o.push_back("for", recipient);
    o.push_back("messages", json::Value(messages_json(ms)));
    o.push_back("timedOut", timed_out);
    return ok_json(std::move(o));
  };
  Waiter waiter(within, id);
  for (;;) {
    auto file = load(root, id);
    if (!file) co_return api::render(error_response(file.error().message));
    // Indexes into this particular load of the file; they must not be used with a file loaded in
    // another round.
    const auto picked = select_inbox(sel, **file);
    std::vector<Message> out;
    const bool pending = std::any_of(picked.begin(), picked.end(),
                                     [&](std::size_t i) { return (*file)->messages[i].status == "pending"; });
    // The store is asked to take mail only when something picked is pending and the caller is not
    // peeking. The result of take_inbox replaces the picks, since another reader may have got
    // there between the load and the take; if nothing is left, the loop goes on waiting.
    if (!body.peek && pending) {
      auto taken = take_inbox(root, id, sel);
      if (!taken) co_return api::render(error_response(taken.error().message));
      out = std::move(*taken);
    } else {
      // A peek, or picks of which none is pending, is answered from the loaded file without taking
      // anything.
      for (auto i : picked) out.push_back((*file)->messages[i]);
    }
    if (!out.empty()) co_return reply(std::move(out), false);
    // expired() is tested first, so once the deadline has passed the request does not wait again.
    // Running out of time is an ordinary 200 with no messages and timedOut true.
    if (waiter.expired() || !co_await waiter.next()) co_return reply({}, true);
  }
}

Result<json::Value, api::Failure> get_me(api::Context& cx, const api::Param<"id">& path_id) {
  // Capturing by reference is enough, because run_blocking calls the lambda before it returns.
  return run_blocking([&] { return get_me_work(cx, path_id); });
}

Result<json::Value, api::Failure> get_mail(api::Context& cx, const MailListQuery& q, const api::Param<"id">& path_id) {
  return run_blocking([&] { return get_mail_work(cx, q, path_id); });
}

Result<json::Value, api::Failure> post_ask(api::Context& cx, const AskBody& body, const api::Param<"id">& path_id) {
  return run_blocking([&] { return post_ask_work(cx, body, path_id); });
}

Result<json::Value, api::Failure> post_done(api::Context& cx, const DoneBody& body, const api::Param<"id">& path_id) {
  return run_blocking([&] { return post_done_work(cx, body, path_id); });
}

Result<json::Value, api::Failure> post_reply(api::Context& cx, const ReplyBody& body, const api::Param<"id">& path_id) {
  return run_blocking([&] { return post_reply_work(cx, body, path_id); });
}

// The held routes: a failure that escapes their work is answered like the
// routes' other failures.
api::Async<http::Response> held(api::Async<http::Response> work) {
  // An exception leaving the work coroutine surfaces at this co_await, hence the try around it.
  // The work is taken by value, so it lives in this coroutine's frame until it has finished.
  try {
    co_return co_await work;
  } catch (const std::exception& e) {
    co_return api::render(failure(500, std::string("the agent-mail job failed: ") + e.what()));
  }
}

api::Async<http::Response> wait_answer(api::Context& cx, api::WaitQuery q, api::Param<"id"> path_id,
                                       api::Param<"mid"> path_mid) {
  return held(wait_answer_work(cx, std::move(q), std::move(path_id), std::move(path_mid)));
}
api::Async<http::Response> post_inbox(api::Context& cx, api::Param<"id"> path_id) {
  return held(post_inbox_work(cx, std::move(path_id)));
}

}  // namespace

// A momentary count of parked requests; those busy reading the store are not included.
std::size_t parked_waits() { return g_parked_mail_waits.load(); }

// The sentence itself selects the status, so rewording a store's message can change what a client
// receives. Rules marked BeginsWith look only at the start of the text. For example, "no such
// project: p1" gives 404, and a sentence that matches no rule gives 400.
api::Failure error_response(std::string text) {
  static constexpr api::StatusRule kRules[] = {
      {"only its coordinator answers it", 403},
      {"is not your mail", 403},
      {"no question", 404, api::StatusRule::Test::BeginsWith},
      {"no message", 404, api::StatusRule::Test::BeginsWith},
      {"no such", 404},
      {"No such file", 404},
      {"already answered", 409},
      {"someone else has to answer", 409},
      {" wait per sender: ", 429},
      {"read ", 500, api::StatusRule::Test::BeginsWith},
      {"does not parse", 500},
      {"rename into", 500, api::StatusRule::Test::BeginsWith},
      {"write ", 500, api::StatusRule::Test::BeginsWith},
  };
  const auto status = api::status_by(text, kRules, 400);
  return failure(status, std::move(text));
}

// The names after the colons are the ones the handlers' Param types carry, so :id and :mid must be
// renamed in both places together.
void router(api::Routes& routes) {
  routes.get("/api/projects/:id/agent-mail/me", &get_me);
  routes.get("/api/projects/:id/agent-mail", &get_mail);
  routes.post("/api/projects/:id/agent-mail/done", &post_done);
  routes.post("/api/projects/:id/agent-mail/ask", &post_ask);
  routes.post("/api/projects/:id/agent-mail/reply", &post_reply);
  routes.post("/api/projects/:id/agent-mail/inbox", &post_inbox);
  routes.get("/api/projects/:id/agent-mail/:mid/wait", &wait_answer);
}

}  // namespace rez::agent_mail
REZ_QUERY_RECORD(rez::agent_mail::MailListQuery);
