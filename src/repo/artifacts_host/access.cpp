/*
 * Answers the repositories API from the artifacts host and from git itself. Host calls open a
 * client, or are given one, and pass the host's error on unchanged; git runs as a child process
 * with the token in its environment. token_job and list each make one whole answer. branches takes
 * a read token, runs ls-remote through run_git and has branch_line turn each line into a row.
 * remote_access is a separate way in: git's push access calls it once install_remote_access has
 * registered it.
 */
#include "repo/artifacts_host/access.hpp"

#include <algorithm>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "repo/builder/platform.hpp"
#include "repo/git/artifacts_remote.hpp"
#include "repo/git/sync.hpp"

namespace rez::artifacts_host {

using hosting::ErrorKind;

const json::Record<TokenBody>& TokenBody::json_record() {
  static const auto r = json::record<TokenBody>("TokenBody", json::field("id", &TokenBody::id).required(),
                                                json::field("scope", &TokenBody::scope),
                                                json::field("ttl", &TokenBody::ttl));
  return r;
}

const json::Record<TokenAnswer>& TokenAnswer::json_record() {
  using A = TokenAnswer;
  static const auto r = json::record<A>("TokenAnswer", json::field("token", &A::token), json::field("scope", &A::scope),
                                        json::field("expiresAt", &A::expires_at),
                                        json::field("cloneUrl", &A::clone_url),
                                        json::field("cloneCommand", &A::clone_command));
  return r;
}

// The bool answers "may it write?". Only a missing scope falls back to read: an empty string or
// "Read" is an error.
std::expected<bool, Error> write_scope(const std::optional<std::string>& scope) {
  if (!scope || *scope == "read") return false;
  if (*scope == "write") return true;
  return std::unexpected(Error{ErrorKind::BadRequest, "scope must be read or write, not '" + *scope + "'"});
}

std::uint64_t token_lifetime(std::optional<std::uint64_t> ttl) {
  if (!ttl) return 3600;
  // Out-of-range wishes are moved to the nearest bound and not refused: 0 becomes 60 and 100000
  // becomes 86400.
  return std::clamp<std::uint64_t>(*ttl, 60, 86400);
}

std::string clone_command(std::string_view url) {
  std::string quoted;
  for (char c : url) {
    // Inside the quoted argument of git clone, a quote has to close the string, add an escaped
    // quote and open it again: a'b is written a'\''b.
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  // The double quotes let the shell fill in REZ_REPO_TOKEN when the command runs, so this text
  // holds the variable's name and not the token.
  return "GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=http." + quoted +
         ".extraheader GIT_CONFIG_VALUE_0=\"Authorization: Bearer $REZ_REPO_TOKEN\" git clone -- '" + quoted + "'";
}

std::expected<TokenAnswer, Error> token_job(std::string_view id, bool write, std::optional<std::uint64_t> ttl) {
  auto rid = hosting::parse_repository_id(id);
  if (!rid) return std::unexpected(rid.error());
  auto c = open();
  if (!c) return std::unexpected(c.error());
  auto repo = get_repo(*c, rid->owner, rid->name);
  if (!repo) return std::unexpected(repo.error());
  // The lifetime is bounded here, so callers pass the wished ttl as it came.
  auto minted = mint_token(*c, rid->owner, rid->name, write, token_lifetime(ttl));
  if (!minted) return std::unexpected(minted.error());
  TokenAnswer a;
  a.token = std::move(minted->plaintext);
  // Worked out from the request, while the token and its expiry come from the host's reply.
  a.scope = write ? "write" : "read";
  a.expires_at = std::move(minted->expires_at);
  a.clone_url = repo->clone_url;
  a.clone_command = clone_command(repo->clone_url);
  return a;
}

std::expected<Listing, Error> list(const ListRequest& rq) {
  auto c = open();
  if (!c) return std::unexpected(c.error());
  // Fetched in both cases: the answer carries the namespaces, and the listing of all of them walks
  // this list.
  auto namespaces = list_namespaces(*c);
  if (!namespaces) return std::unexpected(namespaces.error());
  Listing out;
  if (rq.ns && !rq.ns->empty() && *rq.ns != "*") {
    // One namespace is paged: the limit is held to 1 to 100 and a cursor leads on to the next
    // page. The other branch uses neither the limit nor the cursor and sets `truncated` instead.
    auto page = list_repos(*c, *rq.ns, rq.q, rq.sort, rq.cursor, std::clamp<std::uint32_t>(rq.limit, 1, 100));
    if (!page) return std::unexpected(page.error());
    out.repos = std::move(page->repos);
    out.cursor = std::move(page->cursor);
  } else {
    auto all = list_all_repos(*c, *namespaces, rq.q, rq.sort);
    if (!all) return std::unexpected(all.error());
    out.repos = std::move(all->repos);
    out.truncated = all->truncated;
  }
  // Moved last, because list_all_repos above still reads it.
  out.namespaces = std::move(*namespaces);
  return out;
}

json::Value to_json(const Listing& l) {
  json::Array repos;
  for (const auto& r : l.repos) repos.push_back(json::to_value(r));
  json::Array namespaces;
  for (const auto& n : l.namespaces) {
    json::Object o;
    o.push_back("name", n.name);
    o.push_back("repoCount", n.repo_count);
    namespaces.push_back(json::Value(std::move(o)));
  }
  json::Object o;
  o.push_back("repos", json::Value(std::move(repos)));
  o.push_back("cursor", l.cursor ? json::Value(*l.cursor) : json::Value());
  // Follows the cursor alone, so a listing of all namespaces that was cut short has hasMore false
  // and truncated true.
  o.push_back("hasMore", l.cursor.has_value());
  o.push_back("namespaces", json::Value(std::move(namespaces)));
  o.push_back("truncated", l.truncated);
  return json::Value(std::move(o));
}

std::expected<std::string, Error> run_git(const std::vector<std::string>& args, const git::EnvPairs& env,
                                          std::chrono::seconds limit) {
  // With this set, git fails when it lacks credentials where it would otherwise wait at a prompt.
  git::EnvPairs all{{"GIT_TERMINAL_PROMPT", "0"}};
  all.insert(all.end(), env.begin(), env.end());
  auto out = git::run(".", args, std::chrono::duration_cast<std::chrono::milliseconds>(limit), all);
  // No result at all means the run itself failed, and the runner's message is used. A git that ran
  // and reported failure is handled next, with its own error output.
  if (!out) return std::unexpected(Error{ErrorKind::Upstream, out.error().message});
  if (!out->success)
    return std::unexpected(Error{ErrorKind::Upstream, "git " + (args.empty() ? std::string() : args.front()) + ": " +
                                                          std::string(text::trim(out->stderr_bytes))});
  return text::lossy_utf8(out->stdout_bytes);
}

std::optional<hosting::BranchRow> branch_line(std::string_view line, const std::optional<std::string>& default_branch) {
  constexpr std::string_view kHeads = "refs/heads/";
  const auto tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  auto ref = text::trim(line.substr(tab + 1));
  // "1a2b", a tab and "refs/heads/feat/x" give sha 1a2b and name feat/x, the later slash kept. A
  // tag, or the bare prefix with no name after it, gives no row.
  if (!ref.starts_with(kHeads) || ref.size() == kHeads.size()) return std::nullopt;
  hosting::BranchRow row;
  row.sha = std::string(text::trim(line.substr(0, tab)));
  row.name = std::string(ref.substr(kHeads.size()));
  row.is_default = default_branch && *default_branch == row.name;
  return row;
}

std::expected<std::vector<hosting::BranchRow>, Error> branches(const Client& c, const hosting::Repo& repo) {
  auto rid = hosting::parse_repository_id(repo.id);
  if (!rid) return std::unexpected(rid.error());
  auto token = repo_token(c, rid->owner, rid->name, false);
  if (!token) return std::unexpected(token.error());
  // Trimmed once, so git and the bearer pairs get the same address.
  const std::string url(text::trim(repo.clone_url));
  // "--" ends git's options, so the address is read as an address even if it starts with a dash.
  auto out = run_git({"ls-remote", "--heads", "--", url}, git_credentials::bearer_env(url, *token), std::chrono::seconds(30));
  if (!out) return std::unexpected(out.error());
  std::vector<hosting::BranchRow> rows;
  // A view into `out`, which must outlive the loop; the rows hold their own copies.
  std::string_view rest = *out;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (auto row = branch_line(rest.substr(0, end), repo.default_branch)) rows.push_back(std::move(*row));
    // A last line without a newline is still taken, since substr up to npos reaches the end; the
    // empty view then ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  std::sort(rows.begin(), rows.end(), [](const hosting::BranchRow& a, const hosting::BranchRow& b) {
    // With main as default, the names dev, main, a come out as main, a, dev.
    if (a.is_default != b.is_default) return a.is_default;
    return a.name < b.name;
  });
  return rows;
}

