/*
 * Replaces the bodies of a corpus's pending documents with the text of their stored files. The
 * bytes come from a lent reader when one is set, otherwise from the local disk store under the
 * projects root. The reader sits in one process-wide slot guarded by a mutex. A file that cannot
 * be used leaves its document as it was and adds to a single summary line, so one bad file does
 * not stop the rest.
 */
#include "panels/search/file_bodies.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/filesys/regular_file.hpp"
#include "base/text/text.hpp"

namespace rez::project_search {

namespace fs = std::filesystem;

namespace {

struct ReaderSlot {
  std::mutex mu;
  FileReader reader;
};

ReaderSlot& reader_slot() {
  static ReaderSlot s;
  return s;
}

// One path segment: not empty, no slash or NUL, not "." or "..".
bool one_segment(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

}  // namespace

bool textual_mime(std::string_view mime) {
  return mime.starts_with("text/") || mime == "application/json" || mime == "application/xml" ||
         mime == "application/javascript" || mime.ends_with("+json") || mime.ends_with("+xml");
}

void set_file_reader(FileReader reader) {
  std::lock_guard lock(reader_slot().mu);
  reader_slot().reader = std::move(reader);
}

Result<std::string> read_local_file(const fs::path& root, std::string_view project, std::string_view file_id,
                                    std::size_t most) {
  const std::string key = "projects/" + std::string(project) + "/" + std::string(file_id);
  // Checked before any path is built from the two names, since a slash or ".." in either could
  // lead out of the project's folder.
  if (!one_segment(project) || !one_segment(file_id)) return fail("'" + key + "' is not a stored file's key");
  std::error_code ec;
  const fs::path store = root / ".files";
  if (!fs::is_directory(store, ec)) return fail("file storage is not configured");
  // No link below the projects root: the store's folders are checked
  // here, the file itself by its open.
  const fs::path folder = store / "projects" / std::string(project);
  // is_directory above follows links, so .files itself is checked here too.
  for (const fs::path& f : {store, store / "projects", folder})
    if (fs::is_symlink(f, ec)) return fail("could not read the file: " + std::string(std::strerror(ELOOP)));
  auto file = filesys::RegularFile::open(folder / std::string(file_id), true);
  if (!file) {
    if (file.error() == ENOENT) return fail("read " + key + ": No such file or directory");
    return fail("could not read the file: " + std::string(std::strerror(file.error())));
  }
  // Asks for one byte more than the cap so the caller can tell "exactly full" from "too large"
  // without reading the whole file: with a cap of 3, "inside" comes back as "insi".
  auto bytes = file->read_at(0, static_cast<std::uint64_t>(most) + 1);
  if (!bytes) return fail("could not read the file: " + std::string(std::strerror(bytes.error())));
  return std::move(*bytes);
}

void fill_file_bodies(const fs::path& root, std::string_view project, SearchCorpus& corpus) {
  if (corpus.pending.empty()) return;
  FileReader reader;
  {
    std::lock_guard lock(reader_slot().mu);
    // Copied out under the lock, so slow reads run without holding it and a concurrent
    // set_file_reader cannot change the reader halfway through.
    reader = reader_slot().reader;
  }
  std::size_t failed = 0;
  std::string last;
  for (const auto& p : corpus.pending) {
    if (p.doc >= corpus.documents.size()) continue;
    auto bytes = reader ? reader(project, p.file_id, kBodyCap) : read_local_file(root, project, p.file_id, kBodyCap);
    if (!bytes) {
      ++failed;
      last = bytes.error().message;
    } else if (bytes->size() > kBodyCap) {
      ++failed;
      last = "larger than the " + std::to_string(kBodyCap / 1024) + "KB cap";
    } else if (!text::valid_utf8(*bytes)) {
      ++failed;
      last = "not valid UTF-8";
    } else {
      corpus.documents[p.doc].body = std::move(*bytes);
    }
  }
  if (failed)
    corpus.skipped.push_back("files: " + std::to_string(failed) + " text bodies not indexed (" + last +
                             ") — names and paths still are");
}

}  // namespace rez::project_search
