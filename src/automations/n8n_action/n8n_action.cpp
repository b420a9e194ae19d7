/*
 * Runs an n8n workflow, or switches it on or off, and turns what n8n answers into an
 * ActionOutcome. start reads the spec, builds the payload and goes one of three ways; the editor
 * and webhook ways meet in follow, which watches the execution for a short while and then returns
 * a pending link. That link's ref, workflow and execution id together, is what poll and
 * cancel_pending later work from. The notice stored under "n8n:" plus the ref holds the time
 * follow gave up, from which poll measures its limit.
 */
#include "automations/n8n_action/n8n_action.hpp"

#include <set>
#include <thread>

#include "automations/n8n/executions.hpp"
#include "automations/n8n/secrets.hpp"
#include "automations/texts.hpp"
#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/percent.hpp"
#include "base/text/text.hpp"

namespace rez::n8n_action {

namespace {

using automations::ActionOutcome;
using automations::Link;
using Kind = automations::ActionOutcome::Kind;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kQueryLimit = 4000;

ActionOutcome failed(std::string m) { return ActionOutcome{Kind::Failed, {}, std::move(m), {}, {}, false, false}; }
ActionOutcome unavailable(std::string m) { return ActionOutcome{Kind::Unavailable, {}, std::move(m), {}, {}, false, false}; }
ActionOutcome pending(std::string m, Link link) {
  return ActionOutcome{Kind::Pending, std::move(m), {}, {}, {std::move(link)}, false, false};
}

Link link_of(const n8n::RunLink& l) { return Link{l.kind, l.ref, l.label}; }

// Kind::Done says that the execution ended, not that it went well: a bad end travels in the failed
// flag, with the summary and evidence kept.
ActionOutcome outcome_of(const n8n::ExecutionDone& d) {
  ActionOutcome o{Kind::Done, d.summary, {}, d.evidence, {}, false, false};
  for (const auto& l : d.links) o.links.push_back(link_of(l));
  o.failed = d.failed;
  return o;
}

// A failure worth asking again after: no answer, or a status that says "later".
bool transient(const n8n::N8nError& e) {
  if (e.kind == n8n::N8nError::Kind::Unreachable) return true;
  return e.kind == n8n::N8nError::Kind::BadStatus &&
         (e.status == 408 || e.status == 425 || e.status == 429 || (e.status >= 500 && e.status <= 599));
}

// Walks arrays and objects and renders the text values only; keys, numbers, booleans and nulls are
// copied. The walk goes on after a failure and ok is never set back to true, so the caller must
// start it as true and discard the result once it is false.
json::Value rendered(const json::Value& v, const json::Value& params, std::string* why, bool* ok) {
  if (v.is_string()) {
    auto r = automations::render(v.as_string(), params, nullptr, why);
    if (!r) *ok = false;
    return r ? json::Value(*r) : json::Value();
  }
  if (v.is_array()) {
    json::Array a;
    for (const auto& e : v.as_array()) a.push_back(rendered(e, params, why, ok));
    return json::Value(std::move(a));
  }
  if (v.is_object()) {
    json::Object o;
    for (const auto& [k, e] : v.as_object()) o.push_back(k, rendered(e, params, why, ok));
    return json::Value(std::move(o));
  }
  return v;
}

// Missing and non-text values both become empty text, so callers have a single case to test.
std::string text_of(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

class N8nAction final : public automations::AutomationAction {
 public:
  explicit N8nAction(Setup s) : s_(std::move(s)) {
    // This clock both stamps the notice in follow and is compared with it in poll, so the two must
    // use the same one. The short inline wait uses the steady clock instead.
    if (!s_.now_ms) s_.now_ms = [] { return clock::now_unix_ms(); };
  }
  std::string name() const override { return "n8n"; }
  std::vector<std::string> validate(const json::Value& action) const override { return check(action); }
  ActionOutcome start(const automations::ActionRun& run) override;
  ActionOutcome poll(const automations::ActionRun& run, const Link& link) override;
  // Nothing to do here: a run inside start is stopped through run.cancelled, a pending one through
  // cancel_pending.
  void cancel(std::string_view) override {}
  std::optional<std::string> cancel_pending(const automations::ActionRun& run, const Link& link) override;

 private:
  // Setup holds a plain pointer, so secrets passed in must outlive the action.
  const n8n::N8nSecrets& secrets() const { return s_.secrets ? *s_.secrets : n8n::vault_secrets(); }
  ActionOutcome follow(const automations::ActionRun& run, const n8n::N8nApiClient& client, const std::string& workflow,
                       const std::string& execution, std::string status, Clock::time_point since);
  ActionOutcome webhook(const automations::ActionRun& run, const std::string& workflow, const json::Value& payload);
  ActionOutcome activate(const std::string& workflow, bool on);
  Setup s_;
};

ActionOutcome N8nAction::start(const automations::ActionRun& run) {
  auto spec = json::from_value<N8nSpec>(run.action);
  if (!spec) return failed("not an n8n action: " + spec.error().message);
  const std::string& id = spec->workflow_id;
  // The id is checked before anything else because it becomes part of request paths and of the
  // link's ref.
  if (!automations::is_plain_id(id)) return failed("'" + id + "' is not an n8n workflow id");
  // Switching returns before the payload is built, so a body that cannot be rendered does not stop
  // an activate or deactivate.
  if (spec->mode == "activate" || spec->mode == "deactivate") return activate(id, spec->mode == "activate");
  if (spec->mode != "editor" && spec->mode != "webhook")
    return failed("'" + spec->mode + "' is not a way to run an n8n workflow (editor, webhook, activate, deactivate)");
  auto payload = payload_of(spec->body, run.params, run.payload);
  if (!payload) return failed(payload.error().message);
  if (spec->mode == "webhook") return webhook(run, id, *payload);
  // Taken before the request, so the time n8n needs to start the run counts toward the inline
  // wait.
  const auto since = Clock::now();
  auto client = n8n::api_key(secrets());
  if (!client) return from_n8n_error(client.error());
  auto ran = n8n::run_workflow(secrets(), id, *payload, run.cancelled);
  if (!ran) return from_n8n_error(ran.error());
  const json::Value* e = ran->find("executionId");
  const auto execution = e ? n8n::value_text(*e) : std::nullopt;
  // The execution id also goes into request paths and the ref, so it has to pass the same check as
  // the workflow id.
  if (!execution || !automations::is_plain_id(*execution))
    return failed("n8n started the run but gave no execution id that can be followed");
  std::string status = text_of(ran->find("status"));
  // Empty text stands for "no status known yet"; webhook passes the same when its first status
  // read fails.
  if (status == "started") status.clear();
  return follow(run, *client, id, *execution, status, since);
}

ActionOutcome N8nAction::follow(const automations::ActionRun& run, const n8n::N8nApiClient& client,
                                const std::string& workflow, const std::string& execution, std::string status,
                                Clock::time_point since) {
  while (true) {
    // The status is tested before the time, so a final status read on the last round is still
    // reported as finished rather than pending.
    if (n8n::is_final_status(status)) return outcome_of(n8n::execution_outcome(client, workflow, execution, status));
    const auto spent = Clock::now() - since;
    if (spent >= s_.follow_inline) break;
    // The stop request's answer is ignored: the run ends as cancelled whether or not n8n accepted
    // it.
    if (run.cancelled && run.cancelled()) {
      (void)n8n::public_request(client, "POST", "/executions/" + execution + "/stop");
      automations::notice_clear("n8n:" + workflow + "/" + execution);
      return failed("the run was cancelled while n8n's execution was being followed, and n8n was asked to stop it");
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s_.follow_inline - spent);
    // Sleeps 500 ms at most and never past the limit by more than a few ms: with 60000 ms allowed
    // and 59800 spent it waits 200, and with 5 left it waits 10.
    std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds(10), std::chrono::milliseconds(500)));
    // A transient error keeps the last known status and the loop goes on until the time is spent;
    // any other error ends the run at once.
    auto got = n8n::execution_status(client, execution);
    if (got) {
      status = *got;
    } else if (!transient(got.error())) {
      return from_n8n_error(got.error());
    }
  }
  const auto link = link_of(n8n::execution_link(workflow, execution));
  // poll counts its limit from this moment, not from the start of the execution.
  automations::notice_set("n8n:" + link.ref, s_.now_ms());
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count();
  return pending("n8n execution " + execution + " is still running after " + std::to_string(secs) + " s", link);
}

// Checks that the workflow is active and has a usable Webhook node, calls the production address,
// then looks for the execution the call caused. The webhook's answer is not relied on for an
// execution id; the id is found by comparing the workflow's recent ids before and after the call.
ActionOutcome N8nAction::webhook(const automations::ActionRun& run, const std::string& id, const json::Value& payload) {
  const auto since = Clock::now();
  auto client = n8n::api_key(secrets());
  if (!client) return from_n8n_error(client.error());
  auto w = n8n::public_request(*client, "GET", "/workflows/" + id);
  if (!w) return from_n8n_error(w.error());
  const std::string label = automations::summary_line(w->find("name") && w->find("name")->is_string() ? w->find("name")->as_string() : id, 80);
  const json::Value* active = w->find("active");
  if (!(active && active->is_bool() && active->as_bool()))
    return unavailable("n8n workflow '" + label +
                       "' is not active, so its production webhook is not listening: activate it (mode activate), or "
                       "run it with mode editor");
  // The first enabled Webhook node is used. The full type is compared here, unlike in trigger_of,
  // which looks only at the part after the last dot.
  const json::Value* hook = nullptr;
  if (const json::Value* nodes = w->find("nodes"); nodes && nodes->is_array())
    for (const auto& n : nodes->as_array()) {
      if (const json::Value* d = n.find("disabled"); d && d->is_bool() && d->as_bool()) continue;
      if (text::ascii_lower(text_of(n.find("type"))) == "n8n-nodes-base.webhook") {
        hook = &n;
        break;
      }
    }
  if (!hook) return failed("n8n workflow '" + label + "' has no Webhook trigger, so mode webhook cannot run it: use mode editor");
  std::string path = text_of(n8n::at_pointer(*hook, "/parameters/path"));
  // Same fallback and slash trimming as in trigger_of, so the address called matches the one shown
  // in the overview.
  if (path.empty()) path = text_of(hook->find("webhookId"));
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) return failed("the Webhook node of '" + label + "' has no path");
  std::string method = text_of(n8n::at_pointer(*hook, "/parameters/httpMethod"));
  if (method.empty()) method = "GET";
  // Upper case first, so that "post" passes the set below and "get" takes the query branch.
  method = text::ascii_upper(method);
  static const std::set<std::string> kMethods{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  if (!kMethods.contains(method)) return failed("the Webhook node of '" + label + "' has the method '" + method + "'");
  const std::string address = n8n::base_url() + "/webhook/" + path;
  // Must be read before the request is sent: afterwards the new execution could already be in the
  // list, would count as old and would never be followed.
  auto before = n8n::recent_execution_ids(*client, id);
  if (!before) return from_n8n_error(before.error());
  const std::set<std::string> existed(before->begin(), before->end());
  std::string url = address;
  std::optional<json::Value> body;
  // GET and HEAD carry the payload as query parameters and the other methods as a JSON body. A
  // payload that is not an object adds no query.
  if (method == "GET" || method == "HEAD") {
    std::string query;
    std::size_t total = 0;
    if (payload.is_object())
      for (const auto& [k, v] : payload.as_object()) {
        // The trigger's data is left out of the query, so a GET webhook receives only the other
        // keys.
        if (k == "untrustedPayload") continue;
        const std::string value = v.is_string() ? v.as_string() : v.is_null() ? std::string() : json::write(v);
        // Sizes are counted before percent-encoding, with two bytes for "=" and "&": key "id" with
        // value "42" adds 2 + 2 + 2 = 6.
        total += k.size() + value.size() + 2;
        query += (query.empty() ? "" : "&") + text::percent_encode(k) + "=" + text::percent_encode(value);
      }
    if (total > kQueryLimit)
      return failed("the parameters are too long for a GET webhook (over " + std::to_string(kQueryLimit) +
                    " bytes): make the Webhook node take POST");
    if (!query.empty()) url += "?" + query;
  } else {
    body = payload;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (auto secret = secrets().get("webhook_secret"); secret && !secret->empty())
    headers.emplace_back("X-REZ-Webhook-Secret", *secret);
  auto answer = n8n::send_request(method, url, headers, body, n8n::Pace::Webhook);
  if (!answer)
    return unavailable("could not reach n8n's webhook at " + address + ": " +
                       automations::summary_line(answer.error().message, 200));
  const std::string said = automations::summary_line(answer->body, 300);
  const auto status = answer->status;
  // A refusal here is Failed, while from_n8n_error makes the same codes Unavailable: this one
  // concerns the webhook's header secret, that one an n8n client call.
  if (status == 401 || status == 403)
    return failed("n8n refused the webhook (HTTP " + std::to_string(status) +
                  "): the header-auth secret in the vault (n8n/webhook_secret) is missing or wrong");
  if (status == 404)
    return unavailable("n8n has no production webhook at /webhook/" + path +
                       " (HTTP 404): the workflow is not listening, or its path changed");
  if (status < 200 || status > 299) return failed("n8n's webhook answered HTTP " + std::to_string(status) + ": " + said);
  // n8n may list the execution a little after answering, so the list is read every 500 ms until
  // the deadline. The deadline is tested after the read, so at least one look happens even with
  // find_execution at zero.
  const auto deadline = Clock::now() + s_.find_execution;
  while (true) {
    // A failed listing counts as "nothing new yet" and is tried again.
    if (auto now_ids = n8n::recent_execution_ids(*client, id))
      for (const auto& e : *now_ids)
        if (!existed.contains(e)) {
          auto st = n8n::execution_status(*client, e);
          // since dates from before the first request, so the search has already used up part of
          // the inline wait.
          return follow(run, *client, id, e, st ? *st : std::string(), since);
        }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The webhook did accept the call, so the run is Done; without an execution there is no link,
  // and so nothing for poll to follow.
  ActionOutcome o{Kind::Done,
                  "n8n's webhook for '" + label + "' answered HTTP " + std::to_string(status) +
                      "; n8n gave no execution to follow",
                  {}, {}, {}, false, false};
  if (!said.empty()) o.evidence.push_back("answer: " + said);
  return o;
}

ActionOutcome N8nAction::activate(const std::string& id, bool on) {
  auto got = n8n::set_workflow_active(secrets(), id, on);
  if (!got) return from_n8n_error(got.error());
  const json::Value* a = got->find("active");
  // An answer without a boolean active is taken as agreement. One that contradicts the request,
  // such as false after an activate, is reported as failed below.
  const bool now = a && a->is_bool() ? a->as_bool() : on;
  if (now == on) return ActionOutcome{Kind::Done, "n8n workflow " + id + " is now " + (on ? "active" : "inactive"), {}, {}, {}, false, false};
  return failed("n8n answered, but workflow " + id + " is still " + (now ? "active" : "inactive"));
}

// Makes one check per call and never waits. Still running and transient errors both return pending
// with the same link, so the next poll can pick up from it; when the execution ends, the limit
// passes or another status error comes, the notice is cleared as well.
ActionOutcome N8nAction::poll(const automations::ActionRun&, const Link& link) {
  auto split = n8n::split_run_ref(link.ref);
  if (!split) return failed("this run's n8n link is not <workflow>/<execution>");
  const auto& [workflow, execution] = *split;
  auto client = n8n::api_key(secrets());
  if (!client) {
    if (transient(client.error())) return pending(automations::summary_line(client.error().message, 300), link);
    return from_n8n_error(client.error());
  }
  const std::string key = "n8n:" + link.ref;
  // The limit is in seconds and the stamps in milliseconds: 7200 s is 7200000 ms, and only a
  // longer wait ends the run. Without a notice no limit applies.
  if (const auto since = automations::notice_since(key); since && s_.now_ms() - *since > s_.follow_limit_secs * 1000) {
    automations::notice_clear(key);
    (void)n8n::public_request(*client, "POST", "/executions/" + execution + "/stop");
    ActionOutcome o{Kind::Done,
                    "n8n execution " + execution + " was still going after " + std::to_string(s_.follow_limit_secs / 3600) +
                        " hours: the run stops following it, and n8n was asked to stop it",
                    {}, {}, {link}, false, false};
    // Done with failed set, as in outcome_of: the run is over, but not with a good result.
    o.failed = true;
    return o;
  }
  auto status = n8n::execution_status(*client, execution);
  if (!status) {
    if (transient(status.error())) return pending(automations::summary_line(status.error().message, 300), link);
    automations::notice_clear(key);
    return from_n8n_error(status.error());
  }
  if (n8n::is_final_status(*status)) {
    automations::notice_clear(key);
    return outcome_of(n8n::execution_outcome(*client, workflow, execution, *status));
  }
  return pending("n8n execution " + execution + " is " + (status->empty() ? std::string("running") : *status), link);
}

// Returns nothing when n8n accepted the stop, otherwise the reason as text. The notice is cleared
// before the request, so it goes whatever n8n answers.
std::optional<std::string> N8nAction::cancel_pending(const automations::ActionRun&, const Link& link) {
  auto split = n8n::split_run_ref(link.ref);
  if (!split) return std::string("this run's n8n link is not <workflow>/<execution>");
  automations::notice_clear("n8n:" + link.ref);
  auto client = n8n::api_key(secrets());
  if (!client) return client.error().message;
  auto stopped = n8n::public_request(*client, "POST", "/executions/" + split->second + "/stop");
  if (!stopped) return automations::summary_line(stopped.error().message, 300);
  return std::nullopt;
}

}  // namespace

// Maps the JSON key workflowId to workflow_id. A missing mode becomes "editor", so an action
// without one runs the workflow, and body may be left out.
const json::Record<N8nSpec>& N8nSpec::json_record() {
  static const auto r = json::record<N8nSpec>(
      "N8nSpec", json::field("kind", &N8nSpec::kind), json::field("workflowId", &N8nSpec::workflow_id),
      json::field("mode", &N8nSpec::mode).defaults_to(std::string("editor")), json::field("body", &N8nSpec::body).defaulted());
  return r;
}

// Covers only the form of the id; the mode is tested in start, which also checks the id again
// before using it.
std::vector<std::string> check(const json::Value& action) {
  const json::Value* id = action.find("workflowId");
  if (!id || !id->is_string() || automations::is_plain_id(id->as_string())) return {};
  return {"action.workflowId: an n8n workflow id (letters, digits, - and _), got \"" + id->as_string() + "\""};
}

// Params {"a": 1} with no body and trigger "x" give {"a": 1, "untrustedPayload": {"untrusted":
// true, "truncated": false, "value": "x"}}. Without a trigger the base is returned as it is, even
// when it is not an object.
Result<json::Value> payload_of(const std::optional<json::Value>& body, const json::Value& params,
                               const std::optional<json::Value>& trigger) {
  json::Value base;
  if (!body || body->is_null()) {
    base = params.is_object() ? params : json::Value(json::Object{});
  } else {
    std::string why;
    bool ok = true;
    base = rendered(*body, params, &why, &ok);
    if (!ok) return std::unexpected(why);
  }
  if (!trigger || trigger->is_null()) return base;
  // The trigger's data is added after rendering, so template marks inside it are passed on as
  // plain text and never filled with parameters.
  json::Value envelope(json::Object{{"untrusted", true}, {"truncated", false}, {"value", *trigger}});
  if (base.is_object()) {
    base.as_object().set("untrustedPayload", std::move(envelope));
    return base;
  }
  // A base that cannot hold the extra key is wrapped: the body [1, 2] becomes the value of "data"
  // next to the envelope.
  return json::Value(json::Object{{"data", std::move(base)}, {"untrustedPayload", std::move(envelope)}});
}

// Statuses such as 429 or 503 become Failed here, so follow and poll test transient first and come
// here only with errors not worth another try.
automations::ActionOutcome from_n8n_error(const n8n::N8nError& e) {
  const std::string m = automations::summary_line(e.message, 400);
  switch (e.kind) {
    case n8n::N8nError::Kind::Unreachable:
    case n8n::N8nError::Kind::NotConnected:
      return unavailable(m);
    case n8n::N8nError::Kind::BadStatus:
      if (e.status == 404) return unavailable("n8n does not have that workflow or execution (" + m + ")");
      if (e.status == 401 || e.status == 403) return unavailable(m);
      return failed(m);
    case n8n::N8nError::Kind::Invalid:
      break;
  }
  return failed(m);
}

std::shared_ptr<automations::AutomationAction> make_action(Setup setup) {
  return std::make_shared<N8nAction>(std::move(setup));
}

// Registers the default Setup: the vault's secrets, the system clock, 60 s of inline following and
// the two-hour limit.
void register_action() { automations::register_action(make_action()); }

}  // namespace rez::n8n_action

REZ_JSON_RECORD(rez::n8n_action::N8nSpec);
