/*
 * Answers repository requests for GitHub, the artifacts host and a Forgejo or Gitea server,
 * turning what each returns into the same hosting records and JSON. A call chooses its host by
 * Provider, obtains the connection it needs and hands failures back as hosting::Error. Tree and
 * file reads first settle path and ref through place_of, which fetches the repository when no ref
 * is given. Finished GitHub list pages are shared between calls in a memo guarded by a mutex, so a
 * listing that has not changed is neither rebuilt nor written out again.
 */
#include "repo/repos/providers.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <variant>

#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "base/text/percent.hpp"
#include "base/text/text.hpp"
#include "repo/artifacts_host/access.hpp"
#include "repo/artifacts_host/client.hpp"
#include "repo/forgejo/forgejo.hpp"
#include "repo/github/account.hpp"
#include "repo/github/client.hpp"
#include "repo/github/create.hpp"
#include "repo/hosting/pull.hpp"
#include "repo/repos/connections.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::repos {

namespace fs = std::filesystem;
using hosting::Error;
using hosting::ErrorKind;
using hosting::Provider;

namespace {

// A missing key becomes an empty json::Value. The result is a copy, so it stays usable after the
// object it came from is gone.
json::Value member(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m ? *m : json::Value();
}
// A member of another type counts as missing, while an empty string is kept as a value.
std::optional<std::string> opt_text(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  if (m && m->is_string()) return m->as_string();
  return std::nullopt;
}
// Only a JSON true gives true; a missing member or one of another type, such as the text "true",
// reads as false.
bool flag(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->is_bool() && m->as_bool();
}
// A number that cannot be read as unsigned is left out rather than turned into 0, so an unknown
// size stays distinct from a size of 0.
std::optional<std::uint64_t> count(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  std::uint64_t n = 0;
  if (m && m->is_integer() && m->get_u64(n)) return n;
  return std::nullopt;
}

// Keeps a page between 1 and 100 rows: a limit of 0 becomes 1 and 500 becomes 100.
std::uint32_t clamp_limit(std::uint32_t limit) { return std::clamp<std::uint32_t>(limit, 1, 100); }

// The Git server, or NotConnected.
std::expected<forgejo::Server, Error> forgejo_server() {
  // Two levels are unpacked here: the outer one fails when the lookup itself went wrong, and its
  // message is passed on as BadRequest; the inner one is empty when no server is set up, which is
  // NotConnected.
  auto s = forgejo::server();
  if (!s) return std::unexpected(Error{ErrorKind::BadRequest, s.error().message});
  if (!*s) return std::unexpected(hosting::not_connected(Provider::Forgejo));
  return std::move(**s);
}

// Whatever kept the token from being found is reported as not connected; the lookup's own error is
// dropped.
std::expected<github::Token, Error> github_token() {
  auto t = github::token();
  if (!t) return std::unexpected(hosting::not_connected(Provider::GitHub));
  return std::move(*t);
}

// The cursor is the next page's number as text, which page_of reads back on the following call:
// page 3 with more to come gives "4", and the last page gives an empty value.
json::Value list_answer(json::Array repos, bool more, std::uint32_t page) {
  json::Object o;
  o.push_back("repos", json::Value(std::move(repos)));
  o.push_back("cursor", more ? json::Value(std::to_string(page + 1)) : json::Value());
  o.push_back("hasMore", more);
  o.push_back("namespaces", json::Value());
  o.push_back("truncated", false);
  return json::Value(std::move(o));
}

// Reads a commit as GitHub's API sends it, with message and author nested under "commit". The
// subject is the message up to its first line break, so "Fix\n\nWhy" gives "Fix"; without a break
// find returns npos and the whole message is kept.
hosting::CommitRow commit_from_github(const json::Value& c) {
  hosting::CommitRow row;
  row.sha = hosting::text_of(c, "sha");
  row.short_sha = row.sha.substr(0, 7);
  const auto commit = member(c, "commit");
  const auto message = hosting::text_of(commit, "message");
  row.subject = message.substr(0, message.find('\n'));
  const auto author = member(commit, "author");
  row.author = hosting::text_of(author, "name");
  row.date = hosting::text_of(author, "date");
  row.web_url = hosting::nonempty(c, "html_url");
  return row;
}

// A failed status is turned into an entry that is not connected, so trouble with GitHub does not
// take the other providers off the list.
json::Value github_entry(const fs::path& root) {
  json::Object o;
  o.push_back("id", "github");
  o.push_back("label", "GitHub");
  auto s = github::status(root);
  const bool object = s && s->is_object();
  o.push_back("connected", object && flag(*s, "connected"));
  o.push_back("account", object ? member(*s, "login") : json::Value());
  o.push_back("source", object ? member(*s, "source") : json::Value());
  o.push_back("error", object ? member(*s, "error") : json::Value());
  return json::Value(std::move(o));
}

}  // namespace

