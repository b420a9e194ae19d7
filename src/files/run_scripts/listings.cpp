/*
 * Answers questions about a repository's folders from directory listings that are read once and
 * kept. `list` opens a folder relative to the repository's handle, reads its entries with their
 * kinds, sorts them and stores them by relative path; the other queries go through `entries` or
 * look at what is stored. When the kept kinds cannot decide, for a link, an unknown kind or a
 * folder not listed, the queries ask the file system by path. Later changes on disk do not show in
 * a listing already kept.
 */
#include "files/run_scripts/listings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/filesys/filesys.hpp"

namespace rez::run_scripts {

namespace fs = std::filesystem;

namespace {

// O_CLOEXEC keeps these handles from passing into programs started while they are open.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Opens `rel` below the folder `at` with no link anywhere on the way; -1
// with errno ELOOP when there is one.
int open_without_links(int at, const std::string& rel) {
  const int fd = filesys::open_resolving(at, rel, kFolderFlags, RESOLVE_NO_SYMLINKS);
  // Only a missing system call leads to the slower walk; any other failure is the answer, with its
  // errno kept.
  if (fd >= 0 || errno != ENOSYS) return fd;
  // A kernel without openat2: one component after the other, none followed.
  int dir = ::dup(at);
  // Each round opens one component from the folder before it and closes that folder, for "a/b"
  // first a, then b below it. The walk starts from a duplicate so that the caller's `at` stays
  // open.
  for (std::size_t from = 0; dir >= 0;) {
    const std::size_t end = rel.find('/', from);
    const std::string part = rel.substr(from, end == std::string::npos ? end : end - from);
    const int next = ::openat(dir, part.c_str(), kFolderFlags | O_NOFOLLOW);
    // `close` may change errno, and the caller reads it to learn why the open failed.
    const int saved = errno;
    ::close(dir);
    errno = saved;
    dir = next;
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return dir;
}

}  // namespace

// Accepts "." alone or names joined by single slashes. "/a", "a//b", "a/" and "a/../b" are
// refused, so an accepted path cannot climb out by its spelling; links are a matter for `list`.
bool plain_rel(std::string_view rel) {
  if (rel == ".") return true;
  if (rel.empty() || rel.front() == '/') return false;
  for (std::size_t from = 0;;) {
    const std::size_t end = rel.find('/', from);
    const std::string_view part = rel.substr(from, end == std::string_view::npos ? end : end - from);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    from = end + 1;
  }
}

Listings::~Listings() {
  if (root_ >= 0) ::close(root_);
}

int Listings::root() {
  // -2 means not tried yet. A failed open leaves -1, which is not tried again.
  if (root_ == -2) root_ = ::open(repo_.c_str(), kFolderFlags);
  return root_;
}

fs::path Listings::path_of(std::string_view rel) const { return rel == "." ? repo_ : repo_ / rel; }

Listings::Folder* Listings::list(std::string_view rel) {
  // The record is made before anything is read, so a failure is remembered too: a second call
  // gives null without touching the disk.
  auto [it, made] = seen_.try_emplace(std::string(rel));
  Folder& f = it->second;
  if (!made) return f.listed ? &f : nullptr;
  const int top = root();
  if (top < 0) return nullptr;
  // The top folder is duplicated because `fd` is closed after reading, while `root_` has to stay
  // open.
  int fd = rel == "." ? ::dup(top) : open_without_links(top, it->first);
  if (fd < 0 && errno == ELOOP) {
    // Through a link: listed where it leads, and marked so.
    fd = ::openat(top, it->first.c_str(), kFolderFlags);
    f.linked = true;
  }
  if (fd < 0) return nullptr;
  // Read straight from the handle: the entries and their kinds, nothing more.
  alignas(8) char buffer[16384];
  bool read = true;
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      read = false;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
      at += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") f.entries.push_back({std::string(name), e->d_type});
    }
  }
  ::close(fd);
  // A listing cut short by an error is dropped whole, since a missing name would otherwise read as
  // a missing file.
  if (!read) {
    f.entries.clear();
    return nullptr;
  }
  // `entry_in` searches by halves and relies on this order.
  std::sort(f.entries.begin(), f.entries.end());
  f.listed = true;
  return &f;
}

const std::vector<Listed>* Listings::entries(std::string_view rel, bool through_links) {
  if (!plain_rel(rel)) return nullptr;
  Folder* f = list(rel);
  // A folder reached through a link stays hidden unless the caller asks for such folders.
  if (!f || (f->linked && !through_links)) return nullptr;
  return &f->entries;
}

std::vector<std::string> Listings::folders(std::string_view rel) {
  std::vector<std::string> out;
  if (const auto* got = entries(rel)) {
    for (const auto& e : *got) {
      bool folder = e.type == DT_DIR;
      // `stat` follows links, so a link to a folder counts as one and a dangling link does not.
      if (struct stat st; e.type == DT_LNK || e.type == DT_UNKNOWN)
        folder = ::stat((path_of(rel) / e.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      if (folder) out.push_back(e.name);
    }
    return out;
  }
  std::error_code ec;
  // Reached for a path that is not plain, a linked folder or a failed listing. An error ends the
  // loop and keeps the names found so far.
  for (fs::directory_iterator it(path_of(rel), ec), end; !ec && it != end; it.increment(ec))
    if (std::error_code e2; it->is_directory(e2)) out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool Listings::regular_file(std::string_view rel, std::string_view name) {
  if (const auto* got = entries(rel)) {
    const Listed* e = entry_in(*got, name);
    // A name absent from the listing is answered without a further system call.
    if (!e) return false;
    if (e->type == DT_REG) return true;
    if (e->type != DT_LNK && e->type != DT_UNKNOWN) return false;
  }
  struct stat st;
  return ::stat((path_of(rel) / name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads nothing from disk: null means not listed so far or failed. Folders reached through a link
// are included here.
const std::vector<Listed>* Listings::listed(std::string_view rel) const {
  const auto it = seen_.find(std::string(rel));
  return it != seen_.end() && it->second.listed ? &it->second.entries : nullptr;
}

const Listed* Listings::entry_in(const std::vector<Listed>& list, std::string_view name) {
  const auto it = std::lower_bound(list.begin(), list.end(), name, [](const Listed& e, std::string_view n) { return e.name < n; });
  return it != list.end() && it->name == name ? &*it : nullptr;
}

bool Listings::folder(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  if (plain_rel(rel) && rel != ".")
    if (const auto* up = entries(slash == std::string_view::npos ? std::string_view(".") : rel.substr(0, slash))) {
      const Listed* e = entry_in(*up, slash == std::string_view::npos ? rel : rel.substr(slash + 1));
      if (!e) return false;
      if (e->type != DT_LNK && e->type != DT_UNKNOWN) return e->type == DT_DIR;
    }
  std::error_code ec;
  return fs::is_directory(path_of(rel), ec);
}

bool Listings::plain_folder(std::string_view rel, const Listed& e) {
  if (e.type != DT_UNKNOWN) return e.type == DT_DIR;
  struct stat st;
  // `lstat` does not follow, so a link to a folder is no plain folder, unlike in `folders`.
  return ::lstat((path_of(rel) / e.name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace rez::run_scripts
