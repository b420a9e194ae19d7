/*
 * Answers the /api/fs requests of the Files view and the request for a project's place in the top
 * folder. Every handler first turns away callers who are not the person. The file handlers then
 * get a base folder from base_of, check the relative path against it with resolve_rel, and pass
 * base and path to tree_files, whose result or error becomes the JSON answer. A save also asks the
 * protected places about its target, and a rename, copy or trash about its source. The settings
 * handlers work through root.hpp instead.
 */
#include "files/files_top/routes.hpp"

#include <sys/stat.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "files/files_top/bodies.hpp"
#include "files/files_top/queries.hpp"
#include "files/files_top/root.hpp"
#include "files/files_top/space.hpp"
#include "files/files_top/where.hpp"
#include "files/protected_paths/protected_paths.hpp"
#include "files/tree_files/files.hpp"
#include "files/tree_files/ops.hpp"
#include "service/actor_slots/actor_slots.hpp"

namespace rez::files_top {

namespace fs = std::filesystem;

namespace {

using Answer = Result<json::Value, api::Failure>;

inline constexpr std::size_t kSaveCap = 2000000;  // bytes of text the Files view saves

// The panel is the person's own window and tools: the machine token passes,
// the terminal credential and every grant do not, whatever they say.
std::optional<api::Failure> not_the_person() {
  // An empty result means go on. Handlers ask this before they look at a path, so a refused caller
  // gets the same answer whatever was asked for.
  if (actor::caller_is_person()) return std::nullopt;
  return api::error_body(403, "the Files panel is the person's own; an agent or a terminal cannot use it");
}

std::unexpected<api::Failure> refuse(const Refused& r) { return std::unexpected(api::error_body(r.status, r.message)); }

// A failure text that is a JSON object is answered as that object.
api::Failure as_failure(std::uint16_t status, const std::string& text) {
  // Only an object with an "error" key is passed through. Text that merely starts with a brace, or
  // does not parse, is wrapped like any other message.
  if (text.starts_with('{'))
    if (auto v = json::parse(text); v && v->is_object() && v->as_object().find("error"))
      return api::Refusal{status, v->as_object()};
  return api::error_body(status, text);
}
// A conflict becomes 409 so that a client can tell it from the other kinds of failure, which all
// become 400.
std::unexpected<api::Failure> op_failure(const tree_files::FsError& e) {
  return std::unexpected(as_failure(e.kind == tree_files::FsError::Kind::Conflict ? 409 : 400, e.message));
}

// The base folder of a space, after the space is parsed and, for writes,
// the read-only places refused.
Result<fs::path, api::Failure> base_of(const api::Context& cx, const std::optional<std::string>& space, bool writes) {
  // The read-only check comes before the folder is looked up, so a write to such a space gets that
  // reason even when its folder cannot be found. Reads skip the check.
  auto parsed = parse_space(space);
  if (!parsed) return refuse(parsed.error());
  if (writes)
    if (auto no = read_only_refusal(*parsed)) return refuse(*no);
  auto base = space_base(*parsed, cx.state().root);
  if (!base) return refuse(base.error());
  return std::move(*base);
}

// The source of a rename, copy or trash: a place that is never moved is
// refused with its reason.
std::optional<api::Failure> kept_place(const api::Context& cx, const fs::path& source) {
  // Asked about the joined path, not the relative text of the request. The list of protected
  // places is built again on each call from the current state root.
  if (auto why = protected_paths::why_not_move(protected_paths::build(cx.state().root), source.string()))
    return api::error_body(403, *why);
  return std::nullopt;
}

// Whatever went wrong in building a state document is answered as 400 with its message.
Answer state_answer(Result<json::Value> r) {
  if (!r) return std::unexpected(api::error_body(400, r.error().message));
  return std::move(*r);
}

Answer get_top(api::Context& cx) {
  if (auto no = not_the_person()) return std::unexpected(*no);
  return state_answer(top_state(cx.state().root));
}
Answer put_top(api::Context& cx, const TopBody& b) {
  if (auto no = not_the_person()) return std::unexpected(*no);
  // A path that is absent or blank clears the setting and is not an error. A refused folder ends
  // here with 400 and the sentence from validate_folder.
  if (auto s = save_setting("top", b.path); !s) return std::unexpected(api::error_body(400, s.error().message));
  // The answer is the same document GET gives, taken after the save, so it shows the folder now in
  // use.
  return state_answer(top_state(cx.state().root));
}
Answer get_root(api::Context& cx) {
  if (auto no = not_the_person()) return std::unexpected(*no);
  return state_answer(root_state(cx.state().root));
}
Answer put_root(api::Context& cx, const TopBody& b) {
  if (auto no = not_the_person()) return std::unexpected(*no);
  if (auto s = save_setting("root", b.path); !s) return std::unexpected(api::error_body(400, s.error().message));
  // save_setting has emptied the root caches, so a cleared setting is answered with a fresh
  // automatic choice.
  return state_answer(root_state(cx.state().root));
}
Answer get_places(api::Context&) {
  if (auto no = not_the_person()) return std::unexpected(*no);
  return places();
}

Answer read_file_route(api::Context& cx, const BlobQuery& q) {
  if (auto no = not_the_person()) return std::unexpected(*no);
  auto base = base_of(cx, "files", false);
  if (!base) return std::unexpected(base.error());
  // Only the verdict is used: read_file takes the base and the relative path itself. The other
  // handlers that do not keep the joined path work the same way.
  if (auto ok = resolve_rel(*base, q.path, true); !ok) return refuse(ok.error());
  auto f = tree_files::read_file(*base, q.path);
  if (!f) return op_failure(f.error());
  json::Object o;
  o.push_back("path", f->path);
  // Content and etag keep their keys when the read gave none, with an empty Value. The etag is the
  // file's hash, in the form a later save can send back.
  o.push_back("content", f->content ? json::Value(*f->content) : json::Value());
  o.push_back("etag", f->hash ? json::Value(*f->hash) : json::Value());
  o.push_back("size", f->size);
  o.push_back("binary", f->binary);
  o.push_back("truncated", f->truncated);
  o.push_back("mtimeMs", f->mtime_ms);
  return json::Value(std::move(o));
}

Answer save_file_route(api::Context& cx, const FileWriteBody& b) {
  if (auto no = not_the_person()) return std::unexpected(*no);
  auto base = base_of(cx, "files", false);
  if (!base) return std::unexpected(base.error());
  // Counts bytes, not characters. The size in the message is rounded up: 2,000,001 bytes reads as
  // 2001 KB, where rounding down would say that 2000 KB is over a limit of 2000 KB.
  if (b.content.size() > kSaveCap)
    return std::unexpected(api::error_body(413, "that file is " + std::to_string((b.content.size() + 999) / 1000) +
                                                    " KB; the Files view saves text up to " +
                                                    std::to_string(kSaveCap / 1000) + " KB"));
  // Kept for the protected check and for the stat after the write.
  auto joined = resolve_rel(*base, b.path, false);
  if (!joined) return refuse(joined.error());
  if (auto why = protected_paths::why_not_write(protected_paths::build(cx.state().root), joined->string()))
    return std::unexpected(api::error_body(403, *why));
  // Without an etag no expected hash is passed. The view points into b, which lives through the
  // call.
  auto hash = tree_files::write_file_checked(*base, b.path, b.content,
                                             b.etag ? std::optional<std::string_view>(*b.etag) : std::nullopt);
  if (!hash) {
    // Kinds other than a conflict take the usual way out as 400. A conflict carries a JSON
    // document as its message; if that does not parse to an object, the text is answered as it is,
    // still with 409.
    if (hash.error().kind != tree_files::FsError::Kind::Conflict) return op_failure(hash.error());
    // The conflict document, with the hash on disk also as `current`.
    auto doc = json::parse(hash.error().message);
    if (!doc || !doc->is_object()) return std::unexpected(api::error_body(409, hash.error().message));
    json::Object o = doc->as_object();
    if (const json::Value* h = o.find("hash")) o.set("current", *h);
    return std::unexpected(api::Refusal{409, std::move(o)});
  }
  json::Object o;
  o.push_back("ok", true);
  o.push_back("etag", *hash);
  struct stat st {};
  // The file is already written at this point, so a failed look leaves size and time empty and the
  // answer stays ok.
  const bool seen = ::stat(joined->c_str(), &st) == 0;
  o.push_back("size", seen ? json::Value(static_cast<std::uint64_t>(st.st_size)) : json::Value());
  // Whole milliseconds with the rest cut off: 12 s and 345,678,901 ns give 12345.
  o.push_back("mtimeMs", seen ? json::Value(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                                            st.st_mtim.tv_nsec / 1000000)
                              : json::Value());
  return json::Value(std::move(o));
}

Answer stat_route(api::Context& cx, const BlobQuery& q) {
  if (auto no = not_the_person()) return std::unexpected(*no);
  auto base = base_of(cx, "files", false);
  if (!base) return std::unexpected(base.error());
  // Uses the path alone; a `max` in the query has no effect on this route.
  if (auto ok = resolve_rel(*base, q.path, false); !ok) return refuse(ok.error());
  auto st = tree_files::stat_path(*base, q.path);
  if (!st) return op_failure(st.error());
  return json::to_value(*st);
}

Answer blob_route(api::Context& cx, const BlobQuery& q) {
  if (auto no = not_the_person()) return std::unexpected(*no);
  auto base = base_of(cx, "files", false);
  if (!base) return std::unexpected(base.error());
  if (auto ok = resolve_rel(*base, q.path, true); !ok) return refuse(ok.error());
  // The one handler that passes `max` on; when it is absent, read_blob gets an empty optional.
  auto blob = tree_files::read_blob(*base, q.path, q.max);
  if (!blob) return op_failure(blob.error());
  return json::to_value(*blob);
}

Answer tree_route(api::Context& cx, const TreeQuery& q) {
  if (auto no = not_the_person()) return std::unexpected(*no);
  // The space comes from the request here, unlike the file routes, which are fixed to "files". As
  // a read, it may name a read-only place.
  auto base = base_of(cx, q.space, false);
  if (!base) return std::unexpected(base.error());
  if (auto ok = resolve_rel(*base, q.path, true); !ok) return refuse(ok.error());
  auto listed = tree_files::list_dir(*base, q.path);
  if (!listed) return op_failure(listed.error());
  return json::to_value(*listed);
}

Answer create_route(api::Context& cx, const CreateBody& b) {
  if (auto no = not_the_person()) return std::unexpected(*no);
  // Asks for a base to write in, so a read-only space is refused before the path is looked at.
  auto base = base_of(cx, b.space, true);
  if (!base) return std::unexpected(base.error());
  if (auto ok = resolve_rel(*base, b.path, false); !ok) return refuse(ok.error());
  auto made = tree_files::create_entry(*base, b.path, b.kind, b.mkdirParents);
  if (!made) return op_failure(made.error());
  // Answers with the path create_entry returned, not the one in the request.
  return json::Value(json::Object{{"ok", true}, {"path", *made}});
}

// The source and the target of a rename or copy, checked in that order.
Result<fs::path, api::Failure> from_to(api::Context& cx, const fs::path& base, const FromTo& b) {
  auto from = resolve_rel(base, b.from, true);
  if (!from) return refuse(from.error());
  if (auto to = resolve_rel(base, b.to, false); !to) return refuse(to.error());
  // Comes after both paths are checked, so a bad target is reported before a protected source. It
  // holds for copies too: a place that may not be moved is not copied through this route either.
  if (auto kept = kept_place(cx, *from)) return std::unexpected(*kept);
  return std::move(*from);
}

Answer rename_route(api::Context& cx, const FromTo& b) {
  if (auto no = not_the_person()) return std::unexpected(*no);
  auto base = base_of(cx, b.space, true);
  if (!base) return std::unexpected(base.error());
  // Only the checks matter here; rename_entry is given the relative texts again. copy_route does
  // the same.
  if (auto ok = from_to(cx, *base, b); !ok) return std::unexpected(ok.error());
  if (auto moved = tree_files::rename_entry(*base, b.from, b.to); !moved) return op_failure(moved.error());
  return json::Value(json::Object{{"ok", true}});
}

Answer copy_route(api::Context& cx, const FromTo& b) {
  if (auto no = not_the_person()) return std::unexpected(*no);
  auto base = base_of(cx, b.space, true);
  if (!base) return std::unexpected(base.error());
  if (auto ok = from_to(cx, *base, b); !ok) return std::unexpected(ok.error());
  // The answer passes on the number of entries and bytes that copy_entry reports.
  auto copied = tree_files::copy_entry(*base, b.from, b.to);
  if (!copied) return op_failure(copied.error());
  return json::Value(json::Object{
      {"ok", true}, {"path", copied->path}, {"entries", copied->entries}, {"bytes", copied->bytes}});
}

Answer trash_route(api::Context& cx, const TrashBody& b) {
  if (auto no = not_the_person()) return std::unexpected(*no);
  auto base = base_of(cx, b.space, true);
  if (!base) return std::unexpected(base.error());
  auto joined = resolve_rel(*base, b.path, true);
  if (!joined) return refuse(joined.error());
  // Asked before trash_entry runs, since the entry is gone from its place afterwards.
  if (auto kept = kept_place(cx, *joined)) return std::unexpected(*kept);
  auto gone = tree_files::trash_entry(*base, b.path);
  if (!gone) return op_failure(gone.error());
  // Tells the name and the place the entry now has, both as trash_entry gave them.
  return json::Value(json::Object{{"ok", true}, {"trashed", json::Object{{"name", gone->name}, {"to", gone->to}}}});
}

Answer where_route(api::Context& cx, const api::Project& p) {
  if (auto no = not_the_person()) return std::unexpected(*no);
  // Works from the project that :id names and the control state, so no space or relative path is
  // involved.
  return state_answer(project_where(cx.state(), p.id, p.dir));
}

}  // namespace

// A handler's second parameter decides what is decoded for it: a query struct such as BlobQuery
// marks itself with kQuery, other structs come from the request body, and the last route takes the
// project. GET and PUT on one path are separate entries, so a new method needs its own line.
void router(api::Routes& routes) {
  routes.get("/api/fs/top", &get_top);
  routes.put("/api/fs/top", &put_top);
  routes.get("/api/fs/root", &get_root);
  routes.put("/api/fs/root", &put_root);
  routes.get("/api/fs/places", &get_places);
  routes.get("/api/fs/file", &read_file_route);
  routes.put("/api/fs/file", &save_file_route);
  routes.get("/api/fs/stat", &stat_route);
  routes.get("/api/fs/blob", &blob_route);
  routes.get("/api/fs/tree", &tree_route);
  routes.post("/api/fs/create", &create_route);
  routes.post("/api/fs/rename", &rename_route);
  routes.post("/api/fs/copy", &copy_route);
  routes.post("/api/fs/trash", &trash_route);
  routes.get("/api/projects/:id/fs/where", &where_route);
}

}  // namespace rez::files_top
