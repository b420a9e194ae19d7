// The hosted builder's platform client over builder::request.
#include "repo/builder/platform.hpp"

#include <map>
#include <mutex>

#include "base/json/write.hpp"
#include "repo/builder/builder.hpp"
#include "repo/git/artifacts_remote.hpp"

namespace rez::builder {

namespace {

constexpr std::chrono::seconds kPlatformLimit{15};
// Only ensure_repo waits this long, as its call may have to make the repository from a template
// first; the other calls use kPlatformLimit.
constexpr std::chrono::seconds kRepoLimit{45};

bool ok_status(long s) { return s >= 200 && s <= 299; }

// A string body goes into a message as it is; writing it as JSON would add quotes and escapes
// around text meant to be read.
std::string body_text(const json::Value& v) { return v.is_string() ? v.as_string() : json::write(v); }

// A signed-out or failed sign-in stays its own sentence; a request that did
// not get through is said with the call's name.
std::string send_failure(std::string why, std::string_view call) {
  // The signed-out text must match exactly, while kUnreachable is matched as a prefix, so whatever
  // detail follows it stays in the message.
  if (why == kSignedOut) return std::string(kSignInToSync);
  if (why.starts_with(kUnreachable)) return std::string(call) + ": " + why;
  return why;
}

// Reads a version leniently: a missing, non-integer or unreadable one is 0, not an error.
// {"version":"x"} gives 0, so a caller cannot tell that from a real 0.
std::int64_t version_of(const json::Value* v) {
  std::int64_t n = 0;
  if (v && v->is_integer() && v->get_i64(n)) return n;
  return 0;
}

// The snapshot under `doc`; none without one.
std::optional<DocSnapshot> doc_of(const json::Value& answer) {
  const json::Value* doc = answer.find("doc");
  if (!doc) return std::nullopt;
  DocSnapshot d;
  // A `doc` that is not an object still counts as a snapshot, with a default body and version 0;
  // only a missing `doc` is none.
  if (doc->is_object()) {
    if (const json::Value* b = doc->find("body")) d.body = *b;
    d.version = version_of(doc->find("version"));
  }
  return d;
}

// A missing field and one of another type both come back as none, which is why callers say
// "missing or bad".
std::optional<std::string> text_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m && m->is_string()) return m->as_string();
  return std::nullopt;
}

// An empty key becomes "_" so that the path keeps its last segment: project c1, type template and
// key "" give /api/zevireru/projects/c1/docs/template/_. The keys "" and "_" therefore name the
// same document.
std::string doc_path(std::string_view project, std::string_view type, std::string_view key) {
  return "/api/zevireru/projects/" + std::string(project) + "/docs/" + std::string(type) + "/" +
         (key.empty() ? std::string("_") : std::string(key));
}

// A call whose answer is not read on success: "<name>: <why>" when it did
// not get through, "<name>: HTTP <n>: <body>" for another status.
Status plain_call(std::string_view method, const std::string& path, const json::Value& body, std::string_view name) {
  auto got = request(method, path, body, kPlatformLimit);
  if (!got) return fail(send_failure(got.error().message, name));
  if (!ok_status(got->status))
    return fail(std::string(name) + ": HTTP " + std::to_string(got->status) + ": " + body_text(got->body));
  return {};
}

// A POST whose answer's envelope is already unwrapped: its error text, else
// the body as JSON, for another status.
Result<json::Value> platform_post(const std::string& path, const json::Value& body, std::chrono::seconds limit,
                                  std::string_view prefix) {
  // Unlike send_failure, an unreachable platform is reported with the path too, after the caller's
  // prefix: "POST repo: POST /api/zevireru/projects/c1/repo: <why>".
  auto got = request("POST", path, body, limit);
  if (!got) {
    std::string why = got.error().message;
    if (why == kSignedOut) return fail(std::string(kSignInToSync));
    if (why.starts_with(kUnreachable)) return fail(std::string(prefix) + "POST " + path + ": " + why);
    return fail(std::move(why));
  }
  if (!ok_status(got->status)) {
    // A textual `error` is preferred over the whole body: 404 with {"error":"no such thing"} ends
    // in "HTTP 404: no such thing", where plain_call would print the JSON object.
    auto said = text_at(got->body, "error");
    return fail(std::string(prefix) + "HTTP " + std::to_string(got->status) + ": " + (said ? *said : body_text(got->body)));
  }
  // A successful answer that is plain text has no fields to read, so it becomes a default value
  // and the caller reports its own missing field.
  return got->body.is_string() ? json::Value() : std::move(got->body);
}