// "connected" is true only after the namespaces were listed in this call; having a credential is
// not enough. Without a credential the entry carries a hint, and with one that did not work it
// carries the source and the error.
json::Value artifacts_status() {
  json::Object o;
  o.push_back("id", "artifacts");
  o.push_back("label", "Ruz Irazuzaru");
  auto cr = artifacts_host::credentials();
  if (!cr) {
    o.push_back("connected", false);
    // An expired wrangler login yields no credential but still counts as signed in, so the hint
    // can say to refresh it rather than ask for a new token.
    o.push_back("hint", wrangler_signed_in()
                            ? "Wrangler is signed in here, but its login has expired. Run any wrangler command to "
                              "refresh it, or add an API token with Artifacts › Read and Edit."
                            : "Add a Cloudflare API token with Artifacts › Read and Edit, and the account id.");
    return json::Value(std::move(o));
  }
  auto client = artifacts_host::connect(*cr);
  // Failing to connect and failing to list end in the same error branch. A value in namespaces
  // therefore also means that client holds one, which the account line below relies on.
  std::expected<std::vector<artifacts_host::Namespace>, Error> namespaces =
      client ? artifacts_host::list_namespaces(*client) : std::unexpected(client.error());
  if (!namespaces) {
    o.push_back("connected", false);
    o.push_back("source", cr->source);
    o.push_back("error", known_values::redact_known_values(hosting::not_connected_text(namespaces.error())));
    return json::Value(std::move(o));
  }
  // The total is added up from the namespaces' own counts, with no request for each: two
  // namespaces with 3 and 4 repositories give namespaces 2 and repoCount 7.
  std::uint64_t repos = 0;
  for (const auto& n : *namespaces) repos += n.repo_count;
  o.push_back("connected", true);
  o.push_back("account", client->account_id);
  o.push_back("source", cr->source);
  o.push_back("namespaces", static_cast<std::uint64_t>(namespaces->size()));
  o.push_back("repoCount", repos);
  return json::Value(std::move(o));
}

// A saved address is reported as connected only if whoami succeeds. When it fails, the address and
// its source are still given, so the user can see which setting was tried.
json::Value forgejo_status() {
  json::Object o;
  o.push_back("id", "forgejo");
  o.push_back("label", "Git server");
  auto s = forgejo::server();
  // The lookup's failure is tested first because the inner optional can be read only when the
  // lookup succeeded.
  if (!s || !*s) {
    o.push_back("connected", false);
    if (!s) o.push_back("error", s.error().message);
    else o.push_back("hint", "Add the address of your Forgejo or Gitea server and an access token.");
    return json::Value(std::move(o));
  }
  auto who = forgejo::whoami(**s);
  o.push_back("connected", who.has_value());
  if (!who) {
    o.push_back("url", (*s)->base);
    o.push_back("source", (*s)->source);
    o.push_back("error", known_values::redact_known_values(who.error().sentence));
    return json::Value(std::move(o));
  }
  o.push_back("account", who->login);
  o.push_back("url", (*s)->base);
  o.push_back("version", who->version ? json::Value(*who->version) : json::Value());
  o.push_back("source", (*s)->source);
  return json::Value(std::move(o));
}

// Reads a cursor made by list_answer, and falls back to page 1 for anything that is not a usable
// number instead of failing. "+3" gives 3, while "0", "2a", an empty cursor and "4294967296" all
// give 1.
std::uint32_t page_of(const std::optional<std::string>& cursor) {
  if (!cursor) return 1;
  std::string_view t = *cursor;
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return 1;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 1;
    // The range is checked after each digit, so n is at most UINT32_MAX before this step and ten
    // times that plus 9 still fits in 64 bits.
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > UINT32_MAX) return 1;
  }
  return n < 2 ? 1 : static_cast<std::uint32_t>(n);
}

// The three entries are built one after another in this order, so the answer takes as long as the
// three status checks together. Each builder returns an entry on failure too, which keeps the list
// at three.
json::Value providers(const fs::path& root) {
  json::Array list{github_entry(root), artifacts_status(), forgejo_status()};
  json::Object o;
  o.push_back("providers", json::Value(std::move(list)));
  return json::Value(std::move(o));
}

// Expects the summary form with names such as "fullName" and "htmlUrl", not GitHub's raw reply;
// create passes a raw reply through github::repo_summary first.
hosting::Repo repo_from_github_json(const json::Value& row) {
  hosting::Repo r;
  r.provider = "github";
  r.id = hosting::text_of(row, "fullName");
  r.name = hosting::text_of(row, "name");
  r.namespace_ = hosting::text_of(row, "owner");
  r.description = opt_text(row, "description");
  r.private_ = flag(row, "private");
  r.default_branch = opt_text(row, "defaultBranch");
  r.updated_at = opt_text(row, "updatedAt");
  r.pushed_at = opt_text(row, "pushedAt");
  r.web_url = opt_text(row, "htmlUrl");
  // Without a clone address one is built from the web address and the full name, so the id
  // "octo/app" ends in "/octo/app.git".
  r.clone_url = opt_text(row, "cloneUrl").value_or(github::web_base() + "/" + r.id + ".git");
  r.ssh_url = opt_text(row, "sshUrl");
  r.fork = flag(row, "fork");
  r.archived = flag(row, "archived");
  r.stars = count(row, "stars");
  r.language = opt_text(row, "language");
  r.size_kb = count(row, "size");
  // Without a "local" object the member keeps its default, meaning that no checkout on this
  // machine is known.
  if (const auto* l = row.find("local"); l && l->is_object())
    r.local = hosting::LocalCheckout{opt_text(*l, "projectId"), hosting::text_of(*l, "path")};
  return r;
}

