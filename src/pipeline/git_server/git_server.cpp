/*
 * Ties a local git checkout to the one configured Git server. The addresses of the checkout's
 * remotes are read from git's configuration and compared with the server's base and LAN addresses,
 * and the first match gives an owner and a repository name. git_block and preset_remote_check both
 * ask for the server settings first and then search the remotes, one to describe the result as
 * JSON, the other to hand back a Link or fail with a sentence. dispatch_workflow takes such a Link
 * and starts a workflow through the server's API.
 */
#include "pipeline/git_server/git_server.hpp"

#include <map>

#include "base/text/percent.hpp"
#include "base/text/text.hpp"
#include "repo/git/run.hpp"

namespace rez::git_server {

namespace fs = std::filesystem;

namespace {

// Folds only A to Z, so the result does not depend on the locale and other bytes stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "scheme://host[:port]" of an address, and what follows it.
struct Split {
  std::string origin;
  std::string host;  // without the port or a user
  std::string path;
};

std::optional<Split> split_url(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::size_t slash = url.find('/', scheme + 3);
  Split out;
  out.origin = std::string(url.substr(0, slash));
  out.path = slash == std::string_view::npos ? std::string() : std::string(url.substr(slash));
  std::string_view authority = url.substr(scheme + 3, slash == std::string_view::npos ? std::string_view::npos
                                                                                       : slash - scheme - 3);
  // The user part is cut from the origin as well, so an address with a user still compares equal
  // to the server's base.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
    out.origin = std::string(url.substr(0, scheme + 3)) + std::string(authority);
  }
  // An IPv6 host keeps its brackets, as its own colons would otherwise be taken for the port's:
  // "[::1]:3000" gives "[::1]".
  if (authority.starts_with('[')) {
    out.host = std::string(authority.substr(0, authority.find(']') + 1));
  } else {
    out.host = std::string(authority.substr(0, authority.find(':')));
  }
  return out;
}

// Accepts exactly two parts: "/me/shop.git/" gives me and shop, while "me", "me/.git" and "me/a/b"
// give nothing. The remote's name is left empty for remote_urls to fill.
std::optional<RemoteMatch> owner_and_name(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.ends_with(".git")) path.remove_suffix(4);
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= path.size()) return std::nullopt;
  if (path.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  return RemoteMatch{std::string(path.substr(0, slash)), std::string(path.substr(slash + 1)), {}};
}

}  // namespace

std::optional<RemoteMatch> remote_repo(const forgejo::Server& server, std::string_view url) {
  url = text::trim(url);
  const std::optional<Split> base = split_url(server.base);
  if (!base) return std::nullopt;
  const std::optional<Split> lan = server.lan_url ? split_url(*server.lan_url) : std::nullopt;
  if (url.find("://") != std::string_view::npos) {
    const std::optional<Split> remote = split_url(url);
    if (!remote) return std::nullopt;
    // The origin holds the scheme and the port, so the same host on another port is a different
    // server here.
    const bool same_origin =
        lower(remote->origin) == lower(base->origin) || (lan && lower(remote->origin) == lower(lan->origin));
    // An ssh address can't share an http origin, so only its host is compared and its port is
    // ignored.
    const bool ssh_same_host = url.starts_with("ssh://") && remote->host == base->host;
    if (!same_origin && !ssh_same_host) return std::nullopt;
    return owner_and_name(remote->path);
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = url.substr(0, colon);
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host != base->host && !(lan && host == lan->host)) return std::nullopt;
  return owner_and_name(url.substr(colon + 1));
}

