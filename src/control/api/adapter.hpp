#pragma once
// The one way a module's handlers meet the router. Each module that serves
// routes has `void router(api::Routes&)` in its routes.cpp and binds every
// route it owns to a plain function; the adapter reads what the function
// asks for and answers what it gives back:
//
//   Result<Pong, Failure> ping(Context& cx, const PingBody& body, const Project& p);
//   void router(api::Routes& routes) { routes.post("/api/projects/:id/ping", &ping); }
//
// Parameters after the context, taken in the order the function names them:
//  - a query record (a record that says `static constexpr bool kQuery =
//    true;` and whose .cpp instantiates it with REZ_QUERY_RECORD): the
//    route's query string, decoded by the router before the handler runs;
//    a query that does not decode is refused 400 "Failed to deserialize
//    query string: …" as plain text. Binding the function declares the
//    record on the route; a route served later declares it with query<Q>();
//  - a record (a type with a record table): read from the JSON body, or the
//    body reader's own 415, 400 or 422 answer (413 comes from the transport);
//  - a path value (a type with kParam and resolve(), such as Project behind
//    :id): resolved once, or its own failure (404 "no such project: {id}");
//  - a path parameter as text (Param<"name"> of param.hpp: the segment
//    the router decoded).
// A call without a path value's parameter answers 400 "missing path
// parameter `name`" before the function runs.
// What the function gives, bare or as Result<T, E> (E one of the failure
// forms of errors.hpp): a record (written through its table as 200 JSON), a
// JSON value (200 JSON) or a whole response.
//
// Plain functions run on the blocking pool with the request's actor in
// place; Runs::WhereRead runs one that never blocks where the request was
// read. A function that returns Async<R> is the awaitable form for long
// waits: it starts where the request was read and holds no thread while it
// waits (on a Later, woken by the thing it waits on or by its deadline); it
// goes on from each wait on the runtime's executor, so what blocks (a look
// at a seat, a file, a child) goes through on_pool.
//
// Routes is scoped to one module: binding a route the table gives to another
// module, an unknown route, or a path value the pattern does not have is a
// failure the control plane stops on at start-up.
#include <chrono>
#include <coroutine>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/body.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"
#include "control/api/param.hpp"
#include "control/router/router.hpp"
#include "net/http/http.hpp"
#include "service/runtime/timer.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::api {

// What every handler gets first: the call (request, path parameters, seat,
// actor) and the shared state.
class Context {
 public:
  Context(router::Call& call, std::shared_ptr<state::ControlPlaneState> st)
      : call_(&call), state_(std::move(st)) {}
  router::Call& call() const { return *call_; }
  const http::Request& request() const { return call_->request; }
  state::ControlPlaneState& state() const { return *state_; }
  const std::shared_ptr<state::ControlPlaneState>& shared_state() const { return state_; }
  std::optional<std::string_view> param(std::string_view name) const { return call_->param(name); }

 private:
  router::Call* call_;
  std::shared_ptr<state::ControlPlaneState> state_;
};

// The request's actor as a job carries it: its client name, run and
// document format, read from the call (valid on any thread, before or
// after a wait).
actor::Actor actor_of(const Context& cx);

// A value taken from one path parameter and resolved before the handler runs.
template <class T>
concept PathValue = requires(Context& cx, std::string_view raw) {
  { T::kParam } -> std::convertible_to<std::string_view>;
  { T::resolve(cx, raw) } -> std::same_as<Result<T, Failure>>;
};

// A record read from the query string (see the top of this file).
template <class T>
concept QueryRecord = json::IsRecord<T> && requires {
  requires T::kQuery;
};

// The query records the bound routes declare, by record name (the
// developers' `rezdev query`); none for a name no route declared.
std::optional<router::QueryForm> query_form_named(std::string_view record);

namespace detail {
template <class Q>
Result<std::shared_ptr<void>> decode_query(std::string_view query) {
  auto r = json::read_query<Q>(query);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::shared_ptr<void>(std::make_shared<Q>(std::move(*r)));
}
template <class Q>
std::string query_json(const void* record) {
  return json::to_json(*static_cast<const Q*>(record));
}
template <class Q>
router::QueryForm query_form() {
  return {Q::json_record().name(), &decode_query<Q>, &query_json<Q>};
}
}  // namespace detail

