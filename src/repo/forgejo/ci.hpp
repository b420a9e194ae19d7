#pragma once
// What the pipeline reads from and writes to the machine's Git server
// besides the remote: the Actions runs of a repository, a release by its
// tag with its files, raw downloads of server paths, git's credential for
// a push, and the connection of a checkout (the repository made when
// missing, the `rez-os` remote added, the branch pushed). Every call
// blocks; none retries. The token is only ever in a request header or in
// git's environment, never in a sentence, an argument or a file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "repo/forgejo/remotes.hpp"

namespace rez::forgejo {

// One Actions run as the pipeline shows it.
struct GitRun {
  std::uint64_t id = 0;
  std::uint64_t index = 0;  // the run's number within the repository
  std::string workflow;     // the workflow file name
  std::string title;
  std::string event;   // `trigger_event` when the server's `event` is empty
  std::string git_ref;  // the ref as the server prints it
  std::string sha;
  std::string status;  // the server's word
  std::string url;     // on the configured address
  std::string created;
  static const json::Record<GitRun>& json_record();
};

// "<workflow> #<index>".
std::string run_name(const GitRun& run);

// One run from the server's run object; members missing read as empty
// texts and zeros. `base` is the configured address the link is put on.
GitRun run_from_json(std::string_view base, const json::Value& run);

// call_raw's answer classified: 404 is none, another status outside
// 200-299 status_error's sentence with the scope, else the JSON (null when
// empty or not JSON).
Result<std::optional<json::Value>> call_json(const Server& s, std::string_view method, std::string_view path,
                                             std::string_view scope, const json::Value* body = nullptr);
// The login of the token's user (empty when the answer names none); "the
// Git server has no /user" when the server has no such path.
Result<std::string> login(const Server& server);
// Whether the server has the repository (false on 404).
Result<bool> repo_exists(const Server& server, std::string_view owner, std::string_view name);

// The repository's newest runs, at most `limit`, in the server's order; a
// repository the server does not know has none.
Result<std::vector<GitRun>> runs(const Link& link, std::uint32_t limit);

// The labels the repository's runners carry (the part before any ":"),
// sorted, each once; none when the server does not say (no such listing, or
// a token without the scope to ask).
Result<std::optional<std::vector<std::string>>> runner_labels(const Link& link);

struct ReleaseAsset {
  std::int64_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  std::string path;  // the path part of the download address
};
struct GitRelease {
  std::int64_t id = 0;
  std::string tag_name, name, body;
  bool draft = false, prerelease = false;
  std::string url;  // the web address on the configured address
  std::string created_at;
  std::vector<ReleaseAsset> assets;
};
// A release file from the server's `id`, `name`, `size` and
// `browser_download_url` (kept as the address's path only).
ReleaseAsset asset(std::int64_t id, std::string name, std::uint64_t size, std::string_view download_url);
// The release files of a release's `assets` list, one per element in order
// (none when it is not a list); a missing or ill-typed key reads as zero or
// the empty text.
std::vector<ReleaseAsset> release_assets(const json::Value& assets);
GitRelease release_from_json(std::string_view base, const json::Value& release);
// None when the server has no release of the tag.
Result<std::optional<GitRelease>> release_by_tag(const Link& link, std::string_view tag);

// The bytes at "<url><path>" (no /api/v1), at most `limit`: "'<path>' is
// not a path on the Git server" for a path not starting with "/",
// "<path> is more than the <limit> bytes this reads" past the limit.
Result<std::string> download(const Server& server, std::string_view path, std::size_t limit);

struct Downloaded {
  std::string sha256;
  std::uint64_t size = 0;
};
// The file at the path (or the path of a full address, always fetched from
// the configured address) written whole to `dest` through a temporary
// sibling, with its SHA-256.
Result<Downloaded> download_to_file(const Server& server, std::string_view path_or_url,
                                    const std::filesystem::path& dest);

// A generic package's version in the server's registry, with its files:
// the builds kept between releases.
struct PackageFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
  std::string path;  // "/api/packages/<owner>/generic/<package>/<version>/<name>", each part encoded
  static const json::Record<PackageFile>& json_record();
};
struct PackageVersion {
  std::string version;
  std::string created_at;
  std::vector<PackageFile> files;
  static const json::Record<PackageVersion>& json_record();
};
// The newest `limit` versions of the owner's generic package of exactly
// that name (by `created_at`, greatest first), each with its files; a
// version whose files the server does not list has none. Any request's
// failure fails the whole listing.
Result<std::vector<PackageVersion>> list_generic_packages(const Server& server, std::string_view owner,
                                                          std::string_view package, std::size_t limit);

// The sentence of a status outside 200-299: the body's `message` (else its
// first 200 characters) inside "the Git server refused the token (…) — the
// agent token needs <scope>" for 401 and 403, "the Git server has no such
// thing: …" for 404, else "the Git server answered <status>: …".
std::string status_error(long status, std::string_view body, std::string_view scope);

// Adds git's credential for a remote on the configured address (its origin
// equal to the server's, ASCII case ignored, http or https) after the
// GIT_CONFIG_COUNT entries `env` holds already: the header scoped to
// "http.<server>/" alone, and redirects not followed there. Nothing for a
// remote elsewhere.
void add_git_auth(std::vector<std::pair<std::string, std::string>>& env, std::string_view remote_url,
                  const Server& server);
// add_git_auth's entries for a child with no configuration of its own.
std::vector<std::pair<std::string, std::string>> git_auth_env(std::string_view remote_url, const Server& server);

// The connection of a checkout to the server.
struct Connected {
  std::string repo;  // owner/name
  std::string remote;
  std::string remote_url;
  std::string branch;
  bool created_repo = false;
  bool added_remote = false;
  std::optional<std::string> pushed;
  std::optional<std::string> push_error;
  std::optional<std::string> head;
  std::vector<GitRun> runs;
  static const json::Record<Connected>& json_record();
};
json::Value connected_json(const Connected& c);
// The repository name a project gets on the server: its id in lower case,
// each character outside a-z 0-9 - . _ written "-", every trailing ".git"
// cut, "-", "." and "_" trimmed at both ends, at most 100 characters;
// "project" when nothing is left.
std::string repo_slug(std::string_view project_id);
Result<Connected> connect_repository(std::string_view project_id, const std::filesystem::path& repo,
                                     const Server& server, bool push);

}  // namespace rez::forgejo
