/*
 * Exercises the adapter that turns ordinary C++ functions into HTTP handlers, using a small demo
 * module as its subject. The handlers cover the shapes in use here: plain values, results that
 * carry failures, ready-made responses and coroutines. demo_router binds them against the table
 * kRows, and the Adapter fixture builds a router, binds the modules and wraps the result in a
 * service that the tests call. Handlers and tests meet through process-wide state (g_waits,
 * g_hold, the two line numbers and the project lookup), so a test must use fresh keys or reset
 * what it touches.
 */
#include "control/api/adapter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "base/clock/clock.hpp"
#include "base/json/record.hpp"
#include "service/runtime/permits.hpp"
#include "base/testing/time_scale.hpp"
#include "control/router/route_cases.hpp"
#include "control/state/state.hpp"
#include "service/actor_slots/actor_slots.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::api {
namespace {

constexpr const char* kToken = "adapter-test-token";

struct Echo {
  // Has no default in the record, whereas a body without times gets 1; that default is written
  // both in the member initializer and in the record, and the two must agree.
  std::string name;
  std::uint32_t times = 1;
  static const json::Record<Echo>& json_record() {
    static const auto r = json::record<Echo>("Echo", json::field("name", &Echo::name),
                                             json::field("times", &Echo::times).defaults_to(1u));
    return r;
  }
};

struct Said {
  std::string said;
  // Stays empty for echo, and skip_if_empty then drops it from the JSON; say_in fills it with the
  // project's id.
  std::string project;
  static const json::Record<Said>& json_record() {
    // A function-local static is built once, on first use, and C++ makes that first use
    // thread-safe, so concurrent requests share one record.
    static const auto r = json::record<Said>("Said", json::field("said", &Said::said),
                                             json::field("project", &Said::project).skip_if_empty());
    return r;
  }
};

struct WaitFor {
  std::string key;
  std::uint32_t ms = 0;
  static const json::Record<WaitFor>& json_record() {
    static const auto r =
        json::record<WaitFor>("WaitFor", json::field("key", &WaitFor::key), json::field("ms", &WaitFor::ms));
    return r;
  }
};

// Read from the query string rather than from a JSON body. An absent n stays nullopt, which find
// reports as null instead of 0.
struct FindQuery {
  std::string q;
  std::optional<std::uint8_t> n;
  json::Flag all;
  static constexpr bool kQuery = true;
  static const json::Record<FindQuery>& json_record() {
    static const auto r = json::record<FindQuery>("FindQuery", json::field("q", &FindQuery::q),
                                                  json::field("n", &FindQuery::n),
                                                  json::field("all", &FindQuery::all).defaulted());
    return r;
  }
};

}  // namespace
}  // namespace rez::api

// Stands at global scope and names the type by its full path, which is why both namespaces are
// closed before it and opened again after it.
REZ_QUERY_RECORD(rez::api::FindQuery);

