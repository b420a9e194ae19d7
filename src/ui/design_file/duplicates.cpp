// Other files of a project that claim to be its design file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <optional>
#include <set>
#include <utility>

#include "base/text/text.hpp"
#include "ui/design_file/design_file.hpp"

namespace rez::design_file {

namespace {

// Walks the code folder breadth first and collects the .mdx files whose front matter declares a
// design file. The queue holds relative paths, and each folder is opened again from the root
// descriptor, part by part, so no link is followed below the root and few descriptors are open at
// once. Each candidate's head is read through its folder's descriptor and judged by
// `head_says_design`. What cannot be opened or listed is skipped, and the limits on depth, entries
// and bytes bound the work.
constexpr std::size_t kMaxDepth = 6;
// Counts entries over the whole walk, including links and folders that are not entered.
constexpr std::size_t kMaxEntries = 4000;
// A `kind:` line that starts beyond this many bytes is not seen.
constexpr std::size_t kHeadBytes = 4096;

constexpr std::array<std::string_view, 12> kNeverEntered = {
    ".git", "node_modules", "target", "dist", "build", ".next", ".venv", "vendor", ".rez", ".worktrees", ".cache", "coverage",
};

// A file descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source is left with -1, so just one of the two objects closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Hands the descriptor over: it is no longer closed here.
  int release() { return std::exchange(fd_, -1); }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// The folder `rel` below the open code folder, opened one component at a
// time and never through a link.
Fd open_folder(int root, const std::vector<std::string>& rel) {
  // Works on a copy, so closing the steps on the way down never closes the caller's root. An empty
  // `rel` gives the root itself.
  Fd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (const std::string& part : rel) {
    if (!at.ok()) return at;
    // The child is opened before the assignment closes its parent, which `openat` still needs.
    at = Fd(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return at;
}

struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The folder's entries sorted by name; none when it cannot be listed.
std::optional<std::vector<Entry>> list(Fd folder) {
  // If this fails, `folder` still owns the descriptor and closes it on return.
  DIR* dir = ::fdopendir(folder.get());
  if (!dir) return std::nullopt;
  (void)folder.release();  // the stream closes it
  std::vector<Entry> out;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    out.push_back({std::string(name), e->d_type});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// The entry's type without following a link.
unsigned char type_of(int folder, const Entry& e) {
  // Some file systems do not report a type in the listing; just those entries cost an extra
  // lookup.
  if (e.type != DT_UNKNOWN) return e.type;
  struct stat st {};
  if (::fstatat(folder, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  return DT_UNKNOWN;
}

// The first 4096 bytes of a regular file, opened without following a link.
std::string head_of(int folder, const std::string& name) {
  // Without O_NONBLOCK, opening a named pipe could wait for a writer. The check on the open
  // descriptor then turns away whatever is not a regular file.
  Fd f(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.ok()) return {};
  struct stat st {};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string buf(kHeadBytes, '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until the buffer is full, the file
  // ends or an error comes; what was read by then is kept.
  while (got < buf.size()) {
    const ssize_t n = ::read(f.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  return buf;
}

// Removes quotes from each end on its own, without asking that they match.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool head_says_design(std::string_view raw) {
  // The head may be cut in the middle of a character, so bad bytes are replaced rather than
  // refused. A byte order mark would otherwise hide the opening "---".
  std::string head = text::lossy_utf8(raw);
  if (head.starts_with("\xEF\xBB\xBF")) head.erase(0, 3);
  std::string_view rest(head);
  bool first = true;
  while (true) {
    const std::size_t nl = rest.find('\n');
    // Nothing is left after the last newline. An empty file goes on to the first-line test and
    // fails there.
    if (nl == std::string_view::npos && rest.empty() && !first) return false;
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_end(line);
    if (first) {
      if (line != "---") return false;
      first = false;
    } else if (line == "---" || line == "...") {
      return false;
    } else if (text::char_count(line) >= 5 && line.starts_with("kind:")) {
      // For `kind: "design" # main` the value is cut to ` "design"`, trimmed, and stripped to
      // `design`. The first `kind:` line decides, whatever follows it.
      std::string_view value = line.substr(5);
      value = value.substr(0, value.find(" #"));
      return strip_quotes(text::trim(value)) == "design";
    }
    if (nl == std::string_view::npos) return false;
    rest.remove_prefix(nl + 1);
  }
}

std::vector<std::string> find_duplicates(const std::filesystem::path& code_folder) {
  std::set<std::string> found;
  // The code folder itself may be a link, as this open does not forbid it; the opens below it do.
  Fd root(::open(code_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return {};
  struct Queued {
    std::vector<std::string> rel;  // components below the code folder
    std::size_t depth = 0;
  };
  std::deque<Queued> queue{{{}, 0}};
  std::size_t examined = 0;
  while (!queue.empty()) {
    Queued here = std::move(queue.front());
    queue.pop_front();
    Fd folder = open_folder(root.get(), here.rel);
    if (!folder.ok()) continue;
    // A second descriptor for the lookups: the listing's stream takes the first.
    Fd lookups(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    auto entries = list(std::move(folder));
    if (!entries || !lookups.ok()) continue;
    for (const Entry& e : *entries) {
      // Tested before counting, so the 4001st entry ends the walk and what was found so far is
      // returned.
      if (examined == kMaxEntries) return {found.begin(), found.end()};
      ++examined;
      const unsigned char type = type_of(lookups.get(), e);
      if (type == DT_LNK) continue;
      if (type == DT_DIR) {
        const bool skipped = std::find(kNeverEntered.begin(), kNeverEntered.end(), e.name) != kNeverEntered.end();
        // The root has depth 0, so files in a/b/c/d/e/f are still looked at, and those in
        // a/b/c/d/e/f/g are not.
        if (here.depth < kMaxDepth && !skipped) {
          Queued next{here.rel, here.depth + 1};
          next.rel.push_back(e.name);
          queue.push_back(std::move(next));
        }
        continue;
      }
      // The ending matches in either case, so "D.MDX" counts. Entries of unknown type get this far
      // too, and `head_of` sorts them out.
      if (!text::ends_with_ci_ascii(e.name, ".mdx")) continue;
      std::string candidate;
      for (const std::string& part : here.rel) candidate += part + "/";
      candidate += e.name;
      std::replace(candidate.begin(), candidate.end(), '\\', '/');
      // The project's own design file is not a duplicate of itself.
      if (candidate == kDesignPath) continue;
      if (head_says_design(head_of(lookups.get(), e.name))) found.insert(std::move(candidate));
    }
  }
  return {found.begin(), found.end()};
}

}  // namespace rez::design_file
