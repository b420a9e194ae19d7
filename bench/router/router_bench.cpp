// The control plane's request path measured beside its floors, in one run:
//  - the whole layer stack and gate for an authenticated small route against
//    the bare public health route (aim: at most 3 times its cost);
//  - route matching over the whole table against a table of 16 routes
//    (a trie: the ratio stays near 1 however many routes there are).
// Prints each benchmark and then the two ratios; exits 1 when an aim is
// missed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "control/router/router.hpp"
#include "control/routes/table.hpp"

#include "aim.hpp"
#include "gbench_collect.hpp"

namespace {

using namespace rez;

// The gate's expected token and the x-rez-token header both come from this one constant, so the
// two sides cannot drift apart.
constexpr const char* kToken = "bench-machine-token";

// Each benchmark builds its own router before its timing loop, so the cost of building the table
// stays out of the figures. A table that fails to build aborts the run, as no ratio could be taken
// without it.
std::shared_ptr<router::Router> make_router(std::span<const routes::Row> rows) {
  router::Options opt;
  opt.post_blocking = [](std::function<void()> f) { f(); };  // inline: measures the stack, not thread hand-off
  opt.gate.machine_token = [] { return std::optional<std::string>(kToken); };
  auto r = router::Router::build(std::move(opt), rows);
  if (!r) std::abort();
  return *r;
}

// Takes a request through the service's two steps on the calling thread. When begin already gives
// an answer, finish is not called; otherwise the state from begin is handed on to finish. The
// callback writes to a local by reference and that local is returned straight after, so the answer
// must arrive before finish returns. Running posted work inline in make_router serves that.
http::Response serve(http::Service& svc, const http::Request& req) {
  auto b = svc.begin(req);
  if (b.answer) return *b.answer;
  http::Response out;
  svc.finish(req, b.state, [&](http::Response r) { out = std::move(r); });
  return out;
}

// Target and path get the same text, so pass only targets without a query string.
http::Request request(const char* target, bool token) {
  http::Request r;
  r.method = "GET";
  r.target = target;
  r.path = target;
  r.headers.add("Host", "127.0.0.1:7421");
  r.headers.add("x-rez-client", "ui");
  if (token) r.headers.add("x-rez-token", kToken);
  return r;
}

// The denominator of the first ratio. Its handler returns the same two-byte body as the
// authenticated one, so the handlers' own work weighs equally on both sides.
void BM_HealthBare(benchmark::State& state) {
  auto router = make_router(routes::all());
  (void)router->set_handler("GET", "/api/health", [](router::Call&) { return http::Response::json_text(200, "{}"); });
  auto svc = router::make_service(router);
  auto req = request("/api/health", false);
  for (auto _ : state) benchmark::DoNotOptimize(serve(*svc, req));
}
BENCHMARK(BM_HealthBare);

// The path binds :id to p1, and the request carries the token, unlike the health one.
void BM_AuthenticatedSmall(benchmark::State& state) {
  auto router = make_router(routes::all());
  (void)router->set_handler("GET", "/api/projects/:id/state",
                            [](router::Call&) { return http::Response::json_text(200, "{}"); });
  auto svc = router::make_service(router);
  auto req = request("/api/projects/p1/state", true);
  for (auto _ : state) benchmark::DoNotOptimize(serve(*svc, req));
}
BENCHMARK(BM_AuthenticatedSmall);

// Both matching benchmarks draw on this list, so they time the same mix of paths. It is built
// once, on the first call, and returned by reference so that later calls copy nothing.
const std::vector<std::string>& probe_paths() {
  static const std::vector<std::string> paths = {
      "/api/projects/p1/c/tasks/t1", "/api/projects/p1/git/worktree/w1/stat", "/api/dodezidov/banks/b/x/y/z",
      "/api/terminals/t1/send",      "/api/health",                           "/api/projects/p1/features/f1/pack",
      "/api/nowhere/at/all",         "/api/ssh/connections/c1/sftp/file",
  };
  return paths;
}

// Calls match_pattern on the router itself, with no service or handler in the timed loop. The
// index wraps round the eight probes: iteration 8 takes path 0 again.
void BM_MatchWholeTable(benchmark::State& state) {
  auto router = make_router(routes::all());
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(router->match_pattern(probe_paths()[i++ % probe_paths().size()]));
}
BENCHMARK(BM_MatchWholeTable);

// The first seven rows each match one probe, while /api/nowhere/at/all matches none, so a miss is
// timed too. For example, /api/dodezidov/banks/b/x/y/z fits the row ending in *rest.
void BM_MatchSmallTable(benchmark::State& state) {
  // The same kinds of paths against a table of 16 routes of the same shapes.
  static const routes::Row rows[] = {
      {"o", "/api/projects/:id/c/:col/:rid", routes::M_GET, 0, routes::Layer::none},
      {"o", "/api/projects/:id/git/worktree/:name/stat", routes::M_GET, 0, routes::Layer::none},
      {"o", "/api/dodezidov/banks/:bank/*rest", routes::M_GET, 0, routes::Layer::none},
      {"o", "/api/terminals/:id/send", routes::M_POST, 0, routes::Layer::none},
      {"o", "/api/health", routes::M_GET, 0, routes::Layer::none},
      {"o", "/api/projects/:id/features/:fid/pack", routes::M_GET, 0, routes::Layer::none},
      {"o", "/api/ssh/connections/:id/sftp/file", routes::M_GET, 0, routes::Layer::none},
      {"o", "/api/projects/:id", routes::M_GET, 0, routes::Layer::none},
      {"o", "/api/projects", routes::M_GET, 0, routes::Layer::none},
      {"o", "/api/terminals", routes::M_GET, 0, routes::Layer::none},
      {"o", "/api/terminals/events", routes::M_GET, 0, routes::Layer::none},
      {"o", "/api/ssh/connections", routes::M_GET, 0, routes::Layer::none},
      {"o", "/api/projects/:id/git/status", routes::M_GET, 0, routes::Layer::none},
      {"o", "/api/projects/:id/features", routes::M_GET, 0, routes::Layer::none},
      {"o", "/api/dodezidov/status", routes::M_GET, 0, routes::Layer::none},
      {"o", "/api/schema", routes::M_GET, 0, routes::Layer::none},
  };
  auto router = make_router(rows);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(router->match_pattern(probe_paths()[i++ % probe_paths().size()]));
}
BENCHMARK(BM_MatchSmallTable);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  rez::bench::Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // The names must equal the registered function names, and the order matters: the first is
  // divided by the second, so 900 ns over 250 ns gives 3.6, above the aim of 3.
  const double gate = rep.ratio("BM_AuthenticatedSmall", "BM_HealthBare");
  const double match = rep.ratio("BM_MatchWholeTable", "BM_MatchSmallTable");
  std::printf("ratio authenticated/health: %.2f (aim: at most 3)\n", gate);
  std::printf("ratio match whole/small table: %.2f (aim: at most 1.5)\n", match);
  benchmark::Shutdown();
  rez::bench::Aims aims;
  aims.at_most("authenticated / health", gate, 3.0);
  aims.at_most("match whole / small table", match, 1.5);
  return aims.exit_code();
}