namespace rez::api {
namespace {

// ---- the handlers of the demo module

json::Value find(Context&, const FindQuery& q) {
  // The uint8_t is widened to uint64_t before it goes into the JSON value; a missing one becomes
  // an explicit null, so the key is present either way.
  return json::Value(json::Object{{"q", q.q}, {"n", q.n ? json::Value(static_cast<std::uint64_t>(*q.n)) : json::Value()},
                                  {"all", q.all.on}});
}

// Takes the resolved project and the query record together, and the query by value where find
// takes it by const reference; both signatures have to bind.
Result<json::Value, Failure> find_in(Context&, const Project& p, FindQuery q) {
  return json::Value(json::Object{{"project", p.id}, {"q", q.q}});
}

Said echo(Context&, const Echo& e) {
  Said s;
  // The separator goes before each repeat except the first: name "hi" with times 3 gives "hi hi
  // hi", and times 0 gives an empty string.
  for (std::uint32_t i = 0; i < e.times; ++i) s.said += (i ? " " : "") + e.name;
  return s;
}

Result<json::Value, Failure> show(Context&, const Project& p) {
  // find returns a pointer that is null when the project's metadata has no name; the answer then
  // carries null rather than leaving the key out.
  const json::Value* name = p.meta.find("name");
  return json::Value(json::Object{{"id", p.id}, {"name", name ? *name : json::Value()}, {"dir", p.dir.string()}});
}

Result<Said, ApiError> say_in(Context& cx, const Project& p, const Echo& e) {
  // The refusal comes before echo is called, so an empty name yields an error even though echo
  // itself would accept it.
  if (e.name.empty()) return std::unexpected(bad_request("say something"));
  Said s = echo(cx, e);
  s.project = p.id;
  return s;
}

// Picks one way of failing by the path's last segment: an error made from bare text, one with
// status, code and details, a refusal that brings its own status and JSON body, or an exception.
// Any other word succeeds and is echoed back, so a mistyped case shows up as a success.
Result<json::Value, Failure> fail_as(Context& cx) {
  std::string how(cx.param("how").value_or(""));
  if (how == "plain") return std::unexpected(from_text("no such thing: x"));
  if (how == "coded") {
    auto e = error_new(409, "terminal_busy", "someone is typing");
    e.details.push_back("terminal", "t1");
    return std::unexpected(e);
  }
  if (how == "refusal") return std::unexpected(Refusal{403, json::Object{{"error", "owner only"}, {"code", "owner_only"}}});
  if (how == "throw") throw std::runtime_error("disk on fire");
  return json::Value(json::Object{{"how", how}});
}

// Returns a finished response, so status 202, the content type and the extra header come from here
// and not from a JSON conversion.
http::Response raw(Context&) {
  auto r = http::Response::text(202, "accepted", "text/x-demo");
  r.headers.set("x-demo", "1");
  return r;
}

// Guards the map only. later_for releases it on return, before the caller waits or gives, so a
// long wait does not block other keys.
std::mutex g_waits_mu;
std::map<std::string, Later<std::string>> g_waits;

Later<std::string> later_for(const std::string& key) {
  std::lock_guard lk(g_waits_mu);
  // operator[] creates the entry when the key is new, so waiter and giver may arrive in either
  // order. The returned copy refers to the same pending value as the one in the map. Entries stay
  // for the life of the process and a value can be given once, so each wait needs a key of its
  // own.
  return g_waits[key];
}

// Takes its body by value, so the coroutine frame owns the key and the limit while it is
// suspended. An empty result from wait means the time ran out, and becomes a 504 that quotes the
// limit, as in "nothing came within 20 ms".
Async<Result<json::Value, Failure>> wait_for(Context&, WaitFor w) {
  auto got = co_await later_for(w.key).wait(std::chrono::milliseconds(w.ms));
  if (!got) co_return std::unexpected(Failure(error_new(504, "timeout", "nothing came within " + std::to_string(w.ms) + " ms")));
  co_return json::Value(json::Object{{"got", *got}});
}

Result<json::Value, Failure> other_thing(Context&) { return json::Value("other"); }

// A handler that holds its job until the test lets it go, counting how many
// run at once.
struct Holding {
  // Guards the other fields; the condition variable's waiters read them under it too.
  std::mutex mu;
  std::condition_variable cv;
  // now counts the jobs inside hold_value at this moment and most is the highest that now has
  // reached since the last reset.
  int now = 0, most = 0;
  bool release = false;
};
Holding g_hold;

json::Value hold_value() {
  std::unique_lock lk(g_hold.mu);
  // The increment happens inside the max, under the lock, so the peak includes this job and no
  // other job can slip in between.
  g_hold.most = std::max(g_hold.most, ++g_hold.now);
  // The test and the holding jobs wait on the same condition variable with different predicates.
  // notify_one could wake a holding job instead of the test that waits for the count.
  g_hold.cv.notify_all();
  g_hold.cv.wait(lk, [] { return g_hold.release; });
  // wait has taken the lock again by now. The count drops before the job returns, so a job that
  // starts on the permit given back is not counted on top of this one.
  --g_hold.now;
  return json::Value("held");
}
json::Value hold(Context&) { return hold_value(); }
std::uint32_t g_hold_line = 0;

// Jobs of the awaitable handlers: each outcome a job can have, and the
// actor the job sees.
Async<Result<json::Value, Failure>> job_as(Context& cx, Param<"how"> how) {
  // Copied to a local so that the lambdas below can capture the text by value; the job then owns
  // its string while it runs elsewhere.
  const std::string h = how.value;
  // The prefix selects which kind of job is run: op- jobs fail with an OpError that states its
  // kind, the others with plain text from which the status is derived. Words not listed, such as
  // value and op-value, fall through to the successful ending.
  if (h.starts_with("op-")) {
    auto ran = run_blocking_op(cx, [h]() -> Result<json::Value, OpError> {
      if (h == "op-invalid") return std::unexpected(OpError::invalid("no such branch: b"));
      if (h == "op-conflict") return std::unexpected(OpError::conflict("the file changed"));
      if (h == "op-throw") throw std::runtime_error("index lost");
      return json::Value("op done");
    });
    auto got = co_await ran;
    if (!got) co_return std::unexpected(Failure(error_refusal(got.error().status, got.error().message)));
    co_return std::move(*got);
  }
  auto ran = run_blocking(cx, [h]() -> Result<json::Value> {
    if (h == "missing") return fail("no such file: a.txt");
    if (h == "bad") return fail("No such directory");
    if (h == "throw") throw std::runtime_error("disk on fire");
    // Read inside the job, not in the handler, so the answer shows whose name the job itself runs
    // under.
    if (h == "who") return json::Value(actor::current_name());
    return json::Value("done");
  });
  auto got = co_await ran;
  if (!got) co_return std::unexpected(Failure(error_refusal(got.error().status, got.error().message)));
  co_return std::move(*got);
}

std::uint32_t g_held_job_line = 0;
Async<Result<json::Value, Failure>> held_job(Context& cx) {
  // Must give the line of the run_blocking call, which is how the test finds that call's permits.
  // Keep the two statements adjacent: a line put between them makes the recorded number wrong. It
  // is set when a request runs the handler, so it is 0 before the first one.
  g_held_job_line = __LINE__ + 1;
  auto ran = run_blocking(cx, []() -> Result<json::Value> { return hold_value(); });
  auto got = co_await ran;
  if (!got) co_return std::unexpected(Failure(got.error()));
  co_return std::move(*got);
}

void demo_router(Routes& r) {
  r.post("/api/demo/echo", &echo);
  r.get("/api/demo/projects/:id", &show);
  r.post("/api/demo/projects/:id/say", &say_in);
  r.get("/api/demo/fail/:how", &fail_as);
  r.get("/api/demo/raw", &raw, Runs::WhereRead);
  r.later("DELETE", "/api/demo/raw", "the demo's later work");
  // The route is named for later and has no handler, yet its query record is still declared just
  // below.
  r.later("GET", "/api/demo/search", "the demo's later work");
  r.query<FindQuery>("GET", "/api/demo/search");
  r.get("/api/demo/find", &find, Runs::WhereRead);
  r.get("/api/demo/projects/:id/find", &find_in);
  r.post("/api/demo/wait", &wait_for);
  // Records the line of the binding that follows, because a plain handler's jobs are counted at
  // the place where it was bound. Nothing may come between this statement and that call.
  g_hold_line = __LINE__ + 1;
  r.get("/api/demo/hold", &hold);
  r.get("/api/demo/job/:how", &job_as);
  r.get("/api/demo/held-job", &held_job);
}

void other_router(Routes& r) { r.get("/api/other/thing", &other_thing); }

// The 14 rows make 15 entries, since the raw path has both GET and DELETE. The modules' bindings
// are checked against this table, and the counts in WrongBindingsFailWithTheirSentence change with
// it. No module here binds the row owned by later, which is deliberate input for that test.
const routes::Row kRows[] = {
    {"demo", "/api/demo/echo", routes::M_POST, 0, routes::Layer::none},
    {"demo", "/api/demo/projects/:id", routes::M_GET, 0, routes::Layer::none},
    {"demo", "/api/demo/projects/:id/say", routes::M_POST, 0, routes::Layer::none},
    {"demo", "/api/demo/fail/:how", routes::M_GET, 0, routes::Layer::none},
    {"demo", "/api/demo/raw", routes::M_GET | routes::M_DELETE, 0, routes::Layer::none},
    {"demo", "/api/demo/wait", routes::M_POST, 64, routes::Layer::none},
    {"demo", "/api/demo/hold", routes::M_GET, 0, routes::Layer::none},
    {"demo", "/api/demo/find", routes::M_GET, 0, routes::Layer::none},
    {"demo", "/api/demo/search", routes::M_GET, 0, routes::Layer::none},
    {"demo", "/api/demo/projects/:id/find", routes::M_GET, 0, routes::Layer::none},
    {"demo", "/api/demo/job/:how", routes::M_GET, 0, routes::Layer::none},
    {"demo", "/api/demo/held-job", routes::M_GET, 0, routes::Layer::none},
    {"other", "/api/other/thing", routes::M_GET, 0, routes::Layer::none},
    {"later", "/api/later/thing", routes::M_GET, 0, routes::Layer::none},
};

// Builds a fresh router, state and service for each test. SetUp must bind the modules before the
// service is made use of, and an ASSERT there stops a test whose bindings failed.
class Adapter : public ::testing::Test {
 protected:
  void SetUp() override {
    router::Options opt;
    // Each blocking job the router posts is handed to a start_thread call of its own.
    opt.post_blocking = [](std::function<void()> f) { runtime_threads::start_thread("test-job", std::move(f)); };
    // The gate expects the same token that the tests pass to route_cases::call.
    opt.gate.machine_token = [] { return std::optional<std::string>(kToken); };
    auto built = router::Router::build(std::move(opt), kRows);
    ASSERT_TRUE(built) << built.error().message;
    router_ = *built;
    st_ = state::make("/projects");
    // A stand-in for the project module: p1 exists, "broken" cannot be read.
    set_project_lookup([](const state::ControlPlaneState& st, std::string_view id)
                           -> Result<std::optional<Project>, Failure> {
      if (id == "broken") return std::unexpected(Failure(internal_error("the project index cannot be read")));
      // An unknown id is an empty optional, not an error: the lookup itself worked. Only "broken"
      // takes the failure path.
      if (id != "p1") return std::optional<Project>();
      return std::optional<Project>(Project{"p1", st.root / "p1", json::Value(json::Object{{"name", "One"}})});
    });
    const ModuleRouter modules[] = {{"demo", &demo_router}, {"other", &other_router}};
    auto bound = bind_modules(*router_, st_, modules);
    ASSERT_TRUE(bound) << bound.error().message;
    svc_ = router::make_service(router_);
  }
  // The lookup is process-wide, so it is cleared here to keep this fixture's p1 from reaching
  // tests that run later.
  void TearDown() override { set_project_lookup({}); }

