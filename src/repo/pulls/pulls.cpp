/*
 * Opens a pull request on the Git host that a repository's remotes point to, and reports the state
 * of pull requests given as links. choose_host comes first: it matches the remotes against the
 * configured server, then GitHub, and returns the host, the remote's name, and the environment and
 * secrets for a push. open_on_host takes that choice, checks the request, pushes if asked, and
 * returns an open pull request it finds or makes. The functions that look up and build hosts sit
 * in one mutex-guarded HostSide, which has to be set beforehand. Failures travel as a fault kind
 * with a sentence meant to be read by a person.
 */
#include "repo/pulls/pulls.hpp"

#include <mutex>
#include <thread>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "repo/forgejo/forgejo.hpp"
#include "repo/git/refs.hpp"
#include "repo/github/full_name.hpp"

namespace rez::pulls {

namespace fs = std::filesystem;

const json::Record<OpenBody>& OpenBody::json_record() {
  using B = OpenBody;
  // Built once, on the first call, and shared afterwards; the language makes that first
  // initialisation safe across threads.
  static const auto r = json::record<B>(
      "OpenBody", json::field("branch", &B::branch).required(), json::field("base", &B::base),
      json::field("title", &B::title).required(), json::field("body", &B::body), json::field("push", &B::push),
      json::field("remote", &B::remote));
  return r;
}

json::Value to_json(const OpenAnswer& a) {
  json::Object o;
  o.push_back("host", json::Value(a.host));
  o.push_back("repo", json::Value(a.repo));
  o.push_back("remote", json::Value(a.remote));
  o.push_back("pull", hosting::to_json(a.pull));
  o.push_back("existing", json::Value(a.existing));
  // pushed is left out when nothing was sent, while warnings is present even when empty.
  if (a.pushed) o.push_back("pushed", json::Value(*a.pushed));
  json::Array w;
  for (const auto& x : a.warnings) w.push_back(json::Value(x));
  o.push_back("warnings", json::Value(std::move(w)));
  return json::Value(std::move(o));
}

namespace {

// Guards g_side. Readers take a copy under the lock and call its functions after letting go, so a
// slow host lookup does not hold up others.
std::mutex g_side_mu;
HostSide g_side;

using K = hosting::FaultKind;
PullError err(K kind, std::string sentence) { return PullError{kind, std::move(sentence)}; }

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string cut(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

// Counts UTF-8 characters by skipping continuation bytes (binary 10xxxxxx): "é" is C3 A9 and
// counts as 1. This is what makes the title limit one of characters, not bytes.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (const unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Three bytes become four characters, and a tail of one or two is padded with '='. "Ma" is 4D 61,
// so v is 4D6100 in hex; its 6-bit groups are 19, 22 and 4, giving "TWE=". The casts to unsigned
// char keep bytes above 7F from turning negative and spilling into the other groups.
std::string base64(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round on inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  if (const std::size_t left = in.size() - i; left) {
    unsigned v = (unsigned char)in[i] << 16;
    if (left == 2) v |= (unsigned char)in[i + 1] << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += left == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

using Remote = git::RemoteUrl;

// scheme://host of an address, lower case; empty when it has none.
std::string scheme_host(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = url.substr(sep + 3);
  // The authority is cut off before the '@' is looked for, so an '@' in the path cannot be taken
  // for the end of a user name. "me@Host:3000" becomes "host:3000": the user goes, the port stays
  // and is part of the comparison.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return text::ascii_lower(url.substr(0, sep)) + "://" + text::ascii_lower(rest);
}

// The owner and name an address on the server names after its host.
std::optional<std::pair<std::string, std::string>> server_repo(const GitServer& s, std::string_view url) {
  const std::string at = scheme_host(url);
  if (at.empty()) return std::nullopt;
  // The scheme has to match as well as host and port, so an ssh remote does not match a server
  // configured with an http address. An empty lan_base is skipped rather than compared.
  if (at != scheme_host(s.base) && (s.lan_base.empty() || at != scheme_host(s.lan_base))) return std::nullopt;
  std::string_view path = url.substr(url.find("://") + 3);
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  path = path.substr(slash + 1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // Trailing slashes are gone by now, so "sub/o/r.git/" is down to "sub/o/r.git" and the suffix
  // can be seen. The last slash then splits off the name "r", and the last piece before it, "o",
  // is the owner, which allows for a server that lives under a path.
  if (path.ends_with(".git")) path.remove_suffix(4);
  const std::size_t mid = path.rfind('/');
  if (mid == std::string_view::npos || mid == 0 || mid + 1 >= path.size()) return std::nullopt;
  std::string_view owner = path.substr(0, mid);
  if (const std::size_t o = owner.rfind('/'); o != std::string_view::npos) owner = owner.substr(o + 1);
  return std::pair{std::string(owner), std::string(path.substr(mid + 1))};
}

PullError unsafe_remote(std::string_view name) {
  return err(K::BadRequest, "the remote '" + cut(name, 80) + "' has a name that is not safe to hand to git");
}

}  // namespace

void set_host_side(HostSide side) {
  std::lock_guard lock(g_side_mu);
  g_side = side;
}
HostSide host_side() {
  std::lock_guard lock(g_side_mu);
  return g_side;
}

// Blanks the listed secrets first and passes the result through git's own masking. An empty secret
// is skipped because it would match at every position, and the search goes on after the three
// stars just written, so a secret made of stars cannot loop for ever.
std::string GitPusher::hide(std::string text) const {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 3)) text.replace(at, s.size(), "***");
  }
  return git::masked(text);
}

// Stricter than git itself. The first character must be a letter or digit, so a name cannot read
// as an option on a git command line, and characters with a meaning in a refspec, such as ':' and
// '+', are refused.
bool is_branch_name(std::string_view n) {
  if (n.empty() || n.size() > 200 || !alnum(n.front())) return false;
  for (const char c : n)
    if (!alnum(c) && c != '-' && c != '.' && c != '/' && c != '_') return false;
  if (n.find("..") != std::string_view::npos || n.find("//") != std::string_view::npos) return false;
  if (n.back() == '.' || n.back() == '/') return false;
  // Checks each piece between slashes, since the first-character rule above sees just the start of
  // the whole name: "a/.b" and "a.lock/b" are both refused here.
  for (std::string_view rest = n; !rest.empty();) {
    const std::size_t at = rest.find('/');
    const std::string_view part = rest.substr(0, at);
    if (part.starts_with('.') || part.ends_with(".lock")) return false;
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  }
  return true;
}

// Like a branch name but without slashes and up to 64 bytes; the name ends up as an argument of
// git push.
bool is_remote_name(std::string_view n) {
  if (n.empty() || n.size() > 64 || !alnum(n.front())) return false;
  for (const char c : n)
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

// Matches whole names and folder prefixes: "release/1.2" is covered, "release-1.2" and a plain
// "releases" are not. open_on_host asks this when it is about to push.
bool owner_only_branch(std::string_view n) {
  return n == "prod" || n == "production" || n == "release" || n.starts_with("release/") ||
         n.starts_with("releases/");
}

// Trims the title and turns each run of whitespace, line breaks included, into one space: "  Fix
// \n bug " becomes "Fix bug". A title of nothing but whitespace comes out empty, which
// open_on_host refuses.
std::string normalised_title(std::string_view title) {
  std::string out;
  std::string_view rest = title;
  while (!rest.empty()) {
    auto d = text::decode_step(rest);
    // At least one byte is consumed each time, so a decoding step that reports length 0 cannot
    // stall the loop.
    const std::size_t len = std::max<std::size_t>(1, d.len);
    if (text::is_whitespace(d.cp)) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out.append(rest.substr(0, len));
    }
    rest.remove_prefix(len);
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Picks up to four lines of git's output that say why a push failed and joins them with "; ". With
// none of those it falls back to the last line that is not blank, and to a fixed sentence when
// there is no output.
std::string push_reason(std::string_view output) {
  std::vector<std::string> picked;
  std::string last;
  for (std::string_view rest = output; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    // Trimmed first, because git indents its "! [rejected]" lines and the prefix tests below look
    // at the first character.
    const std::string_view line = text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    last = std::string(line);
    const bool remote_text = line.starts_with("remote:") && !text::trim(line.substr(7)).empty();
    // Git's closing "failed to push some refs" line is passed over: it repeats that the push
    // failed without giving a cause.
    const bool error = line.starts_with("error:") && line.find("failed to push some refs") == std::string_view::npos;
    if ((line.starts_with('!') || line.starts_with("fatal:") || error || remote_text) && picked.size() < 4)
      picked.emplace_back(line);
  }
  if (!picked.empty()) {
    std::string out;
    for (const auto& p : picked) out += (out.empty() ? "" : "; ") + p;
    return out;
  }
  return last.empty() ? "the push failed" : last;
}

// A server match wins over GitHub. A remote asked for by name is the sole candidate; without one,
// the server side prefers `bramble` and the GitHub side `origin`, each falling back to the first
// remote that matches. The pointers used here refer into the remotes list, which lives until the
// function returns.
PullResult<HostChoice> choose_host(const fs::path& repo, const std::optional<std::string>& wanted) {
  auto remotes = git::remotes_with_urls(repo);
  if (!remotes) return std::unexpected(err(K::BadRequest, std::move(remotes.error().message)));
  const Remote* given = nullptr;
  if (wanted) {
    for (const auto& r : *remotes)
      if (r.name == *wanted) given = &r;
    if (!given) return std::unexpected(err(K::BadRequest, "this repository has no remote called '" + *wanted + "'"));
  }
  const HostSide side = host_side();
  // Without a configured server, or a way to build its host, this whole block is skipped and
  // GitHub is tried.
  if (auto server = side.server ? side.server() : std::nullopt; server && side.server_host) {
    const Remote* chosen = nullptr;
    std::optional<std::pair<std::string, std::string>> on;
    if (given) {
      if ((on = server_repo(*server, given->url))) chosen = given;
    } else {
      for (const auto& r : *remotes)
        if (r.name == "bramble" && (on = server_repo(*server, r.url))) chosen = &r;
      for (const auto& r : *remotes) {
        // This check has to come before on is assigned again. Otherwise a later remote that does
        // not match would empty the owner and name that belong to the chosen one.
        if (chosen) break;
        if ((on = server_repo(*server, r.url))) chosen = &r;
      }
    }
    if (chosen) {
      // Refused before a host is built, since the name is later handed to git push.
      if (!is_remote_name(chosen->name)) return std::unexpected(unsafe_remote(chosen->name));
      HostChoice c{chosen->name, side.server_host(*server, on->first, on->second), {}};
      // Covers http and https. For other kinds of remote, such as ssh, the pusher keeps an empty
      // environment and the token is not handed to git.
      if (chosen->url.starts_with("http")) {
        // The Git server's own environment: the header scoped to its address,
        // redirects not followed there (its settings refuse plain http to a
        // host that is not this machine).
        for (auto& [k, v] : forgejo::push_env(forgejo::Server{server->base, server->token, {}}))
          c.pusher.env.emplace_back(std::move(k), std::move(v));
        c.pusher.secrets = {server->token};
      }
      return c;
    }
  }
  const Remote* chosen = nullptr;
  if (given) {
    if (!github::full_name_from_url(given->url))
      return std::unexpected(err(K::NoHost, "the remote '" + given->name +
                                                "' is not on the machine's Git server or on GitHub"));
    chosen = given;
  } else {
    for (const auto& r : *remotes) {
      if (!github::full_name_from_url(r.url)) continue;
      // The first GitHub remote is held until origin turns up: with "upstream" and then "origin"
      // both on GitHub, origin is chosen.
      if (!chosen || r.name == "origin") chosen = &r;
      if (r.name == "origin") break;
    }
    if (!chosen)
      return std::unexpected(err(K::NoHost,
                                 "no Git host is set up for this project: the repository has no remote on the "
                                 "machine's Git server (rez_pipeline_connect adds the `bramble` remote) and no GitHub "
                                 "remote with a token"));
  }
  if (!is_remote_name(chosen->name)) return std::unexpected(unsafe_remote(chosen->name));
  // Safe to dereference, because both ways of choosing a remote above required this same call to
  // succeed on its address.
  const std::string full = *github::full_name_from_url(chosen->url);
  const std::string owner = full.substr(0, full.find('/')), name = full.substr(full.find('/') + 1);
  const std::optional<std::string> token = side.github_token ? side.github_token() : std::nullopt;
  if (!token || token->empty() || !side.github_host)
    return std::unexpected(err(K::NoHost, "the repository is on GitHub (" + full +
                                              ") but there is no GitHub token: add GITHUB_TOKEN to the vault, or "
                                              "sign in with `gh auth login`"));
  HostChoice c{chosen->name, side.github_host(owner, name, *token), {}};
  const std::string url(text::trim(chosen->url));
  // substr(8) drops the eight characters of the https scheme and its slashes, leaving the host and
  // final slash to put after the plain http scheme.
  const std::string http_web = "http://" + std::string(kGithubWeb.substr(8));
  if (url.starts_with(kGithubWeb) || url.starts_with(http_web)) {
    const std::string basic = base64("x-access-token:" + *token);
    // Git reads these variables as configuration for the one command, so the credential appears
    // neither in its arguments nor in a config file. The count must equal the number of key and
    // value pairs, or git ignores or misses some.
    c.pusher.env = {{"GIT_CONFIG_COUNT", "1"},
                    {"GIT_CONFIG_KEY_0", "http." + std::string(kGithubWeb) + ".extraheader"},
                    {"GIT_CONFIG_VALUE_0", "AUTHORIZATION: basic " + basic}};
    // Both forms are listed because hiding the token alone would leave its base64 form readable in
    // git's output.
    c.pusher.secrets = {*token, basic};
  }
  return c;
}

PullResult<OpenAnswer> open_on_host(const fs::path& repo, HostChoice& choice, const OpenBody& body,
                                    void (*pause)(std::chrono::milliseconds)) {
  PullHost& host = *choice.host;
  const std::string& branch = body.branch;
  if (!is_branch_name(branch)) return std::unexpected(err(K::BadRequest, "'" + cut(branch, 80) + "' is not a branch name"));
  const std::string title = normalised_title(body.title);
  if (title.empty()) return std::unexpected(err(K::BadRequest, "a pull request needs a title"));
  if (scalar_count(title) > 200) return std::unexpected(err(K::BadRequest, "the title is over 200 characters"));
  const std::string description = body.body.value_or("");
  if (description.size() > 60000) return std::unexpected(err(K::BadRequest, "the description is over 60000 bytes"));
  auto default_branch = host.default_branch();
  if (!default_branch) return std::unexpected(std::move(default_branch.error()));
  std::string base(text::trim(body.base.value_or("")));
  if (base.empty()) base = *default_branch;
  else if (!is_branch_name(base)) return std::unexpected(err(K::BadRequest, "'" + cut(base, 80) + "' is not a branch name"));
  // The default branch is refused as the source even when another base was named, so the push
  // below cannot send it.
  if (branch == base || branch == *default_branch)
    return std::unexpected(err(K::BadRequest, "'" + branch + "' is the " + (branch == base ? "base" : "default") +
                                                  " branch: a pull request goes from a branch of its own into it, and "
                                                  "this never pushes it"));
  std::optional<std::string> local;
  // The full ref keeps a tag of the same name from being picked, and ^{commit} makes the answer a
  // commit. A failure here just means there is no such local branch; the host may still have it.
  if (auto r = git::output(repo, {"rev-parse", "-q", "--verify", "refs/heads/" + branch + "^{commit}"}); r && r->ok)
    local = std::string(text::trim(r->text));
  auto on_host = host.branch(branch);
  if (!on_host) return std::unexpected(std::move(on_host.error()));
  if (!local && !*on_host)
    return std::unexpected(
        err(K::BadRequest, "there is no branch '" + branch + "' in the repository or on " + host.name()));
  OpenAnswer out;
  out.host = host.name();
  out.repo = host.repo();
  out.remote = choice.remote;
  // There is something to send only when a local branch exists and the host lacks it or has it at
  // another commit. Without push, a differing commit earns a warning, and a branch missing on the
  // host is left for the opening step to report.
  if (local && (!*on_host || (*on_host)->commit != *local)) {
    if (!body.push.value_or(false)) {
      if (*on_host)
        out.warnings.push_back("this repository's '" + branch + "' is at " + local->substr(0, 12) + ", which " +
                               host.name() + " does not have; the pull request shows what was pushed");
    } else {
      if (owner_only_branch(branch) || (*on_host && (*on_host)->is_protected))
        return std::unexpected(err(K::Conflict, "'" + branch + "' is a branch " + host.name() +
                                                    " deploys from or protects, so it is not sent from here: push it "
                                                    "yourself, or the owner can"));
      // Both sides of the refspec are spelled out and there is no force, so git refuses a push
      // that would drop commits on the host. "--" ends the options before the remote's name.
      auto ran = git::run_named(repo, {"push", "--", choice.remote, "refs/heads/" + branch + ":refs/heads/" + branch},
                                git::kRemoteLimit, choice.pusher.env, "push");
      if (!ran) return std::unexpected(err(K::Conflict, "could not send '" + branch + "' to " + choice.remote + ": " +
                                                            choice.pusher.hide(ran.error().message)));
      // Masked before anything is taken from it, because parts of this text reach the answer or
      // the error. Standard error goes first, as git writes its push messages there.
      const std::string said = choice.pusher.hide(ran->stderr_bytes + ran->stdout_bytes);
      if (!ran->success)
        return std::unexpected(err(K::Conflict, "could not send '" + branch + "' to " + choice.remote + ": " +
                                                    push_reason(said)));
      const std::string report(text::trim(said));
      // Set to a non-empty text after a successful push, and read further down as the sign that
      // one took place.
      out.pushed = report.empty() ? branch + " pushed to " + choice.remote : report;
    }
  }
  auto open = host.find_open(branch, base);
  if (!open) return std::unexpected(std::move(open.error()));
  if (*open) {
    out.pull = std::move(**open);
    out.existing = true;
    return out;
  }
  auto cmp = host.compare(base, branch);
  if (!cmp) return std::unexpected(std::move(cmp.error()));
  // An unknown comparison is let through, leaving the decision to the host; a known count of 0 is
  // what ends the request here.
  if (cmp->known && cmp->ahead == 0)
    return std::unexpected(
        err(K::Conflict, "'" + branch + "' has no commit that '" + base + "' lacks: there is nothing to propose"));
  // The local commit wins over the host's. The closed pull request found below must have had
  // exactly this commit, so one more commit on the branch lifts the refusal.
  const std::optional<std::string> commit = local ? local : (*on_host ? std::optional((*on_host)->commit) : std::nullopt);
  if (commit) {
    auto closed = host.find_closed_unmerged(branch, base, *commit);
    if (!closed) return std::unexpected(std::move(closed.error()));
    if (*closed)
      return std::unexpected(err(K::Conflict, "pull request #" + std::to_string((*closed)->number) + " (" +
                                                  (*closed)->url + ") for exactly this change was closed without a "
                                                  "merge: add a commit to '" + branch +
                                                  "' if the objection is answered, or ask the owner why it was closed"));
  }
  // After a push the host may need a moment to know the branch, so it gets up to four tries with
  // waits of 400, 800 and 1200 ms between them, 2.4 seconds in all. Without a push, waiting would
  // change nothing and there is one try.
  const int attempts = out.pushed ? 4 : 1;
  for (int n = 1;; ++n) {
    auto made = host.open(branch, base, title, description);
    if (made) {
      out.pull = std::move(*made);
      return out;
    }
    // Someone may have opened the same pull request since the search above, so a clash is answered
    // by searching again and returning that one as existing. If the search fails or finds none,
    // the original clash is reported.
    if (made.error().kind == K::Conflict) {
      auto again = host.find_open(branch, base);
      if (again && *again) {
        out.pull = std::move(**again);
        out.existing = true;
        return out;
      }
      return std::unexpected(std::move(made.error()));
    }
    if (made.error().kind != K::NotOnHost) return std::unexpected(std::move(made.error()));
    if (n < attempts) {
      const std::chrono::milliseconds wait(400 * n);
      if (pause) pause(wait);
      else std::this_thread::sleep_for(wait);
      continue;
    }
    const std::string& message = made.error().sentence;
    if (out.pushed)
      return std::unexpected(err(K::Conflict, "'" + branch + "' was sent to " + choice.remote + " but " + host.name() +
                                                  " does not know it yet (" + message + "): ask again in a moment"));
    if (message.find("'" + branch + "'") != std::string::npos)
      return std::unexpected(err(K::Conflict, "the branch '" + branch + "' is not on " + host.name() +
                                                  " and sending it was not asked for: push it, or ask again with "
                                                  "push:true"));
    return std::unexpected(
        err(K::Conflict, host.name() + " could not find a branch this pull request needs: " + message));
  }
}

// Gives one object per link, in the order given. A link that cannot be resolved gets the state
// "unknown" and a reason, and does not spoil the others.
json::Value link_states(PullHost& host, const std::vector<std::string>& links) {
  json::Array out;
  // Holds the sentence of the first host-unavailable failure. Later links into this repository
  // reuse it instead of waiting on another call, while malformed or foreign links still get their
  // own reason, as those checks come first.
  std::optional<std::string> unavailable;
  for (const auto& link : links) {
    json::Object o;
    o.push_back("link", json::Value(link));
    const auto unknown = [&](std::string why) {
      o.push_back("state", json::Value("unknown"));
      o.push_back("error", json::Value(std::move(why)));
    };
    const auto parsed = host.parse_link(link);
    if (!parsed) {
      unknown("not a pull request address on " + host.name());
    } else if (text::ascii_lower(parsed->owner) != text::ascii_lower(host.owner()) ||
               text::ascii_lower(parsed->name) != text::ascii_lower(host.repo_name())) {
      unknown("that pull request is in " + parsed->owner + "/" + parsed->name +
              ", not in this project's repository " + host.repo());
    } else if (unavailable) {
      unknown(*unavailable);
    } else if (auto got = host.get(parsed->number); !got) {
      if (got.error().kind == K::HostUnavailable) unavailable = got.error().sentence;
      unknown(got.error().sentence);
    } else if (!*got) {
      unknown("the host has no such pull request");
    } else {
      const PullRecord& p = **got;
      o.push_back("state", json::Value(std::string(hosting::state_word(p.state))));
      o.push_back("number", json::Value(p.number));
      o.push_back("title", json::Value(p.title));
      o.push_back("head", json::Value(p.head));
      o.push_back("base", json::Value(p.base));
      // The optional fields are left out when the host gave no value, so a reader has to test for
      // the key rather than for null.
      if (p.merged_at) o.push_back("mergedAt", json::Value(*p.merged_at));
      if (p.closed_at) o.push_back("closedAt", json::Value(*p.closed_at));
      if (p.merge_commit) o.push_back("mergeCommit", json::Value(*p.merge_commit));
    }
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

}  // namespace rez::pulls

REZ_JSON_RECORD(rez::pulls::OpenBody);
