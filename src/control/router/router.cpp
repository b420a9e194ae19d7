#include "control/router/router.hpp"

#include "base/json/write.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "base/fault/fault.hpp"
#include "control/errors/errors.hpp"
#include "control/auth/auth.hpp"
#include "base/json/parse.hpp"
#include "service/after_answer/after_answer.hpp"
#include "service/paths/spawn.hpp"

namespace rez::router {

// ---------------------------------------------------------------- the trie

namespace {

constexpr std::array<std::uint8_t, 5> kMethodBits = {routes::M_GET, routes::M_POST, routes::M_PUT, routes::M_PATCH,
                                                     routes::M_DELETE};

int method_index(std::string_view m) {
  for (std::size_t i = 0; i < kMethodBits.size(); ++i)
    if (routes::method_name(kMethodBits[i]) == m) return static_cast<int>(i);
  return -1;
}

}  // namespace

struct Entry {
  bool present = false;
  bool later = false;
  std::string later_by;  // who serves it, when later
  std::string owner;
  std::string where;  // the source file (from the tree's top) and line that bound it
  // A place noted without its text yet: `where` is made from it when a
  // listing first asks.
  PlaceText where_text = nullptr;
  std::source_location where_at;
  Handler sync;
  AsyncHandler async;
  Admission admission;  // synchronous handlers only
  HeadCheck head_check;
  QueryForm query;
};

namespace {

struct Route {
  std::string pattern;
  std::vector<std::string> param_names;  // in order, the catch-all's last
  bool public_table = false;
  routes::Layer layer = routes::Layer::none;
  bool body_to_file = false;  // its body arrives as Request::body_file
  std::size_t body_limit = 0;
  // The entries the table gives the route, in the router's block of
  // entries; none for a method it does not take.
  std::array<Entry*, 5> methods{};
  Entry* any = nullptr;

  std::string allow() const {
    std::string out;
    for (std::size_t i = 0; i < methods.size(); ++i) {
      if (!methods[i]) continue;
      if (!out.empty()) out += ",";
      out += routes::method_name(kMethodBits[i]);
      if (i == 0) out += ",HEAD";
    }
    return out;
  }
};

// Lets the literal children be found by a string_view without a copy.
struct SegmentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Node {
  std::unordered_map<std::string, std::unique_ptr<Node>, SegmentHash, std::equal_to<>> literal;
  std::unique_ptr<Node> param;
  Route* catch_all = nullptr;
  Route* route = nullptr;
};

// Objects of one kind made in blocks, each block made whole: the first as
// large as asked for, later ones small. Their addresses never change.
template <class T>
struct Blocks {
  std::vector<std::unique_ptr<T[]>> blocks;
  std::size_t left = 0;
  std::size_t next = 16;

  T* make() {
    if (left == 0) {
      blocks.push_back(std::make_unique<T[]>(next));
      left = next;
    }
    T* made = &blocks.back()[next - left];
    if (--left == 0) next = 16;
    return made;
  }
};

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segs;
  if (path.empty() || path[0] != '/') return segs;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

}  // namespace

struct Match {
  const Route* route = nullptr;
  std::vector<std::string_view> values;  // raw, in the route's parameter order
};

struct Router::Impl {
  Options options;
  std::array<RouteLayer, 5> layers;  // by routes::Layer
  Node root;
  // The routes in the order they were made. They are kept in blocks made
  // whole, the first one as large as the table: one allocation for the lot
  // rather than some 1,250 small ones, each of which could grow the heap
  // of a thread by a call of its own.
  std::vector<Route*> routes;
  Blocks<Route> route_blocks;
  // The method entries, kept alike: most routes take one or two methods.
  Blocks<Entry> entry_blocks;
  // Looked up by a string_view (every registration of a module asks, some
  // 2,500 times a build), without a copy.
  std::unordered_map<std::string, Route*, SegmentHash, std::equal_to<>> by_pattern;
  // Held while a listing makes the places' texts.
  mutable std::mutex places_mu;

  Route* make_route() {
    Route* r = route_blocks.make();
    routes.push_back(r);
    return r;
  }

