/*
 * Looks up the live facts about deploy targets: whether a URL answers, which version Cloudflare
 * runs, the latest CI run on GitHub or the Forgejo server, the state of local apps, and commits in
 * local repositories. `live_sources` packs these lookups into a set of callbacks. Probes, versions
 * and CI runs go through three process-wide maps of kept answers, which `forget_kept_answers`
 * empties together. The Cloudflare client and GitHub token are instead shared within one set and
 * looked up on first need. A lookup that finds nothing gives an empty value, which is kept
 * distinct from an error.
 */
#include "providers/deployments/sources.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/text/percent.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "providers/cloudflare/client.hpp"
#include "providers/deployments/jobs.hpp"
#include "providers/deployments/kept.hpp"
#include "providers/roror/roror.hpp"
#include "repo/forgejo/forgejo.hpp"
#include "repo/git/refs.hpp"
#include "repo/git/run.hpp"
#include "repo/github/client.hpp"
#include "service/daemon/http_client.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::deployments {

namespace {

using std::chrono::steady_clock;

// The probe's answers and the versions and CI runs (GitHub's and the Git
// server's share one map, their keys never meet).
KeptAnswers<LiveCheck>& probe_answers() {
  static KeptAnswers<LiveCheck> k;
  return k;
}
KeptAnswers<VersionFound>& version_answers() {
  static KeptAnswers<VersionFound> k;
  return k;
}
KeptAnswers<CiFound>& run_answers() {
  static KeptAnswers<CiFound> k;
  return k;
}

// The steady clock is used because a change of the system time cannot make the difference
// negative.
std::uint64_t elapsed_ms(steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - since).count());
}

// Only `s` is lowered, so `prefix` must already be in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::ascii_lower(s.substr(0, prefix.size())) == prefix;
}

struct Address {
  std::string host;
  std::uint16_t port = 0;
};

Result<Address> address_of(std::string_view url) {
  const std::string not_http = "'" + std::string(url) + "' is not an http(s) URL";
  std::string_view rest;
  std::uint16_t port = 0;
  if (starts_with_ci(url, "https://")) {
    rest = url.substr(8), port = 443;
  } else if (starts_with_ci(url, "http://")) {
    rest = url.substr(7), port = 80;
  } else {
    return fail(not_http);
  }
  // Spaces and control bytes are refused anywhere in the URL, because the probe later sends the
  // URL as given. Bytes from 0x80 up pass this test.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return fail(not_http);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user part, so an earlier "@" inside it is not mistaken for the start of
  // the host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port_text;
  // A bracketed IPv6 address holds colons of its own, so the port may only follow the closing
  // bracket.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(not_http);
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return fail(not_http);
      port_text = authority.substr(close + 2);
      if (port_text.empty()) return fail("the url has no usable port");
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
    // A colon with nothing after it is an error; the scheme's default port is not assumed.
    if (port_text.empty()) return fail("the url has no usable port");
  }
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  if (host.empty()) return fail("the url has no host");
  if (!port_text.empty()) {
    unsigned long n = 0;
    for (char c : port_text) {
      // Testing `n` before it grows keeps it small however many digits follow. 65536 still leaves
      // the loop, and the check after it refuses that along with 0.
      if (c < '0' || c > '9' || n > 65535) return fail("the url has no usable port");
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n == 0 || n > 65535) return fail("the url has no usable port");
    port = static_cast<std::uint16_t>(n);
  }
  return Address{std::string(host), port};
}

// The pointer leads into `o` and is null when the member is missing or is not a string.
const std::string* string_member(const json::Value& o, std::string_view key) {
  const json::Value* v = o.is_object() ? o.find(key) : nullptr;
  return v ? v->get_string() : nullptr;
}

// The order of `keys` is the order of preference; a member that is empty or not a string is passed
// over like a missing one.
std::optional<std::string> first_nonempty(const json::Value& o, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (const std::string* s = string_member(o, k); s && !s->empty()) return *s;
  return std::nullopt;
}

