/*
 * Answers the HTTP routes of item threads and project comments by handing each request to the
 * planning functions and turning their result or error into a reply. Errors of the thread
 * functions go through thread_error, which picks the status from the message text; those of the
 * comment store and the journal go through text_failure. Adding and withdrawing a comment change
 * the store first, inside a bus context, and write the journal entry after it. The comment listing
 * checks the client's entity tag before it loads anything.
 */
#include "planning/thread/routes.hpp"

#include "base/json/body.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/state/state.hpp"
#include "planning/thread/comments.hpp"
#include "planning/thread/queries.hpp"
#include "planning/thread/thread.hpp"
#include "project/answers/answers.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/targets.hpp"
#include "service/bus/bus.hpp"

namespace rez::thread {

namespace {

using Reply = Result<json::Value, api::Failure>;

// A refusal that carries the document-format report is answered as that
// document; else 404 for what does not exist, 409 for a section the item
// already implements, 400 otherwise.
api::Failure thread_error(const std::string& text) {
  // The two text checks spare ordinary messages a parse. A text that passes them but does not
  // parse to an object falls through to the status rules below, so it is still answered as an
  // error.
  if (text.starts_with("{\"error\":") && text.find("\"mdx\":{\"ok\":false") != std::string::npos)
    if (auto doc = json::parse(text); doc && doc->is_object()) return api::Refusal{422, doc->as_object()};
  // The statuses hang on the wording of messages made elsewhere: draft_spec's "already implements"
  // gives 409 through this table, and rewording it there would change the status here.
  constexpr api::StatusRule kRules[] = {{"no such", 404}, {"already implements", 409}};
  return api::error_body(api::status_by(text, kRules), text);
}

Reply thread_route(api::Context& cx, const ThreadQuery& q, const api::Project& p, const api::Param<"item">& item) {
  const std::string scope = q.scope && !q.scope->empty() ? *q.scope : "tree";
  auto t = item_thread(cx.state().root, p.id, item.value, scope);
  if (!t) return std::unexpected(thread_error(t.error().message));
  return std::move(*t);
}

Reply spec_route(api::Context& cx, const api::Param<"id">& id, const api::Param<"item">& item) {
  const auto& req = cx.request();
  // When the reader yields no body, a default SpecBody takes its place, so the draft can be asked
  // for with an empty POST. The brainstorm and decision routes do the same with their own records.
  const SpecBody body =
      json::read_optional_body<SpecBody>(req.headers.get("content-type"), req.body).value_or(SpecBody{});
  auto d = draft_spec(cx.state().root, id.value, item.value, body.refresh, body.force);
  if (!d) return std::unexpected(thread_error(d.error().message));
  return std::move(*d);
}

Reply brainstorm_route(api::Context& cx, const api::Param<"id">& id, const api::Param<"item">& item) {
  const auto& req = cx.request();
  const BrainstormInput in = json::read_optional_body<BrainstormInput>(req.headers.get("content-type"), req.body)
                                 .value_or(BrainstormInput{});
  auto b = brainstorm(cx.state().root, id.value, item.value, in);
  if (!b) return std::unexpected(thread_error(b.error().message));
  return std::move(*b);
}

Reply decision_route(api::Context& cx, const api::Param<"id">& id, const api::Param<"qid">& qid) {
  const auto& req = cx.request();
  const DecisionBody body = json::read_optional_body<DecisionBody>(req.headers.get("content-type"), req.body)
                                .value_or(DecisionBody{});
  auto d = decision_from_question(cx.state().root, id.value, qid.value, body);
  if (!d) return std::unexpected(thread_error(d.error().message));
  return json::Value(json::Object{{"decision", std::move(d->decision)}, {"created", d->created}});
}

Reply tasks_route(api::Context& cx, const SpawnInput& in, const api::Param<"id">& id, const api::Param<"did">& did) {
  auto made = tasks_from_decision(cx.state().root, id.value, did.value, in);
  if (!made) return std::unexpected(thread_error(made.error().message));
  json::Array tasks;
  for (auto& t : *made) tasks.push_back(std::move(t));
  return json::Value(json::Object{{"tasks", std::move(tasks)}});
}

// A store or journal sentence: 404 for what is not there, else 400.
api::Failure text_failure(std::string text) { return api::error_body(std::move(text)); }

json::Value comment_json(const item_file::Comment& c) { return json::to_value(c); }

Reply add_comment_route(api::Context& cx, const api::Project& p, const CommentBody& b) {
  // The trimmed text only decides the refusal; the store is handed the body as it was sent.
  if (text::trim(b.body).empty()) return std::unexpected(api::error_body(400, "a comment needs words"));
  const auto& root = cx.state().root;
  if (auto ok = api::check_target(root, p.id, b.target); !ok)
    return std::unexpected(api::error_body(ok.error().status, ok.error().message));
  // Declared outside the block because the journal entry and the reply need the comment after the
  // bus context has ended. The context carries no comment id, as none exists until add returns;
  // the removal route can name its id beforehand.
  std::optional<item_file::Comment> made;
  {
    bus::ContextScope change(bus::ChangeContext{p.id, "comments", std::nullopt, std::nullopt, {}});
    auto c = comments::add(root, p.id, b.target, b.body);
    if (!c) return std::unexpected(text_failure(std::move(c.error().message)));
    made = std::move(*c);
  }
  // The comment stays stored when its journal entry fails.
  if (auto j = changelog::append(root, p.id, "comment_add", json::Object{{"id", made->id}, {"target", made->target}});
      !j)
    return std::unexpected(text_failure(j.error().message));
  return json::Value(json::Object{{"comment", comment_json(*made)}});
}

// An If-None-Match list names the tag: its entries split at commas and
// trimmed, "*" for any, W/ ignored on both sides; a header with a byte
// outside visible ASCII names nothing.
bool names_tag(std::string_view header, std::string_view tag) {
  // The byte is taken as unsigned so that values from 0x80 up count as large and are refused; as a
  // signed char they would be negative. Tab is the one control character let through.
  for (unsigned char c : header)
    if ((c < 0x20 && c != '\t') || c >= 0x7f) return false;
  const auto strong = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  // For the header "a", W/"b" and the tag W/"b", the first turn compares "a" and fails; the second
  // trims the space, drops W/ on both sides and matches. Empty entries between commas are skipped,
  // and the last entry, with no comma after it, ends the loop.
  for (std::string_view rest = header; !rest.empty();) {
    const auto comma = rest.find(',');
    const std::string_view one = text::trim(rest.substr(0, comma));
    if (one == "*" || (!one.empty() && strong(one) == strong(tag))) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

Result<http::Response, api::Failure> list_comments_route(api::Context& cx, const api::Project& p,
                                                         const CommentsQuery& q) {
  // The tag is taken before the comments are loaded. If a change lands between the two, newer
  // comments go out under the older tag and the client's next request loads them again; the other
  // way round, old comments could be confirmed as current.
  const std::string tag = listing_tag(cx.state().root, cx.request().target, p.id, "comments");
  if (auto sent = cx.request().headers.get("if-none-match"); sent && names_tag(*sent, tag))
    return answers::not_modified(tag);
  auto doc = comments::load(cx.state().root, p.id);
  if (!doc) return std::unexpected(text_failure(std::move(doc.error().message)));
  json::Array out;
  // A filter must equal the whole target: "step:s1" does not list a comment on "step:s10". Without
  // a filter the full thread is listed.
  for (const auto& c : doc->comments)
    if (!q.target || c.target == *q.target) out.push_back(comment_json(c));
  return answers::json_with_etag(tag, json::write(json::Value(json::Object{{"comments", std::move(out)}})));
}

Reply remove_comment_route(api::Context& cx, const api::Project& p, const api::Param<"comment_id">& cid) {
  const auto& root = cx.state().root;
  {
    bus::ContextScope change(bus::ChangeContext{p.id, "comments", cid.value, std::nullopt, {}});
    if (auto gone = comments::remove(root, p.id, cid.value); !gone)
      return std::unexpected(text_failure(std::move(gone.error().message)));
  }
  // The withdrawal has taken effect by now, so a failure here is answered as an error although the
  // comment is gone.
  if (auto j = changelog::append(root, p.id, "comment_remove", json::Object{{"id", cid.value}}); !j)
    return std::unexpected(text_failure(j.error().message));
  return json::Value(json::Object{{"ok", true}});
}

}  // namespace

// The name in a handler's api::Param is the segment after the colon in its pattern, such as "qid"
// and ":qid"; renaming one means renaming the other.
void router(api::Routes& routes) {
  routes.get("/api/projects/:id/items/:item/thread", &thread_route);
  routes.post("/api/projects/:id/items/:item/spec", &spec_route);
  routes.post("/api/projects/:id/items/:item/brainstorm", &brainstorm_route);
  routes.post("/api/projects/:id/questions/:qid/decision", &decision_route);
  routes.post("/api/projects/:id/decisions/:did/tasks", &tasks_route);
  routes.get("/api/projects/:id/comments", &list_comments_route);
  routes.post("/api/projects/:id/comments", &add_comment_route);
  routes.del("/api/projects/:id/comments/:comment_id", &remove_comment_route);
}

}  // namespace rez::thread