namespace {

// A GitHub page's answer (rows as hosting records) and its text, kept with
// the page and the checkouts it was read against: a row reads nothing else,
// so while both are the ones list_page hands out, the answer is what building
// it again would give. A new fetch or a changed set of checkouts is a new key.
struct KeptAnswer {
  // The text below is this value written out once. Both are kept because list hands out the value
  // and list_text the text, and the two must stay in step.
  json::Value answer;
  std::string text;
};
struct KeptRows {
  // Weak pointers let the memo recognise a page and a set of checkouts without keeping them in
  // memory once their owner has dropped them.
  std::weak_ptr<const github::ListEntry> entry;
  std::weak_ptr<const github::Checkouts> checkouts;
  // Part of the key because the answer's cursor is derived from it.
  std::uint32_t page = 0;
  // Shared, so a caller can go on reading an answer after the memo has dropped it.
  std::shared_ptr<const KeptAnswer> kept;
};
struct RowsMemo {
  // Must be held for each read or change of the list below, which is ordered from oldest to
  // newest.
  std::mutex mu;
  std::vector<KeptRows> kept;
};
// The memo is created on first use and lives until the program ends; the language makes that first
// creation happen once even with several threads.
RowsMemo& rows_memo() {
  static RowsMemo m;
  return m;
}

template <class T>
bool same_owner(const std::weak_ptr<const T>& w, const std::shared_ptr<const T>& p) {
  // Compares ownership, not addresses. The weak pointer keeps the control block in place after the
  // object is gone, so a new object that lands on the old address is not mistaken for the old one.
  return !w.owner_before(p) && !p.owner_before(w);
}

// Looks for a kept answer under the lock, builds a missing one without it, then takes the lock
// again to store it. Two threads may therefore build the same answer at once and both store it;
// the copies are equal, and later lookups take the first. page.entry must not be null.
std::shared_ptr<const KeptAnswer> github_answer(const github::ListPage& page, std::uint32_t at) {
  auto& m = rows_memo();
  {
    std::lock_guard lk(m.mu);
    for (const auto& k : m.kept)
      if (k.page == at && same_owner(k.entry, page.entry) && same_owner(k.checkouts, page.checkouts)) return k.kept;
  }
  // This produces the summaries that repo_from_github_json reads, with the local checkouts already
  // matched to their repositories.
  auto summaries = github::list_answer(page);
  json::Array rows;
  rows.reserve(page.entry->repos.size());
  if (const auto* a = summaries.find("repos"); a && a->is_array())
    for (const auto& row : a->as_array()) rows.push_back(json::to_value(repo_from_github_json(row)));
  KeptAnswer made{list_answer(std::move(rows), page.entry->has_more, at), {}};
  // Written only after the answer is in place, and before the object becomes const and is shared,
  // so no other thread sees it half filled.
  made.text = json::write(made.answer);
  auto shared = std::make_shared<const KeptAnswer>(std::move(made));
  std::lock_guard lk(m.mu);
  // Answers whose page or checkouts are gone are dropped first, so a live one is pushed out only
  // if 16 remain after that.
  std::erase_if(m.kept, [](const KeptRows& k) { return k.entry.expired() || k.checkouts.expired(); });
  // Removes the answer stored longest ago, not the one used least, so the memo holds 16 at most.
  if (m.kept.size() >= 16) m.kept.erase(m.kept.begin());
  m.kept.push_back(KeptRows{page.entry, page.checkouts, at, shared});
  return shared;
}

github::ListRequest github_request(const RepoListQuery& q, std::uint32_t page, std::uint32_t limit) {
  github::ListRequest rq;
  rq.page = page;
  rq.per_page = limit;
  // A search of blanks alone is left out, so it lists as if no search had been given.
  if (q.q && !text::trim(*q.q).empty()) rq.q = std::string(text::trim(*q.q));
  rq.refresh = q.refresh.on;
  // Both an empty namespace and "*" stand for all owners, so neither is sent as an owner filter.
  if (q.namespace_ && !q.namespace_->empty() && *q.namespace_ != "*") rq.owner = q.namespace_;
  rq.visibility = q.visibility;
  rq.sort = q.sort;
  return rq;
}

// The one way to GitHub's list for both list and list_text, so the two read the cursor and limit
// alike and share the memo. The page number goes both into the request and into the key of the
// kept answer.
std::expected<std::shared_ptr<const KeptAnswer>, Error> github_list(const fs::path& root, const RepoListQuery& q) {
  const auto page = page_of(q.cursor);
  auto got = github::list_page(root, github_request(q, page, clamp_limit(q.limit)));
  if (!got) return std::unexpected(github_error(got.error().status, got.error().error));
  return github_answer(*got, page);
}

}  // namespace

