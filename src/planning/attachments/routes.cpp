/*
 * Answers the HTTP calls on a project's attachments and its standards. Each handler takes the
 * store's root from the context, hands the work to the attachment functions and turns their result
 * into JSON or a failure with a status. Adding and deleting also append to the project's
 * changelog, once the store has accepted the change. Listing first compares a tag with the
 * request's headers, so a poller with a current copy is answered without loading the list.
 */
#include "planning/attachments/routes.hpp"

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/state/state.hpp"
#include "planning/attachments/attachments.hpp"
#include "planning/attachments/bodies.hpp"
#include "planning/thread/queries.hpp"
#include "project/answers/answers.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"
#include "service/actor_slots/actor_slots.hpp"

namespace rez::attachments {

namespace {

using Answer = Result<json::Value, api::Failure>;
using Id = api::Param<"id">;

api::Failure failure(const Refusal& r) { return api::error_body(r.status, r.message); }
// Passes on the sentence alone, with no status, unlike failure above, where the refusal brings its
// own.
api::Failure text_failure(std::string text) { return api::error_body(std::move(text)); }

Result<project::Project, api::Failure> project_of(api::Context& cx, std::string_view id) {
  auto p = project::get(cx.state().root, id);
  if (!p) return std::unexpected(text_failure(p.error().message));
  return std::move(*p);
}

// The project is loaded first because both checks need it, and nothing is stored until target and
// reference have passed. What gets stored is the reference check_ref returns, which need not be
// the text that was sent.
Answer add_route(api::Context& cx, const Id& id, const AttachBody& b) {
  auto p = project_of(cx, id.value);
  if (!p) return std::unexpected(p.error());
  if (auto bad = check_target(cx.state().root, *p, b.target)) return std::unexpected(failure(*bad));
  auto ref = check_ref(cx.state().root, *p, b.kind, b.ref);
  if (!ref) return std::unexpected(failure(ref.error()));
  auto made = add(cx.state().root, id.value,
                  NewAttachment{b.kind, std::move(*ref), b.target, b.title, b.note, actor::current_name()});
  if (!made) return std::unexpected(failure(made.error()));
  const json::Value stored = attachment_json(*made);
  // The kind is read back from the stored JSON, so the log uses the same word as the answer. This
  // relies on attachment_json writing "kind" for every attachment.
  json::Object args{{"id", made->id}, {"kind", *stored.find("kind")}, {"target", made->target}};
  if (auto j = changelog::append(cx.state().root, id.value, "attachment_add", json::Value(std::move(args))); !j)
    return std::unexpected(text_failure(j.error().message));
  return json::Value(json::Object{{"attachment", stored}});
}

Result<http::Response, api::Failure> list_route(api::Context& cx, const Id& id, const thread::AttachmentsQuery& q) {
  // Taken before the list is loaded: a change in between then sends newer rows under an older tag,
  // and the next poll fetches again. In the other order old rows could be kept under a new tag.
  const std::string tag = thread::listing_tag(cx.state().root, cx.request().target, id.value, "attachments");
  if (answers::matches(cx.request().headers, tag)) return answers::not_modified(tag);
  auto list = load_attachments(cx.state().root, id.value);
  if (!list) return std::unexpected(text_failure(list.error().message));
  json::Array out;
  for (const auto& a : *list) {
    if (q.target && a.target != *q.target) continue;
    if (q.ref && a.ref != *q.ref) {
      // A /content URL finds the attachment kept under the bare file id.
      const std::string& r = *q.ref;
      const auto files = r.find("/files/");
      // The id is what stands between "/files/" (7 characters) and "/content" (8). For
      // "/api/projects/p1/files/f_1/content", 34 long with "/files/" at 16, it is the 34 - 16 - 7
      // - 8 = 3 characters from 23 on: "f_1".
      const bool by_url = files != std::string::npos && r.ends_with("/content") &&
                          r.substr(files + 7, r.size() - files - 7 - 8) == a.ref;
      if (!by_url) continue;
    }
    out.push_back(attachment_json(a));
  }
  return answers::json_with_etag(tag, json::write(json::Value(json::Object{{"attachments", std::move(out)}})));
}

Answer patch_route(api::Context& cx, const Id& id, const api::Param<"aid">& aid, const AttachmentPatch& b) {
  // Null counts as absent here, but a blank text does not: it passes this test and clears the
  // member.
  if (!b.title && !b.note)
    return std::unexpected(api::error_body(400, "nothing recognisable to change — send title and/or note"));
  auto changed = patch(cx.state().root, id.value, aid.value, b.title, b.note);
  if (!changed) return std::unexpected(failure(changed.error()));
  return json::Value(json::Object{{"attachment", attachment_json(*changed)}});
}

Answer delete_route(api::Context& cx, const Id& id, const api::Param<"aid">& aid) {
  // Removal comes first, so an unknown id is refused without leaving an entry in the changelog.
  if (auto gone = remove(cx.state().root, id.value, aid.value); !gone) return std::unexpected(failure(gone.error()));
  if (auto j = changelog::append(cx.state().root, id.value, "attachment_remove", json::Object{{"id", aid.value}}); !j)
    return std::unexpected(text_failure(j.error().message));
  return json::Value(json::Object{{"ok", true}});
}

Answer attached_route(api::Context& cx, const Id& id) {
  auto list = load_attachments(cx.state().root, id.value);
  if (!list) return std::unexpected(text_failure(list.error().message));
  auto p = project_of(cx, id.value);
  if (!p) return std::unexpected(p.error());
  return attached(cx.state().root, *p, *list);
}

Answer standards_route(api::Context& cx, const Id& id) {
  auto p = project_of(cx, id.value);
  if (!p) return std::unexpected(p.error());
  return standards(*p);
}

}  // namespace

void router(api::Routes& routes) {
  routes.post("/api/projects/:id/attachments", &add_route);
  routes.get("/api/projects/:id/attachments", &list_route);
  routes.patch("/api/projects/:id/attachments/:aid", &patch_route);
  routes.del("/api/projects/:id/attachments/:aid", &delete_route);
  routes.get("/api/projects/:id/attached", &attached_route);
  routes.get("/api/projects/:id/standards", &standards_route);
}

}  // namespace rez::attachments
