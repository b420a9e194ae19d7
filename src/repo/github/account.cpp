/*
 * Turns GitHub REST replies into JSON about the token's account, its repositories and single
 * repositories. A listing goes from token to request path, then to a cached or fetched entry, and
 * is joined at the end with a map of local checkouts read from .git/config files. Three
 * process-wide caches, each behind its own mutex, hold that map, the list entries and the account
 * logins; the last two are tied to the token's fingerprint. No mutex is held during a request or a
 * folder scan, so callers may do the same work at once, and the last to finish leaves its result.
 */
#include "repo/github/account.hpp"

#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <variant>

#include "base/text/percent.hpp"
#include "base/text/text.hpp"
#include "repo/hosting/pull.hpp"
#include "base/time/time.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "repo/github/full_name.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::github {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Null until a reader is installed, and settings() then answers defaults. Atomic, so it can be set
// while other threads read it.
std::atomic<Result<GithubSettings> (*)(const fs::path&)> g_settings{nullptr};

// Returns a copy, and null for a missing key, so calls can be nested without checks; large members
// are better read through find().
json::Value member(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m ? *m : json::Value();
}
// A value of another type also becomes null, so the client gets a string or null and nothing else.
json::Value text_or_null(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->is_string() ? *m : json::Value();
}
using hosting::text_of;

// The origin remote's url in a repository folder's .git/config.
std::optional<std::string> origin_url(const fs::path& repo) {
  // Where .git is a file, as in a linked worktree, this open fails, no line is read and the answer
  // is nullopt.
  std::ifstream in(repo / ".git" / "config");
  std::string line;
  bool in_origin = false;
  while (std::getline(in, line)) {
    auto t = text::trim(line);
    if (t.starts_with('[')) {
      // Git allows blanks and mixed case in a header: [Remote "origin"] becomes [remote"origin"]
      // and matches. Any other header ends the section.
      auto section = text::ascii_lower(t);
      std::string squeezed;
      for (char c : section)
        if (c != ' ' && c != '\t') squeezed += c;
      in_origin = squeezed == "[remote\"origin\"]";
      continue;
    }
    if (!in_origin) continue;
    auto eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first '=', so a url that contains one stays whole. The first url of the
    // section wins.
    if (text::ascii_lower(text::trim(t.substr(0, eq))) == "url") return std::string(text::trim(t.substr(eq + 1)));
  }
  return std::nullopt;
}

// The map is const once published and replaced as a whole, so a caller can go on reading its
// pointer after the mutex is released.
struct CheckoutCache {
  std::mutex mu;
  std::shared_ptr<const Checkouts> map;
  Clock::time_point at;
};
CheckoutCache& checkout_cache() {
  static CheckoutCache c;
  return c;
}

// Keyed by token fingerprint and request path. The path holds page, page size, sort and search
// terms, so each combination has its own entry.
struct ListCache {
  std::mutex mu;
  // Shared, so that an answer from the cache copies no page.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const ListEntry>> entries;
};
ListCache& list_cache() {
  static ListCache c;
  return c;
}
// Used both to accept an entry on reading and to drop old ones on storing; the two must agree.
constexpr auto kListFresh = std::chrono::seconds(120);

// Fingerprint, logins and fetch time. There is one slot, so another token's logins replace these.
struct OwnersSlot {
  std::mutex mu;
  std::optional<std::tuple<std::string, std::vector<std::string>, Clock::time_point>> slot;
};
OwnersSlot& owners_slot() {
  static OwnersSlot s;
  return s;
}

// The accounts a search is limited to: the user's own login first, then at most 100 organisations,
// kept for ten minutes per token.
Result<std::vector<std::string>> search_owners(const Token& t) {
  const auto fp = token_fingerprint(t.value);
  {
    std::lock_guard lk(owners_slot().mu);
    if (auto& s = owners_slot().slot; s && std::get<0>(*s) == fp && Clock::now() - std::get<2>(*s) < std::chrono::seconds(600))
      return std::get<1>(*s);
  }
  auto me = get_json("/user", t);
  if (!me) return std::unexpected(me.error());
  if (me->status != 200) return fail(api_error_text(*me));
  auto login = text_of(me->body, "login");
  if (login.empty()) return fail("GitHub did not say who this token belongs to, so a search cannot be scoped to your account");
  std::vector<std::string> logins{login};
  // Organisations are optional: if this request fails, the search is limited to the user's own
  // login instead of being refused.
  if (auto orgs = get_json("/user/orgs?per_page=100", t); orgs && orgs->status == 200 && orgs->body.is_array())
    for (const auto& o : orgs->body.as_array())
      if (auto l = text_of(o, "login"); !l.empty()) logins.push_back(l);
  std::lock_guard lk(owners_slot().mu);
  owners_slot().slot = std::make_tuple(fp, logins, Clock::now());
  return logins;
}