class HostedPlatform final : public ZevireruApi {
 public:
  Result<std::string> create_or_reuse_project(std::string_view id, std::string_view name, std::string_view origin,
                                              const std::optional<std::string>& kind) override {
    json::Object b;
    b.push_back("id", json::Value(std::string(id)));
    b.push_back("name", json::Value(std::string(name)));
    b.push_back("origin", json::Value(std::string(origin)));
    // Without a kind the member is left out, not sent as null.
    if (kind) b.push_back("kind", json::Value(*kind));
    auto got = request("POST", "/api/zevireru/projects", json::Value(std::move(b)), kPlatformLimit);
    if (!got) return fail(send_failure(got.error().message, "POST /api/zevireru/projects"));
    if (!ok_status(got->status))
      return fail("the platform refused to create/reuse the project: HTTP " + std::to_string(got->status) + ": " +
                  body_text(got->body));
    // The pointer starts at `project` because request() has already taken off any success/data
    // envelope. A numeric id such as {"project":{"id":7}} is refused, not converted.
    const json::Value* at = at_pointer(got->body, "/project/id");
    if (!at || !at->is_string()) return fail("the platform's project response had no project.id");
    return at->as_string();
  }

  Result<std::optional<DocSnapshot>> get_doc(std::string_view project, std::string_view type,
                                             std::string_view key) override {
    auto got = request("GET", doc_path(project, type, key), std::nullopt, kPlatformLimit);
    if (!got) return fail(send_failure(got.error().message, "GET doc"));
    // This must come before the general status check: a document that does not exist is a normal
    // answer, not a failure.
    if (got->status == 404) return std::optional<DocSnapshot>();
    if (!ok_status(got->status))
      return fail("GET doc: HTTP " + std::to_string(got->status) + ": " + body_text(got->body));
    return doc_of(got->body);
  }

  Result<DocSnapshot, PutDocError> put_doc(std::string_view project, std::string_view type, std::string_view key,
                                           const json::Value& body, std::int64_t base_version) override {
    // Builds the failure that is not a conflict, so PutDocError::text() shows the message instead
    // of a version.
    auto failed = [](std::string m) { return std::unexpected(PutDocError{false, std::nullopt, 0, std::move(m)}); };
    json::Object b;
    b.push_back("body", body);
    b.push_back("baseVersion", json::Value(base_version));
    auto got = request("PUT", doc_path(project, type, key), json::Value(std::move(b)), kPlatformLimit);
    if (!got) return failed(send_failure(got.error().message, "PUT doc"));
    // Tested ahead of ok_status, or a conflict would turn into a plain failure and the caller
    // would lose the platform's version and body.
    if (got->status == 409) {
      PutDocError e;
      e.conflict = true;
      // The base version stands in until the platform names its own. With base 4, a `current` at
      // version 9 gives 9, no `current` leaves 4, and a `current` whose version is "x" gives 0.
      e.version = base_version;
      if (const json::Value* cur = got->body.find("current"); cur && cur->is_object()) {
        const json::Value* cb = cur->find("body");
        // Set even when `current` has no body, so a filled optional means the platform sent a
        // record.
        e.current = cb ? *cb : json::Value();
        e.version = version_of(cur->find("version"));
      }
      return std::unexpected(std::move(e));
    }
    if (!ok_status(got->status))
      return failed("PUT doc: HTTP " + std::to_string(got->status) + ": " + body_text(got->body));
    auto d = doc_of(got->body);
    // get_doc takes an answer without `doc` as none, but here it is a failure, since there would
    // be no new version to return.
    if (!d) return failed("PUT doc: response had no doc");
    return std::move(*d);
  }

  Status link_app(std::string_view project, std::string_view app) override {
    return plain_call("POST", "/api/zevireru/projects/" + std::string(project) + "/link-app",
                      json::Value(json::Object{{"appId", json::Value(std::string(app))}}), "POST link-app");
  }

  Status set_repo(std::string_view project, std::string_view provider, std::string_view url,
                  const std::optional<std::string>& default_branch) override {
    json::Object r;
    r.push_back("provider", json::Value(std::string(provider)));
    r.push_back("url", json::Value(std::string(url)));
    if (default_branch) r.push_back("defaultBranch", json::Value(*default_branch));
    // archive_project sends PATCH to this same path; the member in the body, `repo` or `archived`,
    // is what tells the two apart.
    return plain_call("PATCH", "/api/zevireru/projects/" + std::string(project),
                      json::Value(json::Object{{"repo", json::Value(std::move(r))}}), "PATCH project (repo)");
  }