Result<git::EnvPairs> remote_access(std::string_view url, bool write) {
  auto remote = git_credentials::parse_artifacts_remote(url);
  if (!remote) return fail("'" + std::string(url) + "' is not a Ruz Irazuzaru remote");
  // A fork made here is reached through the platform project it was made for.
  if (auto project = builder::repo_project_of(url)) {
    // Such a remote gets its token from the builder platform, and the person's Cloudflare
    // credential is not consulted, even when this fails.
    auto token = builder::zevireru().repo_token(*project, write);
    if (!token) return std::unexpected(token.error());
    return git_credentials::bearer_env(text::trim(url), token->token);
  }
  // Shared by three cases below: no credential, no client from it, and a remote on another
  // account's host.
  const std::string unknown = "can't tell which builder project the Ruz Irazuzaru repo '" + remote->repo +
                              "' belongs to \u2014 sync the project to the builder again";
  auto cr = credentials();
  if (!cr) return fail(unknown);
  auto client = connect(*cr);
  if (!client) return fail(unknown);
  // Host names ignore case, so both sides are lowered. The check comes before repo_token, so no
  // token is asked for when the remote belongs to another account.
  if (text::ascii_lower(remote->host) != text::ascii_lower(client->account_id + std::string(git_credentials::kArtifactsHostSuffix)))
    return fail(unknown);
  auto token = repo_token(*client, remote->ns, remote->repo, write);
  if (!token)
    return fail("could not get access to the Ruz Irazuzaru repository with the Cloudflare credential: " +
                hosting::not_connected_text(token.error()));
  return git_credentials::bearer_env(text::trim(url), *token);
}

void install_remote_access() { git_credentials::set_artifacts_access(&remote_access); }

}  // namespace rez::artifacts_host

REZ_JSON_RECORD(rez::artifacts_host::TokenBody);
REZ_JSON_RECORD(rez::artifacts_host::TokenAnswer);