// Sorts a failure by its text first and its status second. The missing connection is recognised by
// how the message begins, so changing that wording in the GitHub client would change the kind
// given here. Otherwise 404 is NotFound, a status under 500 such as 422 is BadRequest, and 502 is
// Upstream.
Error github_error(std::uint16_t status, const std::string& error) {
  const std::string message = error.empty() ? std::string("GitHub request failed") : error;
  if (message.starts_with("GitHub is not connected")) return hosting::not_connected(Provider::GitHub);
  if (status == 404) return Error{ErrorKind::NotFound, message};
  if (status < 500) return Error{ErrorKind::BadRequest, message};
  return Error{ErrorKind::Upstream, message};
}

// For GitHub this returns the text kept with the answer, which saves writing a large page again;
// for the other hosts the answer is built and written on each call.
std::expected<std::string, Error> list_text(const fs::path& root, Provider p, const RepoListQuery& q) {
  if (p == Provider::GitHub) {
    auto got = github_list(root, q);
    if (!got) return std::unexpected(got.error());
    return (*got)->text;
  }
  auto got = list(root, p, q);
  if (!got) return std::unexpected(got.error());
  return json::write(*got);
}

std::expected<json::Value, Error> list(const fs::path& root, Provider p, const RepoListQuery& q) {
  // The Git server's search uses these two values; github_list works out its own from the same
  // query.
  const auto page = page_of(q.cursor);
  const auto limit = clamp_limit(q.limit);
  switch (p) {
    case Provider::GitHub: {
      auto got = github_list(root, q);
      if (!got) return std::unexpected(got.error());
      // A copy, because the kept answer is shared with other callers and must not change.
      return (*got)->answer;
    }
    case Provider::Artifacts: {
      artifacts_host::ListRequest rq;
      rq.q = q.q;
      rq.sort = q.sort;
      // The cursor goes on as text instead of through page_of, and the limit goes on as the caller
      // gave it.
      rq.cursor = q.cursor;
      rq.ns = q.namespace_;
      rq.limit = q.limit;
      auto got = artifacts_host::list(rq);
      if (!got) return std::unexpected(got.error());
      return artifacts_host::to_json(*got);
    }
    case Provider::Forgejo: {
      auto s = forgejo_server();
      if (!s) return std::unexpected(s.error());
      auto got = forgejo::search_repos(*s, q.q, q.sort, page, limit);
      // A failed search is returned as it is, since forgejo's functions already report a
      // hosting::Error.
      if (!got) return std::unexpected(got.error());
      json::Array repos;
      for (const auto& r : got->repos) repos.push_back(json::to_value(r));
      return list_answer(std::move(repos), got->more, page);
    }
  }
  // Reached only if p holds none of the three providers above.
  return std::unexpected(hosting::not_connected(p));
}

namespace {

// One repository's record with what reached it: GitHub's detail answer, or
// the artifacts host's client, or the Git server.
struct Fetched {
  // Filled for each provider, while of the three members below only the one belonging to the
  // provider is set. Keeping the connection here lets repo go on with it instead of opening a
  // second one.
  hosting::Repo repo;
  json::Value github;
  std::optional<artifacts_host::Client> artifacts;
  std::optional<forgejo::Server> server;
};

// The first request of each detail read: it gets the connection, then the record, and stops at the
// first failure. The id must already be parsed.
std::expected<Fetched, Error> fetch(const fs::path& root, Provider p, const hosting::RepoId& id) {
  Fetched f;
  switch (p) {
    case Provider::GitHub: {
      auto got = github::repo_detail(root, id.owner, id.name);
      if (!got) return std::unexpected(github_error(got.error().status, got.error().error));
      // The record is read from the answer before the next line moves that answer away; the other
      // way round it would read an emptied value.
      f.repo = repo_from_github_json(*got);
      f.github = std::move(*got);
      return f;
    }
    case Provider::Artifacts: {
      auto c = artifacts_host::open();
      if (!c) return std::unexpected(c.error());
      auto got = artifacts_host::get_repo(*c, id.owner, id.name);
      if (!got) return std::unexpected(got.error());
      f.repo = std::move(*got);
      f.artifacts = std::move(*c);
      return f;
    }
    case Provider::Forgejo: {
      auto s = forgejo_server();
      if (!s) return std::unexpected(s.error());
      auto got = forgejo::get_repo(*s, id.owner, id.name);
      if (!got) return std::unexpected(got.error());
      f.repo = std::move(*got);
      f.server = std::move(*s);
      return f;
    }
  }
  return std::unexpected(hosting::not_connected(p));
}

// The repository record alone, as the tree and file reads need it for the
// default branch.
std::expected<json::Value, Error> fetch_repo(const fs::path& root, Provider p, const RepoFileQuery& q) {
  auto id = hosting::parse_repository_id(q.id);
  if (!id) return std::unexpected(id.error());
  auto f = fetch(root, p, *id);
  if (!f) return std::unexpected(f.error());
  // Given as JSON because place_of looks up "defaultBranch" by its name in the answer.
  return json::to_value(f->repo);
}

}  // namespace

