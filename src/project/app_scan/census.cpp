/*
 * Counts what a scan of source folders would cover, using names and file metadata and never
 * opening a file. census_sources checks each source, then hands its start folders to walk_source,
 * whose callback sorts every regular file into secret-like, ignored, large or counted. walk_folder
 * does the walking for both public entry points, recursing on open descriptors and sharing one
 * path buffer. The callback's WalkStep steers it, and a stop unwinds every level.
 */
#include "project/app_scan/census.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "base/text/text.hpp"

namespace rez::app_scan {

namespace {

// A file of exactly this many bytes is still counted; one byte more makes it large.
constexpr std::uint64_t kLargeCensus = 524'288;
// Compared with the files counted so far, not with the entries met.
constexpr std::uint64_t kMaxFilesCensus = 400'000;
constexpr auto kMaxTimeCensus = std::chrono::seconds(20);

constexpr std::string_view kCode[] = {"ts",  "tsx", "js",    "jsx",   "mjs",    "cjs",   "rs",    "py",  "go",
                                      "java", "kt", "kts",   "rb",    "php",    "c",     "cc",    "cpp", "cxx",
                                      "h",   "hpp", "cs",    "swift", "dart",   "vue",   "svelte", "astro", "scala",
                                      "sh",  "bash", "zsh",  "lua",   "ex",     "exs"};
// Names such as `dockerfile` stand here because a file without an extension is looked up by its
// whole name in lower case.
constexpr std::string_view kOther[] = {"json", "yaml", "yml", "toml", "sql", "graphql", "gql", "proto", "tf",
                                       "md",   "mdx",  "html", "css", "scss", "xml",   "gradle", "dockerfile", "makefile"};
// Matched by exact case, unlike the file lists: `Pods` is left out, but `pods` is entered.
constexpr std::string_view kNeverEntered[] = {
    "node_modules", "target", "dist",   "build", ".git",  "vendor", ".next",   ".nuxt",  ".svelte-kit",
    "__pycache__",  ".venv",  "venv",   ".cache", "coverage", ".turbo", ".gradle", "Pods", ".dart_tool",
    ".idea",        ".vscode", ".ssh",  ".aws",  ".gnupg", ".kube",  ".docker", ".azure", ".password-store"};

template <std::size_t N>
bool in_census(const std::string_view (&list)[N], std::string_view v) {
  for (auto x : list)
    if (x == v) return true;
  return false;
}

}  // namespace

json::Value SourceCensus::to_json() const {
  json::Object langs;
  for (const auto& [k, n] : languages) langs.push_back(k, n);
  json::Object o;
  o.push_back("files", files);
  o.push_back("bytes", bytes);
  o.push_back("codeFiles", code_files);
  o.push_back("codeBytes", code_bytes);
  o.push_back("large", large);
  o.push_back("secretLike", secret_like);
  o.push_back("languages", std::move(langs));
  o.push_back("truncated", truncated);
  o.push_back("missingSources", missing_sources);
  o.push_back("refusedSources", refused_sources);
  return json::Value(std::move(o));
}

// The name is tested in lower case. `.env.local` and `prod.env` match, while `.env.example` is let
// through the first test but still faces the rest, so `.env.secret.example` matches.
bool is_secret_file(std::string_view raw) {
  const std::string n = text::ascii_lower(raw);
  auto ends = [&](std::string_view s) { return n.ends_with(s); };
  if (n.starts_with(".env") && !ends(".example") && !ends(".sample") && !ends(".template")) return true;
  for (std::string_view s : {".env", ".pem", ".key", ".p12", ".pfx", ".kdbx", ".jks", ".keystore", ".p8", ".ppk",
                             ".tfvars", ".tfstate"})
    if (ends(s)) return true;
  for (std::string_view s : {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "service-account"})
    if (n.starts_with(s)) return true;
  if (n.find("secret") != std::string::npos) return true;
  for (std::string_view s : {".npmrc", ".netrc", ".pgpass", ".pypirc", ".htpasswd", "credentials", ".git-credentials",
                             "credentials.json"})
    if (n == s) return true;
  return false;
}

bool never_entered(std::string_view folder_name) { return in_census(kNeverEntered, folder_name); }

bool enters_folder(const fs::directory_entry& e) {
  std::error_code ec;
  // A failed look reads as not a folder, so the answer is then true.
  if (e.is_symlink(ec) || !e.is_directory(ec)) return true;
  return !never_entered(e.path().filename().string());
}

std::optional<std::uint64_t> WalkEntry::size() const {
  // The name ends the walk's path text, so it ends with its NUL.
  struct stat st{};
  // The lookup goes through the folder's descriptor, which the walk closes when it leaves the
  // folder, so size and stamp belong inside the visit.
  if (::fstatat(dir_fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<EntryStamp> WalkEntry::stamp() const {
  struct stat st{};
  if (::fstatat(dir_fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2'000'000'005.
  return EntryStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size),
                    std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                    std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

namespace {

// One open folder: its entries visited, and the folders among them
// entered depth first. `path` holds the folder's path and grows by each
// name in turn. False when the visit stopped the walk.
bool walk_folder(int fd, std::string& path, const std::function<WalkStep(const WalkEntry&)>& visit) {
  // On success the stream owns the descriptor and closedir closes it; on failure it must be closed
  // here. True is returned so that an unreadable folder does not end the whole walk.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return true;
  }
  const std::size_t base = path.size();
  bool going = true;
  while (going) {
    const dirent* d = ::readdir(dir);
    if (!d) break;
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = d->d_type;
    // Some file systems do not report a type with the name, so it is asked for; an entry that
    // cannot be looked at is passed over.
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    const bool folder = type == DT_DIR;
    if (folder && never_entered(name)) continue;
    // Cuts off the previous entry's name: with base 4, `/src/a` becomes `/src` and then `/src/b`.
    // The slash test below keeps a start of `/` from turning into `//b`.
    path.resize(base);
    if (path.empty() || path.back() != '/') path += '/';
    const std::size_t at = path.size();
    path += name;
    WalkEntry e;
    // The views point into `path`, which the next entry or a deeper folder overwrites, so a visit
    // must copy what it wants to keep.
    e.path = path;
    e.name = std::string_view(path).substr(at);
    e.folder = folder;
    e.regular = type == DT_REG;
    e.dir_fd = ::dirfd(dir);
    const WalkStep step = visit(e);
    if (step == WalkStep::stop) {
      going = false;
    } else if (folder && step == WalkStep::go_on) {
      // O_NOFOLLOW keeps the walk from following a link put in the folder's place since it was
      // listed; the open then fails and the folder is left out.
      const int sub = ::openat(::dirfd(dir), d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) going = walk_folder(sub, path, visit);
    }
  }
  ::closedir(dir);
  path.resize(base);
  return going;
}

}  // namespace

void walk_source(const fs::path& from, const std::function<WalkStep(const WalkEntry&)>& visit) {
  const int fd = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::string path = from.native();
  walk_folder(fd, path, visit);
}

void walk_source_at(int folder_fd, std::string path, const std::function<WalkStep(const WalkEntry&)>& visit) {
  if (folder_fd < 0) return;
  walk_folder(folder_fd, path, visit);
}

SourceCensus census_sources(const std::vector<CensusSource>& sources, const FolderGuard& allowed) {
  const auto start = std::chrono::steady_clock::now();
  SourceCensus c;
  // A file can only be met twice when more than one folder is walked.
  std::size_t walks = 0;
  // A source without folders still means one walk, over its root. A single walk follows no links,
  // so the set of seen paths can be skipped.
  for (const auto& s : sources) walks += std::max<std::size_t>(s.folders.size(), 1);
  const bool once = walks <= 1;
  std::unordered_set<std::string> seen;
  for (const auto& s : sources) {
    std::error_code ec;
    if (!s.enabled || !fs::is_directory(s.root, ec)) {
      ++c.missing_sources;
      continue;
    }
    // The guard judges the resolved root, so a link cannot pass under its own name.
    fs::path root = fs::canonical(s.root, ec);
    if (ec) root = s.root;
    if (allowed && !allowed(root)) {
      ++c.refused_sources;
      continue;
    }
    std::vector<fs::path> starts;
    if (s.folders.empty()) starts.push_back(root);
    for (const auto& f : s.folders) starts.push_back(root / f);
    for (const auto& from : starts) {
      walk_source(from, [&](const WalkEntry& e) {
        // Folders get go_on as well, which is what lets the walk enter them.
        if (!e.regular) return WalkStep::go_on;
        // Tested before a file is sorted: once 400,000 are counted, the next regular file of any
        // kind marks the census truncated. The clock covers all sources together.
        if (c.files >= kMaxFilesCensus || std::chrono::steady_clock::now() - start > kMaxTimeCensus) {
          c.truncated = true;
          return WalkStep::stop;
        }
        if (!once && !seen.emplace(e.path).second) return WalkStep::go_on;
        // Comes before the extension lookup, or `secrets.yaml` would be counted as plain yaml.
        if (is_secret_file(e.name)) {
          ++c.secret_like;
          return WalkStep::go_on;
        }
        const auto dot = e.name.rfind('.');
        // A leading dot starts no extension: `.eslintrc.json` gives `json`, but `.sh` is looked up
        // whole and ignored.
        const bool has_ext = dot != std::string_view::npos && dot != 0;
        const std::string key = text::ascii_lower(has_ext ? e.name.substr(dot + 1) : e.name);
        const bool code = in_census(kCode, key);
        if (!code && !in_census(kOther, key)) return WalkStep::go_on;
        // Asked only for files of a listed kind, which spares a system call for the others. A file
        // whose size cannot be had still counts, with 0 bytes.
        const std::uint64_t bytes = e.size().value_or(0);
        if (bytes > kLargeCensus) {
          ++c.large;
          return WalkStep::go_on;
        }
        ++c.files;
        c.bytes += bytes;
        if (code) {
          ++c.code_files;
          c.code_bytes += bytes;
        }
        ++c.languages[key];
        return WalkStep::go_on;
      });
      // The limits hold for the whole census, so the remaining folders and sources are left out
      // and the partial counts returned.
      if (c.truncated) return c;
    }
  }
  return c;
}

}  // namespace rez::app_scan
