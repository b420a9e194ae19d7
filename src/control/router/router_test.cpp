/*
 * Checks the layered request service in process, with no socket. A test builds a request, serve()
 * shows it to begin, applies the body limit and blocks until finish answers. The fixture holds one
 * router, one service over it and a log that handler threads may write; a test that needs other
 * options calls make again, which replaces both router and service. Handlers are bound through the
 * router after the service exists but before the requests that need them. The RouterBuild tests
 * need no service and look at the table alone.
 */
#include "control/router/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "control/actor/actor.hpp"
#include "control/errors/errors.hpp"
#include "service/after_answer/after_answer.hpp"
#include "base/clock/clock.hpp"
#include "control/router/route_cases.hpp"
#include "control/routes/names.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::router {
namespace {

constexpr const char* kToken_router = "T-machine-token";

// Plays the transport: begin, the body limit, finish.
http::Response serve(http::Service& svc, http::Request req) {
  auto b = svc.begin(req);
  // An answer from begin ends the request: neither the body limit nor finish is reached, which is
  // how refusals made from the head show up here.
  if (b.answer) return *b.answer;
  // A body of exactly body_limit bytes passes. This 413 is made on the spot and carries none of
  // the headers the layers add.
  if (req.body.size() > b.body_limit) return http::Response::text(413, std::string(http::kBodyTooLarge));
  std::promise<http::Response> p;
  auto f = p.get_future();
  // The callback may run on another thread, so the result travels through a promise that f.get()
  // waits on. A second answer would make set_value throw, and no answer at all would hang the
  // test.
  svc.finish(std::move(req), b.state, [&p](http::Response r) { p.set_value(std::move(r)); });
  return f.get();
}

// Builds a request with target, path and query kept apart: "/api/x?a=1" gives path "/api/x" and
// query "a=1". With no '?', find returns npos, the path is the whole target and the query stays
// empty.
struct Req {
  http::Request r;
  Req(std::string method, std::string target) {
    r.method = std::move(method);
    r.target = std::move(target);
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    // A loopback name, so the loopback Host check lets the request in unless a test replaces it
    // through h(), which sets the header instead of adding a second one.
    r.headers.add("Host", "127.0.0.1:7421");
  }
  Req& h(std::string k, std::string v) {
    r.headers.set(std::move(k), std::move(v));
    return *this;
  }
  Req& token() { return h("x-rez-token", kToken_router); }
  Req& body(std::string b) {
    r.body = std::move(b);
    return *this;
  }
  // Copies, so one Req can be served several times, as when the same request goes to two
  // listeners.
  operator http::Request() const { return r; }
};

class RouterTest : public ::testing::Test {
 protected:
  // Each test starts with default options. A later call to make drops this router together with
  // the handlers bound to it, so a test binds its own after its last make.
  void SetUp() override { make({}); }

  void make(Options opt) {
    // Set whatever the caller passed: each job is given to start_thread, so a handler runs away
    // from the test's thread and no runtime is needed. The token below is fixed too, so token()
    // works with every set of options.
    opt.post_blocking = [](std::function<void()> f) { runtime_threads::start_thread("test-job", std::move(f)); };
    opt.gate.machine_token = [] { return std::optional<std::string>(kToken_router); };
    // A test's own sink is kept. The default one takes mu_ because entries can arrive from handler
    // threads, and tests take the same lock to read log_.
    if (!opt.request_log)
      opt.request_log = [this](const RequestLogEntry& e) {
        std::lock_guard lk(mu_);
        log_.push_back(e);
      };
    auto r = Router::build(std::move(opt));
    ASSERT_TRUE(r) << r.error().message;
    router_ = *r;
    ASSERT_TRUE(router_->set_handler("GET", "/api/health", [](Call&) {
      return http::Response::json_text(200, R"({"ok":true})");
    }));
    // The service shares router_, so a handler bound to router_ after this line is still found by
    // the requests that follow.
    svc_ = make_service(router_);
  }

  http::Response go(const Req& r) { return serve(*svc_, r); }

