#pragma once
// The one way a file is replaced whole: stage the new bytes in a file of
// their own beside the target, flush them, rename the staging file over the
// target, flush the folder. Readers see the old content or the new, never
// a part; a failure leaves the old file and no staging file. Everything
// goes through filesys::current().
#include <sys/stat.h>

#include <filesystem>
#include <span>
#include <string_view>

#include "base/filesys/filesys.hpp"
#include "base/result/result.hpp"

namespace rez::filesys {

// The step that failed, with its errno.
struct ReplaceError {
  enum class Step { Open, Write, Replace } step;
  int error;
};

struct StageOptions {
  unsigned mode = 0644;
  // The mode exactly, whatever the umask (else through the umask).
  bool exact_mode = true;
  // fsync of the staged bytes (the store can turn it off for tests).
  bool flush = true;
};

// Creates tmp (exclusively), writes every byte, flushes and closes it; the
// staged file's stat. On failure tmp is removed.
Result<struct stat, ReplaceError> stage(const fs::path& tmp, std::string_view bytes, const StageOptions& o = {});
// The same with the bytes given as parts written one after another, for a
// large file made of pieces that need not be joined first.
Result<struct stat, ReplaceError> stage(const fs::path& tmp, std::span<const std::string_view> parts,
                                        const StageOptions& o = {});

// The same, leaving the staged file open (its flush as `o` says): the
// descriptor, for flush_files, and the stat.
struct Staged {
  int fd;
  struct stat st;
};
Result<Staged, ReplaceError> stage_open(const fs::path& tmp, std::string_view bytes, const StageOptions& o = {});
Result<Staged, ReplaceError> stage_open(const fs::path& tmp, std::span<const std::string_view> parts,
                                        const StageOptions& o = {});

// Flushes files staged open without their flush, all together: the
// write-back of every one is started first, then each is waited for
// (fsync), so that one journal commit of the file system serves many files
// rather than one each. Closes every descriptor; 0 once every file is on
// disk, else the errno of the first that could not be flushed.
int flush_files(std::span<const int> fds);

// Renames the staged tmp over target. With retry_busy, a rename refused
// with EACCES, EPERM or EBUSY (a reader holding the target on some file
// systems) is tried again for about a second. On failure tmp is removed.
Result<void, ReplaceError> commit(const fs::path& tmp, const fs::path& target, bool retry_busy = false);

// Swaps the staged tmp in for target when target is a regular file (the
// two names exchanged at once, then tmp, holding the old bytes, removed);
// else, or where the file system has no such swap, commit's rename. Readers
// see the old content or the new, as with the rename, but ext4 does not
// start writing out a file swapped in at once, as it does one renamed over
// another (its guard for writes that were not flushed): for files written
// unflushed, often, whose loss with the machine is allowed for. On failure
// tmp is removed.
Result<void, ReplaceError> commit_swapped(const fs::path& tmp, const fs::path& target);
// The swap alone: 0 once tmp and target are exchanged (tmp then holds the
// old bytes), else why not (ENOENT where target is not a regular file).
int swap_in(const fs::path& tmp, const fs::path& target);

// fsync of a folder, so that renames into it last; failures are ignored.
void sync_folder(const fs::path& dir);

// stage, commit, then sync_folder of the target's folder.
Result<void, ReplaceError> replace(const fs::path& tmp, const fs::path& target, std::string_view bytes,
                                   const StageOptions& o = {});
Result<void, ReplaceError> replace(const fs::path& tmp, const fs::path& target,
                                   std::span<const std::string_view> parts, const StageOptions& o = {});

}  // namespace rez::filesys
