#include "base/text/percent.hpp"
#include "panels/application_routes/graph.hpp"

#include <atomic>
#include <chrono>
#include <coroutine>
#include <mutex>
#include <source_location>
#include <variant>

#include "base/json/parse.hpp"
#include "base/json/pick.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "governance/seat_grants/caller.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "kg/zavava/zavava.hpp"
#include "kg/zavava_client/zavava_client.hpp"
#include "net/http/http.hpp"
#include "proc/launch/spawn.hpp"
#include "repo/git/run.hpp"
#include "project/application/application.hpp"
#include "v2/project_records/ids.hpp"
#include "project/projects/projects.hpp"
#include "service/daemon/http_client.hpp"
#include "control/errors/errors.hpp"

namespace rez::application_routes {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kGraphMaxAnswer = 256u << 20;
constexpr std::chrono::milliseconds kGraphConnect{1000}, kGraphWhole{120'000};

http::Response graph_error(std::uint16_t status, std::string code, std::string message) {
  json::Object e;
  e.push_back("code", std::move(code));
  e.push_back("message", std::move(message));
  json::Object o;
  o.push_back("error", json::Value(std::move(e)));
  return http::Response::json_text(status, json::write(json::Value(std::move(o))));
}

// Each worker thread keeps its connection to the service between requests
// (met again when still open, made afresh when the service closed it or
// restarted), so a read pays for no new connection on either side.
const daemon::HttpClient* graph_client() {
  static const std::optional<daemon::HttpClient> c = [] {
    auto made = daemon::HttpClient::make(kGraphConnect, kGraphWhole, kGraphMaxAnswer);
    if (made) made = made->kept_connections();
    return made;
  }();
  return c ? &*c : nullptr;
}

// The service of the projects root as the last blocking look found it
// (its files read, with their trust checks). Only a read sent where the
// request was read uses it, and any answer but a plain one sends that read
// down the blocking road, which reads the files again: a service restarted
// with another port or token is met there, never through a stale token.
class KnownService {
 public:
  void remember(const fs::path& root, const std::optional<zavava_client::Service>& s) {
    std::lock_guard lk(mu_);
    root_ = root;
    service_ = s;
  }
  std::optional<zavava_client::Service> get(const fs::path& root) {
    std::lock_guard lk(mu_);
    if (root != root_) return std::nullopt;
    return service_;
  }

 private:
  std::mutex mu_;
  fs::path root_;
  std::optional<zavava_client::Service> service_;
};
KnownService& known_service() {
  static auto* k = new KnownService();
  return *k;
}

// The records are kept for the overview's freshness, which alone needs the
// application's sources (their folders looked at on disk).
struct Ready {
  std::string application_id;
  zavava_client::Service service;
  std::vector<project::Meta> metas;
};

// The application the listed project belongs to, or the answer that says
// the project or its application is not there.
Result<application::Membership, http::Response> application_of(const std::vector<project::Meta>& metas,
                                                               std::string_view id) {
  bool found = false;
  for (const auto& m : metas) found = found || m.id == id;
  if (!found) return std::unexpected(graph_error(404, "application", "no such project: " + std::string(id)));
  auto m = application::membership(metas, id);
  if (!m)
    return std::unexpected(graph_error(
        404, "application",
        "no such application: '" + std::string(id) +
            "' is not part of an application (mark it, or a project above it, as an application first: "
            "rez_application_set {enabled: true}, or PUT /api/projects/:id/application)"));
  return std::move(*m);
}

// The application of the project and the running graph service.
Result<Ready, http::Response> graph_ready(const api::Context& cx, std::string_view id) {
  // Every graph read and write asks for the application first: the projects
  // listing is kept between requests while nothing it read has changed.
  projects::ListingScope kept_listing(projects::ListingScope::Reuse::Kept);
  auto metas = projects::list_meta(cx.state().root);
  if (!metas) {
    const std::string& e = metas.error().message;
    return std::unexpected(graph_error(api::status_by(e, api::kMissingThing), "application", e));
  }
  auto m = application_of(*metas, id);
  if (!m) return std::unexpected(std::move(m.error()));
  auto service = zavava_client::find_service(cx.state().root);
  known_service().remember(cx.state().root, service);
  if (!service)
    return std::unexpected(graph_error(
        503, "zavava_unavailable",
        "the graph daemon is not running: the application's graph needs it (doz_irodaz_service can start it)"));
  if (!project::validate_id(m->application_id))
    return std::unexpected(graph_error(400, "bad_project_id", "'" + m->application_id + "' is not a project id"));
  return Ready{m->application_id, *service, std::move(*metas)};
}

// One request to /v1/projects/<application>/app<path>; the answer's text
// without its `protocol` member, or the error answer it maps to.
Result<std::string, http::Response> app_call(const Ready& r, std::string_view method, const std::string& path,
                                             const json::Value* body) {
  const auto* http = graph_client();
  if (!http) return std::unexpected(graph_error(503, "zavava_unavailable", "the graph service's client could not be set up"));
  daemon::HttpExchange x;
  x.method = std::string(method);
  x.url = "http://127.0.0.1:" + std::to_string(r.service.port) + "/v1/projects/" + r.application_id + "/app" + path;
  x.headers = {{"X-ZID-Edada-Token", r.service.token}};
  if (body) {
    x.headers.push_back({"Content-Type", "application/json"});
    x.body = json::write(*body);
  }
  auto answer = http->send(x);
  if (!answer) return std::unexpected(graph_error(503, "zavava_unavailable", "the graph service does not answer: " + answer.error().text));
  if (answer->status < 200 || answer->status >= 300) {
    std::string code, message = "it refused the request";
    if (auto v = json::parse(answer->body); v && v->is_object())
      if (const json::Value* e = v->find("error"); e && e->is_object()) {
        if (const auto* c = e->find("code"); c && c->is_string()) code = c->as_string();
        if (const auto* m = e->find("message"); m && m->is_string()) message = m->as_string();
      }
    const auto status = answer->status >= 100 && answer->status <= 999 ? static_cast<std::uint16_t>(answer->status) : 502;
    return std::unexpected(graph_error(status, std::move(code), std::move(message)));
  }
  std::optional<std::string> text = answer->body_whole ? without_protocol(answer->body) : std::nullopt;
  if (!text) return std::unexpected(graph_error(503, "zavava_unavailable", "the graph service's answer is not JSON"));
  return std::move(*text);
}

http::Response relay(Result<std::string, http::Response> r) {
  if (!r) return std::move(r.error());
  return http::Response::json_text(200, std::move(*r));
}

http::Response graph_get(const api::Context& cx, std::string_view id, const std::string& target) {
  auto ready = graph_ready(cx, id);
  if (!ready) return std::move(ready.error());
  return relay(app_call(*ready, "GET", target, nullptr));
}

// ---- a read sent where the request was read

// A target sent as it came only when every byte is one a URL's path and
// query hold as it is: the blocking client would reject or cut others.
bool plain_target(std::string_view target) {
  for (unsigned char c : target)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          std::string_view("-._~%!$&'()*+,;=:@/?").find(static_cast<char>(c)) != std::string_view::npos))
      return false;
  return true;
}