  std::shared_ptr<Router> router_;
  std::shared_ptr<http::Service> svc_;
  // Guards log_.
  std::mutex mu_;
  std::vector<RequestLogEntry> log_;
};

// The gate, the origin guard, CORS, the machine token's forms, the body
// limits, loopback host names and the answers of routes not built yet, as
// data: each case a request and the answer it must get.
TEST_F(RouterTest, AnswersOfTheSharedLayers) {
  route_cases::check(*svc_, route_cases::load("src/control/router/router_cases.json"), kToken_router);
  // Any-method routes never answer 405.
  EXPECT_EQ(go(Req("PATCH", "/api/" REZ_RETIRED_TERMINAL "/x/y").token()).status, 501u);
}

// Turns each listed pattern into a concrete path and asks for the pattern back:
// "/api/projects/:id" becomes "/api/projects/zq1". A route hidden behind another one would come
// back under the wrong pattern.
TEST_F(RouterTest, EveryListedRouteMatchesItself) {
  for (const auto& row : routes::all()) {
    std::string concrete;
    for (std::size_t i = 0; i < row.path.size();) {
      char c = row.path[i];
      // A colon or star opens a parameter only straight after a slash; anywhere else it is copied
      // as text. Reading path[i - 1] relies on no pattern starting with either character.
      if ((c == ':' || c == '*') && row.path[i - 1] == '/') {
        auto end = row.path.find('/', i);
        // The catch-all gets two segments, to show that it takes slashes as well. i then lands on
        // the next slash, which the other branch copies, or on the end of the pattern.
        concrete += c == ':' ? "zq1" : "a/b";
        i = end == std::string_view::npos ? row.path.size() : end;
      } else {
        concrete += c;
        ++i;
      }
    }
    EXPECT_EQ(router_->match_pattern(concrete), std::string(row.path)) << concrete;
  }
  // The path is split before it is decoded, and parameters come in path order: "x/y%2Fz" falls to
  // the catch-all whole and is handed over as "x/y/z".
  Params p;
  EXPECT_EQ(router_->match_pattern("/api/dodezidov/banks/b1/x/y%2Fz", &p), "/api/dodezidov/banks/:bank/*rest");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], (std::pair<std::string, std::string>{"bank", "b1"}));
  EXPECT_EQ(p[1], (std::pair<std::string, std::string>{"rest", "x/y/z"}));
  EXPECT_EQ(router_->match_pattern("/api/terminals/events"), "/api/terminals/events");
  // A fixed segment wins over the parameter of "/api/projects/:id", which would also fit this
  // path.
  EXPECT_EQ(router_->match_pattern("/api/projects/import-zip"), "/api/projects/import-zip");
  EXPECT_EQ(router_->match_pattern("/api/projects-folder"), "/api/projects-folder");
}

TEST_F(RouterTest, SignedUrls) {
  // Milliseconds, while exp is in seconds: the test starts 100 s before the link expires.
  clock::ManualClock clk(1'700'000'000'000);
  const std::int64_t exp = 1'700'000'100;
  const std::string path = "/api/projects/p1/export";
  std::string url = path + "?exp=" + std::to_string(exp) + "&sig=" + gate::url_signature(kToken_router, path, exp);
  // The URL carries the only credential. 501 marks a request that got through the layers to a
  // route with no handler, so here it means the signature was accepted.
  EXPECT_EQ(go(Req("GET", url)).status, 501u);
  clk.set((exp + 5) * 1000);
  EXPECT_EQ(go(Req("GET", url)).status, 501u);
  // The leeway includes the fifth second: 1,700,000,105 s was accepted above, 1,700,000,106 s is
  // refused.
  clk.set((exp + 6) * 1000);
  EXPECT_EQ(go(Req("GET", url)).status, 401u);

}

TEST_F(RouterTest, HandlersSeeTheActorAndFailuresBecome500) {
  ASSERT_TRUE(router_->set_handler("GET", "/api/projects/:id", [](Call& c) {
    // The actor is not passed in but read from what the router installed for the handler's run, so
    // code deeper down can ask for it the same way.
    auto a = actor::current();
    std::string run = a.run ? a.run->run : "-";
    return http::Response::text(200, a.name + " " + run + " " + std::to_string(a.doc_format) + " " +
                                         std::string(c.param("id").value_or("?")));
  }));
  auto r = go(Req("GET", "/api/projects/p%2D1").token().h("x-rez-client", "mcp").h("x-rez-run", "run7").h(
      "x-rez-doc-format", "md"));
  // Name, run and format come from the three x-rez headers, with "md" read as 1, and the id shows
  // that "%2D" was decoded to "-".
  EXPECT_EQ(r.body, "mcp run7 1 p-1");
  ASSERT_TRUE(router_->set_handler("POST", "/api/projects", [](Call&) -> http::Response {
    // Thrown on the job's own thread. The router has to catch it there, or the process would end;
    // it becomes a 500 that carries the message.
    throw std::runtime_error("disk on fire");
  }));
  r = go(Req("POST", "/api/projects").token());
  EXPECT_EQ(r.status, 500u);
  EXPECT_NE(r.body.find("disk on fire"), std::string::npos);
  // Binding cannot add to the table. The path exists here but has no PUT entry, and on the next
  // line the path itself is unknown; both give an error.
  EXPECT_FALSE(router_->set_handler("PUT", "/api/projects", [](Call&) { return http::Response::empty(200); }));
  EXPECT_FALSE(router_->set_handler("GET", "/api/nothing", [](Call&) { return http::Response::empty(200); }));
}

