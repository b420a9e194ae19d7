/*
 * Serves the conflict routes: it reads conflict records from the project folders, shapes them as
 * JSON, settles one on request and compares two texts in words. The reading routes go through
 * records_of() on plain folder files, while resolve_route() opens the store, because settling
 * writes and needs fresh stamps. The project routes first pass data_repo(), so an id that is not a
 * data repository ends in a refusal. conflict_view() and conflict_summary() share add_view_keys(),
 * which keeps the detail and list forms in step.
 */
#include "data_sync/data_sync_api/conflicts.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "data_sync/data_sync_api/bodies.hpp"
#include "data_sync/data_sync_api/guarded.hpp"
#include "data_sync/data_sync_api/report.hpp"
#include "data_sync/mod/mod.hpp"
#include "service/bus/bus.hpp"
#include "store/handle/handle.hpp"
#include "store/text/hlc.hpp"
#include "sync/conflicts/resolve.hpp"
#include "sync/conflicts/store_files.hpp"
#include "sync/diff/diff.hpp"

namespace rez::data_sync_api {

namespace fs = std::filesystem;
namespace conflict = sync::conflict;

namespace {

// Drops one leading "+" before parsing, from a local copy of the view, so the caller's stamp is
// untouched. stamp_device() and stamp_time() both come through here and therefore accept the same
// stamps.
std::optional<store::hlc::Stamp> read_stamp(std::string_view stamp) {
  if (stamp.starts_with('+')) stamp.remove_prefix(1);
  return store::hlc::parse(stamp);
}

json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// What the view adds to a record, in its order.
void add_view_keys(json::Object& o, const std::string& project, const conflict::ConflictRecord& r) {
  o.push_back("project", project);
  o.push_back("describe", conflict::describe(r));
  // Null here means either that the record has no stamp for that side or that its stamp does not
  // parse.
  o.push_back("liveDevice", text_or_null(r.live_hlc ? stamp_device(*r.live_hlc) : std::nullopt));
  o.push_back("lostDevice", text_or_null(r.lost_hlc ? stamp_device(*r.lost_hlc) : std::nullopt));
}

// The names of the root's folders holding rez.json, sorted; none when the
// root cannot be read.
std::vector<std::string> data_folders(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error-code forms keep an unreadable root from throwing; an error on a step ends the walk
  // with the names found so far.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2) && fs::is_regular_file(it->path() / "rez.json", e2))
      out.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, so sorting is what keeps the answer's order steady between
  // calls.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<conflict::ConflictRecord> records_of(const fs::path& root, const std::string& project) {
  conflict::FolderFiles files(root / project);
  return conflict::list_records(files);
}

api::Failure refusal(std::uint16_t status, std::string sentence) { return api::error_body(status, std::move(sentence)); }

// Turns the status and sentence of require_v2_project() into the failure type the routes return.
Result<void, api::Failure> data_repo(const fs::path& root, const std::string& id) {
  if (auto refused = require_v2_project(root, id)) return std::unexpected(refusal(refused->status, refused->sentence));
  return {};
}

std::string no_conflict(const std::string& cid, const std::string& project) {
  return "no conflict " + cid + " in " + project;
}

Answer all_conflicts_route(api::Context& cx) {
  const fs::path& root = cx.state().root;
  json::Array out;
  for (const auto& project : data_folders(root))
    for (const auto& r : records_of(root, project))
      if (r.status == conflict::Status::Open) out.push_back(conflict_summary(project, r));
  // Counted before `out` is moved into the answer below. The list holds open records alone, so its
  // length is the count.
  const auto open = static_cast<std::uint64_t>(out.size());
  return json::Value(json::Object{{"open", open}, {"conflicts", json::Value(std::move(out))}});
}

// Lists settled records as well as open ones, so `open` is counted apart: three records with one
// open give open 1 and a list of three.
Answer project_conflicts_route(api::Context& cx, const api::Param<"id">& id) {
  const fs::path& root = cx.state().root;
  if (auto ok = data_repo(root, id.value); !ok) return std::unexpected(ok.error());
  json::Array out;
  std::uint64_t open = 0;
  for (const auto& r : records_of(root, id.value)) {
    if (r.status == conflict::Status::Open) ++open;
    out.push_back(conflict_summary(id.value, r));
  }
  return json::Value(json::Object{{"project", id.value}, {"open", open}, {"conflicts", json::Value(std::move(out))}});
}

Answer conflict_detail_route(api::Context& cx, const api::Param<"id">& id, const api::Param<"cid">& cid) {
  const fs::path& root = cx.state().root;
  if (auto ok = data_repo(root, id.value); !ok) return std::unexpected(ok.error());
  const auto records = records_of(root, id.value);
  const auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == cid.value; });
  if (it == records.end()) return std::unexpected(refusal(404, no_conflict(cid.value, id.value)));
  conflict::FolderFiles files(root / id.value);
  const conflict::LiveView live = conflict::show_live(files, *it);
  // Stays null unless the record concerns a field that had a value and its set-aside text parses
  // as JSON; a parse failure is not reported as an error.
  json::Value lost;
  if (it->kind == conflict::ConflictKind::Field && !it->absent)
    if (auto parsed = json::parse(it->discarded)) lost = std::move(*parsed);
  json::Value words;
  // The set-aside text is the old side and the live body the new one, so the words show how to get
  // from the lost version to the current one.
  if (it->kind == conflict::ConflictKind::Body && live.body)
    words = sync::diff::to_json(sync::diff::words("body.md", it->discarded, *live.body));
  json::Value view = conflict_view(id.value, *it);
  json::Object live_json;
  live_json.push_back("exists", live.exists);
  live_json.push_back("value", live.value ? *live.value : json::Value());
  live_json.push_back("body", text_or_null(live.body));
  live_json.push_back("text", text_or_null(live.text));
  view.as_object().push_back("live", json::Value(std::move(live_json)));
  view.as_object().push_back("lostValue", std::move(lost));
  view.as_object().push_back("words", std::move(words));
  return view;
}

