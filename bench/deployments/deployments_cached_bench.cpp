// rez_bench_deployments_cached [rounds]: the deployments view that its
// sources have already answered, on the kivd program beside this one,
// against GET /api/health on the same kept connection in the same rounds.
// The project declares 64 Worker targets; a stand-in for Cloudflare's API
// answers each request after 20 ms, so a view that asked again would show
// at once. Aim: the kept view at most 3x the health answer (medians).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "aim.hpp"
#include "base/json/parse.hpp"
#include "http_kept.hpp"
#include "kivd_child.hpp"
#include "rounds.hpp"
#include "slow_stub.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "d3c4d3c4d3c4d3c4d3c4d3c4d3c4d3c4d3c4d3c4d3c4d3c4d3c4d3c4d3c4d3c4";
constexpr int kTargets = 64;

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 200;
  rez::bench::Aims aims;
  rez::bench::SlowStub stub;
  const fs::path exe = fs::canonical("/proc/self/exe").parent_path() / "kivd";
  const fs::path base = fs::temp_directory_path() / ("rez-bench-deployments-cached-" + std::to_string(::getpid()));
  rez::bench::KivdChild k = rez::bench::spawn_kivd(
      exe, base,
      {std::string("MACHINE_TOKEN=") + kToken, "REZ_CLOUDFLARE_API_BASE=" + stub.base(), "CLOUDFLARE_API_TOKEN=bench-token",
       "CLOUDFLARE_ACCOUNT_ID=acc1", "REZ_GITHUB_API_BASE=" + stub.base()});
  const int port = rez::bench::wait_kivd_port(k);
  if (!aims.holds("kivd starts", k.pid > 0 && port > 0)) {
    rez::bench::stop_kivd(k);
    return aims.exit_code();
  }
  rez::bench::TokenApi api(port, kToken);
  for (int i = 0; i < 200 && api.call("GET", "/api/health") != 200; ++i) usleep(25000);

  std::string targets = R"({"targets":[)";
  for (int i = 0; i < kTargets; ++i) targets += std::string(i ? "," : "") + R"({"kind":"worker","name":"w)" + std::to_string(i) + "\"}";
  targets += "]}";
  const bool made = api.call("POST", "/api/projects", R"({"id":"p1","title":"Shop","repo":false})") == 200 &&
                    api.call("PUT", "/api/projects/p1/deploy/targets", targets) == 200;
  aims.holds("the project and its targets are made", made);
  const std::string view = "/api/projects/p1/deployments";
  const bool first = api.call("GET", view) == 200;
  std::size_t versions = 0;
  if (auto v = rez::json::parse(api.body()); v && v->find("targets"))
    for (const auto& row : v->find("targets")->as_array()) versions += row.find("version") && row.find("version")->is_object();
  aims.holds("the first view has every target's version", first && versions == kTargets);

  int failed = 0;
  const auto t = rez::bench::turns(
      rounds, [&] { failed += api.call("GET", "/api/health") != 200; }, [&] { failed += api.call("GET", view) != 200; });
  aims.holds("every answer was 200", failed == 0);
  std::printf("the kept deployments view of %d Worker targets: %.3f ms against GET /api/health %.3f ms "
              "(%.2fx median, %.2fx best) [aim 3]\n",
              kTargets, t.code_median(), t.floor_median(), t.ratio(), t.best_ratio());
  aims.at_most("kept deployments view / health", t.ratio(), 3.0);
  rez::bench::stop_kivd(k);
  std::error_code ec;
  fs::remove_all(base, ec);
  return aims.exit_code();
}
