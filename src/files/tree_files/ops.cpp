/*
 * Carries out file operations under a root for callers that hold only the root and a relative
 * text. An operation turns that text into a path, looks at what stands there and acts; the first
 * step that fails ends it with an FsError, a refusal or a conflict. Reading and writing blobs
 * share one table of types, while rename and copy share the checks of their two sides and finish
 * with the same kernel rename that does not overwrite. Delete, rename and copy look with lstat, so
 * a link is met as a link and refused. The only state that changes between calls is the counter
 * behind temporary names.
 */
#include "files/tree_files/ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/tree_files/trash.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::tree_files {

namespace fs = std::filesystem;

namespace {

// Makes a Refusal of any sentence. An error whose kind must survive goes through op_pass instead:
// rewrapping its message here would turn a Conflict into a Refusal.
std::unexpected<FsError> op_refuse(std::string sentence) {
  return std::unexpected(FsError{FsError::Kind::Refusal, std::move(sentence)});
}
std::unexpected<FsError> op_pass(FsError e) { return std::unexpected(std::move(e)); }
// Copies the text at once, because a later strerror call may overwrite its buffer.
std::string errtext(int err) { return std::strerror(err); }

// Whole milliseconds since 1970: 1 s and 500,000,000 ns give 1500. A time before 1970 would be
// negative and becomes 0.
std::int64_t mtime_ms_of(const struct stat& st) {
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return std::max<std::int64_t>(ms, 0);
}

// The checks every write-side path passes first: relative, not empty (the
// `empty` sentence), no `.git` component (the `git` sentence).
Result<std::string, FsError> checked_text(std::string_view rel, std::string_view empty, std::string_view git) {
  auto checked = check_relative(rel);
  if (!checked) return op_refuse(std::move(checked.error().message));
  if (checked->empty()) return op_refuse(std::string(empty));
  if (has_git_segment(*checked)) return op_refuse(std::string(git));
  // Callers go on with this checked text, not with the `rel` they were given, so that checks,
  // paths and messages speak of the same string.
  return std::move(*checked);
}

// One row per extension. `writable` false means the type can be read as a blob but not written as
// one.
struct Blob {
  std::string_view ext, mime;
  bool writable;
};
// Lookups compare `ext` exactly, so a row must be in lower case. The order of the rows is also the
// order in which refusals list the types.
constexpr Blob kBlobs[] = {
    {"png", "image/png", true},
    {"jpg", "image/jpeg", true},
    {"jpeg", "image/jpeg", true},
    {"gif", "image/gif", true},
    {"svg", "image/svg+xml", true},
    {"webp", "image/webp", true},
    {"bmp", "image/bmp", true},
    {"ico", "image/x-icon", true},
    {"pdf", "application/pdf", true},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", false},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", false},
    {"xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12", false},
};

// The list for a refusal's sentence. It skips the same rows that blob_mime turns down for the same
// `writable`, so the sentence and the decision stay in step.
std::string blob_list(bool writable) {
  std::string out;
  for (const Blob& b : kBlobs) {
    if (writable && !b.writable) continue;
    if (!out.empty()) out += ", ";
    out += b.ext;
  }
  return out;
}

// lstat makes a link whose target is gone count as a taken name too. A failed look counts as free;
// the final rename still refuses a name that is taken.
bool something_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The source of a rename or copy: resolved, there, and not a link.
Result<fs::path, FsError> source_of(const fs::path& root, const std::string& from, std::string_view link_sentence) {
  auto src = resolve_new(root, from);
  // Whatever made the resolve fail, the caller reads only that the source does not exist; the
  // resolver's own sentence is dropped here.
  if (!src) return op_refuse("'" + from + "' does not exist");
  struct stat st {};
  if (::lstat(src->c_str(), &st) != 0) return op_refuse("'" + from + "' does not exist");
  if (S_ISLNK(st.st_mode)) return op_refuse("'" + from + "' " + std::string(link_sentence));
  return std::move(*src);
}

// Both texts must pass check_relative before either is tested for being empty, so a malformed `to`
// is reported ahead of an empty `from`.
Result<std::pair<std::string, std::string>, FsError> both_paths(std::string_view from, std::string_view to) {
  auto f = check_relative(from);
  if (!f) return op_refuse(std::move(f.error().message));
  auto t = check_relative(to);
  if (!t) return op_refuse(std::move(t.error().message));
  if (f->empty() || t->empty()) return op_refuse("both from and to are required");
  if (has_git_segment(*f) || has_git_segment(*t)) return op_refuse("refusing to touch a .git directory");
  return std::pair{std::move(*f), std::move(*t)};
}

