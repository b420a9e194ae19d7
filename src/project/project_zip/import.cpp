/*
 * Checks a zip by its directory of names, modes and sizes, unpacks it into a staging folder, and
 * moves the finished project into place with one rename that never overwrites. `import_zip` makes
 * the checks that need no unpacking and hands the accepted entries to `unpack_staged`, which
 * measures the bytes as they come, compares blobs with their hashes and writes a new id into the
 * documents. The archive must stay open through both. Up to the rename, a failure while unpacking
 * removes the staging folder; afterwards the blobs join the shared store and readers of the
 * project list are told.
 */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/json_file/json_file.hpp"
#include "base/text/text.hpp"
#include "v2/project_records/ids.hpp"
#include "project/project_zip/project_zip.hpp"
#include "service/bus/bus.hpp"
#include "store/digest/digest.hpp"
#include "store/handle/handle.hpp"
#include "store/text/names.hpp"

namespace rez::project_zip {

namespace {

constexpr zip_int64_t kMostEntries = 60000;
// 4096 MiB, held against the declared sizes first and then against the bytes that really come out.
constexpr std::uint64_t kMostTotal = 4294967296ull;
// 512 MiB for one entry, held only against unpacked bytes.
constexpr std::uint64_t kMostEntry = 536870912ull;

std::unexpected<Error> import_refusal(std::string s) { return std::unexpected(Error{std::move(s)}); }

struct Accepted {
  zip_uint64_t index;
  std::string rest;
};

// The archive, closed (never written) when it goes.
struct OpenZip {
  zip_t* za = nullptr;
  ~OpenZip() {
    if (za) zip_discard(za);
  }
};

// For a failed zip_open, which leaves no archive to ask for its error.
std::string code_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string out = zip_error_strerror(&e);
  zip_error_fini(&e);
  return out;
}

// Creates the file (never through a link, never over one there) and writes
// the entry's bytes into it, hashing them on the way when `hash` is given.
std::optional<std::string> unpack_entry(zip_t* za, zip_uint64_t index, const std::string& rest, const fs::path& file,
                                        std::uint64_t& budget, const std::string& from, store::digest::Sha256* hash,
                                        std::uint64_t& written) {
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (!zf) return std::string(zip_error_strerror(zip_get_error(za)));
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    zip_fclose(zf);
    return "write " + rest + ": " + std::strerror(errno);
  }
  // The smaller of the two limits rules, and the message follows it: with 100 MiB of the budget
  // left the total is named, with 1 GiB left the entry.
  const std::uint64_t limit = std::min(kMostEntry, budget);
  written = 0;
  char buf[65536];
  std::optional<std::string> failure;
  for (;;) {
    const zip_int64_t n = zip_fread(zf, buf, sizeof buf);
    if (n < 0) {
      failure = "unpack " + rest + ": " + zip_file_strerror(zf);
      break;
    }
    if (n == 0) break;
    written += static_cast<std::uint64_t>(n);
    // Tested before the write, so a file on disk never exceeds the limit, whatever size the entry
    // declares.
    if (written > limit) {
      failure = limit == kMostEntry ? "the entry '" + rest + "' unpacks to more than 512 MiB; an import takes no entry "
                                                             "larger than that"
                                    : from + " unpacks to more than 4096 MiB; an import takes at most that";
      break;
    }
    if (hash) hash->update(std::string_view(buf, static_cast<std::size_t>(n)));
    // A write may take fewer bytes than offered, so the rest is offered again. The break in here
    // leaves only this inner loop, hence the test of `failure` after it.
    for (zip_int64_t off = 0; off < n;) {
      const ssize_t w = ::write(fd, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = "write " + rest + ": " + std::strerror(errno);
        break;
      }
      off += w;
    }
    if (failure) break;
  }
  zip_fclose(zf);
  ::close(fd);
  if (!failure) budget -= written;
  return failure;
}

// Writes a temporary file beside `p`, flushes it and renames it over `p`, so the document is
// replaced whole or not at all. A short write counts as a failure.
std::optional<std::string> write_back(const fs::path& p, const json::Value& v, std::string_view name) {
  const std::string text = json::write_pretty(v) + "\n";
  const fs::path tmp = p.string() + ".tmp.import";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return "write " + std::string(name) + ": " + std::strerror(errno);
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), p.c_str()) != 0) return "write " + std::string(name) + ": " + std::strerror(errno);
  return std::nullopt;
}