// A missing or unknown sort means last pushed first.
std::string list_sort(const std::optional<std::string>& sort) {
  if (sort == "name") return "&sort=full_name&direction=asc";
  if (sort == "updated") return "&sort=updated&direction=desc";
  if (sort == "created") return "&sort=created&direction=desc";
  return "&sort=pushed&direction=desc";
}
// GitHub's repository search cannot sort by push time, so "pushed" uses the update time. Other
// values add nothing, which leaves GitHub's best-match order.
std::string search_sort(const std::optional<std::string>& sort) {
  if (sort == "updated" || sort == "pushed") return "&sort=updated&order=desc";
  if (sort == "stars") return "&sort=stars&order=desc";
  return "";
}
std::string list_path(std::uint32_t per_page, std::uint32_t page, const std::optional<std::string>& sort) {
  return "/user/repos?affiliation=owner,collaborator,organization_member&per_page=" + std::to_string(per_page) +
         "&page=" + std::to_string(page) + list_sort(sort);
}

// Blank text counts as absent, so an empty filter box does not turn a plain listing into a search.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Ignores ASCII case and looks in the full name and the description. An empty q would match every
// row; the caller passes only trimmed, non-empty text.
bool matches_text(const json::Value& repo, std::string_view q) {
  const auto needle = text::ascii_lower(q);
  return text::ascii_lower(text_of(repo, "full_name")).find(needle) != std::string::npos ||
         text::ascii_lower(text_of(repo, "description")).find(needle) != std::string::npos;
}

// The page number of the rel="last" link.
std::optional<std::uint64_t> last_page(const std::optional<std::string>& link) {
  if (!link) return std::nullopt;
  auto at = link->find("rel=\"last\"");
  if (at == std::string::npos) return std::nullopt;
  // Searching backwards from rel="last" finds the start of that link and not of an earlier one
  // such as rel="next".
  auto open = link->rfind('<', at);
  auto close = link->find('>', open);
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  auto url = std::string_view(*link).substr(open + 1, close - open - 1);
  // The ? or & in the key keeps per_page from matching: in "?per_page=1&page=7" only "&page=" is
  // found, and the digits after it give 7.
  for (std::string_view key : {"?page=", "&page="})
    if (auto p = url.find(key); p != std::string_view::npos) {
      std::uint64_t n = 0;
      bool any = false;
      for (char c : url.substr(p + key.size())) {
        if (c < '0' || c > '9') break;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        any = true;
      }
      if (any) return n;
    }
  return std::nullopt;
}

}  // namespace

void set_settings_reader(Result<GithubSettings> (*reader)(const fs::path& root)) { g_settings.store(reader); }

Result<GithubSettings> settings(const fs::path& root) {
  if (auto r = g_settings.load()) return r(root);
  return GithubSettings{};
}

// The status is chosen by the wording: "no such repository: a/b" gives 404, text without either
// phrase gives 400. Rewording a message can therefore change the status a client sees.
Refusal error_status(std::string text) {
  const bool missing = text.find("no such") != std::string::npos || text.find("No such file") != std::string::npos;
  return Refusal{static_cast<std::uint16_t>(missing ? 404 : 400), std::move(text)};
}

