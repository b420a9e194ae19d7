/*
 * Talks to a Forgejo server over its REST API and turns the answers into typed values: workflow
 * runs, runner labels, releases and generic packages. API calls go through call_json, which keeps
 * an error, a 404 and a parsed body apart; the two downloads drive the HTTP client themselves.
 * Fields that are missing or of the wrong type become empty values instead of errors.
 * connect_repository joins the pieces: it finds or adds a remote, creates the repository when
 * absent, pushes with a credential passed through the environment and lists the latest runs.
 */
#include "repo/forgejo/ci.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/percent.hpp"
#include "base/text/text.hpp"
#include "repo/git/run.hpp"
#include "repo/forgejo/web_client.hpp"
#include "store/digest/digest.hpp"

namespace rez::forgejo {

namespace fs = std::filesystem;
using json::field;

// The static record is built on the first call and shared from then on. The quoted names are the
// JSON keys and differ from the members in places (gitRef for git_ref), so changing one changes
// the output format.
const json::Record<GitRun>& GitRun::json_record() {
  static const auto r = json::record<GitRun>(
      "GitRun", field("id", &GitRun::id), field("index", &GitRun::index), field("workflow", &GitRun::workflow),
      field("title", &GitRun::title), field("event", &GitRun::event), field("gitRef", &GitRun::git_ref),
      field("sha", &GitRun::sha), field("status", &GitRun::status), field("url", &GitRun::url),
      field("created", &GitRun::created));
  return r;
}

std::string run_name(const GitRun& run) { return run.workflow + " #" + std::to_string(run.index); }

namespace {

std::string text_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}
// Zero stands for a missing key, a non-integer and a number that does not fit, so callers cannot
// tell these from a real 0.
std::uint64_t unsigned_at(const json::Value& v, std::string_view key) {
  std::uint64_t n = 0;
  const json::Value* m = v.find(key);
  return m && m->is_integer() && m->get_u64(n) ? n : 0;
}
std::int64_t signed_at(const json::Value& v, std::string_view key) {
  std::int64_t n = 0;
  const json::Value* m = v.find(key);
  return m && m->is_integer() && m->get_i64(n) ? n : 0;
}
bool flag_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_bool() && m->as_bool();
}

// The server may describe itself by another address than the configured one, so only the path of
// its link is kept and put behind base. An empty link stays empty and does not become the bare
// base address.
std::string on_base(std::string_view base, std::string_view web) {
  return web.empty() ? std::string() : std::string(base) + url_path(web);
}

std::string segment(std::string_view s) { return text::percent_encode(s); }

}  // namespace

// The outer result carries failures, the inner optional is empty for a 404, and otherwise it holds
// the parsed body. scope is not sent; it only names the needed right in the sentence for a refused
// token.
Result<std::optional<json::Value>> call_json(const Server& s, std::string_view method, std::string_view path,
                                             std::string_view scope, const json::Value* body) {
  auto r = call_raw(s, method, path, body);
  if (!r) return std::unexpected(r.error());
  // Tested before the general status check because callers treat it as an answer: repo_exists
  // makes it false, runs an empty list.
  if (r->status == 404) return std::optional<json::Value>();
  if (r->status < 200 || r->status > 299) return fail(status_error(r->status, r->text, scope));
  return std::optional<json::Value>(std::move(r->body));
}