  std::shared_ptr<router::Router> router_;
  std::shared_ptr<state::ControlPlaneState> st_;
  std::shared_ptr<http::Service> svc_;
};

TEST_F(Adapter, AnswersFromTheCaseFile) {
  auto cases = route_cases::load("src/control/api/adapter_cases.json");
  // Guards against a case file that loads short or empty, which would otherwise pass without
  // checking much.
  EXPECT_GE(cases.size(), 15u);
  route_cases::check(*svc_, cases, kToken);
}

TEST_F(Adapter, AwaitableHandlersAreWokenByWhatTheyWaitFor) {
  route_cases::Case c;
  c.name = "woken";
  c.method = "POST";
  c.target = "/api/demo/wait";
  c.headers = {{"content-type", "application/json"}};
  c.body = R"({"key":"k1","ms":60000})";
  auto answer = std::async(std::launch::async, [&] { return route_cases::call(*svc_, c, kToken); });
  // The request waits, holding no thread, until the value is given.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A zero wait only asks for the state: the request must still be pending after the 20 ms above.
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(later_for("k1").give("hello"));
  // The other thread captured c by reference, so c may be changed for the next request only once
  // this has returned.
  auto r = answer.get();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"got":"hello"})");
  EXPECT_FALSE(later_for("k1").give("again"));  // given once

