/*
 * Does the file work on Worker folders through std::filesystem and, for copying bytes, plain
 * system calls. The walks recurse folder by folder and ask symlink_status about each entry, so a
 * link met on the way is seen as a link and not as its target. The listings and the size check
 * pass over what they cannot read, while copy_tree and remove_tree stop at the first failure and
 * hand it back as a Status. A process-wide set behind a mutex holds the claimed folder names. The
 * path checks at the end compare components and touch the disk only in confine_to.
 */
#include "providers/worker_folders/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <optional>
#include <system_error>

namespace rez::cloudflare {

namespace fs = std::filesystem;

namespace {

// The checks in list_into use >, so a list ends at 501 entries, and a size of 501 tells that there
// are more than 500 files.
constexpr std::size_t kMostListed = 500;

std::mutex& claims_mutex() {
  static std::mutex m;
  return m;
}
// Read and changed only with claims_mutex held. The set lives in this process, so a claim says
// nothing to another process.
std::set<std::string>& claimed_folders() {
  static std::set<std::string> s;
  return s;
}

// The whole name must match, case included: "dist" is skipped, "Dist" and "dist2" are not. Callers
// ask only about folders, so a plain file named dist stays in.
bool skipped_name(const fs::path& name, const std::vector<std::string>& skips) {
  const std::string n = name.string();
  return std::find(skips.begin(), skips.end(), n) != skips.end();
}

// `budget` counts folder levels, the start included. With 4, the start has 4, a 3, a/b 2 and a/b/c
// 1, so files in a/b/c are listed, while a/b/c/d arrives with 0 and returns at once. A folder that
// cannot be opened adds nothing. `out` is shared by the whole recursion, so the cap covers the
// total.
void list_into(const fs::path& start, const fs::path& folder, int budget, std::vector<std::string>& out) {
  if (budget <= 0 || out.size() > kMostListed) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    if (out.size() > kMostListed) return;
    std::error_code kind;
    const auto st = entry.symlink_status(kind);
    if (kind || fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      if (!skipped_name(entry.path().filename(), copy_skips())) list_into(start, entry.path(), budget - 1, out);
      continue;
    }
    out.push_back(entry.path().lexically_relative(start).generic_string());
  }
}

// One file's bytes into `to` (created or truncated, the source's mode),
// in the kernel where it can; the system's text on failure.
std::optional<std::string> copy_one_file(const fs::path& from, const fs::path& to) {
  // Reads errno at the moment of the call, so the failure paths take the text before ::close,
  // which may overwrite errno.
  auto sys = [] { return std::error_code(errno, std::generic_category()).message(); };
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sys();
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    auto e = sys();
    ::close(in);
    return e;
  }
  // The mode counts only when open creates the file, and the process umask still filters it; a
  // file that already exists keeps its own mode.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    auto e = sys();
    ::close(in);
    return e;
  }
  std::optional<std::string> failed;
  bool kernel = true;
  for (;;) {
    // The null offsets make the kernel advance both descriptors' own positions. One call may copy
    // less than asked, so the loop runs until a call returns 0, the end of the source.
    ssize_t n = kernel ? ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0) : -1;
    // These errors mean the kernel cannot copy between this pair of files. The positions stand
    // after the last byte copied, so read and write carry on from there without starting over.
    if (n < 0 && kernel && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      kernel = false;
      continue;
    }
    if (!kernel) {
      char buf[1 << 16];
      n = ::read(in, buf, sizeof buf);
      // A write may take fewer bytes than offered; `done` moves on until the whole block is out.
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          n = -1;
          break;
        }
        done += w;
      }
    }
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = sys();
      break;
    }
  }
  ::close(in);
  // Some file systems report a failed write only at close, so its result counts too, unless an
  // earlier failure already has its text. A destination cut short by a failure is left in place.
  if (::close(out) != 0 && !failed) failed = sys();
  return failed;
}

// `total` runs through the whole recursion, and false travels straight up once it passes `limit`,
// so a huge tree is not walked to its end. Reaching the limit exactly is still true. Folders and
// files that cannot be read add nothing.
bool add_sizes(const fs::path& folder, std::uint64_t limit, std::uint64_t& total) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return true;
  for (const auto& entry : it) {
    std::error_code kind;
    const auto st = entry.symlink_status(kind);
    if (kind || fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      if (skipped_name(entry.path().filename(), copy_skips())) continue;
      if (!add_sizes(entry.path(), limit, total)) return false;
      continue;
    }
    std::error_code size_ec;
    const auto size = entry.file_size(size_ec);
    if (size_ec) continue;
    total += size;
    if (total > limit) return false;
  }
  return true;
}

}  // namespace

// The claim is by normalised text: "/w/x/../a/" becomes "/w/a/" and then "/w/a", the same claim as
// "/w/a". Nothing is looked up on disk, so two names that meet through a link are two claims.
FolderClaim::FolderClaim(fs::path folder) {
  folder = folder.lexically_normal();
  if (!folder.empty() && folder.filename().empty()) folder = folder.parent_path();  // a trailing separator
  folder_ = folder.string();
  if (folder_.empty()) return;
  std::lock_guard lock(claims_mutex());
  // insert reports false when the name is already there. held_ then stays false, and the
  // destructor leaves the other claim's entry alone.
  held_ = claimed_folders().insert(folder_).second;
}

FolderClaim::~FolderClaim() {
  if (!held_) return;
  std::lock_guard lock(claims_mutex());
  claimed_folders().erase(folder_);
}

