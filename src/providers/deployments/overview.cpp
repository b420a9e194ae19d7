/*
 * Turns the GitHub remotes of local checkouts into one JSON report of pull requests, runs, issues
 * and releases. github_overview loads the projects in scope, reads each checkout's origin and
 * .gitmodules, and has github_repos turn them into unique owner/name references. overview_payload
 * then asks an OverviewSource about those repositories in parallel and shapes the replies with the
 * row functions. The live source goes through two process-wide caches keyed by full name. Full
 * names are compared as plain strings, so both ways of resolving a reference have to give the same
 * lower-case form.
 */
#include "providers/deployments/overview.hpp"

#include "providers/deployments/kept.hpp"
#include "providers/deployments/parallel.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "base/filesys/regular_file.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/project_store/project.hpp"
#include "project/project_tree/tree.hpp"
#include "project/projects/projects.hpp"
#include "repo/git/queries.hpp"
#include "repo/git/run.hpp"
#include "repo/github/client.hpp"
#include "repo/github/full_name.hpp"
#include "repo/resolve/repo_report.hpp"
#include "service/known_values/known_values.hpp"

namespace rez::deployments {

namespace fs = std::filesystem;

namespace {

// Caps one checkout's list in github_repos and the merged list in github_overview. The notes spell
// the number out as "limit 12", so their text has to change along with it.
constexpr std::size_t kMaxRepos = 12;

// Keeps empty parts and gives at least one part: "a//b" becomes "a", "", "b", and an empty text
// becomes one empty part. is_repo_full_name relies on this to see a leading, trailing or doubled
// slash. The parts are views into s, so its storage has to outlive them.
std::vector<std::string_view> split_on(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// GitHub's web host name, as the notes name it.
std::string web_host() {
  std::string base = github::web_base();
  if (const auto scheme = base.find("://"); scheme != std::string::npos) base.erase(0, scheme + 3);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// A missing member, one of another kind and a parent that is not an object all come out as null,
// so a row keeps its full set of members whatever GitHub sent.
json::Value text_or_null(const json::Value& o, std::string_view key) {
  const json::Value* v = o.is_object() ? o.find(key) : nullptr;
  return v && v->is_string() ? *v : json::Value();
}

// Unlike text_or_null this keeps the kind it finds: an id or number passes through unchanged, even
// when it came as text.
json::Value copied(const json::Value& o, std::string_view key) {
  const json::Value* v = o.is_object() ? o.find(key) : nullptr;
  return v ? *v : json::Value();
}

// Follows object keys one step at a time; on an array the only step understood is "0", its first
// element. A missing key, an empty array or a plain value on the way ends in nullptr. The result
// points into v and is good only as long as v is.
const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (auto key : path) {
    if (cur->is_object()) {
      cur = cur->find(key);
    } else if (cur->is_array() && key == "0") {
      cur = cur->as_array().empty() ? nullptr : &cur->as_array()[0];
    } else {
      return nullptr;
    }
    if (!cur) return nullptr;
  }
  return cur;
}

// A count may be held as Uint or as a non-negative Int, so both kinds are accepted; null pointers,
// negatives, fractions and text are not.
bool unsigned_number(const json::Value* v) {
  return v && (v->kind() == json::Kind::Uint || (v->kind() == json::Kind::Int && v->as_int() >= 0));
}

json::Value first_text(const json::Value& o, std::string_view a, std::string_view b) {
  json::Value v = text_or_null(o, a);
  return v.is_null() ? text_or_null(o, b) : v;
}

// The author can be null in GitHub's answer, and at() then stops at that step, so the row's author
// is null too.
json::Value author_of(const json::Value& node) {
  const json::Value* login = at(node, {"author", "login"});
  return login && login->is_string() ? *login : json::Value();
}

// A list that is absent or not an array gives an empty array, so one missing section leaves the
// rest of the entry intact.
json::Array rows_of(const json::Value* list, json::Value (*row)(const json::Value&)) {
  json::Array out;
  if (list && list->is_array())
    for (const auto& n : list->as_array()) out.push_back(row(n));
  return out;
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string name_part(std::string_view full) {
  const auto slash = full.rfind('/');
  return std::string(slash == std::string_view::npos ? full : full.substr(slash + 1));
}

std::string web_address(std::string_view full) { return github::web_base() + "/" + std::string(full); }

using Cache = KeptAnswers<Result<json::Value>>;

// A function-local static is built on first use, safely even when threads arrive together, and is
// then shared by the whole process. Overviews and runs need separate caches because both use the
// repository's full name as the key.
Cache& overview_cache() {
  static Cache c;
  return c;
}
Cache& runs_cache() {
  static Cache c;
  return c;
}

// Each list is cut short (8 pull requests, 5 issues, 3 releases) while totalCount still counts all
// the open ones. commits(last:1) fetches just the newest commit, whose rollup pr_item reads as the
// checks. Names selected here have to match the keys the row functions look up.
constexpr std::string_view kQuery =
    "query($owner:String!,$name:String!){repository(owner:$owner,name:$name){nameWithOwner url "
    "defaultBranchRef{name} pullRequests(first:8,states:OPEN,orderBy:{field:UPDATED_AT,direction:DESC}){totalCount "
    "nodes{number title url isDraft updatedAt reviewDecision author{login} "
    "commits(last:1){nodes{commit{oid statusCheckRollup{state}}}}}} "
    "issues(first:5,states:OPEN,orderBy:{field:UPDATED_AT,direction:DESC}){totalCount nodes{number title url "
    "updatedAt author{login}}} releases(first:3,orderBy:{field:CREATED_AT,direction:DESC}){nodes{tagName name "
    "publishedAt createdAt url}}}}";

// Every failure becomes a message instead of a partial answer: no token, a malformed name,
// transport, HTTP status, GraphQL errors, then missing data. The name check comes before the split
// below, which counts on exactly one slash.
Result<json::Value> fetch_overview(const std::string& full) {
  auto token = github::token();
  if (!token) return fail("GitHub is not connected");
  if (!is_repo_full_name(full)) return fail("not an owner/name");
  const auto slash = full.find('/');
  json::Object vars{{"owner", json::Value(full.substr(0, slash))}, {"name", json::Value(full.substr(slash + 1))}};
  const json::Value body(json::Object{{"query", json::Value(std::string(kQuery))}, {"variables", json::Value(std::move(vars))}});
  auto reply = github::send_json("POST", "/graphql", *token, body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status != 200) return fail("GitHub: " + github::api_error_text(*reply));
  // GraphQL reports query failures in the body with status 200, so the status check alone would
  // miss them. The first message is used even if some data came along.
  if (const json::Value* errors = at(reply->body, {"errors", "0", "message"}); errors && errors->is_string())
    return fail("GitHub: " + errors->as_string());
  const json::Value* data = at(reply->body, {"data"});
  if (!data || !data->is_object()) return fail("GitHub GraphQL returned no data");
  const json::Value* repo = data->find("repository");
  if (!repo || !repo->is_object()) return fail(full + ": GitHub says no such repository, or this token cannot see it");
  return *repo;
}

// Returns the REST body whole; repo_entry picks workflow_runs out of it.
Result<json::Value> fetch_runs(const std::string& full) {
  auto token = github::token();
  if (!token) return fail("GitHub is not connected");
  auto reply = github::get_json("/repos/" + full + "/actions/runs?per_page=8", *token);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status != 200) return fail(github::api_error_text(*reply));
  return reply->body;
}

// Gives a failed repository the same basic members as repo_entry, with empty lists, so a reader
// needs no second shape. The open issue count is null, meaning unknown, while prsOpen is 0.
json::Value repo_error_entry(const RepoRef& r, const std::string& error) {
  json::Object o;
  o.push_back("name", name_part(r.full_name));
  o.push_back("fullName", r.full_name);
  o.push_back("url", web_address(r.full_name));
  o.push_back("defaultBranch", json::Value());
  o.push_back("prsOpen", json::Value(std::int64_t{0}));
  o.push_back("prs", json::Value(json::Array{}));
  o.push_back("runs", json::Value(json::Array{}));
  o.push_back("issues", json::Value(json::Object{{"open", json::Value()}, {"recent", json::Value(json::Array{})}}));
  o.push_back("releases", json::Value(json::Array{}));
  o.push_back("submodule", r.path.has_value());
  o.push_back("error", error);
  if (r.path) o.push_back("path", *r.path);
  return json::Value(std::move(o));
}

// Combines both answers for one repository. The display name keeps GitHub's own casing while
// fullName stays the lower-case reference: nameWithOwner "Acme/Shop" gives name "Shop" beside
// fullName "acme/shop".
json::Value repo_entry(const RepoRef& r, const json::Value& overview, const Result<json::Value>& runs) {
  json::Object o;
  const json::Value owner_name = text_or_null(overview, "nameWithOwner");
  o.push_back("name", name_part(owner_name.is_string() ? owner_name.as_string() : r.full_name));
  o.push_back("fullName", r.full_name);
  const json::Value url = text_or_null(overview, "url");
  o.push_back("url", url.is_null() ? json::Value(web_address(r.full_name)) : url);
  const json::Value* branch = at(overview, {"defaultBranchRef", "name"});
  o.push_back("defaultBranch", branch && branch->is_string() ? *branch : json::Value());
  json::Array prs = rows_of(at(overview, {"pullRequests", "nodes"}), &pr_item);
  const json::Value* total = at(overview, {"pullRequests", "totalCount"});
  const bool counted = unsigned_number(total);
  // Falls back to the number of rows when GitHub gave no usable total. The size has to be read
  // before prs is moved into the object on the next step.
  o.push_back("prsOpen", counted ? *total : json::Value(static_cast<std::int64_t>(prs.size())));
  o.push_back("prs", json::Value(std::move(prs)));
  o.push_back("runs", json::Value(runs ? rows_of(runs->is_object() ? runs->find("workflow_runs") : nullptr, &run_item)
                                       : json::Array{}));
  const json::Value* open = at(overview, {"issues", "totalCount"});
  o.push_back("issues", json::Value(json::Object{
                            {"open", unsigned_number(open) ? *open : json::Value()},
                            {"recent", json::Value(rows_of(at(overview, {"issues", "nodes"}), &issue_item))}}));
  o.push_back("releases", json::Value(rows_of(at(overview, {"releases", "nodes"}), &release_item)));
  o.push_back("submodule", r.path.has_value());
  if (r.path) o.push_back("path", *r.path);
  // Runs come from a separate request, so its failure costs only the runs list and leaves a note;
  // the rest of the entry stands. Known secret values are redacted from the message first.
  if (!runs)
    o.push_back("notes", json::Value(json::Array{
                             json::Value("Actions runs unavailable: " + known_values::redact_known_values(runs.error().message))}));
  return json::Value(std::move(o));
}

}  // namespace

Result<Scope> parse_scope(std::string_view word) {
  if (word == "self") return Scope::Self;
  if (word == "tree") return Scope::Tree;
  if (word == "all") return Scope::All;
  return fail("scope '" + std::string(word) + "' must be one of: self, tree, all");
}

// The words are those parse_scope accepts, so a scope survives the round trip. Any value besides
// Self and Tree reads as "all", which a new enumerator would fall into.
std::string_view scope_name(Scope s) { return s == Scope::Self ? "self" : s == Scope::Tree ? "tree" : "all"; }

// Asks for two parts of 1 to 100 ASCII letters, digits, '-', '.' or '_'. The name is spliced into
// a REST path and a web address, where a further slash, a space or a "." or ".." part would change
// what is addressed.
bool is_repo_full_name(std::string_view text) {
  const auto parts = split_on(text, '/');
  if (parts.size() != 2) return false;
  for (auto p : parts) {
    if (p.empty() || p.size() > 100 || p == "." || p == "..") return false;
    for (char c : p)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_'))
        return false;
  }
  return true;
}

// Folds GitHub's rollup states into four words, matching upper case exactly. ERROR counts as
// failure and EXPECTED as pending; a commit without a rollup, or with an unknown state, gives
// "none".
std::string check_state_word(const json::Value* state) {
  if (!state || !state->is_string()) return "none";
  const std::string& s = state->as_string();
  if (s == "SUCCESS") return "success";
  if (s == "FAILURE" || s == "ERROR") return "failure";
  if (s == "PENDING" || s == "EXPECTED") return "pending";
  return "none";
}

// Null is what a pull request without a review decision carries, and it becomes "none" like any
// unknown word.
std::string review_decision_word(const json::Value* decision) {
  if (!decision || !decision->is_string()) return "none";
  const std::string& s = decision->as_string();
  if (s == "APPROVED") return "approved";
  if (s == "CHANGES_REQUESTED") return "changes_requested";
  if (s == "REVIEW_REQUIRED") return "review_required";
  return "none";
}

// A node that is not an object still gives a complete row, because each helper answers null, false
// or "none" for it. Members are written in the order they are pushed.
json::Value pr_item(const json::Value& node) {
  json::Object o;
  o.push_back("number", copied(node, "number"));
  o.push_back("title", text_or_null(node, "title"));
  o.push_back("url", text_or_null(node, "url"));
  o.push_back("author", author_of(node));
  const json::Value* draft = node.is_object() ? node.find("isDraft") : nullptr;
  // Only a real boolean true marks a draft; a missing or differently typed member counts as false.
  o.push_back("draft", draft && draft->is_bool() && draft->as_bool());
  o.push_back("checks", check_state_word(at(node, {"commits", "nodes", "0", "commit", "statusCheckRollup", "state"})));
  o.push_back("review", review_decision_word(node.is_object() ? node.find("reviewDecision") : nullptr));
  o.push_back("updatedAt", text_or_null(node, "updatedAt"));
  return json::Value(std::move(o));
}

json::Value issue_item(const json::Value& node) {
  json::Object o;
  o.push_back("number", copied(node, "number"));
  o.push_back("title", text_or_null(node, "title"));
  o.push_back("url", text_or_null(node, "url"));
  o.push_back("author", author_of(node));
  o.push_back("at", text_or_null(node, "updatedAt"));
  return json::Value(std::move(o));
}

json::Value release_item(const json::Value& node) {
  json::Object o;
  o.push_back("tag", text_or_null(node, "tagName"));
  o.push_back("name", text_or_null(node, "name"));
  // An unpublished release has a null publishedAt, so its creation time stands in.
  o.push_back("at", first_text(node, "publishedAt", "createdAt"));
  o.push_back("url", text_or_null(node, "url"));
  return json::Value(std::move(o));
}

// Reads REST's snake_case names, unlike the GraphQL rows above. The conclusion stays null until a
// run has finished.
json::Value run_item(const json::Value& run) {
  json::Object o;
  o.push_back("id", copied(run, "id"));
  o.push_back("name", text_or_null(run, "name"));
  o.push_back("title", text_or_null(run, "display_title"));
  o.push_back("status", text_or_null(run, "status"));
  o.push_back("conclusion", text_or_null(run, "conclusion"));
  o.push_back("branch", text_or_null(run, "head_branch"));
  o.push_back("url", text_or_null(run, "html_url"));
  o.push_back("at", first_text(run, "updated_at", "created_at"));
  return json::Value(std::move(o));
}

// A small line reader for git's config format: it collects path and url under a header and emits
// the pair once the section ends. A section lacking either key is dropped, a repeated key keeps
// its last value, and keys match in any letter case.
std::vector<std::pair<std::string, std::string>> gitmodules_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::optional<std::string> path, url;
  bool in_section = false;
  // Clears both values even when nothing is emitted, so a path from one section cannot pair with a
  // url from the next.
  const auto flush = [&] {
    if (in_section && path && url) out.emplace_back(*path, *url);
    path.reset();
    url.reset();
  };
  for (auto raw : split_on(text, '\n')) {
    const std::string_view line = text::trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // Has to run before in_section changes, since the flag still describes the section that is
      // ending.
      flush();
      in_section = line.starts_with("[submodule");
      continue;
    }
    // Cuts at the first '=' only, so a url that itself contains '=' stays whole.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = text::ascii_lower(text::trim(line.substr(0, eq)));
    std::string value(text::trim(line.substr(eq + 1)));
    // The length test keeps a lone quote character, which is both front and back, from being
    // stripped and the size from wrapping below zero.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (key == "path") path = value;
    if (key == "url") url = value;
  }
  // No header follows the last section, so it is emitted here.
  flush();
  return out;
}