  // Nothing comes: the deadline answers.
  c.body = R"({"key":"k2","ms":20})";
  r = route_cases::call(*svc_, c, kToken);
  EXPECT_EQ(r.status, 504u);
  EXPECT_EQ(r.body, R"({"error":"nothing came within 20 ms","code":"timeout"})");
  // The handler's wait has ended by its deadline, and a value offered afterwards must be turned
  // down, not kept for a later waiter.
  EXPECT_FALSE(later_for("k2").give("late"));
}

TEST_F(Adapter, AwaitableDeadlinesFollowTheMonotonicClock) {
  // While this object lives the test moves the monotonic time by hand, so a 30-second deadline can
  // be checked without waiting for it.
  clock::ManualMonotonic mono;
  route_cases::Case c;
  c.name = "deadline";
  c.method = "POST";
  c.target = "/api/demo/wait";
  c.headers = {{"content-type", "application/json"}};
  c.body = R"({"key":"k30","ms":30000})";
  auto answer = std::async(std::launch::async, [&] { return route_cases::call(*svc_, c, kToken); });
  // Polls for up to 2000 sleeps of 1 ms until the handler's wait is registered. The clock must not
  // move before that, or the whole 30000 ms would not fall within the wait.
  for (int i = 0; i < 2000 && mono.waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(mono.waiting(), 1u);
  // 29,999 of 30,000 ms have passed, so one is left and the request must still be pending; the
  // short real wait below gives a premature answer time to show.
  mono.advance(29'999);
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // The deadline is the clock's, not the wall's: moving it answers at once.
  mono.advance(1);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10) * testing::kTimeScale), std::future_status::ready);
  auto r = answer.get();
  EXPECT_EQ(r.status, 504u);
  EXPECT_EQ(r.body, R"({"error":"nothing came within 30000 ms","code":"timeout"})");
  EXPECT_FALSE(later_for("k30").give("late"));
}

