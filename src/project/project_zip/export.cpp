/*
 * Packs one project folder into a new zip, together with the shared-store blobs its pointer files
 * name and a closing manifest. The walk yields paths below the project, which are sorted; pointer
 * files are read at once for their hashes, while other files are only registered and are read when
 * the archive is closed. The archive is built as a part file beside the destination and renamed
 * once complete, so a failure leaves no new zip under the asked name. The two path predicates also
 * serve the import's checks.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "project/project_zip/project_zip.hpp"
#include "store/blob/blob.hpp"
#include "store/handle/handle.hpp"
#include "store/text/names.hpp"
#include "store/watch/watch.hpp"

namespace rez::project_zip {

namespace {

constexpr std::size_t kMostFiles = 60000;
// 1980-01-01 00:00:00, the earliest time a zip entry can carry.
constexpr zip_uint16_t kDosDate = 0x0021;
constexpr zip_uint16_t kDosTime = 0x0000;
// The upper 16 bits of the attributes hold the Unix mode, here a regular file with 0644. 0100644
// is 0x81A4, and masked with 0xA000 it gives 0x8000, so the import's link check lets these entries
// through.
constexpr zip_uint32_t kFileMode = 0100644u << 16;

std::unexpected<Error> export_refusal(std::string s) { return std::unexpected(Error{std::move(s)}); }

// A pointer file's blob: the hash when the text is a pointer of format 1
// whose sha256 is 64 lower-case hexadecimal digits.
std::optional<std::string> pointed_blob(std::string_view text) {
  auto p = store::blob::parse_pointer(text);
  if (!p || p->rez_blob != 1 || p->sha256.size() != 64) return std::nullopt;
  // Upper-case digits are refused rather than folded: the hash serves as it stands as the blob's
  // file name. A pointer file refused here is still exported, only without a blob.
  if (p->sha256.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return p->sha256;
}

// Whether `inner` lies inside `outer` (both canonical where they exist).
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  // weakly_canonical resolves links in the part of a path that exists and keeps the rest, so a zip
  // not yet written can be compared too. The comparison goes part by part: /r/p2 is not inside
  // /r/p, though its text begins the same. Equal paths count as inside.
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(inner, ec);
  const fs::path b = fs::weakly_canonical(outer, ec);
  auto ia = a.begin();
  for (auto ib = b.begin(); ib != b.end(); ++ib, ++ia) {
    if (ib->empty()) continue;
    if (ia == a.end() || *ia != *ib) return false;
  }
  return true;
}

// Readable now as a regular file, not through a link.
std::optional<std::string> open_failure(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  ::close(fd);
  return std::nullopt;
}

std::optional<std::string> read_whole(const fs::path& p, std::string& out) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string why = std::strerror(errno);
      ::close(fd);
      return why;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
}

// A file read when the archive is written, opened then without following a
// link (a file swapped for a link after the walk is refused, not read
// through), with the size the walk saw: the archive asks the file system
// nothing more.
struct FileSource {
  std::string path;
  std::uint64_t size = 0;
  int fd = -1;
  zip_error_t error;
};

// The callback through which libzip drives a FileSource. A failure is stored in f->error and
// answered with -1; libzip then fetches it with ZIP_SOURCE_ERROR. The state lives until
// ZIP_SOURCE_FREE, which deletes it.
zip_int64_t file_source_op(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* f = static_cast<FileSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      if (f->fd >= 0) ::close(f->fd);
      f->fd = ::open(f->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (f->fd < 0) {
        zip_error_set(&f->error, ZIP_ER_OPEN, errno);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ:
      for (;;) {
        const ssize_t n = ::read(f->fd, data, static_cast<std::size_t>(len));
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        zip_error_set(&f->error, ZIP_ER_READ, errno);
        return -1;
      }
    case ZIP_SOURCE_CLOSE:
      if (f->fd >= 0) ::close(f->fd);
      f->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = f->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&f->error, data, len);
    case ZIP_SOURCE_FREE:
      if (f->fd >= 0) ::close(f->fd);
      zip_error_fini(&f->error);
      delete f;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Seeking is not offered, so libzip reads the source from front to back. The list must end
      // in -1.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&f->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Once zip_source_function succeeds the source owns `f` and frees it through the callback; when it
// fails, `f` still belongs to this function and is freed here.
zip_source_t* file_source(zip_t* za, const fs::path& p, std::uint64_t size) {
  auto* f = new FileSource{p.string(), size, -1, {}};
  zip_error_init(&f->error);
  zip_source_t* src = zip_source_function(za, file_source_op, f);
  if (!src) {
    zip_error_fini(&f->error);
    delete f;
  }
  return src;
}

std::string zip_text(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

// One entry with the archive's fixed compression, time and mode.
std::optional<std::string> add_entry(zip_t* za, const std::string& name, zip_source_t* src) {
  // A null source is reported here, so callers can pass a freshly made source without testing it.
  if (!src) return zip_text(za);
  const zip_int64_t at = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (at < 0) {
    // zip_file_add takes the source over only when it succeeds, so on failure it is freed here.
    // After success the archive owns it, and the later failure below must not free it.
    zip_source_free(src);
    return zip_text(za);
  }
  const auto i = static_cast<zip_uint64_t>(at);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) < 0 || zip_file_set_dostime(za, i, kDosTime, kDosDate, 0) < 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kFileMode) < 0)
    return zip_text(za);
  return std::nullopt;
}

struct ExportManifest {
  std::uint64_t rez_export = 1;
  std::string project;
  std::uint64_t layout = 2;
  std::string exported_at;
  std::uint64_t files = 0;
  std::uint64_t blobs = 0;
  std::vector<std::string> blobs_not_on_this_machine;
  // A fixed list, written whether or not the project held any of these. It is not built from the
  // predicates that do the leaving out, so a change to them does not reach it.
  std::vector<std::string> left_out{".local/", "repo/", ".git/", "node_modules/", "state.json",
                                    "repo-sync.json", "kg/", "downloads/", ".reviewed/", "app/"};
  static const json::Record<ExportManifest>& json_record() {
    static const auto r = json::record<ExportManifest>(
        "ExportManifest", json::field("rezExport", &ExportManifest::rez_export),
        json::field("project", &ExportManifest::project), json::field("layout", &ExportManifest::layout),
        json::field("exportedAt", &ExportManifest::exported_at), json::field("files", &ExportManifest::files),
        json::field("blobs", &ExportManifest::blobs),
        json::field("blobsNotOnThisMachine", &ExportManifest::blobs_not_on_this_machine),
        json::field("leftOut", &ExportManifest::left_out));
    return r;
  }
};

}  // namespace

const json::Record<ZipExportBody>& ZipExportBody::json_record() {
  static const auto r = json::record<ZipExportBody>("ZipExportBody", json::field("to", &ZipExportBody::to));
  return r;
}

const json::Record<ZipExportSummary>& ZipExportSummary::json_record() {
  static const auto r = json::record<ZipExportSummary>(
      "ZipExportReport", json::field("project", &ZipExportSummary::project),
      json::field("to", &ZipExportSummary::to), json::field("files", &ZipExportSummary::files),
      json::field("blobs", &ZipExportSummary::blobs), json::field("bytes", &ZipExportSummary::bytes));
  return r;
}

// Takes the first part of a path from the project's root. The export's walk skips such folders,
// while an import refuses a zip that holds one.
bool is_never_exported_dir(std::string_view name) {
  return name == "repo" || name == ".git" || name == "node_modules" || name == ".local";
}

// `rel` is a path from the project's root with forward slashes. Folder prefixes carry their slash,
// so app/z matches and apps/x does not. The bare name app does not match either: the walk enters
// that folder and drops its files one by one.
bool is_machine_local_path(std::string_view rel) {
  for (std::string_view exact :
       {"state.json", "repo-sync.json", ".rez/builtin.json", ".rez/agent-mail.json", ".rez/materialized.json"})
    if (rel == exact) return true;
  for (std::string_view prefix : {".rez/agents/", ".rez/ask/", ".rez/harness/", ".rez/history/changes/", ".reviewed/",
                                  "downloads/", "kg/", "repo/", "app/"})
    if (rel.starts_with(prefix)) return true;
  return false;
}

namespace {

// `prefix` is the folder's path from the walk's root, "" or ending in '/':
// each entry's path comes from it and the entry's name, and each entry's
// type from the directory listing, so a walk of thousands of files asks the
// system nothing per file.
void collect_under(const fs::path& folder, const std::string& prefix, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    std::string rel = prefix + name;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    // Only the first part counts: docs/.git/config has docs here and is kept. Since `rel` starts
    // at the root even when the walk does not, a walk begun inside .git yields nothing.
    const std::string first = rel.substr(0, rel.find('/'));
    if (is_never_exported_dir(first)) continue;
    if (is_machine_local_path(rel)) continue;
    if (store::watch::is_ignored_name(name)) continue;
    std::error_code tec;
    // Tested first, because is_directory and is_regular_file look through a link at its target.
    if (it->is_symlink(tec)) continue;
    if (it->is_directory(tec)) {
      collect_under(p, rel + "/", out);
    } else if (it->is_regular_file(tec)) {
      out.push_back(std::move(rel));
    }
  }
}

}  // namespace

// The prefix comes from the text of the two paths alone: equal paths give "." and so an empty
// prefix, while docs below the root gives "docs/". Both paths must therefore be spelt from the
// same start.
void collect_files(const fs::path& walk_root, const fs::path& folder, std::vector<std::string>& out) {
  std::string prefix = folder.lexically_relative(walk_root).generic_string();
  if (prefix == ".") prefix.clear();
  if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
  collect_under(folder, prefix, out);
}

Result<ZipExportSummary> export_zip(const fs::path& root, std::string_view id, std::string_view to_text) {
  const std::string pid(id);
  if (!store::is_valid_slug(pid) || !store::projects::has_project_file(root, pid))
    return export_refusal("'" + pid +
                          "' is not a layout v2 project of this folder (upgrade it first: `rez store upgrade`); the "
                          "single-file export is `rez_export_project`");
  const fs::path to(to_text);
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link also counts as existing.
  if (fs::symlink_status(to, ec).type() != fs::file_type::not_found && !ec)
    return export_refusal(std::string(to_text) + " already exists; choose another file");
  const fs::path folder = root / pid;
  // Checked before the parent folders are created, so a refused path leaves no new folder in the
  // project.
  if (lies_inside(to, folder)) return export_refusal("the zip cannot be written inside the project it holds");
  std::vector<std::string> files;
  collect_files(folder, folder, files);
  // Gives the entries an order that does not depend on the directory listing; the blobs follow it
  // too, being listed as their pointer files are met.
  std::sort(files.begin(), files.end());
  if (files.size() > kMostFiles)
    return export_refusal(std::to_string(files.size()) + " files is more than a zip export takes (60000); use the "
                                                         "single-file export");
  if (to.has_parent_path()) {
    fs::create_directories(to.parent_path(), ec);
    if (ec) return export_refusal("create " + to.parent_path().string() + ": " + ec.message());
  }
  fs::path tmp = to;
  // Replaces the last extension: p.bak gives p.zip.part. The part file lies in the same folder as
  // the zip, so the final rename stays on one file system.
  tmp.replace_extension(".zip.part");
  int zerr = 0;
  zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string why = zip_error_strerror(&e);
    zip_error_fini(&e);
    return export_refusal("create " + tmp.string() + ": " + why);
  }
  // For failures while `za` is open: the archive is dropped unwritten and the part file removed.
  // It must not be called once zip_close has succeeded, since `za` is gone by then.
  auto failed = [&](std::string why) {
    zip_discard(za);
    std::error_code rec;
    fs::remove(tmp, rec);
    return export_refusal(std::move(why));
  };
  // Buffers handed to the archive live until it is closed.
  std::deque<std::string> held;
  ZipExportSummary summary{pid, to.string(), 0, 0, 0};
  std::vector<std::string> blob_list;
  for (const auto& rel : files) {
    const fs::path p = folder / rel;
    zip_source_t* src = nullptr;
    std::uint64_t size = 0;
    if (rel.ends_with(".ptr.json")) {
      // The archive keeps a pointer to these bytes, not a copy. A deque does not move its strings
      // as it grows at the end, so the pointer holds through later additions.
      std::string& bytes = held.emplace_back();
      if (auto why = read_whole(p, bytes)) return failed("read " + rel + ": " + *why);
      if (auto h = pointed_blob(bytes); h && std::find(blob_list.begin(), blob_list.end(), *h) == blob_list.end())
        blob_list.push_back(*h);
      size = bytes.size();
      src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    } else {
      // One look at the file: readable now, and its size (a link is never
      // followed).
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0 || ::access(p.c_str(), R_OK) != 0)
        return failed("read " + rel + ": " + std::strerror(errno));
      size = static_cast<std::uint64_t>(st.st_size);
      src = file_source(za, p, size);
    }
    if (auto why = add_entry(za, pid + "/" + rel, src)) return failed(*why);
    ++summary.files;
    summary.bytes += size;
  }
  ExportManifest manifest;
  manifest.project = pid;
  for (const auto& h : blob_list) {
    const fs::path b = store::layout::blob_path(root, h);
    std::error_code bec;
    const std::uint64_t size = fs::file_size(b, bec);
    // A blob that is missing or cannot be opened does not stop the export; the manifest names it
    // instead.
    if (bec || open_failure(b)) {
      manifest.blobs_not_on_this_machine.push_back(h);
      continue;
    }
    if (auto why = add_entry(za, pid + "/.rez-blobs/" + h.substr(0, 2) + "/" + h, file_source(za, b, size)))
      return failed(*why);
    ++summary.blobs;
    summary.bytes += size;
  }
  manifest.exported_at = time::now_rfc3339();
  manifest.files = summary.files;
  manifest.blobs = summary.blobs;
  std::string& text = held.emplace_back(json::write_pretty(json::to_value(manifest)));
  if (auto why = add_entry(za, pid + "/.rez-export.json", zip_source_buffer(za, text.data(), text.size(), 0)))
    return failed(*why);
  // Closing does the work: the file sources are opened, read and compressed here, so a file that
  // has become unreadable since the loop is reported at this point. On failure `za` stays open,
  // and `failed` discards it.
  if (zip_close(za) < 0) {
    std::string why = zip_text(za);
    return failed(std::move(why));
  }
  // Never over a file that appeared meanwhile.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved before the removal, which may change errno.
    const int why = errno;
    std::error_code rec;
    fs::remove(tmp, rec);
    if (why == EEXIST) return export_refusal(std::string(to_text) + " already exists; choose another file");
    return export_refusal("move the zip into place: " + std::string(std::strerror(why)));
  }
  return summary;
}

}  // namespace rez::project_zip
