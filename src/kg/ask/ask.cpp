/*
 * Keeps the process's ask jobs in memory and moves them through retrieving, asking, and done or
 * error. A route calls start, start_scoped or follow_up and gets a copy of the job; later updates
 * name the job by id and change the kept one, so a copy goes stale. `mu_` guards the job map, the
 * usage order and the counter, while `engine_mu_` guards the engine slot alone. The prompt
 * builders at the end hold no state and number the chunks for the engine's citations.
 */
#include "kg/ask/ask.hpp"

#include <algorithm>
#include <cstdio>

#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/machine_token/machine_token.hpp"
#include "base/random/random.hpp"

namespace rez::ask {

namespace {

// A random version-4 UUID in its usual text form.
std::string ask_new_uuid() {
  return random::uuid_v4();
}

const json::Value* ask_member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

// A missing member and a null one count as equal, so {"id":"a"} and {"id":"a","source":null} agree
// on "source". A value and a null do not.
bool ask_same_member(const json::Value& a, const json::Value& b, std::string_view key) {
  const json::Value* x = ask_member(a, key);
  const json::Value* y = ask_member(b, key);
  const bool xn = !x || x->is_null(), yn = !y || y->is_null();
  if (xn || yn) return xn && yn;
  return *x == *y;
}

const std::string kNoRoom =
    "all " + std::to_string(kMaxJobs) + " kept ask jobs are still running \u2014 wait for one to finish";

}  // namespace

// The argument's value is ignored; its type picks the overload. These words match the ones in
// status_name, and the two lists have to change together.
const json::Words<AskStatus>& json_words(AskStatus) {
  static const json::Words<AskStatus> w{{"retrieving", AskStatus::Retrieving},
                                        {"asking", AskStatus::Asking},
                                        {"done", AskStatus::Done},
                                        {"error", AskStatus::Error}};
  return w;
}

std::string_view status_name(AskStatus s) {
  switch (s) {
    case AskStatus::Retrieving: return "retrieving";
    case AskStatus::Asking: return "asking";
    case AskStatus::Done: return "done";
    case AskStatus::Error: return "error";
  }
  // Reached when the value is none of the four enumerators, as after a cast from a number.
  return "error";
}

const json::Record<AskTurn>& AskTurn::json_record() {
  static const auto r = json::record<AskTurn>("AskTurn", json::field("role", &AskTurn::role),
                                              json::field("text", &AskTurn::text), json::field("at", &AskTurn::at));
  return r;
}

// Fields are written in the order listed here, and the optional ones are left out while empty.
// `routing` and `sources` are missing on purpose: they stay inside the process.
const json::Record<AskJob>& AskJob::json_record() {
  static const auto r = json::record<AskJob>(
      "AskJob", json::field("id", &AskJob::id), json::field("projectId", &AskJob::projectId),
      json::field("sessionId", &AskJob::sessionId), json::field("status", &AskJob::status),
      json::field("turns", &AskJob::turns).defaulted(), json::field("refs", &AskJob::refs).defaulted(),
      json::field("error", &AskJob::error).skip_if_empty(), json::field("costUsd", &AskJob::costUsd).skip_if_empty(),
      json::field("startedAt", &AskJob::startedAt), json::field("engine", &AskJob::engine),
      json::field("lens", &AskJob::lens).skip_if_empty(), json::field("shareId", &AskJob::shareId).skip_if_empty(),
      json::field("scope", &AskJob::scope).skip_if_empty(),
      json::field("routedTo", &AskJob::routedTo).defaulted().skip_if_empty(),
      json::field("result", &AskJob::result).skip_if_empty());
  return r;
}

std::string job_id(std::uint64_t n) {
  char buf[32];
  // Six digits is a minimum, not a limit: 1 gives "ask_000001" and 1234567 gives "ask_1234567".
  // The longest 64-bit number has 20 digits, so 25 bytes with the terminator fit in the buffer.
  std::snprintf(buf, sizeof buf, "ask_%06llu", static_cast<unsigned long long>(n));
  return buf;
}

std::string no_such_job(std::string_view id) {
  return "no such ask job: " + std::string(id) + " \u2014 jobs live in memory (" + std::to_string(kMaxJobs) +
         " at most) and do not survive a restart";
}

AskState::AskState() : engine_(std::make_shared<const AskEngine>(default_engine("claude", 180))) {}

// Hands out a shared pointer, so a caller in the middle of a run keeps its engine alive even if
// set_engine replaces it meanwhile.
std::shared_ptr<const AskEngine> AskState::current_engine() {
  std::shared_lock hold(engine_mu_);
  return engine_;
}

void AskState::set_engine(AskEngine e) {
  auto next = std::make_shared<const AskEngine>(std::move(e));
  std::unique_lock hold(engine_mu_);
  engine_ = std::move(next);
}

// Refuses in this order: an empty question, a job already running for the project, no room. The
// check and the insertion happen under one lock, so two simultaneous starts for a project cannot
// both pass.
Result<AskJob> AskState::start(const std::string& project_id, std::string_view question,
                                            std::string engine, std::optional<std::string> lens,
                                            std::optional<std::string> share_id,
                                            std::optional<std::set<std::string>> sources) {
  const std::string q(text::trim(question));
  if (q.empty()) return fail("the question is empty \u2014 nothing to ask");
  const std::string now = time::now_rfc3339();
  std::lock_guard hold(mu_);
  for (const auto& [id, j] : jobs_)
    if (j.projectId == project_id && is_running(j.status))
      return fail("ask job " + id +
                             " is already running for this project \u2014 wait for it to finish or poll it");
  // The number is taken after the running check but before room is made, so a start refused for
  // lack of room leaves a gap in the ids.
  const std::string id = job_id(++counter_);
  AskJob job;
  job.id = id;
  job.projectId = project_id;
  job.sessionId = ask_new_uuid();
  job.turns.push_back(AskTurn{"user", q, now});
  job.startedAt = now;
  job.engine = std::move(engine);
  job.lens = std::move(lens);
  job.shareId = std::move(share_id);
  job.sources = std::move(sources);
  // Makes room from the front of `order_`, where the least recently used id stands, and passes
  // over running jobs. With 16 jobs held, the first running and the second done, the second is
  // dropped. An id without a job also counts as free to drop.
  while (order_.size() >= kMaxJobs) {
    auto victim = std::find_if(order_.begin(), order_.end(), [&](const std::string& o) {
      auto it = jobs_.find(o);
      return it == jobs_.end() || !is_running(it->second.status);
    });
    if (victim == order_.end()) return fail(kNoRoom);
    jobs_.erase(*victim);
    order_.erase(victim);
  }
  // `order_` and `jobs_` must hold the same ids; the loop above erases from both for the same
  // reason.
  order_.push_back(id);
  jobs_.emplace(id, job);
  return job;
}

Result<AskJob> AskState::start_scoped(const std::string& project_id, std::string_view question,
                                                   std::string scope) {
  auto job = start(project_id, question, "scoped", std::nullopt, std::nullopt);
  if (!job) return job;
  // start has released `mu_` by now, which matters because set_scope locks it again and the mutex
  // is not recursive. The scope is set twice because `job` is a copy of the kept one.
  set_scope(job->id, scope);
  job->scope = std::move(scope);
  return job;
}

// Expects the caller to hold `mu_`. Moves the id to the back of `order_`, furthest from being
// dropped; an id not held changes nothing.
void AskState::touch(const std::string& id) {
  auto it = std::find(order_.begin(), order_.end(), id);
  if (it == order_.end()) return;
  order_.erase(it);
  order_.push_back(id);
}

Result<AskJob> AskState::follow_up(const std::string& id, std::string_view text) {
  const std::string t(text::trim(text));
  if (t.empty()) return fail("the follow-up is empty \u2014 nothing to send");
  const std::string now = time::now_rfc3339();
  std::lock_guard hold(mu_);
  // Comes before the checks, so even a refused follow-up counts as use of the job.
  touch(id);
  auto it = jobs_.find(id);
  if (it == jobs_.end())
    return fail(no_such_job(id));
  AskJob& job = it->second;
  if (job.status == AskStatus::Error)
    return fail("job " + id + " ended in an error \u2014 start a new ask instead of continuing it");
  if (is_running(job.status))
    return fail("job " + id + " is still " + std::string(status_name(job.status)) +
                           " \u2014 wait for it to finish");
  // This job is finished, but another of the same project may have started since, and continuing
  // here would give the project two running jobs.
  for (const auto& [other, j] : jobs_)
    if (other != id && j.projectId == job.projectId && is_running(j.status))
      return fail("ask job " + other + " is already running for this project \u2014 wait for it to finish");
  // Retrieving counts as running, so from here the project takes no other ask until the job is
  // finished or failed.
  job.status = AskStatus::Retrieving;
  job.turns.push_back(AskTurn{"user", t, now});
  return job;
}

std::optional<AskJob> AskState::session_snapshot(const std::string& id) {
  std::lock_guard hold(mu_);
  // Reading counts as use: a job that is being polled moves away from the front, where jobs are
  // dropped.
  touch(id);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

void AskState::set_scope(const std::string& id, std::string scope) {
  std::lock_guard hold(mu_);
  if (auto it = jobs_.find(id); it != jobs_.end()) it->second.scope = std::move(scope);
}

void AskState::add_refs(const std::string& id, const std::vector<json::Value>& refs) {
  std::lock_guard hold(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  auto& have = it->second.refs;
  for (const auto& r : refs) {
    // A reference is a duplicate when both "source" and "id" agree. `have` grows during the loop,
    // so repeats within `refs` are caught as well as those from earlier turns.
    const bool dup = std::any_of(have.begin(), have.end(), [&](const json::Value& h) {
      return ask_same_member(h, r, "source") && ask_same_member(h, r, "id");
    });
    if (!dup) have.push_back(r);
  }
  // Set even when `refs` is empty, since this call also marks the end of retrieval.
  it->second.status = AskStatus::Asking;
}

void AskState::set_routing(const std::string& id, std::vector<std::string> targets, std::vector<json::Value> records) {
  std::lock_guard hold(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  // The targets replace those of the previous turn, while the records below add up over all turns.
  it->second.routedTo = std::move(targets);
  for (auto& r : records) it->second.routing.push_back(std::move(r));
}

namespace {
// Expects the caller to hold `mu_`. The session id changes only if the answer brings one, and
// costs add up: two answers of 0.25 leave 0.5. An answer without a cost keeps the sum as it was.
void ask_finish_locked(AskJob& job, const AskAnswer& answer) {
  job.turns.push_back(AskTurn{"assistant", answer.text, time::now_rfc3339()});
  if (answer.session_id) job.sessionId = *answer.session_id;
  if (answer.cost_usd) job.costUsd = job.costUsd.value_or(0) + *answer.cost_usd;
  job.status = AskStatus::Done;
}
}  // namespace

void AskState::finish(const std::string& id, const AskAnswer& answer) {
  std::lock_guard hold(mu_);
  if (auto it = jobs_.find(id); it != jobs_.end()) ask_finish_locked(it->second, answer);
}

void AskState::finish_with_result(const std::string& id, const AskAnswer& answer) {
  std::lock_guard hold(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  ask_finish_locked(it->second, answer);
  // Has to follow the finishing step, because build_result takes the last turn's text as the
  // answer.
  build_result(it->second);
}

void AskState::set_failed(const std::string& id, std::string message) {
  std::lock_guard hold(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  // The turns stay as they were, with the unanswered question last. follow_up refuses a job in
  // this state, so the error is final.
  it->second.status = AskStatus::Error;
  it->second.error = std::move(message);
}

std::vector<std::string> AskState::order() {
  std::lock_guard hold(mu_);
  return order_;
}

void build_result(AskJob& job) {
  json::Object r;
  r.push_back("answer", job.turns.empty() ? std::string() : job.turns.back().text);
  json::Array citations;
  for (const auto& rec : job.routing)
    if (const json::Value* c = ask_member(rec, "citation")) citations.push_back(*c);
  r.push_back("citations", json::Value(std::move(citations)));
  json::Array routed;
  for (const auto& t : job.routedTo) routed.push_back(t);
  r.push_back("routedTo", json::Value(std::move(routed)));
  job.result = json::Value(std::move(r));
}

namespace {
void ask_numbered_chunks(std::string& p, const std::vector<std::string>& chunks) {
  if (chunks.empty()) {
    p += "(no matching project context was found for this question)\n\n";
    return;
  }
  // Numbers start at 1 to match the citations the prompt asks for: chunks {"a","b"} become "[1] a"
  // and "[2] b", each followed by a blank line.
  for (std::size_t i = 0; i < chunks.size(); ++i) p += "[" + std::to_string(i + 1) + "] " + chunks[i] + "\n\n";
}
}  // namespace

std::string build_prompt(std::string_view question, const std::vector<std::string>& chunks) {
  std::string p =
      "Answer the question from the numbered project-context chunks below, and from nothing else. Cite chunk "
      "numbers like [2] for anything you take from them. If the context does not contain the answer, say so "
      "plainly instead of guessing.\n\n";
  ask_numbered_chunks(p, chunks);
  p += "Question: ";
  p += question;
  p += "\n";
  return p;
}

std::string follow_up_prompt(std::string_view text, const std::vector<std::string>& chunks) {
  // Without chunks the text goes alone: the resumed session keeps the rules.
  std::string p;
  if (!chunks.empty()) {
    p = "Additional context, retrieved for this follow-up (same rules: answer from context, cite chunk numbers, "
        "admit gaps):\n\n";
    ask_numbered_chunks(p, chunks);
  }
  p += text;
  p += "\n";
  return p;
}

AskState& state() {
  // Allocated once and not deleted, so no destructor runs at exit under code that still uses the
  // registry. The language makes the first call safe from several threads at once.
  static AskState* s = new AskState();
  return *s;
}

}  // namespace rez::ask
