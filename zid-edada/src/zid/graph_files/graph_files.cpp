/*
 * Keeps graph nodes and link entries on disk and loads them back. write_node and append_link
 * finish their size and symbolic link checks before a folder or file is created. A node is
 * replaced whole through a temporary file and a rename, while a link entry goes onto the end of
 * the log, so an interrupted write leaves either a stray temporary file or a cut last line;
 * read_all copes with both. file_stem ties the two directions together: it names the file on
 * writing and verifies the name on reading. The functions hold no state between calls, so what
 * they share is the folder itself.
 */
#include "zid/graph_files/graph_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/filesys/replace.hpp"
#include "base/hash/hash.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "zid/graph_util/graph_util.hpp"

namespace rez::graph_files {

namespace {

std::string graph_files_errno(int e) { return std::strerror(e); }

// write may take fewer bytes than offered, so the view shrinks by what was taken until nothing is
// left. A call interrupted by a signal is repeated. On false, errno still holds the reason, and
// callers must read it before another system call.
bool graph_files_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whole seconds are scaled and the nanosecond part added: 1000 s and 5 ns give 1000000000005. The
// widening to 64 bits comes before the multiplication so that the product is computed in 64 bits.
std::int64_t graph_files_mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The names of a folder's entries, sorted by bytes; an errno on failure.
Result<std::vector<std::string>, int> graph_files_list(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail_with(ec.value());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

fs::path graph_dir(const fs::path& project) { return project / ".rez" / "graph"; }

// A missing nodes folder sets the error code and so counts as empty. Any entry in nodes is enough,
// whatever its name or type.
bool has_files(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_regular_file(dir / "links.jsonl", ec)) return true;
  fs::directory_iterator it(dir / "nodes", ec);
  return !ec && it != fs::directory_iterator();
}

// Lower-case letters, digits, '_' and '-' stay; every other byte becomes '~' and two hex digits,
// so ':' (0x3A) turns into ~3A. As '~' is itself escaped, two ids never share a stem, and since
// '/' and '.' are escaped too, an id cannot name a path outside nodes. Capitals are escaped as
// well, so ids differing only in case stay apart on a file system that ignores case.
Result<std::string> file_stem(std::string_view id) {
  if (auto bad = model::check_node_id(id)) return fail_with(std::move(*bad));
  static const char* hex = "0123456789ABCDEF";
  std::string stem;
  for (unsigned char c : id) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      stem.push_back(static_cast<char>(c));
    } else {
      stem.push_back('~');
      stem.push_back(hex[c >> 4]);
      stem.push_back(hex[c & 15]);
    }
  }
  // The limit applies to the escaped length, where one odd byte counts as three.
  if (stem.size() > kMaxStem)
    return fail("the id is too long for a file name once its odd characters are written out (" +
                     std::to_string(stem.size()) + " > 200)");
  return stem;
}

Result<fs::path> node_path(const fs::path& dir, std::string_view id) {
  auto stem = file_stem(id);
  if (!stem) return fail_with(std::move(stem.error()));
  return dir / "nodes" / (*stem + ".md");
}

// lstat looks at the link itself instead of its target. A path that cannot be examined, such as
// one not created yet, passes, which lets the first write into a new project go ahead.
std::optional<std::string> refuse_symbolic_links(const fs::path& dir) {
  const fs::path parent = dir.has_parent_path() ? dir.parent_path() : dir;
  for (const fs::path& p : {parent, dir, dir / "nodes", dir / "links.jsonl"}) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return p.string() + " is a symbolic link: the graph files are not written or read through one";
  }
  return std::nullopt;
}

std::optional<std::string> create_folder(const fs::path& dir) {
  std::error_code ec = paths::create_service_dirs(dir);
  if (ec) return "create " + dir.string() + ": " + ec.message();
  return std::nullopt;
}