// What a handler leaves for after its answer runs on the handler's thread
// once the answer is handed on, in the order it was left.
TEST_F(RouterTest, WorkAHandlerLeavesForAfterItsAnswerRunsOnceTheAnswerIsHandedOn) {
  std::mutex mu;
  // The test, the callback and the deferred work share these locals by reference from two threads,
  // hence the mutex, and hence the wait for the last piece of work before the test returns.
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lk(mu);
    order.push_back(std::move(what));
  };
  std::promise<void> after;
  ASSERT_TRUE(router_->set_handler("POST", "/api/projects", [&](Call&) {
    after_answer::defer([&] { note("first left"); });
    after_answer::defer([&] {
      note("second left");
      after.set_value();
    });
    note("handler");
    return http::Response::text(200, "answered");
  }));
  http::Request req = Req("POST", "/api/projects").token();
  // begin and finish are called directly, since serve() would leave no place to note the moment
  // the answer is handed on.
  auto b = svc_->begin(req);
  ASSERT_FALSE(b.answer);
  std::promise<http::Response> p;
  svc_->finish(req, b.state, [&](http::Response r) {
    // Noted before set_value, so the entry is in place by the time the test's thread wakes.
    note("answer handed on");
    p.set_value(std::move(r));
  });
  EXPECT_EQ(p.get_future().get().body, "answered");
  // Having the answer is not enough: the deferred work runs after it, so reading order now could
  // miss the last two entries.
  after.get_future().wait();
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"handler", "answer handed on", "first left", "second left"}));
}

TEST_F(RouterTest, AsyncHandlersAnswerLaterWithoutAThread) {
  std::mutex mu;
  std::vector<http::Respond> waiting;
  ASSERT_TRUE(router_->set_async_handler("POST", "/api/terminals/:id/wait",
                                         [&](std::shared_ptr<Call> c, http::Respond respond) {
                                           std::lock_guard lk(mu);
                                           // The handler returns with no answer made; the stored
                                           // callback is all that keeps the request open.
                                           waiting.push_back(std::move(respond));
                                         }));
  http::Request req = Req("POST", "/api/terminals/t1/wait").token();
  auto b = svc_->begin(req);
  ASSERT_FALSE(b.answer);
  std::promise<http::Response> p;
  svc_->finish(req, b.state, [&](http::Response r) { p.set_value(std::move(r)); });
  {
    std::lock_guard lk(mu);
    // Checked straight after finish with no wait, so it relies on an async handler having run by
    // the time finish returns, unlike a synchronous one, which is posted.
    ASSERT_EQ(waiting.size(), 1u);  // parked, no answer yet
  }
  // Answers from a thread the router has never seen. The join makes sure the call is over before
  // the locals go away.
  std::thread([&] { waiting[0](http::Response::text(200, "woke")); }).join();
  auto r = p.get_future().get();
  EXPECT_EQ(r.body, "woke");
  // A late answer still passes outward through the layers, which add this CORS header.
  EXPECT_EQ(r.headers.get("access-control-expose-headers"), "etag");
}

TEST_F(RouterTest, PublicAskRoutesRunOutsideTheSharedLayers) {
  // No credential and a foreign origin: on an ordinary route a POST like this is refused, but here
  // it reaches the unbuilt handler and gets its 501.
  auto r = go(Req("POST", "/api/public/ask/s1").h("Origin", "http://evil.example"));
  EXPECT_EQ(r.status, 501u);
  EXPECT_EQ(r.headers.get("access-control-allow-origin"), "*");
  auto pre = go(Req("OPTIONS", "/api/public/ask/s1").h("Origin", "http://evil.example"));
  EXPECT_EQ(pre.status, 200u);
  EXPECT_EQ(pre.headers.get("access-control-allow-methods"), "GET,POST,OPTIONS");
  EXPECT_EQ(pre.headers.get("access-control-allow-headers"), "content-type,authorization");
  // The shared CORS layer sends a max-age with its preflight answers, so its absence shows that
  // these routes answer their own.
  EXPECT_FALSE(pre.headers.has("access-control-max-age"));
}

