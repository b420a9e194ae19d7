/*
 * Finds out which repository on the configured Git server a checkout belongs to, and starts
 * workflows there. remote_urls lists the checkout's remotes and puts each address to remote_repo,
 * which matches the server part and leaves the path to owner_and_name. preset_remote_check and
 * git_block both build on that search: one gives a Link or a reason to stop, the other a JSON view
 * that holds the reason as a member. dispatch_workflow takes the Link, so the server and the match
 * must have been found before.
 */
#include "repo/forgejo/remotes.hpp"

#include <map>

#include "base/text/percent.hpp"
#include "base/text/text.hpp"
#include "repo/git/run.hpp"

namespace rez::forgejo {

namespace fs = std::filesystem;

namespace {

// Takes exactly two pieces: "/o/r.git/" gives "o" and "r", while "o", "o/" and "o/r/x" give
// nothing. The remote's name stays empty here, for remote_urls to fill in.
std::optional<RemoteMatch> owner_and_name(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // Comes after the trailing slashes are gone, or "o/r.git/" would keep its ending. "o/.git"
  // shrinks to "o/" and is refused below for its empty name.
  if (path.ends_with(".git")) path.remove_suffix(4);
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= path.size()) return std::nullopt;
  if (path.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  return RemoteMatch{std::string(path.substr(0, slash)), std::string(path.substr(slash + 1)), {}};
}

}  // namespace

std::optional<RemoteMatch> remote_repo(const Server& server, std::string_view url) {
  url = text::trim(url);
  const std::optional<std::string> base = url_origin(server.base);
  const std::optional<std::string> host = url_host(server.base);
  if (!base || !host) return std::nullopt;
  const std::optional<std::string> lan = server.lan_url ? url_origin(*server.lan_url) : std::nullopt;
  const std::optional<std::string> lan_host = server.lan_url ? url_host(*server.lan_url) : std::nullopt;
  // The full form has to be tested first: it contains a colon as well, and the short form below
  // would read its scheme as a host.
  if (url.find("://") != std::string_view::npos) {
    const std::optional<std::string> origin = url_origin(url);
    if (!origin) return std::nullopt;
    const bool same_origin = text::ascii_iequals(*origin, *base) || (lan && text::ascii_iequals(*origin, *lan));
    // An ssh address can't equal a web origin, as its scheme differs, so here the host alone
    // decides.
    const bool ssh_same_host = url.starts_with("ssh://") && url_host(url) == host;
    if (!same_origin && !ssh_same_host) return std::nullopt;
    return owner_and_name(url_path(url));
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view at_host = url.substr(0, colon);
  // Drops the user: "git@host:o/r.git" leaves "host" to compare and "o/r.git" as the path. Unlike
  // the origins above, the hosts are compared exactly, case included.
  if (const std::size_t at = at_host.rfind('@'); at != std::string_view::npos) at_host = at_host.substr(at + 1);
  if (at_host != *host && !(lan_host && at_host == *lan_host)) return std::nullopt;
  return owner_and_name(url.substr(colon + 1));
}

std::optional<RemoteMatch> remote_urls(const fs::path& repo, const Server& server) {
  auto listed = git::output(repo, {"config", "--get-regexp", "^remote\\..*\\.url$"});
  // git config also exits with a failure when no key matches, so a checkout without remotes ends
  // here like one that can't be read.
  if (!listed || !listed->ok) return std::nullopt;
  // The sorted map fixes the order of the search: "origin" is tried before "upstream", whatever
  // their order in the configuration.
  std::map<std::string, std::string> remotes;  // by name
  std::string_view rest = listed->text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Splits at the first space, so any later space stays part of the address.
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view key = line.substr(0, space);  // remote.<name>.url
    if (!key.starts_with("remote.") || !key.ends_with(".url")) continue;
    // Removes "remote." (7) and ".url" (4): "remote.origin.url" has 17 characters, and the 6 from
    // position 7 are "origin". The pattern given to git asks for both parts, so a key has at least
    // 11.
    key = key.substr(7, key.size() - 11);
    // emplace keeps the first entry, so a remote with several addresses is judged by the first one
    // listed.
    remotes.emplace(std::string(key), std::string(line.substr(space + 1)));
  }
  for (const auto& [name, url] : remotes)
    if (auto m = remote_repo(server, url)) {
      m->remote = name;
      return m;
    }
  return std::nullopt;
}

// preset_remote_check takes its sentence from the "reason" member, which must therefore remain a
// string under that key.
json::Value not_connected_block() {
  return json::Object{
      {"connected", false},
      {"reason",
       "no Git server is configured for this machine — turn the git use on in the machine's set-up, or set "
       "FORGEJO_URL and FORGEJO_ACCESS_TOKEN"}};
}

// The server is checked before the repository folder, so on a machine without one the reader hears
// about the set-up first, even when the folder has a problem too.
Result<Link> preset_remote_check(const Result<fs::path>& repo) {
  auto server = forgejo::server();
  if (!server) return std::unexpected(server.error());
  if (!*server) return fail(not_connected_block().find("reason")->as_string());
  if (!repo) return std::unexpected(repo.error());
  auto match = remote_urls(*repo, **server);
  if (!match) return fail(std::string(kNoRemote));
  // The server is moved from only now, after remote_urls has finished with it.
  return Link{std::move(**server), std::move(*match)};
}

// "connected" says that a server is configured, not that the project is on it. Without a folder or
// a matching remote it is still true, and "reason" is filled while "repo" and "remote" are left
// without a value.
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

Result<std::optional<std::uint64_t>> dispatch_workflow(const Link& link, std::string_view workflow, std::string_view ref,
                                                       const json::Value& inputs) {
  const json::Value body = json::Object{{"ref", std::string(ref)}, {"inputs", inputs}, {"return_run_info", true}};
  const std::string path = "/repos/" + text::percent_encode(link.repo.owner) + "/" +
                           text::percent_encode(link.repo.name) + "/actions/workflows/" +
                           text::percent_encode(workflow) + "/dispatches";
  auto reply = send(link.server, "POST", path, &body);
  auto redacted = [&](std::string sentence) {
    // An empty token must be skipped: an empty search text is found at every position, and the
    // loop would never end. Both failure sentences below pass through here because a server or
    // transport message may repeat the token.
    if (!link.server.token.empty())
      for (std::size_t at = sentence.find(link.server.token); at != std::string::npos;
           at = sentence.find(link.server.token, at))
        sentence.replace(at, link.server.token.size(), "***");
    return sentence;
  };
  if (!reply) return fail(redacted(reply.error().sentence));
  if (reply->status < 200 || reply->status > 299)
    return fail(redacted(server_error(reply->status, reply->body).sentence));
  // Tries the three keys in order and takes the first that holds a non-negative integer; a key
  // with another kind of value is passed over.
  for (const char* key : {"id", "run_id", "workflow_run_id"})
    if (const json::Value* id = reply->body.find(key)) {
      if (id->kind() == json::Kind::Uint) return std::optional<std::uint64_t>(id->as_uint());
      if (id->kind() == json::Kind::Int && id->as_int() >= 0)
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(id->as_int()));
    }
  // The server accepted the dispatch but named no run. That is still a success, so callers must
  // not take the empty value for a failure.
  return std::optional<std::uint64_t>();
}

}  // namespace rez::forgejo