// The port, token and path of a read that can be sent at once: the kept
// listing is fresh (nothing is read from disk), the project belongs to an
// application, and the service's files were read before. None otherwise:
// the read goes the blocking road, which answers every failure.
struct QuickRead {
  std::uint16_t port = 0;
  std::string head;
};
QuickRead quick_of(const zavava_client::Service& service, std::string_view application, std::string_view target) {
  const std::string path = "/v1/projects/" + std::string(application) + "/app" + std::string(target);
  return QuickRead{service.port, zavava::build_head("GET", path, service.token, std::nullopt, true)};
}
std::optional<QuickRead> quick_read(const api::Context& cx, std::string_view id, std::string_view target) {
  const fs::path& root = cx.state().root;
  auto metas = projects::kept_if_fresh(root);
  if (!metas || !*metas) return std::nullopt;
  auto m = application_of(**metas, id);
  if (!m || !project::validate_id(m->application_id)) return std::nullopt;
  auto service = known_service().get(root);
  if (!service || !plain_target(target)) return std::nullopt;
  return quick_of(*service, m->application_id, target);
}

// co_await of a value another thread gives once: the handler goes on on the
// thread that gives it (the I/O thread the service's answer came in on, the
// pool thread of a blocking read), or at once when it came before the wait.
template <class T>
struct Handed {
  std::function<void(Handed&)> start;
  std::optional<T> out;
  std::coroutine_handle<> waiter;
  std::atomic<int> state{0};  // 1: suspended, 2: given

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    waiter = h;
    start(*this);
    return state.exchange(1) != 2;
  }
  T await_resume() { return std::move(*out); }
  void give(T v) {
    out.emplace(std::move(v));
    if (state.exchange(2) == 1) waiter.resume();
  }
};

using Exchanged = Result<zavava::ZavavaAnswer, zavava::Unreachable>;

// One read on the runtime's I/O threads over a connection kept to the
// service, with the route's own limits.
void send_quick(QuickRead read, Handed<Exchanged>& to) {
  zavava::ExchangeLimits limits;
  limits.connect = kGraphConnect;
  limits.whole = kGraphWhole;
  limits.answer_cap = kGraphMaxAnswer;
  zavava::request_async(
      read.port, std::move(read.head), std::nullopt, [&to](Exchanged got) { to.give(std::move(got)); }, true, limits);
}