// The first four bytes of the SHA-256 as eight hex digits, high half of each byte first: 0x3f
// becomes "3f". The caches use it so that they need not hold the token itself.
std::string token_fingerprint(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Three outcomes: an error when the request fails or GitHub answers outside 2xx, Rejected for a
// 401, otherwise the account.
Result<std::variant<Account, Rejected>> whoami(const Token& token) {
  auto r = get_json("/user", token);
  if (!r) return std::unexpected(r.error());
  if (r->status == 401) return Rejected{};
  if (r->status < 200 || r->status >= 300) return fail(api_error_text(*r));
  Account a;
  a.login = text_of(r->body, "login");
  if (auto* n = r->body.find("name"); n && n->is_string()) a.name = n->as_string();
  if (auto* v = r->body.find("avatar_url"); v && v->is_string()) a.avatar_url = v->as_string();
  a.rate_remaining = r->rate_remaining;
  return a;
}

// Only unreadable settings refuse. No token, a rejected token and a failed request are all
// ordinary answers with connected false.
Result<json::Value, Refusal> status(const fs::path& root) {
  auto s = settings(root);
  if (!s) return std::unexpected(error_status(s.error().message));
  const bool gh = agent_cli::resolve_launch("gh").has_value();
  const json::Value clone_root = s->clone_root ? json::Value(*s->clone_root) : json::Value();
  json::Object o;
  auto t = token();
  if (!t) {
    o.push_back("connected", false);
    // The same keys as in the connected answer, set to null, so a client can read them without
    // checking first.
    for (const char* k : {"source", "login", "name", "avatarUrl", "rateRemaining"}) o.push_back(k, json::Value());
    o.push_back("ghCliAvailable", gh);
    o.push_back("cloneRoot", clone_root);
    return json::Value(std::move(o));
  }
  o.push_back("source", t->source);
  o.push_back("ghCliAvailable", gh);
  o.push_back("cloneRoot", clone_root);
  auto who = whoami(*t);
  // Null both when the request failed and when the token was rejected; the error text at the end
  // tells the two apart.
  const Account* a = who ? std::get_if<Account>(&*who) : nullptr;
  o.push_back("connected", a != nullptr);
  auto opt = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); };
  o.push_back("login", a ? json::Value(a->login) : json::Value());
  o.push_back("name", a ? opt(a->name) : json::Value());
  o.push_back("avatarUrl", a ? opt(a->avatar_url) : json::Value());
  o.push_back("rateRemaining", a && a->rate_remaining ? json::Value(*a->rate_remaining) : json::Value());
  if (!who) o.push_back("error", who.error().message);
  else if (!a) o.push_back("error", "token rejected");
  return json::Value(std::move(o));
}

// Maps a repository's full name to its local folder. Registered projects go in first, and
// try_emplace keeps the first entry, so a later scan that meets the same repository does not lose
// the project id.
Result<std::map<std::string, Checkout>> local_checkouts(const fs::path& root) {
  auto projects = project_reads::list_meta(root);
  if (!projects) return std::unexpected(projects.error());
  auto s = settings(root);
  if (!s) return std::unexpected(s.error());
  std::map<std::string, Checkout> out;
  std::vector<fs::path> scan;
  for (const auto& p : *projects) {
    if (!p.repo || text::trim(*p.repo).empty()) continue;
    const fs::path repo(*p.repo);
    if (auto url = origin_url(repo))
      if (auto name = full_name_from_url(*url)) out.try_emplace(*name, Checkout{p.id, repo.string()});
    // The folder around a project is scanned too, which finds clones lying beside it. Repeated
    // parents cost time but change nothing.
    if (repo.has_parent_path()) scan.push_back(repo.parent_path());
  }
  for (const auto& d : s->scan_dirs) scan.emplace_back(d);
  for (const auto& dir : scan) {
    std::error_code ec;
    // The error_code forms keep a missing or unreadable folder from throwing: the loop just ends
    // and the next folder is tried.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().string();
      // it->is_directory may set ec for one entry; a successful increment clears it, so the scan
      // goes on.
      if (name.starts_with('.') || !it->is_directory(ec)) continue;
      if (auto url = origin_url(it->path()))
        if (auto full = full_name_from_url(*url)) out.try_emplace(*full, Checkout{std::nullopt, it->path().string()});
    }
  }
  return out;
}

// Answers from the cache for 60 seconds, so a new clone can take that long to appear. A failed
// build leaves the old map and its time untouched.
Result<std::shared_ptr<const Checkouts>, Refusal> local_checkouts_shared(const fs::path& root) {
  auto& c = checkout_cache();
  {
    std::lock_guard lk(c.mu);
    if (c.map && Clock::now() - c.at < std::chrono::seconds(60)) return c.map;
  }
  auto built = local_checkouts(root);
  if (!built) return std::unexpected(error_status(built.error().message));
  std::lock_guard lk(c.mu);
  // An unchanged result keeps the old pointer, and only the time is renewed.
  if (!c.map || *c.map != *built) c.map = std::make_shared<const Checkouts>(std::move(*built));
  c.at = Clock::now();
  return c.map;
}