TEST_F(RouterTest, DesktopStorageAndSpecialGatePaths) {
  // The default mode is Headless and no forward_desktop is set, so there is no window to hand the
  // request to and the answer is 409.
  auto d = go(Req("GET", "/api/browser/views").token());
  EXPECT_EQ(d.status, 409u);
  EXPECT_TRUE(d.body.starts_with(R"({"error":"needs_desktop","hint":"this needs the Rez desktop window)")) << d.body;
  // The remote WebSocket passes the gate without a credential only as an upgrade.
  EXPECT_EQ(go(Req("GET", "/api/remote/ws").h("Upgrade", "websocket")).status, 501u);
  EXPECT_EQ(go(Req("GET", "/api/remote/ws")).status, 401u);
  // The super-admin route runs the check, which fails while nobody is signed in.
  auto sa = go(Req("GET", "/api/builder/admin/templates").token());
  // 403 and not 401: the machine token got past the credential check, and the super-admin check
  // then refused it.
  EXPECT_EQ(sa.status, 403u);
  EXPECT_TRUE(sa.body.ends_with(R"(","code":"super_admin_only"})")) << sa.body;

  Options blocked;
  blocked.storage_boot_report = [] {
    return std::optional<json::Value>(json::Object{{"error", "storage blocked"}, {"storage", "pg"}, {"options", json::Array{}}});
  };
  make(std::move(blocked));
  auto s = go(Req("GET", "/api/projects").token());
  EXPECT_EQ(s.status, 503u);
  // The boot report is the body as it stands, with its members in the order they were given.
  EXPECT_EQ(s.body, R"({"error":"storage blocked","storage":"pg","options":[]})");
  // Health and the database jobs are exempt from the storage guard: the first still runs its
  // handler and the second reaches its 501, where "/api/projects" gets 503.
  EXPECT_EQ(go(Req("GET", "/api/health")).status, 200u);
  EXPECT_EQ(go(Req("GET", "/api/db/jobs").token()).status, 501u);
  // The gate still answers first, its super-admin check included.
  EXPECT_EQ(go(Req("GET", "/api/projects")).status, 401u);
  EXPECT_EQ(go(Req("GET", "/api/builder/admin/x").token()).status, 403u);
}

TEST_F(RouterTest, RequestLog) {
  go(Req("GET", "/api/projects"));                   // refused by the gate: outside the log
  go(Req("GET", "/api/projects/p1/prd").token());    // 501
  go(Req("GET", "/api/logs").token());               // never logged
  go(Req("GET", "/api/nope").token());               // 404
  go(Req("POST", "/api/automations/a1/hook"));       // open to anyone: 501, no credential
  std::lock_guard lk(mu_);
  // Five requests leave three entries: the gate's refusal and the request for the log itself make
  // none. Reading straight after go() relies on an entry being made before its answer is handed
  // on.
  ASSERT_EQ(log_.size(), 3u);
  EXPECT_EQ(log_[0].path, "/api/projects/p1/prd");
  EXPECT_EQ(log_[0].status, 501u);
  // The sentence is taken from the "error" member of the JSON answer and names the pattern, while
  // path keeps what the caller asked for.
  EXPECT_EQ(log_[0].error, "GET /api/projects/:id/prd is not built yet");
  EXPECT_EQ(log_[0].pattern, "/api/projects/:id/prd");
  EXPECT_TRUE(log_[0].verified);
  EXPECT_EQ(log_[1].status, 404u);
  // An unknown path is answered with an empty body and matches no route, so both optional fields
  // stay unset.
  EXPECT_FALSE(log_[1].error);
  EXPECT_FALSE(log_[1].pattern);
  EXPECT_EQ(log_[2].path, "/api/automations/a1/hook");
  EXPECT_EQ(log_[2].pattern, "/api/automations/:id/hook");
  EXPECT_FALSE(log_[2].verified) << "the log's sink tells callers without a credential apart";
}

// A route's head check answers from the head alone, before the transport
// reads a byte of the body; a head it lets through reads on as usual.
TEST_F(RouterTest, HeadChecksAnswerBeforeTheBody) {
  ASSERT_TRUE(router_->set_head_check("POST", "/api/automations/:id/hook", [](const http::Request& head) {
    // None lets the head through; a response refuses it. get returns an optional, so a missing
    // header compares unequal to "right" and is refused like a wrong key.
    if (head.headers.get("x-hook-key") == std::optional<std::string_view>("right")) return std::optional<http::Response>();
    return std::optional<http::Response>(http::Response::text(401, "no key"));
  }));
  // The route is looked up first, so an unknown one is an error even with an empty check.
  EXPECT_FALSE(router_->set_head_check("POST", "/api/no/such/route", {}));
  struct Case {
    std::optional<std::string> key;
    std::optional<unsigned> answer;  // none: the body is read
  } cases[] = {{std::nullopt, 401u}, {"wrong", 401u}, {"right", std::nullopt}};
  for (const auto& c : cases) {
    Req r("POST", "/api/automations/a1/hook");
    // Announces 2,000,000 bytes that are not sent. begin alone is called, so the outcome can
    // depend on nothing but the head.
    r.h("content-length", "2000000");
    if (c.key) r.h("x-hook-key", *c.key);
    auto b = svc_->begin(r.r);
    // Stops the test on a mismatch, so that the status below is not read from an empty optional.
    ASSERT_EQ(b.answer.has_value(), c.answer.has_value()) << c.key.value_or("(none)");
    if (c.answer) EXPECT_EQ(b.answer->status, *c.answer);
  }
}

TEST_F(RouterTest, RouteLayersAndAnswerRewriters) {
  Options opt;
  std::vector<std::string> seen;
  opt.repo_status = [&](const http::Request& h, http::Response& r) {
    seen.push_back("repo " + std::to_string(r.status));
    // Swaps the whole answer, so whatever runs after this rewriter sees 409 in place of the
    // handler's 400.
    if (r.status == 400) r = api::refusal(409, json::Object{{"error", "mid-rebase"}, {"repo", "p1"}});
  };
  opt.failure_hints = [&](const http::Request&, http::Response& r) { seen.push_back("hints " + std::to_string(r.status)); };
  make(std::move(opt));
  router_->set_route_layer(routes::Layer::artifacts_layer, [](Call& c, const Handler& next) {
    // The layer decides whether the handler runs at all; here it calls on and then marks the
    // answer.
    auto r = next(c);
    r.headers.set("x-layer", "artifacts");
    return r;
  });
  auto bad = [](Call&) { return api::render(api::bad_request("no")); };
  ASSERT_TRUE(router_->set_handler("GET", "/api/projects/:id/artifacts/list",
                                   [](Call&) { return http::Response::text(200, "ok"); }));
  ASSERT_TRUE(router_->set_handler("GET", "/api/artifacts/settings", bad));
  auto a = go(Req("GET", "/api/projects/p1/artifacts/list").token());
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.headers.get("x-layer"), "artifacts");
  auto b = go(Req("GET", "/api/artifacts/settings").token());
  EXPECT_EQ(b.status, 409u);
  EXPECT_FALSE(b.headers.has("x-layer"));
  // The gate's refusal never reaches the inner layers; a 404 does.
  go(Req("GET", "/api/projects"));
  go(Req("GET", "/api/none").token());
  // Repository status runs before the hints. The second pair shows the change between them, 400 in
  // and 409 out. The request without a token adds nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"repo 200", "hints 200", "repo 400", "hints 409", "repo 404", "hints 404"}));
}

