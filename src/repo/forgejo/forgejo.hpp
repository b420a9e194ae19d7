#pragma once
// The client of a Git server of the Forgejo family (Forgejo or Gitea): one
// request form under "<base>/api/v1" with the access token, the server's
// failures as sentences, and the reads and writes the repositories API and
// the pull requests make: the signed-in user, repository search and
// creation, one repository, commits, branches and folders. Every call
// blocks: run it on the blocking pool.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "repo/hosting/hosting.hpp"

namespace rez::forgejo {

// The server: its base address (no trailing "/" nor "/api/v1") and the
// access token.
struct Server {
  std::string base;
  std::string token;
  std::string source;  // where it came from: "env", or the settings' word
  // The same server's address on the local network (FORGEJO_LAN_URL, or
  // the settings' lan_url): its links, and git's credential when it is
  // https or on this machine; plain http elsewhere serves links only.
  std::optional<std::string> lan_url;
};
// The configured server: the first source that names one (the
// environment's FORGEJO_URL with FORGEJO_ACCESS_TOKEN, then, once the
// service turned them on, the machine's saved login: OpenBao's, then the
// vault's), looked up at most once every 20 s whatever the number of
// callers; the lookup's result, a server, none or the refusal, is kept.
// A plain-http FORGEJO_URL to a host that is not this machine is refused:
// the token would travel in the clear.
Result<std::optional<Server>> server();
// Turns the saved login on (the service does at start; a program or test
// that never does sees the environment's alone).
void use_saved_settings();
// Empties the kept setting at once: after a save or removal of the saved
// login, or a test that changed the environment.
void forget_settings();

// The machine's Git login as OpenBao keeps it for agents.
struct Login {
  std::string url;
  std::string token;
  std::optional<std::string> lan_url;
};
// Where a setting can come from, in lookup order: the environment, OpenBao
// and the vault. Every text they give is trimmed and never blank.
struct Sources {
  std::optional<std::string> (*from_env)(std::string_view name);
  std::optional<Login> (*from_openbao)();
  std::optional<std::string> (*from_vault)(std::string_view service, std::string_view name);
};
// The variable trimmed; none when unset or blank.
std::optional<std::string> from_env(std::string_view name);
// The vault's entry of the service and name, revealed and trimmed; none
// when missing, unreadable or blank.
std::optional<std::string> from_vault(std::string_view service, std::string_view name);
// The secret machine/git/agent/token of an OpenBao back end (`url`,
// `value`, `lan_url`); none on any other back end, when it is missing or
// lacks the address or the token. A failed read is a warning and none.
std::optional<Login> from_openbao();
// The readers above.
const Sources& standard_sources();
// The uncached lookup: the first source that names a complete setting
// (source "env", "openbao" or "vault"). The environment's address refused is
// the error; another source's refused address only makes that source name
// nothing, and a refused LAN address is dropped.
Result<std::optional<Server>> load_config(const Sources& sources);

// One slot holding the last lookup and when it ran. `get` answers from it
// while the lookup is less than 20 whole seconds old, else looks up again;
// the lock is held for the whole call, a lookup included, so callers that
// find it stale wait for that one lookup.
class SettingsCache {
 public:
  using Clock = std::chrono::steady_clock;
  Result<std::optional<Server>> get(const Sources& sources, Clock::time_point now);
  void clear();

