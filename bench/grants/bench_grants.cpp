// rez_bench_grants, in one run:
//  1. a request that carries an agent grant (1,000 grants stored, the grant
//     held to three projects, a body naming all three) through the router
//     and gate, against the same request with the machine token (aims: at
//     most 2x, and under 10 µs added);
//  2. 100 mints into a fresh grants file, against writing the same 100
//     successive file contents through a temp file and a rename (aim: at
//     most 1.5x).
// Prints the medians of several rounds and the ratios; exits 1 when an aim
// is missed.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "governance/agent_grants/decision.hpp"
#include "governance/agent_grants/store.hpp"
#include "governance/standing_order/standing_order.hpp"
#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "control/router/router.hpp"
#include "control/routes/table.hpp"

#include "aim.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace rez;

namespace {

constexpr const char* kMachineToken = "bench-machine-token";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

http::Response serve(http::Service& svc, const http::Request& req) {
  auto b = svc.begin(req);
  if (b.answer) return *b.answer;
  http::Response out;
  svc.finish(req, b.state, [&](http::Response r) { out = std::move(r); });
  return out;
}

http::Request agents_post(const std::string& token) {
  http::Request r;
  r.method = "POST";
  r.target = "/api/agents";
  r.path = "/api/agents";
  r.headers.add("Host", "127.0.0.1:7421");
  r.headers.add("x-rez-token", token);
  r.headers.add("content-type", "application/json");
  r.body = R"({"name":"w1","profile":"claude","projectId":"p1","context":{"project":"p2"},)"
           R"("items":[{"projectId":"p3"}]})";
  return r;
}

// Nanoseconds per request of a batch of `n`.
double batch(http::Service& svc, const http::Request& req, int n) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = serve(svc, req);
    if (r.status != 200) {
      std::fprintf(stderr, "unexpected answer %u: %s\n", r.status, r.body.c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/rez-bench-grants-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const auto& order = standing_order::default_order();

  // ---- the decision ---------------------------------------------------------
  rez::env::set_process("XDG_CONFIG_HOME", (dir / "decision").c_str());
  std::string token;
  for (int i = 0; i < 1000; ++i) {
    auto m = agent_grants::mint_plain("agent-" + std::to_string(i), {"agents"}, {"p1", "p2", "p3"}, 3600, order);
    if (!m) {
      std::fprintf(stderr, "mint: %s\n", m.error().message.c_str());
      return 1;
    }
    if (i == 500) token = m->token;
  }
  router::Options opt;
  opt.post_blocking = [](std::function<void()> f) { f(); };  // inline: measures the path, not thread hand-off
  opt.gate.machine_token = [] { return std::optional<std::string>(kMachineToken); };
  opt.gate.agent_grants = &agent_grants::authorize_request;
  auto built = router::Router::build(std::move(opt), routes::all());
  if (!built) return 1;
  auto router = *built;
  (void)router->set_handler("POST", "/api/agents", [](router::Call&) { return http::Response::json_text(200, "{}"); });
  auto svc = router::make_service(router);
  const auto with_grant = agents_post(token);
  const auto with_machine = agents_post(kMachineToken);
  batch(*svc, with_grant, 200);  // warm the cache and the last-use write
  // Batches of the two alternate, so a busy moment of the machine falls on
  // both alike.
  std::vector<double> machine_rounds, grant_rounds;
  for (int round = 0; round < 31; ++round) {
    machine_rounds.push_back(batch(*svc, with_machine, 500));
    grant_rounds.push_back(batch(*svc, with_grant, 500));
  }
  const double machine_ns = median(machine_rounds), grant_ns = median(grant_rounds);

  // ---- mints against their writes -----------------------------------------
  std::vector<double> mint_rounds, write_rounds;
  for (int round = 0; round < 5; ++round) {
    const fs::path home = dir / ("mints-" + std::to_string(round));
    rez::env::set_process("XDG_CONFIG_HOME", home.c_str());
    agent_grants::forget_cache();
    const auto t0 = Clock::now();
    for (int i = 0; i < 100; ++i)
      if (!agent_grants::mint_plain("m-" + std::to_string(i), {"core"}, {"p1"}, 3600, order)) return 1;
    mint_rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());

    // The same file contents one after another, untimed: the mints are made
    // again into a second folder, keeping every file they wrote.
    std::vector<std::string> contents;
    {
      const fs::path again = dir / ("again-" + std::to_string(round));
      rez::env::set_process("XDG_CONFIG_HOME", again.c_str());
      agent_grants::forget_cache();
      for (int i = 0; i < 100; ++i) {
        if (!agent_grants::mint_plain("m-" + std::to_string(i), {"core"}, {"p1"}, 3600, order)) return 1;
        contents.push_back(read_all(again / "rez-platform" / "agent-grants.json"));
      }
    }
    const fs::path floor_dir = dir / ("floor-" + std::to_string(round));
    fs::create_directories(floor_dir);
    const fs::path target = floor_dir / "agent-grants.json";
    const auto t1 = Clock::now();
    for (std::size_t i = 0; i < contents.size(); ++i) {
      const fs::path tmp = floor_dir / ("agent-grants.json." + std::to_string(i) + ".tmp");
      if (!paths::replace_via(tmp, target, contents[i], 0600)) return 1;
    }
    write_rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t1).count());
  }
  const double mint_us = median(mint_rounds), write_us = median(write_rounds);

  std::printf("request with the machine token: %.0f ns\n", machine_ns);
  std::printf("request with an agent grant (1,000 stored, 3 projects in the body): %.0f ns\n", grant_ns);
  std::printf("ratio grant/machine token: %.2f (aim: at most 2), added: %.2f us (aim: under 10)\n",
              grant_ns / machine_ns, (grant_ns - machine_ns) / 1000.0);
  std::printf("100 mints: %.0f us; 100 temp-file-and-rename writes of the same files: %.0f us\n", mint_us, write_us);
  std::printf("ratio mints/writes: %.2f (aim: at most 1.5)\n", mint_us / write_us);
  std::error_code ec;
  fs::remove_all(dir, ec);
  rez::bench::Aims aims;
  aims.at_most("request with a grant / machine token", grant_ns / machine_ns, 2.0);
  aims.at_most("added by a grant, us", (grant_ns - machine_ns) / 1000.0, 10.0);
  aims.at_most("mints / writes", mint_us / write_us, 1.5);
  return aims.exit_code();
}