namespace {

std::string repo_path(const Link& link) { return "/repos/" + segment(link.repo.owner) + "/" + segment(link.repo.name); }

// Accepts a full URL or a bare path and returns the path. Only "://" marks a URL, so "files/a" is
// taken as a path and refused for lacking its leading slash.
Result<std::string> raw_path(std::string_view path_or_url) {
  const std::string path =
      path_or_url.find("://") != std::string_view::npos ? url_path(path_or_url) : std::string(path_or_url);
  if (path.empty() || path.front() != '/') return fail("'" + path + "' is not a path on the Git server");
  return path;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

}  // namespace

// Prefers the "message" of a JSON body and otherwise quotes at most 200 characters of it, so a
// long HTML error page does not fill the sentence.
std::string status_error(long status, std::string_view body, std::string_view scope) {
  std::string detail;
  if (auto parsed = json::parse(body); parsed && parsed->is_object() && parsed->find("message") &&
                                       parsed->find("message")->is_string())
    detail = parsed->find("message")->as_string();
  else
    detail = std::string(text::truncate_chars(body, 200));
  // runner_labels looks for the words "refused the token" in this sentence; rewording it here
  // would turn its unknown answer into an error.
  if (status == 401 || status == 403)
    return "the Git server refused the token (" + detail + ") — the agent token needs " + std::string(scope);
  // call_json handles 404 before it gets here, so this sentence serves the downloads.
  if (status == 404) return "the Git server has no such thing: " + detail;
  return "the Git server answered " + std::to_string(status) + ": " + detail;
}

GitRun run_from_json(std::string_view base, const json::Value& run) {
  GitRun r;
  r.id = unsigned_at(run, "id");
  r.index = unsigned_at(run, "index_in_repo");
  r.workflow = text_at(run, "workflow_id");
  r.title = text_at(run, "title");
  r.event = text_at(run, "event");
  // The event is taken from trigger_event when the first key is missing, empty or not a string.
  if (r.event.empty()) r.event = text_at(run, "trigger_event");
  r.git_ref = text_at(run, "prettyref");
  r.sha = text_at(run, "commit_sha");
  r.status = text_at(run, "status");
  r.url = on_base(base, text_at(run, "html_url"));
  r.created = text_at(run, "created");
  return r;
}

Result<std::vector<GitRun>> runs(const Link& link, std::uint32_t limit) {
  auto got = call_json(link.server, "GET", repo_path(link) + "/actions/runs?limit=" + std::to_string(limit),
                       "read:repository");
  if (!got) return std::unexpected(got.error());
  std::vector<GitRun> out;
  // A 404 gives an empty list, the same as a repository without runs.
  if (!*got) return out;
  const json::Value* list = &**got;
  // Accepts both a bare array and an object that wraps it in workflow_runs.
  if (const json::Value* wr = (*got)->find("workflow_runs")) list = wr;
  if (const json::Array* a = list->get_array())
    for (const json::Value& e : *a) {
      // The limit is applied again here, in case the server sends more than it was asked for.
      if (out.size() >= limit) break;
      out.push_back(run_from_json(link.server.base, e));
    }
  return out;
}

// An empty optional means the labels cannot be known, because the token was refused or the server
// answered 404. An empty list means the server answered and no label was found.
Result<std::optional<std::vector<std::string>>> runner_labels(const Link& link) {
  using Labels = std::optional<std::vector<std::string>>;
  auto got = call_json(link.server, "GET", repo_path(link) + "/actions/runners", "write:repository");
  if (!got) {
    if (got.error().message.find("refused the token") != std::string::npos) return Labels();
    return std::unexpected(got.error());
  }
  if (!*got) return Labels();
  const json::Value* list = &**got;
  if (const json::Value* r = (*got)->find("runners")) list = r;
  std::vector<std::string> out;
  if (const json::Array* runners = list->get_array())
    for (const json::Value& runner : *runners)
      if (const json::Value* labels = runner.find("labels"); labels && labels->is_array())
        for (const json::Value& l : labels->as_array()) {
          // A label may come as a plain string or as an object with a name.
          std::string label = l.is_string() ? l.as_string() : text_at(l, "name");
          label = label.substr(0, label.find(':'));
          if (!label.empty()) out.push_back(std::move(label));
        }
  // unique drops only equal neighbours, so sorting has to come first for labels shared by several
  // runners to appear once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return Labels(std::move(out));
}

// Stores only the path of the download address, which both download functions put behind the
// configured base.
ReleaseAsset asset(std::int64_t id, std::string name, std::uint64_t size, std::string_view download_url) {
  return ReleaseAsset{id, std::move(name), size, url_path(download_url)};
}

std::vector<ReleaseAsset> release_assets(const json::Value& assets) {
  std::vector<ReleaseAsset> out;
  if (const json::Array* list = assets.get_array()) {
    out.reserve(list->size());
    for (const json::Value& a : *list)
      out.push_back(asset(signed_at(a, "id"), text_at(a, "name"), unsigned_at(a, "size"),
                          text_at(a, "browser_download_url")));
  }
  return out;
}

GitRelease release_from_json(std::string_view base, const json::Value& j) {
  GitRelease r;
  r.id = signed_at(j, "id");
  r.tag_name = text_at(j, "tag_name");
  r.name = text_at(j, "name");
  r.body = text_at(j, "body");
  r.draft = flag_at(j, "draft");
  r.prerelease = flag_at(j, "prerelease");
  r.url = on_base(base, text_at(j, "html_url"));
  r.created_at = text_at(j, "created_at");
  if (const json::Value* assets = j.find("assets")) r.assets = release_assets(*assets);
  return r;
}

Result<std::optional<GitRelease>> release_by_tag(const Link& link, std::string_view tag) {
  auto got = call_json(link.server, "GET", repo_path(link) + "/releases/tags/" + segment(tag), "read:repository");
  if (!got) return std::unexpected(got.error());
  // An answer that is not an object counts as no release, just like a 404.
  if (!*got || !(*got)->is_object()) return std::optional<GitRelease>();
  return std::optional<GitRelease>(release_from_json(link.server.base, **got));
}

// Holds the whole body in memory, up to limit bytes, and takes only a path, not a full URL. Larger
// files belong in download_to_file.
Result<std::string> download(const Server& server, std::string_view path_in, std::size_t limit) {
  if (path_in.empty() || path_in.front() != '/') return fail("'" + std::string(path_in) + "' is not a path on the Git server");
  const std::string path(path_in);
  auto client = web_client(server, std::chrono::seconds(30), limit);
  if (!client) return fail(unreachable_sentence(server.base + path, "the HTTP client could not start"));
  const daemon::HttpExchange x = client->request("GET", server.base + path, false);
  auto answer = client->http.send(x);
  if (!answer) return fail(unreachable_sentence(x.url, answer.error().text));
  if (answer->status < 200 || answer->status > 299)
    return fail(status_error(answer->status, answer->body, "read:repository"));
  // Checked after the status, so a refusal with a long body is still reported as a refusal and not
  // as a file that is too big.
  if (!answer->body_whole) return fail(path + " is more than the " + std::to_string(limit) + " bytes this reads");
  return std::move(answer->body);
}

const json::Record<PackageFile>& PackageFile::json_record() {
  static const auto r = json::record<PackageFile>("BuildFile", field("name", &PackageFile::name),
                                                  field("size", &PackageFile::size),
                                                  field("sha256", &PackageFile::sha256), field("path", &PackageFile::path));
  return r;
}

const json::Record<PackageVersion>& PackageVersion::json_record() {
  static const auto r = json::record<PackageVersion>("Build", field("version", &PackageVersion::version),
                                                     field("createdAt", &PackageVersion::created_at),
                                                     field("files", &PackageVersion::files));
  return r;
}

// Makes one request for the versions and one more for the files of each version kept. One failed
// file request fails the whole call.
Result<std::vector<PackageVersion>> list_generic_packages(const Server& server, std::string_view owner,
                                                          std::string_view package, std::size_t limit) {
  const std::string o = segment(owner), p = segment(package);
  auto found = call_json(server, "GET", "/packages/" + o + "?type=generic&q=" + p + "&limit=50", "read:package");
  if (!found) return std::unexpected(found.error());
  std::vector<PackageVersion> out;
  // The q parameter is a search and can bring other packages too, so the name is compared exactly.
  if (*found && (*found)->is_array())
    for (const json::Value& e : (*found)->as_array())
      if (text_at(e, "name") == package) out.push_back(PackageVersion{text_at(e, "version"), text_at(e, "created_at"), {}});
  // The times are compared as text, which gives newest first as long as they share one format and
  // offset. Versions with equal times keep the server's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const PackageVersion& a, const PackageVersion& b) { return a.created_at > b.created_at; });
  // Cut before the loop below, so dropped versions cost no file request.
  if (out.size() > limit) out.resize(limit);
  for (PackageVersion& v : out) {
    const std::string at = "/packages/" + o + "/generic/" + p + "/" + segment(v.version) + "/files";
    auto files = call_json(server, "GET", at, "read:package");
    if (!files) return std::unexpected(files.error());
    // A version whose file list is not there stays in the result with no files.
    if (!*files || !(*files)->is_array()) continue;
    for (const json::Value& f : (*files)->as_array()) {
      PackageFile file;
      file.name = text_at(f, "name");
      // The size is read under either spelling of its key, the capitalised one first.
      file.size = f.find("Size") ? unsigned_at(f, "Size") : unsigned_at(f, "size");
      file.sha256 = text_at(f, "sha256");
      // This path lies outside the API prefix used for the listing and can be handed to either
      // download function as it is.
      file.path = "/api/packages/" + o + "/generic/" + p + "/" + segment(v.version) + "/" + segment(file.name);
      v.files.push_back(std::move(file));
    }
  }
  return out;
}

namespace {
// Together with the process id this gives each download its own temporary name, so two downloads
// to the same dest do not write into one file.
std::atomic<unsigned> g_tmp_counter{0};
// The first bytes of a refusal's body kept for its sentence.
constexpr std::size_t kErrorBodyKept = 4096;
}  // namespace

// The callbacks below run inside send() and leave their findings in the local variables, which are
// examined afterwards. dest is touched only by the final rename, so a failed download leaves an
// earlier file there as it was.
Result<Downloaded> download_to_file(const Server& server, std::string_view path_or_url, const fs::path& dest) {
  auto path = raw_path(path_or_url);
  if (!path) return std::unexpected(path.error());
  auto client = web_client(server, std::chrono::seconds(1200), kErrorBodyKept);
  if (!client) return fail(unreachable_sentence(server.base + *path, "the HTTP client could not start"));
  // The body goes to a temporary sibling piece by piece as it comes, each
  // piece hashed on its way: only one piece is ever held.
  const fs::path tmp = dest.string() + "." + std::to_string(::getpid()) + "-" + std::to_string(++g_tmp_counter) + ".tmp";
  // Also serves as a flag: while it is negative, on_piece takes the bytes for a refusal's text,
  // and give_up has nothing to close.
  int fd = -1;
  long status = 0;
  std::string refusal;                  // a non-2xx answer's first bytes
  std::optional<std::string> local;     // what went wrong on this side
  store::digest::Sha256 sum;
  std::uint64_t size = 0;
  daemon::HttpExchange x = client->request("GET", server.base + *path, false);
  x.read_body = [&](long st, const std::vector<std::pair<std::string, std::string>>&) {
    status = st;
    // Returning true without opening a file lets the refusal's body arrive, while no folder or
    // temporary file is created for it.
    if (st < 200 || st > 299) return true;
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) {
      local = dest.parent_path().string() + ": " + ec.message();
      return false;
    }
    // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, and O_CLOEXEC keeps
    // the descriptor out of programs started meanwhile, such as git.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      local = tmp.string() + ": " + std::strerror(errno);
      return false;
    }
    return true;
  };
  x.on_piece = [&](std::string_view piece) {
    if (fd < 0) {
      // Adds only what still fits: with 4000 bytes kept, a piece of 500 adds 4096 - 4000 = 96. The
      // inner min keeps the unsigned subtraction from wrapping.
      refusal.append(piece.substr(0, std::min(piece.size(), kErrorBodyKept - std::min(refusal.size(), kErrorBodyKept))));
      return true;
    }
    sum.update(piece);
    size += piece.size();
    // write may take fewer bytes than offered, so it goes on from where it stopped; an
    // interruption by a signal is simply tried again.
    for (std::size_t done = 0; done < piece.size();) {
      const ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        local = tmp.string() + ": " + std::strerror(errno);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  auto answer = client->http.send(x);
  std::error_code ec;
  // The common way out of a failure: it closes the file if still open and removes the temporary
  // one. If none was created, the remove does nothing and its result is ignored.
  const auto give_up = [&](std::string sentence) -> Result<Downloaded> {
    if (fd >= 0) ::close(fd);
    fs::remove(tmp, ec);
    return fail(std::move(sentence));
  };
  // Looked at first because a callback that returned false stops the transfer, and its own reason
  // says more than the transport's error.
  if (local) return give_up(*local);
  // An open file means a good answer had already begun, so the message speaks of the download and
  // not of an unreachable server.
  if (!answer) return give_up(fd >= 0 ? "download of " + *path + ": " + answer.error().text
                                      : unreachable_sentence(x.url, answer.error().text));
  if (status < 200 || status > 299) return give_up(status_error(answer->status, refusal, "read:repository"));
  if (!answer->body_whole) return give_up("download of " + *path + ": the answer broke off");
  // Cleared before the close so that give_up cannot close the same number again, which another
  // thread may have been given by then.
  const int closing = fd;
  fd = -1;
  // The data is flushed before the rename, so that after a crash dest does not name a file whose
  // contents never reached the disk. The error number is saved because close may overwrite it.
  const bool synced = ::fsync(closing) == 0;
  const int sync_error = errno;
  if (::close(closing) != 0 || !synced) return give_up(tmp.string() + ": " + std::strerror(synced ? errno : sync_error));
  // The temporary file is a sibling of dest, so the rename stays within one directory and replaces
  // an existing file in one step.
  fs::rename(tmp, dest, ec);
  if (ec) {
    const std::string sentence = dest.string() + ": " + ec.message();
    return give_up(sentence);
  }
  return Downloaded{store::digest::hex(sum.finish()), size};
}

// Adds the token only when the remote's origin equals one of the server's configured addresses.
// For another host, or a remote that is not http or https, env is left as it was.
void add_git_auth(std::vector<std::pair<std::string, std::string>>& env, std::string_view remote_url,
                  const Server& server) {
  const std::optional<std::string> origin = url_origin(text::trim(remote_url));
  if (!origin || !origin->starts_with("http")) return;
  // The configured address the remote is on; a plain-http LAN address to
  // another machine gets no token.
  std::string address;
  // Case is ignored in the comparison, but the configured spelling is what gets passed on.
  if (text::ascii_iequals(*origin, server.base)) address = server.base;
  else if (server.lan_url && text::ascii_iequals(*origin, *server.lan_url) && carries_token(*server.lan_url))
    address = *server.lan_url;
  else
    return;
  add_scoped_credential(env, address, server.token);
}

std::vector<std::pair<std::string, std::string>> git_auth_env(std::string_view remote_url, const Server& server) {
  std::vector<std::pair<std::string, std::string>> env;
  add_git_auth(env, remote_url, server);
  return env;
}

// At most one of pushed and pushError is filled, and an empty one is left out of the JSON. When no
// push was asked for, both are absent.
const json::Record<Connected>& Connected::json_record() {
  static const auto r = json::record<Connected>(
      "PipelineConnection", field("repo", &Connected::repo), field("remote", &Connected::remote),
      field("remoteUrl", &Connected::remote_url), field("branch", &Connected::branch),
      field("createdRepo", &Connected::created_repo), field("addedRemote", &Connected::added_remote),
      field("pushed", &Connected::pushed).skip_if_empty(), field("pushError", &Connected::push_error).skip_if_empty(),
      field("head", &Connected::head), field("runs", &Connected::runs));
  return r;
}

json::Value connected_json(const Connected& c) { return json::to_value(c); }

Result<std::string> login(const Server& server) {
  auto got = call_json(server, "GET", "/user", "read access");
  if (!got) return std::unexpected(got.error());
  if (!*got) return fail("the Git server has no /user");
  return text_at(**got, "login");
}

// Only a 404 means false. A refused token or an unreachable server stays an error, so
// connect_repository does not try to create a repository it merely could not see.
Result<bool> repo_exists(const Server& server, std::string_view owner, std::string_view name) {
  auto got = call_json(server, "GET", "/repos/" + segment(owner) + "/" + segment(name), "read:repository");
  if (!got) return std::unexpected(got.error());
  return got->has_value();
}

// Makes a repository name from a project id: "My App!.git" is lowered, becomes "my-app-.git",
// loses ".git" and then the outer dash, leaving "my-app". If nothing remains, the name is
// "project".
std::string repo_slug(std::string_view project_id) {
  const std::string lower = text::to_lower(project_id);
  std::string out;
  for (std::size_t i = 0; i < lower.size();) {
    // Steps by whole characters, so a letter of several bytes becomes one dash and not one per
    // byte. A step is at least one byte, so the loop always ends.
    const text::Decoded d = text::decode_step(std::string_view(lower).substr(i));
    const char c = lower[i];
    const bool keep = d.len == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
    out.push_back(keep ? c : '-');
    i += d.len ? d.len : 1;
  }
  while (out.ends_with(".git")) out.resize(out.size() - 4);
  const auto edge = [](char c) { return c == '-' || c == '.' || c == '_'; };
  std::size_t from = 0, to = out.size();
  while (from < to && edge(out[from])) ++from;
  while (to > from && edge(out[to - 1])) --to;
  // The text is plain ASCII by now, so the cut at 100 bytes cannot split a character.
  out = out.substr(from, std::min<std::size_t>(to - from, 100));
  return out.empty() ? std::string("project") : out;
}

// Stops with an error until the remote and the repository are in place. After that, a failed push
// is reported in push_error and a failed run listing is ignored, so the caller still learns what
// was created. A remote added before a later error stays in the repository.
Result<Connected> connect_repository(std::string_view project_id, const fs::path& repo, const Server& server,
                                     bool push) {
  // Registered before git runs, so that masked() can hide the token in the messages quoted below.
  git::register_secret(server.token);
  auto masked = [&](std::string_view s) { return git::masked(text::trim(s)); };
  Connected c;
  // With --verify and --quiet, git fails without a message when HEAD names no commit yet, which is
  // how an empty repository is recognised.
  auto head = git::output(repo, {"rev-parse", "--verify", "--quiet", "HEAD"});
  if (!head) return std::unexpected(head.error());
  if (!head->ok || text::trim(head->text).empty()) return fail("this repository has no commit yet: commit something first");
  c.head = trimmed(head->text);
  auto branch = git::output(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch) return std::unexpected(branch.error());
  c.branch = branch->ok ? trimmed(branch->text) : std::string("HEAD");

  std::optional<std::string> known;
  // The login is asked for only when needed and then remembered. A repository whose remote matches
  // and which exists on the server needs no request for it.
  const auto who = [&]() -> Result<std::string> {
    if (!known) {
      auto got = login(server);
      if (!got) return std::unexpected(got.error());
      known = std::move(*got);
    }
    return *known;
  };

  RemoteMatch match;
  // An existing remote on this server decides owner and name; the token's user and the slug are
  // used only when there is none.
  if (auto found = remote_urls(repo, server)) {
    match = std::move(*found);
  } else {
    auto user = who();
    if (!user) return std::unexpected(user.error());
    match = RemoteMatch{*user, repo_slug(project_id), "rez-os"};
    const std::string url = server.base + "/" + match.owner + "/" + match.name + ".git";
    auto added = git::run(repo, {"remote", "add", "rez-os", url}, git::kActionLimit);
    if (!added) return std::unexpected(added.error());
    // A failed result above means git could not be run; this is git running and reporting failure,
    // for instance because a remote of that name already exists.
    if (!added->success)
      return fail(masked(added->stderr_bytes.empty() ? "git remote add rez-os failed" : added->stderr_bytes));
    c.added_remote = true;
  }
  c.repo = match.owner + "/" + match.name;
  c.remote = match.remote;

  auto exists = repo_exists(server, match.owner, match.name);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    auto user = who();
    if (!user) return std::unexpected(user.error());
    // The request below creates the repository under the token's own user, so one that belongs to
    // another owner is refused before anything is made.
    if (*user != match.owner)
      return fail("the Git server has no repository " + c.repo + " and this token cannot make one for " + match.owner);
    const json::Value body = json::Object{{"name", match.name},
                                          {"private", true},
                                          {"description", std::string(project_id) + ", pushed from Rez Zevireru"}};
    auto made = call_json(server, "POST", "/user/repos", "write:repository", &body);
    if (!made) return std::unexpected(made.error());
    if (!*made) return fail("the Git server would not create the repository");
    c.created_repo = true;
  }

  // Read back from git because a remote that was already there may use the other configured
  // address, and the credential is chosen by the address in use.
  auto url = git::output(repo, {"remote", "get-url", c.remote});
  c.remote_url = url && url->ok && !text::trim(url->text).empty() ? trimmed(url->text)
                                                                  : server.base + "/" + c.repo + ".git";
  if (push) {
    const git::EnvPairs env = git_auth_env(c.remote_url, server);
    // Both sides of the refspec are spelled out, so the branch goes to the same name whatever push
    // settings the repository has.
    auto pushed = git::run(repo, {"push", c.remote, "refs/heads/" + c.branch + ":refs/heads/" + c.branch},
                           git::kRemoteLimit, env);
    if (!pushed) {
      c.push_error = masked(pushed.error().message);
    } else if (!pushed->success) {
      c.push_error = masked(pushed->stderr_bytes.empty() ? "git push failed" : pushed->stderr_bytes);
    } else {
      // git writes its push report to stderr even on success, so that is the text shown; a silent
      // push gets a sentence of its own.
      const std::string said = masked(pushed->stderr_bytes);
      c.pushed = said.empty() ? c.branch + " pushed to " + c.repo : said;
    }
  }
  Link link{server, match};
  if (auto listed = runs(link, 5)) c.runs = std::move(*listed);
  return c;
}

}  // namespace rez::forgejo