std::string refusal_text(const api::Refusal& r) {
  if (const json::Value* e = r.body.find("error"); e && e->is_string()) return e->as_string();
  return "Cloudflare request failed";
}

// A leading "-" would be read by git as an option. Names using characters outside this set, such
// as "~", "^", ":" or "@", count as not found even if git would accept them.
bool valid_ref(std::string_view ref) {
  if (ref.empty() || ref.size() > 200 || ref.front() == '-') return false;
  return std::all_of(ref.begin(), ref.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
  });
}

// Cloudflare, once per view: the client of the configured credentials.
class CloudflareOnce {
 public:
  // `call_once` makes concurrent callers wait for the first lookup. A failed one is remembered
  // too: the object keeps answering null, and new credentials are seen only by a new object. The
  // pointer is good as long as this object lives.
  const cloudflare::Client* client() {
    std::call_once(once_, [this] {
      if (auto creds = cloudflare::credentials())
        if (auto c = cloudflare::Client::make(*creds)) client_.emplace(std::move(*c));
    });
    return client_ ? &*client_ : nullptr;
  }

 private:
  std::once_flag once_;
  std::optional<cloudflare::Client> client_;
};

// Works like `CloudflareOnce`, for the GitHub token: one lookup, with its absence remembered as
// well.
class GithubOnce {
 public:
  const github::Token* token() {
    std::call_once(once_, [this] { token_ = github::token(); });
    return token_ ? &*token_ : nullptr;
  }

 private:
  std::once_flag once_;
  std::optional<github::Token> token_;
};

template <class T>
Result<T> from_cloudflare(Result<T, api::Refusal> r) {
  // Error text from the provider may repeat a secret value, so known values are redacted before it
  // goes any further.
  if (!r) return fail(known_values::redact_known_values(refusal_text(r.error())));
  return std::move(*r);
}

Result<json::Value> cloudflare_get(const cloudflare::Client& c, const std::string& url) {
  auto env = from_cloudflare(c.call("GET", url));
  if (!env) return std::unexpected(std::move(env.error()));
  return std::move(env->result);
}

// An error means the lookup failed; an empty optional means it worked but there is no version to
// show. The name is checked as a path segment before any kind is looked at, so a refused name
// fails without a request.
VersionFound fetch_version(const cloudflare::Client& c, const std::string& kind, const std::string& name) {
  auto seg = from_cloudflare(cloudflare::segment(name, "name"));
  if (!seg) return std::unexpected(std::move(seg.error()));
  if (kind == "pages") {
    auto project = from_cloudflare(cloudflare::get_pages_project(c, name));
    if (!project) return std::unexpected(std::move(project.error()));
    return pages_version(*project);
  }
  if (kind == "builder") {
    auto script = from_cloudflare(cloudflare::get_dispatch_script(c, "mossgate-apps", name));
    if (!script) return std::unexpected(std::move(script.error()));
    return builder_version(*script);
  }
  // A kind without a version lookup is an empty answer, not an error.
  if (kind != "worker") return std::optional<RunningVersion>();
  const std::string script = c.account_url() + "/workers/scripts/" + *seg;
  auto listed = cloudflare_get(c, script + "/deployments");
  if (!listed) return std::unexpected(std::move(listed.error()));
  // The list is accepted inside a "deployments" member or as the whole result.
  const json::Value* list = listed->is_object() ? listed->find("deployments") : &*listed;
  if (!list || !list->is_array() || list->as_array().empty()) return std::optional<RunningVersion>();
  // The newest: the latest creation time, the first of equal ones.
  const json::Value* newest = &list->as_array().front();
  for (const auto& d : list->as_array()) {
    const std::string* at = string_member(d, "created_on");
    const std::string* best = string_member(*newest, "created_on");
    // Times are compared as text, which follows time order as long as they share one ISO format.
    // An entry without a time never replaces another, but gives way to the first that has one.
    if (at && (!best || *at > *best)) newest = &d;
  }
  // The number is an extra: when the detail lookup fails, the version is still returned, only
  // without it.
  std::optional<std::uint64_t> number;
  if (auto id = active_version_id(*newest)) {
    if (auto detail = cloudflare::get_script_version(c, name, *id))
      if (const json::Value* n = detail->is_object() ? detail->find("number") : nullptr) {
        std::uint64_t u = 0;
        if (n->is_integer() && n->get_u64(u)) number = u;
      }
  }
  return worker_version(*newest, number);
}