// Gives code outside this namespace block the record as a struct, with the id checked before any
// host is asked.
std::expected<hosting::Repo, Error> fetch_record(const fs::path& root, Provider p, std::string_view id) {
  auto parsed = hosting::parse_repository_id(std::string(id));
  if (!parsed) return std::unexpected(parsed.error());
  auto f = fetch(root, p, *parsed);
  if (!f) return std::unexpected(f.error());
  return std::move(f->repo);
}

namespace {

// The record's members, then branches, branchesNote, commits, license and
// openPullRequests.
json::Value detail_of(const hosting::Repo& r, const std::vector<hosting::BranchRow>& branches,
                      std::optional<std::string> note, const std::vector<hosting::CommitRow>& commits,
                      json::Value license, json::Value open_pulls) {
  json::Value v = json::to_value(r);
  // The members are moved out of the temporary value, which is not read again, so the record is
  // not copied a second time.
  json::Object o = std::move(v.as_object());
  json::Array b, c;
  for (const auto& row : branches) b.push_back(json::to_value(row));
  for (const auto& row : commits) c.push_back(json::to_value(row));
  o.push_back("branches", json::Value(std::move(b)));
  // The note is null unless listing the branches failed on a host that reports it, which lets a
  // reader tell an empty list from one that could not be read.
  o.push_back("branchesNote", note ? json::Value(std::move(*note)) : json::Value());
  o.push_back("commits", json::Value(std::move(c)));
  o.push_back("license", std::move(license));
  o.push_back("openPullRequests", std::move(open_pulls));
  return json::Value(std::move(o));
}

}  // namespace

// Only a bad id or a failed fetch of the record fails the call. Branches and commits are extras:
// if the artifacts host or the Git server cannot list them, the record is still returned with
// empty lists. GitHub's detail answer already holds both, so nothing more is requested there.
std::expected<json::Value, Error> repo(const fs::path& root, Provider p, const RepoFileQuery& q) {
  auto id = hosting::parse_repository_id(q.id);
  if (!id) return std::unexpected(id.error());
  auto fetched = fetch(root, p, *id);
  if (!fetched) return std::unexpected(fetched.error());
  switch (p) {
    case Provider::GitHub: {
      const json::Value* got = &fetched->github;
      const hosting::Repo& r = fetched->repo;
      std::vector<hosting::BranchRow> branches;
      if (const auto* a = got->find("branches"); a && a->is_array())
        for (const auto& x : a->as_array()) {
          hosting::BranchRow row;
          row.name = hosting::text_of(x, "name");
          row.sha = hosting::text_of(x, "sha");
          // When the default branch is unknown, no branch is marked as the default.
          row.is_default = r.default_branch && row.name == *r.default_branch;
          if (const auto* pr = x.find("protected"); pr && pr->is_bool()) row.protected_ = pr->as_bool();
          branches.push_back(std::move(row));
        }
      std::vector<hosting::CommitRow> commits;
      if (const auto* a = got->find("commits"); a && a->is_array())
        for (const auto& x : a->as_array()) {
          hosting::CommitRow row;
          // These commits are in the detail answer's flat form, with "short" and "subject" already
          // worked out, so commit_from_github, which expects the nested form, does not fit here.
          row.sha = hosting::text_of(x, "sha");
          row.short_sha = hosting::text_of(x, "short");
          row.subject = hosting::text_of(x, "subject");
          row.author = hosting::text_of(x, "author");
          row.date = hosting::text_of(x, "date");
          row.web_url = hosting::nonempty(x, "htmlUrl");
          commits.push_back(std::move(row));
        }
      json::Value license = member(*got, "license");
      // A license given in another form than text is dropped, so readers find either text or null.
      if (!license.is_string()) license = json::Value();
      const auto open = count(*got, "openPullRequests");
      return detail_of(r, branches, std::nullopt, commits, std::move(license),
                       open ? json::Value(*open) : json::Value());
    }
    case Provider::Artifacts: {
      // Can be dereferenced without a test, since fetch succeeded for this same provider and sets
      // the client in that case.
      const auto& c = fetched->artifacts;
      const hosting::Repo* got = &fetched->repo;
      auto commits = artifacts_host::log(*c, id->owner, id->name, got->default_branch, 5);
      auto branches = artifacts_host::branches(*c, *got);
      std::optional<std::string> note;
      // The reason is passed through redact_known_values because it is shown to the user and may
      // repeat what the host sent back.
      if (!branches) note = "Branches could not be listed: " + known_values::redact_known_values(branches.error().sentence);
      return detail_of(*got, branches ? *branches : std::vector<hosting::BranchRow>{}, std::move(note),
                       commits ? *commits : std::vector<hosting::CommitRow>{}, json::Value(), json::Value());
    }
    case Provider::Forgejo: {
      const auto& s = fetched->server;
      const hosting::Repo* got = &fetched->repo;
      // An unknown default branch is handed on as empty text, while the commit listing below takes
      // the optional itself.
      auto branches = forgejo::list_branches(*s, id->owner, id->name, got->default_branch.value_or(""));
      auto commits = forgejo::list_commits(*s, id->owner, id->name, got->default_branch, 5);
      return detail_of(*got, branches ? *branches : std::vector<hosting::BranchRow>{}, std::nullopt,
                       commits ? *commits : std::vector<hosting::CommitRow>{}, json::Value(), json::Value());
    }
  }
  return std::unexpected(hosting::not_connected(p));
}