const std::vector<std::string>& copy_skips() {
  static const std::vector<std::string> skips{"node_modules", ".git", ".wrangler", "dist"};
  return skips;
}

Status copy_tree(const fs::path& source, const fs::path& destination, const std::vector<std::string>& skips) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return fail("read " + source.string() + ": " + ec.message());
  // Stepped by hand because increment(ec) reports an error where a range-for would throw. A failed
  // step turns the iterator into the end, so the loop just stops and the check of `ec` after it is
  // what catches the failure.
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    const fs::directory_entry& entry = *it;
    std::error_code kind;
    const auto st = entry.symlink_status(kind);
    if (kind) return fail(kind.message());
    if (fs::is_symlink(st)) continue;
    const fs::path to = destination / entry.path().filename();
    if (fs::is_directory(st)) {
      if (skipped_name(entry.path().filename(), skips)) continue;
      std::error_code made;
      // Succeeds when the folder is already there, which lets a copy merge into an existing tree.
      // A new folder gets default permissions, not the source's.
      fs::create_directories(to, made);
      if (made) return fail(made.message());
      if (auto below = copy_tree(entry.path(), to, skips); !below) return below;
      continue;
    }
    if (auto failed = copy_one_file(entry.path(), to)) return fail(std::move(*failed));
  }
  if (ec) return fail(ec.message());
  return {};
}

std::vector<std::string> list_files(const fs::path& folder) {
  std::vector<std::string> out;
  list_into(folder, folder, 4, out);
  std::sort(out.begin(), out.end());
  return out;
}

void list_worker_files(const fs::path& base, const fs::path& folder, int depth, std::vector<std::string>& out) {
  constexpr std::size_t kMostEntries = 200;
  if (out.size() >= kMostEntries) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // Sorted before anything is appended, so a listing cut at 200 keeps the first names in byte
  // order and not whatever the directory gave first.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& entry : entries) {
    if (out.size() > kMostEntries - 1) return;
    std::error_code kind;
    const auto st = entry.symlink_status(kind);
    if (kind || fs::is_symlink(st)) continue;
    const fs::path rel = entry.path().lexically_relative(base);
    // An entry outside `base` is shown by its own path: with base /r/w and folder /r/x, the
    // relative form ../x/f gives way to /r/x/f.
    std::string text = rel.empty() || rel.begin()->string() == ".." ? entry.path().string() : rel.string();
    std::replace(text.begin(), text.end(), '\\', '/');
    if (!fs::is_directory(st)) {
      out.push_back(std::move(text));
      continue;
    }
    if (skipped_name(entry.path().filename(), copy_skips())) continue;
    out.push_back(text + "/");
    // The nested call gets 1 whatever `depth` was, so 2 and 5 give the same listing: the entries
    // and, one level down, those of each folder.
    if (depth > 1) list_worker_files(base, entry.path(), 1, out);
  }
}

bool folder_within_limit(const fs::path& folder, std::uint64_t limit) {
  std::uint64_t total = 0;
  return add_sizes(folder, limit, total);
}

Status remove_tree(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("read " + folder.string() + ": " + ec.message());
  // The entries are gathered before the first removal, because whether a directory iterator
  // notices entries removed during its walk is unspecified.
  std::vector<fs::directory_entry> entries;
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    entries.push_back(*it);
  }
  if (ec) return fail(ec.message());
  for (const auto& entry : entries) {
    std::error_code kind;
    // symlink_status keeps a link to a folder out of the is_directory branch. With status, the
    // recursion would enter the link's target and empty it.
    const auto st = entry.symlink_status(kind);
    if (kind) return fail(kind.message());
    std::error_code gone;
    if (fs::is_directory(st)) {
      if (auto emptied = remove_tree(entry.path()); !emptied) return emptied;
      fs::remove(entry.path(), gone);  // an empty folder; a link is never a folder here
    } else {
      fs::remove(entry.path(), gone);  // a file, or a link as a name
    }
    if (gone) return fail(gone.message());
  }
  return {};
}

void discard_folder(const fs::path& folder) {
  (void)remove_tree(folder);
  std::error_code ec;
  // remove deletes a folder only when it is empty, so one that remove_tree could not finish stays
  // with what is left in it.
  fs::remove(folder, ec);
}

// Compared as written, component by component: /a/b is below /a, /ab is not. Links and ".." are
// not resolved here, which is why confine_to passes canonical paths. A base of "/a/" ends in an
// empty component, which is passed over so that it equals "/a".
bool at_or_below(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

Status refuse_nested_folders(const fs::path& source, const fs::path& destination) {
  // Both directions are asked, and equal paths count as nested. A destination below its source
  // would have the copy walk into its own output.
  if (at_or_below(destination, source) || at_or_below(source, destination))
    return fail(source.string() + " and the destination " + destination.string() +
                " would nest inside one another \u2014 choose a source folder that neither contains nor sits "
                "inside the new function's directory");
  return {};
}

Result<fs::path> confine_to(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return fail("could not resolve the project root: " + ec.message());
  const fs::path candidate = path.is_absolute() ? path : root / path;
  // Resolving comes before comparing, so a link inside the root that leads outside is judged by
  // where it ends. canonical needs the path to exist, so a missing one fails here.
  const fs::path real = fs::canonical(candidate, ec);
  if (ec) return fail("could not resolve " + candidate.string() + ": " + ec.message());
  if (!at_or_below(real, base)) return fail(candidate.string() + " is outside the project repository");
  return real;
}

}  // namespace rez::cloudflare