// `entries` counts files and folders, the source included; `bytes` adds up file sizes only.
struct Counted {
  std::uint64_t entries = 0, bytes = 0;
};

// Walks the source without writing, so that a link, a .git or a source over the limits is refused
// before the first byte is copied. It uses its own stack instead of recursion, so deep folders do
// not use up the call stack.
Result<Counted, FsError> scan_copy_source(const fs::path& source, const std::string& from) {
  // Names in messages start at the source's own folder name: for source docs2, the entry l inside
  // it is shown as docs2/l.
  const fs::path shown_from = source.parent_path();
  std::vector<fs::path> stack{source};
  Counted c;
  const auto shown = [&](const fs::path& p) { return p.lexically_relative(shown_from).string(); };
  const auto too_many = [&] {
    return op_refuse("'" + from + "' holds more than " + std::to_string(kCopyEntries) + " entries; copy it in the file manager");
  };
  while (!stack.empty()) {
    const fs::path p = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return op_refuse("read " + shown(p) + ": " + errtext(errno));
    if (S_ISLNK(st.st_mode)) return op_refuse("'" + shown(p) + "' is a symbolic link; a copy neither follows nor recreates links");
    if (++c.entries > kCopyEntries) return too_many();
    if (S_ISDIR(st.st_mode)) {
      std::error_code ec;
      fs::directory_iterator it(p, ec), end;
      if (ec) return op_refuse("read " + shown(p) + ": " + ec.message());
      for (; it != end; it.increment(ec)) {
        // Matches the name alone, so a plain file called .git stops the copy as well. The source's
        // own name was already checked by both_paths.
        if (it->path().filename() == ".git") return op_refuse("'" + shown(p) + "' holds a .git folder; copy a repository with git");
        stack.push_back(it->path());
        // Counts what was visited plus what still waits, so a huge folder stops the walk while it
        // is being listed. With the source counted as 1, the 5000th child makes 5001 and is
        // refused; 4999 children fit.
        if (c.entries + stack.size() > kCopyEntries) return too_many();
      }
      if (ec) return op_refuse("read " + shown(p) + ": " + ec.message());
    } else {
      c.bytes += static_cast<std::uint64_t>(st.st_size);
      if (c.bytes > kCopyBytes)
        return op_refuse("'" + from + "' is larger than " + std::to_string(kCopyBytes / 1048576) + " MB; copy it in the file manager");
    }
  }
  return c;
}

// Copies depth first into a target that must not exist yet. It stops at the first error and leaves
// the partial copy standing, so the caller has to remove it.
std::error_code copy_tree(const fs::path& source, const fs::path& target) {
  std::vector<std::pair<fs::path, fs::path>> stack{{source, target}};
  std::vector<std::pair<fs::path, fs::perms>> folders;
  std::error_code ec;
  while (!stack.empty()) {
    auto [from, to] = std::move(stack.back());
    stack.pop_back();
    const fs::file_status st = fs::symlink_status(from, ec);
    if (ec) return ec;
    if (fs::is_regular_file(st)) {
      fs::copy_file(from, to, fs::copy_options::none, ec);
      if (ec) return ec;
    } else if (fs::is_directory(st)) {
      // create_directory gives false without an error when the folder is already there. That is
      // made an error, so a copy does not merge into a folder it did not create.
      if (!fs::create_directory(to, ec) || ec) return ec ? ec : std::make_error_code(std::errc::file_exists);
      for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
        stack.emplace_back(it->path(), to / it->path().filename());
      if (ec) return ec;
      folders.emplace_back(to, st.permissions());
    } else {
      // Neither a file nor a folder: a fifo or socket, which the scan lets through, or a link that
      // appeared after the scan.
      return std::make_error_code(std::errc::not_supported);
    }
  }
  // Modes come last because a read-only folder could not take its children. A parent is recorded
  // before its children, so going backwards sets the children first, while their parent can still
  // be entered.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) fs::permissions(it->first, it->second, ec);
  return {};
}

}  // namespace