std::optional<RemoteMatch> remote_urls(const fs::path& repo, const forgejo::Server& server) {
  auto listed = git::output(repo, {"config", "--get-regexp", "^remote\\..*\\.url$"});
  if (!listed || !listed->ok) return std::nullopt;
  std::map<std::string, std::string> remotes;  // by name
  std::string_view rest = listed->text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view key = line.substr(0, space);  // remote.<name>.url
    if (!key.starts_with("remote.") || !key.ends_with(".url")) continue;
    // Drops the 7 characters of "remote." and the 4 of ".url": the 17 of "remote.origin.url" leave
    // the 6 of "origin".
    key = key.substr(7, key.size() - 11);
    // emplace keeps the first address of a remote that has several.
    remotes.emplace(std::string(key), std::string(line.substr(space + 1)));
  }
  // The map is sorted, so when two remotes match, "origin" wins over "rez-os".
  for (const auto& [name, url] : remotes)
    if (auto m = remote_repo(server, url)) {
      m->remote = name;
      return m;
    }
  return std::nullopt;
}

// preset_remote_check reads "reason" from this object without a null check, so the key must stay.
json::Value not_connected_block() {
  return json::Object{
      {"connected", false},
      {"reason",
       "no Git server is configured for this machine — turn the git use on in the machine's set-up, or set "
       "FORGEJO_URL and FORGEJO_ACCESS_TOKEN"}};
}

// Failures are reported in a fixed order: the server's settings, no server at all, the repository,
// then the missing remote.
Result<Link> preset_remote_check(const Result<fs::path>& repo) {
  auto server = forgejo::server();
  if (!server) return std::unexpected(server.error());
  if (!*server) return fail(not_connected_block().find("reason")->as_string());
  if (!repo) return std::unexpected(repo.error());
  auto match = remote_urls(*repo, **server);
  if (!match) return fail(std::string(kNoRemote));
  return Link{std::move(**server), std::move(*match)};
}

json::Value git_block(const std::optional<fs::path>& repo) {
  auto server = forgejo::server();
  if (!server) return json::Object{{"connected", false}, {"reason", server.error().message}};
  if (!*server) return not_connected_block();
  std::optional<RemoteMatch> match;
  if (repo) match = remote_urls(*repo, **server);
  return json::Object{
      {"connected", true},
      {"url", (*server)->base},
      {"lanUrl", (*server)->lan_url ? json::Value(*(*server)->lan_url) : json::Value()},
      {"source", (*server)->source},
      {"repo", match ? json::Value(match->owner + "/" + match->name) : json::Value()},
      {"remote", match ? json::Value(match->remote) : json::Value()},
      {"reason", match ? json::Value()
                       : json::Value("this project's repository has no remote on that server — add one (the `rez-os` "
                                     "remote) and push")}};
}

// An empty optional is still a success: the server took the request but its reply held no usable
// run id.
Result<std::optional<std::uint64_t>> dispatch_workflow(const Link& link, std::string_view workflow, std::string_view ref,
                                                       const json::Value& inputs) {
  const json::Value body = json::Object{{"ref", std::string(ref)}, {"inputs", inputs}, {"return_run_info", true}};
  const std::string path = "/repos/" + text::percent_encode(link.repo.owner) + "/" +
                           text::percent_encode(link.repo.name) + "/actions/workflows/" +
                           text::percent_encode(workflow) + "/dispatches";
  auto reply = forgejo::send(link.server, "POST", path, &body);
  // Error sentences may quote the token, so it is masked. The empty check matters: an empty needle
  // is found at every position and the loop would not end.
  auto redacted = [&](std::string sentence) {
    if (!link.server.token.empty())
      for (std::size_t at = sentence.find(link.server.token); at != std::string::npos;
           at = sentence.find(link.server.token, at))
        sentence.replace(at, link.server.token.size(), "***");
    return sentence;
  };
  if (!reply) return fail(redacted(reply.error().sentence));
  if (reply->status < 200 || reply->status > 299)
    return fail(redacted(forgejo::server_error(reply->status, reply->body).sentence));
  // A value of another kind or a negative number is passed over, and the next name is tried.
  for (const char* key : {"id", "run_id", "workflow_run_id"})
    if (const json::Value* id = reply->body.find(key)) {
      if (id->kind() == json::Kind::Uint) return std::optional<std::uint64_t>(id->as_uint());
      if (id->kind() == json::Kind::Int && id->as_int() >= 0)
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(id->as_int()));
    }
  return std::optional<std::uint64_t>();
}

}  // namespace rez::git_server