// Copies the whole map; the listing uses the shared form to avoid that.
Result<std::map<std::string, Checkout>, Refusal> local_checkouts_cached(const fs::path& root) {
  auto shared = local_checkouts_shared(root);
  if (!shared) return std::unexpected(shared.error());
  return **shared;
}

// One GitHub repository as the client's row. Missing flags become false, missing text in the
// text_or_null fields null, and topics is always an array.
json::Value repo_summary(const json::Value& raw, const std::map<std::string, Checkout>& checkouts) {
  json::Object o;
  const auto full = text_of(raw, "full_name");
  // Read in place: GitHub's owner object is large, and every listed row has one.
  static const json::Value kNone;
  const json::Value* owner_found = raw.find("owner");
  const json::Value& owner = owner_found ? *owner_found : kNone;
  o.push_back("fullName", full);
  o.push_back("name", text_of(raw, "name"));
  o.push_back("owner", text_of(owner, "login"));
  o.push_back("avatarUrl", text_or_null(owner, "avatar_url"));
  o.push_back("private", member(raw, "private").is_bool() ? member(raw, "private") : json::Value(false));
  o.push_back("visibility", text_or_null(raw, "visibility"));
  o.push_back("fork", member(raw, "fork").is_bool() ? member(raw, "fork") : json::Value(false));
  o.push_back("archived", member(raw, "archived").is_bool() ? member(raw, "archived") : json::Value(false));
  o.push_back("description", text_or_null(raw, "description"));
  o.push_back("defaultBranch", text_or_null(raw, "default_branch"));
  o.push_back("htmlUrl", text_or_null(raw, "html_url"));
  o.push_back("cloneUrl", text_or_null(raw, "clone_url"));
  o.push_back("sshUrl", text_or_null(raw, "ssh_url"));
  o.push_back("pushedAt", text_or_null(raw, "pushed_at"));
  o.push_back("updatedAt", text_or_null(raw, "updated_at"));
  o.push_back("language", text_or_null(raw, "language"));
  // Counts are passed on as GitHub sent them, or null when absent.
  o.push_back("stars", member(raw, "stargazers_count"));
  o.push_back("forks", member(raw, "forks_count"));
  o.push_back("openIssues", member(raw, "open_issues_count"));
  const json::Value* topics = raw.find("topics");
  o.push_back("topics", topics && topics->is_array() ? *topics : json::Value(json::Array{}));
  json::Value local;
  // The lookup uses the lower-cased name, so the map's keys must be lower case to match.
  if (auto it = checkouts.find(text::ascii_lower(full)); it != checkouts.end()) {
    json::Object l;
    l.push_back("projectId", it->second.project_id ? json::Value(*it->second.project_id) : json::Value());
    l.push_back("path", it->second.path);
    local = json::Value(std::move(l));
  }
  o.push_back("local", std::move(local));
  return json::Value(std::move(o));
}

Result<json::Value, Refusal> list_repos(const fs::path& root, const ListRequest& rq) {
  auto got = list_page(root, rq);
  if (!got) return std::unexpected(got.error());
  return list_answer(*got);
}