// The project behind `:id` of the /api/projects/:id/... routes.
struct Project {
  static constexpr std::string_view kParam = "id";
  std::string id;
  std::filesystem::path dir;  // the project's folder
  json::Value meta;           // its project document as read
  // 404 "no such project: {id}" when the lookup knows no such project.
  static Result<Project, Failure> resolve(Context& cx, std::string_view id);
  // The same outside a request (a background task holding the state).
  static Result<Project, Failure> resolve_in(const state::ControlPlaneState& st, std::string_view id);
};

// How an id becomes a project; none: there is no such project. The module
// that owns projects gives it, and the module binding keeps it in the state
// (state::ControlPlaneState::projects); a state bound without one knows no
// project.
using ProjectLookup =
    std::function<Result<std::optional<Project>, Failure>(const state::ControlPlaneState&, std::string_view id)>;
struct ProjectSource {
  ProjectLookup lookup;
};
// The lookup of states bound without a lookup of their own: a stand-in for
// the project module where a router is built without it.
void set_project_lookup(ProjectLookup lookup);

// 400 "missing path parameter `{name}`": the answer to a call that lacks a
// path value the function takes.
ApiError missing_path_parameter(std::string_view name);

// Where a plain function runs.
enum class Runs : std::uint8_t { BlockingPool, WhereRead };

// Runs f once, `within` of monotonic time from now, on the runtime's
// executor (short work only); the result calls it off.
runtime::Scheduled after(std::chrono::milliseconds within, std::function<void()> f);

// ---------------------------------------------------------------- awaitable form

template <class R>
class Async;

namespace detail {

template <class R>
struct AsyncPromise {
  std::optional<R> value;
  std::exception_ptr error;
  std::coroutine_handle<> continuation;
  std::function<void(AsyncPromise&)> on_done;  // the outermost coroutine only

  Async<R> get_return_object();
  std::suspend_always initial_suspend() noexcept { return {}; }
  struct Final {
    bool await_ready() noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<AsyncPromise> h) noexcept {
      auto& p = h.promise();
      if (p.continuation) return p.continuation;
      auto done = std::move(p.on_done);
      if (done) done(p);
      h.destroy();
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  Final final_suspend() noexcept { return {}; }
  template <class V>
  void return_value(V&& v) {
    value.emplace(std::forward<V>(v));
  }
  void unhandled_exception() { error = std::current_exception(); }
};

}  // namespace detail

// A handler coroutine (or a part of one) that gives R. Lazy: it runs when
// awaited or started.
template <class R>
class [[nodiscard]] Async {
 public:
  using promise_type = detail::AsyncPromise<R>;
  explicit Async(std::coroutine_handle<promise_type> h) : h_(h) {}
  Async(Async&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Async& operator=(Async&&) = delete;
  ~Async() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    h_.promise().continuation = awaiting;
    return h_;
  }
  R await_resume() {
    auto& p = h_.promise();
    if (p.error) std::rethrow_exception(p.error);
    return std::move(*p.value);
  }

  // Runs the coroutine; done gets its value or its exception once, on the
  // thread that finishes it. The frame goes when it finishes.
  void start(std::function<void(std::optional<R>, std::exception_ptr)> done) && {
    auto h = std::exchange(h_, {});
    h.promise().on_done = [done = std::move(done)](promise_type& p) { done(std::move(p.value), p.error); };
    h.resume();
  }

 private:
  std::coroutine_handle<promise_type> h_;
};

template <class R>
Async<R> detail::AsyncPromise<R>::get_return_object() {
  return Async<R>(std::coroutine_handle<AsyncPromise>::from_promise(*this));
}

// A value one side gives once and one coroutine waits for, at most until a
// deadline on the monotonic clock. The waiter resumes on the runtime's
// executor: never on the thread that gives, nor on a timer's.
template <class T>
class Later {
 public:
  Later() : s_(std::make_shared<Shared>()) {}

  // Hands the value over; false when it was given already or the wait has
  // timed out.
  bool give(T v) const {
    std::coroutine_handle<> h;
    runtime::Scheduled deadline;
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return false;
      s_->closed = true;
      s_->value.emplace(std::move(v));
      h = std::exchange(s_->waiter, {});
      deadline = std::exchange(s_->deadline, {});
    }
    deadline.cancel();
    if (h) runtime::post([h] { h.resume(); });
    return true;
  }