// Checks run from cheap to costly: project (404), action (400), record (404), then opening the
// store (500). Nothing is written before conflict::resolve(), whose own refusal is answered with
// 400.
Answer resolve_route(api::Context& cx, const ResolveBody& body, const api::Param<"id">& id,
                             const api::Param<"cid">& cid) {
  const fs::path& root = cx.state().root;
  if (auto ok = data_repo(root, id.value); !ok) return std::unexpected(ok.error());
  std::optional<conflict::ResolveAction> action;
  if (body.action == "keep") action = conflict::ResolveAction::keep();
  if (body.action == "take") action = conflict::ResolveAction::take();
  if (body.action == "merged") {
    // Only an absent text is refused; an empty string counts as given and is passed on. For keep
    // and take, a text in the body is ignored.
    if (!body.text) return std::unexpected(refusal(400, "`merged` needs the text to write"));
    action = conflict::ResolveAction::merged(*body.text);
  }
  if (!action) return std::unexpected(refusal(400, "unknown action " + body.action + ": keep, take or merged"));
  const auto records = records_of(root, id.value);
  const auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == cid.value; });
  if (it == records.end()) return std::unexpected(refusal(404, no_conflict(cid.value, id.value)));
  auto reg = store::open_cached(root);
  if (!reg) return std::unexpected(refusal(500, reg.error()));
  // `files` and the `stamps` lambda both refer to *handle, so it must outlive them.
  store::HandlePtr handle = store::with_project(*reg, id.value);
  conflict::StoreFiles files(*handle);
  conflict::StampSource stamps = [&] { return store::store_handle::next_stamp(*handle); };
  const auto now = static_cast<std::uint64_t>(clock::now_unix_ms());
  if (auto refused = conflict::resolve(files, *it, *action, stamps, now))
    return std::unexpected(refusal(400, *refused));
  // Reached only after the resolution succeeded, so a refused attempt announces nothing. The sync
  // engine is told only when it runs, since resolving works without it.
  bus::notify_project(id.value, "sync", std::nullopt, {});
  if (data_sync::started()) data_sync::note_change(id.value);
  // Counted after resolving, through the same store files, so the number reflects the settled
  // record.
  const auto open = static_cast<std::uint64_t>(conflict::count_open(files));
  return json::Value(json::Object{{"resolved", cid.value}, {"open", open}});
}

Answer diff_route(api::Context&, const DiffBody& body) {
  // An absent text counts as 0 bytes. The limit is on the sum and is inclusive: 5 MiB with 3 MiB
  // passes, 5 MiB with 4 MiB is refused.
  const std::size_t bytes = (body.old_text ? body.old_text->size() : 0) + (body.new_text ? body.new_text->size() : 0);
  if (bytes > kDiffBytes) return std::unexpected(refusal(400, "the two texts are too long to compare here (over 8 MiB)"));
  return sync::diff::to_json(sync::diff::words(body.path, body.old_text, body.new_text));
}

}  // namespace

std::optional<std::string> stamp_device(std::string_view stamp) {
  auto s = read_stamp(stamp);
  if (!s) return std::nullopt;
  return s->device;
}

std::optional<std::string> stamp_time(std::string_view stamp) {
  auto s = read_stamp(stamp);
  if (!s) return std::nullopt;
  // The wall part is in milliseconds: 1700000000000 becomes "2023-11-14T22:13:20.000Z".
  return sync::sync_time::rfc3339_ms(s->wall);
}

json::Value conflict_view(const std::string& project, const conflict::ConflictRecord& r) {
  json::Value v = conflict::to_json(r);
  json::Object& o = v.as_object();
  add_view_keys(o, project, r);
  // The detail form keeps `discarded` and so appends the time as a key of its own, where the list
  // form puts it in that key's place.
  o.push_back("at", text_or_null(stamp_time(r.hlc)));
  return v;
}

// The list form: the record's keys with the time where the set-aside text
// stood, then what the view adds.
json::Value conflict_summary(const std::string& project, const conflict::ConflictRecord& r) {
  // The record's own members with the time where the other version stood.
  json::Value whole = conflict::to_json(r);
  json::Object& o = whole.as_object();
  for (auto& [key, value] : o)
    if (key == "discarded") {
      // Renaming the member in place keeps its position in the object and drops the possibly long
      // text from the list.
      key = "at";
      value = text_or_null(stamp_time(r.hlc));
      break;
    }
  // The 4 matches the number of keys add_view_keys() appends; change the two together.
  o.members().reserve(o.size() + 4);
  add_view_keys(o, project, r);
  return whole;
}

// Each handler is registered through Guarded, so an exception becomes a 500 answer instead of
// reaching the router.
void conflict_routes(api::Routes& r) {
  r.get("/api/sync/conflicts", &Guarded<&all_conflicts_route>::run);
  r.get("/api/projects/:id/conflicts", &Guarded<&project_conflicts_route>::run);
  r.get("/api/projects/:id/conflicts/:cid", &Guarded<&conflict_detail_route>::run);
  r.post("/api/projects/:id/conflicts/:cid/resolve", &Guarded<&resolve_route>::run);
  r.post("/api/sync/diff", &Guarded<&diff_route>::run);
}

}  // namespace rez::data_sync_api