CiFound fetch_github_run(const github::Token& token, const GithubKey& key) {
  auto reply = github::get_json(latest_run_path(key), token);
  if (!reply) return fail(known_values::redact_known_values(reply.error().message));
  if (reply->status != 200) return fail(known_values::redact_known_values(github::api_error_text(*reply)));
  const json::Value* runs = reply->body.is_object() ? reply->body.find("workflow_runs") : nullptr;
  if (!runs || !runs->is_array() || runs->as_array().empty()) return std::optional<CiRun>();
  // The path asks for one run per page, so the front entry is the one wanted.
  return workflow_run(runs->as_array().front());
}

// A server that is not set up or cannot be read, unreadable remotes, or no remote on that server
// all mean no run. Only a failed request to the server is an error.
CiFound fetch_server_run(const std::string& folder) {
  auto server = forgejo::server();
  if (!server || !*server) return std::optional<CiRun>();
  auto remotes = git::remotes_with_urls(folder);
  if (!remotes) return std::optional<CiRun>();
  // Sorting by name makes the pick repeatable when several remotes point at the server.
  std::sort(remotes->begin(), remotes->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::optional<std::pair<std::string, std::string>> repo;
  for (const auto& r : *remotes)
    if ((repo = repo_on_server((*server)->base, r.url))) break;
  if (!repo) return std::optional<CiRun>();
  // Owner and name are encoded separately so that the "/" between them stays a separator.
  auto reply = forgejo::get(**server, "/repos/" + query_encoded(repo->first) + "/" +
                                          query_encoded(repo->second) + "/actions/runs?limit=1");
  if (!reply) return fail(known_values::redact_known_values(reply.error().sentence));
  const json::Value* runs = reply->body.is_object() ? reply->body.find("workflow_runs") : nullptr;
  if (!runs || !runs->is_array() || runs->as_array().empty()) return std::optional<CiRun>();
  return server_run(runs->as_array().front());
}

}  // namespace

// Asks a URL for its status without fetching the content. The host is resolved and its addresses
// are checked before a connection is made, and each failure is returned inside the `LiveCheck` as
// a sentence in `error`, with `status` left unset.
LiveCheck probe_url(const std::string& url, const ProbeNet& net) {
  const auto started = steady_clock::now();
  LiveCheck check;
  check.checked_at = time::now_rfc3339();
  // Failures leave through here, so each carries the time spent so far.
  const auto refused = [&](std::string why) {
    check.error = std::move(why);
    check.ms = elapsed_ms(started);
    return check;
  };
  auto address = address_of(url);
  if (!address) return refused(address.error().message);
  std::vector<net_guard::IpAddress> found;
  // An address written as a literal needs no lookup, but still goes through the check below.
  if (auto literal = net_guard::parse_ip(address->host)) {
    found.push_back(*literal);
  } else {
    auto resolved = net.resolve(address->host);
    if (!resolved) return refused("could not resolve '" + address->host + "': " + resolved.error().message);
    found = std::move(*resolved);
  }
  if (found.empty()) return refused("'" + address->host + "' resolved to no address");
  // One refused address refuses the whole host, even if the others are public. A name that
  // resolves to a public and a loopback address is therefore not probed.
  for (const auto& a : found)
    if (net.refused(a))
      return refused("not probed: '" + address->host + "' resolves to " + net_guard::ip_text(a) +
                     " (a private or loopback address)");

  using std::chrono::milliseconds;
  // The "timed out after 5s" sentence below repeats the 5000 ms given here, so change both
  // together.
  auto made = daemon::HttpClient::make(milliseconds(3000), milliseconds(5000), 64 * 1024, daemon::TlsSettings{});
  if (!made) return refused("probe client: the HTTP client could not be built");
  // The request goes to the address that was checked: no second lookup.
  const daemon::HttpClient client = made->pinned(address->host, address->port, net_guard::ip_text(found.front()));
  const auto send = [&](std::string method) {
    daemon::HttpExchange x;
    x.method = std::move(method);
    x.url = url;
    x.headers = {{"User-Agent", "rez-platform deployments"}};
    // Declines the body, since only the status is wanted; this matters for the GET retry.
    x.read_body = [](long, const auto&) { return false; };
    return client.send(x);
  };
  auto answer = send("HEAD");
  // 405 and 501 say that the server does not take HEAD, not that the page is down, so GET is tried
  // once. Other statuses, such as 404, stand as the answer.
  if (answer && (answer->status == 405 || answer->status == 501)) answer = send("GET");
  if (!answer) {
    if (answer.error().kind == daemon::HttpFailure::Kind::Timeout) return refused("timed out after 5s");
    return refused("could not connect: " + known_values::redact_known_values(answer.error().text));
  }
  // Whatever status came back counts as an answer, so a 500 is reported in `status` and leaves
  // `error` unset.
  check.status = static_cast<std::uint16_t>(answer->status);
  check.ms = elapsed_ms(started);
  return check;
}