  // Ends the wait without a value: the waiter resumes with none at once;
  // false when it was given or ended already.
  bool close() const {
    std::coroutine_handle<> h;
    runtime::Scheduled deadline;
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return false;
      s_->closed = true;
      h = std::exchange(s_->waiter, {});
      deadline = std::exchange(s_->deadline, {});
    }
    deadline.cancel();
    if (h) runtime::post([h] { h.resume(); });
    return true;
  }

  // co_await later.wait(within): the value, or none when `within` passed
  // first; within = milliseconds::max() sets no deadline (one who always
  // gives, such as a job of the pool, needs none).
  auto wait(std::chrono::milliseconds within) const {
    struct Awaiter {
      std::shared_ptr<Shared> s;
      std::chrono::milliseconds within;
      bool await_ready() const {
        std::lock_guard lk(s->mu);
        return s->closed;
      }
      bool await_suspend(std::coroutine_handle<> h) {
        std::lock_guard lk(s->mu);
        if (s->closed) return false;
        s->waiter = h;
        if (within == std::chrono::milliseconds::max()) return true;
        // The deadline's call runs on the executor already: it resumes there.
        s->deadline = after(within, [s = s] {
          std::coroutine_handle<> w;
          {
            std::lock_guard lk(s->mu);
            if (s->closed) return;
            s->closed = true;
            s->deadline = {};
            w = std::exchange(s->waiter, {});
          }
          if (w) w.resume();
        });
        return true;
      }
      std::optional<T> await_resume() {
        std::lock_guard lk(s->mu);
        return std::exchange(s->value, std::nullopt);
      }
    };
    return Awaiter{s_, within};
  }

 private:
  struct Shared {
    std::mutex mu;
    bool closed = false;
    std::optional<T> value;
    std::coroutine_handle<> waiter;
    runtime::Scheduled deadline;
  };
  std::shared_ptr<Shared> s_;
};

// Hands a job to the blocking pool with the request's run context and
// document format carried (paths::spawn).
void post_carried(std::function<void()> job);

// co_await api::on_pool(job) from an awaitable handler: runs a job that
// blocks (a child process, a PTY write, a file) on the blocking pool and
// resumes on the runtime's executor with its result, or with why there is none ("the blocking
// job panicked: …"). No thread waits while it runs.
template <class F>
Async<Result<std::invoke_result_t<F>, std::string>> on_pool(F job) {
  using R = std::invoke_result_t<F>;
  using Out = Result<R, std::string>;
  Later<Out> later;
  post_carried([later, job = std::move(job)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        later.give(Out{});
      } else {
        later.give(Out(job()));
      }
    } catch (const std::exception& e) {
      later.give(Out(std::unexpect, std::string("the blocking job panicked: ") + e.what()));
    } catch (...) {
      later.give(Out(std::unexpect, std::string("the blocking job panicked")));
    }
  });
  // The job always gives: no deadline.
  auto got = co_await later.wait(std::chrono::milliseconds::max());
  if (!got) co_return Out(std::unexpect, std::string("the blocking job was cancelled"));
  co_return std::move(*got);
}

// ---------------------------------------------------------------- blocking jobs

// The failure of a job run by run_blocking_op: its kind is its status.
struct OpError {
  enum class Kind : std::uint8_t { Invalid, Conflict };  // 400, 409
  Kind kind = Kind::Invalid;
  std::string message;
  static OpError invalid(std::string m) { return OpError{Kind::Invalid, std::move(m)}; }
  static OpError conflict(std::string m) { return OpError{Kind::Conflict, std::move(m)}; }
  bool operator==(const OpError&) const = default;
};
// 400 for Invalid, 409 for Conflict; the message unchanged.
ApiError from_op(OpError e);

// Hands a job to the blocking pool once the permits of the calling place
// are held (at most 64 jobs of one place and 384 in all run at once; later
// ones wait holding no thread, in arrival order). The job owns the permits
// and gives them back when it returns, whatever became of the request.
void post_pooled(std::source_location at, std::function<void()> job);

namespace detail {

// The job's own outcome, or why there is none (it threw).
template <class F>
Async<Result<std::invoke_result_t<F>>> pooled(std::source_location at, actor::Actor who, F job) {
  using Out = Result<std::invoke_result_t<F>>;
  Later<Out> later;
  post_pooled(at, [later, who = std::move(who), job = std::move(job)]() mutable {
    auto scope = actor::enter_scope(who);
    try {
      later.give(Out(job()));
    } catch (const std::exception& e) {
      later.give(Out(fail(std::string("the blocking job panicked: ") + e.what())));
    } catch (...) {
      later.give(Out(fail("the blocking job panicked")));
    }
  });
  auto got = co_await later.wait(std::chrono::milliseconds::max());
  if (!got) co_return Out(fail("the blocking job was cancelled"));
  co_return std::move(*got);
}

template <class T>
struct JobValue;
template <class T, class E>
struct JobValue<Result<T, E>> {
  using type = T;
  using error = E;
};
template <class T, class E>
struct JobValue<std::expected<T, E>> {
  using type = T;
  using error = E;
};

}  // namespace detail