// The origin comes first because relative submodule urls resolve against its name. When the origin
// is absent or not on GitHub, origin_name stays empty and those submodules count as elsewhere.
// Notes are appended to what the caller already holds.
std::vector<RepoRef> github_repos(const std::optional<std::string>& origin, const std::optional<std::string>& gitmodules,
                                  std::vector<std::string>& notes) {
  std::vector<RepoRef> out;
  std::optional<std::string> origin_name;
  if (origin) {
    auto full = github::full_name_from_url(*origin);
    if (full && is_repo_full_name(*full)) {
      origin_name = *full;
      out.push_back({*full, std::nullopt});
    } else {
      notes.push_back("this project's origin is not a remote on " + web_host());
    }
  }
  if (!gitmodules) return out;
  std::size_t not_shown = 0, elsewhere = 0;
  for (const auto& [path, url] : gitmodules_pairs(*gitmodules)) {
    auto full = resolve_repo_ref(url, origin_name);
    if (!full || !is_repo_full_name(*full)) {
      ++elsewhere;
      continue;
    }
    // Duplicates are dropped before the limit is checked, so a repeated repository is not counted
    // as left out. The first path seen for a name is the one kept.
    bool seen = false;
    for (const auto& r : out) seen = seen || r.full_name == *full;
    if (seen) continue;
    if (out.size() >= kMaxRepos) {
      ++not_shown;
      continue;
    }
    out.push_back({*full, path});
  }
  if (not_shown)
    notes.push_back(plural(not_shown, "more submodule repo", "more submodule repos") + " not shown (limit 12)");
  if (elsewhere)
    notes.push_back(plural(elsewhere, "submodule", "submodules") + " not on " +
                    web_host() + (elsewhere == 1 ? " was" : " were") +
                    " skipped");
  return out;
}

