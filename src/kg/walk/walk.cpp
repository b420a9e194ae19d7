#include "kg/walk/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>

#include "base/filesys/filesys.hpp"
#include "base/parallel/parallel.hpp"
#include "base/text/text.hpp"
#include "kg/walk/ignore.hpp"
#include "store/digest/digest.hpp"

namespace rez::walk {

namespace {

constexpr std::array<std::string_view, 10> kSkippedFolders = {
    "node_modules", "dist", "build", "target", ".git", "vendor", "coverage", ".next", ".turbo", "__pycache__"};

constexpr std::array<std::string_view, 47> kBinaryKinds = {
    "png", "jpg",  "jpeg", "gif",  "ico",  "webp", "bmp", "tiff",  "avif", "pdf",  "zip",    "tar",
    "gz",  "bz2",  "7z",   "rar",  "woff", "woff2", "ttf", "eot",  "otf",  "mp3",  "mp4",    "mov",
    "avi", "wav",  "flac", "ogg",  "webm", "wasm", "so",  "dylib", "dll",  "exe",  "bin",    "class",
    "jar", "o",    "a",    "node", "db",   "sqlite", "sqlite3", "ai", "psd", "sketch", "fig"};

constexpr std::array<std::string_view, 6> kDocKinds = {"md", "mdx", "markdown", "txt", "adoc", "rst"};

template <std::size_t N>
bool walk_in(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

std::string walk_lossy(const fs::path& p) { return text::lossy_utf8(p.native()); }

// Whether the first bytes of the file hold a zero byte; false also when it
// cannot be read (then `ok` is false).
bool walk_binary_probe(const fs::path& p, bool& ok) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  ok = fd >= 0;
  if (!ok) return false;
  char buf[kBinaryProbe];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok && std::memchr(buf, 0, got) != nullptr;
}

// Size cap and binary probe of a regular file of the given size.
bool walk_content_ok(const fs::path& p, std::uint64_t size) {
  if (size > kSizeCap) return false;
  if (size == 0) return true;
  bool ok = false;
  bool binary = walk_binary_probe(p, ok);
  return ok && !binary;
}

FileEntry walk_entry(fs::path rel, std::uint64_t size) {
  const std::string ext = extension_lower(rel);
  return FileEntry{std::move(rel), size, walk_in(kDocKinds, ext), tree::language_for_extension(ext)};
}

// The lower-cased extension of a file's name without its dot, as
// extension_lower gives for the path (the name does not start with a dot).
std::string walk_name_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return text::to_lower(name.substr(dot + 1));
}

// A file the walk's name rules keep; its size and content are looked at
// afterwards, over a few threads.
// The absolute path is kept as plain text: the size and probe pass only
// hands it to the system, and a path object would split it into its
// components for every file.
struct WalkCandidate {
  std::string abs;
  std::string rel;
};

// One folder's entries as the listing gives them: name and type, the type
// looked up without following a link when the listing does not tell it.
struct WalkListed {
  std::string raw, name;  // the name's bytes, and as the walk names it (lossy UTF-8)
  unsigned char type;     // DT_DIR, DT_REG, DT_LNK or another
};

std::vector<WalkListed> walk_list(const fs::path& abs) {
  std::vector<WalkListed> out;
  DIR* d = ::opendir(abs.c_str());
  if (!d) return out;  // unreadable folders are left out
  const int fd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    std::string_view raw(e->d_name);
    if (raw.empty() || raw.front() == '.') continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    std::string name = text::valid_utf8(raw) ? std::string(raw) : text::lossy_utf8(raw);
    if (name.empty() || name.front() == '.') continue;
    out.push_back(WalkListed{std::string(raw), std::move(name), type});
  }
  ::closedir(d);
  // In name order, so that the walk comes out in path order component by
  // component.
  std::stable_sort(out.begin(), out.end(), [](const WalkListed& a, const WalkListed& b) { return a.name < b.name; });
  return out;
}

struct Walker {
  const fs::path& root;
  const kg_scope::GraphScope& scope;
  std::vector<WalkCandidate>& out;