// Chooses between a plain listing and a search, takes the entry from the cache or GitHub, and adds
// the checkouts. The rows stay raw; list_answer turns them into summaries.
Result<ListPage, Refusal> list_page(const fs::path& root, const ListRequest& rq) {
  auto t = token();
  if (!t) return std::unexpected(Refusal{400, std::string(kNotConnectedText)});
  // Both a missing page and page 0 mean the first page.
  const std::uint32_t page = rq.page.value_or(0) == 0 ? 1 : *rq.page;
  // Missing gives 100, 0 gives 1 and 500 gives 100, the most GitHub allows.
  const std::uint32_t per_page = !rq.per_page ? 100 : std::clamp<std::uint32_t>(*rq.per_page, 1, 100);
  const auto fp = token_fingerprint(t->value);
  const auto q = trimmed(rq.q);
  const auto owner = trimmed(rq.owner);
  const auto sort = trimmed(rq.sort);
  std::optional<std::string> visibility;
  // Any other value is treated as no filter.
  if (rq.visibility == "public" || rq.visibility == "private") visibility = rq.visibility;
  std::vector<std::string> accounts;
  // A named owner needs no account lookup. With only a text or a visibility, the search is limited
  // to the user's accounts, as it would otherwise cover all of GitHub.
  if (owner)
    accounts.push_back(*owner);
  else if (q || visibility) {
    auto found = search_owners(*t);
    if (!found) return std::unexpected(error_status(found.error().message));
    accounts = std::move(*found);
  }
  std::string path;
  const bool search = q || owner || visibility;
  if (!search) {
    path = list_path(per_page, page, sort);
  } else {
    // For q "cli", accounts "me" and "org" and visibility "private" this builds "cli user:me
    // user:org is:private". The space is put in only when something stands before it.
    std::string terms = q.value_or("");
    for (const auto& a : accounts)
      if (auto l = text::trim(a); !l.empty()) terms += (terms.empty() ? "user:" : " user:") + std::string(l);
    if (visibility) terms += (terms.empty() ? "is:" : " is:") + *visibility;
    if (accounts.empty())
      return std::unexpected(Refusal{400, "could not work out which GitHub accounts to search — check the connection in Settings → GitHub"});
    path = "/search/repositories?q=" + text::percent_encode(terms) + "&per_page=" + std::to_string(per_page) +
           "&page=" + std::to_string(page) + search_sort(sort);
  }
  // Sharing ownership keeps the entry alive for this answer even if another thread evicts it
  // meanwhile.
  std::shared_ptr<const ListEntry> entry;
  // A refresh skips only the reading; the fetched entry is still stored for later callers.
  if (!rq.refresh) {
    std::lock_guard lk(list_cache().mu);
    if (auto it = list_cache().entries.find({fp, path});
        it != list_cache().entries.end() && Clock::now() - it->second->at < kListFresh)
      entry = it->second;
  }
  if (!entry) {
    auto got = get_json(path, *t);
    if (!got) return std::unexpected(error_status(got.error().message));
    if (got->status != 200) return std::unexpected(error_status(api_error_text(*got)));
    ListEntry e;
    e.scope = "listing";
    // The listing replies with a bare array, the search with an object that holds the rows in
    // "items".
    if (got->body.is_array()) {
      e.repos = got->body.as_array();
    } else if (const auto* items = got->body.find("items")) {
      e.scope = "search";
      if (items->is_array()) e.repos = items->as_array();
    }
    e.has_more = got->has_next;
    // When the first page of a text search is empty, up to 300 repositories the token can reach, 3
    // pages of 100, are filtered here. All matches go into this one page, so has_more is false.
    if (e.scope == "search" && e.repos.empty() && page == 1 && q) {
      e.scope = "collaborator-fallback";
      e.has_more = false;
      for (std::uint32_t p = 1; p <= 3; ++p) {
        auto more = get_json(list_path(100, p, sort), *t);
        if (!more) return std::unexpected(error_status(more.error().message));
        // A bad status keeps the matches found so far, while a request that fails altogether
        // refuses the whole listing.
        if (more->status != 200 || !more->body.is_array()) break;
        for (const auto& r : more->body.as_array())
          if (matches_text(r, *q)) e.repos.push_back(r);
        // Fewer than 100 rows means this was the last page.
        if (more->body.as_array().size() < 100) break;
      }
    }
    e.cached_at = time::now_rfc3339();
    // The steady clock measures the entry's age, so a change of the system time cannot prolong it;
    // cached_at is the wall-clock time shown to the client.
    e.at = Clock::now();
    std::lock_guard lk(list_cache().mu);
    auto& entries = list_cache().entries;
    std::erase_if(entries, [](const auto& kv) { return Clock::now() - kv.second->at >= kListFresh; });
    // Leaves at most 47 entries, so the cache holds no more than 48 after the insertion below.
    while (entries.size() > 47) {
      auto oldest = entries.begin();
      for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->second->at < oldest->second->at) oldest = it;
      entries.erase(oldest);
    }
    entry = std::make_shared<const ListEntry>(std::move(e));
    // Assignment, not emplace, so that a refresh replaces an entry still in the map.
    entries[{fp, path}] = entry;
  }
  // Joined after the list cache and not stored in it, so a cached listing can still show a newly
  // found checkout.
  auto checkouts = local_checkouts_shared(root);
  if (!checkouts) return std::unexpected(checkouts.error());
  return ListPage{std::move(entry), std::move(*checkouts), page};
}