// Paths that a file system blind to case would treat as one get the same key: Docs/A.md and
// docs/a.md both give docs/a.md. NFC first brings differently composed accents to one form.
std::string clash_key(std::string_view path) { return text::to_lower(text::nfc(path)); }

// What an import unpacks, once every check of the archive has passed.
struct StagedImport {
  // The references point at `import_zip`'s own variables and arguments, so this must not outlive
  // that call.
  const std::string& id;
  const std::string& from;
  const std::string& top;
  std::uint64_t left_out;
  const std::vector<Accepted>& accepted;
  zip_t* za;
  const fs::path& staging;  // made empty; removed on any failure
  const fs::path& root;
  const fs::path& dest;     // <root>/<id>
};

// The accepted entries unpacked below the staging folder (blobs checked
// against their names), the project's documents given the new id, then the
// one rename to the destination and the blobs into the shared store.
Result<ZipImportSummary> unpack_staged(const StagedImport& in) {
  const std::string& id = in.id;
  const std::string& from = in.from;
  const fs::path& staging = in.staging;
  const fs::path& root = in.root;
  const fs::path& dest = in.dest;
  zip_t* za = in.za;
  std::error_code ec;
  const fs::path project_dir = staging / "project";
  // Blobs are kept apart from the project, so the project folder can be moved with one rename
  // while the blobs go elsewhere.
  const fs::path blob_dir = staging / "blobs";
  // Only for use before the project has been moved into place: it removes the staging folder and
  // everything unpacked so far.
  auto failed = [&](std::string why) {
    std::error_code rec;
    fs::remove_all(staging, rec);
    return import_refusal(std::move(why));
  };
  ZipImportSummary summary{id, from, 0, 0, id != in.top ? std::optional<std::string>(in.top) : std::nullopt,
                           in.left_out};
  std::uint64_t budget = kMostTotal;
  std::vector<std::string> kept;
  for (const auto& a : in.accepted) {
    // The manifest describes the export and is not part of the project; the import does not read
    // it.
    if (a.rest == ".rez-export.json") continue;
    if (a.rest.starts_with(".rez-blobs/")) {
      // The last part of the path is the blob's name; the folders before it are ignored, and the
      // blob is stored flat in the staging folder. Requiring 64 lower-case hexadecimal digits
      // leaves no room for a path in it.
      const std::string blob_name = a.rest.substr(a.rest.rfind('/') + 1);
      const bool named = blob_name.size() == 64 && blob_name.find_first_not_of("0123456789abcdef") == std::string::npos;
      if (!named) return failed("the blob '" + blob_name + "' is not the bytes its name says");
      store::digest::Sha256 hash;
      std::uint64_t n = 0;
      if (auto why = unpack_entry(za, a.index, a.rest, blob_dir / blob_name, budget, from, &hash, n)) return failed(*why);
      if (store::digest::hex(hash.finish()) != blob_name)
        return failed("the blob '" + blob_name + "' is not the bytes its name says");
      kept.push_back(blob_name);
      continue;
    }
    const fs::path target = project_dir / a.rest;
    // The slash after the folder's name matters: without it, staging/project2 would pass as lying
    // inside staging/project.
    if (!(target.lexically_normal().string().starts_with(project_dir.string() + "/")))
      return failed("the entry '" + a.rest + "' leaves the folder it is unpacked into");
    std::uint64_t n = 0;
    if (auto why = unpack_entry(za, a.index, a.rest, target, budget, from, nullptr, n)) return failed(*why);
    ++summary.files;
  }
  // The layout and the ids of the project's own documents.
  std::string rez_text, project_text;
  if (auto t = json_file::read_text(project_dir / "rez.json"); t && *t) rez_text = std::move(**t);
  if (auto t = json_file::read_text(project_dir / "project.json"); t && *t) project_text = std::move(**t);
  auto rez = json::parse(rez_text);
  if (!rez) return failed("rez.json does not parse: " + rez.error().text());
  const json::Value* format = rez->find("format");
  std::int64_t f = 0;
  if (!format || !format->is_integer() || !format->get_i64(f) || f != 2)
    return failed("rez.json names a layout this REZ does not know");
  auto doc = json::parse(project_text);
  if (!doc) return failed("project.json does not parse: " + doc.error().text());
  bool doc_changed = false;
  json::Value* meta = doc->is_object() ? doc->as_object().find("meta") : nullptr;
  // `guards` is dropped on every import, renamed or not; the document is rewritten only if that or
  // a new id changed it.
  if (meta && meta->is_object() && meta->as_object().erase("guards")) doc_changed = true;
  // Both documents carry the id: rez.json at its top level and project.json under meta. Without a
  // new id, rez.json stays byte for byte as it was unpacked.
  if (summary.renamed_from) {
    if (rez->is_object()) rez->as_object().set("id", id);
    if (auto why = write_back(project_dir / "rez.json", *rez, "rez.json")) return failed(*why);
    if (meta && meta->is_object()) {
      meta->as_object().set("id", id);
      doc_changed = true;
    }
  }
  if (doc_changed)
    if (auto why = write_back(project_dir / "project.json", *doc, "project.json")) return failed(*why);
  if (::renameat2(AT_FDCWD, project_dir.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) != 0)
    return failed("move the project into place: " + std::string(std::strerror(errno)));
  // The blobs join the shared store; one already there stays as it is.
  for (const auto& h : kept) {
    // The count covers blobs moved here and blobs the store already had.
    const fs::path into = store::layout::blob_path(root, h);
    std::error_code bec;
    fs::create_directories(into.parent_path(), bec);
    const fs::path from_file = blob_dir / h;
    if (::renameat2(AT_FDCWD, from_file.c_str(), AT_FDCWD, into.c_str(), RENAME_NOREPLACE) == 0 || errno == EEXIST)
      ++summary.blobs;
  }
  // Takes away what is left, such as blobs the store already had.
  fs::remove_all(staging, ec);
  // Opened once through the store, so the first reader finds it open (the
  // store watcher sees the new folder appear at the root by itself); a
  // failure here fails nothing.
  (void)store::projects::open_project_at(root, id);
  // The project list changed: readers of it look again.
  bus::advance_projects_generation();
  bus::publish_projects_changed();
  return summary;
}

}  // namespace