// Where a waiter goes on after its wait: the thread that gave is never it.
TEST(AdapterLater, AWaiterResumesOnTheRuntimeNeverOnTheGiver) {
  // Ids start as the default thread::id, which stands for no thread, so an untouched field can be
  // told from a recorded one.
  struct Where {
    std::thread::id gave, resumed;
  };
  // Started on the executor, as a handler is: a value already there when the
  // wait begins lets the waiter go on where it is, so a coroutine started on
  // this thread would go on here whenever the giver was first.
  auto run = [](Async<int> co) {
    // Shared with the completion callback, which may still fire after run has stopped waiting. run
    // reports only that the coroutine finished in time; its result and any exception are not
    // passed on.
    auto done = std::make_shared<std::promise<void>>();
    auto held = std::make_shared<Async<int>>(std::move(co));
    auto finished = done->get_future();
    runtime::post([done, held] {
      std::move(*held).start([done](std::optional<int>, std::exception_ptr) { done->set_value(); });
    });
    return finished.wait_for(std::chrono::seconds(10) * testing::kTimeScale) == std::future_status::ready;
  };

  // A value given by another thread.
  Where by_hand;
  Later<std::string> later;
  // Takes its inputs as parameters because these are copied into the coroutine frame, while a
  // lambda's captures stay behind in the closure object.
  auto waits = [](Later<std::string> l, Where* w) -> Async<int> {
    auto got = co_await l.wait(std::chrono::hours(1));
    w->resumed = std::this_thread::get_id();
    co_return got == std::optional<std::string>("x") ? 0 : 1;
  };
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Recorded before the value is given, so it is in place whenever the waiter resumes.
    by_hand.gave = std::this_thread::get_id();
    later.give("x");
  });
  EXPECT_TRUE(run(waits(later, &by_hand)));
  // Joining before by_hand is read below makes the giver's write to it visible here.
  giver.join();

  // Ended without a value: the waiter resumes at once with none, long
  // before its deadline, and nothing can be given after.
  Later<std::string> dropped;
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(dropped.close());
  });
  bool got_none = false;
  auto waits_for_none = [](Later<std::string> l, bool* none) -> Async<int> {
    // The one-hour limit is far beyond run's own, so finishing in time proves that close ended the
    // wait and not the deadline.
    auto got = co_await l.wait(std::chrono::hours(1));
    *none = !got;
    co_return 0;
  };
  EXPECT_TRUE(run(waits_for_none(dropped, &got_none)));
  closer.join();
  EXPECT_TRUE(got_none);
  EXPECT_FALSE(dropped.give("late"));
  EXPECT_FALSE(dropped.close());

  // A job of the blocking pool.
  Where pooled;
  auto on_the_pool = [](Where* w) -> Async<int> {
    // The job plays the giver here: it notes the pool thread it ran on, and the coroutine notes
    // where it went on with the job's 7.
    auto r = co_await on_pool([w] {
      w->gave = std::this_thread::get_id();
      return 7;
    });
    w->resumed = std::this_thread::get_id();
    co_return r.value_or(0);
  };
  EXPECT_TRUE(run(on_the_pool(&pooled)));

  for (const Where* w : {&by_hand, &pooled}) {
    // Differing from the default id proves that the coroutine got past its wait; the next two
    // lines rule out the giving thread and this one.
    EXPECT_NE(w->resumed, std::thread::id());
    EXPECT_NE(w->resumed, w->gave);
    EXPECT_NE(w->resumed, std::this_thread::get_id());
  }
}