std::string scratch_suffix() {
  // Shared by all threads of the process. It keeps two names apart even when the clock gives both
  // the same time; the process id does that between processes running at once.
  static std::atomic<std::uint64_t> counter{0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::to_string(static_cast<std::uint32_t>(::getpid())) + "-" + std::to_string(ns < 0 ? 0 : ns) + "-" +
         std::to_string(counter.fetch_add(1));
}

void remove_path(const fs::path& p) {
  struct stat st {};
  // lstat keeps a link to a folder out of the remove_all branch, so only the link goes. A path
  // that is not there ends here quietly.
  if (::lstat(p.c_str(), &st) != 0) return;
  std::error_code ec;
  // Errors land in `ec` and are dropped: this cleans up after a failure that the caller is already
  // reporting.
  if (S_ISDIR(st.st_mode)) fs::remove_all(p, ec);
  else fs::remove(p, ec);
}

FsError exists_conflict() { return FsError{FsError::Kind::Conflict, R"({"error":"exists"})"}; }
FsError not_found() { return FsError{FsError::Kind::Refusal, R"({"error":"not_found"})"}; }

const json::Record<RepoEntry>& RepoEntry::json_record() {
  // Built once on the first call and kept for the rest of the program, so the returned reference
  // stays valid. The other records below work the same way.
  static const auto r = json::record<RepoEntry>("RepoEntry", json::field("name", &RepoEntry::name),
                                                json::field("kind", &RepoEntry::kind),
                                                json::field("size", &RepoEntry::size).skip_if_empty());
  return r;
}
const json::Record<RepoListing>& RepoListing::json_record() {
  static const auto r = json::record<RepoListing>("RepoListing", json::field("root", &RepoListing::root),
                                                  json::field("entries", &RepoListing::entries));
  return r;
}
const json::Record<RepoStat>& RepoStat::json_record() {
  static const auto r = json::record<RepoStat>("RepoStat", json::field("exists", &RepoStat::exists),
                                               json::field("size", &RepoStat::size),
                                               json::field("mtimeMs", &RepoStat::mtime_ms),
                                               json::field("kind", &RepoStat::kind));
  return r;
}
const json::Record<RepoBlob>& RepoBlob::json_record() {
  static const auto r = json::record<RepoBlob>(
      "RepoBlob", json::field("path", &RepoBlob::path), json::field("mime", &RepoBlob::mime),
      json::field("size", &RepoBlob::size), json::field("base64", &RepoBlob::base64),
      json::field("truncated", &RepoBlob::truncated));
  return r;
}

Result<RepoListing, FsError> list_dir(const fs::path& root, std::string_view rel) {
  auto dir = resolve_existing(root, rel);
  if (!dir) return op_pass(std::move(dir.error()));
  // Used for messages only; the path itself comes from resolve_existing.
  const std::string shown = std::string(text::trim(rel));
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0) return op_refuse("read " + shown + ": " + errtext(errno));
  if (!S_ISDIR(st.st_mode)) return op_refuse("'" + shown + "' is not a directory");
  RepoListing out;
  out.root = root.string();
  DIR* d = ::opendir(dir->c_str());
  if (!d) return op_refuse("read " + shown + ": " + errtext(errno));
  // readdir gives null both at the end and on a failure, and only errno tells the two apart, so it
  // has to start at zero.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == ".git") continue;
    struct stat es {};
    if (::fstatat(::dirfd(d), e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    RepoEntry entry;
    // A name on disk may be any bytes, while the listing goes out as JSON; the result can
    // therefore differ from the real name.
    entry.name = text::lossy_utf8(name);
    if (S_ISDIR(es.st_mode)) {
      entry.kind = "dir";
    } else {
      entry.kind = "file";
      // Folders get no size, and the record then leaves the key out. A link's size is the length
      // of the path it holds.
      entry.size = static_cast<std::uint64_t>(es.st_size);
    }
    out.entries.push_back(std::move(entry));
    errno = 0;
  }
  // Kept before closedir, which may set errno itself.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return op_refuse("read " + shown + ": " + errtext(err));
  // Names compare by byte, so B.txt (0x42) comes before a.txt (0x61). Names that became equal in
  // the UTF-8 conversion keep the order they were read in.
  std::stable_sort(out.entries.begin(), out.entries.end(), [](const RepoEntry& a, const RepoEntry& b) {
    if ((a.kind == "dir") != (b.kind == "dir")) return a.kind == "dir";
    return a.name < b.name;
  });
  return out;
}

Result<RepoStat, FsError> stat_path(const fs::path& root, std::string_view rel) {
  auto t = checked_text(rel, "no file path given", "refusing to touch a .git directory");
  if (!t) return op_pass(std::move(t.error()));
  auto base = canonical_root(root);
  if (!base) return op_pass(std::move(base.error()));
  const fs::path joined = *base / *t;
  const fs::path parent = joined.parent_path();
  // Climbs to the nearest ancestor that exists, since canonical fails on a missing path. For
  // newdir/new.txt without newdir, the probe ends at the root.
  fs::path probe = parent;
  std::error_code ec;
  while (!fs::exists(probe, ec) && probe.has_parent_path() && probe != probe.parent_path()) probe = probe.parent_path();
  const fs::path c = fs::canonical(probe, ec);
  if (ec) return op_refuse("could not resolve '" + probe.string() + "': " + ec.message());
  // Runs before the answer for a missing parent, so a path that leaves the root through a link is
  // refused instead of being reported as not there.
  if (!is_inside(*base, c)) return op_refuse("'" + *t + "' escapes the project root — refusing");
  if (auto git = root_git_dir(*base); git && is_inside(*git, c))
    return op_refuse("refusing to create directories inside a .git directory");
  if (auto g = guard_settings_folder(c); !g) return op_refuse(std::move(g.error().message));
  if (probe != parent) return RepoStat{};  // the parent is not there: neither is the path
  if (auto g = guard_settings_folder(c / joined.filename()); !g) return op_refuse(std::move(g.error().message));
  auto target = resolve_new(root, *t);
  if (!target) return op_pass(std::move(target.error()));
  struct stat st {};
  if (::lstat(target->c_str(), &st) != 0) {
    // Gone, or a component that is no folder: both mean the path does not exist. Other errors,
    // such as a denied search, say nothing about that and are refused.
    if (errno == ENOENT || errno == ENOTDIR) return RepoStat{};
    return op_refuse("stat " + target->string() + ": " + errtext(errno));
  }
  RepoStat out;
  out.exists = true;
  // The link test works because lstat did not follow the link; size and time below are the link's
  // own as well.
  out.kind = S_ISLNK(st.st_mode) ? "symlink" : S_ISDIR(st.st_mode) ? "dir" : "file";
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime_ms = mtime_ms_of(st);
  return out;
}

// Looks only at the last component, after either kind of slash: a.tar.GZ gives gz, and dir.d/file
// gives nothing.
std::string extension_lower(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension, so .png alone has none.
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = name.substr(dot + 1);
  if (!text::valid_utf8(ext)) return {};
  return text::ascii_lower(ext);
}

// Expects `ext` already lowered by extension_lower. The view points into the constant table and
// stays valid. For docx, `writable` false finds the mime and true finds none.
std::optional<std::string_view> blob_mime(std::string_view ext, bool writable) {
  for (const Blob& b : kBlobs)
    if (b.ext == ext && (b.writable || !writable)) return b.mime;
  return std::nullopt;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three: 8 bytes give (8 + 2) / 3 * 4 = 12.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter: a plain char may be signed, and a byte such as 0x89 would then spread ones
    // over its neighbours' bits.
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // One or two bytes are left, padded with zero bits. For "fo", n is 0x666F00, whose groups 25,
    // 38 and 60 give Zm8, and one = fills the fourth place.
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<RepoBlob, FsError> read_blob(const fs::path& root, std::string_view rel, std::optional<std::uint64_t> max) {
  auto checked = check_relative(rel);
  if (!checked) return op_refuse(std::move(checked.error().message));
  if (checked->empty()) return op_refuse("no file path given");
  const auto mime = blob_mime(extension_lower(*checked), false);
  // The type is decided from the name alone, before the disk is touched.
  if (!mime)
    return op_refuse("'" + *checked + "' is not a supported blob type — expected one of: " + blob_list(false));
  auto path = resolve_existing(root, *checked);
  if (!path) return op_pass(std::move(path.error()));
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return op_refuse("read " + path->string() + ": " + errtext(errno));
  if (S_ISDIR(st.st_mode)) return op_refuse("'" + *checked + "' is not a file");
  RepoBlob out;
  out.path = *checked;
  out.mime = std::string(*mime);
  out.size = static_cast<std::uint64_t>(st.st_size);
  // `max` can only lower the ceiling. A `max` of 0 is a real limit, under which a file with
  // content comes back truncated.
  const std::uint64_t cap = max && *max < kBlobCap ? *max : kBlobCap;
  // `size` keeps the file's full size here, so the caller can still tell how large it is.
  if (out.size > cap) {
    out.truncated = true;
    return out;
  }
  auto opened = filesys::RegularFile::open(*path, false);
  if (!opened) return op_refuse("read " + path->string() + ": " + errtext(opened.error()));
  auto bytes = opened->read_at(0, static_cast<std::size_t>(cap));
  if (!bytes) return op_refuse("read " + path->string() + ": " + errtext(bytes.error()));
  // The file may have changed since the stat; taking the length from the bytes read keeps `size`
  // and `base64` in agreement.
  out.size = bytes->size();
  out.base64 = base64_encode(*bytes);
  return out;
}

Result<std::uint64_t, FsError> write_blob(const fs::path& root, std::string_view rel, std::string_view base64) {
  auto checked = check_relative(rel);
  if (!checked) return op_refuse(std::move(checked.error().message));
  if (checked->empty()) return op_refuse("no file path given");
  if (!blob_mime(extension_lower(*checked), true))
    return op_refuse("'" + *checked + "' is not a supported blob type — expected one of: " + blob_list(true));
  // Bounds the work before decoding. 20,000,000 bytes make 6,666,667 started groups of three,
  // times four characters: 26,666,668.
  if (base64.size() > kBlobBase64Cap)
    return op_refuse("that image is too large to decode — the blob write cap is " + std::to_string(kBlobCap / 1000000) + " MB");
  // Drops the head of a data URL. The Base64 alphabet has no comma, so cutting at the last one
  // loses no data.
  if (const std::size_t comma = base64.rfind(','); comma != std::string_view::npos) base64 = base64.substr(comma + 1);
  std::string bytes;
  bytes.reserve(base64.size() / 4 * 3);
  // `acc` collects six bits per character and `bits` says how many are not yet written out. For
  // "Zg==", 25 and 32 make 1632 with 12 bits; shifted right by 4 that is 102, the letter f, and
  // the 4 bits left over are dropped.
  unsigned acc = 0;
  int bits = 0;
  for (char ch : base64) {
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '+') v = 62;
    else if (ch == '/') v = 63;
    else if (ch == '=' || ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t') continue;
    else return op_refuse(std::string("invalid base64 character: ") + ch);
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // `acc` is not cleared: older bits leave at the top, which is well defined for unsigned, and
      // the mask keeps just the current byte.
      bytes.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Still needed after the check on the text, since 26,666,668 characters without padding decode
  // to 20,000,001 bytes.
  if (bytes.size() > kBlobCap)
    return op_refuse("that image is " + std::to_string(bytes.size()) + " bytes — the blob write cap is " +
                  std::to_string(kBlobCap / 1000000) + " MB");
  // The target is resolved only once everything has decoded, so a bad character leaves an existing
  // file as it was.
  auto target = resolve_write_target(root, *checked);
  if (!target) return op_pass(std::move(target.error()));
  if (auto w = project::write_file_mkdirs(target->path, bytes); !w)
    return op_refuse("write " + *checked + ": " + w.error().message);
  return static_cast<std::uint64_t>(bytes.size());
}

Result<void, FsError> delete_file(const fs::path& root, std::string_view rel) {
  auto t = checked_text(rel, "no file path given", "refusing to touch a .git directory");
  if (!t) return op_pass(std::move(t.error()));
  auto target = resolve_new(root, *t);
  if (!target) return op_pass(std::move(target.error()));
  struct stat st {};
  if (::lstat(target->c_str(), &st) != 0) {
    // A missing file gets the fixed not_found text that a caller can match; other failures carry
    // the system's reason.
    if (errno == ENOENT) return op_pass(not_found());
    return op_refuse("delete " + *t + ": " + errtext(errno));
  }
  if (S_ISLNK(st.st_mode)) return op_refuse("'" + *t + "' is a symlink — refusing to delete through it");
  // unlink is not meant for folders; this gives the caller a clear sentence instead of a system
  // error.
  if (S_ISDIR(st.st_mode)) return op_refuse("'" + *t + "' is a directory — refusing to delete it here");
  if (::unlink(target->c_str()) != 0) return op_refuse("delete " + *t + ": " + errtext(errno));
  return {};
}

namespace {

// A rename's or copy's two sides: the checked texts, the source that is no
// link, and a destination where nothing stands yet.
struct MoveSides {
  std::string from, to;
  fs::path src, dst;
};

// Checks in a fixed order: both texts, the source, the destination, then whether its name is
// taken. The first failure is the one reported, so a link as source is refused even when `to` is
// taken.
Result<MoveSides, FsError> move_sides(const fs::path& root, std::string_view from, std::string_view to,
                                      std::string_view link_refusal) {
  auto both = both_paths(from, to);
  if (!both) return op_pass(std::move(both.error()));
  auto [f, t] = std::move(*both);
  auto src = source_of(root, f, link_refusal);
  if (!src) return op_pass(std::move(src.error()));
  auto dst = resolve_new(root, t);
  if (!dst) return op_pass(std::move(dst.error()));
  // An early answer that spares a copy its whole work. The name can still be taken afterwards,
  // which is why both callers rename without replacing.
  if (something_at(*dst)) return op_pass(exists_conflict());
  return MoveSides{std::move(f), std::move(t), std::move(*src), std::move(*dst)};
}

}  // namespace

// A single kernel rename, so the entry stands under the old name or the new one and no content is
// copied. A destination on another file system makes it fail, and that comes back as a refusal.
Result<void, FsError> rename_entry(const fs::path& root, std::string_view from, std::string_view to) {
  auto sides = move_sides(root, from, to, "is a symlink — refusing to rename it");
  if (!sides) return op_pass(std::move(sides.error()));
  const std::string& f = sides->from;
  const std::string& t = sides->to;
  const fs::path* src = &sides->src;
  const fs::path* dst = &sides->dst;
  // RENAME_NOREPLACE: a name taken meanwhile is still the conflict.
  if (::renameat2(AT_FDCWD, src->c_str(), AT_FDCWD, dst->c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return op_pass(exists_conflict());
    return op_refuse("rename " + f + " to " + t + ": " + errtext(errno));
  }
  return {};
}

Result<CopyResult, FsError> copy_entry(const fs::path& root, std::string_view from, std::string_view to) {
  auto sides = move_sides(root, from, to, "is a symlink — refusing to copy it");
  if (!sides) return op_pass(std::move(sides.error()));
  const std::string& f = sides->from;
  const std::string& t = sides->to;
  const fs::path* src = &sides->src;
  const fs::path* dst = &sides->dst;
  std::error_code ec;
  // The temporary copy is made beside the target, so for docs to docs/old it would lie inside
  // docs, and the walk could meet its own output.
  if (fs::is_directory(fs::symlink_status(*src, ec)) && is_inside(*src, *dst))
    return op_refuse("'" + f + "' cannot be copied into itself");
  // Must come before copy_tree, which checks neither the limits nor .git.
  auto counted = scan_copy_source(*src, f);
  if (!counted) return op_pass(std::move(counted.error()));
  // In the target's own folder, because a rename cannot cross file systems.
  const fs::path tmp = dst->parent_path() / (".rez-copy-" + scratch_suffix());
  if (auto e = copy_tree(*src, tmp)) {
    remove_path(tmp);
    return op_refuse("copy " + f + " to " + t + ": " + e.message());
  }
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst->c_str(), RENAME_NOREPLACE) != 0) {
    // Saved first: the removal makes system calls that may overwrite errno.
    const int err = errno;
    remove_path(tmp);
    if (err == EEXIST) return op_pass(exists_conflict());
    return op_refuse("copy " + f + " to " + t + ": " + errtext(err));
  }
  // The numbers are the scan's, taken before the copy began.
  return CopyResult{t, counted->entries, counted->bytes};
}

// Unlike delete_file, this takes folders and links too, since the move keeps what it takes away.
Result<Trashed, FsError> trash_entry(const fs::path& root, std::string_view rel) {
  auto t = checked_text(rel, "no file path given", "refusing to touch a .git directory");
  if (!t) return op_pass(std::move(t.error()));
  auto target = resolve_new(root, *t);
  if (!target) return op_pass(std::move(target.error()));
  struct stat st {};
  if (::lstat(target->c_str(), &st) != 0) {
    if (errno == ENOENT) return op_pass(not_found());
    return op_refuse("trash " + *t + ": " + errtext(errno));
  }
  auto moved = move_to_trash(*target);
  if (!moved) return op_refuse(std::move(moved.error().message));
  // The name the entry had in the tree. The Trash may store it under another one, as a b%.2.ts for
  // a second a b%.ts, and `to` shows that.
  std::string name = text::lossy_utf8(target->filename().string());
  if (name.empty()) name = "item";
  return Trashed{std::move(name), moved->string()};
}

}  // namespace rez::tree_files

REZ_JSON_RECORD(rez::tree_files::RepoEntry);
REZ_JSON_RECORD(rez::tree_files::RepoListing);
REZ_JSON_RECORD(rez::tree_files::RepoStat);
REZ_JSON_RECORD(rez::tree_files::RepoBlob);