  void dir(const fs::path& abs, const std::string& rel, IgnoreStack& ignores) {
    ignores.enter(abs);
    // A path for the ignore rules only when there are rules to match.
    const bool rules = ignores.has_rules();
    // The folder's path with a separator after it, for its files' paths.
    std::string folder_text = abs.native();
    if (!folder_text.ends_with('/')) folder_text += '/';
    for (auto& entry : walk_list(abs)) {
      // A link is never followed, whatever it points at.
      if (entry.type == DT_LNK) continue;
      const std::string& name = entry.name;
      std::string child_rel = rel.empty() ? name : rel + "/" + name;
      if (entry.type == DT_DIR) {
        if (is_skipped_folder_name(name)) continue;
        if (kg_scope::excludes(scope, child_rel)) continue;
        fs::path child = abs / entry.raw;
        if (rules && ignores.ignored(child, true)) continue;
        dir(child, child_rel, ignores);
        continue;
      }
      if (entry.type != DT_REG) continue;  // sockets, pipes, devices
      if (!kg_scope::allows(scope, child_rel)) continue;
      if (is_generated_name(name) || walk_in(kBinaryKinds, walk_name_extension(name))) continue;
      std::string child = folder_text;
      child += entry.raw;
      if (rules && ignores.ignored(fs::path(child), false)) continue;
      out.push_back(WalkCandidate{std::move(child), std::move(child_rel)});
    }
    ignores.leave();
  }
};

// Path order component by component, each compared as bytes: the same as
// comparing the relative paths' bytes with "/" below every other byte (a
// name holds no "/"), without splitting either into components.
bool walk_path_less(const FileEntry& a, const FileEntry& b) {
  const std::string& x = a.path.native();
  const std::string& y = b.path.native();
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] == y[i]) continue;
    if (x[i] == '/') return true;
    if (y[i] == '/') return false;
    return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]);
  }
  return x.size() < y.size();
}

}  // namespace

bool is_skipped_folder_name(std::string_view name) { return walk_in(kSkippedFolders, name); }

bool is_generated_name(std::string_view name) {
  const std::string n = text::to_lower(name);
  if (n == "package-lock.json" || n == "pnpm-lock.yaml" || n == "yarn.lock") return true;
  const std::size_t chars = text::char_count(n);
  if (chars >= 5 && n.ends_with(".lock")) return true;
  if (chars >= 4 && (n.ends_with(".map") || n.ends_with(".svg"))) return true;
  return n.find(".min.") != std::string::npos;
}

bool in_skipped_folder(const fs::path& path) {
  for (const auto& c : path) {
    if (c == "." || c == ".." || c == c.root_directory() || c.native().empty()) continue;
    if (path.has_root_name() && c == path.root_name()) continue;
    const std::string s = walk_lossy(c);
    if (s == "/") continue;
    if (s.front() == '.' || is_skipped_folder_name(s)) return true;
  }
  return false;
}

std::string extension_lower(const fs::path& path) {
  std::string e = walk_lossy(path.extension());
  if (!e.empty() && e.front() == '.') e.erase(0, 1);
  return text::to_lower(e);
}

std::string parent_or_dot(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return slash == 0 ? "/" : ".";
  return std::string(path.substr(0, slash));
}

std::optional<FileEntry> classify_file(const fs::path& root, const fs::path& relative) {
  if (in_skipped_folder(relative)) return std::nullopt;
  const std::string name = walk_lossy(relative.filename());
  if (name.empty() || is_generated_name(name)) return std::nullopt;
  if (walk_in(kBinaryKinds, extension_lower(relative))) return std::nullopt;
  const fs::path full = root / relative;
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (path_ignored(root, relative)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!walk_content_ok(full, size)) return std::nullopt;
  return walk_entry(relative, size);
}

bool has_doc_extension(const fs::path& relative) { return walk_in(kDocKinds, extension_lower(relative)); }

bool looks_binary(std::string_view bytes) {
  return std::memchr(bytes.data(), 0, std::min(bytes.size(), kBinaryProbe)) != nullptr;
}