  Result<Route*> insert(std::string_view pattern) {
    if (auto it = by_pattern.find(pattern); it != by_pattern.end()) return it->second;
    auto segs = split_segments(pattern);
    if (segs.empty()) return fail("route " + std::string(pattern) + " does not begin with /");
    Node* n = &root;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      std::string_view s = segs[i];
      if (!s.empty() && s[0] == '*') {
        if (i + 1 != segs.size()) return fail("route " + std::string(pattern) + ": a catch-all must stand last");
        if (n->catch_all) return fail("route " + std::string(pattern) + ": a second catch-all at the same place");
        names.emplace_back(s.substr(1));
        Route* r = make_route();
        r->pattern = pattern;
        r->param_names = std::move(names);
        n->catch_all = r;
        by_pattern.emplace(r->pattern, r);
        return r;
      }
      if (!s.empty() && s[0] == ':') {
        names.emplace_back(s.substr(1));
        if (!n->param) n->param = std::make_unique<Node>();
        n = n->param.get();
      } else {
        auto it = n->literal.find(s);
        if (it == n->literal.end()) it = n->literal.emplace(std::string(s), std::make_unique<Node>()).first;
        n = it->second.get();
      }
    }
    if (n->route) return fail("route " + std::string(pattern) + " has the same shape as " + n->route->pattern);
    Route* r = make_route();
    r->pattern = pattern;
    r->param_names = std::move(names);
    n->route = r;
    by_pattern.emplace(r->pattern, r);
    return r;
  }

  static bool walk(const Node* n, const std::vector<std::string_view>& segs, std::size_t i, std::string_view path,
                   std::size_t offset, Match& m) {
    if (i == segs.size()) {
      if (n->route) {
        m.route = n->route;
        return true;
      }
      return false;
    }
    std::string_view s = segs[i];
    std::size_t next_offset = offset + s.size() + 1;
    if (auto it = n->literal.find(s); it != n->literal.end()) {
      if (walk(it->second.get(), segs, i + 1, path, next_offset, m)) return true;
    }
    if (n->param && !s.empty()) {
      m.values.push_back(s);
      if (walk(n->param.get(), segs, i + 1, path, next_offset, m)) return true;
      m.values.pop_back();
    }
    if (n->catch_all) {
      std::string_view rest = path.substr(offset);
      if (!rest.empty()) {
        m.values.push_back(rest);
        m.route = n->catch_all;
        return true;
      }
    }
    return false;
  }

  std::optional<Match> match(std::string_view path) const {
    auto segs = split_segments(path);
    if (segs.empty()) return std::nullopt;
    Match m;
    if (walk(&root, segs, 0, path, 1, m)) return m;
    return std::nullopt;
  }

  Entry* entry(std::string_view method, std::string_view path) const {
    auto it = by_pattern.find(path);
    if (it == by_pattern.end()) return nullptr;
    Route* r = it->second;
    Entry* e = nullptr;
    if (method == "any" || method == "ANY") {
      e = r->any;
    } else {
      int i = method_index(method);
      if (i >= 0) e = r->methods[i];
    }
    return e && e->present ? e : nullptr;
  }