// A body shared with text that lasts stays shared through the layers on
// a success, and a HEAD answer names its length and carries none; a
// failure comes to the rewriters, and to the request log, as a body of its
// own.
TEST_F(RouterTest, ASharedBodyStaysSharedUnlessItIsAFailure) {
  Options opt;
  std::vector<std::string> seen;
  opt.failure_hints = [&](const http::Request&, http::Response& r) {
    // A shared body leaves r.body empty, so a success is noted as "200 [] shared", while a failure
    // shows its text between the brackets.
    seen.push_back(std::to_string(r.status) + " [" + r.body + "]" + (r.shared_body ? " shared" : ""));
  };
  make(std::move(opt));
  // Static because json_lasting shares the text instead of copying it: the strings must outlive
  // each response that points at them.
  static const std::string kDoc = R"({"doc":1})", kBroke = R"({"error":"it broke"})";
  ASSERT_TRUE(router_->set_handler("GET", "/api/schema", [](Call&) { return http::Response::json_lasting(200, kDoc); }));
  ASSERT_TRUE(router_->set_handler("GET", "/api/artifacts/settings",
                                   [](Call&) { return http::Response::json_lasting(500, kBroke); }));
  auto a = go(Req("GET", "/api/schema").token());
  EXPECT_EQ(a.status, 200u);
  // Compares addresses, not contents: an equal copy would fail here.
  EXPECT_EQ(a.shared_body.get(), &kDoc) << "the text was copied";
  EXPECT_EQ(a.body_bytes(), kDoc);
  EXPECT_EQ(a.headers.get("content-type"), "application/json");
  auto h = go(Req("HEAD", "/api/schema").token());
  // HEAD is served by the GET handler. The nine characters of {"doc":1} are counted, then the body
  // is dropped.
  EXPECT_EQ(h.headers.get("content-length"), "9");
  EXPECT_FALSE(h.shared_body);
  EXPECT_EQ(h.body_bytes(), "");
  auto f = go(Req("GET", "/api/artifacts/settings").token());
  EXPECT_EQ(f.status, 500u);
  EXPECT_FALSE(f.shared_body);
  EXPECT_EQ(f.body, kBroke);
  // The second entry is the HEAD request: the rewriters still saw the shared body, so it is taken
  // off further out.
  EXPECT_EQ(seen, (std::vector<std::string>{"200 [] shared", "200 [] shared", "500 [" + kBroke + "]"}));
  std::lock_guard lk(mu_);
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back().status, 500u);
  EXPECT_EQ(log_.back().error, "it broke");
}