// A job on the pool with the permits of this place and the request's
// actor, as a plain handler runs; a job that throws answers 500.
template <class T, class F>
void pooled_giving(const api::Context& cx, Handed<T>& to, F job) {
  api::post_pooled(std::source_location::current(), [&to, job = std::move(job), who = api::actor_of(cx)]() mutable {
    auto scope = actor::enter_scope(who);
    std::optional<T> out;
    try {
      out.emplace(job());
    } catch (const std::exception& e) {
      out.emplace(api::render(api::internal_error(std::string("the graph read failed: ") + e.what())));
    }
    to.give(std::move(*out));
  });
}

// What the blocking look finds: the read to send, or the whole answer (the
// project, its application or the service is not found; a target the read
// cannot send as it is, asked the blocking way).
using Looked = std::variant<QuickRead, http::Response>;
Looked look(const api::Context& cx, std::string_view id, const std::string& target) {
  auto ready = graph_ready(cx, id);
  if (!ready) return std::move(ready.error());
  if (!plain_target(target)) return relay(app_call(*ready, "GET", target, nullptr));
  return quick_of(ready->service, ready->application_id, target);
}

// The answer of a quick read, or none when the blocking road must answer
// (it refuses, it is cut off or not JSON, the service is not met): only a
// plain answer, or a service that outlasted the read's time, is answered
// here.
std::optional<http::Response> quick_answer(Exchanged got) {
  if (!got) {
    if (!got.error().late) return std::nullopt;
    return graph_error(503, "zavava_unavailable",
                       "the graph service does not answer: Operation timed out after " +
                           std::to_string(kGraphWhole.count()) + " milliseconds");
  }
  if (got->status < 200 || got->status >= 300) return std::nullopt;
  std::optional<std::string> text = without_protocol(got->body);
  if (!text) return std::nullopt;
  return http::Response::json_text(200, std::move(*text));
}

// A GET of the application's graph, with no thread waiting on the service:
// while the kept listing is fresh the read is sent where the request was
// read; else the project and the service are looked up on the pool, which
// sends it. A plain answer is taken where it comes in; any other answer, or
// none, is the blocking road's.
api::Async<http::Response> graph_read(api::Context& cx, std::string id, std::string target) {
  std::optional<QuickRead> quick = quick_read(cx, id, target);
  if (!quick) {
    Handed<Looked> looked{[&](Handed<Looked>& to) { pooled_giving(cx, to, [&] { return look(cx, id, target); }); }};
    Looked found = co_await looked;
    if (auto* answer = std::get_if<http::Response>(&found)) co_return std::move(*answer);
    quick = std::move(std::get<QuickRead>(found));
  }
  Handed<Exchanged> sent{[&](Handed<Exchanged>& to) { send_quick(std::move(*quick), to); }};
  if (auto answer = quick_answer(co_await sent)) co_return std::move(*answer);
  Handed<http::Response> blocking{
      [&](Handed<http::Response>& to) { pooled_giving(cx, to, [&] { return graph_get(cx, id, target); }); }};
  co_return co_await blocking;
}

std::string with_query(std::string path, const std::string& query) {
  return query.empty() ? path : path + "?" + query;
}

// The writer's name: an agent's grant, the window's person, else the tool.
std::string graph_request_actor(const api::Context& cx) { return seat_grants::request_author(cx.request().headers); }

http::Response graph_post(const api::Context& cx, std::string_view id, const std::string& suffix, bool with_actor) {
  auto body = json::parse(cx.request().body);
  if (!body) return http::Response::text(400, "Failed to parse the request body as JSON: " + body.error().text());
  const std::string actor = graph_request_actor(cx);
  auto ready = graph_ready(cx, id);
  if (!ready) return std::move(ready.error());
  if (with_actor && body->is_object()) body->as_object().set("actor", json::Value(actor));
  return relay(app_call(*ready, "POST", suffix, &*body));
}

template <const char* Suffix>
api::Async<http::Response> fixed_read(api::Context& cx, api::Param<"id"> id) {
  return graph_read(cx, std::move(id.value), Suffix);
}
template <const char* Suffix>
api::Async<http::Response> query_read(api::Context& cx, api::Param<"id"> id) {
  return graph_read(cx, std::move(id.value), with_query(Suffix, raw_query(cx.request().target)));
}
template <const char* Suffix, bool WithActor>
http::Response write(api::Context& cx, const api::Param<"id">& id) {
  return graph_post(cx, id.value, Suffix, WithActor);
}

constexpr char kGenerations[] = "/generations", kLayers[] = "/layers", kFeatures[] = "/features",
               kFlows[] = "/flows", kTour[] = "/tour", kNodes[] = "/nodes", kMap[] = "/map",
               kGeneration[] = "/generation", kNode[] = "/node", kNodeRemove[] = "/node/remove", kEdge[] = "/edge",
               kFocus[] = "/focus";

