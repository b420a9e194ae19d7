#pragma once
// Folders, path comparison keys, careful moves and whole-file writes that
// every area uses, so that they come out the same everywhere.
// Windows path rules are plain text functions behind a flag; on Linux the
// flag is off and paths compare byte for byte.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/filesys/replace.hpp"
#include "base/result/result.hpp"

namespace rez::paths {

namespace fs = std::filesystem;

// Whether this build runs under Windows path rules.
inline constexpr bool kWindows =
#ifdef _WIN32
    true;
#else
    false;
#endif

// ---- environment ----------------------------------------------------------

// A variable read as text: missing when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);
// A variable read raw: any value that is set.
std::optional<std::string> env_raw(const char* name);
// A switch that is on unless turned off: true when the variable, trimmed and
// with A to Z lower-cased, is "0", "no", "off" or "false". Unset, empty and
// every other value leave it on (false).
bool env_switched_off(const char* name);

// Looks a variable up; the tests pass their own table.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// ---- home and per-user folders ---------------------------------------------

// With Windows rules: USERPROFILE when set and not empty, else HOME when set
// (even empty), else nothing. Without: HOME when set (even empty).
std::optional<std::string> home_env_from(const EnvLookup& env, bool windows_rules);
std::optional<std::string> home_env();
// home_env() as a path, or an empty path.
fs::path home_dir();
// The variable read raw when set and not empty; else home joined with rel.
fs::path env_or_home(const char* var, std::string_view rel);
// Home joined with ".config" (no variable is read).
fs::path config_home();
// $XDG_CONFIG_HOME when set and not empty, else home/.config.
fs::path xdg_config_home();
// The per-user tools folder under the data home (rez-platform/tools).
fs::path user_tools_dir();

// The application identifier the data folder and the keychain share.
inline constexpr const char* kAppId = "app.mossgate.rez";

// The service's data folder: REZ_DATA_DIR when set and not empty; else
// $XDG_DATA_HOME (when set and not empty), else ~/.local/share, joined with
// the application identifier. Creates nothing.
fs::path rez_data_dir();

// The per-user configuration folder: "rez-zevireru" under xdg_config_home().
// Creates nothing.
fs::path rez_config_dir();

// ---- tools -------------------------------------------------------------------

// REZ_TOOLS_DIR when it names a folder; else the first existing candidate:
// "tools" beside the anchor's parent, the user tools folder, "tools" beside
// the executable, the executable's folder + "../../../tools", "tools" in the
// working folder; canonical when that can be taken.
std::optional<fs::path> tools_dir(const std::optional<fs::path>& anchor = std::nullopt);
// The variable (as text) when it names anything that exists; else the tools
// folder joined with rel when that exists; else nothing.
std::optional<fs::path> tool_path(const char* var, std::string_view rel,
                                  const std::optional<fs::path>& anchor = std::nullopt);
// The virtual environment's interpreter: the folder named by the variable
// (taken whenever set, even empty), else home joined with rel; then
// "bin/python" ("Scripts/python.exe" under Windows rules). Not checked.
fs::path venv_python(const char* var, std::string_view rel);

// ---- path texts (Windows rules) --------------------------------------------------

// The comparison key of a path text; without Windows rules the text itself.
std::string normalize(std::string_view path, bool windows_rules);
bool same_path(std::string_view a, std::string_view b, bool windows_rules);
// "\\?\UNC\x" -> "\\x"; "\\?\x" -> "x"; anything else unchanged.
std::string strip_verbatim_prefix(std::string_view path);
// Drops the verbatim prefix only where the rest is an ordinary path.
std::string simplify_verbatim(std::string_view path);
// An ordinary relative Windows path: no "/", no empty, "." or ".." parts,
// no part ending in "." or a space, no reserved device name.
bool is_plain_windows_path(std::string_view path);

// "/" and the backslash separate path components on one platform or the
// other; no other character does (not ":", nor a slash-like one outside ASCII).
constexpr bool is_separator(char32_t c) { return c == U'/' || c == U'\\'; }

// A path text without its trailing "/" characters; a text of "/" alone
// (any number of them) is "/", and an empty one stays empty.
constexpr std::string_view trim_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Whether path is base or lies below it, comparing whole components of both
// in their lexically normal forms (/a/bc is not within /a/b). Links are not
// resolved here: pass resolved paths where links matter.
bool is_within(const fs::path& path, const fs::path& base);

// The one spelling of a folder the service was given (a command-line
// folder, REZ_DATA_DIR, REZ_PROJECTS_DIR, a lock's folder): absolute,
// links and "." / ".." resolved as far as the path exists and the rest
// joined lexically, no trailing separator. The lexically normal absolute
// form when the file system cannot be asked; empty stays empty.
fs::path settled(const fs::path& folder);

// ---- moving files and folders ---------------------------------------------------

// Removes a real folder with all its content, anything else as one entry
// (links are not followed); a missing path is success.
std::error_code remove_tree(const fs::path& p);
// Copies a file, link or folder tree; the first error stops it.
std::error_code copy_tree(const fs::path& from, const fs::path& to);

struct MoveOutcome {
  enum class Kind { Nothing, Moved, CopiedSourceKept, TargetExists, Failed };
  Kind kind = Kind::Nothing;
  std::string message;  // CopiedSourceKept and Failed only
  bool operator==(const MoveOutcome&) const = default;
};

// The rename step, replaceable in tests (to act out a move across devices);
// move_path renames through filesys::current().
using RenameFn = std::function<std::error_code(const fs::path& from, const fs::path& to)>;

// Moves a file or folder, copying across file systems when a rename cannot.
MoveOutcome move_path(const fs::path& from, const fs::path& to);
MoveOutcome move_path_with(const fs::path& from, const fs::path& to, const RenameFn& rename);

// ---- whole-file writes -----------------------------------------------------------

// Writes the file so that readers see either the old or the whole new
// content: a temporary file in the same folder with the given mode, the
// bytes, fsync, rename over the target, fsync of the folder. The folder
// must exist. Fails with "write {path}: {error}".
Status write_atomic(const fs::path& path, std::string_view bytes, unsigned mode = 0644);
// The same without the two flushes, for state that is rebuilt when it is
// lost: readers still see the old or the whole new content, but a crash of
// the machine, not of the program, may take back the last writes.
Status write_atomic_unflushed(const fs::path& path, std::string_view bytes, unsigned mode = 0644);
// The same, the new file swapped in for an existing one rather than renamed
// over it (filesys::commit_swapped): a third of the cost on ext4, for state
// rewritten many times a second.
Status write_atomic_swapped(const fs::path& path, std::string_view bytes, unsigned mode = 0644);

// The step of a whole-file write that failed, with its errno.
using ReplaceError = filesys::ReplaceError;

// The steps of write_atomic with a temporary name of the caller's choosing
// (filesys::replace): creates tmp (exclusive, the given mode), writes and
// fsyncs the bytes, renames tmp over path and fsyncs the folder. On failure
// tmp is removed.
Result<void, ReplaceError> replace_via(const fs::path& tmp, const fs::path& path, std::string_view bytes,
                                       unsigned mode);

// Creates the folder and its parents (mode 0700 for new folders when
// private is set, whatever the umask; folders that exist are left as they
// are). Fails with "create {path}: {error}".
Status create_dirs(const fs::path& path, bool private_folder = false);
// The folders the service keeps under the projects root and in each
// project: `.rez`, `memory`, `workspace`, `agent-roles`, `records`, `kg`.
// Creates the folder and its parents; each folder it makes that is one of
// those names, or lies inside one on the path, is 0700 whatever the umask
// (another user must not replace what the service reads there); the others
// (a project's own folders) get the usual mode. Folders that exist are left
// as they are. Gives the error of the step that failed.
std::error_code create_service_dirs(const fs::path& path);
// Whether a folder of that name is one of them.
bool is_service_folder_name(std::string_view name);

// A name that is one plain path element: 1 to 80 characters, not starting
// with '.', only ASCII letters, digits, '-', '_' and '.'. Nothing when it is;
// else "{field} '{name}' is not a plain name (letters, digits, - _ . only)".
std::optional<std::string> is_plain_name(std::string_view name, std::string_view field);

// The service's own folders (data, projects, logs, configuration): creates
// the folder and its parents, every folder made 0700 whatever the umask;
// gives the error of the step that failed.
std::error_code create_private_dirs(const fs::path& path);

// ---- files only their owner may read -------------------------------------------------

struct PrivateFile {
  std::optional<std::string> bytes;  // none: there is no such file
  bool tightened = false;            // it was readable by others; its mode is now 0600
};

// Reads a file that holds secrets (tokens, token hashes). It is opened
// without following a symbolic link; a file of the user's own whose mode
// lets others in is tightened to 0600 (its owner's read and write bits kept)
// before it is read. A symbolic link, anything but a plain file, a file of
// another owner, or one that cannot be read fails with a sentence that
// names the file and what to do.
Result<PrivateFile> read_private_file(const fs::path& path);

// The small files of a folder that only this user may use (a service's
// port and token): the folder must be a folder of the user's own, not a
// link, mode 0700; each file there must be a plain file of the user's own,
// not a link, mode 0600. A missing folder or file reads as none; anything
// else fails with a sentence that names the folder and what is wrong. The
// files are opened through the folder opened once, so what was checked is
// what is read.
Result<std::vector<std::optional<std::string>>> read_own_folder_files(const fs::path& dir,
                                                                      const std::vector<std::string>& names,
                                                                      std::size_t max_bytes);

}  // namespace rez::paths