// refresh is captured by value because the functions outlive this call. Connected means only that
// a token was found; no request is made to check it.
OverviewSource live_source(bool refresh) {
  OverviewSource s;
  s.connected = [] { return github::token().has_value(); };
  s.repo_overview = [refresh](const std::string& full) {
    return overview_cache().get(full, refresh, [&] { return fetch_overview(full); });
  };
  s.workflow_runs = [refresh](const std::string& full) {
    return runs_cache().get(full, refresh, [&] { return fetch_runs(full); });
  };
  return s;
}

// If the parallel run fails as a whole, the caller still gets count values, all null, so the
// result has one slot per item either way.
std::vector<json::Value> in_parallel(std::size_t count, const std::function<json::Value(std::size_t)>& work) {
  auto done = run_parallel<json::Value>(count, work);
  return done ? std::move(*done) : std::vector<json::Value>(count);
}

// Three outcomes: no repositories gives just a note, no connection gives an error entry per
// repository without any request, and otherwise each is asked in parallel. The time is passed in,
// so the same input and answers give the same payload.
json::Object overview_payload(const OverviewSource& source, const std::vector<RepoRef>& repos,
                              std::vector<std::string> notes, const std::string& generated_at) {
  json::Array entries;
  bool connected = false;
  if (repos.empty()) {
    notes.push_back("no GitHub repository to show — the project has no repo, or its origin is not on " +
                    web_host());
  } else if (!source.connected()) {
    notes.push_back(
        "GitHub is not connected — add a GITHUB_TOKEN secret or run `gh auth login`. The repos below are what the "
        "local checkout names.");
    for (const auto& r : repos) entries.push_back(repo_error_entry(r, "GitHub is not connected"));
  } else {
    connected = true;
    // The work runs on several threads at once, so the source's functions have to bear concurrent
    // calls. Captures by reference hold because in_parallel hands back finished results.
    auto rows = in_parallel(repos.size(), [&](std::size_t i) {
      const RepoRef& r = repos[i];
      auto overview = source.repo_overview(r.full_name);
      // A failed overview ends this repository's work before its runs are requested; the other
      // repositories are unaffected.
      if (!overview) return repo_error_entry(r, known_values::redact_known_values(overview.error().message));
      return repo_entry(r, *overview, source.workflow_runs(r.full_name));
    });
    for (auto& e : rows) entries.push_back(std::move(e));
  }
  json::Array ns;
  for (auto& n : notes) ns.emplace_back(std::move(n));
  json::Object o;
  o.push_back("repos", json::Value(std::move(entries)));
  o.push_back("connected", connected);
  o.push_back("notes", json::Value(std::move(ns)));
  o.push_back("generatedAt", generated_at);
  return o;
}

