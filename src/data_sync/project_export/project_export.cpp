#include "data_sync/project_export/project_export.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <map>
#include <set>
#include <sstream>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/actor/actor.hpp"
#include "project/config/edits.hpp"
#include "project/project_store/artifacts.hpp"
#include "project/project_store/project.hpp"
#include "project/config/store.hpp"
#include "data_sync/bundles/project_bundle.hpp"
#include "data_sync/project_export/typed_items.hpp"
#include "files/file_storage/storage.hpp"
#include "files/tree_files/ops.hpp"
#include "memory/memory/store.hpp"
#include "project/project_zip/project_zip.hpp"
#include "service/bus/bus.hpp"
#include "storedb/db_client/db.hpp"
#include "store/digest/digest.hpp"
#include "store/handle/handle.hpp"
#include "store/text/names.hpp"
#include "store/text/rank.hpp"
#include "store/watch/watch.hpp"
#include "v2/collections/collections.hpp"
#include "v2/edges/edges.hpp"
#include "v2/item_files/item_files.hpp"
#include "v2/order/order.hpp"
#include "v2/layout/parts.hpp"
#include "v2/project/changelog.hpp"
#include "v2/project/document.hpp"
#include "v2/project/store.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::project_export {

namespace fs = std::filesystem;
namespace pb = project_bundle;

namespace {

constexpr std::uint32_t kVersion = 4;


pb::BundleFile file_from_bytes(std::string path, std::string bytes) {
  pb::BundleFile f;
  f.path = std::move(path);
  if (text::valid_utf8(bytes))
    f.text = std::move(bytes);
  else
    f.base64 = tree_files::base64_encode(bytes);
  return f;
}

Result<std::string> file_bytes(const pb::BundleFile& f) {
  if (f.text) return *f.text;
  if (f.base64) return decode_base64(*f.base64);
  return fail("bundle file " + f.path + " has no content");
}

bool is_hex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Creates the file (never through a link, never over anything there).
Status write_new(const fs::path& p, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return fail("create " + p.parent_path().string() + ": " + ec.message());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail("write " + p.filename().string() + ": " + std::strerror(errno));
  bool ok = true;
  std::string_view left = bytes;
  while (ok && !left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) left.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) return fail("write " + p.filename().string() + ": " + std::strerror(errno));
  return {};
}

// The project's own files that travel in their own keys.
bool carried_apart(std::string_view rel) {
  return rel == "rez.json" || rel == "project.json" || rel.starts_with("files/") || rel.starts_with("folders/");
}

fs::path staging_folder(const fs::path& root) { return root / ".rez" / "staging"; }

std::atomic<ChecksText> checks_text{nullptr};
std::atomic<BrainstormRounds> brainstorm_rounds{nullptr};
constexpr std::string_view kChecksFile = "checks.json";
// With a shared database the projects are its rows: a bundle comes from and
// goes into them through the steps the composition sets here (a folder made
// beside the rows would never be listed). Without those steps the bundle is
// refused in these words.
std::atomic<decltype(DatabaseProjects::to_folder)> to_folder_hook{nullptr};
std::atomic<decltype(DatabaseProjects::to_rows)> to_rows_hook{nullptr};
std::atomic<decltype(DatabaseProjects::left_out)> left_out_hook{nullptr};
DatabaseProjects database_projects() { return {to_folder_hook.load(), to_rows_hook.load(), left_out_hook.load()}; }
constexpr std::string_view kInTheDatabase =
    "the projects are kept in the shared database, and a bundle travels only between project folders — move the "
    "projects to files first (POST /api/migrate/pg-to-files)";
// How deep below the project folder an older bundle's file may land: a
// layout v2 project finds its rez.json among a file's five nearest folders.
constexpr std::ptrdiff_t kV1Depth = 5;

// The collections that travel in keys of their own, never under `records`.
bool own_key_collection(std::string_view name) {
  return name == "tasks" || name == "scope" || name == "prd" || name == "brainstorm" || name == "outline_edges";
}

// A record's member that says what its file has beyond the record's
// values: "ext" for a file that is not ".md" (an MDX project's "mdx"), and
// "text", the file's own text, for one the store's writer would not write
// as it stands (hand-written comments, another key order, CR-LF lines).
constexpr std::string_view kFileKey = "file";

// The order the collection's files read in: records without a rank first,
// then by rank; the id between equals.
bool reads_before(const records::CollectionRecord& a, const records::CollectionRecord& b) {
  if (a.rank.has_value() != b.rank.has_value()) return !a.rank.has_value();
  if (a.rank && *a.rank != *b.rank) return *a.rank < *b.rank;
  return a.id < b.id;
}

// One collection folder as its typed document: each record in its whole
// form, read by the store's own parser. None when a file of the folder
// has no such form (a file that does not read, a sub-folder, another
// extension, a front-matter key the form cannot hold): the folder then
// travels as its files.
std::optional<pb::BundleRecords> typed_collection(const fs::path& folder, std::string_view name) {
  struct Read {
    records::CollectionRecord rec;
    std::string ext;
    std::string text;
  };
  std::vector<Read> read;
  std::set<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (store::watch::is_ignored_name(path.filename().string())) continue;  // never travels
    const std::string ext = path.extension().string();
    if ((ext != ".md" && ext != ".mdx") || it->is_symlink(ec) || !it->is_regular_file(ec)) return std::nullopt;
    const std::string id = path.stem().string();
    if (!store::is_valid_id(id) || !ids.insert(id).second) return std::nullopt;
    auto text = read_file_bytes(path);
    if (!text || !text::valid_utf8(*text)) return std::nullopt;
    auto rec = records::parse_record_file(id, *text, path.string());
    if (!rec || !rec->has_whole_json() || rec->extra.contains(kFileKey)) return std::nullopt;
    read.push_back(Read{std::move(*rec), ext.substr(1), std::move(*text)});
  }
  if (ec) return std::nullopt;
  std::sort(read.begin(), read.end(), [](const Read& a, const Read& b) { return reads_before(a.rec, b.rec); });
  pb::BundleRecords out;
  out.records.reserve(read.size());
  for (auto& r : read) {
    json::Value v = r.rec.to_whole_json();
    json::Object file;
    if (r.ext != "md") file.push_back("ext", r.ext);
    if (order::render_record_file(name, r.rec) != r.text) file.push_back("text", std::move(r.text));
    if (!file.empty()) v.as_object().push_back(std::string(kFileKey), std::move(file));
    out.records.push_back(std::move(v));
  }
  return out;
}

}  // namespace

