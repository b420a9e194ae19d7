/*
 * Serves a sync target from a plain folder: bare git repositories under repos/, an event log, and
 * a marker file that shows the folder is present. prepare lays the folder out and open reads its
 * marker; both hand back a FolderTarget. Calls for repositories, events and notifiers look for the
 * marker first, so an unplugged drive is answered as offline. announce appends one JSON line per
 * move to events.jsonl, and a notifier polls that file from a byte offset, which is also the
 * cursor a client can resume from.
 */
#include "sync/folder/folder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/filesys/replace.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "store/digest/digest.hpp"
#include "store/text/names.hpp"
#include "sync/records/records.hpp"

namespace rez::sync::folder {

using git::GitFailureKind;

const json::Record<Marker>& Marker::json_record() {
  static const auto r = json::record<Marker>("Marker", json::field("rezTarget", &Marker::rezTarget),
                                             json::field("id", &Marker::id),
                                             json::field("createdAt", &Marker::createdAt));
  return r;
}

namespace {

// The size in bytes, 1 MiB, above which announce moves the log aside.
constexpr std::uint64_t kRotateAbove = 1'048'576;

std::unexpected<SyncError> offline_folder(std::string m) { return std::unexpected(SyncError::failed(std::move(m), GitFailureKind::Offline)); }
std::unexpected<SyncError> local_folder(std::string m) { return std::unexpected(SyncError::failed(std::move(m), GitFailureKind::Local)); }
std::unexpected<SyncError> from_git(const git::GitError& e) { return std::unexpected(SyncError::from(e)); }

std::string err_text_folder(int e) { return std::error_code(e, std::generic_category()).message(); }

// The error_code form does not throw, so a path that cannot be examined counts as no file.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Gives nothing only when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> read_whole(const fs::path& p, std::string* error = nullptr) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    if (error) *error = err_text_folder(errno);
    return std::nullopt;
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would index outside digits. The byte 0x4f gives "4"
  // from its high half, then "f".
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Eight random bytes, two digits each, make the 16 characters.
std::string random_hex16() {
  std::array<std::uint8_t, 8> b{};
  store::digest::random_bytes(b);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string sha256_hex(std::string_view bytes) { return store::digest::sha256_hex(bytes); }

bool process_running(std::uint32_t pid) {
  // To kill, pid 0 means the caller's own process group, and a number too large for pid_t could
  // turn negative and address a group as well.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 sends nothing and only tests that the process exists. EPERM means it does exist but
  // belongs to someone else.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

TargetResult<void> write_atomic(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  // Replaces the last extension, so x.json is staged beside itself as x.tmp- and 16 random digits;
  // two writers of one path do not share a staging file.
  tmp.replace_extension("tmp-" + random_hex16());
  filesys::StageOptions o;
  o.exact_mode = false;
  if (auto r = filesys::replace(tmp, path, bytes, o); !r) return local_folder(err_text_folder(r.error().error));
  return {};
}

TargetResult<FolderTarget> open(const fs::path& location, const std::string& name, const std::string& holder) {
  const fs::path marker = location / kMarkerName;
  std::string why;
  auto text = read_whole(marker, &why);
  if (!text) {
    std::error_code ec;
    // A folder without a marker and a folder that is not there need different advice, so they get
    // different sentences.
    if (fs::is_directory(location, ec))
      return offline_folder(location.string() + " is not a REZ sync folder yet, or the drive it was on is not the one plugged in (no " +
                     std::string(kMarkerName) + " in it)");
    return offline_folder("the folder " + location.string() + " is not there: is the drive plugged in? (" + why + ")");
  }
  auto m = json::read<Marker>(*text);
  if (!m) return local_folder(marker.string() + " is damaged: " + m.error().text());
  // Any marker number below 2 is accepted; from 2 on the folder is refused before a target exists
  // that could write to it.
  if (m->rezTarget >= 2)
    return local_folder(location.string() + " was made by a newer REZ (sync folder version " + std::to_string(m->rezTarget) + ")");
  return FolderTarget(location, m->id, name, holder);
}

// Can be called again: a folder that has a marker is only opened and keeps its id. make governs
// just the creation of location itself; the subfolders are made either way.
TargetResult<FolderTarget> prepare(const fs::path& location, const std::string& name, const std::string& holder,
                                   bool make) {
  if (is_file(location / kMarkerName)) return open(location, name, holder);
  std::error_code ec;
  if (!fs::is_directory(location, ec)) {
    if (!make)
      return offline_folder("the folder " + location.string() +
                     " is not there: is the drive plugged in? (make the folder first, or ask REZ to make it)");
    fs::create_directories(location, ec);
    if (ec) return local_folder("could not make " + location.string() + ": " + ec.message());
  }
  for (const char* sub : {"repos", "blobs", "locks"}) {
    fs::create_directories(location / sub, ec);
    if (ec) return local_folder("could not make " + (location / sub).string() + ": " + ec.message());
  }
  // The id takes the first 10 of the 16 random digits, which is 40 bits.
  Marker m{1, "fld_" + random_hex16().substr(0, 10), time::now_rfc3339_ms()};
  std::string bytes = json::write_pretty(json::to_value(m)) + "\n";
  // The marker comes last. If an earlier step fails, the folder stays unmarked, and the next
  // prepare goes through the steps again, accepting subfolders that already exist.
  if (auto w = write_atomic(location / kMarkerName, bytes); !w)
    return local_folder("could not write the marker in " + location.string() + ": " + w.error().message);
  // Reading the marker back takes the id from the disk, through the same checks that every later
  // open makes.
  return open(location, name, holder);
}

TargetDescription FolderTarget::describe() const {
  return {"folder", marker_id_, name_, root_.string(), 1, {true, true, false, true, true, false}};
}

// Tests the marker and not just the folder, because an empty mount point can remain after a drive
// is unplugged.
TargetResult<void> FolderTarget::check_present() const {
  if (is_file(root_ / kMarkerName)) return {};
  return offline_folder("the folder " + root_.string() + " is not there or is not the sync folder it was: is the drive plugged in?");
}

TargetResult<fs::path> FolderTarget::repo_path(const std::string& project, bool workspace) const {
  // The flag overrides project. The reserved kWorkspace name skips the slug check; any other name
  // must pass it before it becomes part of a path.
  const std::string name = workspace ? std::string(kWorkspace) : project;
  if (name != kWorkspace && !store::is_valid_slug(name)) return local_folder(name + " is not a project id");
  return root_ / "repos" / (name + ".git");
}

namespace {

// What `git init --bare` (of any version) and ensure_repo write into a
// repository's configuration, as git lists the names.
constexpr std::string_view kWrittenConfig[] = {
    "core.repositoryformatversion", "core.filemode", "core.bare", "core.ignorecase", "core.precomposeunicode",
    "core.symlinks", "core.logallrefupdates", "extensions.objectformat", "extensions.refstorage",
    "receive.denynonfastforwards", "receive.denydeletes", "receive.fsckobjects"};

// A repository of the folder is data that anyone who can write to the folder
// can change: refused when its hooks folder holds anything git could run
// (git's own "*.sample" files never run) or its configuration holds a
// setting the sync did not write.
TargetResult<void> check_untouched_folder(const std::string& name, const fs::path& repo) {
  auto refused = [&](const std::string& what) {
    return local_folder("the sync target " + name + " is not used: " + what + " in " + repo.string() +
                        ", which the sync never writes; a sync folder holds only data, so someone with access to the "
                        "folder may have planted it. Remove it if you do not know it, then sync again");
  };
  std::error_code ec;
  // A missing hooks folder sets ec and skips the loop. That is the normal state of a repository
  // ensure_repo made, since its template is empty.
  for (fs::directory_iterator it(repo / "hooks", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.ends_with(".sample")) continue;
    struct stat st{};
    // lstat judges a link as itself, so a link is refused wherever it points, and so is a folder.
    // A regular file passes only without any execute bit.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) != 0)
      return refused("there is a program hooks/" + file);
  }
  // --file limits the listing to this repository's own settings, leaving out the person's global
  // ones. Git prints these names in lowercase, which is why kWrittenConfig is lowercase. Includes
  // are not followed with --file, so an include setting is listed under its own name and refused.
  auto listed = git::exec_checked(git::GitCall(repo), {"config", "--file", (repo / "config").string(), "--name-only", "--list"});
  if (!listed) return from_git(listed.error());
  std::istringstream in(git::stdout_text(*listed));
  for (std::string key; std::getline(in, key);) {
    if (key.empty()) continue;
    if (std::find(std::begin(kWrittenConfig), std::end(kWrittenConfig), key) == std::end(kWrittenConfig))
      return refused("the setting " + key + " is in the configuration");
  }
  return {};
}

}  // namespace

TargetResult<void> FolderTarget::check_repo(const fs::path& repo) const { return check_untouched_folder(name_, repo); }

// The answer does not depend on the project or the time limit: the same two commands serve every
// repository in the folder.
TargetResult<GitEnv> FolderTarget::git_transport(const std::string&, bool, std::chrono::seconds) {
  if (auto p = check_present(); !p) return std::unexpected(p.error());
  GitEnv env;
  // The folder's repositories are reached through git's local transport:
  // its receive-pack and upload-pack run there, with the engine's settings
  // and never a hook or setting of the folder's.
  env.receive_pack = git::guarded_pack_command(
      "receive-pack", {{"receive.denyNonFastForwards", "true"}, {"receive.denyDeletes", "true"}, {"receive.fsckObjects", "true"}});
  env.upload_pack = git::guarded_pack_command("upload-pack");
  return env;
}

TargetResult<std::string> FolderTarget::ensure_repo(const std::string& project, bool workspace) {
  if (auto p = check_present(); !p) return std::unexpected(p.error());
  auto repo = repo_path(project, workspace);
  if (!repo) return std::unexpected(repo.error());
  // The HEAD file is the sign that a repository exists, here and in repo_location, head and
  // list_projects. Creation and the settings below happen only while it is absent.
  if (!is_file(*repo / "HEAD")) {
    const fs::path repos = root_ / "repos";
    std::error_code ec;
    fs::create_directories(repos, ec);
    if (ec) return local_folder("could not make " + repos.string() + ": " + ec.message());
    // No template: nothing in hooks/ from the start.
    if (auto r = git::exec_checked(git::GitCall(repos), {"init", "-q", "--bare", "--template=", "--initial-branch=main",
                                                         repo->filename().string()});
        !r)
      return from_git(r.error());
    // These make git refuse rewritten history and deleted refs, and check incoming objects. A key
    // added here must also go into kWrittenConfig in lowercase, or check_repo will refuse the
    // repository just made.
    for (const char* key : {"receive.denyNonFastForwards", "receive.denyDeletes", "receive.fsckObjects"})
      if (auto r = git::exec_checked(git::GitCall(*repo), {"config", key, "true"}); !r) return from_git(r.error());
  }
  // Runs for old and new repositories alike, before the caller gets a path to hand to git.
  if (auto c = check_repo(*repo); !c) return std::unexpected(c.error());
  return repo->string();
}

// Unlike ensure_repo, this creates nothing: a repository that does not exist yet is an empty
// answer, not an error.
TargetResult<std::optional<std::string>> FolderTarget::repo_location(const std::string& project, bool workspace) {
  if (auto p = check_present(); !p) return std::unexpected(p.error());
  auto repo = repo_path(project, workspace);
  if (!repo) return std::unexpected(repo.error());
  if (!is_file(*repo / "HEAD")) return std::optional<std::string>();
  if (auto c = check_repo(*repo); !c) return std::unexpected(c.error());
  return std::optional<std::string>(repo->string());
}


namespace {

// The 40-digit form of a SHA-1 id, in lowercase as git writes it.
bool is_object_id(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// main's commit read from the repository's own ref files: the loose ref,
// else its line in packed-refs. Nothing when neither says (the branch has
// no commit yet); git is asked when the files hold anything else.
std::optional<std::optional<std::string>> main_from_files(const fs::path& repo) {
  // The outer optional is empty when the files cannot tell and git must be asked; the inner one is
  // empty when main has no commit. The loose ref goes first because git leaves the old line in
  // packed-refs when a branch moves.
  if (auto loose = read_whole(repo / "refs" / "heads" / "main")) {
    std::string_view v = text::trim_ascii(*loose);
    if (is_object_id(v)) return std::optional<std::string>(std::string(v));
    // For example a symbolic ref, whose text is no id; head then lets git resolve it.
    return std::nullopt;
  }
  auto packed = read_whole(repo / "packed-refs");
  if (!packed) return std::optional<std::optional<std::string>>(std::optional<std::string>());
  std::istringstream in(*packed);
  for (std::string line; std::getline(in, line);) {
    // 40 digits and the 16 characters of " refs/heads/main" make 56, so nothing can stand between
    // them. Comment lines and the ^ lines of peeled tags do not match.
    if (line.ends_with(" refs/heads/main") && is_object_id(std::string_view(line).substr(0, 40)) && line.size() == 56)
      return std::optional<std::string>(line.substr(0, 40));
  }
  return std::optional<std::optional<std::string>>(std::optional<std::string>());
}

}  // namespace

TargetResult<std::optional<std::string>> FolderTarget::head(const std::string& project, bool workspace) {
  if (auto p = check_present(); !p) return std::unexpected(p.error());
  auto repo = repo_path(project, workspace);
  if (!repo) return std::unexpected(repo.error());
  if (!is_file(*repo / "HEAD")) return std::optional<std::string>();
  // A turn with nothing to do asks this first: the ref files answer without a git process.
  if (auto known = main_from_files(*repo)) return *known;
  // ^{commit} asks for the commit itself. With -q and --verify a missing branch is just a non-zero
  // exit code, read below as no commit.
  auto r = git::exec(git::GitCall(*repo), {"rev-parse", "-q", "--verify", "refs/heads/main^{commit}"});
  if (!r) return from_git(r.error());
  if (r->code != 0) return std::optional<std::string>();
  std::string line = git::first_line(*r);
  if (line.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(line));
}

TargetResult<std::vector<std::string>> FolderTarget::list_projects() {
  if (auto p = check_present(); !p) return std::unexpected(p.error());
  const fs::path repos = root_ / "repos";
  std::error_code ec;
  fs::directory_iterator it(repos, ec);
  if (ec) return offline_folder("could not read " + repos.string() + ": " + ec.message());
  std::vector<std::string> ids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // A folder without HEAD is not a repository yet, for instance one whose creation was cut
    // short.
    if (!text::valid_utf8(name) || !name.ends_with(".git") || !is_file(it->path() / "HEAD")) continue;
    const std::string id = name.substr(0, name.size() - 4);
    // Cutting the 4 characters of ".git" turns notes.git into notes. The workspace repository lies
    // in the same folder but is no project.
    if (id != kWorkspace && store::is_valid_slug(id)) ids.push_back(id);
  }
  // The order of a directory listing is unspecified; sorting makes the answer stable.
  std::sort(ids.begin(), ids.end());
  return ids;
}

TargetResult<void> FolderTarget::announce(const MovedEvent& ev) {
  if (auto p = check_present(); !p) return std::unexpected(p.error());
  const fs::path log = root_ / "events.jsonl";
  std::error_code ec;
  const auto size = fs::file_size(log, ec);
  // Replaces an earlier events.old, and the open below starts a new log. A notifier sees the
  // smaller size and goes back to offset 0. With no log yet, ec is set and nothing is moved.
  if (!ec && size > kRotateAbove) fs::rename(log, root_ / "events.old", ec);  // a failed rotation is let be
  records::FileEvent e{"moved", ev.project, ev.is_workspace ? "workspace" : "data", "main", ev.sha, ev.by,
                       time::now_rfc3339_ms()};
  const std::string line = json::to_json(e) + "\n";
  // O_APPEND places each write at the current end, so machines or processes sharing the log do not
  // write over each other's lines.
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return offline_folder("could not write " + log.string() + ": " + err_text_folder(errno));
  const ssize_t n = ::write(fd, line.data(), line.size());  // one write: the line arrives whole
  // Kept because close may change errno.
  const int e2 = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size()))
    return offline_folder("could not write " + log.string() + ": " + (n < 0 ? err_text_folder(e2) : std::string("short write")));
  return {};
}

// ---- the notifier ----

namespace {

// Takes one leading plus, so "+12" is 12. from_chars must use up the whole text: "12x", "-1", an
// empty text, a lone plus and a number beyond 64 bits all give nothing.
std::optional<std::uint64_t> parse_position(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Follows the log by polling its size. The offset moves only past complete lines, and each Moved
// change carries the offset to resume from after it.
class FolderNotifier : public TargetNotifier {
 public:
  FolderNotifier(fs::path root, std::uint64_t position) : root_(std::move(root)), log_(root_ / "events.jsonl"), pos_(position) {}

  TargetResult<std::vector<TargetChange>> wait(std::chrono::milliseconds limit) override {
    std::vector<TargetChange> out;
    // The first wait reports the starting cursor. As out is then not empty, it returns after one
    // look without sleeping, with any moves already logged behind the cursor.
    if (!started_) {
      started_ = true;
      out.push_back({TargetChange::Kind::Cursor, std::to_string(pos_), "", "", "", "", "", time::now_rfc3339_ms()});
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Looked for in every round, so a drive unplugged during the wait ends it with an offline
      // error.
      if (!is_file(root_ / kMarkerName)) return offline_folder("the folder " + root_.string() + " is not there");
      std::error_code ec;
      std::uint64_t size = fs::file_size(log_, ec);
      // No log means nothing has been announced yet, not a failure.
      if (ec) size = 0;
      // A log shorter than the offset was started anew, so it is read from its beginning.
      if (size < pos_) pos_ = 0;
      if (size != pos_) {
        auto r = read_from(size, out);
        if (!r) return std::unexpected(r.error());
      }
      if (!out.empty()) return out;
      const auto now = std::chrono::steady_clock::now();
      // Running out of time gives an empty list, not an error. The test follows the look at the
      // log, so a limit of 0 still checks once.
      if (now >= deadline) return out;
      // Sleeps 250 ms at most, and less when the deadline is nearer.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(250)));
    }
  }

  std::string position() const override { return std::to_string(pos_); }

 private:
  TargetResult<void> read_from(std::uint64_t size, std::vector<TargetChange>& out) {
    std::ifstream in(log_, std::ios::binary);
    if (!in) return offline_folder("could not read " + log_.string() + ": " + err_text_folder(errno));
    in.seekg(static_cast<std::streamoff>(pos_));
    // Reads just up to the size seen by wait; bytes appended since are left for the next round.
    std::string bytes(size - pos_, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!in) return offline_folder("could not read " + log_.string() + ": " + err_text_folder(errno));
    std::size_t start = 0;
    for (std::size_t nl; (nl = bytes.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string_view line(bytes.data() + start, nl - start);
      // nl counts from pos_, so pos_ must not change inside this loop. With pos_ at 100 and the
      // newline at index 49, the next line starts at 150.
      const std::uint64_t after = pos_ + nl + 1;
      if (text::trim_ascii(line).empty()) continue;
      auto e = json::read<records::FileEvent>(line);
      // Unreadable lines and other kinds of event are passed over, and the offset still moves
      // beyond them, so one bad line does not block those after it.
      if (!e || e->t != "moved") continue;
      out.push_back({TargetChange::Kind::Moved, std::to_string(after), e->project, e->repo, e->ref, e->sha, e->by, e->at});
    }
    pos_ += start;  // an unfinished last line waits for its newline
    return {};
  }

  fs::path root_, log_;
  // Offset in bytes into events.jsonl, just after the last complete line read.
  std::uint64_t pos_;
  bool started_ = false;
};

}  // namespace

TargetResult<std::unique_ptr<TargetNotifier>> FolderTarget::open_notifier(const std::optional<std::string>& position) {
  if (auto p = check_present(); !p) return std::unexpected(p.error());
  std::uint64_t at = 0;
  if (position) {
    auto v = parse_position(*position);
    if (!v) return local_folder(*position + " is not a position in this target's events");
    at = *v;
  } else {
    // Without a position the notifier starts at the log's present end and reports only later
    // moves; position "0" replays the whole current log.
    std::error_code ec;
    at = fs::file_size(root_ / "events.jsonl", ec);
    if (ec) at = 0;
  }
  return std::unique_ptr<TargetNotifier>(std::make_unique<FolderNotifier>(root_, at));
}

}  // namespace rez::sync::folder

REZ_JSON_RECORD(rez::sync::folder::Marker);