// Ref and id are checked before a connection is opened, so bad input is refused without asking a
// host. Without a ref each host is left to choose where the history starts.
std::expected<json::Value, Error> commits(Provider p, const RepoFileQuery& q) {
  // A missing limit means 20, and a given one is kept within 1 to 100, so 0 asks for one commit
  // and 250 for 100.
  const std::uint32_t limit = clamp_limit(q.limit.value_or(20));
  std::optional<std::string> ref;
  if (q.ref && !text::trim(*q.ref).empty()) ref = std::string(text::trim(*q.ref));
  if (ref && !hosting::is_valid_ref_name(*ref)) return std::unexpected(Error{ErrorKind::BadRequest, hosting::bad_ref_text(*ref)});
  auto id = hosting::parse_repository_id(q.id);
  if (!id) return std::unexpected(id.error());
  std::vector<hosting::CommitRow> rows;
  if (p == Provider::Artifacts) {
    auto c = artifacts_host::open();
    if (!c) return std::unexpected(c.error());
    auto got = artifacts_host::log(*c, id->owner, id->name, ref, limit);
    if (!got) return std::unexpected(got.error());
    rows = std::move(*got);
  } else if (p == Provider::GitHub) {
    auto t = github_token();
    if (!t) return std::unexpected(t.error());
    std::string path = "/repos/" + id->owner + "/" + id->name + "/commits?per_page=" + std::to_string(limit);
    // Ref and path are percent-encoded because characters such as '&' or '#' in them would
    // otherwise end or change the query.
    if (ref) path += "&sha=" + text::percent_encode(*ref);
    if (q.path) {
      auto clean = hosting::repository_path(*q.path);
      if (!clean) return std::unexpected(clean.error());
      // An empty path is the repository's root, so the filter is left out and the whole history is
      // listed. The path narrows the history for GitHub alone.
      if (!clean->empty()) path += "&path=" + text::percent_encode(*clean);
    }
    auto got = github::get_json(path, *t);
    if (!got) return std::unexpected(Error{ErrorKind::Upstream, got.error().message});
    // GitHub answers 409 for a repository without commits, so that status passes both tests and
    // gives an empty list instead of an error.
    if (got->status == 200) {
      if (got->body.is_array())
        for (const auto& c : got->body.as_array()) rows.push_back(commit_from_github(c));
    } else if (got->status != 409) {
      const auto text = github::api_error_text(*got);
      if (got->status == 404) return std::unexpected(Error{ErrorKind::NotFound, text});
      // 401, 402 and 403 all count as a refused token; what is left after this and 404 is reported
      // as Upstream.
      if (got->status >= 401 && got->status <= 403) return std::unexpected(Error{ErrorKind::TokenRefused, text});
      return std::unexpected(Error{ErrorKind::Upstream, text});
    }
  } else {
    auto s = forgejo_server();
    if (!s) return std::unexpected(s.error());
    auto got = forgejo::list_commits(*s, id->owner, id->name, ref, limit);
    if (!got) return std::unexpected(got.error());
    rows = std::move(*got);
  }
  json::Array out;
  for (const auto& r : rows) out.push_back(json::to_value(r));
  json::Object o;
  o.push_back("commits", json::Value(std::move(out)));
  return json::Value(std::move(o));
}