std::string query_encoded(std::string_view value) { return text::percent_encode(value); }

// For repository "o/r", workflow "deploy.yml" and branch "main" this gives
// "/repos/o/r/actions/workflows/deploy.yml/runs?per_page=1&branch=main". Only the branch is
// encoded; the repository and workflow names go in as they stand.
std::string latest_run_path(const GithubKey& key) {
  std::string path = key.workflow ? "/repos/" + key.full_name + "/actions/workflows/" + *key.workflow + "/runs?per_page=1"
                                  : "/repos/" + key.full_name + "/actions/runs?per_page=1";
  if (key.branch) path += "&branch=" + query_encoded(*key.branch);
  return path;
}

// Reads a run of the Forgejo server into the same record as `workflow_run`. Unlike there, a run
// without a usable number is kept, with 0 as its number.
std::optional<CiRun> server_run(const json::Value& run) {
  if (!run.is_object()) return std::nullopt;
  CiRun out;
  for (auto key : {"index_in_repo", "run_number", "id"}) {
    const json::Value* n = run.find(key);
    if (!n || !n->is_integer()) continue;
    std::uint64_t u = 0;
    out.run = n->get_u64(u) ? u : 0;  // a negative number reads as 0
    // The first integer member ends the search, even when it is negative and reads as 0; the later
    // keys are not tried.
    break;
  }
  out.name = first_nonempty(run, {"display_title", "title"});
  if (!out.name) out.name = first_nonempty(run, {"workflow_id", "name"});
  const std::string state = first_nonempty(run, {"status"}).value_or("");
  // The server has one state where GitHub has a status and a conclusion. "failure" becomes
  // completed with conclusion failure, "running" becomes in_progress, and anything else, a missing
  // state included, becomes queued without a conclusion.
  if (state == "success" || state == "failure" || state == "skipped" || state == "cancelled") {
    out.status = "completed";
    out.conclusion = state;
  } else {
    out.status = state == "running" ? "in_progress" : "queued";
  }
  out.url = first_nonempty(run, {"html_url", "url"});
  // The start time is preferred here, whereas `workflow_run` prefers the update time.
  out.at = first_nonempty(run, {"started", "created", "created_at", "updated"});
  out.branch = first_nonempty(run, {"prettyref", "head_branch"});
  out.sha = first_nonempty(run, {"commit_sha", "head_sha"});
  return out;
}