TEST_F(RouterTest, DesktopForwarding) {
  struct Case {
    ProcessMode mode;
    bool window;  // a live window is registered
    unsigned status;
    std::string body_start;
  } cases[] = {
      {ProcessMode::Headless, true, 200, "window got POST /api/browser/eval x"},
      {ProcessMode::Headless, false, 409, R"({"error":"needs_desktop")"},
      {ProcessMode::Desktop, false, 501, R"({"error":"POST /api/browser/eval is not built yet")"},
  };
  // Headless with a window forwards, and without one answers 409. In Desktop mode the process is
  // the window's own, so the request goes on to its route, which is unbuilt and gives 501.
  for (const auto& c : cases) {
    Options opt;
    opt.mode = c.mode;
    // Copied and captured by value, because the router keeps the function beyond this statement.
    bool window = c.window;
    opt.forward_desktop = [window](const http::Request& r) -> std::optional<http::Response> {
      // None says that no window took the request; the router turns it into the needs_desktop
      // answer.
      if (!window) return std::nullopt;
      return http::Response::text(200, "window got " + r.method + " " + r.path + " " + r.body);
    };
    make(std::move(opt));
    auto r = go(Req("POST", "/api/browser/eval").token().body("x"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << r.body;
    // Opening files and editors is the service's own: never forwarded.
    for (const char* own : {"/api/open", "/api/editor/open"}) {
      auto o = go(Req("POST", own).token().body("x"));
      EXPECT_EQ(o.status, 501u) << own;
      EXPECT_EQ(o.body.find("window got"), std::string::npos) << own;
    }
  }
}

TEST_F(RouterTest, AgentGrantDecisionAnswersForAgentTokens) {
  // Without a grant decision every agent-grant token is refused.
  EXPECT_EQ(go(Req("GET", "/api/projects/p1").h("x-rez-token", "rzag_x")).status, 401u);

  Options opt;
  std::vector<std::string> asked;
  opt.gate.agent_grants = [&](const gate::AgentGrantRequest& g, const http::Request&) -> gate::AgentGrantDecision {
    // Keeps what the gate passes to each decision, to be compared at the end of the test.
    asked.push_back(g.token + " " + g.route + (g.owner_only ? " owner-only" : ""));
    if (g.token == "rzag_good") return gate::Agent{"grant-1", "rex"};
    // A decision is either a seat or a finished answer; this one goes to the caller with its own
    // status.
    return api::refusal(403, json::Object{{"error", "not in this grant"}});
  };
  make(std::move(opt));
  ASSERT_TRUE(router_->set_handler("GET", "/api/projects/:id", [](Call& c) {
    return http::Response::text(200, actor::current_name() + " " + std::string(c.param("id").value_or("")));
  }));
  auto ok = go(Req("GET", "/api/projects/p1").h("authorization", "Bearer rzag_good").h("x-rez-client", "ui"));
  EXPECT_EQ(ok.status, 200u);
  // The name comes from the grant. The x-rez-client header said "ui" and is ignored, so an agent
  // cannot pass under another name.
  EXPECT_EQ(ok.body, "agent:rex p1");
  auto no = go(Req("PUT", "/api/editor").h("x-rez-token", "rzag_bad"));
  EXPECT_EQ(no.status, 403u);
  // With a seat, the inner layers run: an unknown path is 404.
  EXPECT_EQ(go(Req("GET", "/api/none").h("x-rez-token", "rzag_good")).status, 404u);
  // The route is the pattern when one matches and the bare path when none does. The token may come
  // in either header, and the first request is missing because it went to the earlier router.
  EXPECT_EQ(asked, (std::vector<std::string>{"rzag_good /api/projects/:id", "rzag_bad /api/editor owner-only",
                                             "rzag_good /api/none"}));
}

TEST_F(RouterTest, RemoteListener) {
  ServiceOptions so;
  so.listener = http::Listener::Remote;
  so.remote_fallback = [](Call& c) { return http::Response::text(200, "client file " + c.request.target); };
  // A second service over the same router: routes and handlers are shared, and only the listener's
  // rules differ.
  auto remote = make_service(router_, std::move(so));
  // Its own Host rules: no loopback check here.
  auto files = serve(*remote, Req("GET", "/index.html").h("Host", "box.example:7422"));
  // The fallback answers because no route matches the path; it needs no credential.
  EXPECT_EQ(files.body, "client file /index.html");
  EXPECT_FALSE(files.headers.has("vary"));  // outside every layer
  // This path does match a route, so it goes to the gate and not to the fallback.
  EXPECT_EQ(serve(*remote, Req("GET", "/api/projects").h("Host", "box.example:7422")).status, 401u);
  // The machine token does not open the serve listener.
  EXPECT_EQ(serve(*remote, Req("GET", "/api/projects").h("Host", "box.example:7422").token()).status, 401u);
}

TEST_F(RouterTest, SignInTokensAreVerifiedOnThePool) {
  struct Owner : gate::RemoteAccess {
    // The gate compares this subject with the one in the verified claims; a match makes the caller
    // the owner.
    std::optional<std::string> owner_subject() override { return std::string("owner-sub"); }
  };
  Options opt;
  opt.gate.remote = std::make_shared<Owner>();
  opt.gate.verify_identity = [](std::string_view t) -> std::optional<gate::IdentityClaims> {
    if (t == "jwt-owner") return gate::IdentityClaims{"owner-sub", "super-admin", std::nullopt, 0};
    if (t == "jwt-other") return gate::IdentityClaims{"u2", "member", std::nullopt, 0};
    // None means the token was not verified, which the "jwt-bad" case sees as 401.
    return std::nullopt;
  };
  make(std::move(opt));
  ASSERT_TRUE(router_->set_handler("GET", "/api/projects", [](Call& c) {
    // Reports the seat as text: "owner" for the owner, the subject for another signed-in caller.
    std::string who = !c.seat ? "none"
                      : std::holds_alternative<gate::Owner>(*c.seat)
                          ? "owner"
                          : std::holds_alternative<gate::SignedIn>(*c.seat) ? std::get<gate::SignedIn>(*c.seat).subject
                                                                             : "other";
    return http::Response::text(200, who);
  }));
  ServiceOptions so;
  so.listener = http::Listener::Remote;
  auto remote = make_service(router_, std::move(so));
  struct Case {
    bool via_remote;
    const char* target;
    const char* token;
    unsigned status;
    std::string body;
  } cases[] = {
      {false, "/api/projects", "jwt-owner", 200, "owner"},
      {false, "/api/projects", "jwt-other", 200, "u2"},
      {true, "/api/projects", "jwt-owner", 200, "owner"},
      {true, "/api/projects", "jwt-other", 403, R"({"error":"not this workbench's owner"})"},
      {false, "/api/projects", "jwt-bad", 401, R"({"error":"authentication required"})"},
      {false, "/api/builder/admin/x", "jwt-other", 403,
       R"({"error":"Only a super-admin can manage templates and Ruz Irazuzaru. You are signed in as 'member'; sign in with a super-admin account.","code":"super_admin_only"})"},
      {false, "/api/builder/admin/x", "jwt-owner", 501, ""},
  };
  for (const auto& c : cases) {
    Req r("GET", c.target);
    r.h("authorization", std::string("Bearer ") + c.token);
    // The listener decides for a signed-in caller who is not the owner: "jwt-other" gets 200 as
    // "u2" on the loopback one and 403 on the remote one.
    auto a = c.via_remote ? serve(*remote, r) : go(r);
    EXPECT_EQ(a.status, c.status) << c.token << " " << c.target;
    // An empty expected body means that it is not compared.
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
  }
}

TEST(RouterBuild, ConflictsNameThePath) {
  using routes::Layer;
  using routes::Row;
  const Row twice[] = {{"m", "/api/x/:id", routes::M_GET, 0, Layer::none},
                       {"m", "/api/x/:id", routes::M_GET | routes::M_POST, 0, Layer::none}};
  // Both rows claim GET for the same path, so the build fails even though POST appears once.
  auto r = Router::build({}, twice);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("/api/x/:id"), std::string::npos);
  const Row combine[] = {{"m", "/api/x/:id", routes::M_GET, 0, Layer::none},
                         {"m", "/api/x/:id", routes::M_POST, 0, Layer::none}};
  // Rows for one path may be split as long as their methods differ; they end up on the same route.
  EXPECT_TRUE(Router::build({}, combine));
  const Row shapes[] = {{"m", "/api/x/:id", routes::M_GET, 0, Layer::none},
                        {"m", "/api/x/:other", routes::M_POST, 0, Layer::none}};
  // The methods differ, but one position cannot carry two parameter names, ":id" and ":other". The
  // same holds for the two catch-alls below.
  EXPECT_FALSE(Router::build({}, shapes));
  const Row stars[] = {{"m", "/api/x/*a", routes::M_GET, 0, Layer::none},
                       {"m", "/api/x/*b", routes::M_POST, 0, Layer::none}};
  EXPECT_FALSE(Router::build({}, stars));
}

// A binding's place is noted without its text; the listing makes the text
// once, and a place given as text later stands instead.
TEST(RouterBuild, APlaceNotedByItsSourceLineIsListedAsText) {
  using routes::Layer;
  using routes::Row;
  const Row rows[] = {{"m", "/api/x/:id", routes::M_GET | routes::M_POST, 0, Layer::none}};
  auto r = Router::build({}, rows);
  ASSERT_TRUE(r);
  // Static, so the lambda needs no capture and can turn into the plain function pointer that
  // PlaceText is.
  static int made = 0;
  PlaceText text = [](std::source_location at) {
    ++made;
    return "here:" + std::to_string(at.line());
  };
  Entry* get = (*r)->entry("GET", "/api/x/:id");
  ASSERT_TRUE(get);
  EXPECT_EQ(Router::owner_of(*get), "m");
  // A known path without that method and an unknown path both give a null entry.
  EXPECT_FALSE((*r)->entry("PUT", "/api/x/:id"));
  EXPECT_FALSE((*r)->entry("GET", "/api/y"));
  const auto at = std::source_location::current();
  Router::set_place(*get, at, text);
  Router::set_place(*(*r)->entry("POST", "/api/x/:id"), at, text);
  ASSERT_TRUE((*r)->set_place("POST", "/api/x/:id", "src/m/routes.cpp:9"));
  // Three places are set and no text has been made yet: the source location is only stored.
  EXPECT_EQ(made, 0);
  for (int i = 0; i < 2; ++i) {
    std::map<std::string_view, std::string_view> where;
    // The views are read after the listing's vector is gone, so the text they point at has to be
    // kept by the router.
    for (const auto& e : (*r)->entries()) where[e.method] = e.where;
    EXPECT_EQ(where["GET"], "here:" + std::to_string(at.line()));
    EXPECT_EQ(where["POST"], "src/m/routes.cpp:9");
  }
  // Two listings made one text: GET's was kept after the first, and POST's was not needed because
  // the later string replaced its source line.
  EXPECT_EQ(made, 1);
}

TEST_F(RouterTest, AgentsReadAndWriteTheLogButNeverClearIt) {
  Options opt;
  // A grant decision that lets its agent do anything it is asked.
  opt.gate.agent_grants = [](const gate::AgentGrantRequest&, const http::Request&) -> gate::AgentGrantDecision {
    // Grants whatever is asked, so a refusal below can only come from a rule outside the grant.
    return gate::Agent{"grant-all", "rex"};
  };
  make(std::move(opt));
  for (const char* m : {"GET", "POST", "DELETE"})
    ASSERT_TRUE(router_->set_handler(m, "/api/logs", [](Call& c) {
      return http::Response::text(200, c.request.method + " by " + actor::current_name());
    }));
  struct Case {
    const char* method;
    bool agent;
    unsigned status;
    const char* body;
  } cases[] = {
      {"GET", true, 200, "GET by agent:rex"},
      {"POST", true, 200, "POST by agent:rex"},
      {"DELETE", true, 403, R"({"error":"owner only"})"},
      {"DELETE", false, 200, "DELETE by ui"},
  };
  // The same DELETE gives 403 to the agent and 200 to the machine token, while GET and POST are
  // open to the agent as well.
  for (const auto& c : cases) {
    Req r(c.method, "/api/logs");
    if (c.agent)
      r.h("x-rez-token", "rzag_any");
    else
      r.token().h("x-rez-client", "ui");
    auto got = go(r);
    EXPECT_EQ(got.status, c.status) << c.method << (c.agent ? " by an agent" : "");
    EXPECT_EQ(got.body, c.body);
  }
}

TEST_F(RouterTest, TheInteractivePaneActionsAndFileReadsAreTheOwnersOnly) {
  // A grant decision that would let its agent do anything, and remote
  // access that takes any remote token: the owner-only routes still refuse
  // both before their handler runs.
  struct AnyRemote : gate::RemoteAccess {
    // Takes whatever token it is shown, so a bad token cannot be the reason for the refusals
    // below.
    std::optional<std::string> verify_token(std::string_view) override { return std::string("g-remote"); }
  };
  Options opt;
  opt.gate.agent_grants = [](const gate::AgentGrantRequest&, const http::Request&) -> gate::AgentGrantDecision {
    return gate::Agent{"grant-all", "rex"};
  };
  opt.gate.remote = std::make_shared<AnyRemote>();
  make(std::move(opt));
  // Atomic because the handlers run on threads of their own.
  std::atomic<int> ran{0};
  const char* owner_only[] = {"/api/tab-ui/:tab/open", "/api/tab-ui/:tab/width", "/api/terminals/:id/read-file",
                              "/api/terminals/:id/read-blob"};
  for (const char* p : owner_only)
    ASSERT_TRUE(router_->set_handler("POST", p, [&](Call&) {
      ++ran;
      return http::Response::text(200, "ran");
    }));
  for (std::string target : {"/api/tab-ui/t1/open?project=p1", "/api/tab-ui/t1/width?project=p1",
                             "/api/terminals/_/read-file", "/api/terminals/_/read-blob"}) {
    Req agent("POST", target);
    // The prefix decides which check a token goes to, so it is taken from the route table's
    // constants and the rest can be anything.
    agent.h("x-rez-token", std::string(routes::kAgentGrantPrefix) + "any");
    EXPECT_EQ(go(agent).status, 403u) << target;
    Req remote("POST", target);
    remote.h("x-rez-token", std::string(routes::kRemoteAccessPrefix) + "any");
    auto got = go(remote);
    EXPECT_EQ(got.status, 403u) << target;
    EXPECT_EQ(got.body, R"({"error":"owner only"})");
    Req owner("POST", target);
    owner.token();
    EXPECT_EQ(go(owner).status, 200u) << target;
  }
  // Twelve requests, four runs: one per target for the owner. A handler that ran before its caller
  // was refused would push the count higher.
  EXPECT_EQ(ran.load(), 4);
}

}  // namespace
}  // namespace rez::router