// The names are checked before a connection is opened, because they become part of the request
// and, on success, of the new repository's address.
std::expected<json::Value, Error> create(const fs::path& root, Provider p, const CreateBody& body) {
  if (!hosting::is_repository_name(body.name))
    return std::unexpected(Error{ErrorKind::BadRequest, "'" + body.name +
                                                            "' is not a repository name — letters, digits, '.', '_' and '-' only"});
  std::optional<std::string> ns;
  // A missing, empty or "*" namespace leaves ns unset. GitHub and the Git server are then asked
  // without an owner, while the artifacts host needs one and refuses below.
  if (body.namespace_ && !body.namespace_->empty() && *body.namespace_ != "*") {
    if (!hosting::is_repository_name(*body.namespace_))
      return std::unexpected(Error{ErrorKind::BadRequest,
                                   "'" + *body.namespace_ +
                                       "' is not an owner or namespace name — letters, digits, '.', '_' and '-' only"});
    ns = body.namespace_;
  }
  const std::string taken = "a repository named '" + body.name + "' already exists there";
  switch (p) {
    case Provider::GitHub: {
      auto t = github_token();
      if (!t) return std::unexpected(t.error());
      auto made = github::create_repo(*t, body.name, body.private_, body.description, ns);
      if (!made) return std::unexpected(Error{ErrorKind::Upstream, made.error().message});
      // A call that worked can still have created nothing: any result but Created is answered as a
      // name already taken.
      const auto* created = std::get_if<github::Created>(&*made);
      if (!created) return std::unexpected(Error{ErrorKind::Exists, taken});
      // A new repository is normally no checkout's yet; a scan that fails
      // leaves `local` null rather than failing a creation that happened.
      auto checkouts = github::local_checkouts_cached(root);
      const std::map<std::string, github::Checkout> none;
      // The raw reply takes two steps, first to the summary form and then to the hosting record,
      // so a new repository has the same members as one in a list.
      return json::to_value(repo_from_github_json(github::repo_summary(created->raw, checkouts ? *checkouts : none)));
    }
    case Provider::Artifacts: {
      if (!ns) return std::unexpected(Error{ErrorKind::BadRequest, "pick a namespace for the new repository"});
      auto c = artifacts_host::open();
      if (!c) return std::unexpected(c.error());
      // The default branch from the body is handed on here alone, and the private flag goes to the
      // other two hosts only.
      auto made = artifacts_host::create_repo(*c, *ns, body.name, body.description, body.default_branch);
      if (!made) return std::unexpected(made.error());
      return json::to_value(*made);
    }
    case Provider::Forgejo: {
      auto s = forgejo_server();
      if (!s) return std::unexpected(s.error());
      auto made = forgejo::create_repo(*s, ns, body.name, body.description, body.private_);
      if (!made) return std::unexpected(made.error());
      return json::to_value(*made);
    }
  }
  return std::unexpected(hosting::not_connected(p));
}

namespace {

// A path and ref that passed the checks in place_of; the path may be empty, which is the root, but
// the ref never is.
struct Place {
  std::string path;
  std::string ref;
};

// The path rule, then the ref: the one given, else the repository's default
// branch.
std::expected<Place, Error> place_of(const fs::path& root, Provider p, const RepoFileQuery& q) {
  // A missing path is treated as the root. It is checked first, so a bad path is refused before
  // any request.
  auto path = hosting::repository_path(q.path.value_or(""));
  if (!path) return std::unexpected(path.error());
  std::string ref;
  if (q.ref && !text::trim(*q.ref).empty()) {
    ref = std::string(text::trim(*q.ref));
    if (!hosting::is_valid_ref_name(ref)) return std::unexpected(Error{ErrorKind::BadRequest, hosting::bad_ref_text(ref)});
  } else {
    // Costs one more fetch of the repository, made only when the caller gave no ref or a blank
    // one.
    auto found = fetch_repo(root, p, q);
    if (!found) return std::unexpected(found.error());
    const auto* b = found->find("defaultBranch");
    // Without a default branch there is no commit to read from, so the call ends here rather than
    // sending an empty ref.
    if (!b || !b->is_string() || b->as_string().empty())
      return std::unexpected(Error{ErrorKind::NotFound, "this repository has no default branch yet — it is empty"});
    ref = b->as_string();
  }
  return Place{std::move(*path), std::move(ref)};
}

// One file from a contents answer (GitHub's and the Git server's have one
// form): a list is a folder; Base64 content is decoded; none is a file the
// host would not send inline.
std::expected<hosting::RepoFile, Error> file_of_contents(const json::Value& body, const Place& at) {
  // The contents API answers a folder with an array and a file with an object, so the form of the
  // answer tells them apart.
  if (body.is_array()) return std::unexpected(Error{ErrorKind::BadRequest, "'" + at.path + "' is a folder, not a file"});
  const auto size = count(body, "size");
  const auto content = opt_text(body, "content");
  // Content is decoded only if it is present and marked as Base64. An answer with size 5000000 and
  // empty content skips this step and is reported as too large, with that size.
  if (content && !content->empty() && opt_text(body, "encoding") == "base64") {
    auto bytes = hosting::decode_base64(*content);
    if (!bytes) return std::unexpected(Error{ErrorKind::Upstream, "the host sent a file that would not decode: not Base64"});
    return hosting::file_from_bytes(at.path, at.ref, *bytes);
  }
  return hosting::file_too_large(at.path, at.ref, size);
}

}  // namespace