// co_await api::run_blocking(cx, job) from an awaitable handler: runs a job
// that gives Result<T> (its error a sentence) on the blocking pool
// (post_pooled, the site being the call's own place) with the request's
// actor installed, and
// resumes with its value; its error text answers 404 when it names
// something missing, else 400 (from_text); a job that threw answers 500
// with why. No thread waits while it runs; it runs to its end even when the
// request is gone.
template <class F>
auto run_blocking(const Context& cx, F job, std::source_location at = std::source_location::current())
    -> Async<Result<typename detail::JobValue<std::invoke_result_t<F>>::type, ApiError>> {
  using T = typename detail::JobValue<std::invoke_result_t<F>>::type;
  auto ran = detail::pooled(at, actor_of(cx), std::move(job));
  auto got = co_await ran;
  if (!got) co_return Result<T, ApiError>(std::unexpect, internal_error(std::move(got.error().message)));
  if (!*got) co_return Result<T, ApiError>(std::unexpect, from_text(to_error(std::move(got->error())).message));
  if constexpr (std::is_void_v<T>)
    co_return Result<T, ApiError>();
  else
    co_return Result<T, ApiError>(std::move(**got));
}

// The same for a job that gives Result<T, OpError>: Invalid answers 400,
// Conflict 409 (no status is read from the text); a job that threw 500.
template <class F>
auto run_blocking_op(const Context& cx, F job, std::source_location at = std::source_location::current())
    -> Async<Result<typename detail::JobValue<std::invoke_result_t<F>>::type, ApiError>> {
  using T = typename detail::JobValue<std::invoke_result_t<F>>::type;
  static_assert(std::is_same_v<typename detail::JobValue<std::invoke_result_t<F>>::error, OpError>,
                "a run_blocking_op job fails with an OpError");
  auto ran = detail::pooled(at, actor_of(cx), std::move(job));
  auto got = co_await ran;
  if (!got) co_return Result<T, ApiError>(std::unexpect, internal_error(std::move(got.error().message)));
  if (!*got) co_return Result<T, ApiError>(std::unexpect, from_op(std::move(got->error())));
  if constexpr (std::is_void_v<T>)
    co_return Result<T, ApiError>();
  else
    co_return Result<T, ApiError>(std::move(**got));
}

// ---------------------------------------------------------------- answers

namespace detail {

template <class T>
struct IsParam : std::false_type {};
template <ParamName Name>
struct IsParam<Param<Name>> : std::true_type {};

template <class T>
struct IsAsync : std::false_type {};
template <class R>
struct IsAsync<Async<R>> : std::true_type {};

template <class T>
http::Response answer_value(T&& v) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, http::Response>) {
    return std::forward<T>(v);
  } else if constexpr (std::is_same_v<V, json::Value>) {
    return http::Response::json_text(200, json::write(v));
  } else {
    static_assert(json::IsRecord<V>, "a handler gives a record, a JSON value or a response");
    return http::Response::json_text(200, json::to_json(v));
  }
}

template <class T, class E>
http::Response answer_value(std::expected<T, E>&& r) {
  if (!r) return render(Failure(std::move(r.error())));
  return answer_value(std::move(*r));
}

template <class T, class E>
http::Response answer_value(Result<T, E>&& r) {
  return answer_value(static_cast<std::expected<T, E>&&>(r));
}

// One input of the function, taken from the call.
template <class P>
Result<P, Failure> take(Context& cx) {
  if constexpr (QueryRecord<P>) {
    // Decoded by the router; a call made without it (a test's) decodes here.
    if (const auto* q = static_cast<const P*>(cx.call().query.get())) return *q;
    auto r = json::read_query<P>(cx.request().query);
    if (!r) return std::unexpected(Failure(ApiError{400, std::string(router::kQueryRefused) + r.error().message}));
    return std::move(*r);
  } else if constexpr (PathValue<P> || IsParam<P>::value) {
    auto raw = cx.param(P::kParam);
    if (!raw) return std::unexpected(Failure(missing_path_parameter(P::kParam)));
    if constexpr (IsParam<P>::value)
      return P{std::string(*raw)};
    else
      return P::resolve(cx, *raw);
  } else {
    static_assert(json::IsRecord<P>, "a handler takes records and path values after its context");
    const auto& req = cx.request();
    auto body = json::read_body<P>(req.headers.get("content-type"), req.body);
    if (!body) return std::unexpected(Failure(from_body(std::move(body.error()))));
    return std::move(*body);
  }
}

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(Context&, A...)> {
  using Ret = R;
  using Inputs = std::tuple<std::remove_cvref_t<A>...>;
};

