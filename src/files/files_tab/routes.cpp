/*
 * Answers the HTTP requests of a project's asset library and copies disk-held bytes into the
 * storage in use. Entries live in the project's tree, reached through load, plan_upload,
 * commit_upload and their neighbours, while the bytes live in file_storage under a key made of the
 * project id and the entry id. An upload stores bytes before it saves the entry, and a removal
 * drops the entry before its bytes, so that an interruption does not leave an entry without bytes.
 * Failures below the handlers arrive as sentences and leave as an HTTP status with that sentence
 * under "error".
 */
#include "files/files_tab/routes.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "files/project_files_tree/files_tree.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "base/text/text.hpp"
#include "control/state/state.hpp"
#include "files/file_storage/storage.hpp"
#include "control/api/files.hpp"
#include "files/files_tab/files_tab.hpp"
#include "files/files_tab/queries.hpp"
#include "v2/project/changelog.hpp"
#include "v2/project/document.hpp"
#include "v2/project/store.hpp"

namespace rez::files_tab {

namespace {

using FileId = api::Param<"file_id">;
using FolderId = api::Param<"folder_id">;

// As in the bodies and answers below, the record is a function-local static, built once at the
// first call even if several threads arrive together. The JSON keys are the strings given there,
// so renaming a C++ member does not change the answer, but renaming a string does.
struct FilesAnswer {
  layout::FilesTree tree;
  file_storage::StorageInfo storage;
  static const json::Record<FilesAnswer>& json_record() {
    static const auto r = json::record<FilesAnswer>("FilesAnswer", json::field("tree", &FilesAnswer::tree),
                                                    json::field("storage", &FilesAnswer::storage));
    return r;
  }
};

// url is a path on this service and not an address in the bucket, so a client reads the bytes
// through content whichever storage holds them.
struct UploadAnswer {
  item_file::FileMeta file;
  std::string url;
  static const json::Record<UploadAnswer>& json_record() {
    static const auto r = json::record<UploadAnswer>("UploadAnswer", json::field("file", &UploadAnswer::file),
                                                     json::field("url", &UploadAnswer::url));
    return r;
  }
};

// deleted carries the name of the removed entry, not its id.
struct DeletedAnswer {
  bool ok = true;
  std::string deleted;
  static const json::Record<DeletedAnswer>& json_record() {
    static const auto r = json::record<DeletedAnswer>("FileDeletedAnswer", json::field("ok", &DeletedAnswer::ok),
                                                      json::field("deleted", &DeletedAnswer::deleted));
    return r;
  }
};

// files counts the removed files, those in nested folders included; the folders themselves are not
// counted.
struct FolderDeletedAnswer {
  bool ok = true;
  std::uint64_t files = 0;
  static const json::Record<FolderDeletedAnswer>& json_record() {
    static const auto r = json::record<FolderDeletedAnswer>(
        "FolderDeletedAnswer", json::field("ok", &FolderDeletedAnswer::ok), json::field("files", &FolderDeletedAnswer::files));
    return r;
  }
};

struct OkAnswer {
  bool ok = true;
  static const json::Record<OkAnswer>& json_record() {
    static const auto r = json::record<OkAnswer>("OkAnswer", json::field("ok", &OkAnswer::ok));
    return r;
  }
};

// Without a parentId the optional stays empty, which create_folder takes as the project's top
// level.
struct MkdirBody {
  std::optional<std::string> parentId;
  std::string name;
  static const json::Record<MkdirBody>& json_record() {
    static const auto r = json::record<MkdirBody>("MkdirBody", json::field("parentId", &MkdirBody::parentId),
                                                  json::field("name", &MkdirBody::name));
    return r;
  }
};

struct FileRenameBody {
  std::string name;
  static const json::Record<FileRenameBody>& json_record() {
    static const auto r = json::record<FileRenameBody>("FileRenameBody", json::field("name", &FileRenameBody::name));
    return r;
  }
};

struct FileMoveBody {
  std::optional<std::string> folderId;
  static const json::Record<FileMoveBody>& json_record() {
    static const auto r =
        json::record<FileMoveBody>("FileMoveBody", json::field("folderId", &FileMoveBody::folderId).defaulted());
    return r;
  }
};

struct MovedAnswer {
  bool ok = true;
  item_file::FileMeta file;
  static const json::Record<MovedAnswer>& json_record() {
    static const auto r = json::record<MovedAnswer>("FileMovedAnswer", json::field("ok", &MovedAnswer::ok),
                                                    json::field("file", &MovedAnswer::file));
    return r;
  }
};

// A path that is absent, empty or only blanks picks the default place under downloads/.
struct DownloadBody {
  std::optional<std::string> path;
  static const json::Record<DownloadBody>& json_record() {
    static const auto r =
        json::record<DownloadBody>("DownloadBody", json::field("path", &DownloadBody::path).defaulted());
    return r;
  }
};

// path is the place really written to, after a relative path was resolved and the file's name was
// added to a directory.
struct DownloadAnswer {
  bool ok = true;
  std::string path;
  std::uint64_t bytes = 0;
  static const json::Record<DownloadAnswer>& json_record() {
    static const auto r = json::record<DownloadAnswer>("DownloadAnswer", json::field("ok", &DownloadAnswer::ok),
                                                       json::field("path", &DownloadAnswer::path),
                                                       json::field("bytes", &DownloadAnswer::bytes));
    return r;
  }
};

// checked counts the entries' keys, so it equals copied plus failed plus those with no bytes on
// this disk. With three entries, two of them only in the bucket, it reads checked 3, copied 1, an
// empty failed and ok true.
struct AdoptAnswer {
  bool ok = true;
  std::uint64_t checked = 0;
  std::uint64_t copied = 0;
  std::vector<std::string> failed;
  static const json::Record<AdoptAnswer>& json_record() {
    static const auto r = json::record<AdoptAnswer>(
        "AdoptAnswer", json::field("ok", &AdoptAnswer::ok), json::field("checked", &AdoptAnswer::checked),
        json::field("copied", &AdoptAnswer::copied), json::field("failed", &AdoptAnswer::failed));
    return r;
  }
};

// The elements stay raw JSON because each kind of use has its own members: a step gives step and
// block, an artifact only its path.
struct UsageAnswer {
  std::vector<json::Value> usedIn;
  std::uint64_t count = 0;
  static const json::Record<UsageAnswer>& json_record() {
    static const auto r = json::record<UsageAnswer>("FileUsageAnswer", json::field("usedIn", &UsageAnswer::usedIn),
                                                    json::field("count", &UsageAnswer::count));
    return r;
  }
};

// {"error": sentence}: 404 when it names something missing, else 400.
api::Refusal text_error(std::string sentence) {
  // The status is read from the wording of the sentence, so rewording a message elsewhere can turn
  // a 404 into a 400.
  const auto status = api::status_by(sentence, api::kMissingThing);
  return api::error_refusal(status, std::move(sentence));
}

// Best effort: the change is already saved when this runs, so a project that cannot be opened, or
// an append that fails, does not undo or refuse it. open_folder has two layers, an error and an
// empty result for no project, and both must be passed before the handle is used.
void journal(const std::filesystem::path& root, std::string_view project, std::string_view tool, json::Value args) {
  auto h = v2_project::open_folder(root, project);
  if (h && *h) (void)v2_project::append_changelog(***h, tool, actor::current_name(), args);
}

// The stored bytes of a removed entry: a failure is told on the console
// and the removal still stands.
void drop_bytes(std::string_view project, const item_file::FileMeta& f) {
  if (auto gone = file_storage::delete_project_file(project, f.id); !gone)
    std::fprintf(stderr, "[files] removed %s but its bytes remain: %s\n", f.id.c_str(), gone.error().message.c_str());
}

Result<FilesAnswer, api::Refusal> list_files(api::Context& cx, const api::Project& p) {
  auto tree = load(cx.state().root, p.id);
  if (!tree) return std::unexpected(text_error(tree.error().message));
  return FilesAnswer{std::move(*tree), file_storage::describe()};
}

// The bytes are stored first and the entry saved after them, so that the
// tree never names a file whose bytes are missing (a service killed half-way
// leaves at most bytes no entry names).
Result<UploadAnswer, api::Refusal> upload(api::Context& cx, const api::Project& p, UploadQuery q) {
  const auto& root = cx.state().root;
  // The plan checks the name and the folder before any byte is stored, and yields the id that the
  // storage key needs.
  auto planned = plan_upload(root, p.id, q.folderId, q.name, q.note);
  if (!planned) return std::unexpected(text_error(planned.error().message));
  // The body as it arrived: in a temporary file (never whole in memory),
  // or in memory where the transport kept it there.
  const std::string_view body = cx.request().body;
  const std::shared_ptr<http::BodyFile>& spooled = cx.request().body_file;
  // The temporary file wins when there is one; body is only a view into the request and is used
  // when nothing was spooled.
  const std::uint64_t size = spooled ? spooled->size() : body.size();
  // Checked before storing, so an empty upload under an existing name leaves the old bytes as they
  // were.
  if (size == 0) {
    drop_upload(p.id, *planned);
    return std::unexpected(api::error_refusal(400, "there were no bytes to store"));
  }
  // The body in slices, as a stream of chunks.
  constexpr std::size_t kSlice = 1u << 20;
  // at is the position shared by successive calls of the lambda, which captures this function's
  // locals by reference and so may run only until put_stream returns. A body of 2621440 bytes
  // gives slices of 1048576, 1048576 and 524288, then the end.
  std::uint64_t at = 0;
  auto stored = file_storage::put_stream(
      file_storage::project_key(p.id, planned->file.id), [&]() -> std::optional<Result<std::string>> {
        // An empty optional ends the stream; a failure is passed as a Result inside it, so a
        // broken read is not mistaken for the end of the file.
        if (at >= size) return std::nullopt;
        std::string chunk;
        if (spooled) {
          auto read = spooled->read(at, kSlice);
          // An empty read counts as a failure here because bytes are still due; accepting it would
          // leave at unmoved and the stream without an end.
          if (!read || read->empty()) return Result<std::string>(fail("the uploaded bytes could not be read back"));
          chunk = std::move(*read);
        } else {
          chunk = std::string(body.substr(static_cast<std::size_t>(at), kSlice));
        }
        // Advances by what was really read, so a short read is followed by one from the right
        // place.
        at += chunk.size();
        return Result<std::string>(std::move(chunk));
      });
  // No entry was saved, so giving up the plan is enough to leave the tree unchanged. The 502
  // covers a refusing storage and also a body that could not be read back.
  if (!stored) {
    drop_upload(p.id, *planned);
    return std::unexpected(api::error_refusal(502, stored.error().message));
  }
  // The size saved is the one that storage reports. This can still fail after the bytes are
  // stored, for instance when another upload took the name in the meantime.
  auto file = commit_upload(root, p.id, *planned, *stored);
  if (!file) {
    // Only a new entry's bytes are deleted. For a replacement the key belongs to an entry that is
    // still in the tree, and deleting would leave that entry without bytes.
    if (planned->created) (void)file_storage::delete_project_file(p.id, planned->file.id);
    return std::unexpected(text_error(file.error().message));
  }
  journal(root, p.id, "file_upload", json::Value(json::Object{{"name", json::Value(file->name)}, {"bytes", json::Value(*stored)}}));
  // Built before file is moved into the answer, because it reads the id.
  const std::string url = "/api/projects/" + p.id + "/files/" + file->id + "/content";
  return UploadAnswer{std::move(*file), url};
}

// content returns a plain response and not a Result, so it makes the same {"error": ...} body here
// that text_error gives the other handlers.
http::Response error_response(std::uint16_t status, const std::string& text) {
  return http::Response::json_text(status, json::write(json::Value(json::Object{{"error", json::Value(text)}})));
}

// A stored file larger than this is answered as a stream of slices.
constexpr std::uint64_t kWholeAnswerBytes = 1u << 20;
// Slices read at once: small on the disk; larger from R2, where each is a request.
constexpr std::uint64_t kDiskSlice = 256u << 10;
constexpr std::uint64_t kR2Slice = 1u << 20;

// The whole file, read slice by slice while the client takes it: what is
// held at once stays near a slice or two whatever the file's size. A read
// failing half-way breaks the answer off. HEAD gets the head alone.
http::Response streamed_file(std::shared_ptr<const file_storage::Storage> storage, std::string key,
                             std::uint64_t total, const std::string& mime, bool head_only) {
  // The length is that of the whole file although no body follows; nothing is read from storage
  // for it.
  if (head_only) {
    http::Response r;
    r.status = 200;
    r.headers.set("content-type", mime);
    r.headers.set("content-length", std::to_string(total));
    return r;
  }
  // The callback owns the shared storage and its own copy of the key, so it refers to nothing on
  // content's stack and can run after content has returned.
  return api::streamed_answer(mime, [storage = std::move(storage), key = std::move(key), total](const api::StreamPut& put) {
    const std::uint64_t most = storage->is_r2 ? kR2Slice : kDiskSlice;
    for (std::uint64_t at = 0; at < total;) {
      // The last slice is cut to what remains: on the disk 1100000 bytes come as four slices of
      // 262144 and one of 51424.
      auto slice = storage->store->get_range(key, at, std::min(most, total - at));
      // An empty slice is treated as a failure, since at would not move and the loop would not
      // end. A put that returns false stops the reading as well.
      if (!slice || slice->bytes.empty() || !put(slice->bytes)) return false;
      at += slice->bytes.size();
    }
    return true;
  });
}

// Finds the entry, asks storage for the size, and then takes one of three ways: a stream for a
// large file without a usable range, one read for a small file, or one read for the part asked
// for.
http::Response content(api::Context& cx, const api::Project& p, const FileId& id) {
  auto tree = load(cx.state().root, p.id);
  if (!tree) return error_response(api::status_by(tree.error().message, api::kMissingThing), tree.error().message);
  // Points into tree->files, so tree has to stay alive and unchanged for as long as file is used.
  const item_file::FileMeta* file = nullptr;
  for (const auto& f : tree->files)
    if (f.id == id.value) file = &f;
  if (!file) return error_response(404, "no such file: " + id.value);
  auto storage = file_storage::configured();
  if (!storage) return error_response(400, storage.error().message);
  const std::string key = file_storage::project_key(p.id, file->id);
  // The size first (a read of no bytes), then the bytes asked for.
  auto head = (*storage)->store->get_range(key, 0, 0);
  // An entry can exist while its bytes do not. That case gets its own sentence, because status_by
  // picks the status from the wording.
  if (!head) {
    const std::string t = head.error().missing ? "read " + key + ": No such file or directory"
                                               : "could not read the file: " + head.error().text;
    return error_response(api::status_by(t, api::kMissingThing), t);
  }
  const std::uint64_t total = head->total;
  ByteRange range;
  // Without a Range header the ByteRange keeps its defaults, which must read as ignored for the
  // whole file to be sent.
  if (auto h = cx.request().headers.get("range")) range = parse_byte_range(*h, total);
  if (range.unsatisfiable)
    return error_response(416, "requested range lies outside the " + std::to_string(total) + "-byte file");
  // A file of exactly 1 MiB is still answered in one piece; one byte more is streamed. A range
  // does not come this way whatever the file's size.
  if (range.ignored && total > kWholeAnswerBytes) {
    http::Response r = streamed_file(*storage, key, total, file->mime, cx.request().method == "HEAD");
    r.headers.set("Accept-Ranges", "bytes");
    r.headers.set("Content-Disposition", content_disposition(file->name));
    return r;
  }
  const std::uint64_t first = range.ignored ? 0 : range.first;
  // Both ends are inclusive, hence the + 1: bytes=2-1000 of a 50-byte file becomes 2 to 49, which
  // is 48 bytes.
  const std::uint64_t count = range.ignored ? total : range.last - range.first + 1;
  auto slice = (*storage)->store->get_range(key, first, count);
  if (!slice) return error_response(400, "could not read the file: " + slice.error().text);
  http::Response r = http::Response::text(range.ignored ? 200 : 206, std::move(slice->bytes), file->mime);
  r.headers.set("Accept-Ranges", "bytes");
  r.headers.set("Content-Disposition", content_disposition(file->name));
  // Only a 206 names its range; total lets the client see how much is left to ask for.
  if (!range.ignored)
    r.headers.set("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                       std::to_string(total));
  return r;
}

Result<DeletedAnswer, api::Refusal> delete_file(api::Context& cx, const api::Project& p, const FileId& id) {
  // The removed entry comes back from the tree, since its id is needed to find the bytes and its
  // name for the answer.
  auto gone = remove_entry(cx.state().root, p.id, id.value);
  if (!gone) return std::unexpected(text_error(gone.error().message));
  drop_bytes(p.id, *gone);
  return DeletedAnswer{true, gone->name};
}

Result<FolderDeletedAnswer, api::Refusal> delete_folder(api::Context& cx, const api::Project& p, const FolderId& id) {
  auto gone = remove_folder(cx.state().root, p.id, id.value);
  if (!gone) return std::unexpected(text_error(gone.error().message));
  // The entries are already gone from the tree, so a file whose bytes cannot be deleted is
  // reported and the loop goes on with the next.
  for (const auto& f : *gone) drop_bytes(p.id, f);
  return FolderDeletedAnswer{true, gone->size()};
}

Result<item_file::Folder, api::Refusal> make_folder(api::Context& cx, const api::Project& p, MkdirBody body) {
  auto made = create_folder(cx.state().root, p.id, body.parentId, body.name);
  if (!made) return std::unexpected(text_error(made.error().message));
  // The folder is returned as it was saved, so the client sees the trimmed name and the new id: "
  // Designs " comes back as "Designs".
  return std::move(*made);
}

Result<OkAnswer, api::Refusal> rename_entry(api::Context& cx, const api::Project& p, const FileId& id,
                                            FileRenameBody body) {
  // Only the tree changes. The storage key is made of ids, so neither a rename nor a move touches
  // the stored bytes.
  if (auto done = rename(cx.state().root, p.id, id.value, body.name); !done)
    return std::unexpected(text_error(done.error().message));
  return OkAnswer{};
}

Result<MovedAnswer, api::Refusal> move_entry(api::Context& cx, const api::Project& p, const FileId& id,
                                             FileMoveBody body) {
  auto moved = move_file(cx.state().root, p.id, id.value, body.folderId);
  if (!moved) return std::unexpected(text_error(moved.error().message));
  return MovedAnswer{true, std::move(*moved)};
}

// A copy of a stored file on this machine: a relative path is taken in the
// project's folder, a link at the destination is never followed, and an
// agent or a terminal may only write inside the project's folder.
Result<DownloadAnswer, api::Refusal> download(api::Context& cx, const api::Project& p, const FileId& id,
                                              DownloadBody body) {
  namespace fs = std::filesystem;
  auto tree = load(cx.state().root, p.id);
  if (!tree) return std::unexpected(text_error(tree.error().message));
  const item_file::FileMeta* file = nullptr;
  for (const auto& f : tree->files)
    if (f.id == id.value) file = &f;
  if (!file) return std::unexpected(api::error_refusal(404, "no such file: " + id.value));
  // Reads the whole file into memory, and does so before any directory is made, so missing bytes
  // leave nothing behind on the disk.
  auto bytes = file_storage::get_project_file(p.id, file->id);
  if (!bytes) return std::unexpected(text_error(bytes.error().message));
  const fs::path project_dir = cx.state().root / p.id;
  fs::path dest;
  std::error_code ec;
  // trim only decides whether a path was given; the path itself is used as it was sent.
  if (body.path && !text::trim(*body.path).empty()) {
    dest = fs::path(*body.path);
    if (dest.is_relative()) dest = project_dir / dest;
    // symlink_status does not follow a link, so a link to a directory is not taken for one. The
    // file's name is then not added, and the link itself meets the check further down.
    if (fs::is_directory(fs::symlink_status(dest, ec))) dest /= file->name;
  } else {
    // The default place mirrors the library: b.bin in the folder Designs goes to
    // downloads/Designs/b.bin, and a file outside any folder directly under downloads/.
    dest = project_dir / "downloads";
    if (file->folder_id)
      for (const auto* f : files_tree::folder_path(*tree, *file->folder_id)) dest /= f->name;
    dest /= file->name;
  }
  // Folds "." and ".." in the text of the path, so out/../copy.bin becomes copy.bin before the
  // checks and the write use it.
  dest = dest.lexically_normal();
  // A person may name any place. For other callers this runs before the directories are made, so a
  // refused copy creates nothing.
  if (!actor::caller_is_person()) {
    const fs::path inside = fs::weakly_canonical(project_dir, ec);
    // Only the parent is resolved through links, so a linked directory that leads out of the
    // project is noticed. The last name is added unresolved, because a link there is handled by
    // the lstat below. weakly_canonical accepts parts that do not exist yet.
    const fs::path at = fs::weakly_canonical(dest.parent_path(), ec) / dest.filename();
    if (ec || !paths::is_within(at, inside))
      return std::unexpected(api::error_refusal(
          403, "an agent or a terminal may only copy a file into the project's folder: " + dest.string()));
  }
  if (auto made = paths::create_dirs(dest.parent_path()); !made)
    return std::unexpected(api::error_refusal(400, "create " + dest.parent_path().string() + ": " + made.error().message));
  // lstat describes the link itself, where stat would describe its target. A destination that does
  // not exist makes it fail, which is the usual case and lets the write go on.
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(
        api::error_refusal(400, "write " + dest.string() + ": it is a link, and a link is never written through"));
  if (auto w = paths::write_atomic(dest, *bytes); !w)
    return std::unexpected(api::error_refusal(400, "write " + dest.string() + ": " + w.error().message));
  return DownloadAnswer{true, dest.string(), bytes->size()};
}

// Bytes still only on this disk copied into the storage in use, by the
// keys of every project's Files tab; nothing is removed from the disk.
Result<AdoptAnswer, api::Refusal> adopt(api::Context& cx) {
  namespace fs = std::filesystem;
  const fs::path& root = cx.state().root;
  // Opens the disk store directly, whatever storage is configured, since it is the source of the
  // copies.
  auto local = file_storage::open_local(root);
  if (!local) return std::unexpected(text_error(local.error().message));
  std::vector<std::string> keys;
  std::error_code ec;
  std::vector<std::string> ids;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    const std::string name = e.path().filename().string();
    // Names with a leading dot are skipped, which keeps .files, where the stored bytes lie, from
    // being taken for a project.
    if (name.starts_with('.') || !e.is_directory(ec) || e.is_symlink(ec)) continue;
    // Either file marks a project folder: rez.json or a plain folder's files.json.
    if (fs::exists(e.path() / "rez.json", ec) || fs::exists(e.path() / "files.json", ec)) ids.push_back(name);
  }
  // Directory order is unspecified; sorting gives the keys, and with them the failures in the
  // answer, a stable order.
  std::sort(ids.begin(), ids.end());
  for (const auto& pid : ids) {
    auto tree = load(root, pid);
    // A tree that cannot be read ends the request here, before a single byte has been copied.
    if (!tree) return std::unexpected(text_error(tree.error().message));
    for (const auto& f : tree->files) keys.push_back(f.key);
  }
  auto now = file_storage::configured();
  if (!now) return std::unexpected(text_error(now.error().message));
  AdoptAnswer out;
  out.checked = keys.size();
  for (const auto& key : keys) {
    // One file at a time is held in memory, and held whole.
    auto got = local->store->get(key);
    if (!got) {
      // Bytes that are missing on the disk are no failure: such a file was stored only in the
      // bucket. It counts in checked and nowhere else.
      if (!got.error().missing) out.failed.push_back(key + ": " + got.error().text);
      continue;
    }
    // A failed put is noted and the loop goes on, so one bad key does not keep the others from
    // being copied.
    if (auto put = (*now)->store->put(key, *got); !put)
      out.failed.push_back(key + ": " + put.error().text);
    else
      ++out.copied;
  }
  out.ok = out.failed.empty();
  return out;
}

// Where a stored file is used: the blocks of the steps that name its content
// address or carry its id as `fileId`, the artifacts and the branding that
// name its content address, and the attachments whose reference is it.
Result<UsageAnswer, api::Refusal> usage(api::Context& cx, const api::Project& p, const FileId& id) {
  namespace fs = std::filesystem;
  // The address is matched from "files/" on, without the project part before it, so a shortened
  // reference is found as well as the full path.
  const std::string content_ref = "files/" + id.value + "/content";
  const std::string id_field = json::write(json::Value(json::Object{{"fileId", json::Value(id.value)}}));
  // Taking the member out of a written object escapes the id just as the written blocks do. For
  // the id f1, {"fileId":"f1"} has 15 characters and the 13 between the braces remain; the closing
  // quote keeps f1 from matching f10.
  const std::string id_member = id_field.substr(1, id_field.size() - 2);  // "fileId":"<id>"
  auto h = v2_project::open_folder(cx.state().root, p.id);
  if (!h) return std::unexpected(text_error(h.error().message));
  // An empty result is not an error of open_folder but a project that does not exist, so it needs
  // its own sentence.
  if (!*h) return std::unexpected(text_error("no such project: " + p.id));
  auto project = v2_project::read_project_json(***h);
  if (!project) return std::unexpected(text_error(project.error().message));
  UsageAnswer out;
  for (const auto& step : project->steps) {
    const json::Value sv = json::to_value(step);
    const json::Value* blocks = sv.find("blocks");
    if (!blocks || !blocks->is_array()) continue;
    for (const auto& b : blocks->as_array()) {
      // The block is searched as text, so a reference is found at any depth, and a block that
      // names the file several times is still listed once.
      const std::string text = json::write(b);
      if (text.find(content_ref) == std::string::npos && text.find(id_member) == std::string::npos) continue;
      const json::Value* bid = b.find("id");
      out.usedIn.push_back(json::Value(json::Object{{"where", json::Value("step")},
                                                    {"stepId", json::Value(step.id)},
                                                    {"stepTitle", json::Value(step.title)},
                                                    {"blockId", bid && bid->is_string() ? *bid : json::Value("")}}));
    }
  }
  const fs::path dir = (***h).folder;
  for (const auto& a : project->artifacts) {
    // An artifact is looked for in the project's folder first and then under docs/text; one found
    // in neither place is skipped. A successful open clears the failed state left by the first
    // try, so the second test sees only the outcome of the second.
    std::ifstream in(dir / a.path, std::ios::binary);
    if (!in) in.open(dir / "docs/text" / a.path, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(content_ref) != std::string::npos)
      out.usedIn.push_back(json::Value(json::Object{{"where", json::Value("artifact")}, {"path", json::Value(a.path)}}));
  }
  // With no branding the text is "null", which cannot contain the address, so the search below
  // needs no extra case.
  const std::string branding = project->branding ? json::write(json::to_value(*project->branding)) : "null";
  if (branding.find(content_ref) != std::string::npos)
    out.usedIn.push_back(json::Value(json::Object{{"where", json::Value("branding")}}));
  auto attachments = layout::attachment_entries(dir);
  if (!attachments) return std::unexpected(text_error(attachments.error()));
  for (const auto& a : attachments->attachments) {
    // Here the reference is parsed and the ids are compared whole, not searched as text; a
    // reference that yields no file id is passed over.
    auto fid = file_ref(a.ref);
    if (!fid || *fid != id.value) continue;
    out.usedIn.push_back(json::Value(json::Object{{"where", json::Value("attachment")},
                                                  {"attachmentId", json::Value(a.id)},
                                                  {"target", json::Value(a.target)},
                                                  {"kind", json::to_value(a.kind)}}));
  }
  out.count = out.usedIn.size();
  return out;
}

}  // namespace

// The fixed word folders does not clash with :file_id: the two DELETE paths differ in their number
// of segments, and no POST route ends in a bare :file_id. A new route of that shape would have to
// be weighed against it.
void router(api::Routes& routes) {
  routes.get("/api/projects/:id/files", &list_files);
  routes.post("/api/projects/:id/files", &upload);
  routes.get("/api/projects/:id/files/:file_id/content", &content);
  routes.del("/api/projects/:id/files/:file_id", &delete_file);
  routes.del("/api/projects/:id/files/folders/:folder_id", &delete_folder);
  routes.post("/api/projects/:id/files/folders", &make_folder);
  routes.post("/api/projects/:id/files/:file_id/rename", &rename_entry);
  routes.post("/api/projects/:id/files/:file_id/move", &move_entry);
  routes.post("/api/projects/:id/files/:file_id/download", &download);
  routes.post("/api/storage/adopt", &adopt);
  routes.get("/api/projects/:id/files/:file_id/usage", &usage);
}

}  // namespace rez::files_tab
