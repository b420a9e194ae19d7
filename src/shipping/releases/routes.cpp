/*
 * Answers the HTTP requests that list, start, cut, prepare and publish the releases of a project.
 * The router binds each path to a handler, and the handlers pass the state root, the project id
 * and the body on to the functions that do the work, handing their failures back unchanged. Where
 * part of a request is reserved for a person, that is settled before anything is written. The cut
 * does the most here: it makes the record, logs it, then publishes or probes the app and stores
 * the outcome on the same record.
 */
#include "shipping/releases/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "project/changelog/changelog.hpp"
#include "shipping/app_publish/app_publish.hpp"
#include "shipping/releases/cut.hpp"
#include "shipping/releases/interrupted.hpp"
#include "shipping/releases/list.hpp"
#include "shipping/releases/prepare.hpp"
#include "shipping/releases/publish.hpp"
#include "shipping/releases/smoke.hpp"
#include "shipping/releases/start.hpp"

namespace rez::releases {

namespace {

// The refusal an agent gets when it asks a cut to publish. It names the two ways still open to it,
// so keep it in step with the body's `url` and `publish` members.
constexpr std::string_view kPublishIsHuman =
    "publishing from a release cut is the human's act \u2014 an agent deploys with POST /api/projects/:id/publish "
    "{mode: \"dir\"} (rez_publish_app), then cuts with {url} once the job reports one; or cut with publish: false";

// Keeps a key in the answer with a null value when there is nothing to report, instead of dropping
// the key.
json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// A record without `fields`, without `smoke`, or with a `smoke` that is not a string gives null,
// so callers need no checks of their own.
json::Value smoke_of(const json::Value& record) {
  if (const json::Value* f = record.find("fields"); f && f->is_object())
    if (const json::Value* s = f->find("smoke"); s && s->is_string()) return *s;
  return json::Value();
}

// A missing member and one of another type both come back as an empty string.
std::string text_member(const json::Value& record, const char* key) {
  const json::Value* v = record.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

Result<json::Value, api::Failure> release_cut(api::Context& cx, const api::Project& p, const ReleaseCutBody& body) {
  // Stands before the cut, so a refused publish leaves no record behind. A body that omits
  // `publish` counts as not asking for one.
  if (body.publish.value_or(false))
    if (auto no = api::window_only(std::string(kPublishIsHuman))) return std::unexpected(std::move(*no));
  const auto& root = cx.state().root;
  auto made = cut(root, p.id, body);
  if (!made) return std::unexpected(std::move(made.error()));
  const std::string id = text_member(made->release, "id");
  json::Object args;
  args.push_back("id", id);
  args.push_back("version", body.version);
  args.push_back("tag", text_or_null(made->tagged));
  // Logged once the record exists and before its status is read, so a cut whose record says
  // "failed" is logged too.
  if (auto ok = changelog::append(root, p.id, "release_cut", json::Value(std::move(args))); !ok)
    return std::unexpected(api::error_body(std::move(ok.error().message)));
  json::Object out;
  // Both pointers look into `made->release`, and `fields` is read again for the publish below.
  // That is why the release is copied into the answer and not moved.
  const json::Value* fields = made->release.find("fields");
  const json::Value* status = fields ? fields->find("status") : nullptr;
  // A record already marked failed is neither published nor probed. The answer then has a null
  // `tagged` and no `url` key.
  if (status && status->is_string() && status->as_string() == "failed") {
    out.push_back("release", made->release);
    out.push_back("tagged", json::Value());
    out.push_back("smoke", smoke_of(made->release));
    if (made->gate_advice) out.push_back("gateAdvice", *made->gate_advice);
    return json::Value(std::move(out));
  }
  std::optional<std::string> url = body.url;
  // A publish of the built app goes first; its address is the one probed,
  // and any trouble with it fails the release without a probe.
  std::optional<std::string> publish_note;
  if (body.publish.value_or(false)) {
    // The version stored on the record wins over the one in the body, which is only the fallback.
    const json::Value* version = fields ? fields->find("version") : nullptr;
    app_publish::ReleasePublish published = app_publish::publish_for_release(
        root, p.id, version && version->is_string() ? version->as_string() : body.version);
    if (published.url) url = std::move(published.url);
    publish_note = std::move(published.note);
  }
  Result<json::Value, api::Failure> recorded = made->release;
  // Three outcomes: a publish note is stored as the reason without a probe, no address at all
  // marks the release as not probed, and otherwise the probe's own result is stored. An address
  // that answers 404 stores "GET <url> answered 404 Not Found"; a 2xx passes none, which means
  // verified.
  if (publish_note) recorded = record_smoke(root, p.id, id, url, publish_note);
  else if (!url) recorded = mark_not_probed(root, p.id, id);
  else recorded = record_smoke(root, p.id, id, url, release_smoke(*url));
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  out.push_back("release", *recorded);
  out.push_back("tagged", text_or_null(made->tagged));
  out.push_back("url", text_or_null(url));
  out.push_back("smoke", smoke_of(*recorded));
  if (made->gate_advice) out.push_back("gateAdvice", *made->gate_advice);
  return json::Value(std::move(out));
}

Result<json::Value, api::Failure> release_prepare(api::Context& cx, const api::Project& p, const ReleasePrepareBody& body) {
  auto draft = prepare(cx.state().root, p.id, body);
  if (!draft) return std::unexpected(std::move(draft.error()));
  return draft_json(*draft);
}

Result<json::Value, api::Failure> release_start(api::Context& cx, const api::Project& p, const ReleaseStartBody& body) {
  // Only the push is held back; a start without it goes through for an agent too. start_release
  // does not ask who is calling, so this check has to come first.
  if (body.push)
    if (auto no = api::window_only("pushing a release to start its run is the human's act \u2014 an agent starts it "
                                   "without push and tells the person to push the branch and the tag"))
      return std::unexpected(std::move(*no));
  return start_release(cx.state().root, p.id, body);
}

// The result of the settling is dropped, so trouble there does not keep the list from being
// answered.
Result<json::Value, api::Failure> releases_list(api::Context& cx, const api::Project& p) {
  // A start an earlier run left half done is settled before it is listed,
  // should the list be asked before the start-up sweep reached it.
  (void)settle_interrupted_start(cx.state().root, p.id);
  return list_releases(cx.state().root, p.id);
}

Result<json::Value, api::Failure> release_publish(api::Context& cx, const api::Project& p,
                                                  const api::Param<"version">& version, const ReleasePublishBody& body) {
  // A dry run passes without the check; a real publish needs the person.
  if (!body.dryRun)
    if (auto no = api::window_only("publishing a release to a remote channel is the human's act \u2014 an agent can "
                                   "dry-run it (dryRun: true) and tell the person what it would do"))
      return std::unexpected(std::move(*no));
  return publish_release(cx.state().root, p.id, version.value, body);
}

}  // namespace

// The `:version` segment reaches release_publish as its Param<"version">, so the name in the path
// and the one in the handler's signature must stay the same.
void router(api::Routes& routes) {
  routes.get("/api/projects/:id/pipeline/releases", &releases_list);
  routes.post("/api/projects/:id/pipeline/releases/start", &release_start);
  routes.post("/api/projects/:id/pipeline/releases/:version/publish", &release_publish);
  routes.post("/api/projects/:id/releases/cut", &release_cut);
  routes.post("/api/projects/:id/releases/prepare", &release_prepare);
}

}  // namespace rez::releases
