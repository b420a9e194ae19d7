/*
 * Answers the web requests that list, read and change the files of a project's code folder. A
 * handler finds the folder through code_root, runs a tree_files operation in it, usually by way of
 * in_root, and turns the result into JSON or the failure into an HTTP refusal. Handlers that
 * change something call journal afterwards, so an entry is asked for only once the change has
 * succeeded. The three hook pointers are the state shared between requests; set_write_hooks fills
 * them, and a null one means its step is left out.
 */
#include "repo/repofs/routes.hpp"

#include <sys/stat.h>

#include <atomic>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"
#include "control/state/state.hpp"
#include "files/files_top/queries.hpp"
#include "files/tree_files/files.hpp"
#include "files/tree_files/ops.hpp"
#include "repo/repo_setup/queries.hpp"
#include "repo/repofs/bodies.hpp"
#include "repo/repofs/repofs.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::repofs {

namespace fs = std::filesystem;

namespace {

using Answer = Result<json::Value, api::Failure>;
using Id = api::Param<"id">;

// The pointers are atomic so that setting a hook does not race with a request reading it. A
// handler loads one into a local and both tests and calls that copy, which cannot turn null in
// between.
std::atomic<WriteHooks::Gate (*)(std::string_view, std::string_view, bool)> gate_hook{nullptr};
std::atomic<Status (*)(const fs::path&, std::string_view, std::string_view, const json::Value&)> journal_hook{nullptr};
std::atomic<void (*)(const state::ControlPlaneState&, std::string_view, std::string_view, std::string_view)> renamed_hook{nullptr};

// A refusal sentence, or the text of a small JSON object answered as it is.
api::Failure fs_failure(const tree_files::FsError& e, bool reads) {
  // An error text that starts with '{' and parses to an object with an "error" key becomes the
  // whole answer body, with 409 for a conflict and 400 otherwise. A text that fails one of these
  // tests goes on as a plain sentence.
  if (e.message.starts_with('{'))
    if (auto v = json::parse(e.message); v && v->is_object() && v->as_object().find("error"))
      return api::Refusal{static_cast<std::uint16_t>(e.kind == tree_files::FsError::Kind::Conflict ? 409 : 400),
                          v->as_object()};
  if (reads) return api::error_body(e.message);  // 404 for a sentence that names what is not there
  return api::error_body(400, e.message);
}

// The folder of the project's code, resolved again for every request.
Result<fs::path, api::Failure> code_root(api::Context& cx, std::string_view id) {
  // Two things can fail: the project cannot be read, or no folder can be settled for it. Both come
  // back as a finished api::Failure, so callers pass them on unchanged.
  auto p = project_reads::get(cx.state().root, id);
  if (!p) return std::unexpected(api::Failure(api::from_text(std::move(p.error().message))));
  auto root = resolve_root(cx.state().root, *p, cx.state().worktrees.get());
  if (!root) return std::unexpected(api::error_body(root.error().message));
  return std::move(*root);
}

// The changelog entry of a change; its failure is the answer although the
// file already changed.
std::optional<api::Failure> journal(api::Context& cx, std::string_view id, std::string_view tool, json::Value args) {
  // A missing hook counts as success: nullopt means carry on, and a value means stop and answer
  // with it.
  auto j = journal_hook.load();
  if (!j) return std::nullopt;
  if (auto st = j(cx.state().root, id, tool, args); !st) return api::error_body(st.error().message);
  return std::nullopt;
}

// Runs an operation in the project's code folder, answering its failure.
template <class Op>
auto in_root(api::Context& cx, const Id& id, bool reads, Op op) -> Result<std::remove_cvref_t<decltype(*op(fs::path()))>, api::Failure> {
  // The return type is taken from what op yields when dereferenced, so op must return a Result
  // that holds a value or a tree_files error. The reads flag only picks how fs_failure answers a
  // plain sentence.
  auto root = code_root(cx, id.value);
  if (!root) return std::unexpected(root.error());
  auto got = op(*root);
  if (!got) return std::unexpected(fs_failure(got.error(), reads));
  return std::move(*got);
}

Answer get_tree(api::Context& cx, const Id& id, const repo_setup::TreeQuery& q) {
  auto listed = in_root(cx, id, true, [&](const fs::path& r) { return tree_files::list_dir(r, q.path); });
  if (!listed) return std::unexpected(listed.error());
  return json::to_value(*listed);
}

Answer get_stat(api::Context& cx, const Id& id, const repo_setup::PathQuery& q) {
  auto st = in_root(cx, id, true, [&](const fs::path& r) { return tree_files::stat_path(r, q.path); });
  if (!st) return std::unexpected(st.error());
  return json::to_value(*st);
}

Answer get_file(api::Context& cx, const Id& id, const repo_setup::PathQuery& q) {
  auto f = in_root(cx, id, true, [&](const fs::path& r) { return tree_files::read_file(r, q.path); });
  if (!f) return std::unexpected(f.error());
  json::Object o;
  o.push_back("path", f->path);
  // The content and the hash are optional in the result; when missing they are sent as null, so
  // their keys stay in the answer.
  o.push_back("content", f->content ? json::Value(*f->content) : json::Value());
  o.push_back("truncated", f->truncated);
  o.push_back("binary", f->binary);
  o.push_back("size", f->size);
  o.push_back("hash", f->hash ? json::Value(*f->hash) : json::Value());
  o.push_back("mtimeMs", f->mtime_ms);
  return json::Value(std::move(o));
}

Answer put_file(api::Context& cx, const Id& id, const RepoFileWriteBody& b) {
  // The folder is resolved here instead of through in_root because it serves twice, for the write
  // and for the stat after it.
  auto root = code_root(cx, id.value);
  if (!root) return std::unexpected(root.error());
  // An agent's system MDX document is checked before anything is written.
  std::optional<json::Value> report;
  if (auto gate = gate_hook.load()) {
    // A refusal that is a JSON object becomes the 422 body as it stands; another kind of value is
    // written out as text inside the usual error body. The report of a passing gate is kept for
    // the answer.
    auto g = gate(b.path, b.content, b.force);
    if (g.refusal) {
      if (g.refusal->is_object()) return std::unexpected(api::Refusal{422, g.refusal->as_object()});
      return std::unexpected(api::error_body(422, json::write(*g.refusal)));
    }
    report = std::move(g.report);
  }
  auto hash = tree_files::write_file_checked(
      *root, b.path, b.content, b.expectedHash ? std::optional<std::string_view>(*b.expectedHash) : std::nullopt);
  if (!hash) return std::unexpected(fs_failure(hash.error(), false));
  // A failed stat does not fail the request, since the write has already happened: the size falls
  // back to the byte length of the content sent and the time to 0.
  auto st = tree_files::stat_path(*root, b.path);
  if (auto no = journal(cx, id.value, "repo_file_write", json::Object{{"path", b.path}})) return std::unexpected(*no);
  json::Object o;
  o.push_back("ok", true);
  o.push_back("hash", *hash);
  o.push_back("size", st ? st->size : static_cast<std::uint64_t>(b.content.size()));
  o.push_back("mtimeMs", st ? st->mtime_ms : 0);
  if (report) o.push_back("mdx", std::move(*report));
  return json::Value(std::move(o));
}

Answer delete_file(api::Context& cx, const Id& id, const repo_setup::PathQuery& q) {
  // in_root hands back the operation's value, so this lambda supplies true as the value of a
  // deletion that worked.
  auto gone = in_root(cx, id, false, [&](const fs::path& r) -> Result<bool, tree_files::FsError> {
    if (auto d = tree_files::delete_file(r, q.path); !d) return std::unexpected(d.error());
    return true;
  });
  if (!gone) return std::unexpected(gone.error());
  if (auto no = journal(cx, id.value, "repo_delete", json::Object{{"path", q.path}})) return std::unexpected(*no);
  return json::Value(json::Object{{"ok", true}});
}

Answer get_blob(api::Context& cx, const Id& id, const files_top::BlobQuery& q) {
  auto blob = in_root(cx, id, true, [&](const fs::path& r) { return tree_files::read_blob(r, q.path, q.max); });
  if (!blob) return std::unexpected(blob.error());
  return json::to_value(*blob);
}

Answer put_blob(api::Context& cx, const Id& id, const RepoBlobWriteBody& b) {
  auto size = in_root(cx, id, true, [&](const fs::path& r) { return tree_files::write_blob(r, b.path, b.base64); });
  if (!size) return std::unexpected(size.error());
  if (auto no = journal(cx, id.value, "repo_blob_write", json::Object{{"path", b.path}})) return std::unexpected(*no);
  // The size is the one write_blob returned, not the length of the Base64 text.
  return json::Value(json::Object{{"ok", true}, {"size", *size}});
}

Answer post_create(api::Context& cx, const Id& id, const RepoCreateBody& b) {
  auto made = in_root(cx, id, false, [&](const fs::path& r) {
    return tree_files::create_entry(r, b.path, b.kind, b.mkdirParents);
  });
  if (!made) return std::unexpected(made.error());
  if (auto no = journal(cx, id.value, "repo_create", json::Object{{"path", b.path}, {"kind", b.kind}}))
    return std::unexpected(*no);
  // The answer carries the path create_entry returned, while the changelog entry above keeps the
  // requested one.
  return json::Value(json::Object{{"ok", true}, {"path", *made}});
}

Answer post_rename(api::Context& cx, const Id& id, const RepoRenameBody& b) {
  auto moved = in_root(cx, id, false, [&](const fs::path& r) -> Result<bool, tree_files::FsError> {
    if (auto m = tree_files::rename_entry(r, b.from, b.to); !m) return std::unexpected(m.error());
    return true;
  });
  if (!moved) return std::unexpected(moved.error());
  // The hook runs before the journal step, because a journal failure returns early and the hook
  // would then be skipped for a rename that did happen.
  if (const auto follow = renamed_hook.load()) follow(cx.state(), id.value, b.from, b.to);
  if (auto no = journal(cx, id.value, "repo_rename", json::Object{{"from", b.from}, {"to", b.to}}))
    return std::unexpected(*no);
  return json::Value(json::Object{{"ok", true}});
}

Answer post_copy(api::Context& cx, const Id& id, const RepoCopyBody& b) {
  auto copied = in_root(cx, id, false, [&](const fs::path& r) { return tree_files::copy_entry(r, b.from, b.to); });
  if (!copied) return std::unexpected(copied.error());
  if (auto no = journal(cx, id.value, "repo_copy", json::Object{{"from", b.from}, {"to", b.to}}))
    return std::unexpected(*no);
  return json::Value(json::Object{
      {"ok", true}, {"path", copied->path}, {"entries", copied->entries}, {"bytes", copied->bytes}});
}

Answer post_trash(api::Context& cx, const Id& id, const RepoTrashBody& b) {
  auto gone = in_root(cx, id, false, [&](const fs::path& r) { return tree_files::trash_entry(r, b.path); });
  if (!gone) return std::unexpected(gone.error());
  if (auto no = journal(cx, id.value, "repo_trash", json::Object{{"path", b.path}})) return std::unexpected(*no);
  // The name and the new place go back to the caller here, as the changelog entry holds only the
  // old path.
  return json::Value(json::Object{{"ok", true}, {"trashed", json::Object{{"name", gone->name}, {"to", gone->to}}}});
}

}  // namespace

void set_write_hooks(const WriteHooks& hooks) {
  // A default WriteHooks has three null members, so passing one switches the gate, the journal and
  // the rename step off again.
  gate_hook.store(hooks.gate);
  journal_hook.store(hooks.journal);
  renamed_hook.store(hooks.renamed);
}

void router(api::Routes& routes) {
  // Reading, saving and deleting a file share one path and differ only in the HTTP method, as do
  // reading and saving a blob.
  routes.get("/api/projects/:id/repo/tree", &get_tree);
  routes.get("/api/projects/:id/repo/stat", &get_stat);
  routes.get("/api/projects/:id/repo/file", &get_file);
  routes.put("/api/projects/:id/repo/file", &put_file);
  routes.del("/api/projects/:id/repo/file", &delete_file);
  routes.get("/api/projects/:id/repo/blob", &get_blob);
  routes.put("/api/projects/:id/repo/blob", &put_blob);
  routes.post("/api/projects/:id/repo/create", &post_create);
  routes.post("/api/projects/:id/repo/rename", &post_rename);
  routes.post("/api/projects/:id/repo/copy", &post_copy);
  routes.post("/api/projects/:id/repo/trash", &post_trash);
}

}  // namespace rez::repofs
