#pragma once
// The artifacts host's client: the account API's requests with the bearer
// token, its failures as sentences, and the reads and writes the
// repositories API makes there (namespaces, repository lists one namespace
// or all of them, one repository, its history, repository tokens with a
// process-wide cache). Every call blocks: run it on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "repo/hosting/hosting.hpp"

namespace rez::artifacts_host {

using hosting::Error;

// The account the host's repositories live in, and where its token came
// from ("env" for CLOUDFLARE_API_TOKEN, or a saved source's word).
struct Credentials {
  std::string account_id;  // empty: found from the token's one account
  std::string api_token;
  std::string source;
};
// What the installed credentials lookup hands (it knows the saved ones and
// the environment, in its order), else CLOUDFLARE_API_TOKEN with
// CLOUDFLARE_ACCOUNT_ID; none when nothing names a token.
std::optional<Credentials> credentials();
// The credentials lookup (filled by the module that keeps saved ones).
// What it hands is kept for 20 s, so a vault edit made elsewhere is seen
// within that time; a save or removal here empties it at once.
void set_credentials_reader(std::optional<Credentials> (*reader)());
void forget_credentials();

struct Client {
  std::string api_base;  // REZ_ARTIFACTS_API_BASE, else the account API's v4 address
  std::string account_id;
  std::string api_token;
  std::string source;
};
// A client of those credentials; an empty account id is looked up (exactly
// one account the token reaches).
std::expected<Client, Error> connect(const Credentials& c);
// The client of the current credentials, or NotConnected for artifacts.
std::expected<Client, Error> open();

struct Answer {
  json::Value result;
  std::optional<json::Value> info;  // result_info
};
// One request to "<base>/accounts/<account>/artifacts<path>"; a status
// outside 200-299, or `success` false, is the host's failure (api_error).
std::expected<Answer, Error> call(const Client& c, std::string_view method, std::string_view path,
                                  const json::Value* body = nullptr);
// 401/403 TokenRefused, 404 NotFound, 429 and the rest Upstream, 400 too,
// with the first `errors` entry's message and code.
Error api_error(std::uint16_t status, const json::Value& body);

// One repository item of a namespace as the provider-neutral row.
hosting::Repo repo_row(std::string_view ns, const json::Value& item);

struct Namespace {
  std::string name;
  std::uint64_t repo_count = 0;
};
std::expected<std::vector<Namespace>, Error> list_namespaces(const Client& c);

struct RepoPage {
  std::vector<hosting::Repo> repos;
  std::optional<std::string> cursor;
  bool truncated = false;
};
// One page of one namespace (limit as given).
std::expected<RepoPage, Error> list_repos(const Client& c, std::string_view ns, const std::optional<std::string>& q,
                                          const std::optional<std::string>& sort,
                                          const std::optional<std::string>& cursor, std::uint32_t limit);
// Every namespace in the given order, at most 500 rows, sorted by `sort`.
std::expected<RepoPage, Error> list_all_repos(const Client& c, const std::vector<Namespace>& namespaces,
                                              const std::optional<std::string>& q,
                                              const std::optional<std::string>& sort);
// A new repository in the namespace; the requested name is put in when the
// host's answer names none.
std::expected<hosting::Repo, Error> create_repo(const Client& c, std::string_view ns, std::string_view name,
                                                const std::optional<std::string>& description,
                                                const std::optional<std::string>& default_branch);
std::expected<hosting::Repo, Error> get_repo(const Client& c, std::string_view ns, std::string_view repo);
std::expected<std::vector<hosting::CommitRow>, Error> log(const Client& c, std::string_view ns, std::string_view repo,
                                                          const std::optional<std::string>& ref, std::uint32_t limit);

// One folder of the repository at a ref: the ref's latest commit's tree
// walked down to the folder, folders first then by name. A folder that is
// not there is NotFound "no folder '<path>' at <ref>"; a repository with no
// commits yet lists an empty top folder.
std::expected<std::vector<hosting::EntryRow>, Error> list_folder(const Client& c, std::string_view ns,
                                                                 std::string_view repo, std::string_view ref,
                                                                 std::string_view path);
// One file of the repository at a ref, from the host's raw read: the body
// whatever it holds (binary when a zero byte is among its first 8 KB, text
// cut at 256 KB), or the host's failure.
std::expected<hosting::RepoFile, Error> read_file(const Client& c, std::string_view ns, std::string_view repo,
                                                  std::string_view ref, std::string_view path);
// One item of a host tree as an entry under the folder; none without a name.
std::optional<hosting::EntryRow> tree_entry(std::string_view folder, const json::Value& item);

struct Token {
  std::string plaintext;
  std::string expires_at;  // as the host gave it; empty when it gave none
};
// A new token of one repository, its lifetime raised to 60 s.
std::expected<Token, Error> mint_token(const Client& c, std::string_view ns, std::string_view repo, bool write,
                                       std::uint64_t ttl);
// A token from the process-wide cache while it has more than a minute left
// (a write token serves reads), else a new one (30 min to write, an hour to
// read).
std::expected<std::string, Error> repo_token(const Client& c, std::string_view ns, std::string_view repo,
                                             bool write);
// Drops every cached token (a removed connection).
void forget_tokens();

}  // namespace rez::artifacts_host