Result<std::optional<std::string>> safe_path(std::string_view path) {
  const auto escapes = [&] { return fail("bundle file escapes the project root: " + std::string(path)); };
  if (path.starts_with("//")) {
    const auto server_end = path.find('/', 2);
    if (server_end != std::string_view::npos && server_end > 2 && server_end + 1 < path.size()) return escapes();
  }
  std::vector<std::string_view> kept;
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const std::string_view seg = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!seg.empty() && seg != ".") {
      if (seg == ".." || seg.find('\\') != std::string_view::npos || seg.find(':') != std::string_view::npos ||
          seg.find('\0') != std::string_view::npos)
        return escapes();
      kept.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (kept.empty()) return fail("bundle file has no usable path: " + std::string(path));
  std::string out;
  for (auto s : kept) out += (out.empty() ? "" : "/") + std::string(s);
  // What only makes sense on the machine that made it never travels.
  if (project_zip::is_machine_local_path(out) || out.starts_with(".git/") || out == ".git") return std::nullopt;
  return std::optional<std::string>(std::move(out));
}

Status check_id(std::string_view kind, std::string_view value) {
  const bool ok = !value.empty() && value.size() <= 128 && value.find("..") == std::string_view::npos &&
                  std::all_of(value.begin(), value.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '.';
                  });
  if (ok) return {};
  return fail("invalid " + std::string(kind) + " in bundle: " + std::string(value));
}

