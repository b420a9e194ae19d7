#pragma once
// What the repositories API asks of the artifacts host: a repository token
// with the command that clones with it, the listing of one namespace or all
// of them, and git runs that never wait for a password. Every call blocks.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "repo/artifacts_host/client.hpp"
#include "repo/git/run.hpp"

namespace rez::artifacts_host {

// POST /api/repos/:provider/token's body: the repository as
// "namespace/name", "read" (the default) or "write", the lifetime in seconds.
struct TokenBody {
  std::string id;
  std::optional<std::string> scope;
  std::optional<std::uint64_t> ttl;
  static const json::Record<TokenBody>& json_record();
};

// The token, its rights and expiry as the host gave it, the repository's
// clone address and a command that clones with the token kept out of git's
// arguments: it reads the token from REZ_REPO_TOKEN.
struct TokenAnswer {
  std::string token;
  std::string scope;
  std::string expires_at;
  std::string clone_url;
  std::string clone_command;
  static const json::Record<TokenAnswer>& json_record();
};

// "scope must be read or write, not '<scope>'" for anything but the two
// words exactly; none is read.
std::expected<bool, Error> write_scope(const std::optional<std::string>& scope);
// At least 60, at most 86400; none is 3600.
std::uint64_t token_lifetime(std::optional<std::uint64_t> ttl);
// GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=http.<url>.extraheader
// GIT_CONFIG_VALUE_0="Authorization: Bearer $REZ_REPO_TOKEN" git clone -- '<url>'
// The address is single-quoted (a quote in it written '\'').
std::string clone_command(std::string_view url);
// The repository is read first (a missing one mints nothing), then a token
// is minted.
std::expected<TokenAnswer, Error> token_job(std::string_view id, bool write, std::optional<std::uint64_t> ttl);

struct ListRequest {
  std::optional<std::string> q;
  std::optional<std::string> sort;
  std::optional<std::string> cursor;
  std::optional<std::string> ns;  // none, empty or "*": every namespace
  std::uint32_t limit = 30;
};
struct Listing {
  std::vector<hosting::Repo> repos;
  std::optional<std::string> cursor;
  std::vector<Namespace> namespaces;
  bool truncated = false;
};
std::expected<Listing, Error> list(const ListRequest& rq);
// {repos, cursor, hasMore, namespaces: [{name, repoCount}], truncated}.
json::Value to_json(const Listing& l);

// git in "." with GIT_TERMINAL_PROMPT=0 first, then the caller's pairs;
// failures are Upstream: the runner's sentence, or "git <subcommand>: <its
// error output trimmed>".
std::expected<std::string, Error> run_git(const std::vector<std::string>& args, const git::EnvPairs& env,
                                          std::chrono::seconds limit);

// The branches of a repository by git ls-remote with a cached read token in
// the environment only: the default branch first, then by name.
std::expected<std::vector<hosting::BranchRow>, Error> branches(const Client& c, const hosting::Repo& repo);
// One "<sha>\t refs/heads/<name>" line of ls-remote as a row; none for any
// other line.
std::optional<hosting::BranchRow> branch_line(std::string_view line, const std::optional<std::string>& default_branch);

// A push or fetch credential for an artifacts remote with the person's own
// Cloudflare credential: the remote's host must be the credential's
// account, then a repository token (write for a push) in bearer pairs for
// that address. "can't tell which builder project the Ruz Irazuzaru repo
// '<repo>' belongs to — sync the project to the builder again" without a
// usable credential; "could not get access to the Ruz Irazuzaru repository
// with the Cloudflare credential: <why>" when minting fails.
Result<git::EnvPairs> remote_access(std::string_view url, bool write);
// Hands remote_access to git's push access.
void install_remote_access();

}  // namespace rez::artifacts_host