template <class P>
void path_names(std::vector<std::string_view>& out) {
  if constexpr (PathValue<P> || IsParam<P>::value) out.push_back(P::kParam);
}

template <class P>
std::optional<router::QueryForm> query_form_of() {
  if constexpr (QueryRecord<P>) return query_form<P>();
  else return std::nullopt;
}

// The query form of the one query record among a function's inputs.
template <class... P>
std::optional<router::QueryForm> query_input() {
  static_assert((0 + ... + (QueryRecord<P> ? 1 : 0)) <= 1, "a handler takes one query record at most");
  std::optional<router::QueryForm> form;
  ((QueryRecord<P> ? (void)(form = query_form_of<P>()) : (void)0), ...);
  return form;
}

// Takes every input in order; the first failure ends it.
template <class Tuple, std::size_t... I>
std::optional<Failure> take_all(Context& cx, Tuple& inputs, std::index_sequence<I...>) {
  std::optional<Failure> failed;
  [[maybe_unused]] auto one = [&](auto& slot) {
    if (failed) return;
    using P = std::remove_cvref_t<decltype(*slot)>;
    auto v = take<P>(cx);
    if (!v)
      failed.emplace(std::move(v.error()));
    else
      slot.emplace(std::move(*v));
  };
  (one(std::get<I>(inputs)), ...);
  return failed;
}

template <class T>
struct Slots;
template <class... P>
struct Slots<std::tuple<P...>> {
  using type = std::tuple<std::optional<P>...>;
};

}  // namespace detail

// The handler the router runs for a plain function: its inputs taken from
// the call (the first failure answers), then its answer. Routes binds
// through it; a test may run it on a call of its own.
template <class R, class... A>
router::Handler handler_of(R (*f)(Context&, A...), std::shared_ptr<state::ControlPlaneState> st) {
  static_assert(!detail::IsAsync<R>::value, "an awaitable function is bound through Routes");
  using Sig = detail::Signature<R (*)(Context&, A...)>;
  using Inputs = typename detail::Slots<typename Sig::Inputs>::type;
  return [f, st = std::move(st)](router::Call& call) -> http::Response {
    Context cx(call, st);
    Inputs inputs;
    if (auto failed = detail::take_all(cx, inputs, std::index_sequence_for<A...>{})) return render(*failed);
    return std::apply([&](auto&... in) { return detail::answer_value(f(cx, std::move(*in)...)); }, inputs);
  };
}

// A module's view of the router.
class Routes {
 public:
  Routes(router::Router& router, std::string_view module, std::shared_ptr<state::ControlPlaneState> st);

  template <class F>
  void get(std::string_view path, F f, Runs runs = Runs::BlockingPool,
           std::source_location at = std::source_location::current()) {
    bind("GET", path, f, runs, at);
  }
  template <class F>
  void post(std::string_view path, F f, Runs runs = Runs::BlockingPool,
           std::source_location at = std::source_location::current()) {
    bind("POST", path, f, runs, at);
  }
  template <class F>
  void put(std::string_view path, F f, Runs runs = Runs::BlockingPool,
           std::source_location at = std::source_location::current()) {
    bind("PUT", path, f, runs, at);
  }
  template <class F>
  void patch(std::string_view path, F f, Runs runs = Runs::BlockingPool,
           std::source_location at = std::source_location::current()) {
    bind("PATCH", path, f, runs, at);
  }
  template <class F>
  void del(std::string_view path, F f, Runs runs = Runs::BlockingPool,
           std::source_location at = std::source_location::current()) {
    bind("DELETE", path, f, runs, at);
  }
  template <class F>
  void any(std::string_view path, F f, Runs runs = Runs::BlockingPool,
           std::source_location at = std::source_location::current()) {
    bind("any", path, f, runs, at);
  }