// Readers see either the old content or the new, because the bytes are written and synced under
// another name before the rename puts them in place. This function makes no symbolic link check of
// the folders; write_node does that before calling it.
std::optional<std::string> write_synced(const fs::path& path, std::string_view bytes) {
  if (!path.has_parent_path()) return path.string() + " has no folder";
  const fs::path parent = path.parent_path();
  if (auto bad = create_folder(parent)) return bad;
  const fs::path tmp = graph_util::temp_path(path);
  // O_EXCL makes the open fail if the name is already taken. That failure returns at once, before
  // the unlink below, so a file this call did not create is left alone.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return "write " + tmp.string() + ": " + graph_files_errno(errno);
  std::optional<std::string> failed;
  if (!graph_files_write_all(fd, bytes)) failed = "write " + tmp.string() + ": " + graph_files_errno(errno);
  else if (::fsync(fd) != 0) failed = "sync " + tmp.string() + ": " + graph_files_errno(errno);
  ::close(fd);
  // The rename must come after a successful fsync; otherwise a crash could leave the final name
  // pointing at incomplete data.
  if (!failed && ::rename(tmp.c_str(), path.c_str()) != 0)
    failed = "rename into " + path.string() + ": " + graph_files_errno(errno);
  if (failed) {
    ::unlink(tmp.c_str());
    return failed;
  }
  // The rename changes the folder, not the file's data, so the folder needs a sync of its own.
  filesys::sync_folder(parent);
  return std::nullopt;
}

// The limit is measured on the rendered text, front matter included, and matches the one read_all
// applies, so a node too large to be read back is never written.
std::optional<std::string> write_node(const fs::path& dir, const model::NodeDoc& doc) {
  auto path = node_path(dir, doc.id);
  if (!path) return path.error().message;
  if (auto bad = refuse_symbolic_links(dir)) return bad;
  const std::string text = model::render_node_doc(doc);
  if (text.size() > kMaxNodeFile)
    return "the node is " + std::to_string(text.size()) + " bytes as a file; the limit is 262144";
  return write_synced(*path, text);
}

std::optional<std::string> append_link(const fs::path& dir, const model::LogEntry& entry) {
  const std::string json = model::write_log_entry(entry);
  if (json.size() > kMaxLogLine)
    return "the entry is " + std::to_string(json.size()) + " bytes; one line of links.jsonl is at most 65536";
  if (auto bad = refuse_symbolic_links(dir)) return bad;
  if (auto bad = create_folder(dir)) return bad;
  const fs::path path = dir / "links.jsonl";
  // O_RDWR is needed because the last byte is read back below, and O_APPEND places each write at
  // the current end of the file.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return "open " + path.string() + ": " + graph_files_errno(errno);
  std::optional<std::string> failed;
  struct stat st;
  std::string line;
  if (::fstat(fd, &st) != 0) {
    failed = "stat " + path.string() + ": " + graph_files_errno(errno);
  } else if (st.st_size > 0) {
    // A last byte other than a line feed means an earlier append was cut short. Starting with a
    // line feed closes that fragment, so only the fragment is lost on reading and not the new
    // entry glued to it.
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) != 1) failed = "read " + path.string() + ": " + graph_files_errno(errno);
    else if (last != '\n') line.push_back('\n');
  }
  if (!failed) {
    line.append(json).push_back('\n');
    if (!graph_files_write_all(fd, line)) failed = "append to " + path.string() + ": " + graph_files_errno(errno);
    else if (::fsync(fd) != 0) failed = "sync " + path.string() + ": " + graph_files_errno(errno);
  }
  ::close(fd);
  // Size 0 before the append covers a log just created, whose folder entry must also reach the
  // disk. When fstat failed, st is unset, and the test of failed keeps it from being read.
  if (!failed && st.st_size == 0) filesys::sync_folder(dir);
  return failed;
}

