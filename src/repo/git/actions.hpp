#pragma once
// The repository actions beside the panels' branch, tag, merge and stash
// ones: registering a remote (its name and address checked, no credential
// ever written into .git/config), the rebase onto another ref and the way
// out of an unfinished rebase.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "repo/git/run.hpp"

namespace rez::git_credentials {

// Two remote addresses name the same repository: artifacts-host addresses
// by their parts; any other pair after trimming and dropping trailing '/'
// and a trailing ".git". A blank address never matches.
bool same_remote_url(std::string_view a, std::string_view b);

}  // namespace rez::git_credentials

namespace rez::git {

// An address as the panels show it: the user name and password of a
// scheme address removed, except the user alone of an ssh:// address.
std::string listed_url(std::string_view url);

// The remote-name rule: 1 to 64 bytes, an ASCII letter or digit first, then
// letters, digits, '.', '_' and '-', no "..", no ".lock" at the end.
bool usable_remote_name(std::string_view name);
// The address rule: https://, http:// or ssh:// (only ssh may name a user,
// never a password), or user@host:path; the refusal's sentence otherwise.
Result<std::string> checked_remote_url(std::string_view url);

// Adds the remote, or points it at the new address when `replace`:
// {"ok":true}, {"ok":true,"existed":true} (it already had this address,
// nothing run), {"ok":true,"replaced":true}; a name taken by another
// address without `replace` is a conflict naming that address (its
// credentials removed).
OpResult<json::Value> add_remote(const std::filesystem::path& folder, std::string_view name, std::string_view url,
                                 bool replace);

// `rebase <onto>` with no editor: a stop in the middle of the rebase, or
// local changes in the way, is a conflict.
OpResult<void> rebase_onto(const std::filesystem::path& folder, std::string_view onto);
OpResult<void> rebase_abort(const std::filesystem::path& folder);
// `rebase --continue`: a conflict while the rebase is still under way.
OpResult<void> rebase_continue(const std::filesystem::path& folder);

}  // namespace rez::git