// 70 requests to a route whose jobs all hold: 64 run at once, the other six
// wait for the permits of the jobs' place holding no job, and every permit
// goes back with its job.
void sixty_four_at_once(http::Service& svc, const std::string& target, const std::uint32_t& line) {
  {
    std::lock_guard lk(g_hold.mu);
    // Both tests share g_hold, and an earlier run leaves release true, with which the jobs would
    // pass straight through.
    g_hold.now = g_hold.most = 0;
    g_hold.release = false;
  }
  route_cases::Case c;
  c.name = target;
  c.method = "GET";
  c.target = target;
  std::vector<std::future<http::Response>> answers;
  for (int i = 0; i < 70; ++i)
    answers.push_back(std::async(std::launch::async, [&svc, c] { return route_cases::call(svc, c, kToken); }));
  {
    std::unique_lock lk(g_hold.mu);
    ASSERT_TRUE(g_hold.cv.wait_for(lk, std::chrono::seconds(10) * testing::kTimeScale, [] { return g_hold.now == 64; }));
  }
  const runtime::Site site{"src/control/api/adapter_test.cpp", line};
  // Gives a 65th job time to start if the limit let it. Both the permit count and the jobs' own
  // count must still stand at 64 afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(runtime::site_in_use(site), 64u) << target;
  {
    std::lock_guard lk(g_hold.mu);
    EXPECT_EQ(g_hold.now, 64);
    g_hold.release = true;
  }
  // Wakes the 64 holding jobs. The remaining six find release already true when they start, so
  // they need no further signal.
  g_hold.cv.notify_all();
  for (auto& a : answers) EXPECT_EQ(a.get().status, 200u);
  // Checked after all 70 answers, so it also covers the six that started while others were
  // leaving.
  EXPECT_EQ(g_hold.most, 64);
  // A permit may come back slightly after its answer has arrived, so the count is polled for at
  // most 100 times 10 ms, about a second.
  for (int i = 0; i < 100 && runtime::site_in_use(site) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(runtime::site_in_use(site), 0u) << target;
}

TEST_F(Adapter, ABindingRunsAtMostSixtyFourOfItsJobsAtOnce) { sixty_four_at_once(*svc_, "/api/demo/hold", g_hold_line); }

// An awaitable handler's blocking job's place is its call of run_blocking.
TEST_F(Adapter, ABlockingJobsPlaceRunsAtMostSixtyFourAtOnce) {
  sixty_four_at_once(*svc_, "/api/demo/held-job", g_held_job_line);
}

// A job's outcome becomes the answer: its value; its text by the
// missing-thing rule (run_blocking) or its kind (run_blocking_op); a job
// that throws is 500 and the next request is served as ever. The job runs
// as the request's caller.
TEST_F(Adapter, BlockingJobsAnswerByTheirOutcome) {
  // The first and last cases are the same request: the repeat shows that the service still answers
  // after jobs have thrown.
  struct Case {
    std::string how;
    unsigned status;
    std::string body;
  } cases[] = {
      {"value", 200, R"("done")"},
      {"missing", 404, R"({"error":"no such file: a.txt"})"},
      {"bad", 400, R"({"error":"No such directory"})"},
      {"throw", 500, R"({"error":"the blocking job panicked: disk on fire"})"},
      {"op-value", 200, R"("op done")"},
      {"op-invalid", 400, R"({"error":"no such branch: b"})"},
      {"op-conflict", 409, R"({"error":"the file changed"})"},
      {"op-throw", 500, R"({"error":"the blocking job panicked: index lost"})"},
      {"value", 200, R"("done")"},
  };
  for (const auto& c : cases) {
    route_cases::Case rc;
    rc.name = c.how;
    rc.method = "GET";
    rc.target = "/api/demo/job/" + c.how;
    auto r = route_cases::call(*svc_, rc, kToken);
    EXPECT_EQ(r.status, c.status) << c.how;
    EXPECT_EQ(r.body, c.body) << c.how;
  }
  route_cases::Case who;
  who.name = "who";
  who.method = "GET";
  who.target = "/api/demo/job/who";
  // The caller's name comes from this header, and the job must see it although it runs apart from
  // the handler.
  who.headers = {{"x-rez-client", "cli"}};
  EXPECT_EQ(route_cases::call(*svc_, who, kToken).body, R"("cli")");
}

// Checks the exact text of binding failures, then the stop at the first bad module, then the state
// of the entries after a correct binding. The sentences are compared whole, so rewording one in
// the adapter means changing it here.
TEST(AdapterBinding, WrongBindingsFailWithTheirSentence) {
  auto built = router::Router::build({}, kRows);
  ASSERT_TRUE(built);
  auto st = state::make("/projects");
  struct Case {
    const char* what;
    void (*bind)(Routes&);
    const char* sentence;
  } cases[] = {
      {"another module's route", [](Routes& r) { r.get("/api/other/thing", &other_thing); },
       "GET /api/other/thing belongs to the module other; the module demo may not bind it"},
      {"a method the route lacks", [](Routes& r) { r.post("/api/demo/raw", &raw); },
       "the module demo binds POST /api/demo/raw, which the route table does not have"},
      {"a route the table lacks", [](Routes& r) { r.get("/api/demo/nothing", &raw); },
       "the module demo binds GET /api/demo/nothing, which the route table does not have"},
      {"another module's route named for later", [](Routes& r) { r.later("GET", "/api/other/thing", "other work"); },
       "GET /api/other/thing belongs to the module other; the module demo may not bind it"},
      {"a path value the path lacks", [](Routes& r) { r.get("/api/demo/raw", &show); },
       "the module demo binds GET /api/demo/raw to a handler that takes :id, which the path does not have"},
  };
  for (const auto& c : cases) {
    // A new Routes for each case, because its status keeps the failure and would carry it into the
    // next one.
    Routes routes(**built, "demo", st);
    c.bind(routes);
    ASSERT_FALSE(routes.status()) << c.what;
    EXPECT_EQ(routes.status().error().message, c.sentence) << c.what;
  }
  // The list stops at the first module that binds wrongly.
  const ModuleRouter modules[] = {{"demo", [](Routes& r) { r.get("/api/other/thing", &other_thing); }},
                                  {"other", &other_router}};
  auto bound = bind_modules(**built, st, modules);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message, "GET /api/other/thing belongs to the module other; the module demo may not bind it");
  // What the router knows of each entry once a module has bound its routes.
  auto again = router::Router::build({}, kRows);
  ASSERT_TRUE(again);
  Routes demo(**again, "demo", st);
  demo_router(demo);
  ASSERT_TRUE(demo.status()) << demo.status().error().message;
  int served = 0, later = 0, waiting = 0;
  for (const auto& e : (*again)->entries()) {
    // Exactly one of the two must hold: a demo route is either served or named for later, not both
    // and not neither.
    if (e.owner == "demo") EXPECT_NE(e.bound, e.later) << e.method << " " << e.path;
    served += e.bound;
    later += e.later;
    waiting += !e.bound && !e.later;
  }
  // The 15 entries split into 11 with a handler, 2 named for later (DELETE raw and GET search) and
  // 2 untouched. Adding a row or a binding shifts these numbers.
  EXPECT_EQ(served, 11);
  EXPECT_EQ(later, 2);
  EXPECT_EQ(waiting, 2);  // the other module's route and the unlisted module's
}