Result<std::vector<project::Meta>> scope_metas(const fs::path& root, std::string_view project_id, Scope scope) {
  // The listing of the projects root is kept between views while nothing
  // it read has changed (the views are asked again and again).
  projects::ListingScope kept_listing(projects::ListingScope::Reuse::Kept);
  // Anything besides Self and Tree takes in all projects, the same fallback as scope_name.
  const auto tree_scope = scope == Scope::Self   ? project_tree::TreeScope::Own
                          : scope == Scope::Tree ? project_tree::TreeScope::Subtree
                                                 : project_tree::TreeScope::All;
  auto metas = project_tree::collect_metas_at(root, project_id, tree_scope);
  // The project's folder there and its meta in the listing: that meta is
  // all a view reads of it. Else the project is read on its own, so that
  // one that is not there or does not load is answered with its sentence.
  if (metas && std::any_of(metas->begin(), metas->end(), [&](const project::Meta& m) { return m.id == project_id; }))
    if (auto there = project::exists(root, project_id); there && *there) return metas;
  auto me = project::get(root, project_id);
  if (!me) return std::unexpected(std::move(me.error()));
  return metas;
}

Result<std::vector<std::string>> scope_ids(const fs::path& root, std::string_view project_id, Scope scope) {
  auto metas = scope_metas(root, project_id, scope);
  if (!metas) return std::unexpected(std::move(metas.error()));
  std::vector<std::string> ids;
  ids.reserve(metas->size());
  for (auto& m : *metas) ids.push_back(std::move(m.id));
  return ids;
}