  Result<PlatformRepo> ensure_repo(std::string_view project, const std::optional<std::string>& template_name) override {
    // Without a template name the body is an empty object, {}.
    json::Object b;
    if (template_name) b.push_back("templateName", json::Value(*template_name));
    auto got = platform_post("/api/zevireru/projects/" + std::string(project) + "/repo", json::Value(std::move(b)),
                             kRepoLimit, "POST repo: ");
    if (!got) return std::unexpected(got.error());
    const json::Value* repo = got->find("repo");
    auto provider = repo ? text_at(*repo, "provider") : std::nullopt;
    auto url = repo ? text_at(*repo, "url") : std::nullopt;
    const json::Value* branch = repo ? repo->find("defaultBranch") : nullptr;
    // The provider and url are required. An absent or null defaultBranch is accepted and becomes
    // none, but one of another type refuses the whole answer. The message names the first problem
    // in the order record, provider, url, branch.
    if (!provider || !url || (branch && !branch->is_string() && !branch->is_null()))
      return fail("the platform's repo response was not readable: " +
                  std::string(!repo || !repo->is_object() ? "no repo record"
                              : !provider                 ? "missing or bad field `provider`"
                              : !url                      ? "missing or bad field `url`"
                                                          : "bad field `defaultBranch`"));
    return PlatformRepo{*provider, *url, branch && branch->is_string() ? std::optional(branch->as_string()) : std::nullopt};
  }

  Result<RepoToken> repo_token(std::string_view project, bool write) override {
    auto got = platform_post("/api/zevireru/projects/" + std::string(project) + "/repo/token",
                             json::Value(json::Object{{"access", json::Value(write ? "write" : "read")}}),
                             kPlatformLimit, "POST repo/token: ");
    if (!got) return std::unexpected(got.error());
    auto token = text_at(*got, "token");
    // The token is checked before the url, so an answer lacking both is reported as having no
    // token.
    if (!token) return fail("the platform's token response had no token");
    auto url = text_at(*got, "url");
    if (!url) return fail("the platform's token response had no url");
    std::optional<std::int64_t> expires;
    // The expiry is optional: without a textual expiresAt the token is still returned, with no
    // expiry.
    if (auto at = text_at(*got, "expiresAt")) expires = git_credentials::parse_expiry(*at);
    return RepoToken{std::move(*token), std::move(*url), expires};
  }

  Status archive_project(std::string_view project) override {
    return plain_call("PATCH", "/api/zevireru/projects/" + std::string(project),
                      json::Value(json::Object{{"archived", json::Value(true)}}), "PATCH project (archive)");
  }
};

}  // namespace

std::string PutDocError::text() const {
  if (conflict) return "version conflict (cloud is at version " + std::to_string(version) + ")";
  return message;
}

namespace {

// `mu` guards `by_remote`, which maps a remote's canonical address to its platform project id;
// take it for every read and write.
struct RepoProjects {
  std::mutex mu;
  std::map<std::string, std::string> by_remote;
};

RepoProjects& repo_projects() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together.
  static RepoProjects r;
  return r;
}

}  // namespace

void remember_repo_project(std::string_view url, std::string_view project) {
  auto remote = git_credentials::parse_artifacts_remote(url);
  if (!remote) return;
  auto& r = repo_projects();
  std::lock_guard lock(r.mu);
  // Both functions key by canonical(), so spellings of one remote with the same canonical form
  // share an entry. Assigning replaces an earlier project for that remote.
  r.by_remote[remote->canonical()] = std::string(project);
}

std::optional<std::string> repo_project_of(std::string_view url) {
  auto remote = git_credentials::parse_artifacts_remote(url);
  if (!remote) return std::nullopt;
  auto& r = repo_projects();
  std::lock_guard lock(r.mu);
  // The id is copied into the result while the lock is held, so a later remember_repo_project
  // cannot change what the caller got.
  if (auto it = r.by_remote.find(remote->canonical()); it != r.by_remote.end()) return it->second;
  return std::nullopt;
}

// Each call makes a new object, but HostedPlatform has no fields, so it behaves just like the
// shared one from zevireru().
std::unique_ptr<ZevireruApi> hosted_platform() { return std::make_unique<HostedPlatform>(); }

ZevireruApi& zevireru() {
  static HostedPlatform platform;
  return platform;
}

}  // namespace rez::builder
