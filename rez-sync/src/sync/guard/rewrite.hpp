#pragma once
// What the person decides about a finding besides "it is not a secret":
// take the value out ("redact") or leave the file out of sync ("exclude"),
// in the working file and in every local commit the destination does not
// have yet. Commits the destination has are never touched, so no other
// machine ever sees a changed history.
//
// The rewrite walks the unpushed commits oldest first, edits their trees in
// a scratch index (never the repository's own), keeps authors, committers,
// their dates and messages byte for byte, and moves refs/heads/main to the
// new tip in one compare-and-swap step (git refuses it when main moved).
// A commit whose tree and parents come out the same keeps its id.
//
// The callers hold the project store's folder lock, so no store write meets
// a rewrite half way.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result/result.hpp"
#include "sync/git/git.hpp"
#include "sync/guard/scan.hpp"

namespace rez::guard {

namespace rewrite {
struct Keep {};
struct Replace {
  std::string bytes;
};
struct Remove {};
}  // namespace rewrite
using RewriteAction = std::variant<rewrite::Keep, rewrite::Replace, rewrite::Remove>;
// What becomes of one path's blob in one commit.
using RewriteCallback = std::function<RewriteAction(const std::string& path, const std::string& blob)>;

// A failure of the rewrite's own ("could not read the author of <id>", ...):
// the command "rewrite", class local, no exit code.
sync::git::GitError rewrite_error(std::string message);

// Rewrites the commits of HEAD not reachable from `exclude` (oldest first;
// a ref that does not exist holds nothing),
// asking the callback about each given path that is a blob there; the
// number of commits rewritten (0: nothing moved, the index untouched).
Result<std::uint64_t, sync::git::GitError> rewrite_unpushed(const sync::git::GitCall& repo,
                                                              const std::vector<std::string>& exclude,
                                                              const std::vector<std::string>& paths,
                                                              const RewriteCallback& callback);

// How a working file is replaced whole (the project store's writer in the
// service; paths::write_atomic keeping the file's mode when none is given).
using FileWriter = std::function<Status(const std::filesystem::path& file, std::string_view bytes)>;

// The values of the hits replaced by "[redacted by REZ]" in the working
// files (a file that is gone or not text is passed over, one whose text
// does not change is not written) and in the unpushed commits. The number
// of commits rewritten, or the sentence.
Result<std::uint64_t, std::string> redact_hits(const sync::git::GitCall& repo, const std::vector<std::string>& exclude,
                                               const std::vector<GuardHit>& hits, const FileWriter& write = {});
// The paths left out of sync: an anchored line each in .kivignore (once),
// .git/info/exclude following it, and the files taken out of the unpushed
// commits (the working files stay). Refused, with nothing changed, for a
// path an exclusion ref already holds. The number of commits rewritten, or
// the sentence.
Result<std::uint64_t, std::string> leave_out(const sync::git::GitCall& repo, const std::vector<std::string>& exclude,
                                             const std::vector<std::string>& paths);

// "/" and the path with "*", "?", "[", "]" and "\" escaped, and a leading
// "!" or "#": a gitignore line that matches that one path only.
std::string ignore_line(std::string_view path);

}  // namespace rez::guard
