// The deployments view's lookups against their floor. A loopback stand-in
// for Cloudflare's and GitHub's APIs answers every request after 20 ms, one
// thread per connection. The view (asked afresh, so nothing is kept) covers
// 50 projects of 4 Worker targets each: 50 GitHub runs, then per target the
// Worker's deployments and its version, 12 lookups at a time. The floor
// sends the same 450 requests with the bare HTTP client, 12 at a time in the
// same two rounds. Aim: the view at most 1.3x the floor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "aim.hpp"
#include "base/env/env.hpp"
#include "base/testing/loopback_listener.hpp"
#include "providers/deployments/view.hpp"
#include "rounds.hpp"
#include "slow_stub.hpp"
#include "service/daemon/http_client.hpp"

namespace {

constexpr int kProjects = 50;
constexpr int kTargetsEach = 4;
// `count` items, 12 threads at a time, each batch joined before the next.
template <class F>
void twelve_at_a_time(int count, F&& work) {
  for (int start = 0; start < count; start += 12) {
    std::vector<std::jthread> batch;
    for (int i = start; i < std::min(count, start + 12); ++i) batch.emplace_back([&work, i] { work(i); });
  }
}

}  // namespace

int main() {
  rez::bench::SlowStub stub;
  namespace env = rez::env;
  env::set_process("REZ_CLOUDFLARE_API_BASE", stub.base());
  env::set_process("CLOUDFLARE_API_TOKEN", "bench-token");
  env::set_process("CLOUDFLARE_ACCOUNT_ID", "acc1");
  env::set_process("REZ_GITHUB_API_BASE", stub.base());
  env::set_process("GITHUB_TOKEN", "bench-gh-token");

  std::vector<rez::deployments::ProjectDeployInfo> infos;
  for (int p = 0; p < kProjects; ++p) {
    rez::deployments::ProjectDeployInfo info;
    info.id = "p" + std::to_string(p);
    info.github_full_name = "acme/p" + std::to_string(p);
    info.deploy_branch = "main";
    for (int t = 0; t < kTargetsEach; ++t) {
      rez::project::DeployTarget target;
      target.name = "w" + std::to_string(p) + "-" + std::to_string(t);
      target.id = "worker-" + target.name;
      target.kind = "worker";
      info.targets.push_back(std::move(target));
    }
    infos.push_back(std::move(info));
  }

  auto made = rez::daemon::HttpClient::make(std::chrono::seconds(3), std::chrono::seconds(10), 1 << 20,
                                            rez::daemon::TlsSettings{});
  rez::bench::Aims aims;
  if (!aims.holds("the HTTP client is built", made.has_value())) return aims.exit_code();
  const rez::daemon::HttpClient client = *made;
  std::atomic<int> failed{0};
  const auto get = [&](const std::string& path) {
    rez::daemon::HttpExchange x;
    x.url = stub.base() + path;
    x.headers = {{"Authorization", "Bearer bench-token"}};
    auto a = client.send(x);
    if (!a || a->status != 200) ++failed;
  };
  const auto floor = [&] {
    twelve_at_a_time(kProjects, [&](int p) {
      get("/repos/acme/p" + std::to_string(p) + "/actions/runs?per_page=1&branch=main");
    });
    twelve_at_a_time(kProjects * kTargetsEach, [&](int i) {
      const std::string script = "/accounts/acc1/workers/scripts/w" + std::to_string(i / kTargetsEach) + "-" +
                                 std::to_string(i % kTargetsEach);
      get(script + "/deployments");
      get(script + "/versions/v1");
    });
  };
  std::size_t versions = 0, runs = 0;
  const auto code = [&] {
    auto view = rez::deployments::build_view(rez::deployments::live_sources(true), infos, "2027-01-02T00:00:00Z");
    versions = runs = 0;
    if (!view) return;
    for (const auto& row : view->find("targets")->as_array()) {
      versions += row.find("version")->is_object();
      runs += row.find("ci")->is_object();
    }
  };
  code();
  aims.holds("every target has its version and its CI run", versions == 200 && runs == 200);
  floor();
  aims.holds("the floor's requests all answered", failed.load() == 0);

  const auto t = rez::bench::turns(5, floor, code);
  std::printf("the deployments view of %d projects, %d Worker targets (450 lookups, 20 ms each): %.1f ms against "
              "the same requests 12 at a time by the bare client %.1f ms (%.2fx median, %.2fx best) [aim 1.3]\n",
              kProjects, kProjects * kTargetsEach, t.code_median(), t.floor_median(), t.ratio(), t.best_ratio());
  aims.at_most("deployments view / bare client 12 at a time", t.ratio(), 1.3);
  return aims.exit_code();
}
