/*
 * Finds the program's folders and tools, compares path texts, moves and replaces files, creates
 * folders, and reads files whose owner and mode must fit. Folder lookups take an environment
 * variable first and a default below the home folder otherwise; the tools lookup then walks a list
 * of candidates and takes the first that is a folder. Whole-file writes stage a temporary file
 * beside the target and commit it from there. Folder creation runs through make_dirs_from, which
 * decides element by element whether a new folder is private.
 */
#include "base/paths/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/env/env.hpp"
#include "base/text/text.hpp"

namespace rez::paths {

// ---- environment ------------------------------------------------------------

std::optional<std::string> env_raw(const char* name) { return env::raw(name); }

bool env_switched_off(const char* name) { return env::switched_off(name); }

std::optional<std::string> env_text(const char* name) { return env::text(name); }

namespace {

// rel has to be relative: joining an absolute path with operator/ would drop the base.
fs::path join_rel(fs::path base, std::string_view rel) { return base / fs::path(std::string(rel)); }

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Looks at the entry itself and does not follow it, so a link whose target is gone still counts as
// existing.
bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

// ---- home and per-user folders ----------------------------------------------

std::optional<std::string> home_env_from(const EnvLookup& env, bool windows_rules) {
  // An empty USERPROFILE falls through to HOME, while the HOME value is passed on as the lookup
  // gives it.
  if (windows_rules) {
    if (auto up = env("USERPROFILE"); up && !up->empty()) return up;
  }
  return env("HOME");
}

std::optional<std::string> home_env() { return home_env_from(&env_text, kWindows); }

// Without a home this is an empty path, so what a caller joins onto it becomes relative to the
// working folder.
fs::path home_dir() {
  auto h = home_env();
  return h ? fs::path(*h) : fs::path();
}

// The variable's value replaces the whole path and rel is not added to it: XDG_CONFIG_HOME=/x
// gives /x, while unset or empty gives .config below the home folder.
fs::path env_or_home(const char* var, std::string_view rel) {
  if (auto v = env_raw(var); v && !v->empty()) return fs::path(*v);
  return join_rel(home_dir(), rel);
}

fs::path config_home() { return home_dir() / ".config"; }

fs::path xdg_config_home() { return env_or_home("XDG_CONFIG_HOME", ".config"); }

fs::path rez_data_dir() {
  // REZ_DATA_DIR names the final folder, so kAppId is added only to the shared data folder below.
  if (auto d = env_raw("REZ_DATA_DIR"); d && !d->empty()) return fs::path(*d);
  return env_or_home("XDG_DATA_HOME", ".local/share") / kAppId;
}

fs::path rez_config_dir() { return xdg_config_home() / "rez-zevireru"; }

fs::path user_tools_dir() {
  const fs::path base = env_or_home("XDG_DATA_HOME", ".local/share");
  const fs::path under_base = base / "rez-platform" / "tools";
  // The folder below the data home wins only if it exists. The fallback below the home folder is
  // returned unchecked, so callers must test it themselves, as tools_dir does.
  if (is_dir(under_base)) return under_base;
  return home_dir() / ".local" / "share" / "rez-platform" / "tools";
}

// ---- tools --------------------------------------------------------------------

namespace {

std::optional<fs::path> current_exe() {
  std::error_code ec;
  // This link exists on Linux; where it cannot be read, the candidates next to the executable are
  // left out.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace

std::optional<fs::path> tools_dir(const std::optional<fs::path>& anchor) {
  // A value that is not an existing folder is passed over without a report, and the search goes on
  // below.
  if (auto v = env_text("REZ_TOOLS_DIR"); v && is_dir(*v)) return fs::path(*v);

  // The order is the priority: beside the anchor, the user's tools, beside the executable, three
  // levels above it, then the working folder.
  std::vector<fs::path> candidates;
  if (anchor && anchor->has_parent_path()) candidates.push_back(anchor->parent_path() / "tools");
  candidates.push_back(user_tools_dir());
  if (auto exe = current_exe(); exe && exe->has_parent_path()) {
    candidates.push_back(exe->parent_path() / "tools");
    // With the executable at /p/build/x/bin/app this names /p/tools.
    candidates.push_back(exe->parent_path() / "../../../tools");
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) candidates.push_back(cwd / "tools");

  for (const auto& c : candidates) {
    if (!is_dir(c)) continue;
    // Resolves links and the ".." parts of the candidate above; if that fails, the candidate is
    // returned as it was built.
    fs::path canon = fs::canonical(c, ec);
    if (ec) return c;
    if (kWindows) return fs::path(simplify_verbatim(canon.string()));
    return canon;
  }
  return std::nullopt;
}

std::optional<fs::path> tool_path(const char* var, std::string_view rel, const std::optional<fs::path>& anchor) {
  // A variable that names nothing existing is ignored and the tools folder is tried next. Only
  // existence is tested, not whether the file can be run.
  if (auto v = env_text(var); v && !v->empty() && exists_any(*v)) return fs::path(*v);
  if (auto dir = tools_dir(anchor)) {
    fs::path p = join_rel(*dir, rel);
    if (exists_any(p)) return p;
  }
  return std::nullopt;
}

fs::path venv_python(const char* var, std::string_view rel) {
  fs::path base;
  if (auto v = env_text(var))
    base = fs::path(*v);
  else
    base = join_rel(home_dir(), rel);
  // Only builds the path; nothing here checks that the interpreter exists.
  return kWindows ? base / "Scripts" / "python.exe" : base / "bin" / "python";
}

// ---- path texts ----------------------------------------------------------------

std::string strip_verbatim_prefix(std::string_view p) {
  // The UNC form is tested first because it also starts with the shorter prefix. "\\?\UNC\srv\a"
  // becomes "\\srv\a", and "\\?\C:\a" becomes "C:\a".
  if (p.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(p.substr(8));
  if (p.starts_with("\\\\?\\")) return std::string(p.substr(4));
  return std::string(p);
}

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Windows reserves device names with an extension too, so the part is cut at its first dot: "NUL
// .txt" becomes "NUL ", then "nul", and matches.
bool reserved_stem(std::string_view part) {
  std::string_view stem = part.substr(0, part.find('.'));
  stem = text::trim_end(stem);
  const std::string s = text::ascii_lower(stem);
  static constexpr std::string_view names[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (auto n : names)
    if (s == n) return true;
  // Exactly one digit may follow: "com1" is reserved, "com10" is not.
  if (s.size() == 4 && (s.starts_with("com") || s.starts_with("lpt")) && s[3] >= '0' && s[3] <= '9') return true;
  return false;
}

}  // namespace

// Tells whether a path keeps its meaning without the verbatim prefix, under which Windows takes
// names literally. Without it, "/" separates, "." and ".." are resolved, trailing dots and spaces
// are dropped and device names are special, so a path with one of these is refused.
bool is_plain_windows_path(std::string_view p) {
  if (p.size() > 255 || p.find('/') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = p.find('\\', start);
    const bool last = end == std::string_view::npos;
    const std::string_view part = p.substr(start, last ? std::string_view::npos : end - start);
    // An empty part is allowed only at the end: "a\b\" passes and "a\\b" does not. An empty path
    // passes too.
    if (part.empty() && !last) return false;
    if (part == "." || part == "..") return false;
    if (!part.empty() && (part.back() == '.' || part.back() == ' ')) return false;
    if (!part.empty() && reserved_stem(part)) return false;
    if (last) break;
    start = end + 1;
  }
  return true;
}

// Unlike strip_verbatim_prefix, this keeps the prefix when the rest would mean something else
// without it: "\\?\C:\a" becomes "C:\a", but "\\?\C:\nul" stays as it is.
std::string simplify_verbatim(std::string_view p) {
  if (p.size() > 7 && p.starts_with("\\\\?\\UNC\\")) {
    const std::string_view rest = p.substr(8);
    if (is_plain_windows_path(rest)) return "\\\\" + std::string(rest);
    return std::string(p);
  }
  // Seven characters is the shortest drive form, "\\?\C:\", whose empty rest is plain, so it
  // becomes the drive's root.
  if (p.size() >= 7 && p.starts_with("\\\\?\\") && ascii_alpha(p[4]) && p[5] == ':' && p[6] == '\\') {
    if (is_plain_windows_path(p.substr(7))) return std::string(p.substr(4));
  }
  return std::string(p);
}

// Gives a form for comparing, not for opening files. Under Windows rules "c:\Users\\Bob\" becomes
// "C:/users/bob"; otherwise the text is returned unchanged.
std::string normalize(std::string_view path, bool windows_rules) {
  if (!windows_rules) return std::string(path);
  std::string s(path);
  // Both kinds of slash become backslashes first, so that a prefix written "//?/C:/a" is
  // recognised as well.
  for (char& c : s)
    if (c == '/') c = '\\';
  s = strip_verbatim_prefix(s);
  for (char& c : s)
    if (c == '\\') c = '/';
  s = text::lossy_utf8(s);

  std::string out;
  std::string_view rest = s;
  // A leading double slash marks a network path and must survive the collapsing of repeated
  // slashes below.
  if (rest.starts_with("//")) {
    out = "//";
    rest.remove_prefix(2);
  }
  const std::size_t prefix = out.size();
  while (!rest.empty()) {
    const text::Decoded d = text::decode_step(rest);
    const std::string_view ch = rest.substr(0, d.len);
    rest.remove_prefix(d.len);
    if (ch == "/") {
      if (!out.empty() && out.back() == '/' && out.size() > prefix) continue;
      out.push_back('/');
    } else if (d.cp < 0x80) {
      out.push_back(static_cast<char>((d.cp >= 'A' && d.cp <= 'Z') ? d.cp - 'A' + 'a' : d.cp));
    } else {
      out += text::to_lower(ch);  // one character at a time: no context rules
    }
  }
  // Trailing slashes are dropped except where they are the root itself, as in "/", "//" or "c:/".
  auto is_drive_root = [&] { return out.size() == 3 && ascii_alpha(out[0]) && out[1] == ':' && out[2] == '/'; };
  while (out.size() > 1 && out.back() == '/' && !is_drive_root() && out != "//") out.pop_back();
  // A bare drive and its root come out equal: "c:" and "c:\" both end as "C:/".
  if (out.size() == 2 && out[1] == ':') out.push_back('/');
  if (out.size() >= 2 && out[1] == ':' && ascii_alpha(out[0]) && out[0] >= 'a') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Compares texts only: no file is looked at and no link resolved, so two names of one file can
// differ here.
bool same_path(std::string_view a, std::string_view b, bool windows_rules) {
  return normalize(a, windows_rules) == normalize(b, windows_rules);
}

// ---- moving ------------------------------------------------------------------------

std::error_code remove_tree(const fs::path& p) {
  std::error_code ec;
  // The link itself is examined, so a link to a folder is removed as a link and the folder's
  // contents stay. A path that does not exist counts as success.
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};
    return ec;
  }
  if (st.type() == fs::file_type::not_found) return {};
  if (st.type() == fs::file_type::directory) {
    fs::remove_all(p, ec);
  } else {
    fs::remove(p, ec);
  }
  return ec;
}

// Stops at the first error and leaves what it has copied so far; move_path_with clears that away.
std::error_code copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(from, ec);
  if (ec) return ec;
  if (st.type() == fs::file_type::symlink) {
    // A link is moved as a link, not as what it points at.
    fs::copy_symlink(from, to, ec);
    return ec;
  }
  if (st.type() != fs::file_type::directory) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return ec;
  }
  fs::create_directories(to, ec);
  if (ec) return ec;
  fs::directory_iterator it(from, ec), end;
  if (ec) return ec;
  for (; it != end; it.increment(ec)) {
    if (ec) return ec;
    if (auto e = copy_tree(it->path(), to / it->path().filename())) return e;
  }
  // An increment that fails can also end the loop, so its error is looked for again here.
  if (ec) return ec;
  // Set last, since a source folder without write permission would otherwise give a copy that
  // cannot take its own entries.
  fs::permissions(to, st.permissions(), fs::perm_options::replace, ec);
  return ec;
}

namespace {

std::string shown(const fs::path& p) { return p.string(); }

std::error_code system_rename(const fs::path& from, const fs::path& to) {
  if (const int e = filesys::current().rename(from, to)) return std::error_code(e, std::generic_category());
  return {};
}

}  // namespace

MoveOutcome move_path(const fs::path& from, const fs::path& to) { return move_path_with(from, to, &system_rename); }

// Checks the source and the target before touching anything, then renames, and copies only when
// the rename reports a different file system. The rename is passed in, so a caller can supply its
// own and reach the copying branch without a second file system.
MoveOutcome move_path_with(const fs::path& from, const fs::path& to, const RenameFn& rename) {
  using K = MoveOutcome::Kind;
  if (from == to) return {K::Nothing, {}};
  std::error_code ec;
  const fs::file_status src = fs::symlink_status(from, ec);
  if (ec || src.type() == fs::file_type::not_found) return {K::Nothing, {}};

  const fs::file_status dst = fs::symlink_status(to, ec);
  // A link whose target is gone counts as an existing target too.
  if (!ec && dst.type() != fs::file_type::not_found) {
    std::error_code e1, e2;
    // Two spellings of one place, for instance through a linked folder, are no conflict: there is
    // nothing to move.
    const fs::path a = fs::canonical(from, e1), b = fs::canonical(to, e2);
    if (!e1 && !e2 && a == b) return {K::Nothing, {}};
    return {K::TargetExists, {}};
  }

  const fs::path parent = to.parent_path();
  if (!parent.empty() && !is_dir(parent)) {
    fs::create_directories(parent, ec);
    if (ec) return {K::Failed, "create " + shown(parent) + ": " + ec.message()};
  }

  const std::error_code rc = rename(from, to);
  if (!rc) return {K::Moved, {}};

  if (rc == std::errc::cross_device_link) {
    // The source is untouched until the copy is complete, so a failed copy can be undone by
    // removing the partial target, which was absent when checked above.
    if (auto ce = copy_tree(from, to)) {
      (void)remove_tree(to);
      return {K::Failed, "copy " + shown(from) + " to " + shown(to) + ": " + ce.message()};
    }
    // The target is complete by now and is kept; the outcome tells the caller that the source, or
    // part of it, may still be there.
    if (auto re = remove_tree(from)) {
      return {K::CopiedSourceKept,
              "copied " + shown(from) + " to " + shown(to) + ", but could not remove it: " + re.message()};
    }
    return {K::Moved, {}};
  }

  // The source may have gone between the check and the rename; that is reported like a source that
  // was missing from the start.
  if (!exists_any(from)) return {K::Nothing, {}};
  return {K::Failed, "move " + shown(from) + " to " + shown(to) + ": " + rc.message()};
}

// ---- whole-file writes ----------------------------------------------------------------

namespace {

std::string random_hex(std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  // One generator per thread, so no lock is needed. Each digit uses the low four bits of one draw.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s.push_back(digits[gen() & 0xF]);
  return s;
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

Result<void, ReplaceError> replace_via(const fs::path& tmp, const fs::path& path, std::string_view bytes,
                                       unsigned mode) {
  // The same options as write_whole uses for Commit::Flushed, but with a temporary path of the
  // caller's choosing.
  return filesys::replace(tmp, path, bytes, filesys::StageOptions{mode, true, true});
}

// Compares whole components, so "/a/bc" is not within "/a/b", while a path is within itself. Links
// are not resolved; pass both through settled() first where that matters. An empty base contains
// every path.
bool is_within(const fs::path& path, const fs::path& base) {
  const fs::path p = path.lexically_normal(), b = base.lexically_normal();
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
    // A trailing separator reads as an empty last component.
    if (bi->empty() && std::next(bi) == b.end()) break;
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

fs::path settled(const fs::path& folder) {
  if (folder.empty()) return folder;
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  if (ec) abs = folder;
  // Resolves links in the part that exists and only tidies the rest, so a folder not yet created
  // can be settled too. When a step fails, the result of the step before it is used.
  fs::path out = fs::weakly_canonical(abs, ec);
  if (ec) out = abs;
  out = out.lexically_normal();
  // "/a/b/" reads as "/a/b" with an empty last component: drop it.
  if (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
  return out;
}

namespace {
// How the staged file reaches its place. Only Flushed turns on the last stage option; Swapped
// stages the file and then commits it with commit_swapped instead of replace.
enum class Commit { Flushed, Unflushed, Swapped };

Status write_whole(const fs::path& path, std::string_view bytes, unsigned mode, Commit how) {
  fs::path dir = path.parent_path();
  // A bare file name has no parent, so the working folder is named outright.
  if (dir.empty()) dir = ".";
  // Being beside the target keeps the temporary file on the same file system, and the random
  // suffix keeps writers of one path apart. For "notes.txt" it is ".notes.txt.tmp-" and 16 hex
  // digits.
  const fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + random_hex(16));
  const filesys::StageOptions o{mode, true, how == Commit::Flushed};
  Result<void, ReplaceError> r;
  if (how != Commit::Swapped)
    r = filesys::replace(tmp, path, bytes, o);
  else if (auto staged = filesys::stage(tmp, bytes, o); !staged)
    r = std::unexpected(staged.error());
  else
    r = filesys::commit_swapped(tmp, path);
  if (!r) return fail("write " + path.string() + ": " + errno_text(r.error().error));
  return {};
}
}  // namespace

Status write_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  return write_whole(path, bytes, mode, Commit::Flushed);
}

Status write_atomic_unflushed(const fs::path& path, std::string_view bytes, unsigned mode) {
  return write_whole(path, bytes, mode, Commit::Unflushed);
}

Status write_atomic_swapped(const fs::path& path, std::string_view bytes, unsigned mode) {
  return write_whole(path, bytes, mode, Commit::Swapped);
}

namespace {
// private_from: the folders from the path's element with this index on are
// private (0 for all of them; none for none).
std::error_code make_dirs_from(const fs::path& path, std::optional<std::size_t> private_from) {
  // A folder that already exists is left alone, its mode included, even when a private one is
  // asked for.
  if (is_dir(path)) return {};
  fs::path acc;
  std::size_t index = 0;
  for (const auto& part : path) {
    acc /= part;
    // The index counts every element, the root and existing folders included, so it must advance
    // before the continue below. For "/home/u/.rez/x" with private_from = 3, ".rez" and "x" are
    // private if created here, and the folders above get the ordinary mode.
    const bool private_folder = private_from && index++ >= *private_from;
    if (is_dir(acc)) continue;
    if (const int e = filesys::current().make_dir(acc, private_folder ? 0700 : 0777); e != 0) {
      // Something took the name since the check, perhaps another process making the same folder.
      // That is accepted here, without a mode change, and the test after the loop settles whether
      // the path is a folder.
      if (e != EEXIST) return std::error_code(e, std::generic_category());
      continue;
    }
    // The umask may take bits from 0700 too; a private folder is exactly
    // 0700 whatever it is.
    if (private_folder && ::chmod(acc.c_str(), 0700) != 0) return std::error_code(errno, std::generic_category());
  }
  // Catches a name that exists but is no folder.
  if (!is_dir(path)) return std::error_code(ENOTDIR, std::generic_category());
  return {};
}

std::error_code make_dirs(const fs::path& path, bool private_folder) {
  return make_dirs_from(path, private_folder ? std::optional<std::size_t>(0) : std::nullopt);
}
}  // namespace

bool is_service_folder_name(std::string_view name) {
  return name == ".rez" || name == "memory" || name == "workspace" || name == "agent-roles" || name == "records" ||
         name == "kg";
}

// The answer runs against the name: nothing means the name is plain, and a text is the message
// that says why it is not.
std::optional<std::string> is_plain_name(std::string_view name, std::string_view field) {
  // Refusing a leading dot also rules out "." and "..", so a plain name cannot step out of its
  // folder.
  bool ok = !name.empty() && name.size() <= 80 && name.front() != '.';
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // The range test comes first so that bytes of multi-byte characters are refused whatever the
    // locale says of them.
    if (!(u < 0x80 && std::isalnum(u)) && c != '-' && c != '_' && c != '.') ok = false;
  }
  if (ok) return std::nullopt;
  return std::string(field) + " '" + std::string(name) + "' is not a plain name (letters, digits, - _ . only)";
}

// Private from the first service-named element down: in "/srv/app/memory/x" that is index 3, so
// "memory" and "x" are private if created. Without such an element, new folders get the ordinary
// mode.
std::error_code create_service_dirs(const fs::path& path) {
  std::optional<std::size_t> from;
  std::size_t index = 0;
  for (const auto& part : path) {
    if (is_service_folder_name(part.native())) {
      from = index;
      break;
    }
    ++index;
  }
  return make_dirs_from(path, from);
}

Status create_dirs(const fs::path& path, bool private_folder) {
  if (auto ec = make_dirs(path, private_folder)) return fail("create " + path.string() + ": " + ec.message());
  return {};
}

std::error_code create_private_dirs(const fs::path& path) { return make_dirs(path, /*private_folder=*/true); }

Result<PrivateFile> read_private_file(const fs::path& path) {
  const std::string name = path.string();
  const std::string own = "; keep it as a plain file of your own, readable by you alone (mode 0600)";
  // O_NOFOLLOW makes a link in the last component fail with ELOOP, and O_NONBLOCK keeps the open
  // from waiting on a pipe that has no writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    // A missing file is no error: the caller gets a PrivateFile with nothing filled in.
    if (e == ENOENT) return PrivateFile{};
    if (e == ELOOP) return fail(name + " is a symbolic link, so it is not used" + own);
    return fail(name + " cannot be read (" + errno_text(e) + "), so it is not used" + own);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  // Asked of the open descriptor, so the checks apply to the very file that is read, even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(name + " cannot be read (" + errno_text(errno) + "), so it is not used" + own);
  if (!S_ISREG(st.st_mode)) return fail(name + " is not a plain file, so it is not used" + own);
  if (st.st_uid != ::geteuid())
    return fail(name + " belongs to another user (uid " + std::to_string(st.st_uid) + "), so it is not used" + own);
  PrivateFile out;
  if ((st.st_mode & 077) != 0) {
    // Only takes bits away: 0644 becomes 0600 and 0440 becomes 0400. The caller learns of it
    // through tightened.
    if (::fchmod(fd, st.st_mode & 0600) != 0)
      return fail(name + " is readable by others and its mode cannot be set to 0600 (" + errno_text(errno) + ")");
    out.tightened = true;
  }
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it took anything, so it is simply repeated.
      if (errno == EINTR) continue;
      return fail(name + " cannot be read (" + errno_text(errno) + "), so it is not used" + own);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  out.bytes = std::move(bytes);
  return out;
}

namespace {

std::string own_folder_mode(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

}  // namespace

// Slot i belongs to names[i] and stays empty when that file is missing. Any other problem refuses
// the whole call, so files already read are not handed out.
Result<std::vector<std::optional<std::string>>> read_own_folder_files(const fs::path& dir,
                                                                      const std::vector<std::string>& names,
                                                                      std::size_t max_bytes) {
  auto refused = [&](const std::string& why) {
    return fail(dir.string() + " is not trusted: " + why +
                " (only a folder of this user's own, mode 0700, with files of this user's own, mode 0600, and no links "
                "is)");
  };
  std::vector<std::optional<std::string>> out(names.size());
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    const int e = errno;
    // A missing folder reads like a folder with none of the files in it.
    if (e == ENOENT) return out;
    if (e == ELOOP || e == ENOTDIR) return refused("it is a link or not a folder");
    return refused("it cannot be opened (" + errno_text(e) + ")");
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } dir_closer{dfd};
  struct stat st{};
  if (::fstat(dfd, &st) != 0) return refused("it cannot be read (" + errno_text(errno) + ")");
  if (st.st_uid != ::geteuid()) return refused("it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  // The mode must match exactly, set-id and sticky bits included; unlike read_private_file,
  // nothing is corrected here.
  if ((st.st_mode & 07777) != 0700) return refused("its mode is " + own_folder_mode(st.st_mode));
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // Opened relative to the checked descriptor, so the files come from that folder even if its
    // path now leads elsewhere.
    const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == ENOENT) continue;
      if (e == ELOOP) return refused("its " + name + " file is a link");
      return refused("its " + name + " file cannot be opened (" + errno_text(e) + ")");
    }
    // Declared inside the loop, so each file is closed before the next one is opened.
    Closer closer{fd};
    struct stat fst{};
    if (::fstat(fd, &fst) != 0) return refused("its " + name + " file cannot be read (" + errno_text(errno) + ")");
    if (!S_ISREG(fst.st_mode)) return refused("its " + name + " file is not a plain file");
    if (fst.st_uid != ::geteuid())
      return refused("its " + name + " file belongs to another user (uid " + std::to_string(fst.st_uid) + ")");
    if ((fst.st_mode & 07777) != 0600) return refused("its " + name + " file's mode is " + own_folder_mode(fst.st_mode));
    std::string bytes;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return refused("its " + name + " file cannot be read (" + errno_text(errno) + ")");
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
      // Tested after each piece, so at most one buffer beyond the limit is held. A file of exactly
      // max_bytes is accepted.
      if (bytes.size() > max_bytes) return refused("its " + name + " file is larger than " + std::to_string(max_bytes) + " bytes");
    }
    out[i] = std::move(bytes);
  }
  return out;
}

}  // namespace rez::paths