// Settles path and ref, then reads the file from the chosen host. The id is parsed again here
// because place_of returns only path and ref, and with a given ref it does not look at the id.
std::expected<json::Value, Error> file(const fs::path& root, Provider p, const RepoFileQuery& q) {
  auto at = place_of(root, p, q);
  if (!at) return std::unexpected(at.error());
  auto id = hosting::parse_repository_id(q.id);
  if (!id) return std::unexpected(id.error());
  // For the GitHub request, whose address is put together here; the other two hosts' functions
  // receive the plain path.
  const std::string encoded = hosting::encode_path_pieces(at->path);
  if (p == Provider::GitHub) {
    auto t = github_token();
    if (!t) return std::unexpected(t.error());
    auto got = github::get_json("/repos/" + id->owner + "/" + id->name + "/contents/" + encoded +
                                    "?ref=" + text::percent_encode(at->ref),
                                *t);
    if (!got) return std::unexpected(Error{ErrorKind::Upstream, got.error().message});
    // The order matters: missing files and refused tokens get their own kinds before any other
    // status but 200 becomes Upstream.
    if (got->status == 404) return std::unexpected(Error{ErrorKind::NotFound, github::api_error_text(*got)});
    if (got->status == 401 || got->status == 403)
      return std::unexpected(Error{ErrorKind::TokenRefused, github::api_error_text(*got)});
    if (got->status != 200) return std::unexpected(Error{ErrorKind::Upstream, github::api_error_text(*got)});
    auto f = file_of_contents(got->body, *at);
    if (!f) return std::unexpected(f.error());
    return json::to_value(*f);
  }
  if (p == Provider::Forgejo) {
    auto s = forgejo_server();
    if (!s) return std::unexpected(s.error());
    auto f = forgejo::read_file(*s, id->owner, id->name, at->ref, at->path);
    if (!f) return std::unexpected(f.error());
    return json::to_value(*f);
  }
  // The other two providers have returned by now, so this is the artifacts host.
  auto c = artifacts_host::open();
  if (!c) return std::unexpected(c.error());
  auto f = artifacts_host::read_file(*c, id->owner, id->name, at->ref, at->path);
  if (!f) return std::unexpected(f.error());
  return json::to_value(*f);
}

// Lists one folder. Each host's entries become the same rows, and the answer is put together once
// at the end.
std::expected<json::Value, Error> tree(const fs::path& root, Provider p, const RepoFileQuery& q) {
  auto place = place_of(root, p, q);
  if (!place) return std::unexpected(place.error());
  const std::string& ref = place->ref;
  // Set from place_of and so holding a value throughout, even if only an empty one for the root;
  // reading it below needs no test.
  const std::optional<std::string> path = place->path;
  auto id = hosting::parse_repository_id(q.id);
  if (!id) return std::unexpected(id.error());
  std::vector<hosting::EntryRow> rows;
  if (p == Provider::Artifacts) {
    auto c = artifacts_host::open();
    if (!c) return std::unexpected(c.error());
    auto got = artifacts_host::list_folder(*c, id->owner, id->name, ref, *path);
    if (!got) return std::unexpected(got.error());
    rows = std::move(*got);
  } else if (p == Provider::GitHub) {
    auto t = github_token();
    if (!t) return std::unexpected(t.error());
    std::string at = "/repos/" + id->owner + "/" + id->name + "/contents";
    // For the root nothing is added, so the address ends in "/contents" with no slash after it.
    if (!path->empty()) at += "/" + hosting::encode_path_pieces(*path);
    auto got = github::get_json(at + "?ref=" + text::percent_encode(ref), *t);
    if (!got) return std::unexpected(Error{ErrorKind::Upstream, got.error().message});
    if (got->status == 404) return std::unexpected(Error{ErrorKind::NotFound, github::api_error_text(*got)});
    if (got->status != 200) return std::unexpected(Error{ErrorKind::Upstream, github::api_error_text(*got)});
    // An answer that is not an array describes a single file, the reverse of the test in
    // file_of_contents.
    const auto* list = got->body.get_array();
    if (!list) return std::unexpected(Error{ErrorKind::BadRequest, "'" + *path + "' is a file, not a folder"});
    for (const auto& e : *list)
      rows.push_back(hosting::EntryRow{hosting::text_of(e, "name"), hosting::text_of(e, "path"),
                                       hosting::text_of(e, "type"),
                                       hosting::text_of(e, "type") == "dir" ? std::nullopt : count(e, "size")});
  } else {
    auto s = forgejo_server();
    if (!s) return std::unexpected(s.error());
    auto got = forgejo::list_contents(*s, id->owner, id->name, *path, ref);
    if (!got) return std::unexpected(got.error());
    rows = std::move(*got);
  }
  json::Array entries;
  for (const auto& r : rows) entries.push_back(json::to_value(r));
  json::Object o;
  // Tells the caller which ref was read, which matters when none was given and the default branch
  // was used.
  o.push_back("ref", ref);
  o.push_back("path", *path);
  o.push_back("entries", json::Value(std::move(entries)));
  return json::Value(std::move(o));
}

}  // namespace rez::repos