api::Async<http::Response> one_node(api::Context& cx, api::Param<"id"> id, api::Param<"node"> node) {
  return graph_read(cx, std::move(id.value),
                    with_query("/nodes/" + encode_segment(node.value), raw_query(cx.request().target)));
}

http::Response overview(api::Context& cx, const api::Param<"id">& id) {
  auto ready = graph_ready(cx, id.value);
  if (!ready) return std::move(ready.error());
  auto answer = app_call(*ready, "GET", "", nullptr);
  if (!answer) return std::move(answer.error());
  auto v = json::parse(*answer);
  if (!v) return graph_error(503, "zavava_unavailable", "the graph service's answer is not JSON");
  std::optional<std::string> commit;
  if (v->is_object())
    if (const json::Value* g = v->find("generation"); g && g->is_object())
      if (const json::Value* c = g->find("commit"); c && c->is_string()) commit = c->as_string();
  json::Value fresh = freshness_of(application::effective_sources(ready->metas, ready->application_id), commit);
  if (v->is_object()) v->as_object().set("freshness", std::move(fresh));
  return http::Response::json_text(200, json::write(*v));
}

}  // namespace

std::optional<std::string> without_protocol(std::string_view answer) {
  constexpr std::string_view kKeys[] = {"protocol"};
  json::Raw found[1];
  auto object = json::pick(answer, kKeys, found);
  if (!object) return std::nullopt;
  if (!*object || !found[0]) return std::string(answer);
  // The service stamps `protocol` first: that member (and the comma after
  // it) is cut out of the text as it came. Anywhere else, or written with
  // blanks, the object is built and written again without it.
  constexpr std::string_view kLead = R"({"protocol":)";
  const std::string_view value = found[0].text();
  if (answer.starts_with(kLead) && value.data() == answer.data() + kLead.size()) {
    std::size_t after = kLead.size() + value.size();
    if (after < answer.size() && answer[after] == ',') return "{" + std::string(answer.substr(after + 1));
    if (after < answer.size() && answer[after] == '}') return "{" + std::string(answer.substr(after));
  }
  auto v = json::parse(answer);
  if (!v || !v->is_object()) return std::nullopt;
  v->as_object().erase("protocol");
  return json::write(*v);
}

std::string raw_query(std::string_view target) {
  const auto q = target.find('?');
  return q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

std::string encode_segment(std::string_view s) {
  // "." and ".." would be taken as steps up the path on the way.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return text::percent_encode(s);
}

json::Value freshness_of(std::span<const application::EffectiveSource> sources,
                         const std::optional<std::string>& generation_commit) {
  std::optional<std::string> head;
  for (const auto& s : sources) {
    if (!s.exists || !s.git) continue;
    auto ran = git::run(fs::path(s.path), {"rev-parse", "HEAD"}, std::chrono::seconds(5));
    if (!ran || !ran->success) continue;
    head = std::string(text::trim(text::lossy_utf8(ran->stdout_bytes)));
    break;
  }
  const bool has_commit = generation_commit && !generation_commit->empty();
  std::string state = !has_commit ? "none" : !head ? "unknown" : *head == *generation_commit ? "fresh" : "stale";
  json::Object o;
  o.push_back("state", std::move(state));
  o.push_back("head", head ? json::Value(*head) : json::Value());
  o.push_back("generationCommit", generation_commit ? json::Value(*generation_commit) : json::Value());
  return json::Value(std::move(o));
}

void graph_routes(api::Routes& routes) {
  routes.get("/api/projects/:id/application/graph", &overview);
  routes.get("/api/projects/:id/application/graph/generations", &fixed_read<kGenerations>);
  routes.get("/api/projects/:id/application/graph/layers", &fixed_read<kLayers>);
  routes.get("/api/projects/:id/application/graph/features", &fixed_read<kFeatures>);
  routes.get("/api/projects/:id/application/graph/flows", &fixed_read<kFlows>);
  routes.get("/api/projects/:id/application/graph/tour", &fixed_read<kTour>);
  routes.get("/api/projects/:id/application/graph/nodes", &query_read<kNodes>);
  routes.get("/api/projects/:id/application/graph/map", &query_read<kMap>);
  routes.get("/api/projects/:id/application/graph/nodes/:node", &one_node);
  routes.post("/api/projects/:id/application/graph/generation", &write<kGeneration, true>);
  routes.post("/api/projects/:id/application/graph/node", &write<kNode, true>);
  routes.post("/api/projects/:id/application/graph/node/remove", &write<kNodeRemove, true>);
  routes.post("/api/projects/:id/application/graph/edge", &write<kEdge, true>);
  routes.post("/api/projects/:id/application/graph/focus", &write<kFocus, false>);
}

}  // namespace rez::application_routes
