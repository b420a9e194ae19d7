/*
 * Reaches the Cloudflare account API that hosts git repositories and turns its JSON answers into
 * rows, files and tokens. open() finds a credential and has connect() make a Client with a base
 * address and an account id, which the other requests need in their path. Requests run through
 * call(), send_to() and send_raw(), and answer_of() settles whether an answer is a result or an
 * error; file contents skip that step because they are not JSON envelopes. Two caches live as long
 * as the process: the credential from an installed reader, and the repository tokens, guarded by a
 * mutex.
 */
#include "repo/artifacts_host/client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "base/env/env.hpp"
#include "repo/hosting/short_cache.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/percent.hpp"
#include "base/text/text.hpp"
#include "repo/git/artifacts_remote.hpp"
#include "repo/hosting/pull.hpp"
#include "service/daemon/http_client.hpp"

namespace rez::artifacts_host {

namespace {

using hosting::ErrorKind;
using hosting::nonempty;
using hosting::text_of;

constexpr std::string_view kDefaultApiBase = "https://api.cloudflare.com/client/v4";

// Atomic because it may be swapped while other threads call credentials(). Null means no lookup is
// installed and the environment decides.
std::atomic<std::optional<Credentials> (*)()> g_reader{nullptr};

std::string enc(std::string_view s) { return text::percent_encode(s); }

Error failed(std::string sentence) { return Error{ErrorKind::Upstream, std::move(sentence)}; }

// A member of another type counts as absent, so a null or a number where text is expected gives
// nullopt and not an error.
std::optional<std::string> opt_text(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  if (m && m->is_string()) return m->as_string();
  return std::nullopt;
}

std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One request to an address of the API; the status and the body as sent.
std::expected<std::pair<std::uint16_t, std::string>, Error> send_raw(const Client& c, std::string_view method,
                                                                     const std::string& url, const json::Value* body) {
  auto client = daemon::HttpClient::make(std::chrono::seconds(5), std::chrono::seconds(30), 32 * 1024 * 1024,
                                         daemon::TlsSettings{});
  if (!client) return std::unexpected(failed("could not reach Cloudflare: the HTTP client could not start"));
  daemon::HttpExchange x;
  x.method = std::string(method);
  x.url = url;
  x.headers = {{"Authorization", "Bearer " + c.api_token}, {"Accept", "application/json"}};
  if (body) {
    x.headers.emplace_back("Content-Type", "application/json");
    x.body = json::write(*body);
  }
  // An error here means no HTTP answer came back. A 404 or 500 is still a value, and the callers
  // judge the status.
  auto answer = client->send(x);
  if (!answer) return std::unexpected(failed("could not reach Cloudflare: " + answer.error().text));
  return std::pair{static_cast<std::uint16_t>(answer->status), std::move(answer->body)};
}

// The same with the body read as JSON (null when it is none).
std::expected<std::pair<std::uint16_t, json::Value>, Error> send_to(const Client& c, std::string_view method,
                                                                    const std::string& url, const json::Value* body) {
  auto got = send_raw(c, method, url, body);
  if (!got) return std::unexpected(got.error());
  // A body that is not JSON leaves this null and is no failure in itself: a gateway's HTML page
  // with status 502 still reaches api_error() with its status.
  json::Value parsed;
  if (auto p = json::parse(got->second)) parsed = std::move(*p);
  return std::pair{got->first, std::move(parsed)};
}

std::expected<Answer, Error> answer_of(std::uint16_t status, json::Value body) {
  const auto* success = body.find("success");
  // Refusal takes an explicit false: an answer without success is judged by its status alone,
  // while a 200 with success set to false is an error.
  const bool refused = success && success->is_bool() && !success->as_bool();
  if (status < 200 || status > 299 || refused) return std::unexpected(api_error(status, body));
  Answer a;
  if (const auto* r = body.find("result")) a.result = *r;
  if (const auto* i = body.find("result_info")) a.info = *i;
  return a;
}

std::optional<std::string> cursor_of(const Answer& a) {
  if (!a.info) return std::nullopt;
  return opt_text(*a.info, "cursor");
}

std::string repo_path(std::string_view ns, std::string_view repo) {
  return "/namespaces/" + enc(ns) + "/repos/" + enc(repo);
}

// Newest first, rows without the time last.
bool newer(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Times are compared as text, which is time order as long as they share one ISO format. Two
  // missing times are newer in neither direction, as the sort needs.
  if (a && b) return *a > *b;
  return a.has_value() && !b.has_value();
}

}  // namespace

namespace {
// Built on first use and then shared by the process; an entry is kept for 20 seconds, so a
// credential is not looked up again for each request.
hosting::ShortCache<std::optional<Credentials>>& saved_credentials() {
  static hosting::ShortCache<std::optional<Credentials>> cache(std::chrono::seconds(20));
  return cache;
}
}  // namespace

void set_credentials_reader(std::optional<Credentials> (*reader)()) {
  // The pointer changes before the cache is cleared; the other way round, a call in between could
  // refill it from the old reader.
  g_reader.store(reader);
  saved_credentials().clear();
}

void forget_credentials() { saved_credentials().clear(); }

std::optional<Credentials> credentials() {
  // The installed lookup knows every source in its order, the environment's
  // among them; without one only the environment counts.
  if (auto reader = g_reader.load()) return saved_credentials().get(reader);
  auto token = env::given("CLOUDFLARE_API_TOKEN");
  // A blank token counts as none. A missing account id is let through as an empty one, which
  // connect() then fills in from the host.
  if (token && !text::trim(*token).empty()) {
    auto account = env::given("CLOUDFLARE_ACCOUNT_ID");
    return Credentials{account ? std::string(text::trim(*account)) : std::string(),
                       std::string(text::trim(*token)), "env"};
  }
  return std::nullopt;
}

std::expected<Client, Error> connect(const Credentials& cr) {
  Client c;
  auto base = env::given("REZ_ARTIFACTS_API_BASE");
  c.api_base = base && !text::trim(*base).empty() ? std::string(text::trim(*base)) : std::string(kDefaultApiBase);
  while (c.api_base.ends_with('/')) c.api_base.pop_back();
  // Checked before the token is sent anywhere, the account lookup below included. A loopback
  // address may use plain http because the traffic stays on this machine.
  if (c.api_base.starts_with("http://") && !daemon::is_loopback_url(c.api_base))
    return std::unexpected(Error{ErrorKind::BadRequest, "the artifacts host's address " + c.api_base +
                                                            " is plain http on another machine: its token would "
                                                            "travel in the clear; use https://"});
  c.api_token = cr.api_token;
  c.account_id = cr.account_id;
  c.source = cr.source;
  if (!c.account_id.empty()) return c;
  // Goes through send_to() because call() puts the account id into its path, and that is what is
  // being looked up.
  auto got = send_to(c, "GET", c.api_base + "/accounts?per_page=10", nullptr);
  if (!got) return std::unexpected(got.error());
  auto a = answer_of(got->first, std::move(got->second));
  if (!a) return std::unexpected(a.error());
  if (!a->result.is_array() || a->result.as_array().empty())
    return std::unexpected(Error{ErrorKind::TokenRefused, "this Cloudflare login reaches no account"});
  const auto& accounts = a->result.as_array();
  if (accounts.size() > 1)
    return std::unexpected(Error{ErrorKind::BadRequest, "this Cloudflare login reaches " +
                                                            std::to_string(accounts.size()) +
                                                            " accounts — add an API token and the account id in "
                                                            "Settings → Repositories"});
  c.account_id = text_of(accounts.front(), "id");
  return c;
}

std::expected<Client, Error> open() {
  auto cr = credentials();
  if (!cr) return std::unexpected(hosting::not_connected(hosting::Provider::Artifacts));
  return connect(*cr);
}

Error api_error(std::uint16_t status, const json::Value& body) {
  std::string message = "no message";
  std::string code;
  // Just the first entry of errors is used. Without one the message stays at its default, so a
  // body that is null or has no errors still yields a sentence.
  if (const auto* errors = body.find("errors"); errors && errors->is_array() && !errors->as_array().empty()) {
    const auto& first = errors->as_array().front();
    if (auto m = opt_text(first, "message")) message = *m;
    if (const auto* k = first.find("code"); k && k->is_integer()) code = json::write(*k);
    else if (k && k->is_string()) code = k->as_string();
  }
  // The status is tried in this order and the rest falls through to the last line, which is where
  // a 200 with success set to false ends: message no and code 8 become Cloudflare: no (code 8,
  // HTTP 200).
  if (status == 401 || status == 403)
    return Error{ErrorKind::TokenRefused, "Cloudflare refused the token (" + message +
                                              ") — it needs Artifacts › Read, and Edit to create repositories or tokens"};
  if (status == 404) return Error{ErrorKind::NotFound, "Cloudflare: " + message};
  if (status == 429) return failed("Cloudflare is rate limiting this token — try again in a minute");
  return failed("Cloudflare: " + message + " (code " + code + ", HTTP " + std::to_string(status) + ")");
}

std::expected<Answer, Error> call(const Client& c, std::string_view method, std::string_view path,
                                  const json::Value* body) {
  // path is appended as it is, so callers encode its pieces and start it with a slash. Just the
  // account id is encoded here.
  auto got = send_to(c, method, c.api_base + "/accounts/" + enc(c.account_id) + "/artifacts" + std::string(path), body);
  if (!got) return std::unexpected(got.error());
  return answer_of(got->first, std::move(got->second));
}

hosting::Repo repo_row(std::string_view ns, const json::Value& item) {
  hosting::Repo r;
  r.provider = "artifacts";
  r.name = text_of(item, "name");
  r.namespace_ = std::string(ns);
  r.id = r.namespace_ + "/" + r.name;
  r.description = opt_text(item, "description");
  r.default_branch = opt_text(item, "default_branch");
  r.updated_at = opt_text(item, "updated_at");
  r.pushed_at = opt_text(item, "last_push_at");
  r.clone_url = text_of(item, "remote");
  // Read-only needs a real true, and fork needs a source given as text; a missing or null member
  // means no in both cases.
  const auto* ro = item.find("read_only");
  r.read_only = ro && ro->is_bool() && ro->as_bool();
  const auto* src = item.find("source");
  r.fork = src && src->is_string();
  return r;
}

std::expected<std::vector<Namespace>, Error> list_namespaces(const Client& c) {
  std::vector<Namespace> out;
  std::optional<std::string> cursor;
  // At most 10 pages of 100, so 1000 namespaces, even if the host keeps announcing cursors.
  for (int page = 0; page < 10; ++page) {
    std::string path = "/namespaces?limit=100";
    if (cursor) path += "&cursor=" + enc(*cursor);
    auto a = call(c, "GET", path);
    if (!a) return std::unexpected(a.error());
    // Counts the entries as sent, including those without a name that are skipped below, so that a
    // skipped one does not make a full page look like the last.
    std::size_t items = 0;
    if (a->result.is_array()) {
      items = a->result.as_array().size();
      for (const auto& item : a->result.as_array()) {
        auto name = opt_text(item, "namespace");
        if (!name) continue;
        std::uint64_t n = 0;
        // A count that cannot be read becomes 0, and list_all_repos() passes over such a namespace
        // unless it is searching.
        if (const auto* k = item.find("repo_count"); !(k && k->is_integer() && k->get_u64(n))) n = 0;
        out.push_back(Namespace{std::move(*name), n});
      }
    }
    cursor = cursor_of(*a);
    if (!cursor || items < 100) break;
  }
  std::sort(out.begin(), out.end(), [](const Namespace& a, const Namespace& b) {
    return a.name != b.name ? a.name < b.name : a.repo_count < b.repo_count;
  });
  return out;
}

std::expected<RepoPage, Error> list_repos(const Client& c, std::string_view ns, const std::optional<std::string>& q,
                                          const std::optional<std::string>& sort,
                                          const std::optional<std::string>& cursor, std::uint32_t limit) {
  if (!hosting::is_repository_name(ns))
    return std::unexpected(Error{ErrorKind::BadRequest, "'" + std::string(ns) + "' is not a namespace name"});
  // Times run from newest to oldest and names from a to z; an unknown sort word falls back to the
  // update time.
  std::string key = "updated_at", direction = "desc";
  if (sort == "name") key = "name", direction = "asc";
  else if (sort == "pushed") key = "last_push_at";
  else if (sort == "created") key = "created_at";
  std::string path = "/namespaces/" + enc(ns) + "/repos?limit=" + std::to_string(limit) + "&sort=" + key +
                     "&direction=" + direction;
  if (q && !text::trim(*q).empty()) path += "&search=" + enc(text::trim(*q));
  if (cursor && !cursor->empty()) path += "&cursor=" + enc(*cursor);
  auto a = call(c, "GET", path);
  if (!a) return std::unexpected(a.error());
  RepoPage page;
  if (a->result.is_array())
    for (const auto& item : a->result.as_array()) page.repos.push_back(repo_row(ns, item));
  // The host may announce a cursor after its last row. A page shorter than limit is the end, so 50
  // rows for a limit of 100 carry no cursor.
  if (page.repos.size() >= limit) page.cursor = cursor_of(*a);
  return page;
}

std::expected<RepoPage, Error> list_all_repos(const Client& c, const std::vector<Namespace>& namespaces,
                                              const std::optional<std::string>& q,
                                              const std::optional<std::string>& sort) {
  constexpr std::size_t kMost = 500;
  const bool searching = q && !text::trim(*q).empty();
  RepoPage all;
  for (const auto& ns : namespaces) {
    // repo_count saves a request for namespaces reported as empty. A search goes ahead whatever
    // the count says.
    if (!searching && ns.repo_count == 0) continue;
    std::optional<std::string> cursor;
    bool stop = false;
    do {
      auto page = list_repos(c, ns.name, q, sort, cursor, 100);
      if (!page) return std::unexpected(page.error());
      for (auto& r : page->repos) all.repos.push_back(std::move(r));
      cursor = page->cursor;
      if (all.repos.size() >= kMost) {
        // Worked out before the resize, which would hide the surplus: 450 rows plus a page of 100
        // make 550, so the list is marked and cut to 500. The cut comes before the sort, so it
        // follows the order of the namespaces.
        all.truncated = all.repos.size() > kMost || cursor.has_value();
        all.repos.resize(kMost);
        stop = true;
      }
    } while (cursor && !stop);
    if (stop) break;
  }
  // Pages arrive sorted within one namespace, so the merged rows are sorted again here; a stable
  // sort keeps the namespace order among equals.
  auto& rows = all.repos;
  if (sort == "pushed")
    std::stable_sort(rows.begin(), rows.end(), [](const hosting::Repo& a, const hosting::Repo& b) {
      if (a.pushed_at != b.pushed_at) return newer(a.pushed_at, b.pushed_at);
      return newer(a.updated_at, b.updated_at);
    });
  else if (sort == "name")
    std::stable_sort(rows.begin(), rows.end(), [](const hosting::Repo& a, const hosting::Repo& b) {
      return text::to_lower(a.name) < text::to_lower(b.name);
    });
  else
    std::stable_sort(rows.begin(), rows.end(),
                     [](const hosting::Repo& a, const hosting::Repo& b) { return newer(a.updated_at, b.updated_at); });
  return all;
}

std::expected<hosting::Repo, Error> create_repo(const Client& c, std::string_view ns, std::string_view name,
                                                const std::optional<std::string>& description,
                                                const std::optional<std::string>& default_branch) {
  json::Object body;
  body.push_back("name", std::string(name));
  if (description && !text::trim(*description).empty()) body.push_back("description", std::string(text::trim(*description)));
  if (default_branch && !text::trim(*default_branch).empty())
    body.push_back("default_branch", std::string(text::trim(*default_branch)));
  const json::Value v(std::move(body));
  auto a = call(c, "POST", "/namespaces/" + enc(ns) + "/repos", &v);
  if (!a) return std::unexpected(a.error());
  auto row = repo_row(ns, a->result);
  // If the answer carries no name, the requested one is used, since id was built from the empty
  // name and would end in a slash.
  if (row.name.empty()) {
    row.name = std::string(name);
    row.id = std::string(ns) + "/" + row.name;
  }
  return row;
}

std::expected<hosting::Repo, Error> get_repo(const Client& c, std::string_view ns, std::string_view repo) {
  auto a = call(c, "GET", repo_path(ns, repo));
  if (!a) return std::unexpected(a.error());
  return repo_row(ns, a->result);
}

std::expected<std::vector<hosting::CommitRow>, Error> log(const Client& c, std::string_view ns, std::string_view repo,
                                                          const std::optional<std::string>& ref, std::uint32_t limit) {
  std::string path = repo_path(ns, repo) + "/log?limit=" + std::to_string(limit);
  if (ref) path += "&ref=" + enc(*ref);
  auto a = call(c, "GET", path);
  if (!a) return std::unexpected(a.error());
  std::vector<hosting::CommitRow> rows;
  if (a->result.is_array())
    for (const auto& item : a->result.as_array()) {
      hosting::CommitRow row;
      row.sha = text_of(item, "hash");
      row.short_sha = row.sha.substr(0, 7);
      const auto message = text_of(item, "message");
      row.subject = message.substr(0, message.find('\n'));
      if (const auto* author = item.find("author")) row.author = text_of(*author, "name");
      row.date = opt_text(item, "authoredAt").value_or(text_of(item, "committedAt"));
      rows.push_back(std::move(row));
    }
  return rows;
}

std::expected<hosting::RepoFile, Error> read_file(const Client& c, std::string_view ns, std::string_view repo,
                                                  std::string_view ref, std::string_view path) {
  const std::string url = c.api_base + "/accounts/" + enc(c.account_id) + "/artifacts" + repo_path(ns, repo) + "/raw/" +
                          enc(ref) + "/" + hosting::encode_path_pieces(path);
  // The body is the file itself. Through answer_of() a JSON file with success set to false would
  // be taken for a refusal, so the status alone decides.
  auto got = send_raw(c, "GET", url, nullptr);
  if (!got) return std::unexpected(got.error());
  if (got->first < 200 || got->first > 299) {
    json::Value parsed;
    if (auto p = json::parse(got->second)) parsed = std::move(*p);
    return std::unexpected(api_error(got->first, parsed));
  }
  return hosting::file_from_bytes(std::string(path), std::string(ref), got->second);
}

std::optional<hosting::EntryRow> tree_entry(std::string_view folder, const json::Value& item) {
  const auto* name = item.find("name");
  if (!name || !name->is_string()) return std::nullopt;
  const std::string type = text_of(item, "type"), mode = text_of(item, "mode");
  hosting::EntryRow row;
  row.name = name->as_string();
  // Order matters: type tree wins over the mode, and the modes are git's own for a submodule, a
  // symlink and an executable. An entry with neither is a file.
  if (type == "tree") row.kind = "dir";
  else if (mode == "160000" || type == "commit") row.kind = "submodule";
  else if (mode == "120000") row.kind = "symlink";
  else if (mode == "100755" || type == "exec") row.kind = "exec";
  else row.kind = "file";
  row.path = folder.empty() ? row.name : std::string(folder) + "/" + row.name;
  // A folder gets no size even if one is sent; for the others a missing or unreadable size stays
  // unset and does not turn into 0.
  if (row.kind != "dir")
    if (std::uint64_t n = 0; item.find("size") && item.find("size")->is_integer() && item.find("size")->get_u64(n))
      row.size = n;
  return row;
}

std::expected<std::vector<hosting::EntryRow>, Error> list_folder(const Client& c, std::string_view ns,
                                                                 std::string_view repo, std::string_view ref,
                                                                 std::string_view path) {
  const auto missing = [&] {
    return Error{ErrorKind::NotFound, "no folder '" + std::string(path) + "' at " + std::string(ref)};
  };
  std::optional<std::string> tree;
  auto head = call(c, "GET", repo_path(ns, repo) + "/log?limit=1&ref=" + enc(ref));
  if (head) {
    if (head->result.is_array() && !head->result.as_array().empty())
      if (const auto* h = head->result.as_array().front().find("treeHash"); h && h->is_string()) tree = h->as_string();
  } else if (head.error().kind == ErrorKind::NotFound) {
    // A 404 for the log can mean a missing repository or a ref without commits. Asking for the
    // repository tells them apart: if it is there, tree stays unset.
    auto exists = get_repo(c, ns, repo);
    if (!exists) return std::unexpected(exists.error());
  } else {
    return std::unexpected(head.error());
  }
  std::vector<hosting::EntryRow> rows;
  if (!tree) {
    if (!path.empty()) return std::unexpected(missing());
    return rows;
  }
  const auto read_tree = [&](const std::string& hash) -> std::expected<json::Array, Error> {
    auto a = call(c, "GET", repo_path(ns, repo) + "/tree/" + enc(hash));
    if (!a) return std::unexpected(a.error());
    return a->result.is_array() ? a->result.as_array() : json::Array{};
  };
  // One request per level: src/lib reads the root tree to find src, then src's tree to find lib,
  // and the read after the loop lists lib.
  for (std::string_view rest = path; !rest.empty();) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty()) continue;
    auto items = read_tree(*tree);
    if (!items) return std::unexpected(items.error());
    std::optional<std::string> next;
    // The type must be tree, so a file of that name counts as missing.
    for (const auto& item : *items)
      if (text_of(item, "name") == segment && text_of(item, "type") == "tree") {
        if (const auto* h = item.find("hash"); h && h->is_string()) next = h->as_string();
        break;
      }
    if (!next) return std::unexpected(missing());
    tree = std::move(next);
  }
  auto items = read_tree(*tree);
  if (!items) return std::unexpected(items.error());
  for (const auto& item : *items)
    if (auto row = tree_entry(path, item)) rows.push_back(std::move(*row));
  hosting::sort_entries(rows);
  return rows;
}