Result<std::string> decode_base64(std::string_view text) {
  if (const auto comma = text.rfind(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char ch : text) {
    if (ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r' || ch == ' ' || ch == '=') continue;
    int v;
    if (ch >= 'A' && ch <= 'Z')
      v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z')
      v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9')
      v = ch - '0' + 52;
    else if (ch == '+')
      v = 62;
    else if (ch == '/')
      v = 63;
    else
      return fail(std::string("invalid base64 character: ") + ch);
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

namespace {

// A stored file is read and encoded this much at a time (a multiple of 3).
constexpr std::uint64_t kEncodeSlice = 3u << 18;

// The Files tab's stored files a bundle's text takes in as it is written
// (in key order), rather than from the record, and where in the warnings
// the files' own would stand.
struct LaterFiles {
  std::map<std::string, std::uint64_t> sizes;  // file id -> its size as the tree has it
  std::size_t warnings_at = 0;
};

// A text of hundreds of megabytes costs a page fault per 4 KiB as it is
// first written; asked for large pages, the system takes one per 2 MiB
// where it can.
void back_with_large_pages(std::string& s) {
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  if (s.capacity() < 4 * kLarge) return;
  const auto from = (reinterpret_cast<std::uintptr_t>(s.data()) + kLarge - 1) & ~(kLarge - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(s.data()) + s.capacity()) & ~(kLarge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// Swaps the parts a bundle writes after its Files tab's bytes.
void swap_tail(pb::Bundle& a, pb::Bundle& b) {
  std::swap(a.podcasts, b.podcasts);
  std::swap(a.services, b.services);
  std::swap(a.memory, b.memory);
  std::swap(a.records, b.records);
  std::swap(a.outline_edges, b.outline_edges);
  std::swap(a.brainstorm, b.brainstorm);
  std::swap(a.handoffs, b.handoffs);
  std::swap(a.checks, b.checks);
  std::swap(a.other, b.other);
  std::swap(a.blobs, b.blobs);
  std::swap(a.warnings, b.warnings);
}

// The bundle of the project folder <home>/<id> of the projects `root`
// (the same folder but for a project of a shared database, written out for
// the while); with `later`, the Files tab's bytes are left for the caller.
Result<pb::Bundle> build_bundle(const fs::path& root, const fs::path& home, std::string_view id, LaterFiles* later) {
  auto h = v2_project::open_folder(home, id);
  if (!h) return std::unexpected(h.error());
  if (!*h)
    return fail(db::pool_present() && !database_projects().to_folder ? std::string(kInTheDatabase)
                                                                       : "no such project: " + std::string(id));
  store::StoreHandle& handle = ***h;
  auto project = v2_project::read_project_json(handle);
  if (!project) return std::unexpected(project.error());
  pb::Bundle b;
  b.version = kVersion;
  b.exported_at = time::now_rfc3339();
  const fs::path dir = handle.folder;
  std::set<std::string> artifact_paths;
  for (const auto& a : project->artifacts) {
    artifact_paths.insert(a.path);
    artifact_paths.insert("docs/text/" + a.path);
    // Read where the project keeps it, as every other reader reads it (an
    // import of an earlier version left its artifacts at their own path).
    auto text = project::read_artifact(root, id, a.path);
    if (!text && project::artifact_path_ok(a.path))
      if (auto plain = read_file_bytes(dir / a.path)) text = std::move(*plain);
    if (!text) {
      b.warnings.push_back("artifact " + a.path + ": " + text.error().message);
      continue;
    }
    if (!text::valid_utf8(*text)) {
      b.warnings.push_back("artifact " + a.path + ": it is not UTF-8 text");
      continue;
    }
    b.files.push_back(pb::BundleFile{a.path, std::move(*text), std::nullopt});
  }
  // The workspace's definition of the project's type travels with it.
  if (auto type = project::normalize_meta(project->meta).project_type) {
    if (auto ws = config::load_workspace(config::store_for(root)))
      for (const auto& t : ws->project_types)
        if (t.id == *type) b.project_type = t;
  }
  if (!project->meta.enabled_services.empty()) {
    json::Array on;
    for (const auto& sname : project->meta.enabled_services) on.emplace_back(sname);
    b.services = json::Value(json::Object{{"enabled", json::Value(std::move(on))}});
  }
  b.project = std::move(*project);
  // The Files tab and the bytes the storage holds for it.
  auto tree = v2_project::load_file_tree(handle);
  if (!tree) return std::unexpected(tree.error());
  if (!tree->files.empty() || !tree->folders.empty()) {
    b.files_tree = json::to_value(*tree);
    if (later) later->warnings_at = b.warnings.size();
    for (const auto& f : tree->files) {
      if (later) {
        later->sizes[f.id] = f.bytes;
        continue;
      }
      auto bytes = file_storage::get_project_file(id, f.id);
      if (!bytes) {
        b.warnings.push_back(bytes.error().message);
        continue;
      }
      b.file_bytes[f.id] = tree_files::base64_encode(*bytes);
    }
  }
  // The record collections, each as its typed document.
  std::vector<std::string> typed;  // "records/<name>/"
  {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir / "records", ec), end; !ec && it != end; it.increment(ec))
      if (const std::string n = it->path().filename().string();
          store::is_valid_id(n) && !own_key_collection(n) && it->is_directory(ec) && !it->is_symlink(ec))
        names.push_back(n);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      auto col = typed_collection(store::layout::records_dir(dir, n), n);
      if (!col) continue;
      typed.push_back("records/" + n + "/");
      if (!col->records.empty()) b.records[n] = std::move(*col);
    }
  }
  // The item folders, each as its typed document.
  std::vector<const ItemDoc*> typed_items;
  for (const auto& d : item_docs()) {
    auto doc = typed_item_doc(dir, d);
    if (!doc) continue;
    typed_items.push_back(&d);
    if (const json::Value* list = doc->find(d.list); list && list->is_array() && !list->as_array().empty())
      b.*d.part = std::move(*doc);
  }
  // The check runs, when their store writes the file as it stands.
  bool typed_checks = false;
  if (const ChecksText render = checks_text.load())
    if (auto text = read_file_bytes(dir / kChecksFile))
      if (auto doc = json::parse(*text); doc && doc->is_object())
        if (auto again = render(*doc); again && *again == *text) {
          b.checks = std::move(*doc);
          typed_checks = true;
        }
  // The outline, when the tasks travel typed: its edges as the waiting
  // tasks' `needs` say them (those travel with the tasks too) and the
  // canvas places.
  if (auto outline = b.tasks ? edges::load_outline(handle) : Result<edges::Outline, std::string>(edges::Outline{});
      outline && (!outline->edges.empty() || !outline->layout.empty())) {
    edges::EdgeDoc doc;
    doc.edges = std::move(outline->edges);
    for (auto& e : doc.edges)
      if (e.to_project == id) e.to_project.reset();
    doc.layout = std::move(outline->layout);
    b.outline_edges = json::to_value(doc);
  }
  // The memory notes kept for the project.
  {
    std::vector<json::Value> notes;
    for (const auto& n : memory::list_notes(memory::MemoryStore{root / "memory"}))
      if (n.scope == id) notes.push_back(json::to_value(n));
    if (!notes.empty()) b.memory = std::move(notes);
  }
  // The other files of the folder, and the blobs their pointers name.
  std::vector<std::string> rels;
  project_zip::collect_files(dir, dir, rels);
  std::sort(rels.begin(), rels.end());
  for (const auto& rel : rels) {
    if (carried_apart(rel) || artifact_paths.contains(rel) || (typed_checks && rel == kChecksFile)) continue;
    if (std::any_of(typed.begin(), typed.end(), [&](const std::string& t) { return rel.starts_with(t); })) continue;
    if (std::any_of(typed_items.begin(), typed_items.end(), [&](const ItemDoc* d) { return carried_by_item_doc(rel, *d); }))
      continue;
    auto bytes = read_file_bytes(dir / rel);
    if (!bytes) {
      b.warnings.push_back(rel + ": " + std::strerror(errno));
      continue;
    }
    if (rel.ends_with(".ptr.json")) {
      if (auto ptr = json::parse(*bytes); ptr && ptr->is_object()) {
        const json::Value* v = ptr->find("rezBlob");
        const json::Value* sha = ptr->find("sha256");
        std::int64_t n = 0;
        if (v && v->is_integer() && v->get_i64(n) && n == 1 && sha && sha->is_string() && is_hex64(sha->as_string())) {
          if (auto blob = read_file_bytes(store::layout::blob_path(home, sha->as_string())))
            b.blobs[sha->as_string()] = tree_files::base64_encode(*blob);
          else
            b.warnings.push_back(rel + ": its bytes (" + sha->as_string() + ") are not on this machine");
        }
      }
    }
    b.other.push_back(file_from_bytes(rel, std::move(*bytes)));
  }
  return b;
}

// A folder below the staging folder no other import or export uses.
fs::path fresh_staging(const fs::path& root, std::string_view what, std::string_view id) {
  return staging_folder(root) / (std::string(what) + std::string(id) + "-" + store::new_id("x").substr(2));
}

// Removes the folder and lets go of the stores it held, whatever comes between.
struct ScratchRoot {
  fs::path path;
  std::string id;
  ~ScratchRoot() {
    store::forget_root(path);
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The project's bundle: from its folder, or, while the projects are rows
// of a shared database, from the folder its rows make, written for the
// while beside the staged imports.
Result<pb::Bundle> bundle_of(const fs::path& root, std::string_view id, LaterFiles* later = nullptr) {
  const auto to_folder = database_projects().to_folder;
  if (!db::pool_present() || !to_folder || !store::is_valid_slug(id)) return build_bundle(root, root, id, later);
  ScratchRoot scratch{fresh_staging(root, "export-", id), std::string(id)};
  auto made = to_folder(scratch.path, scratch.id);
  if (!made) return std::unexpected(made.error());
  // Not a row: a project folder there still travels as it is.
  if (!*made) return build_bundle(root, root, id, later);
  auto b = build_bundle(root, scratch.path, id, later);
  // What of the rows no folder holds did not travel either.
  if (b) b->warnings.insert(b->warnings.end(), (*made)->begin(), (*made)->end());
  return b;
}

}  // namespace

Result<json::Value> export_bundle(const fs::path& root, std::string_view id) {
  auto b = bundle_of(root, id);
  if (!b) return std::unexpected(b.error());
  return json::to_value(*b);
}

Result<BundleWriter> prepare_export(const fs::path& root, std::string_view id) {
  auto later = std::make_shared<LaterFiles>();
  auto built = bundle_of(root, id, later.get());
  if (!built) return std::unexpected(built.error());
  auto b = std::make_shared<pb::Bundle>(std::move(*built));
  // The record is written twice without the Files tab's bytes: up to their
  // place, then whole, the rest of which follows them.
  pb::Bundle tail_parts;
  swap_tail(tail_parts, *b);
  auto head = std::make_shared<const std::string>(json::to_json(*b));
  swap_tail(tail_parts, *b);
  return BundleWriter{[b, later, head, project = std::string(id)](const ExportPut& put) -> Status {
    const auto stopped = [] { return fail("the bundle's reader has gone"); };
    if (!put(std::string_view(*head).substr(0, head->size() - 1))) return stopped();  // without its closing brace
    // Each stored file read, encoded and handed on in turn: its Base64
    // text is made once and let go.
    std::vector<std::string> missing;
    bool opened = false;
    for (const auto& [file, size] : later->sizes) {
      bool started = false, taken = true;
      auto read = file_storage::read_project_file(project, file, kEncodeSlice, [&](std::string_view bytes) {
        if (!started) {
          std::string key = opened ? "," : ",\"fileBytes\":{";
          json::quote_to(key, file);
          key += ":\"";
          started = opened = true;
          if (!(taken = put(key))) return false;
        }
        // Slices of a multiple of three bytes: their Base64 texts join
        // into the whole file's.
        return taken = put(tree_files::base64_encode(bytes));
      });
      if (!read && !started) {
        missing.push_back(read.error().message);
        continue;
      }
      if (!read) return fail(read.error().message);  // cut off half-way: the answer breaks off
      if (!taken || !put("\"")) return stopped();
    }
    if (opened && !put("}")) return stopped();
    b->warnings.insert(b->warnings.begin() + static_cast<std::ptrdiff_t>(std::min(later->warnings_at, b->warnings.size())),
                       missing.begin(), missing.end());
    const std::string whole = json::to_json(*b);
    if (whole.compare(0, head->size() - 1, *head, 0, head->size() - 1) != 0)
      return fail("the bundle's parts were not written in their order");
    if (!put(std::string_view(whole).substr(head->size() - 1))) return stopped();
    return {};
  }, [later, head] {
    std::size_t room = head->size() + 64;
    for (const auto& [file, size] : later->sizes) room += file.size() + (size + 2) / 3 * 4 + 8;
    return room;
  }()};
}

Result<std::string> export_bundle_text(const fs::path& root, std::string_view id) {
  auto writer = prepare_export(root, id);
  if (!writer) return std::unexpected(writer.error());
  std::string out;
  out.reserve(writer->room);
  back_with_large_pages(out);
  auto done = writer->write([&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

namespace {

// The files of one typed record collection, each as the store writes it
// (or the file's own text the record carries), named "records/<name>/<id>.<ext>";
// a record that does not read refuses the whole import.
Result<std::vector<std::pair<std::string, std::string>>> record_files(const std::string& name,
                                                                       const pb::BundleRecords& col,
                                                                       std::vector<std::string>& warnings) {
  if (!store::is_valid_id(name)) return fail("records: " + store::not_a_collection_id(name));
  const auto refused = [&](const std::string& why) { return fail("records " + name + ": " + why); };
  std::vector<records::CollectionRecord> recs;
  std::vector<std::optional<std::string>> texts;  // the file's own text, if carried
  std::vector<std::string> exts;
  std::set<std::string> ids;
  for (const auto& given : col.records) {
    json::Value v = given;
    std::optional<std::string> file;
    std::string ext = "md";
    if (v.is_object())
      if (const json::Value* f = v.find(kFileKey)) {
        const json::Value* e = f->find("ext");
        const json::Value* t = f->find("text");
        if (!f->is_object() || (e && !e->is_string()) || (t && !t->is_string()))
          return refused("a record's file is not an object of texts \"ext\" and \"text\"");
        if (e) ext = e->as_string();
        if (ext != "md" && ext != "mdx") return refused("a record's file is not .md or .mdx: ." + ext);
        if (t) file = t->as_string();
        v.as_object().erase(kFileKey);
      }
    auto rec = records::record_from_json(v);
    if (!rec) return refused(rec.error().message);
    if (!store::is_valid_id(rec->id)) return refused(store::not_a_record_id(rec->id));
    if (!ids.insert(rec->id).second) return refused("the record " + rec->id + " is given twice");
    if (rec->rank)
      if (auto ok = store::rank::validate(*rec->rank); !ok) return refused("the record " + rec->id + ": " + ok.error().message);
    if (file) {
      const std::string path = "records/" + name + "/" + rec->id + "." + ext;
      auto own = records::parse_record_file(rec->id, *file, path);
      if (!own) return refused(own.error());
      if (own->to_whole_json() != rec->to_whole_json())
        return refused("the file of the record " + rec->id + " says other than the record's values");
    }
    recs.push_back(std::move(*rec));
    texts.push_back(std::move(file));
    exts.push_back(std::move(ext));
  }
  // A list in another order than its files would read in gets ranks that
  // keep it (a record whose rank changes is written anew).
  if (!std::is_sorted(recs.begin(), recs.end(), reads_before)) {
    std::vector<std::optional<std::string>> current;
    for (const auto& r : recs) current.push_back(r.rank);
    auto ranks = order::assign_ranks(current);
    if (!ranks) return refused(ranks.error());
    for (std::size_t i = 0; i < recs.size(); ++i)
      if (recs[i].rank != (*ranks)[i]) {
        recs[i].rank = (*ranks)[i];
        texts[i].reset();
      }
  }
  if (!col.tombstones.empty())
    warnings.push_back("records " + name + ": " + std::to_string(col.tombstones.size()) +
                       " deleted record(s) not kept (a project folder keeps no tombstones)");
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(recs.size());
  for (std::size_t i = 0; i < recs.size(); ++i)
    out.emplace_back("records/" + name + "/" + recs[i].id + "." + exts[i],
                     texts[i] ? std::move(*texts[i]) : order::render_record_file(name, recs[i]));
  return out;
}

}  // namespace

namespace {

// The bundle's memory notes not kept beside the projects yet; a note of
// that id already kept is left as it is, and said so.
std::vector<memory::Note> new_notes(const fs::path& root, const std::vector<memory::Note>& notes, Imported& out) {
  std::vector<memory::Note> fresh;
  std::set<std::string> ids;  // a second note of one id in the bundle finds the first
  for (const auto& n : notes)
    if (ids.contains(n.id) || memory::get_note(memory::MemoryStore{root / "memory"}, n.id))
      out.warnings.push_back("memory note " + n.id + " already exists — skipped");
    else {
      ids.insert(n.id);
      fresh.push_back(n);
    }
  return fresh;
}

Status keep_notes(const fs::path& root, const std::vector<memory::Note>& notes) {
  for (const auto& n : notes)
    if (auto saved = memory::save_note(memory::MemoryStore{root / "memory"}, n); !saved)
      return fail("memory note " + n.id + ": " + saved.error().message);
  return {};
}

// The project's history starts with where it came from; the warnings go
// to the log too.
json::Value import_args(std::uint32_t version, std::uint64_t written, const std::optional<std::string>& from,
                        const Imported& out) {
  if (!out.warnings.empty()) {
    std::string lines = "[bundle] imported " + out.id + " with " + std::to_string(out.warnings.size()) + " warning(s):\n";
    for (const auto& w : out.warnings) lines += "  - " + w + "\n";
    std::fputs(lines.c_str(), stderr);
  }
  json::Array warned;
  for (const auto& w : out.warnings) warned.emplace_back(w);
  return json::Value(json::Object{{"version", json::Value(std::uint64_t{version})},
                                  {"written", json::Value(written)},
                                  {"from", from ? json::Value(*from) : json::Value()},
                                  {"warnings", json::Value(std::move(warned))}});
}

// The staged project <staging>/<id> written as the rows of a shared
// database: its history's first entry goes in with them, and the staging
// folder goes whatever comes. The notes are kept once the rows are in.
Result<Imported> into_rows(const fs::path& root, const fs::path& staging, Imported out, std::uint32_t version,
                           std::uint64_t written, const std::optional<std::string>& from,
                           const std::vector<memory::Note>& notes) {
  const ScratchRoot gone{staging, out.id};
  auto opened = store::projects::open_project_at(staging, out.id);
  if (!opened || !*opened) return fail("open the imported project: " + (opened ? std::string("not found") : opened.error()));
  // The rows have no place for some files a folder keeps: each is said.
  if (const auto left_out = database_projects().left_out)
    for (const auto& name : left_out(staging, out.id))
      out.warnings.push_back(name + ": not kept — the shared database has no place for it (a project folder keeps it: "
                                    "move the projects to files first, POST /api/migrate/pg-to-files)");
  const auto fresh = new_notes(root, notes, out);
  const json::Value args = import_args(version, written, from, out);
  if (auto logged = v2_project::append_changelog(***opened, "project_import", actor::current_name(), args); !logged)
    return std::unexpected(logged.error());
  if (auto rows = database_projects().to_rows(staging, out.id); !rows) return std::unexpected(rows.error());
  bus::advance_projects_generation();
  bus::publish_projects_changed();
  if (auto kept = keep_notes(root, fresh); !kept) return std::unexpected(kept.error());
  return out;
}

}  // namespace

Result<Imported> import_bundle(const fs::path& root, const json::Value& value, const std::optional<std::string>& as_id) {
  if (const json::Value* v = value.find("version"); v && v->is_integer()) {
    std::int64_t n = 0;
    if (v->get_i64(n) && n > kVersion)
      return fail("bundle version " + std::to_string(n) + " is newer than this app understands (" +
                  std::to_string(kVersion) + ")");
  }
  // With a shared database the project is built as a folder all the same
  // and then written as its rows.
  const auto to_rows = database_projects().to_rows;
  const bool in_rows = db::pool_present();
  if (in_rows && !to_rows) return fail(std::string(kInTheDatabase));
  auto read = json::from_value<pb::Bundle>(value);
  if (!read) return fail("the bundle does not read: " + read.error().message);
  pb::Bundle& b = *read;
  Imported out;
  out.id = as_id ? *as_id : b.project.meta.id;
  if (out.id.empty() || out.id.find('/') != std::string::npos || out.id.find("..") != std::string::npos)
    return fail("invalid project id: " + out.id);
  if (!store::is_valid_slug(out.id) || !project::validate_id(out.id))
    return fail("'" + out.id + "' is not a project id (lowercase letters, digits, - and _, not workspace, session or rez)");
  const fs::path dest = root / out.id;
  std::error_code ec;
  const auto taken = [&] { return fail("project '" + out.id + "' already exists — import under a different id"); };
  if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) return taken();
  if (in_rows) {
    auto there = project::exists(root, out.id);
    if (!there) return std::unexpected(there.error());
    if (*there) return taken();
  }
  // The exporter's warnings first, then what this import has to say.
  out.warnings = std::move(b.warnings);
  b.warnings.clear();
  const std::uint32_t version = b.version;
  if (version <= 2)
    for (const char* part : {"memory notes", "records", "outline edges", "brainstorm", "handoffs", "checks"})
      out.warnings.push_back("bundle version " + std::to_string(version) + " predates " + part + " — none imported");
  if (version == 2 || version == 3)
    out.warnings.push_back("bundle version " + std::to_string(version) +
                           " predates the project's other files (boards, HTML artifacts, work records, undeclared "
                           "collections) — none imported");
  if (version <= 1) {
    // Only the project and its own files: the later parts are not read.
    b.other.clear();
    b.podcasts.clear();
    b.blobs.clear();
    b.assets.clear();
    b.files_tree.reset();
    b.file_bytes.clear();
    b.recipe.reset();
    b.records.clear();
    b.memory.reset();
    b.checks.reset();
    b.outline_edges.reset();
    for (const auto& d : item_docs()) (b.*d.part).reset();
  }
  if (b.recipe) out.warnings.push_back("the bundle carries a recipe, which Rez no longer has (0.5.2); it was not imported");
  // Removed hardware types read as coding; the bundle's services switch
  // the project's optional services.
  if (b.project.meta.project_type == "electronics" || b.project.meta.project_type == "woodworking")
    b.project.meta.project_type = "coding";
  if (b.services && b.services->is_object()) {
    if (const json::Value* on = b.services->find("enabled"); on && on->is_array()) {
      b.project.meta.enabled_services.clear();
      for (const auto& v : on->as_array())
        if (v.is_string()) b.project.meta.enabled_services.push_back(v.as_string());
    }
  }

  // Every path, id and Base64 text is checked before anything is written.
  std::vector<std::pair<std::string, std::string>> writes;  // relative path, bytes
  std::uint64_t v1_collections = 0;
  std::optional<layout::FilesTree> v1_tree;  // the Files tab's rows a version 1 bundle names, without their bytes
  bool v1_recipe = false;
  // A file named like one of the project's artifacts is that artifact, kept
  // where the folder store keeps its texts.
  std::set<std::string> artifact_names;
  for (const auto& a : b.project.artifacts) artifact_names.insert(a.path);
  for (const auto* list : {&b.files, &b.other, &b.podcasts}) {
    for (const auto& f : *list) {
      auto rel = safe_path(f.path);
      if (!rel) return std::unexpected(rel.error());
      if (!*rel || carried_apart(**rel)) continue;
      auto bytes = file_bytes(f);
      if (!bytes) return std::unexpected(bytes.error());
      if (list == &b.files && version >= 2) {
        // The bundle's own files are the project's artifacts: texts, listed
        // in the project document, under docs/text.
        if (!f.text && !text::valid_utf8(*bytes)) return fail("artifact " + **rel + " is not text");
        std::string listed = text::nfc(**rel);
        if (!store::is_safe_rel_path(listed)) return fail("artifact path must stay inside the project: " + listed);
        bool known = false;
        for (const auto& a : b.project.artifacts) known = known || a.path == listed;
        if (!known) b.project.artifacts.push_back(project::Artifact{listed, std::nullopt});
        writes.emplace_back("docs/text/" + listed, std::move(*bytes));
        continue;
      }
      // A version 0 or 1 bundle carries the older layout's documents as
      // files of the project's root: scope.json, tasks.json, ..., and each
      // record collection as records/<name>.json (a later file of the same
      // name the one read).
      if (version <= 1) {
        const std::string& r = **rel;
        if (r == "recipe.json") {
          v1_recipe = true;
          continue;
        }
        const auto doc_of = [&]() -> std::optional<std::optional<json::Value>*> {
          if (r == "checks.json") return &b.checks;
          if (r == "outline_edges.json") return &b.outline_edges;
          for (const auto& d : item_docs())
            if (d.root_file == r) return &(b.*d.part);
          return std::nullopt;
        }();
        const bool collection = r.starts_with("records/") && r.ends_with(".json") && std::count(r.begin(), r.end(), '/') == 1;
        if (doc_of || collection || r == "files.json") {
          auto doc = json::parse(*bytes);
          const auto unparsed = [&](std::size_t line, const std::string& why) {
            return fail(r + " in the bundle does not parse (line " + std::to_string(line) + ": " + why + ")");
          };
          if (!doc) return unparsed(doc.error().line, doc.error().message);
          if (doc_of) {
            v1_collections += (*doc_of)->has_value() ? 0 : 1;
            **doc_of = std::move(*doc);
          } else if (collection) {
            auto col = json::read<pb::BundleRecords>(*bytes);
            if (!col) return unparsed(col.error().line, col.error().message);
            const std::string name = r.substr(8, r.size() - 13);
            v1_collections += b.records.contains(name) ? 0 : 1;
            b.records[name] = std::move(*col);
          } else {
            auto rows = json::read<layout::FilesTree>(*bytes);
            if (!rows) return unparsed(rows.error().line, rows.error().message);
            v1_collections += v1_tree ? 0 : 1;
            v1_tree = std::move(*rows);
          }
          continue;
        }
        // The rest of the folder's files: an artifact's text where the
        // folder store keeps it, each within reach of the project's rez.json
        // (at most five folders down).
        std::string target = artifact_names.contains(r) && store::is_safe_rel_path(r) ? "docs/text/" + r : r;
        if (std::count(target.begin(), target.end(), '/') > kV1Depth)
          return fail("cannot place " + r + ": the project is not in layout v2");
        writes.emplace_back(std::move(target), std::move(*bytes));
        continue;
      }
      writes.emplace_back(std::move(**rel), std::move(*bytes));
    }
  }
  std::vector<std::pair<std::string, std::string>> typed_records;  // relative path, text
  for (const auto& [name, col] : b.records) {
    auto files = record_files(name, col, out.warnings);
    if (!files) return std::unexpected(files.error());
    std::move(files->begin(), files->end(), std::back_inserter(typed_records));
  }
  // Outline edges become entries of the waiting tasks' `needs` (one that
  // is there already is kept as it stands); the canvas places outline.json.
  edges::Layout outline_layout;
  if (b.outline_edges) {
    auto doc = json::from_value<edges::EdgeDoc>(*b.outline_edges);
    if (!doc) return fail("outline edges: " + doc.error().message);
    json::Value* list = b.tasks && b.tasks->is_object() ? b.tasks->as_object().find("tasks") : nullptr;
    for (auto& e : doc->edges) {
      if (e.type != "depends_on") continue;
      if (e.to_project == b.project.meta.id) e.to_project.reset();
      json::Value* task = nullptr;
      if (list && list->is_array())
        for (auto& t : list->as_array())
          if (const json::Value* tid = t.find("id"); t.is_object() && tid && tid->is_string() && tid->as_string() == e.from)
            task = &t;
      if (!task) {
        out.warnings.push_back("outline edge " + e.from + " → " + e.to + ": the bundle has no task " + e.from +
                               " — not kept");
        continue;
      }
      json::Object& t = task->as_object();
      json::Value* needs = t.find("needs");
      if (needs && !needs->is_array()) return fail("outline edges: the needs of the task " + e.from + " are not a list");
      bool there = false;
      if (needs)
        for (const auto& n : needs->as_array())
          there = there || (n.is_string() && edges::entry_matches(out.id, n.as_string(), e.to, e.to_project));
      if (there) continue;
      json::Value entry(edges::render_entry(out.id, e.to, e.to_project, e.dep_type, e.lag));
      if (needs)
        needs->as_array().push_back(std::move(entry));
      else
        t.push_back("needs", json::Value(json::Array{std::move(entry)}));
      if (json::Value* f = t.find("file"); f && f->is_object()) f->as_object().erase("text");
    }
    outline_layout = std::move(doc->layout);
  }
  ItemFiles typed_item_files;
  if (!outline_layout.empty()) typed_item_files.optional_files.emplace_back("outline.json", edges::outline_path_bytes(outline_layout));
  for (const auto& d : item_docs()) {
    if (!(b.*d.part)) continue;
    std::optional<std::vector<std::string>> rounds;
    if (const BrainstormRounds ask = brainstorm_rounds.load(); ask && d.label == "brainstorm") rounds = ask();
    auto files = item_doc_files(d, *(b.*d.part), out.warnings, rounds);
    if (!files) return std::unexpected(files.error());
    std::move(files->files.begin(), files->files.end(), std::back_inserter(typed_item_files.files));
    std::move(files->optional_files.begin(), files->optional_files.end(),
              std::back_inserter(typed_item_files.optional_files));
  }
  if (b.checks) {
    if (!b.checks->is_object()) return fail("checks: not an object");
    Result<std::string> text = json::write_pretty(*b.checks) + "\n";
    if (const ChecksText render = checks_text.load()) text = render(*b.checks);
    if (!text) return fail("checks: " + text.error().message);
    typed_item_files.files.emplace_back(std::string(kChecksFile), std::move(*text));
  }
  // Memory notes live beside the projects: each is read and its id checked
  // now, and written once the project is in place.
  std::vector<memory::Note> notes;
  if (b.memory)
    for (const auto& v : *b.memory) {
      auto n = json::from_value<memory::Note>(v);
      if (!n) return fail("memory: " + n.error().message);
      if (auto ok = check_id("memory id", n->id); !ok) return fail("memory: " + ok.error().message);
      n->scope = out.id;
      notes.push_back(std::move(*n));
    }
  std::vector<std::pair<std::string, std::string>> blobs;
  for (const auto& [sha, text] : b.blobs) {
    if (!is_hex64(sha)) return fail("invalid blob id in bundle: " + sha);
    auto bytes = decode_base64(text);
    if (!bytes) return std::unexpected(bytes.error());
    store::digest::Sha256 hash;
    hash.update(*bytes);
    if (store::digest::hex(hash.finish()) != sha) return fail("the blob " + sha + " is not the bytes its name says");
    blobs.emplace_back(sha, std::move(*bytes));
  }
  if (v1_recipe) out.warnings.push_back("the bundle carries a recipe, which Rez no longer has (0.5.2); it was not imported");
  layout::FilesTree tree;
  if (b.files_tree) {
    auto t = json::from_value<layout::FilesTree>(*b.files_tree);
    if (!t) return fail("the bundle's Files tab does not read: " + t.error().message);
    tree = std::move(*t);
  }
  if (v1_tree) {
    out.warnings.push_back("the Files tab came without its bytes (a version 1 bundle never carried them); the rows are there");
    tree = std::move(*v1_tree);
  }
  std::vector<std::pair<std::string, std::string>> stored;  // file id, bytes
  for (auto& f : tree.files) {
    if (auto ok = check_id("file id", f.id); !ok) return std::unexpected(ok.error());
    // A row names the new project's key (a version 1 row too, which came
    // without bytes: a key of its own could name another project's file).
    f.key = file_storage::project_key(out.id, f.id);
  }
  for (const auto& f : tree.folders)
    if (auto ok = check_id("folder id", f.id); !ok) return std::unexpected(ok.error());
  for (const auto& [fid, text] : b.file_bytes) {
    if (auto ok = check_id("file id", fid); !ok) return std::unexpected(ok.error());
    auto bytes = decode_base64(text);
    if (!bytes) return std::unexpected(bytes.error());
    stored.emplace_back(fid, std::move(*bytes));
  }

  // The bundle's project type joins the workspace unless one of that id is
  // there (a removed hardware type never does).
  if (b.project_type && b.project_type->id != "electronics" && b.project_type->id != "woodworking") {
    auto& types = config::store_for(root);
    auto ws = config::load_workspace(types);
    if (!ws) return std::unexpected(ws.error());
    bool known = false;
    for (const auto& t : ws->project_types) known = known || t.id == b.project_type->id;
    if (!known)
      if (auto added = config::add_project_type(types, *b.project_type); !added) return std::unexpected(added.error());
  }

  // Built in a staging folder; one rename that never replaces puts it in place.
  const fs::path staging = fresh_staging(root, "", out.id);
  // Staged under its own id, as the rows' writer reads a project folder.
  const fs::path folder = staging / (in_rows ? out.id : "project");
  auto failed = [&](std::string why) -> Result<Imported> {
    std::error_code rec;
    fs::remove_all(staging, rec);
    return fail(std::move(why));
  };
  fs::create_directories(folder, ec);
  if (ec) return failed("create the staging folder: " + ec.message());
  b.project.meta.id = out.id;
  b.project.meta.parent_id.reset();
  b.project.meta.plan.reset();
  if (auto w = write_new(folder / "rez.json", v2_project::layout_marker_json(out.id, "")); !w)
    return failed(w.error().message);
  if (auto w = write_new(folder / "project.json", json::write_pretty(json::to_value(b.project)) + "\n"); !w)
    return failed(w.error().message);
  // The typed records first: a file the older form also carries for one
  // of them is the second naming.
  for (const auto* typed : {&typed_records, &typed_item_files.files})
    for (const auto& [rel, text] : *typed)
      if (auto w = write_new(folder / rel, text); !w) return failed(w.error().message);
  std::uint64_t written = v1_collections;
  for (const auto& [rel, bytes] : writes) {
    const fs::path p = folder / rel;
    if (fs::exists(fs::symlink_status(p, ec))) {
      out.warnings.push_back("the bundle names " + rel + " twice; the first was kept");
      continue;
    }
    if (auto w = write_new(p, bytes); !w) return failed(w.error().message);
    ++written;
  }
  // A document's own file (the scope's mark) unless the bundle carried it.
  for (const auto& [rel, text] : typed_item_files.optional_files)
    if (!fs::exists(fs::symlink_status(folder / rel, ec)))
      if (auto w = write_new(folder / rel, text); !w) return failed(w.error().message);
  for (const auto& f : tree.folders)
    if (auto w = write_new(folder / "folders" / (f.id + ".json"), item_file::render_folder(f, {})); !w)
      return failed(w.error().message);
  for (const auto& f : tree.files)
    if (auto w = write_new(folder / "files" / (f.id + ".json"), item_file::render_file_meta(f, {})); !w)
      return failed(w.error().message);
  // Stored bytes and blobs are kept by their own keys: writing them again is harmless.
  for (const auto& [fid, bytes] : stored) {
    bool given = false;
    auto put = file_storage::put_stream(file_storage::project_key(out.id, fid), [&]() -> std::optional<Result<std::string>> {
      if (given) return std::nullopt;
      given = true;
      return Result<std::string>(bytes);
    });
    if (!put) return failed(put.error().message);
    ++written;
  }
  // The rows keep a large asset's bytes themselves: they are read from the staging folder's own blobs.
  for (const auto& [sha, bytes] : blobs) {
    const fs::path into = store::layout::blob_path(in_rows ? staging : root, sha);
    if (fs::exists(into, ec)) continue;
    if (auto w = write_new(into, bytes); !w && !fs::exists(into, ec)) return failed(w.error().message);
  }
  if (in_rows) return into_rows(root, staging, out, version, written, b.project.meta.forked_from, notes);
  if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST || errno == ENOTEMPTY)
      return failed("project '" + out.id + "' already exists — import under a different id");
    return failed("move the project into place: " + std::string(std::strerror(errno)));
  }
  fs::remove_all(staging, ec);
  auto opened = store::projects::open_project_at(root, out.id);
  bus::advance_projects_generation();
  bus::publish_projects_changed();
  const auto kept = keep_notes(root, new_notes(root, notes, out));
  const json::Value args = import_args(version, written, b.project.meta.forked_from, out);
  if (!kept) return std::unexpected(kept.error());
  if (!opened || !*opened) return fail("open the imported project: " + (opened ? std::string("not found") : opened.error()));
  // The record index takes the collections in now, not at their first write.
  {
    std::error_code rec;
    for (fs::directory_iterator it(dest / "records", rec), end; !rec && it != end; it.increment(rec))
      if (const std::string n = it->path().filename().string(); store::is_valid_id(n) && it->is_directory(rec)) {
        (void)order::reindex_records(***opened, n);
        questions::reindex_if_asked(***opened, n);
      }
  }
  if (auto logged = v2_project::append_changelog(***opened, "project_import", actor::current_name(), args); !logged)
    return std::unexpected(logged.error());
  return out;
}

void set_checks_text(ChecksText text) { checks_text.store(text); }

void set_brainstorm_rounds(BrainstormRounds rounds) { brainstorm_rounds.store(rounds); }

void set_database_projects(const DatabaseProjects& hooks) {
  to_folder_hook.store(hooks.to_folder);
  to_rows_hook.store(hooks.to_rows);
  left_out_hook.store(hooks.left_out);
}

void remove_staging_leftovers(const fs::path& root) {
  std::error_code ec;
  fs::remove_all(staging_folder(root), ec);
}

}  // namespace rez::project_export
