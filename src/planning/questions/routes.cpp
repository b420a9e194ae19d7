/*
 * Serves questions over HTTP: handlers turn a request into calls on the store, the rules and the
 * delivery, and turn the outcome into JSON or a failure whose status follows from its sentence. An
 * answer, whether to a question or through the prompt form, is guarded, stored, given a delivery
 * and read again for the reply. Waits and answers meet through waiting_key: an asker's wait is
 * counted under it, and an answer that finds such a call is marked as returned there instead of
 * being sent to a terminal. router also hooks changes to wake, which ends a wait's pause early.
 */
#include "planning/questions/routes.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/api/queries.hpp"
#include "control/state/state.hpp"
#include "planning/questions/bodies.hpp"
#include "planning/questions/delivery.hpp"
#include "planning/questions/inbox.hpp"
#include "planning/questions/queries.hpp"
#include "planning/questions/rules.hpp"
#include "planning/questions/store.hpp"
#include "planning/questions/waits.hpp"
#include "v2/project_records/ids.hpp"
#include "project/project_tree/tree.hpp"

namespace rez::questions {

namespace {

using Reply = Result<json::Value, api::Failure>;

// The questions' rule: 404 for what does not exist, 409 for a settled
// question, else 400; the body {"error": sentence}.
constexpr api::StatusRule kQuestionRules[] = {
    {"no such", 404}, {"not found", 404}, {"already answered", 409}, {"was dismissed", 409},
    {" per asker \u2014 ", 429}};

// The status is picked by the words of the sentence, so the wording of errors from the store and
// the rules is part of the HTTP contract: rewording "already answered" would turn its 409 into a
// 400.
api::Failure routes_error(const std::string& sentence) {
  return api::error_body(api::status_by(sentence, kQuestionRules), sentence);
}

// Goes round the sentence table, since a refusal is 403 whatever it says, and adds a code that
// clients can test without reading the sentence.
api::Failure routes_forbidden(std::string sentence) {
  return api::Refusal{403, json::Object{{"error", std::move(sentence)}, {"code", "forbidden"}}};
}

std::optional<std::string> routes_header_value(const http::Request& req, std::string_view name) {
  auto v = req.headers.get(name);
  if (!v) return std::nullopt;
  // One byte outside printable ASCII, tab excepted, discards the whole value. The loop variable is
  // unsigned so that bytes from 0x80 up compare as large numbers and not as negative ones.
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  std::string_view t = text::trim_ascii(*v);
  if (t.empty()) return std::nullopt;
  // Only ASCII is left at this point, so cutting at 128 bytes cannot split a character.
  return std::string(t.substr(0, 128));
}

json::Value routes_question_json(const api::Context& cx, std::string_view project, const QuestionData& q) {
  return json::Value(json::Object{{"question", view(cx.state(), project, q)}});
}

// The list filter's part of the route's record.
QuestionQuery routes_query(const QuestionsQuery& q) {
  QuestionQuery out;
  out.status = q.status;
  out.parent = q.parent;
  out.q = q.q;
  // An absent limit and a limit of 0 look the same to parse_filter.
  out.limit = q.limit.value_or(0);
  out.type = q.type;
  out.answered = q.answered;
  out.since = q.since;
  return out;
}

Reply routes_listing(const api::Context& cx, const Selection& sel, const QuestionFilter& f) {
  auto listed = list(cx.state(), sel, f);
  if (!listed) return std::unexpected(routes_error(listed.error().message));
  return std::move(*listed);
}

// ---------------------------------------------------------------- routes

Reply inbox_route(api::Context& cx, const QuestionsQuery& q) {
  const std::optional<std::string>& scope = q.scope;
  auto f = parse_filter(routes_query(q));
  if (!f) return std::unexpected(routes_error(f.error().message));
  Selection sel;
  // Here scope names a project: absent, empty and "all" select every project, and anything else
  // must pass as a project id before it is used.
  if (!scope || scope->empty() || *scope == "all") {
    sel.all = true;
  } else {
    if (auto ok = project::validate_id(*scope); !ok) return std::unexpected(routes_error(ok.error().message));
    sel.projects.push_back(*scope);
  }
  return routes_listing(cx, sel, *f);
}

Reply list_route(api::Context& cx, const QuestionsQuery& q, const api::Project& p) {
  const std::optional<std::string>& scope = q.scope;
  auto f = parse_filter(routes_query(q));
  if (!f) return std::unexpected(routes_error(f.error().message));
  // Unlike the inbox, an absent or empty scope means this project alone, and a word outside the
  // three is refused rather than read as a project id.
  const std::string s = scope && !scope->empty() ? *scope : "self";
  if (s != "self" && s != "tree" && s != "all")
    return std::unexpected(routes_error("scope '" + s + "' must be one of: self, tree, all"));
  Selection sel;
  if (s == "all") {
    sel.all = true;
  } else if (s == "tree") {
    auto tree = project_tree::collect_at(cx.state().root, p.id, project_tree::TreeScope::Subtree);
    if (!tree) return std::unexpected(routes_error(tree.error().message));
    sel.projects = std::move(*tree);
    // An empty tree still lists the project itself, the same as "self".
    if (sel.projects.empty()) sel.projects.push_back(p.id);
  } else {
    sel.projects.push_back(p.id);
  }
  return routes_listing(cx, sel, *f);
}

// Builds the asker field by field, a header before the body's member of the same meaning. With the
// header x-rez-agent "a1" and a body {"agent":"b","tabId":"t2"}, the agent is a1 and the tab t2.
// Passing a null value as obj leaves the headers as the one source for these fields.
AskedBy asker_from_request(const http::Request& req, const json::Value& obj) {
  AskedBy by;
  by.actor = actor::current_name();
  struct Slot {
    std::string_view header, member;
    // The pointer to member lets one loop fill six different fields; a new field needs just one
    // more row.
    std::optional<std::string> AskedBy::*field;
  } slots[] = {{"x-rez-agent", "agent", &AskedBy::agent},         {"x-rez-view", "view", &AskedBy::view},
               {"x-rez-tab", "tabId", &AskedBy::tab_id},          {"x-rez-tab-project", "tabProject", &AskedBy::tab_project},
               {"x-rez-pane", "paneId", &AskedBy::pane_id},       {"x-rez-session", "sessionId", &AskedBy::session_id}};
  for (const auto& s : slots) {
    // A header that routes_header_value rejects counts as absent, so the body's member can still
    // fill the field.
    if (auto h = routes_header_value(req, s.header)) {
      by.*(s.field) = std::move(*h);
      continue;
    }
    // A member that is not a string, or is empty, leaves the field unset.
    if (const json::Value* m = obj.is_object() ? obj.find(s.member) : nullptr; m && m->is_string()) {
      std::string v(text::truncate_chars(m->as_string(), 128));
      if (!v.empty()) by.*(s.field) = std::move(v);
    }
  }
  // The role has no header, so it comes from the body alone.
  if (const json::Value* r = obj.is_object() ? obj.find("role") : nullptr; r && r->is_string() && !r->as_string().empty())
    by.role = std::string(text::truncate_chars(r->as_string(), 128));
  by.grant_id = actor::current_task_grant_id();
  return by;
}

Reply ask_route(api::Context& cx, const api::Project& p) {
  const auto& req = cx.request();
  // The body is first read as a plain value, because the raw object is needed again below: for the
  // check of its member names and as a source of the asker.
  auto raw = json::read_body<json::Value>(req.headers.get("content-type"), req.body);
  if (!raw) return std::unexpected(api::Failure(api::from_body(std::move(raw.error()))));
  // question and title together are refused before the record is read, and the caller gets the
  // message of a repeated field.
  if (raw->is_object() && raw->find("question") && raw->find("title"))
    return std::unexpected(routes_error("bad ask body: duplicate field `question`"));
  auto body = json::from_value<AskRouteBody>(*raw);
  if (!body) return std::unexpected(routes_error("bad ask body: " + body.error().message));
  AskRequest r;
  r.question = body->question.value_or("");
  auto options = parse_options(json::Value(std::move(body->options)));
  if (!options) return std::unexpected(routes_error(options.error().message));
  r.options = std::move(*options);
  // Takes one id, a list of ids, or nothing. In a list, items that are not strings are dropped, so
  // ["o1", 3] recommends o1; a bare number or object is refused.
  const json::Value recommended = body->recommended.value_or(json::Value(nullptr));
  if (recommended.is_string()) {
    r.recommended.push_back(recommended.as_string());
  } else if (recommended.is_array()) {
    for (const auto& v : recommended.as_array())
      if (v.is_string()) r.recommended.push_back(v.as_string());
  } else if (!recommended.is_null()) {
    return std::unexpected(routes_error("recommended is an option id or a list of option ids"));
  }
  r.body = body->body;
  r.html = body->html;
  r.parent = body->parent;
  r.priority = body->priority;
  r.step_id = body->step_id;
  r.type = body->type;
  r.multi = body->multi.value_or(false);
  r.allow_free = body->allow_free.value_or(false);
  r.blocking = body->blocking.value_or(false);
  // An askedBy object is used when there is one; otherwise the top level of the body is searched,
  // so {"question":"...","agent":"a1"} names its asker too.
  r.asked_by = asker_from_request(req, body->asked_by && body->asked_by->is_object() ? *body->asked_by : *raw);
  auto asked = ask(cx.state().root, p.id, r);
  if (!asked) return std::unexpected(routes_error(asked.error().message));
  // The view uses the project that ask returned, not the one in the path. reused tells the caller
  // that an existing question came back and no new one was made.
  return json::Value(
      json::Object{{"question", view(cx.state(), asked->project, asked->question)}, {"reused", asked->existed}});
}

Reply get_route(api::Context& cx, const api::Project& p, const api::Param<"qid">& qid) {
  auto q = query(cx.state().root, p.id, qid.value);
  if (!q) return std::unexpected(routes_error(q.error().message));
  return routes_question_json(cx, p.id, *q);
}

// Shared by defer, dismiss and reopen, which differ only in the status they pass. The caller is
// matched to the asker by headers and actor, without reading the request body.
Reply routes_status(api::Context& cx, const api::Project& p, const std::string& qid, std::string_view status) {
  // Only the question's asker and the person move it (and a card's question
  // closes its card).
  if (!actor::caller_is_person_itself(cx.request().headers))
    if (auto q = query(cx.state().root, p.id, qid);
        q && !speaks_for(q->asked_by, asker_from_request(cx.request(), json::Value(nullptr))))
      return std::unexpected(routes_forbidden("question " + q->id + " was asked by " + asker_name(q->asked_by) +
                                              " — only its asker or the person changes or closes it"));
  auto moved = set_status_guarded(cx.state().root, p.id, qid, status);
  if (!moved) return std::unexpected(routes_error(moved.error().message));
  return routes_question_json(cx, p.id, *moved);
}

Reply defer_route(api::Context& cx, const api::Project& p, const api::Param<"qid">& qid) {
  return routes_status(cx, p, qid.value, "deferred");
}
Reply dismiss_route(api::Context& cx, const api::Project& p, const api::Param<"qid">& qid) {
  return routes_status(cx, p, qid.value, "dismissed");
}
Reply reopen_route(api::Context& cx, const api::Project& p, const api::Param<"qid">& qid) {
  return routes_status(cx, p, qid.value, "open");
}

// "human" for the window, the agent's own name, "agent:" and the agent
// header, else "mcp".
std::string actor_label(const http::Request& req) {
  const std::string name = actor::current_name();
  // Tested before the name and the header, so an x-rez-agent header does not change the label of
  // an answer from the window.
  if (actor::caller_is_window()) return "human";
  if (name.size() > 5 && name.starts_with("agent:")) return name;
  if (auto a = routes_header_value(req, "x-rez-agent")) return "agent:" + *a;
  return "mcp";
}

Reply answer_route(api::Context& cx, const api::Project& p, const api::Param<"qid">& qid, const AnswerRouteBody& body) {
  const auto& root = cx.state().root;
  // Comes before any write. The last argument is true for every credential except an agent's, and
  // a returned sentence is the reason for the refusal.
  if (auto refused = guard_answer(root, p.id, qid.value, actor::current_credential() != actor::Credential::Agent))
    return std::unexpected(routes_forbidden(std::move(*refused)));
  // The window as the gate verified it, not as a caller calls itself.
  const bool ui = actor::caller_is_window();
  AnswerInput in;
  in.option_ids = body.option_ids;
  // The single id is added to the list, not put in its place: optionIds ["o1"] with optionId "o2"
  // chooses both.
  if (body.option_id) in.option_ids.push_back(*body.option_id);
  in.via = body.via.value_or(ui ? "inbox" : "mcp");
  in.answered_by = actor_label(cx.request());
  in.text = body.text;
  in.data = body.data;
  in.record_decision = body.record_decision.value_or(false);
  if (!ui)
    if (auto q = query(root, p.id, qid.value); q && q->card)
      return std::unexpected(routes_forbidden(
          "this question is a card's — only the person answers it (the human seat, X-REZ-Client: ui)"));
  auto answered = answer_card_aware(root, p.id, qid.value, in);
  if (!answered) return std::unexpected(routes_error(answered.error().message));
  const QuestionData& q = *answered;
  if (q.card) {
    // A card's question: the card's own delivery, as if the card was answered.
    deliver_card(cx.shared_state(), p.id, q.card->id);
  } else {
    // The first case that fits decides, and the order matters: a waiting call comes first because
    // it hands the answer over itself, even when the answer comes from the asking terminal. A
    // delivery starts only if nobody waits, the answer came from elsewhere, and an agent or a tab
    // is known.
    const AskedBy me = asker_from_request(cx.request(), json::Value(nullptr));
    if (waiting_calls(waiting_key(root, p.id, q.id)) > 0)
      set_delivery(root, p.id, q.id, "tool", "returned to a waiting call", {"pending"});
    else if (same_asker(me, q.asked_by))
      set_delivery(root, p.id, q.id, "skipped", "answered from the asking terminal itself", {"pending"});
    else if (!q.asked_by.agent && !q.asked_by.tab_id)
      set_delivery(root, p.id, q.id, "skipped", "nothing says which terminal asked", {"pending"});
    else
      start_delivery(cx.shared_state(), p.id, q.id);
  }
  // Read again because the delivery step may have changed the record since it was answered. If
  // this read fails, the copy from the answer is returned, since the answer itself is already
  // stored.
  auto fresh = query(root, p.id, q.id);
  return routes_question_json(cx, p.id, fresh ? *fresh : q);
}

// The prompt form: the question's earlier prompt id when it has one.
json::Value prompt_json(const QuestionData& q) {
  json::Array labels;
  for (const auto& o : q.options) labels.push_back(o.label);
  // Stays null while the question has no answer.
  json::Value answer;
  if (q.answer) {
    // Typed text wins over chosen options. Otherwise the labels are joined in the order of the
    // chosen ids: o2 and o1, labelled "No" and "Yes", give "No, Yes". An id without a matching
    // option adds nothing.
    if (q.answer->text) {
      answer = *q.answer->text;
    } else {
      std::string chosen;
      for (const auto& id : q.answer->option_ids)
        for (const auto& o : q.options)
          if (o.id == id) chosen += (chosen.empty() ? "" : ", ") + o.label;
      answer = chosen;
    }
  }
  json::Object o;
  o.push_back("id", q.legacy_id.value_or(q.id));
  o.push_back("question", q.title);
  o.push_back("options", std::move(labels));
  o.push_back("stepId", q.step_id ? json::Value(*q.step_id) : json::Value());
  o.push_back("answer", std::move(answer));
  o.push_back("createdAt", q.created_at);
  o.push_back("answeredAt", q.answer ? json::Value(q.answer->answered_at) : json::Value());
  // Carries the question's own id even when id above holds the earlier prompt id.
  o.push_back("questionId", q.id);
  return json::Value(json::Object{{"prompt", json::Value(std::move(o))}});
}

// Waits until the question is answered or dismissed, at most `s` seconds
// (25 when absent, 110 at most), or until its client leaves. Only a wait of
// the asker itself (the same agent or tab), while its client is there,
// counts as the call its answer is handed to.
api::Async<Reply> wait_route(api::Context& cx, api::WaitQuery q, const api::Project& p, const api::Param<"qid">& qid) {
  // s=500 is cut to 110. With s=0 the deadline has passed by the first check, so the route reads
  // once and replies at once.
  const std::uint64_t seconds = std::min<std::uint64_t>(q.s.value_or(25), 110);
  // The state is held by shared pointer and the ids are copied, because the coroutine pauses and
  // read runs on a pool thread.
  const auto st = cx.shared_state();
  const auto root = st->root;
  const std::string project = p.id, id = qid.value;
  // The notices of a question name its own id: after the first read the
  // wait listens under that one (an older prompt id reads the same question).
  std::string key = waiting_key(root, project, id);
  const AskedBy me = asker_from_request(cx.request(), json::Value(nullptr));
  // Kept so that each read on the pool can run as the actor who made the request.
  const actor::Actor who = actor::current();
  const auto gone = cx.request().client_gone;
  const auto left = [&gone] { return gone && gone->load(); };
  auto read = [=] {
    auto g = actor::enter_scope(who);
    return query(root, project, id);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Filled at most once, after the first read shows who asked, and kept until the coroutine
  // returns, so the asker counts as waiting between rounds as well.
  std::optional<WaitingCall> call;
  bool first = true;
  for (;;) {
    // key may change after the first read, while unsubscribe needs the very key this round
    // subscribed under.
    const std::string sub_key = key;
    // Subscribing comes before reading. The other way round, a change between the read and the
    // pause would go unnoticed until the pause ran out.
    Subscription sub = subscribe(sub_key);
    auto reading = api::on_pool(read);
    auto got = co_await reading;
    // Two layers of failure: the outer one means the pool job itself failed and gives an internal
    // error, the inner one is the query's own sentence. Both paths must unsubscribe first.
    if (!got) {
      unsubscribe(sub_key, sub.id);
      co_return std::unexpected(api::Failure(api::internal_error(got.error())));
    }
    if (!*got) {
      unsubscribe(sub_key, sub.id);
      co_return std::unexpected(routes_error(got->error().message));
    }
    QuestionData q = std::move(**got);
    if (first) {
      first = false;
      if (same_asker(me, q.asked_by)) call.emplace(waiting_key(root, project, q.id), gone);
      // Takes effect from the next round; this round's pause still listens under the key it
      // subscribed with.
      key = waiting_key(root, project, q.id);
    }
    // Tested before the deadline, so an answer found by the last read is returned as an answer and
    // not as a timeout.
    if (q.status == "answered" || q.status == "dismissed") {
      unsubscribe(sub_key, sub.id);
      // Only an answer is handed over, and only to the asker's own wait with its client still
      // there. Other waiters get the same JSON but leave the delivery as it is.
      if (q.status == "answered" && call && !left()) {
        const std::string own = q.id;
        auto handing = api::on_pool([=] {
          set_delivery(root, project, own, "tool", "returned to a waiting call", {"pending"});
          return query(root, project, own);
        });
        auto again = co_await handing;
        // If marking or reading again fails, the question as first read is returned, answer
        // included.
        if (again && *again) q = std::move(**again);
      }
      co_return json::Value(json::Object{{"question", view(*st, project, q)}, {"timedOut", false}});
    }
    const auto now = std::chrono::steady_clock::now();
    // A client that left waits for nothing: the wait ends at its next pause.
    if (now >= deadline || left()) {
      unsubscribe(sub_key, sub.id);
      co_return json::Value(json::Object{{"question", view(*st, project, q)}, {"timedOut", true}});
    }
    // A client that leaves sends no notice, so the pause is cut into slices of at most 2 seconds
    // and left() is looked at after each. Without a wake, a full wait of 110 seconds takes about
    // 55 rounds.
    const auto slice = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                                std::chrono::milliseconds(2000));
    auto woken = sub.later.wait(slice);
    (void)co_await woken;
    // Each round has its own subscription; the next one is made at the top of the loop, before the
    // next read.
    unsubscribe(sub_key, sub.id);
  }
}

}  // namespace

const json::Record<PromptBody>& PromptBody::json_record() {
  using R = PromptBody;
  // Built on the first call and shared afterwards. options may be missing from the body, which
  // leaves the list empty.
  static const auto r = json::record<R>("PromptBody", json::field("question", &R::question),
                                        json::field("options", &R::options).defaulted(),
                                        json::field("stepId", &R::step_id));
  return r;
}

const json::Record<PromptAnswerBody>& PromptAnswerBody::json_record() {
  static const auto r =
      json::record<PromptAnswerBody>("AnswerBody", json::field("answer", &PromptAnswerBody::answer));
  return r;
}

Reply create_prompt(api::Context& cx, const PromptBody& body, const api::Project& p) {
  AskRequest r;
  r.question = body.question;
  // Prompt options are plain labels; parse_options turns them into options with ids, as it does
  // for a question's.
  json::Array labels(body.options.begin(), body.options.end());
  auto options = parse_options(json::Value(std::move(labels)));
  if (!options) return std::unexpected(routes_error(options.error().message));
  r.options = std::move(*options);
  r.step_id = body.step_id;
  r.asked_by = asker_from_request(cx.request(), json::Value(nullptr));
  auto asked = ask(cx.state().root, p.id, r);
  if (!asked) return std::unexpected(routes_error(asked.error().message));
  return prompt_json(asked->question);
}

Reply answer_prompt(api::Context& cx, const PromptAnswerBody& body, const api::Project& p,
                    const api::Param<"prompt_id">& prompt_id) {
  const auto& root = cx.state().root;
  if (auto refused = guard_answer(root, p.id, prompt_id.value, actor::current_credential() != actor::Credential::Agent))
    return std::unexpected(routes_forbidden(std::move(*refused)));
  // The stored question is needed to turn a label into its option id, and its own id is used from
  // here on, so an earlier prompt id works as well.
  auto asked = query(root, p.id, prompt_id.value);
  if (!asked) return std::unexpected(routes_error(asked.error().message));
  AnswerInput in;
  // Labels must match exactly: for an option "Yes", the answer "yes" selects nothing and is stored
  // as text.
  for (const auto& o : asked->options)
    if (o.label == body.answer) in.option_ids.push_back(o.id);
  if (in.option_ids.empty()) {
    in.text = body.answer;
    in.any_text = true;
  }
  in.via = actor::caller_is_window() ? "inline" : "mcp";
  in.answered_by = actor_label(cx.request());
  auto answered = answer_card_aware(root, p.id, asked->id, in);
  if (!answered) return std::unexpected(routes_error(answered.error().message));
  const QuestionData& q = *answered;
  if (!q.card) {
    const AskedBy me = asker_from_request(cx.request(), json::Value(nullptr));
    // The same order of cases as in answer_route, except that here a pane or a session id is also
    // enough for a delivery to start.
    if (waiting_calls(waiting_key(root, p.id, q.id)) > 0)
      set_delivery(root, p.id, q.id, "tool", "returned to a waiting call", {"pending"});
    else if (same_asker(me, q.asked_by))
      set_delivery(root, p.id, q.id, "skipped", "answered from the asking terminal itself", {"pending"});
    else if (!q.asked_by.agent && !q.asked_by.tab_id && !q.asked_by.pane_id && !q.asked_by.session_id)
      set_delivery(root, p.id, q.id, "skipped", "nothing says which terminal asked", {"pending"});
    else
      start_delivery(cx.shared_state(), p.id, q.id);
  }
  auto fresh = query(root, p.id, q.id);
  return prompt_json(fresh ? *fresh : q);
}

void router(api::Routes& routes) {
  // Connects changes to the pausing waits. Without it a wait would see an answer only when its
  // current slice ran out, up to 2 seconds later.
  set_change_listener([](const std::string& key) { wake(key); });
  routes.get("/api/questions", &inbox_route);
  routes.get("/api/projects/:id/questions", &list_route);
  routes.post("/api/projects/:id/questions", &ask_route);
  routes.get("/api/projects/:id/questions/:qid", &get_route);
  routes.post("/api/projects/:id/questions/:qid/answer", &answer_route);
  routes.post("/api/projects/:id/questions/:qid/defer", &defer_route);
  routes.post("/api/projects/:id/questions/:qid/dismiss", &dismiss_route);
  routes.post("/api/projects/:id/questions/:qid/reopen", &reopen_route);
  routes.get("/api/projects/:id/questions/:qid/wait", &wait_route);
}

}  // namespace rez::questions