// A project that does not load fails the whole request, while one without a usable repository path
// only adds a note under its id. Repositories shared between projects are shown once, with the
// path from the first project that named them.
Result<json::Value> github_overview(const fs::path& root, std::string_view project_id, Scope scope, bool refresh) {
  auto ids = scope_ids(root, project_id, scope);
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::vector<std::string> notes;
  std::vector<RepoRef> repos;
  for (const auto& id : *ids) {
    auto p = project::get(root, id);
    if (!p) return std::unexpected(std::move(p.error()));
    auto repo = resolve::project_repo_path(p->meta.repo, p->meta.working_dir, id);
    if (!repo) {
      notes.push_back(id + ": " + repo.error().message);
      continue;
    }
    const std::optional<std::string> origin = git::origin_url(*repo);
    std::optional<std::string> modules;
    // The error_code form keeps a filesystem error from throwing; it then counts as having no
    // submodules, as does a file that cannot be read.
    if (std::error_code ec; fs::is_regular_file(fs::path(*repo) / ".gitmodules", ec)) {
      if (auto t = filesys::read_from(fs::path(*repo) / ".gitmodules", 0)) modules = std::move(*t);
    }
    for (auto& r : github_repos(origin, modules, notes)) {
      bool seen = false;
      for (const auto& have : repos) seen = seen || have.full_name == r.full_name;
      if (!seen) repos.push_back(std::move(r));
    }
  }
  // github_repos limits each checkout by itself, so the merged list can still be too long: 12 from
  // one project and 5 others from a second make 17, of which 5 are noted as not shown.
  if (repos.size() > kMaxRepos) {
    const std::size_t more = repos.size() - kMaxRepos;
    notes.push_back(plural(more, "more repo", "more repos") + " not shown (limit 12)");
    repos.resize(kMaxRepos);
  }
  const std::string generated = time::now_rfc3339();
  json::Object o = overview_payload(live_source(refresh), repos, std::move(notes), generated);
  o.push_back("scope", std::string(scope_name(scope)));
  return json::Value(std::move(o));
}