json::Value list_answer(const ListPage& p) {
  json::Array repos;
  repos.reserve(p.entry->repos.size());
  for (const auto& r : p.entry->repos) repos.push_back(repo_summary(r, *p.checkouts));
  json::Object o;
  o.push_back("repos", json::Value(std::move(repos)));
  o.push_back("page", p.page);
  o.push_back("hasMore", p.entry->has_more);
  o.push_back("cachedAt", p.entry->cached_at);
  o.push_back("scope", p.entry->scope);
  return json::Value(std::move(o));
}

// The repository itself must be found. Branches, commits and pull requests are extras: if one of
// those requests fails, its list is empty or its count 0.
Result<json::Value, Refusal> repo_detail(const fs::path& root, std::string_view owner, std::string_view name) {
  const std::string full = std::string(owner) + "/" + std::string(name);
  // The name goes into the request path unescaped, so it is checked before any request is made.
  if (!check_full_name(full))
    return std::unexpected(Refusal{400, "'" + full + "' does not look like an owner/repo full name"});
  auto t = token();
  if (!t) return std::unexpected(Refusal{400, std::string(kNotConnectedText)});
  auto repo = get_json("/repos/" + full, *t);
  if (!repo) return std::unexpected(error_status(repo.error().message));
  // Begins with "no such" so that error_status answers 404.
  if (repo->status == 404) return std::unexpected(error_status("no such repository: " + full));
  if (repo->status != 200) return std::unexpected(error_status(api_error_text(*repo)));
  auto part = [&](const std::string& suffix) -> std::optional<Reply> {
    auto r = get_json("/repos/" + full + suffix, *t);
    if (!r || r->status != 200) return std::nullopt;
    return std::move(*r);
  };
  json::Array branches;
  if (auto b = part("/branches?per_page=100"); b && b->body.is_array())
    for (const auto& x : b->body.as_array()) {
      if (branches.size() >= 100) break;
      json::Object o;
      o.push_back("name", text_of(x, "name"));
      o.push_back("protected", member(x, "protected").is_bool() ? member(x, "protected") : json::Value(false));
      o.push_back("sha", text_of(member(x, "commit"), "sha"));
      branches.push_back(json::Value(std::move(o)));
    }
  json::Array commits;
  if (auto c = part("/commits?per_page=5"); c && c->body.is_array())
    for (const auto& x : c->body.as_array()) {
      const auto commit = member(x, "commit");
      const auto author = member(commit, "author");
      const auto sha = text_of(x, "sha");
      const auto message = text_of(commit, "message");
      json::Object o;
      o.push_back("sha", sha);
      o.push_back("short", sha.substr(0, 7));
      // Without a newline find gives npos, and substr then takes the whole message.
      o.push_back("subject", message.substr(0, message.find('\n')));
      o.push_back("author", text_of(author, "name"));
      o.push_back("date", text_of(author, "date"));
      o.push_back("htmlUrl", text_of(x, "html_url"));
      commits.push_back(json::Value(std::move(o)));
    }
  std::uint64_t open_pulls = 0;
  // With one pull request per page, the last page's number is the count: page=7 means 7 open. A
  // single page has no "last" link, so the array's size, 0 or 1, is used.
  if (auto p = part("/pulls?state=open&per_page=1"))
    open_pulls = last_page(p->link).value_or(p->body.is_array() ? p->body.as_array().size() : 0);
  auto checkouts = local_checkouts_cached(root);
  if (!checkouts) return std::unexpected(checkouts.error());
  auto summary = repo_summary(repo->body, *checkouts);
  json::Object o = summary.as_object();
  o.push_back("homepage", text_or_null(repo->body, "homepage"));
  o.push_back("license", text_or_null(member(repo->body, "license"), "spdx_id"));
  o.push_back("size", member(repo->body, "size"));
  o.push_back("createdAt", text_or_null(repo->body, "created_at"));
  // Taken before the array is moved into the answer, after which its size no longer tells the
  // count.
  const auto branch_count = branches.size();
  o.push_back("branches", json::Value(std::move(branches)));
  o.push_back("branchCount", static_cast<std::uint64_t>(branch_count));
  o.push_back("commits", json::Value(std::move(commits)));
  o.push_back("openPullRequests", open_pulls);
  // The remaining rate as of the first request; the three that follow are not counted.
  o.push_back("rateRemaining", repo->rate_remaining ? json::Value(*repo->rate_remaining) : json::Value());
  return json::Value(std::move(o));
}

}  // namespace rez::github