// Gives owner and name when the remote lies on the server at `base`. With a base whose host is
// "h", the remote "git@h:o/n.git" loses "git@", matches "h" up to the colon, and leaves "o/n.git",
// which gives "o" and "n".
std::optional<std::pair<std::string, std::string>> repo_on_server(std::string_view base, std::string_view remote) {
  std::string_view b = base;
  while (b.ends_with('/')) b.remove_suffix(1);
  std::string_view path;
  // The "/" right after the base keeps a longer host name that merely begins with the base from
  // matching. Case is ignored in the base but kept in the path.
  if (remote.size() > b.size() && starts_with_ci(remote, text::ascii_lower(b)) && remote[b.size()] == '/') {
    path = remote.substr(b.size() + 1);
  } else {
    // ssh forms: ssh://[user@]host[:port]/owner/name, [user@]host:owner/name
    std::string_view host = b.substr(b.find("://") == std::string_view::npos ? 0 : b.find("://") + 3);
    // Only the host name is compared for ssh remotes, since the web port in the base says nothing
    // about the ssh port.
    host = host.substr(0, host.find_first_of(":/"));
    std::string_view r = remote;
    bool scp = true;
    if (starts_with_ci(r, "ssh://")) r.remove_prefix(6), scp = false;
    // An "@" counts as the end of a user name only before the first ":" or "/"; further on it
    // belongs to the path.
    if (const auto at = r.find('@'); at != std::string_view::npos && at < r.find_first_of(":/")) r.remove_prefix(at + 1);
    const auto end = r.find_first_of(scp ? ":" : ":/");
    if (host.empty() || end == std::string_view::npos || text::ascii_lower(r.substr(0, end)) != text::ascii_lower(host))
      return std::nullopt;
    r.remove_prefix(end);
    if (!scp && r.starts_with(':')) r.remove_prefix(std::min(r.size(), r.find('/')));
    path = r.substr(1);
  }
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.ends_with(".git")) path.remove_suffix(4);
  const auto slash = path.find('/');
  // Exactly two non-empty parts are accepted: "o/n" passes, while "o", "/n" and "a/b/c" do not.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= path.size() ||
      path.find('/', slash + 1) != std::string_view::npos)
    return std::nullopt;
  return std::make_pair(std::string(path.substr(0, slash)), std::string(path.substr(slash + 1)));
}

// The "^{commit}" suffix makes git follow an annotated tag to its commit and refuse other objects.
// It also forces a look at the object itself: `--verify` alone accepts a full-length id that the
// repository does not hold, and `has_commit` relies on the difference.
std::optional<std::string> commit_of(const std::string& repo, std::string_view ref) {
  if (!valid_ref(ref)) return std::nullopt;
  auto r = git::output(repo, {"rev-parse", "-q", "--verify", std::string(ref) + "^{commit}"});
  if (!r || !r->ok) return std::nullopt;
  std::string id(text::trim(r->text));
  if (id.empty()) return std::nullopt;
  return id;
}

// A named branch is looked for on each remote and then locally, and is none if not found; HEAD
// never stands in for it. Without a name the order is each remote's HEAD, the current branch on
// each remote, then the local HEAD.
std::optional<std::string> branch_tip(const std::string& repo, const std::optional<std::string>& branch) {
  std::vector<std::string> remotes;
  if (auto listed = git::remotes_with_urls(repo))
    for (auto& r : *listed) remotes.push_back(std::move(r.name));
  // "origin" is tried last even when it is not listed or the listing failed, because its tracking
  // refs may still be in the repository.
  if (std::find(remotes.begin(), remotes.end(), "origin") == remotes.end()) remotes.emplace_back("origin");
  if (branch) {
    for (const auto& r : remotes)
      if (auto c = commit_of(repo, r + "/" + *branch)) return c;
    return commit_of(repo, *branch);
  }
  std::optional<std::string> current;
  // This fails on a detached HEAD, which leaves `current` absent and skips the second round below.
  if (auto b = git::output(repo, {"symbolic-ref", "--short", "-q", "HEAD"}); b && b->ok) {
    std::string name(text::trim(b->text));
    if (!name.empty()) current = std::move(name);
  }
  for (const auto& r : remotes)
    if (auto c = commit_of(repo, r + "/HEAD")) return c;
  if (current)
    for (const auto& r : remotes)
      if (auto c = commit_of(repo, r + "/" + *current)) return c;
  return commit_of(repo, "HEAD");
}

