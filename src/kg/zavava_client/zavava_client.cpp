/*
 * Finds the graph service of a projects root and carries JSON calls to it, blocking or with a
 * callback. find_service reads the port and token; exchange and exchange_async then go through the
 * root's shared connection, or straight to the loopback port when the service has no root. Both
 * ways end in answer_json_client or a CallError, so callers see one form. The graph writes add a
 * checked body before the exchange and a check of the answer's shape after it. Connections, the
 * HTTP client and the logged sentences are kept for the process and shared between threads.
 */
#include "kg/zavava_client/zavava_client.hpp"

#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "kg/kg/backend.hpp"
#include "kg/zavava/zavava.hpp"
#include "service/logs/logs.hpp"
#include "v2/project_records/ids.hpp"
#include "service/daemon/http_client.hpp"

namespace fs = std::filesystem;

namespace rez::zavava_client {

namespace {

// 8 MiB, or 8388608 bytes, handed to the HTTP client as its limit; an answer that did not arrive
// whole is turned into "bad_answer" by answer_json_client.
constexpr std::size_t kMaxAnswer = 8u << 20;

// An untrusted service folder is logged once for each sentence: every
// graph call looks it up, and the log would say the same thing each time.
void note_untrusted_client(const std::string& sentence) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> said;
  {
    std::lock_guard lock(mu);
    // insert reports false for a sentence already in the set, which ends the call. The inner block
    // releases the lock before the log is written, so a slow log does not hold up other threads
    // here.
    if (!said.insert(sentence).second) return;
  }
  logs::write_entry(logs::Level::Warn, logs::kServiceSource, "zavava", sentence + ": the graph service is not used");
}

CallError error(std::string code, std::uint16_t status, std::string message) {
  return CallError{std::move(code), status, std::move(message)};
}

// Built on first use and kept for the process. A failed setup is kept as well, so later calls get
// null again and are not a new try. The pointer refers to the static object; callers do not own
// it.
const daemon::HttpClient* client() {
  static const std::optional<daemon::HttpClient> c =
      daemon::HttpClient::make(std::chrono::milliseconds(1000), std::chrono::milliseconds(10'000), kMaxAnswer);
  return c ? &*c : nullptr;
}

// The service's refusal: {"error":{"code","message"}}, {"code","error"} or
// {"code","message"}; else the body's first 200 characters.
CallError refusal(long status, const std::string& body) {
  // These defaults stand when the body is not a JSON object. The bytes are made valid UTF-8 before
  // the cut, so the 200 counts characters.
  std::string code = "graph_error", message(text::truncate_chars(text::lossy_utf8(body), 200));
  if (auto v = json::parse(body); v && v->is_object()) {
    const json::Value* e = v->find("error");
    // Picks the object that holds the fields: the nested `error` if it is an object, else the
    // whole body. For {"code":"a","error":"b"} the code is "a" and, with no `message`, the text
    // "b" comes from the string branch below.
    const json::Value* o = e && e->is_object() ? e : &*v;
    if (const auto* c = o->find("code"); c && c->is_string()) code = c->as_string();
    if (const auto* m = o->find("message"); m && m->is_string())
      message = m->as_string();
    else if (e && e->is_string())
      message = e->as_string();
  }
  return error(std::move(code), static_cast<std::uint16_t>(status), std::move(message));
}

// The answer's JSON without an object's `protocol` member.
Result<json::Value, CallError> answer_json_client(std::string_view body, bool whole) {
  auto parsed = json::parse(body);
  // A cut body can still parse, as 123 cut to 12 does, so `whole` is checked besides the parse.
  if (!whole || !parsed) return fail_with(error("bad_answer", 502, "its answer is not what this app reads (not JSON)"));
  // Arrays and plain values have no `protocol` member to drop and pass through; written refuses
  // them later for writes.
  if (!parsed->is_object()) return std::move(*parsed);
  json::Object out;
  for (const auto& [k, v] : parsed->as_object())
    if (k != "protocol") out.push_back(k, v);
  return json::Value(std::move(out));
}

// The connection of a projects root: the installed one when it serves this
// root (it can start the service), else one kept per root for the process,
// so a burst of calls probes the service's health once.
std::shared_ptr<zavava::ZavavaClient> connection_client(const fs::path& root) {
  // Paths are compared by their elements, not on disk, so two spellings of one folder count as
  // different roots here and in the map below.
  if (auto installed = kg::zavava_client(); installed && installed->root == root) return installed;
  static std::mutex mu;
  static std::map<fs::path, std::shared_ptr<zavava::ZavavaClient>> kept;
  std::lock_guard lock(mu);
  // Indexing adds an empty pointer for a new root and the next line fills it. Both happen under
  // the lock, so two threads asking for the same root get the same connection. Entries are not
  // removed.
  auto& c = kept[root];
  if (!c) c = std::make_shared<zavava::ZavavaClient>(root);
  return c;
}

// The connection's outcome in the client's form.
Result<json::Value, CallError> connection_outcome(const Result<std::string, zavava::ZavavaError>& got) {
  if (!got) {
    auto e = zavava::api_error(got.error());
    return fail_with(error(std::move(e.code), e.status, std::move(e.message)));
  }
  // A successful outcome holds just the body's text with no sign of a cut, so it is passed as
  // whole.
  return answer_json_client(*got, true);
}

// The port and token read for this one call are its first try's: the files
// are read once per call, not twice.
std::optional<zavava::Access> read_for_call(const Service& service) {
  if (!service.one_call) return std::nullopt;
  return zavava::Access{service.port, service.token};
}

Result<json::Value, CallError> through_connection_client(const Service& service, std::string_view method,
                                                          std::string_view target, std::optional<std::string> body) {
  return connection_outcome(
      zavava::call_with_start(*connection_client(service.root), method, target, body, read_for_call(service)));
}

// A write's request body: the fields with `actor`; a write that is no
// object is refused.
Result<std::string, CallError> write_body(std::string_view project, std::string_view actor, const json::Value& fields) {
  if (auto bad = check_project(project)) return fail_with(std::move(*bad));
  if (!fields.is_object()) return fail_with(error("bad_request", 400, "the fields of a write are a JSON object"));
  // Works on a copy, so the caller's fields stay without the actor.
  json::Object body = fields.as_object();
  body.set("actor", json::Value(std::string(actor)));
  return json::write(json::Value(std::move(body)));
}

std::string write_target(std::string_view project, std::string_view operation) {
  return "/v1/projects/" + std::string(project) + "/graph/" + std::string(operation);
}

// Failures pass through as they are. A success such as [1], which exchange accepts, becomes a 502
// here because a write's answer must be an object.
Result<json::Value, CallError> written(Result<json::Value, CallError> got) {
  if (got && !got->is_object())
    return fail_with(error("bad_answer", 502, "its answer is not what this app reads (not a JSON object)"));
  return got;
}

}  // namespace

// Gives a service only when the port and the token are both usable. A failed read of the files is
// logged; a missing or malformed port or token gives none silently.
std::optional<Service> find_service(const fs::path& root) {
  // Both files are opened without blocking and taken only when regular: a
  // FIFO in their place never holds the caller.
  auto files = zavava::read_service_files(root);
  if (!files) {
    note_untrusted_client(files.error().message);
    return std::nullopt;
  }
  if (!files->port) return std::nullopt;
  const std::string_view p = text::trim(*files->port);
  unsigned n = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  // The end check refuses trailing text: "80x" parses as 80 but stops before the x. A number too
  // large for unsigned sets ec, while 65536 fits and is caught by the range check, which keeps the
  // cast to 16 bits exact.
  if (ec != std::errc() || end != p.data() + p.size() || n == 0 || n > 65535) return std::nullopt;
  if (!files->token) return std::nullopt;
  const std::string t(text::trim(*files->token));
  if (t.empty()) return std::nullopt;
  // The root is filled in, which sends later calls through the root's connection.
  return Service{static_cast<std::uint16_t>(n), t, root};
}

// Blocks until there is an answer or a failure. The rest of the body below the first line serves
// services without a root.
Result<json::Value, CallError> exchange(const Service& service, std::string_view method, std::string_view target,
                                        std::optional<std::string> body) {
  if (!service.root.empty()) return through_connection_client(service, method, target, std::move(body));
  const auto* http = client();
  if (!http) return fail_with(error("zavava_unavailable", 503, "the graph service's client could not be set up"));
  daemon::HttpExchange x;
  x.method = std::string(method);
  x.url = "http://127.0.0.1:" + std::to_string(service.port) + std::string(target);
  x.headers = {{"X-ZID-Edada-Token", service.token}};
  if (body) {
    x.headers.emplace_back("Content-Type", "application/json");
    x.body = std::move(*body);
  }
  auto answer = http->send(x);
  if (!answer) {
    // A peer that is gone gets the code error_text words as "not running"; other transport
    // failures are a 502 and read as "failed".
    if (answer.error().peer_gone())
      return fail_with(error("zavava_unavailable", 503, "the graph service does not answer: " + answer.error().text));
    return fail_with(error("zavava_failed", 502, answer.error().text));
  }
  // Anything outside 200 to 299 is a refusal, a redirect such as 302 included.
  if (answer->status < 200 || answer->status >= 300) return fail_with(refusal(answer->status, answer->body));
  return answer_json_client(answer->body, answer->body_whole);
}

// `done` may run before this returns, on the caller's thread: without a root the exchange is made
// here and blocks, and failed access is reported at once. A caller must not hold a lock that
// `done` takes.
void exchange_async(const Service& service, std::string_view method, std::string_view target,
                    std::optional<std::string> body, Exchanged done) {
  if (service.root.empty()) return done(exchange(service, method, target, std::move(body)));
  auto c = connection_client(service.root);
  std::optional<zavava::Access> access = read_for_call(service);
  if (!access) {
    // The asynchronous call takes an access by value, so when the service carries none for this
    // call it is read here first.
    auto read = zavava::read_access(*c);
    if (!read) return done(connection_outcome(std::unexpected(zavava::ZavavaError(std::move(read.error())))));
    access = std::move(*read);
  }
  // Method and target are copied into strings and the connection is shared, so the call does not
  // depend on the caller's views after this returns.
  zavava::call_with_start_async(std::move(c), std::move(*access), std::string(method), std::string(target),
                                std::move(body), [done = std::move(done)](Result<std::string, zavava::ZavavaError> got) {
                                  done(connection_outcome(got));
                                });
}

// The project and the fields are checked before anything is sent, so a bad write fails without
// reaching the service.
Result<json::Value, CallError> graph_write(const Service& service, std::string_view project,
                                           std::string_view operation, std::string_view actor,
                                           const json::Value& fields) {
  auto body = write_body(project, actor, fields);
  if (!body) return fail_with(std::move(body.error()));
  return written(exchange(service, "POST", write_target(project, operation), std::move(*body)));
}

void graph_write_async(const Service& service, std::string_view project, std::string_view operation,
                       std::string_view actor, const json::Value& fields, Exchanged done) {
  // The fields and actor are turned into text here, so the caller's references are needed only
  // until this function returns. A refused body reaches `done` before the return.
  auto body = write_body(project, actor, fields);
  if (!body) return done(fail_with(std::move(body.error())));
  exchange_async(service, "POST", write_target(project, operation), std::move(*body),
                 [done = std::move(done)](Result<json::Value, CallError> got) { done(written(std::move(got))); });
}

// Returns the error, so an empty result means the id is good. Ids go into request paths unescaped,
// which is why callers check first: "../x" is refused with a 400, and error_text shows that
// message as it is.
std::optional<CallError> check_project(std::string_view project) {
  if (project == "@machine" || project::validate_id(project)) return std::nullopt;
  return error("bad_project_id", 400, "'" + std::string(project) + "' is not a project id");
}

}  // namespace rez::zavava_client