std::vector<FileEntry> walk_scoped(const fs::path& root, const kg_scope::GraphScope& scope, Probe probe) {
  std::vector<FileEntry> out;
  std::vector<std::pair<fs::path, std::string>> starts;
  std::error_code ec;
  if (scope.include.empty()) {
    starts.emplace_back(root, "");
  } else {
    for (const auto& inc : scope.include) {
      fs::path p = root / inc;
      if (fs::is_directory(fs::symlink_status(p, ec))) starts.emplace_back(p, inc);
    }
  }
  std::vector<WalkCandidate> candidates;
  for (const auto& [abs, rel] : starts) {
    IgnoreStack ignores(abs);
    Walker{root, scope, candidates}.dir(abs, rel, ignores);
  }
  // The size cap and the binary probe open every file: they run over every
  // core, and the kept files stay in the walk's order.
  std::vector<std::optional<FileEntry>> kept(candidates.size());
  parallel::for_each_index(
      candidates.size(),
      [&](std::size_t i) {
        struct stat st {};
        if (::lstat(candidates[i].abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (probe == Probe::Walk ? !walk_content_ok(fs::path(candidates[i].abs), size) : size > kSizeCap) return;
        kept[i] = walk_entry(fs::path(candidates[i].rel), size);
      },
      parallel::core_threads());
  for (auto& k : kept)
    if (k) out.push_back(std::move(*k));
  // The listing's name order is path order already, but for names the
  // lossy reading made equal.
  if (!std::is_sorted(out.begin(), out.end(), walk_path_less)) std::stable_sort(out.begin(), out.end(), walk_path_less);
  return out;
}

std::vector<FileEntry> walk_files(const fs::path& root) { return walk_scoped(root, kg_scope::GraphScope{}); }

std::vector<FileEntry> WalkMemo::scoped(const fs::path& root, const kg_scope::GraphScope& scope, Probe probe) {
  // One listing per root and scope serves both probes: the walk's own is
  // the caller's list with the binary probe run over it.
  std::vector<FileEntry> files;
  {
    std::lock_guard lock(mu_);
    auto w = std::find_if(walks_.begin(), walks_.end(),
                          [&](const Walk& x) { return x.root == root && x.scope == scope; });
    if (w == walks_.end()) w = walks_.insert(walks_.end(), Walk{root, scope, walk_scoped(root, scope, Probe::Caller)});
    files = w->files;
  }
  if (probe == Probe::Caller) return files;
  std::vector<char> keep(files.size(), 0);
  parallel::for_each_index(files.size(), [&](std::size_t i) {
    keep[i] = walk_content_ok(root / files[i].path, files[i].size) ? 1 : 0;
  });
  std::vector<FileEntry> out;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (keep[i]) out.push_back(std::move(files[i]));
  return out;
}

std::vector<FileEntry> walk_scoped(const fs::path& root, const kg_scope::GraphScope& scope, WalkMemo* memo,
                                   Probe probe) {
  return memo ? memo->scoped(root, scope, probe) : walk_scoped(root, scope, probe);
}

namespace {

// The part of a file's path before its last "/" (all of it with none): two
// files with the same one have the same parent_or_dot.
std::string_view folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

}  // namespace

FolderPlan folder_plan(std::string_view project_id, std::string_view file_id_prefix,
                       const std::vector<std::string>& files) {
  std::map<std::string, std::optional<std::string>> parent_of;  // folder -> its parent (none: the root)
  // Files come folder by folder: one whose folder is the last one's adds
  // nothing, and its link starts as the last one's did.
  std::string_view last_folder;
  bool any = false;
  for (const auto& f : files) {
    const std::string_view folder = folder_of(f);
    if (any && folder == last_folder) continue;
    any = true;
    last_folder = folder;
    for (std::string d = parent_or_dot(f); !parent_of.count(d);) {
      if (d == ".") {
        parent_of.emplace(d, std::nullopt);
        break;
      }
      std::string p = parent_or_dot(d);
      parent_of.emplace(d, p);
      d = std::move(p);
    }
  }
  FolderPlan plan;
  for (const auto& [d, _] : parent_of) plan.folders.push_back(d);
  // Path order component by component, "." first.
  std::stable_sort(plan.folders.begin(), plan.folders.end(), [](const std::string& a, const std::string& b) {
    if (a == "." || b == ".") return a == "." && b != ".";
    fs::path pa(a), pb(b);
    return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
  });
  for (const auto& d : plan.folders) {
    const auto& parent = parent_of[d];
    if (parent) plan.links.push_back({"dir:" + *parent, "dir:" + d, "contains"});
    else plan.links.push_back({"dir:" + d, "project:" + std::string(project_id), "part_of"});
  }
  plan.links.reserve(plan.links.size() + files.size());
  std::string prefix(file_id_prefix);
  prefix += ':';
  std::string from;
  any = false;
  for (const auto& f : files) {
    const std::string_view folder = folder_of(f);
    if (!any || folder != last_folder) {
      from = "dir:" + parent_or_dot(f);
      last_folder = folder;
      any = true;
    }
    std::string to;
    to.reserve(prefix.size() + f.size());
    to.append(prefix).append(f);
    plan.links.push_back({from, std::move(to), "contains"});
  }
  return plan;
}

std::string folder_title(std::string_view folder) {
  if (folder == ".") return ".";
  std::size_t slash = folder.rfind('/');
  std::string_view last = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
  return std::string(last.empty() ? folder : last);
}

std::string file_sha256_hex(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  store::digest::Sha256 h;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) h.update(std::string_view(buf, static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) return {};
  return store::digest::hex(h.finish());
}

std::string sha256_hex_of(std::string_view bytes) {
  store::digest::Sha256 h;
  h.update(bytes);
  return store::digest::hex(h.finish());
}

Status append_synced(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("create " + path.parent_path().string() + ": " + filesys::os_error(ec));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open " + path.string() + ": " + filesys::os_error(errno));
  Status result;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = fail("write " + path.string() + ": " + filesys::os_error(errno));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (result && ::fsync(fd) != 0) result = fail("sync " + path.string() + ": " + filesys::os_error(errno));
  ::close(fd);
  return result;
}

}  // namespace rez::walk