 private:
  std::mutex mu_;
  std::optional<Result<std::optional<Server>>> kept_;
  Clock::time_point at_{};
};

// "scheme://host[:port]" of an address (a user part left out); none
// without "://".
std::optional<std::string> url_origin(std::string_view url);
// The host of an address's origin without its port.
std::optional<std::string> url_host(std::string_view url);
// What follows "scheme://host" ("/" when nothing does); the whole text
// without "://" is taken as the part after the scheme.
std::string url_path(std::string_view url);

// An address of the server cleaned: trimmed, without trailing "/" or a
// "/api/v1" suffix; "the Git server address must start with http:// or
// https://", or "the Git server address must be a plain
// http(s)://host[:port] with no spaces or credentials in it" for an empty
// host, a user part, white space or a control character.
Result<std::string> clean_address(std::string_view text);
// A server from an address and token, checked as above.
Result<Server> make_server(std::string base, std::string token, std::string source);
// A LAN address cleaned as a server's (no trailing "/" or "/api/v1"),
// http(s) with no user or blank in it; none for anything else.
std::optional<std::string> lan_address(std::string_view text);
// The LAN address followed directly by `path` (a link other devices on
// the local network can open); none when the server has no LAN address.
std::optional<std::string> lan_link(const Server& s, std::string_view path);
// Whether git may be handed the token for an address of the server: https,
// or plain http to this machine.
bool carries_token(std::string_view address);

struct Reply {
  std::uint16_t status = 0;
  std::string text;                  // the answer's bytes
  json::Value body;                  // null when empty or not JSON
  std::optional<std::uint64_t> total;  // the x-total-count header
};
// One request to "<base>/api/v1<path>" with "Authorization: token …" and
// "Accept: application/json", answered with every status. No answer:
// Upstream "could not reach the Git server at <base>: <error>".
Result<Reply, hosting::Error> send(const Server& s, std::string_view method, std::string_view path,
                                   const json::Value* body = nullptr);
// send's request for the other features that name their own paths (the
// pipeline, the package registry): a failure to send is "could not reach
// the Git server at <the whole address>: <error>".
Result<Reply> call_raw(const Server& s, std::string_view method, std::string_view path,
                       const json::Value* body = nullptr);
// send's GET with a status outside 200-299 made into server_error.
Result<Reply, hosting::Error> get(const Server& s, std::string_view path);
// 401/403 TokenRefused, 404 NotFound, else Upstream, with the body's message.
hosting::Error server_error(std::uint16_t status, const json::Value& body);

struct Identity {
  std::string login;
  std::optional<std::string> version;
};
Result<Identity, hosting::Error> whoami(const Server& s);

struct Page {
  std::vector<hosting::Repo> repos;
  bool more = false;
};
// Sort "name" (alpha, asc), "created" (created, desc), else updated, desc.
Result<Page, hosting::Error> search_repos(const Server& s, const std::optional<std::string>& q,
                                          const std::optional<std::string>& sort, std::uint32_t page,
                                          std::uint32_t limit);
// Under the owner's organisation when it is given and not the signed-in
// user, else under the user. A taken name is Exists.
Result<hosting::Repo, hosting::Error> create_repo(const Server& s, const std::optional<std::string>& owner,
                                                  std::string_view name, const std::optional<std::string>& description,
                                                  bool is_private);
Result<hosting::Repo, hosting::Error> get_repo(const Server& s, std::string_view owner, std::string_view name);
Result<std::vector<hosting::CommitRow>, hosting::Error> list_commits(const Server& s, std::string_view owner,
                                                                     std::string_view name,
                                                                     const std::optional<std::string>& ref,
                                                                     std::uint32_t limit);
// The default branch first, then by name; one page of at most 100.
Result<std::vector<hosting::BranchRow>, hosting::Error> list_branches(const Server& s, std::string_view owner,
                                                                      std::string_view name,
                                                                      std::string_view default_branch);
// Folders first, then by name in lower case.
Result<std::vector<hosting::EntryRow>, hosting::Error> list_contents(const Server& s, std::string_view owner,
                                                                     std::string_view name, std::string_view path,
                                                                     std::string_view ref);
// One file at a ref through the server's raw-file endpoint (owner, name and
// ref encoded, the path piece by piece with its '/' kept): text or binary,
// its size, and cut at the file route's text limit.
Result<hosting::RepoFile, hosting::Error> read_file(const Server& s, std::string_view owner, std::string_view name,
                                                    std::string_view ref, std::string_view path);
// Never fails: members missing or of another type take their defaults; the
// web and clone addresses are built from `base`.
hosting::Repo repo_from_json(std::string_view base, const json::Value& repo);
// One element of the server's branch list; none without a text `name`.
std::optional<hosting::BranchRow> branch_from_json(const json::Value& branch, std::string_view default_branch);

// The environment that lets git push to this server with the token: the
// header is scoped to "http.<base>/" alone and redirects are not followed
// there, so it never reaches another host. The token is only in a value.
std::vector<std::pair<std::string, std::string>> push_env(const Server& s);
// git's token header scoped to "http.<address>/" and redirects not followed
// there, appended after the GIT_CONFIG_COUNT entries `env` holds already.
void add_scoped_credential(std::vector<std::pair<std::string, std::string>>& env, std::string_view address,
                           std::string_view token);

// ---- pieces ----------------------------------------------------------------
std::optional<std::uint64_t> total_count(std::string_view header);
// "could not reach the Git server at <address>: <error>".
std::string unreachable_sentence(std::string_view address, std::string_view error);

}  // namespace rez::forgejo