std::expected<Token, Error> mint_token(const Client& c, std::string_view ns, std::string_view repo, bool write,
                                       std::uint64_t ttl) {
  json::Object body;
  body.push_back("repo", std::string(repo));
  body.push_back("scope", write ? "write" : "read");
  // A ttl below 60 is raised to 60; there is no upper bound here, so a caller that wants one
  // applies it first.
  body.push_back("ttl", std::max<std::uint64_t>(ttl, 60));
  const json::Value v(std::move(body));
  auto a = call(c, "POST", "/namespaces/" + enc(ns) + "/tokens", &v);
  if (!a) return std::unexpected(a.error());
  auto plain = opt_text(a->result, "plaintext");
  if (!plain || plain->empty()) return std::unexpected(failed("Cloudflare returned no token"));
  return Token{std::move(*plain), opt_text(a->result, "expires_at").value_or("")};
}

namespace {

struct Cached {
  std::string token;
  std::int64_t expires = 0;
  bool write = false;
};
// Held around each use of g_tokens, and not while a token is being minted.
std::mutex g_tokens_mu;
std::map<std::string, Cached> g_tokens;

}  // namespace

std::expected<std::string, Error> repo_token(const Client& c, std::string_view ns, std::string_view repo,
                                             bool write) {
  const std::string key = c.account_id + "/" + std::string(ns) + "/" + std::string(repo);
  {
    std::lock_guard lock(g_tokens_mu);
    const auto now = now_unix();
    // A token needs more than 60 seconds left, so that it does not run out during the work it is
    // handed out for. A write token also serves a read, but a read token never serves a write.
    if (auto it = g_tokens.find(key);
        it != g_tokens.end() && it->second.expires > now + 60 && (!write || it->second.write))
      return it->second.token;
  }
  // Minted without the lock, so a slow host does not hold up other callers. Two callers may then
  // both mint, and the later one's entry stays.
  auto minted = mint_token(c, ns, repo, write, write ? 1800 : 3600);
  if (!minted) return std::unexpected(minted.error());
  const auto now = now_unix();
  // An expiry that cannot be read becomes now plus 60, which fails the test above from the start,
  // so the token is used once.
  const auto expires = git_credentials::parse_expiry(minted->expires_at).value_or(now + 60);
  std::lock_guard lock(g_tokens_mu);
  // Expired entries go at each mint, which keeps the map from growing with repositories no longer
  // used.
  std::erase_if(g_tokens, [now](const auto& kv) { return kv.second.expires <= now; });
  g_tokens[key] = Cached{minted->plaintext, expires, write};
  return minted->plaintext;
}

void forget_tokens() {
  std::lock_guard lock(g_tokens_mu);
  g_tokens.clear();
}

}  // namespace rez::artifacts_host
