/*
 * Lists a project's hand-offs, creates them and marks them read over HTTP. Creating is the long
 * path: the body or a header names the sender, a pool job checks the project, settles the target
 * view and stores the record, and only then is the text typed into the target's seat if one is
 * running. After a successful typing a second pool job saves the delivered mark. The small structs
 * give each body and reply its JSON shape, and the handlers turn failures into error responses
 * through shared helpers.
 */
#include "seats/tab_handoffs/routes.hpp"

#include "seats/seats/typing.hpp"
#include "seats/tab_handoffs/handoffs.hpp"
#include "terminals/handoff_log/handoff_log.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/project_store/existing.hpp"

namespace rez::handoffs {

const json::Record<HandoffListQuery>& HandoffListQuery::json_record() {
  // Built once, on the first call, and shared by later ones; initialising a function-local static
  // is thread-safe. The strings are the names callers write in the query.
  static const auto r = json::record<HandoffListQuery>("HandoffListQuery", json::field("to", &HandoffListQuery::to),
                                                       json::field("status", &HandoffListQuery::status));
  return r;
}

namespace {

// The body of POST …/handoffs; other keys are ignored.
struct HandoffCreateBody {
  // Optional, because an absent `from` and a blank one are told apart: only an absent one lets the
  // caller's view header be used.
  std::optional<std::string> from, to;
  std::string summary;
  static const json::Record<HandoffCreateBody>& json_record() {
    static const auto r = json::record<HandoffCreateBody>(
        "HandoffCreateBody", json::field("from", &HandoffCreateBody::from), json::field("to", &HandoffCreateBody::to),
        json::field("summary", &HandoffCreateBody::summary));
    return r;
  }
};

struct HandoffPatchBody {
  // Read as free text; mark_route decides which words it accepts.
  std::string status;
  static const json::Record<HandoffPatchBody>& json_record() {
    static const auto r = json::record<HandoffPatchBody>("HandoffPatchBody", json::field("status", &HandoffPatchBody::status));
    return r;
  }
};

struct CreatedAnswer {
  Handoff handoff;
  // True only when the text was typed into a live seat. The hand-off is stored in either case, so
  // false still comes with a 200.
  bool delivered = false;
  static const json::Record<CreatedAnswer>& json_record() {
    static const auto r = json::record<CreatedAnswer>("HandoffCreated", json::field("handoff", &CreatedAnswer::handoff),
                                                      json::field("delivered", &CreatedAnswer::delivered));
    return r;
  }
};

struct ListAnswer {
  std::vector<Handoff> handoffs;
  static const json::Record<ListAnswer>& json_record() {
    static const auto r = json::record<ListAnswer>("HandoffList", json::field("handoffs", &ListAnswer::handoffs));
    return r;
  }
};

struct MarkedAnswer {
  Handoff handoff;
  static const json::Record<MarkedAnswer>& json_record() {
    static const auto r = json::record<MarkedAnswer>("HandoffMarked", json::field("handoff", &MarkedAnswer::handoff));
    return r;
  }
};

http::Response failed_handoffs(api::ApiError e) { return api::error_response(e); }
template <class T>
http::Response answered_handoffs(const T& record) {
  return http::Response::json_text(200, json::to_json(record));
}

constexpr const char* kNoEdge =
    "name `to` \xE2\x80\x94 a view id from GET /api/projects/:id/tab-agents (no process edge names a next stage for "
    "this seat)";

// Loads all the project's hand-offs, then narrows them in memory; an absent filter is passed on as
// an empty optional. The loaded items are moved out, since the document is not used again.
http::Response list_route(api::Context& cx, const HandoffListQuery& q, const api::Project& p) {
  auto doc = load(cx.state().root, p.id);
  if (!doc) return failed_handoffs(api::from_text(std::move(doc.error().message)));
  return answered_handoffs(ListAnswer{listed(std::move(doc->items), q.to, q.status)});
}

http::Response mark_route(api::Context& cx, const HandoffPatchBody& body, api::Param<"id"> path_id,
                          api::Param<"hid"> path_hid) {
  // Checked before the store is touched, so 'delivered' or 'pending' sent by a client changes
  // nothing. Only create_route sets the delivered mark here.
  if (body.status != "read") return failed_handoffs(api::bad_request("the only status this route accepts is 'read'"));
  auto marked = mark_read(cx.state().root, path_id.value, path_hid.value);
  if (!marked) return failed_handoffs(api::from_text(std::move(marked.error().message)));
  return answered_handoffs(MarkedAnswer{std::move(*marked)});
}

// Everything the hand-off needs before it is typed: the stored record and
// the target seat when it is live.
struct Stored {
  // Moved into the answer at the end, after its id has been used to save the mark.
  Handoff handoff;
  // Empty means nothing is typed, and create_route answers at once with delivered false.
  std::optional<std::string> seat;  // the live target's seat name
  // The sender as shown in the typed line, worked out here while the roster is at hand.
  std::string typed_from;
};

// Runs on the pool and makes its checks in order, storing last, so that a refusal leaves no record
// behind. For example, from " plan " with no target becomes "plan", an edge plan to triage makes
// the target "triage", and that view must exist before the record is created.
Result<Stored, api::ApiError> store_handoff(const std::filesystem::path& root, const std::string& project,
                                            const std::optional<std::string>& sender, const HandoffCreateBody& body) {
  // The roster and the view lookup must both be bound. The process edges are optional: without
  // them a request simply has to name its target.
  const TabSource& tabs = tab_source();
  if (!tabs.roster || !tabs.find_view) return std::unexpected(api::ApiError{500, "the tab-agent roster is not bound"});
  // The project and its layout first: an unknown project stores nothing.
  if (auto p = project::get_existing(root, project); !p) return std::unexpected(api::from_text(p.error().message));
  auto roster = tabs.roster(root, project);
  if (!roster) return std::unexpected(api::ApiError{static_cast<std::uint16_t>(roster.error().status), roster.error().message});
  // A missing or blank sender ends up as "human", so the stored record has a sender in every case.
  std::string from = sender ? std::string(text::trim(*sender)) : std::string();
  if (from.empty()) from = "human";
  std::string target = body.to ? std::string(text::trim(*body.to)) : std::string();
  if (target.empty()) {
    if (tabs.process_edges)
      for (const auto& [a, b] : tabs.process_edges(root, project))
        if (a == from) {
          // The first edge leaving the sender wins; later edges from the same view are not looked
          // at.
          target = b;
          break;
        }
    // Still empty when no edges are bound, when none starts at the sender, or when the edge found
    // names an empty target.
    if (target.empty()) return std::unexpected(api::bad_request(kNoEdge));
  }
  if (auto found = tabs.find_view(root, project, target); !found)
    return std::unexpected(api::ApiError{404, "'" + target + "' is not a dock-bearing view of this project's layout"});
  // Needs both the target view and a running seat. With several matches the last one in the roster
  // is kept. A view without a running seat is still a valid target: its hand-off is stored and
  // waits.
  std::optional<std::string> seat;
  for (const auto& r : *roster)
    if (r.view_id == target && r.running) seat = r.name;
  // Stores the summary as it was sent: the blank check in create_route trims only for the test,
  // not the text itself.
  auto made = create(root, project, NewHandoff{from, target, body.summary, time::now_rfc3339()});
  if (!made) return std::unexpected(api::from_text(std::move(made.error().message)));
  return Stored{std::move(*made), seat, sender_label(from, *roster)};
}

// Stored first; then, when the target's seat is live, typed into it and
// marked delivered. A failed typing leaves the record pending, unreported.
api::Async<http::Response> create_route(api::Context& cx, HandoffCreateBody body, api::Param<"id"> path_id) {
  // Copied, like the root below, because the pool jobs capture these by value and so do not depend
  // on the coroutine's locals. The body is a by-value parameter and lives in the coroutine frame
  // across each co_await.
  const std::string project = path_id.value;
  // The body's `from` whenever it is given, even blank; else the caller's view.
  std::optional<std::string> sender = body.from;
  if (!sender) sender = identity_header(cx.request().headers, "x-rez-view");
  if (text::trim(body.summary).empty()) co_return failed_handoffs(api::bad_request("a handoff needs a summary"));
  auto root = cx.state().root;
  auto storing = api::on_pool([root, project, sender, body]() { return store_handoff(root, project, sender, body); });
  auto stored = co_await storing;
  // Two layers of failure: the outer one is the pool job itself going wrong and is answered as an
  // internal error, the inner one is a refusal from store_handoff and keeps its own status.
  if (!stored) co_return api::error_response(api::internal_error(stored.error()));
  if (!*stored) co_return failed_handoffs(std::move(stored->error()));
  Stored s = std::move(**stored);
  if (!s.seat) co_return answered_handoffs(CreatedAnswer{std::move(s.handoff), false});
  const std::string text = "Handoff from " + s.typed_from + ": " + s.handoff.summary;
  auto typing = seats::prompt_agent(*s.seat, text, std::nullopt, 10000, cx.request().client_gone);
  auto typed = co_await std::move(typing);
  if (!typed) co_return answered_handoffs(CreatedAnswer{std::move(s.handoff), false});
  // Changes only the copy that goes into the answer. The stored record is marked separately below,
  // with the same time, so the two agree when the save succeeds.
  s.handoff.status = "delivered";
  s.handoff.delivered_at = time::now_rfc3339();
  // The answer stands whether or not the mark is saved.
  auto marking = api::on_pool([root, project, id = s.handoff.id, at = *s.handoff.delivered_at]() {
    return mark_delivered(root, project, id, at);
  });
  (void)co_await marking;
  co_return answered_handoffs(CreatedAnswer{std::move(s.handoff), true});
}

}  // namespace

// One byte out of range drops the whole value instead of being cut out of it: a view name
// containing "é" has bytes above 126, so create_route sees no header and falls back to "human". An
// empty value passes and comes to the same sender.
std::optional<std::string> identity_header(const http::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  return std::string(*v);
}

void router(api::Routes& routes) {
  routes.get("/api/projects/:id/handoffs", &list_route);
  routes.post("/api/projects/:id/handoffs", &create_route);
  routes.patch("/api/projects/:id/handoffs/:hid", &mark_route);
}

}  // namespace rez::handoffs

REZ_QUERY_RECORD(rez::handoffs::HandoffListQuery);