  Status bind(std::string_view method, std::string_view path, Handler sync, AsyncHandler async,
              Admission admission = {}) {
    if (!by_pattern.contains(path)) return fail("no route " + std::string(path));
    Entry* e = entry(method, path);
    if (!e) return fail("no route " + std::string(method) + " " + std::string(path));
    e->sync = std::move(sync);
    e->async = std::move(async);
    e->admission = std::move(admission);
    return {};
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

std::optional<std::string_view> Call::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

Result<std::shared_ptr<Router>> Router::build(Options options, std::span<const routes::Row> rows) {
  std::shared_ptr<Router> r(new Router());
  r->impl_->options = std::move(options);
  r->impl_->routes.reserve(rows.size());
  r->impl_->route_blocks.next = std::max<std::size_t>(rows.size(), 1);
  std::size_t entries = 0;
  for (const auto& row : rows) {
    if (row.methods & routes::M_ANY) ++entries;
    for (auto bit : kMethodBits)
      if (row.methods & bit) ++entries;
  }
  r->impl_->entry_blocks.next = std::max<std::size_t>(entries, 1);
  r->impl_->by_pattern.reserve(rows.size());
  for (const auto& row : rows) {
    auto route = r->impl_->insert(row.path);
    if (!route) return std::unexpected(route.error());
    Route* rt = *route;
    if (row.layer == routes::Layer::public_ask)
      rt->public_table = true;
    else if (row.layer == routes::Layer::body_file)
      rt->body_to_file = true;
    else if (row.layer != routes::Layer::none)
      rt->layer = row.layer;
    if (row.body_limit) {
      if (rt->body_limit && rt->body_limit != row.body_limit)
        return fail("route " + std::string(row.path) + " has two different body limits");
      rt->body_limit = row.body_limit;
    }
    auto take = [&](Entry*& e, std::string_view name) -> Status {
      if (e) return fail("route " + std::string(name) + " " + std::string(row.path) + " is registered twice");
      e = r->impl_->entry_blocks.make();
      e->present = true;
      e->owner = row.owner;
      return {};
    };
    if (row.methods & routes::M_ANY) {
      bool others = false;
      for (const Entry* e : rt->methods) others |= e != nullptr;
      if (others) return fail("route " + std::string(row.path) + " takes any method and named ones");
      if (auto s = take(rt->any, "any"); !s) return std::unexpected(s.error());
    }
    for (std::size_t i = 0; i < kMethodBits.size(); ++i) {
      if (!(row.methods & kMethodBits[i])) continue;
      if (rt->any) return fail("route " + std::string(row.path) + " takes any method and named ones");
      if (auto s = take(rt->methods[i], routes::method_name(kMethodBits[i])); !s) return std::unexpected(s.error());
    }
  }
  // The doubled prefix routes answer what the gate answers first.
  for (std::string_view p : {"/api/api", "/api/api/", "/api/api/*rest"}) {
    if (!r->impl_->by_pattern.contains(p)) continue;
    (void)r->impl_->bind("any", p, [](Call& c) {
      if (auto doubled = gate::doubled_api_answer(c.request.target)) return std::move(*doubled);
      return gate::doubled_api_prefix("");
    }, {});
  }
  return r;
}

Status Router::set_handler(std::string_view method, std::string_view path, Handler h, Admission admission) {
  return impl_->bind(method, path, std::move(h), {}, std::move(admission));
}

Status Router::set_async_handler(std::string_view method, std::string_view path, AsyncHandler h) {
  return impl_->bind(method, path, {}, std::move(h));
}

Status Router::serve_later(std::string_view method, std::string_view path, std::string_view by) {
  Entry* e = impl_->entry(method, path);
  if (!e) return fail("no route " + std::string(method) + " " + std::string(path));
  e->later = true;
  e->later_by = std::string(by);
  return {};
}

Status Router::set_place(std::string_view method, std::string_view path, std::string where) {
  Entry* e = impl_->entry(method, path);
  if (!e) return fail("no route " + std::string(method) + " " + std::string(path));
  e->where = std::move(where);
  e->where_text = nullptr;
  return {};
}

Entry* Router::entry(std::string_view method, std::string_view path) const { return impl_->entry(method, path); }

std::string_view Router::owner_of(const Entry& e) { return e.owner; }

void Router::set_handler(Entry& e, Handler h, Admission admission) {
  e.sync = std::move(h);
  e.async = {};
  e.admission = std::move(admission);
}

void Router::set_async_handler(Entry& e, AsyncHandler h) {
  e.sync = {};
  e.async = std::move(h);
  e.admission = {};
}

void Router::serve_later(Entry& e, std::string_view by) {
  e.later = true;
  e.later_by = std::string(by);
}

void Router::set_place(Entry& e, std::source_location at, PlaceText text) {
  e.where.clear();
  e.where_at = at;
  e.where_text = text;
}

void Router::set_query(Entry& e, QueryForm form) { e.query = form; }

void Router::set_head_check(Entry& e, HeadCheck check) { e.head_check = std::move(check); }

Status Router::set_query(std::string_view method, std::string_view path, QueryForm form) {
  Entry* e = impl_->entry(method, path);
  if (!e) return fail("no route " + std::string(method) + " " + std::string(path));
  e->query = form;
  return {};
}

http::Response query_refusal(std::string_view why) {
  return http::Response::text(400, std::string(kQueryRefused) + std::string(why));
}

Status Router::set_head_check(std::string_view method, std::string_view path, HeadCheck check) {
  Entry* e = impl_->entry(method, path);
  if (!e) return fail("no route " + std::string(method) + " " + std::string(path));
  e->head_check = std::move(check);
  return {};
}

void Router::set_route_layer(routes::Layer which, RouteLayer layer) {
  impl_->layers[static_cast<std::size_t>(which)] = std::move(layer);
}

std::optional<std::string_view> Router::owner_of(std::string_view method, std::string_view path) const {
  const Entry* e = impl_->entry(method, path);
  if (!e) return std::nullopt;
  return std::string_view(e->owner);
}

std::vector<Router::EntryInfo> Router::entries() const {
  std::vector<EntryInfo> out;
  std::lock_guard lk(impl_->places_mu);
  for (const auto& r : impl_->routes) {
    auto add = [&](Entry* e, std::string_view method) {
      if (e && e->where_text) {
        e->where = e->where_text(e->where_at);
        e->where_text = nullptr;
      }
      if (e && e->present)
        out.push_back({method, r->pattern, e->owner, e->sync || e->async, e->later, e->later_by, e->where, e->query.record});
    };
    add(r->any, "any");
    for (std::size_t i = 0; i < kMethodBits.size(); ++i) add(r->methods[i], routes::method_name(kMethodBits[i]));
  }
  return out;
}

std::optional<std::string> Router::match_pattern(std::string_view path, Params* params) const {
  auto m = impl_->match(path);
  if (!m) return std::nullopt;
  if (params) {
    params->clear();
    for (std::size_t i = 0; i < m->values.size() && i < m->route->param_names.size(); ++i)
      params->emplace_back(m->route->param_names[i], http::percent_decode(m->values[i]));
  }
  return m->route->pattern;
}

std::size_t Router::route_count() const { return impl_->routes.size(); }

// ---------------------------------------------------------------- layers

http::Response needs_desktop() {
  return api::refusal(409, json::Object{{"error", "needs_desktop"},
                                        {"hint",
                                         "this needs the Rez desktop window (the built-in browser and its tabs, or "
                                         "opening a file in your editor); open Rez on this machine, then try again"}});
}

bool is_desktop_path(std::string_view p) {
  // The editor routes and /api/open run in the service itself: it starts
  // the editor or the system's opener on the machine where it runs, and a
  // tab is handed to the window as its other events are.
  return p.starts_with("/api/browser/") || p == "/api/terminal/external" || p == "/api/terminal/external/open";
}

bool storage_boot_exempt(std::string_view p) {
  for (std::string_view base : {"/api/health", "/api/schema", "/api/store/boot", "/api/db", "/api/secrets",
                                "/api/whoami"}) {
    if (p == base) return true;
    if (p.size() > base.size() && p.starts_with(base) && p[base.size()] == '/') return true;
  }
  return false;
}

namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view kAllowHeaders =
    "content-type,authorization,range,x-rez-token,x-rez-client,x-rez-agent,x-rez-view,if-none-match";

// What the gate's seat says of the caller's credential.
actor::Credential router_credential_of(const std::optional<gate::Seat>& seat) {
  if (!seat) return actor::Credential::None;
  if (const auto* owner = std::get_if<gate::Owner>(&*seat))
    return owner->terminal ? actor::Credential::Terminal : actor::Credential::Person;
  if (std::holds_alternative<gate::Agent>(*seat)) return actor::Credential::Agent;
  return actor::Credential::Other;
}

// The raw path of the request target (no query, not decoded).
std::string_view raw_path(const http::Request& r) {
  std::string_view t = r.target;
  if (t.empty()) return r.path;
  if (t[0] != '/') {
    // absolute form: scheme://authority/path
    auto scheme = t.find("://");
    if (scheme != std::string_view::npos) {
      auto slash = t.find('/', scheme + 3);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
  }
  return t.substr(0, t.find('?'));
}

std::string_view raw_query(const http::Request& r) {
  auto q = r.target.find('?');
  if (q == std::string::npos) return r.query;
  return std::string_view(r.target).substr(q + 1);
}

// The "error" sentence of a JSON failure answer.
std::optional<std::string> error_sentence(const http::Response& r) {
  auto ct = r.headers.get("content-type");
  if (!ct || !ct->starts_with("application/json") || r.status < 400 || r.body_bytes().size() > 262'144) return std::nullopt;
  auto v = json::parse(r.body_bytes());
  if (!v) return std::nullopt;
  if (const auto* e = v->find("error"); e && e->is_string()) return e->as_string();
  return std::nullopt;
}

struct State {
  const Route* route = nullptr;
  const Entry* entry = nullptr;
  std::string method_name;  // the entry that answers ("GET" for HEAD)
  Params params;
  std::optional<gate::Seat> seat;
  actor::RequestActor actor;
  bool public_route = false;
  bool cors = false;  // passed the main CORS layer
  std::optional<std::string> allowed_origin;
  bool logged = false;  // passed the request-log layer
  bool super_admin_check = false;
  bool forward_desktop = false;
  std::optional<gate::AgentGrantRequest> agent_grant;
  bool identity_pending = false;
  bool fallback = false;
  bool head = false;
  bool inner = false;  // passed the storage-boot guard: answers meet the rewriters
  http::Request head_copy;  // method, target and headers, for the rewriters
  std::string log_method, log_path;
};

// The one answer of a request. Answers after the first are dropped; when the
// last respond goes without an answer, the request is answered 500.
struct AnswerOnce {
  std::function<void(http::Response)> send;
  std::string pattern;
  std::atomic<bool> sent{false};

  void answer(http::Response r) {
    if (sent.exchange(true)) return;
    send(std::move(r));
  }
  ~AnswerOnce() {
    if (sent.load()) return;
    try {
      std::string what = "the handler of " + pattern + " ended without an answer";
      fault::noted("handler", what);
      answer(api::render(api::internal_error(what)));
    } catch (...) {
      fault::caught("router");
    }
  }
};

class Service final : public http::Service, public std::enable_shared_from_this<Service> {
 public:
  Service(std::shared_ptr<const Router> router, ServiceOptions options)
      : router_(std::move(router)), impl_(router_->impl()), options_(std::move(options)) {}

  Begin begin(const http::Request& head) override {
    auto st = std::make_shared<State>();
    Begin b;
    b.answer = admit(head, *st);
    if (b.answer) {
      finalize(*st, *b.answer);
    } else {
      b.body_limit = st->route && st->route->body_limit ? st->route->body_limit : routes::kDefaultBodyLimit;
      b.body_to_file = st->route && st->route->body_to_file;
    }
    b.state = st;
    return b;
  }

  http::Response refused(std::shared_ptr<void> state, http::Response answer) override {
    if (auto st = std::static_pointer_cast<State>(state)) finalize(*st, answer);
    return answer;
  }

  void finish(http::Request req, std::shared_ptr<void> state, http::Respond respond) override {
    auto st = std::static_pointer_cast<State>(state);
    if (!st) st = std::make_shared<State>();
    auto self = shared_from_this();  // keeps the table alive while the answer is pending
    // Every request is answered once. A handler that lets go of its respond
    // without answering (an asynchronous one whose task failed) is answered
    // 500 when the last copy goes.
    auto once = std::make_shared<AnswerOnce>();
    once->send = [self, st, respond = std::move(respond)](http::Response r) {
      self->finalize(*st, r);
      respond(std::move(r));
    };
    once->pattern = st->route ? st->route->pattern : st->log_path;
    http::Respond done = [once](http::Response r) { once->answer(std::move(r)); };
    auto call = std::make_shared<Call>();
    call->request = std::move(req);
    call->params = std::move(st->params);
    call->seat = st->seat;
    call->actor = st->actor;
    if (st->route) call->pattern = st->route->pattern;

    if (st->fallback) {
      post([h = options_.remote_fallback, call, done] { run_and_answer(h, *call, done); });
      return;
    }
    if (st->identity_pending) {
      post([self, st, call, done] {
        const auto& req = call->request;
        const bool remote =
            self->options_.listener == http::Listener::Remote || req.listener == http::Listener::Remote;
        gate::IdentityOutcome outcome;
        try {
          if (auto token = auth::bearer_token(req.headers)) outcome.claims = self->impl_.options.gate.verify_identity(*token);
        } catch (...) {
          fault::caught("gate identity");
          outcome.claims.reset();  // a failed verification counts as no sign-in
        }
        gate::Input in{req.method, st->log_path, raw_query(req), req.headers, remote,
                       st->route ? std::optional<std::string_view>(st->route->pattern) : std::nullopt};
        auto d = gate::decide(self->impl_.options.gate, in, &outcome);
        if (d.answer) {
          done(std::move(*d.answer));  // the gate's answer: outside the inner layers
          return;
        }
        st->seat = std::move(d.seat);
        call->seat = st->seat;
        self->continue_inside(st, call, done, d.run_super_admin_check);
      });
      return;
    }
    if (st->agent_grant) {
      post([self, st, call, done] {
        auto decide = [&]() -> gate::AgentGrantDecision {
          try {
            return self->impl_.options.gate.agent_grants(*st->agent_grant, call->request);
          } catch (...) {
            return api::render(api::internal_error("the grant decision failed: " + fault::caught("gate grant")));
          }
        };
        gate::AgentGrantDecision decision = decide();
        if (auto* refusal = std::get_if<http::Response>(&decision)) {
          done(std::move(*refusal));  // the gate's answer: outside the inner layers
          return;
        }
        // Whatever a grant allows, the owner's own routes (clearing the log,
        // the owner's settings) stay closed to agents.
        if (st->agent_grant->owner_only) {
          done(gate::forbidden("owner only"));
          return;
        }
        const auto& agent = std::get<gate::Agent>(decision);
        st->seat = agent;
        call->seat = st->seat;
        const auto& rewrite = self->impl_.options.gate.agent_grant_answer;
        if (agent.trim_to && rewrite) {
          http::Respond trimmed = [self, agent, done](http::Response r) {
            r.own_body();
            try {
              done(self->impl_.options.gate.agent_grant_answer(agent, std::move(r)));
            } catch (...) {
              done(api::render(api::internal_error("the grant's answer failed: " + fault::caught("gate grant"))));
            }
          };
          self->continue_inside(st, call, trimmed, false);
          return;
        }
        self->continue_inside(st, call, done, false);
      });
      return;
    }
    if (st->forward_desktop) {
      post([self, call, done] { done(self->forward(*call)); });
      return;
    }
    if (st->super_admin_check) {
      post([self, st, call, done] { self->continue_inside(st, call, done, true); });
      return;
    }
    dispatch(st, call, done, false);
  }

 private:
  // On the blocking pool, once a deferred gate step has given the seat: the
  // super-admin check, the inner layers, then the handler.
  void continue_inside(const std::shared_ptr<State>& st, const std::shared_ptr<Call>& call,
                       const http::Respond& done, bool super_admin_check) const {
    if (super_admin_check) {
      std::optional<gate::SuperAdminRefusal> refusal;
      try {
        auto check = impl_.options.gate.super_admin ? impl_.options.gate.super_admin : gate::require_super_admin;
        refusal = check();
      } catch (...) {
        refusal = gate::SuperAdminRefusal{false, fault::caught("gate super-admin")};
      }
      if (refusal) {
        done(gate::super_admin_only(gate::super_admin_reason(*refusal)));
        return;
      }
    }
    if (auto answer = admit_inner(call->request, *st)) {
      done(std::move(*answer));
      return;
    }
    call->actor = st->actor;
    if (st->forward_desktop) {
      done(forward(*call));
      return;
    }
    dispatch(st, call, done, /*on_pool=*/true);
  }

  http::Response forward(const Call& call) const {
    std::optional<http::Response> r;
    try {
      r = impl_.options.forward_desktop(call.request);
    } catch (...) {
      r = api::error_reply(409, "the desktop app did not answer: " + fault::caught("desktop forward"));
    }
    return r ? std::move(*r) : needs_desktop();
  }

  // Every job posted for a request holds its respond: a job that throws is
  // answered 500 by the guard when its respond goes.
  void post(std::function<void()> job) const {
    auto guarded = [job = std::move(job)] {
      try {
        job();
      } catch (...) {
        fault::caught("router");
      }
    };
    if (impl_.options.post_blocking)
      impl_.options.post_blocking(std::move(guarded));
    else
      paths::post_blocking(std::move(guarded));
  }

  static http::Response run_sync(const Handler& h, Call& call) {
    actor::RequestScope scope(&call.actor);
    try {
      return h(call);
    } catch (...) {
      return api::render(
          api::internal_error("the handler of " + call.pattern + " failed: " + fault::caught("handler")));
    }
  }

  // The handler's run and its answer handed on; what the handler left for
  // after its answer runs then, on this thread.
  static void run_and_answer(const Handler& h, Call& call, const http::Respond& done) {
    after_answer::Scope later;
    done(run_sync(h, call));
  }

  void dispatch(const std::shared_ptr<State>& st, const std::shared_ptr<Call>& call, const http::Respond& done,
                bool on_pool) const {
    const Entry* e = st->entry;
    // The route's query record, decoded once before its handler (or its
    // 501) and refused alike on every route.
    if (e && e->query.decode) {
      auto q = e->query.decode(call->request.query);
      if (!q) {
        call->request.body.clear();
        done(query_refusal(q.error().message));
        return;
      }
      call->query = std::move(*q);
    }
    if (e && e->async) {
      actor::RequestScope scope(&call->actor);
      try {
        e->async(call, done);
      } catch (...) {
        done(api::render(
            api::internal_error("the handler of " + call->pattern + " failed: " + fault::caught("handler"))));
      }
      return;
    }
    if (e && e->sync) {
      Handler h = e->sync;
      if (st->route && st->route->layer != routes::Layer::none) {
        if (const auto& layer = impl_.layers[static_cast<std::size_t>(st->route->layer)]) {
          h = [layer, inner = std::move(h)](Call& c) { return layer(c, inner); };
        }
      }
      if (e->admission) {
        // Even on the pool already, a job that waits for its permits gives
        // its thread back and is posted again once it has them.
        auto self = shared_from_this();
        e->admission([self, h = std::move(h), call, done](std::shared_ptr<void> held) {
          self->post([h, call, done, held = std::move(held)] { run_and_answer(h, *call, done); });
        });
      } else if (on_pool) {
        run_and_answer(h, *call, done);
      } else {
        post([h = std::move(h), call, done] { run_and_answer(h, *call, done); });
      }
      return;
    }
    // Not built yet: the body was read (and is dropped) within the limit.
    call->request.body.clear();
    done(api::refusal(501, json::Object{{"error", st->method_name + " " + call->pattern + " is not built yet"},
                                        {"code", "not_implemented"}}));
  }

  // Everything decided before the body is read. An answer ends the request.
  std::optional<http::Response> admit(const http::Request& req, State& st) const {
    const bool remote = options_.listener == http::Listener::Remote || req.listener == http::Listener::Remote;
    st.head = req.method == "HEAD";
    // Which of two Host fields a check reads must not matter.
    if (req.headers.get_all("host").size() > 1) return http::Response::text(400, "more than one Host field");
    if (!remote && !gate::loopback_request(req)) return http::Response::text(403, "this listener answers loopback host names only");

    const std::string_view path = raw_path(req);
    const std::string_view query = raw_query(req);
    st.log_method = req.method;
    st.log_path = std::string(path);
    auto m = impl_.match(path);
    if (m) {
      st.route = m->route;
      for (std::size_t i = 0; i < m->values.size() && i < m->route->param_names.size(); ++i)
        st.params.emplace_back(m->route->param_names[i], http::percent_decode(m->values[i]));
    }

    // The public Ask routes carry only their own request log and CORS.
    if (st.route && st.route->public_table) {
      if (remote) return gate::loopback_only_route();
      st.public_route = true;
      st.logged = true;
      if (req.method == "OPTIONS") return http::Response::empty(200);
      return pick_method(req, st);
    }

    // Remote listener: unmatched paths are its web client's files.
    if (remote && !st.route && options_.remote_fallback) {
      st.fallback = true;
      return std::nullopt;
    }

    if (auto refused = gate::origin_guard(req.method, req.headers)) return refused;

    st.cors = true;
    if (auto origin = req.headers.get("origin"); origin && gate::origin_allowed(*origin, req.headers))
      st.allowed_origin = std::string(*origin);
    if (req.method == "OPTIONS") return http::Response::empty(200);

    gate::Input in{req.method, path, query, req.headers, remote,
                   st.route ? std::optional<std::string_view>(st.route->pattern) : std::nullopt};
    auto d = gate::decide(impl_.options.gate, in);
    if (d.answer) return std::move(d.answer);
    st.seat = std::move(d.seat);

    if (d.run_super_admin_check) {
      // The check blocks: it runs on the pool before the inner layers.
      st.super_admin_check = true;
      return std::nullopt;
    }
    if (d.agent_grant) {
      // The grant decision answers; the inner layers wait for its seat.
      st.agent_grant = std::move(d.agent_grant);
      return std::nullopt;
    }
    if (d.identity_token) {
      // The sign-in token is verified on the blocking pool first.
      st.identity_pending = true;
      return std::nullopt;
    }
    return admit_inner(req, st);
  }

  // The layers inside the gate, up to the handler's method.
  std::optional<http::Response> admit_inner(const http::Request& req, State& st) const {
    const std::string_view path = st.log_path;
    st.logged = impl_.options.request_log && path != "/api/hooks/claude" && path != "/api/logs";

    if (is_desktop_path(path) && impl_.options.mode == ProcessMode::Headless) {
      // The computer's own terminal programs are started by the service
      // itself when no window takes the request.
      const bool own_fallback = path == "/api/terminal/external" || path == "/api/terminal/external/open";
      if (impl_.options.forward_desktop &&
          (!own_fallback || !impl_.options.desktop_present || impl_.options.desktop_present())) {
        st.forward_desktop = true;
        return std::nullopt;
      }
      if (!own_fallback) return needs_desktop();
    }

    if (impl_.options.storage_boot_report && path.starts_with("/api/") && !storage_boot_exempt(path)) {
      if (auto report = impl_.options.storage_boot_report())
        return api::refusal(503, report->is_object() ? report->as_object() : api::error_object(report->is_string() ? report->as_string() : json::write(*report)));
    }

    if (impl_.options.repo_status || impl_.options.failure_hints || impl_.options.service_unavailable) {
      st.inner = true;
      st.head_copy.method = req.method;
      st.head_copy.target = req.target;
      st.head_copy.path = req.path;
      st.head_copy.query = req.query;
      st.head_copy.headers = req.headers;
      st.head_copy.listener = req.listener;
    }

    const actor::AgentSeat* agent = nullptr;
    actor::AgentSeat seat_copy;
    if (st.seat && std::holds_alternative<gate::Agent>(*st.seat)) {
      const auto& a = std::get<gate::Agent>(*st.seat);
      seat_copy = {a.grant_id, a.agent};
      agent = &seat_copy;
    }
    st.actor = actor::from_request(req.headers, agent, router_credential_of(st.seat));

    if (!st.route) return http::Response::empty(404);
    return pick_method(req, st);
  }

  std::optional<http::Response> pick_method(const http::Request& req, State& st) const {
    const Route& r = *st.route;
    if (r.any && r.any->present) {
      st.entry = r.any;
      st.method_name = req.method;
      return check_head(req, *st.entry);
    }
    std::string_view m = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
    int i = method_index(m);
    if (i >= 0 && r.methods[i] && r.methods[i]->present) {
      st.entry = r.methods[i];
      st.method_name = std::string(m);
      return check_head(req, *st.entry);
    }
    auto resp = http::Response::empty(405);
    resp.headers.set("allow", r.allow());
    return resp;
  }

  static std::optional<http::Response> check_head(const http::Request& req, const Entry& e) {
    if (!e.head_check) return std::nullopt;
    try {
      return e.head_check(req);
    } catch (...) {
      return api::render(api::internal_error("the head check failed: " + fault::caught("head check")));
    }
  }

  // The outer layers' work on every answer: the request log, CORS headers,
  // and no body on HEAD.
  void finalize(State& st, http::Response& r) const {
    if (st.inner) {
      st.inner = false;
      // The rewriters change failures only; a failure's body is its own for
      // them to read and change, and a shared body of any other answer
      // stays where it lies.
      if (r.status >= 400) r.own_body();
      try {
        // The repository-status layer sits inside the failure-hint layer.
        if (impl_.options.repo_status) impl_.options.repo_status(st.head_copy, r);
        if (impl_.options.failure_hints) impl_.options.failure_hints(st.head_copy, r);
        if (impl_.options.service_unavailable) impl_.options.service_unavailable(r);
      } catch (...) {
        r = api::render(api::internal_error("an answer layer failed: " + fault::caught("answer layer")));
      }
    }
    if (st.public_route) {
      r.headers.set("access-control-allow-origin", "*");
      if (st.log_method == "OPTIONS") {
        r.headers.set("access-control-allow-methods", "GET,POST,OPTIONS");
        r.headers.set("access-control-allow-headers", "content-type,authorization");
      }
      r.headers.set("vary", std::string(kVary));
    } else if (st.cors) {
      if (st.allowed_origin) r.headers.set("access-control-allow-origin", *st.allowed_origin);
      if (st.log_method == "OPTIONS") {
        r.headers.set("access-control-allow-methods", "*");
        r.headers.set("access-control-allow-headers", std::string(kAllowHeaders));
        r.headers.set("access-control-max-age", "600");
      } else {
        r.headers.set("access-control-expose-headers", "etag");
      }
      r.headers.set("vary", std::string(kVary));
    }
    if (st.logged && impl_.options.request_log) {
      if (!impl_.options.request_log_wants || impl_.options.request_log_wants(r.status)) {
        RequestLogEntry e{st.log_method, st.log_path, r.status, error_sentence(r),
                          st.route ? std::optional<std::string>(st.route->pattern) : std::nullopt,
                          st.seat.has_value()};
        try {
          impl_.options.request_log(e);
        } catch (...) {
          fault::caught("request log");
        }
      }
      st.logged = false;
    }
    if (st.head) {
      if (!r.headers.has("content-length")) r.headers.set("content-length", std::to_string(r.body_bytes().size()));
      r.clear_body();
    }
  }

  std::shared_ptr<const Router> router_;
  const Router::Impl& impl_;
  ServiceOptions options_;
};

}  // namespace

std::shared_ptr<http::Service> make_service(std::shared_ptr<const Router> router, ServiceOptions options) {
  return std::make_shared<Service>(std::move(router), std::move(options));
}

}  // namespace rez::router