// The state of local apps is not among these maps; a refreshing `machine_status` callback forgets
// it per app.
void forget_kept_answers() {
  probe_answers().clear();
  version_answers().clear();
  run_answers().clear();
}

// The callbacks hold the two credential objects through shared pointers, so they stay usable after
// this function returns. The inner fetch lambdas capture by reference and must therefore run
// before the map's `get` or `get_shared` returns.
DeploymentSources live_sources(bool refresh) {
  auto cloudflare = std::make_shared<CloudflareOnce>();
  auto gh = std::make_shared<GithubOnce>();
  DeploymentSources s;
  s.probe_url = [refresh](const std::string& url) {
    return probe_answers().get(url, refresh, [&] { return probe_url(url); });
  };
  s.cloudflare_configured = [cloudflare] { return cloudflare->client() != nullptr; };
  s.running_version = [refresh, cloudflare](const std::string& kind, const std::string& name) {
    // The key, such as "worker:shop", must be built the same way in `target_kept`, or kept
    // versions would not be recognised there.
    return version_answers().get_shared(kind + ":" + name, refresh, [&]() -> VersionFound {
      const cloudflare::Client* c = cloudflare->client();
      if (!c) return fail("Cloudflare is not configured");
      return fetch_version(*c, kind, name);
    });
  };
  s.github_connected = [gh] { return gh->token() != nullptr; };
  s.ci_for_repo = [refresh, gh](const GithubKey& key) {
    return run_answers().get(key.text(), refresh, [&]() -> CiFound {
      const github::Token* token = gh->token();
      if (!token) return fail("GitHub is not connected");
      return fetch_github_run(*token, key);
    });
  };
  s.ci_on_this_machine = [refresh](const std::string& folder) {
    // The prefix keeps folder keys apart from the GitHub keys in the shared map.
    return run_answers().get("forgejo|" + folder, refresh, [&] { return fetch_server_run(folder); });
  };
  s.machine_status = [refresh](const std::string& app) -> MachineFound {
    auto runtime = roror::unsupported();
    if (!runtime) return fail(known_values::redact_known_values(runtime.error().message));
    // This `get` takes no refresh flag, so the app's kept state has to be dropped before asking.
    if (refresh) machine_status::forget(app);
    auto got = machine_status::get(**runtime, app);
    if (!got) return fail(known_values::redact_known_values(got.error().message));
    return got;
  };
  s.machine_job = [](const std::string& project_id, const std::string& target_id) -> std::optional<json::Value> {
    auto job = machine_jobs::get(project_id, target_id);
    if (!job) return std::nullopt;
    return machine_jobs::job_value(*job);
  };
  s.branch_head = [](const std::string& repo, const std::optional<std::string>& branch) {
    return branch_tip(repo, branch);
  };
  s.has_commit = [](const std::string& repo, const std::string& commit) { return commit_of(repo, commit).has_value(); };
  // On a refresh `target_kept` and `run_kept` stay unset, because kept answers are not to be
  // relied on; callers must test for them before calling.
  if (refresh) return s;
  // True when the target needs no lookup: its URL, if it has one, has a kept probe, and a
  // Cloudflare kind has a kept version too. Apps on this machine always answer false, since their
  // state is not in these maps.
  s.target_kept = [](const project::DeployTarget& t) {
    if (t.kind == "this-machine") return false;
    if (t.url && !probe_answers().has(*t.url)) return false;
    return !is_cloudflare_kind(t.kind) || version_answers().has(t.kind + ":" + t.name);
  };
  s.run_kept = [](const GithubKey& key) { return run_answers().has(key.text()); };
  return s;
}

}  // namespace rez::deployments