  // Binds a function (see the top of this file) to one method entry. A
  // function run on the blocking pool first takes the permits of the place
  // that binds it (`at`, the binding's file and line): at most 64 of its
  // jobs, and 384 of all, run at once; later ones wait holding no thread.
  template <class R, class... A>
  void bind(std::string_view method, std::string_view path, R (*f)(Context&, A...), Runs runs,
            std::source_location at = std::source_location::current()) {
    using Sig = detail::Signature<R (*)(Context&, A...)>;
    using Inputs = typename detail::Slots<typename Sig::Inputs>::type;
    std::vector<std::string_view> names;
    (detail::path_names<std::remove_cvref_t<A>>(names), ...);
    router::Entry* entry = admit(method, path, names);
    if (!entry) return;
    auto st = state_;
    place(*entry, at);
    if (auto form = detail::query_input<std::remove_cvref_t<A>...>()) declare_query(*entry, *form);
    if constexpr (detail::IsAsync<R>::value) {
      put_async(*entry, [f, st](std::shared_ptr<router::Call> call, http::Respond respond) {
        struct Held {
          std::shared_ptr<router::Call> call;
          Context cx;
          Inputs inputs;
        };
        auto held = std::make_shared<Held>(Held{call, Context(*call, st), {}});
        if (auto failed = detail::take_all(held->cx, held->inputs, std::index_sequence_for<A...>{})) {
          respond(render(*failed));
          return;
        }
        auto run = std::apply([&](auto&... in) { return f(held->cx, std::move(*in)...); }, held->inputs);
        std::move(run).start([held, respond](auto value, std::exception_ptr error) {
          if (error) {
            respond(failed_handler(held->call->pattern, error));
            return;
          }
          respond(detail::answer_value(std::move(*value)));
        });
      });
    } else {
      router::Handler h = handler_of(f, st);
      if (runs == Runs::WhereRead)
        put_async(*entry, [h](std::shared_ptr<router::Call> call, http::Respond respond) { respond(h(*call)); });
      else
        put_sync(*entry, std::move(h), at);
    }
  }

  // Declares the query record of one of this module's routes that it
  // serves later: its requests are refused alike until then.
  template <class Q>
    requires QueryRecord<Q>
  void query(std::string_view method, std::string_view path) {
    if (router::Entry* entry = admit(method, path, {})) declare_query(*entry, detail::query_form<Q>());
  }

  // Refuses requests of one of this module's routes from their head alone,
  // before the body is read (a public route's own token, say).
  void head_check(std::string_view method, std::string_view path, router::HeadCheck check);

  // A route of this module that it does not serve yet: it keeps its 501
  // answer, and the table's check knows it is meant. `by` names the work
  // (the subsystem) that will serve it.
  void later(std::string_view method, std::string_view path, std::string_view by,
             std::source_location at = std::source_location::current());
  // The same for a list of a module's rows, "METHOD /path" each.
  void later(std::initializer_list<std::string_view> rows, std::string_view by,
             std::source_location at = std::source_location::current());

  std::string_view module() const { return module_; }
  // The first failure among the bindings, else success.
  const Status& status() const { return status_; }

 private:
  // Checks a binding before it is made: its entry, found once for all the
  // binding's settings, or none with the first failure recorded.
  router::Entry* admit(std::string_view method, std::string_view path,
                       const std::vector<std::string_view>& path_values);
  void declare_query(router::Entry& e, const router::QueryForm& form);
  // Notes the file and line of an admitted binding on its entry.
  void place(router::Entry& e, std::source_location at);
  void put_sync(router::Entry& e, router::Handler h, std::source_location at);
  void put_async(router::Entry& e, router::AsyncHandler h);
  static http::Response failed_handler(std::string_view pattern, std::exception_ptr error);

  router::Router& router_;
  std::string module_;
  std::shared_ptr<state::ControlPlaneState> state_;
  Status status_;
};

// A compiled source file's name as a path from the tree's top
// ("src/project/collections/routes.cpp"), however the build named it: the
// rule the blocking pool's sites use too (runtime::tree_path).
std::string tree_path(std::string_view file);

// One line of the control plane's list: a module and its router.
struct ModuleRouter {
  std::string_view module;
  void (*router)(Routes&);
};

// Runs every module's router over one router; the first module that binds
// wrongly stops it with its sentence. The state keeps `projects`, the lookup
// of every project path value (without one, the stand-in of
// set_project_lookup as it stands now), from its first binding on.
Status bind_modules(router::Router& router, std::shared_ptr<state::ControlPlaneState> st,
                    std::span<const ModuleRouter> modules, ProjectLookup projects = {});

}  // namespace rez::api