// The order of the parameters matters to the tests: when both are missing, the name is the one
// reported.
Said greet(Context&, const Param<"name">& name, const Param<"tone">& tone) {
  return Said{tone.value + " " + name.value, ""};
}

TEST(AdapterPathParameters, GivenAsTextAndAMissingOneIsRefusedByName) {
  auto st = state::make("/projects");
  set_project_lookup([](const state::ControlPlaneState& s, std::string_view id) -> Result<std::optional<Project>, Failure> {
    return std::optional<Project>(Project{std::string(id), s.root / std::string(id), json::Value(json::Object{})});
  });
  // The handlers are called directly, with no router in front, so parameters can be left out that
  // a matched path would have supplied.
  const auto greeting = handler_of(&greet, st);
  const auto project = handler_of(&show, st);
  struct Case {
    const char* what;
    const router::Handler* handler;
    router::Params params;
    std::uint16_t status;
    std::string body;
  } cases[] = {
      {"both given", &greeting, {{"name", "Ada"}, {"tone", "hello"}}, 200, R"({"said":"hello Ada"})"},
      {"taken as decoded, spaces and all", &greeting, {{"tone", "hi"}, {"name", "a b/c"}}, 200,
       R"({"said":"hi a b/c"})"},
      {"the first missing one is named", &greeting, {{"tone", "hello"}}, 400, "missing path parameter `name`"},
      {"none at all", &greeting, {}, 400, "missing path parameter `name`"},
      {"the second missing", &greeting, {{"name", "Ada"}}, 400, "missing path parameter `tone`"},
      {"a resolved value without its parameter", &project, {{"name", "p1"}}, 400, "missing path parameter `id`"},
  };
  for (const auto& c : cases) {
    router::Call call;
    call.params = c.params;
    const auto r = (*c.handler)(call);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
  }
  // This test has no fixture to clean up after it, so it clears the process-wide lookup itself.
  set_project_lookup({});

  // A text parameter the route's path lacks is a binding failure like any path value.
  auto built = router::Router::build({}, kRows);
  ASSERT_TRUE(built);
  Routes routes(**built, "demo", st);
  // The path offers only :how while greet wants two others; the failure names the first of them.
  routes.get("/api/demo/fail/:how", &greet);
  ASSERT_FALSE(routes.status());
  EXPECT_EQ(routes.status().error().message,
            "the module demo binds GET /api/demo/fail/:how to a handler that takes :name, which the path does not have");
}

// Text is turned into a status by a list of rules, with 400 when none matches. The second rule
// gives no test and matches inside the text, as in "project p1 already exists"; the BeginsWith
// rules do not, so "a timeout" falls back to 400.
TEST(StatusRules, FirstMatchingRuleWins) {
  static constexpr StatusRule rules[] = {
      {"agent_not_found", 404, StatusRule::Test::BeginsWith},
      {"already exists", 409},
      {"timeout", 504, StatusRule::Test::BeginsWith},
  };
  const std::pair<const char*, int> cases[] = {
      {"agent_not_found: no agent w1", 404}, {"project p1 already exists", 409}, {"timeout after 30s", 504},
      {"the agent_not_found list", 400},     {"", 400},                          {"a timeout", 400},
  };
  for (auto [text, status] : cases) {
    EXPECT_EQ(status_by(text, rules), status) << text;
    // The rules choose the status only; the message keeps the original text, matched prefix
    // included.
    EXPECT_EQ(by_rules(text, rules).message, text);
  }
  // The third argument replaces the fallback of 400 for text that no rule matches.
  EXPECT_EQ(status_by("anything", rules, 500), 500);
}

}  // namespace
}  // namespace rez::api