// Works on the base as path parts: for "../shared.git" on acme/app, ".." removes app, "shared.git"
// is added, and the joined "acme/shared.git" loses its suffix.
std::optional<std::string> resolve_repo_ref(std::string_view reference, const std::optional<std::string>& base) {
  const std::string_view ref = text::trim(reference);
  if (!ref.starts_with("./") && !ref.starts_with("../")) return github::full_name_from_url(ref);
  if (!base) return std::nullopt;
  std::vector<std::string> parts;
  for (auto p : split_on(*base, '/')) parts.emplace_back(p);
  std::string_view rest = ref;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  for (auto p : split_on(rest, '/')) {
    if (p == "." || p.empty()) continue;
    if (p == "..") {
      // With nothing left to remove, a further ".." is ignored instead of failing.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.emplace_back(p);
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  if (out.ends_with(".git")) out.resize(out.size() - 4);
  if (out.empty() || std::count(out.begin(), out.end(), '/') != 1) return std::nullopt;
  const auto slash = out.find('/');
  // Removing the suffix can empty a part: "../.git" on acme/app joins to "acme/.git" and becomes
  // "acme/", which has one slash but no name.
  if (slash == 0 || slash + 1 == out.size()) return std::nullopt;
  // Lower case lets the plain string comparisons for duplicates match references written with
  // different casing.
  return text::ascii_lower(out);
}

}  // namespace rez::deployments