// Trouble with a single node file or log line becomes a warning and reading goes on. An error is
// returned when nodes cannot be listed, or the log cannot be examined, opened or read. A symbolic
// link gives a successful but empty result with the refusal as its warning.
Result<GraphFilesRead> read_all(const fs::path& dir) {
  GraphFilesRead out;
  if (auto bad = refuse_symbolic_links(dir)) {
    out.warnings.push_back(std::move(*bad));
    return out;
  }
  const fs::path nodes = dir / "nodes";
  if (auto names = graph_files_list(nodes)) {
    const auto now = std::chrono::system_clock::now();
    for (const std::string& name : *names) {
      if (name.size() < 4 || !name.ends_with(".tmp")) continue;
      struct stat st;
      const fs::path p = nodes / name;
      if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
      const auto mtime = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(graph_files_mtime_ns(st))));
      // A temporary file at most 60 seconds old may belong to a write still in progress, and
      // removing it would make that writer's rename fail.
      if (now - mtime <= std::chrono::seconds(60)) continue;
      if (::unlink(p.c_str()) == 0) out.warnings.push_back(name + ": a leftover temp file of an interrupted write: removed");
    }
  }
  auto names = graph_files_list(nodes);
  // A missing nodes folder means no nodes yet and falls through to an empty list, so the log is
  // still read.
  if (!names && names.error() != ENOENT) return fail("read " + nodes.string() + ": " + graph_files_errno(names.error()));
  for (const std::string& name : names ? *names : std::vector<std::string>{}) {
    if (name.size() < 3 || !name.ends_with(".md")) continue;
    const fs::path p = nodes / name;
    struct stat st;
    // An entry may vanish between listing and examination; it is passed over without a warning.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) {
      out.warnings.push_back(name + ": not a plain file: skipped");
      continue;
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxNodeFile) {
      out.warnings.push_back(name + ": " + std::to_string(st.st_size) + " bytes, over the 262144 a node file may have: skipped");
      continue;
    }
    std::string text;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    bool read_ok = fd >= 0;
    if (read_ok) {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) read_ok = false;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
      }
    }
    // Saved before close, which may overwrite errno.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (!read_ok) {
      out.warnings.push_back(name + ": cannot read: " + graph_files_errno(err));
      continue;
    }
    if (!text::valid_utf8(text)) {
      out.warnings.push_back(name + ": cannot read: stream did not contain valid UTF-8");
      continue;
    }
    auto doc = model::parse_node_doc(text);
    if (!doc) {
      out.warnings.push_back(name + ": " + doc.error().message + ": skipped");
      continue;
    }
    // The name must be the one node_path would choose for the id. Otherwise a later write_node
    // would create a second file for the same node. As names in a folder are unique, this also
    // means no id appears twice in the result.
    auto stem = file_stem(doc->id);
    if (!stem || *stem + ".md" != name) {
      out.warnings.push_back(name + ": its id '" + doc->id + "' belongs in another file name: skipped");
      continue;
    }
    out.nodes.push_back(std::move(*doc));
  }

  const fs::path log = dir / "links.jsonl";
  struct stat st;
  if (::lstat(log.c_str(), &st) != 0) {
    // No log is the normal state before the first append_link, so the nodes read so far are
    // returned.
    if (errno == ENOENT) return out;
    return fail("read " + log.string() + ": " + graph_files_errno(errno));
  }
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
    out.warnings.push_back("links.jsonl is not a plain file: not read");
    return out;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxLog) {
    out.warnings.push_back("links.jsonl is " + std::to_string(st.st_size) + " bytes, over 134217728: not read");
    return out;
  }
  std::string bytes;
  {
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail("read " + log.string() + ": " + graph_files_errno(errno));
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        return fail("read " + log.string() + ": " + graph_files_errno(err));
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  // Invalid UTF-8 does not reject the whole log, as it does a node file; each line is judged
  // separately by the parser.
  const std::string text = text::lossy_utf8(bytes);
  std::size_t number = 0;
  // Blank lines are counted but not parsed, so the number in a warning matches the line in the
  // file. For "a\nb\n" the pieces are "a", "b" and an empty one at the end; at then becomes 5,
  // past the size of 4, and the loop stops.
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    ++number;
    const std::string_view piece = text::trim(std::string_view(text).substr(at, nl - at));
    at = nl + 1;
    if (piece.empty()) continue;
    auto entry = model::read_log_entry(piece);
    if (!entry) {
      out.warnings.push_back("links.jsonl line " + std::to_string(number) + ": " + entry.error().text() + ": skipped");
      continue;
    }
    out.links.push_back(std::move(*entry));
  }
  return out;
}

// Contents are not read: a change shows through an entry's name, size or modification time. The
// listing is sorted, so the order in which the file system returns entries has no effect.
std::string fingerprint(const fs::path& dir) {
  hash::Hasher h;
  auto examine = [&h](const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      // A missing path still feeds one byte into the hash.
      h.write_u8(0);
      return;
    }
    h.write_u64(static_cast<std::uint64_t>(st.st_size));
    h.write_i64(graph_files_mtime_ns(st));
  };
  examine(dir / "links.jsonl");
  if (auto names = graph_files_list(dir / "nodes")) {
    for (const std::string& name : *names) {
      // The length goes in before the name so that the end of one name cannot be confused with the
      // data after it.
      h.write_usize(name.size());
      h.write_bytes(name);
      examine(dir / "nodes" / name);
    }
  }
  char buf[17];
  return std::string(hash::to_hex16(h.finish(), buf));
}

}  // namespace rez::graph_files