const json::Record<ZipImportBody>& ZipImportBody::json_record() {
  static const auto r = json::record<ZipImportBody>("ZipImportBody", json::field("from", &ZipImportBody::from),
                                                    json::field("as", &ZipImportBody::as).defaulted());
  return r;
}

const json::Record<ZipImportSummary>& ZipImportSummary::json_record() {
  static const auto r = json::record<ZipImportSummary>(
      "ZipImportReport", json::field("project", &ZipImportSummary::project),
      json::field("from", &ZipImportSummary::from), json::field("files", &ZipImportSummary::files),
      json::field("blobs", &ZipImportSummary::blobs), json::field("renamedFrom", &ZipImportSummary::renamed_from),
      json::field("leftOut", &ZipImportSummary::left_out));
  return r;
}

Result<ZipImportSummary> import_zip(const fs::path& root, std::string_view from_text,
                                    const std::optional<std::string>& as) {
  const std::string from(from_text);
  // Opened once by hand, so that a missing or unreadable file gets the system's reason and not the
  // message about a bad zip.
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return import_refusal("open " + from + ": " + std::strerror(errno));
  ::close(fd);
  int zerr = 0;
  // Closes the archive on every return below; `unpack_staged` borrows it and must not close it.
  OpenZip zip;
  zip.za = zip_open(from.c_str(), ZIP_RDONLY, &zerr);
  if (!zip.za) return import_refusal(from + " is not a zip file: " + code_text(zerr));
  zip_t* za = zip.za;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count > kMostEntries)
    return import_refusal(from + " holds " + std::to_string(count) + " files; an import takes at most 60000");
  // Only the central directory is read here: names, modes and sizes.
  std::optional<std::string> top;
  std::uint64_t declared = 0, left_out = 0;
  std::vector<Accepted> accepted;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, idx, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return import_refusal("read the zip: " + std::string(zip_error_strerror(zip_get_error(za))));
    const std::string raw = st.name;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // The upper 16 bits are the Unix mode. A link such as 0120777 is 0xA1FF and keeps both bits of
    // 0xA000; a regular file's 0100644 is 0x81A4 and keeps only 0x8000.
    if (zip_file_get_external_attributes(za, idx, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX &&
        ((attributes >> 16) & 0xA000u) == 0xA000u)
      return import_refusal("the entry '" + raw + "' is a link; a project folder holds none");
    std::string name = raw;
    // Done before the checks, so that a\..\b is judged as a/../b.
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.starts_with("/") || name.find("../") != std::string::npos || name.starts_with("..") ||
        name.find(':') != std::string::npos || name.find('\0') != std::string::npos || raw.size() != std::strlen(st.name))
      return import_refusal("the entry '" + raw + "' leaves the folder it is unpacked into");
    // Folder entries are passed over after the name checks. Folders are made as files need them,
    // so an empty one does not come back.
    if (raw.ends_with("/") || raw.ends_with("\\") || name.ends_with("/")) continue;
    // p/docs/a.md gives the top folder p and the rest docs/a.md.
    const std::size_t slash = name.find('/');
    if (slash == std::string::npos) return import_refusal("the entry '" + name + "' is not inside a project folder");
    const std::string this_top = name.substr(0, slash);
    std::string rest = name.substr(slash + 1);
    if (!top) top = this_top;
    if (*top != this_top)
      return import_refusal("the zip holds more than one folder ('" + *top + "' and '" + this_top +
                            "'); a project export is one");
    // Refused outright, whereas the machine-local paths below are dropped and counted. repo is in
    // both lists and is caught here first.
    if (is_never_exported_dir(rest.substr(0, rest.find('/'))))
      return import_refusal("the entry '" + rest +
                            "' is under a folder an export never holds (.git, .local, repo, node_modules); the zip was "
                            "not made by `rez export`");
    // The manifest and the blobs are no project paths and skip these tests; blob names are checked
    // when they are unpacked.
    if (rest != ".rez-export.json" && !rest.starts_with(".rez-blobs/")) {
      if (!store::is_safe_rel_path(rest)) return import_refusal("the entry '" + rest + "' is not a path a project uses");
      if (is_machine_local_path(rest)) {
        ++left_out;
        continue;
      }
    }
    // An undeclared size counts as 0 here; the limits in `unpack_entry` still hold for the real
    // bytes.
    const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    declared = declared > kMostTotal ? declared : declared + size;
    if (declared > kMostTotal)
      return import_refusal(from + " declares more than 4096 MiB unpacked; an import takes at most that");
    accepted.push_back({idx, std::move(rest)});
  }
  if (!top) return import_refusal("the zip is empty");
  std::map<std::string, std::string> keys;
  bool has_rez = false, has_project = false;
  for (const auto& a : accepted) {
    auto [it, fresh] = keys.emplace(clash_key(a.rest), a.rest);
    // Only different spellings are refused, so the same path twice passes here; a repeated project
    // file then fails at the O_EXCL open when it is unpacked.
    if (!fresh && it->second != a.rest)
      return import_refusal("'" + it->second + "' and '" + a.rest +
                            "' are one file on a Windows or macOS file system; the zip cannot be unpacked there as it is");
    has_rez = has_rez || a.rest == "rez.json";
    has_project = has_project || a.rest == "project.json";
  }
  if (!has_rez || !has_project)
    return import_refusal(
        "the zip is not a layout v2 project folder (no rez.json): a layout v1 folder is upgraded where it is (`rez "
        "store upgrade`), not imported");
  // A name given by the caller wins over the zip's top folder; if the two differ, `unpack_staged`
  // writes it into the documents.
  const std::string id = as ? *as : *top;
  if (!store::is_valid_slug(id) || !project::validate_id(id))
    return import_refusal("'" + id + "' is not a project id (lowercase letters, digits, - and _, not workspace, session or rez)");
  const fs::path dest = root / id;
  std::error_code ec;
  // An early answer only; the rename at the end refuses again if the folder has appeared
  // meanwhile.
  if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found)
    return import_refusal("project '" + id + "' already exists in this folder; import under another id (`as`)");

  // Everything below is written inside the staging folder until the one
  // rename that makes the project appear whole.
  const std::string token = store::new_id("x").substr(2);
  // Kept below the root because a rename cannot cross file systems. The token keeps two imports of
  // one id apart.
  const fs::path staging = root / ".rez" / "staging" / (id + "-" + token);
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return import_refusal("create the staging folder: " + ec.message());
  return unpack_staged({id, from, *top, left_out, accepted, za, staging, root, dest});
}

}  // namespace rez::project_zip

REZ_JSON_RECORD(rez::project_zip::ZipImportSummary);
