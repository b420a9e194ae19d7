#pragma once
// Making a project folder (one with rez.json) a data repository the sync
// engine works with: created when there is none, taken over when it came
// from another machine, foreign repositories and .git files left alone;
// the store's ignore and attribute files, main for an unborn branch, the
// local configuration (merge drivers, identity, pinned core settings, the
// data-repository marker) and the first commit. Idempotent.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result/result.hpp"
#include "sync/git/git.hpp"
#include "sync/repo/checkpoint.hpp"
#include "sync/repo/identity.hpp"

namespace rez::sync::repo {

enum class AdoptSkip { NotV2, ForeignRepo, GitFile };
std::string_view skip_name(AdoptSkip s);  // "NotV2", "ForeignRepo", "GitFile"

struct Adoption {
  std::string project;
  std::optional<std::string> head;  // the first commit this adoption made
  std::string commit;               // HEAD's commit afterwards (empty: none)
  std::uint64_t config_written = 0;
  bool initialised = false;
  std::optional<AdoptSkip> skipped;
};

// The first commit splits its files by writer as a checkpoint does when
// `attribution` knows who wrote them (none: all the person's).
Result<Adoption, git::GitError> adopt(const std::filesystem::path& folder, const std::string& project,
                                      const SyncIdentity& identity, const std::filesystem::path& driver,
                                      const runner::ProvenanceLookup& attribution = {});
// <root>/<project> for each, in parallel (1 to 16 threads), results in input order.
std::vector<std::pair<std::string, Result<Adoption, git::GitError>>> adopt_all(
    const std::filesystem::path& root, const std::vector<std::string>& projects, const SyncIdentity& identity,
    const std::filesystem::path& driver, unsigned workers);

// .git is a folder and the local rez.kind is "data".
bool is_data_repo(const std::filesystem::path& folder);
// REZ_MERGE_DRIVER when it names a file, else rez-merge beside the running
// program or in the folder above it.
std::optional<std::filesystem::path> find_merge_driver();
// '<program>' <mode> --device <device> %O %A %B %P
std::string driver_command(const std::filesystem::path& program, std::string_view mode, std::string_view device);
std::vector<std::pair<std::string, std::string>> desired_config(const std::string& project,
                                                                const SyncIdentity& identity,
                                                                const std::filesystem::path& program);
// The repository's local configuration, keys lower-cased; empty when git fails.
std::map<std::string, std::string> local_config(const git::GitCall& repo);

}  // namespace rez::sync::repo
