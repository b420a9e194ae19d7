#pragma once
// Staging files a killed writer left behind. Every writer here stages a
// file beside its target under a name that carries its process id, in one
// of three forms: "<target>.<pid>-<n>.tmp", "<target>.<pid>.<n>.tmp" and
// "<target>.tmp.<pid>.<n>". A store clears its own leftovers when it first
// takes its lock after a start: the writer of such a file is gone, and
// nothing will ever rename it into place.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rez::filesys {

struct StagingName {
  std::string target;  // the file name it was staged for
  long long pid = 0;   // the writer's process id
};

// What a file name says when it is a staging name of one of the three
// forms (a positive process id, a counter of digits, a target that is not
// empty); none for any other name.
std::optional<StagingName> staging_name(std::string_view file_name);

// Whether a process with this id exists (one of another user counts).
bool process_alive(long long pid);

// Which staging files a sweep takes.
struct LeftoverScope {
  // Only those staged for this target name; every target when empty.
  std::string target;
  // Folders below the folder too, to this depth (0: the folder alone);
  // links, ".git" folders and the names in `skip` are never entered.
  int depth = 0;
  std::vector<std::string> skip;
};

// Removes the staging files in the folder whose writer is gone (a process
// id no process has, never this process's own); how many it removed.
std::size_t remove_leftovers(const std::filesystem::path& folder, const LeftoverScope& scope = {});

// The same, once per folder and target in this process: the first call
// after a start sweeps, later ones return 0 at once.
std::size_t remove_leftovers_once(const std::filesystem::path& folder, const LeftoverScope& scope = {});

// The name a write of the target stages under, "<target>.<pid>-<n>.tmp"
// (n counting up in this process from 0), once the first staging into the
// target's folder in this run has removed what writers now gone left staged
// there (once per folder, not per file: a folder of many files is looked
// through once).
std::filesystem::path staging_sibling(const std::filesystem::path& target);

// Fork folders: `<dir>/.forks/<name>-<pid>-<n>`, made by the service whose
// process id they carry. Removes, with everything below them, the entries
// whose process id (read from the right; an optional leading `+`, at most
// 32 bits) names no running process, names none at all, or names this
// process. Everything that cannot be read or removed is left as it is.
void sweep_stale_forks(const std::filesystem::path& dir);

}  // namespace rez::filesys
