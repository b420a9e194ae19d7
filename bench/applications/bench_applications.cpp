// rez_bench_applications: through the real control plane in this process
// (the same layers, gate and token check as kivd's listener, no socket):
// - GET /api/applications over 1,000 projects, 100 of them applications of
//   9 members each, against GET /api/projects over the same (<= 1.5x);
// - the scan estimate of an application whose source holds 20,000 files
//   (the route, and its plan alone) against `find -type f -printf '%s\n'`
//   of the same folder (<= 3x);
// - GET /api/projects/:id/application/graph/nodes/:node through the real
//   kivd program against the same GET straight to the real doz_irodaz
//   beside it, one kept connection each, p50 (<= 2x).
// `rez_bench_applications graph` runs the last one alone.
// Exits 1 when an aim is missed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "aim.hpp"
#include "app/control_plane/in_process.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/testing/testing.hpp"
#include "doz_irodaz_child.hpp"
#include "http_kept.hpp"
#include "kivd_child.hpp"
#include "panels/application_routes/scan.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
using namespace rez;
using control_plane::InProcess;

namespace {

InProcess::Answer as_ui(const InProcess& plane, const std::string& method, const std::string& target,
                        const std::string& body = {}) {
  return plane.call_with(method, target, body, {{"x-rez-client", "ui"}, {"content-type", "application/json"}});
}

// An empty key means that the answer itself should be the array. A missing key or a value that is
// no array counts as 0, so an answer of the wrong shape fails the count checks in main.
std::size_t list_size(const json::Value& v, std::string_view key) {
  const json::Value* list = key.empty() ? &v : v.find(key);
  return list && list->is_array() ? list->as_array().size() : 0;
}

// Put into the environment for kivd and sent back to it in X-REZ-Token, so both uses have to share
// this one string.
constexpr const char* kMachineToken = "bench-applications-machine-token-0123456789abcdef";

// One node of an application's graph read through kivd (its project list,
// the application lookup, the service's files, its worker's connection to the
// service) and straight from doz_irodaz, in alternating windows.
void node_through_kivd(bench::Aims& aims) {
  testing::TempDir dir;
  // Set before kivd is spawned: a later change here would not reach a process that is already
  // running.
  rez::env::set_process("MACHINE_TOKEN", kMachineToken);
  // The two programs are taken from the folder this benchmark's own binary lies in, so the working
  // directory does not matter, but all three have to be built side by side.
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  auto kivd = bench::spawn_kivd(bin / "kivd", dir.path());
  const fs::path root = dir.path() / "root";
  auto graph = bench::spawn_doz_irodaz(bin / "doz_irodaz", root, dir.path() / "doz.stderr");
  // Both early returns and the normal path call this, so a new way out of the function must call
  // it too or it leaves the two processes unstopped.
  auto stop = [&] {
    bench::stop_kivd(kivd);
    bench::stop_doz_irodaz(graph);
  };
  const int kivd_port = bench::wait_kivd_port(kivd);
  const bool graph_up = bench::wait_doz_irodaz(graph, root);
  const int graph_port = graph.port;
  const std::string graph_token = graph.token;
  if (!aims.holds("kivd and doz_irodaz start in one root", kivd_port > 0 && graph_up)) {
    std::fprintf(stderr, "see %s and %s\n", (dir.path() / "stderr").c_str(), (dir.path() / "doz.stderr").c_str());
    stop();
    return;
  }

  // Each header line carries its own CRLF, the line end HTTP asks for, so a new header can simply
  // be appended.
  const std::string as_owner = std::string("X-REZ-Token: ") + kMachineToken + "\r\nx-rez-client: ui\r\n";
  const std::string as_caller = "X-ZID-Edada-Token: " + graph_token + "\r\n";
  bench::KeptConnection through(kivd_port), straight(graph_port);
  bool ready = false;
  // Up to 400 tries with 25 ms between them, so about 10 s of waiting before giving up. A timeout
  // is not reported here: ready stays false, which skips the set-up requests below and fails their
  // check.
  for (int i = 0; i < 400 && !ready; ++i) {
    ready = through.request("GET", "/api/health", as_owner, "") == 200;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const fs::path repo = dir.path() / "code/app";
  testing::write_file(repo / "src/a.ts", "export const a = 1;\n");
  testing::run_shell("git init -q '" + repo.string() + "'");
  // A generation of 2,000 files with a function each, the read node holding
  // 20 edges, so the service does a real lookup and walk.
  std::string nodes, edges;
  // Gives 2,000 file nodes and 2,000 function nodes, with 2,000 "contains" edges and 20 "imports"
  // edges. The ids written here are the ones that the layer, the two GET targets and same_node
  // name, so they change together.
  for (int i = 0; i < 2000; ++i) {
    const std::string f = "src/m" + std::to_string(i) + ".ts";
    nodes += std::string(i ? "," : "") + R"({"id":"file:)" + f + R"(","type":"file","name":"m.ts","filePath":")" + f +
             R"("},{"id":"function:)" + f + R"(:run","type":"function","name":"run","filePath":")" + f + R"("})";
    edges += std::string(i ? "," : "") + R"({"source":"file:)" + f + R"(","target":"function:)" + f +
             R"(:run","type":"contains"})";
    // Starting at 1 keeps m0 from importing itself, and the "contains" edge just added makes the
    // leading comma valid JSON. With its own function and these 20 imports, m0 has the 21
    // neighbours that same_node expects.
    if (i > 0 && i <= 20)
      edges += R"(,{"source":"file:src/m0.ts","target":"file:)" + f + R"(","type":"imports"})";
  }
  const std::string gen = R"({"graph":{"nodes":[)" + nodes + R"(],"edges":[)" + edges +
                          R"(],"layers":[{"id":"app","name":"App","nodeIds":["file:src/m0.ts"]}]}})";
  // The order matters: the project is made, then turned into an application, then given its
  // generation. The chain stops at the first request that fails, so last_body below is the answer
  // of that very request.
  ready = ready &&
          through.request("POST", "/api/projects", as_owner,
                          R"({"id":"app","title":"App","projectType":"coding","folder":")" + repo.string() + R"("})") ==
              200 &&
          through.request("PUT", "/api/projects/app/application", as_owner, R"({"enabled":true})") == 200 &&
          through.request("POST", "/api/projects/app/application/graph/generation", as_owner, gen) == 200;
  if (!aims.holds("the application and its generation are made through kivd", ready)) {
    std::fprintf(stderr, "last answer: %.300s\n", through.last_body().c_str());
    stop();
    return;
  }

  // The colon and slash of the id file:src/m0.ts are percent-encoded as %3A and %2F, so the id
  // stays one segment of the path. Both targets ask for the same node.
  const std::string via_kivd = "/api/projects/app/application/graph/nodes/file%3Asrc%2Fm0.ts";
  const std::string direct = "/v1/projects/app/app/nodes/file%3Asrc%2Fm0.ts";
  // A status of 200 is not enough: the body has to hold the right node and its full neighbour
  // list, or a quick but empty answer would look like a good time.
  auto same_node = [](const std::string& body) {
    auto v = json::parse(body);
    if (!v || !v->is_object()) return false;
    const json::Value* n = v->find("node");
    const json::Value* id = n ? n->find("id") : nullptr;
    const json::Value* list = v->find("neighbours");
    return id && id->is_string() && id->as_string() == "file:src/m0.ts" && list && list->is_array() &&
           list->as_array().size() == 21;
  };
  std::vector<double> kivd_us, graph_us;
  bool answered = true;
  // The clock stops before the body is parsed and checked, so that work is in neither side's
  // figure. A null `into` drops the time but still checks the answer, and one bad answer keeps
  // `answered` false to the end.
  auto timed = [&](bench::KeptConnection& c, const std::string& target, const std::string& headers,
                   std::vector<double>* into) {
    const auto t0 = std::chrono::steady_clock::now();
    const int status = c.request("GET", target, headers, "");
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    answered = answered && status == 200 && same_node(c.last_body());
    if (into) into->push_back(us);
  };
  for (int i = 0; i < 100; ++i) {  // warm both sides
    timed(through, via_kivd, as_owner, nullptr);
    timed(straight, direct, as_caller, nullptr);
  }
  // 20 windows of 50 give 1,000 samples a side. The sides take turns request by request, so a
  // change of the machine's load falls on both.
  for (int window = 0; window < 20; ++window)
    for (int i = 0; i < 50; ++i) {
      timed(through, via_kivd, as_owner, &kivd_us);
      timed(straight, direct, as_caller, &graph_us);
    }
  stop();
  aims.holds("every GET answers the node with its 21 neighbours", answered);
  // The aim compares the two medians, which a few slow requests hardly move; the p99 figures are
  // only printed.
  const double k50 = bench::percentile(kivd_us, 0.5), g50 = bench::percentile(graph_us, 0.5);
  std::printf("GET one node of a 4,000-node graph, %zu each: through kivd p50 %.0f us p99 %.0f us; straight to "
              "doz_irodaz p50 %.0f us p99 %.0f us (%.2fx)\n",
              kivd_us.size(), k50, bench::percentile(kivd_us, 0.99), g50, bench::percentile(graph_us, 0.99), k50 / g50);
  aims.at_most("GET a graph node through kivd / straight to doz_irodaz, p50", k50 / g50, 2.0);
}

}  // namespace

// The parts share one Aims, so a missed ratio is noted and the later parts still run. A failed
// set-up returns at once, because the figures after it would measure nothing, and then the kivd
// part does not run either.
int main(int argc, char** argv) {
  bench::Aims aims;
  if (argc > 1 && std::string_view(argv[1]) == "graph") {
    node_through_kivd(aims);
    return aims.exit_code();
  }
  // Declared before the plane, so it is destroyed after it: the folder of the "big" project
  // outlives the plane that refers to it.
  testing::TempDir code;
  InProcess plane;

  // 1,000 projects: every tenth an application, the nine after it its members.
  bool made = true;
  // The tens project is made and enabled before its members name it as parent: for i = 37 the
  // parent is p30 (37 - 37 % 10), enabled seven rounds earlier.
  for (int i = 0; i < 1000 && made; ++i) {
    const std::string id = "p" + std::to_string(i);
    made = plane.call("POST", "/api/projects", R"({"id":")" + id + R"(","title":"Project )" + std::to_string(i) +
                                                   R"(","projectType":"coding","repo":false})")
               .status == 200;
    if (!made) break;
    if (i % 10 == 0)
      made = as_ui(plane, "PUT", "/api/projects/" + id + "/application", R"({"enabled":true})").status == 200;
    else
      made = plane.call("PUT", "/api/projects/" + id + "/parent", R"({"parentId":"p)" + std::to_string(i - i % 10) +
                                                                     R"("})")
                 .status == 200;
  }
  if (!aims.holds("the 1,000 projects and their applications are made", made)) return aims.exit_code();

  // Every run overwrites these counts and a failed answer sets 0, so the checks below see the last
  // run. Parsing the body is inside the measured function on both sides.
  std::size_t projects = 0, applications = 0;
  const double projects_ms = bench::best_ms([&] {
    auto a = as_ui(plane, "GET", "/api/projects");
    const json::Value v = a.json();
    // Takes the list either as the bare answer or under "projects"; the shape that does not fit
    // counts 0, so the larger count is the real one.
    projects = a.status == 200 ? std::max(list_size(v, ""), list_size(v, "projects")) : 0;
  });
  const double applications_ms = bench::best_ms([&] {
    auto a = as_ui(plane, "GET", "/api/applications");
    applications = a.status == 200 ? list_size(a.json(), "applications") : 0;
  });
  aims.holds("GET /api/projects lists the 1,000 projects", projects == 1000);
  aims.holds("GET /api/applications lists the 100 applications", applications == 100);
  std::printf("1,000 projects (100 applications): GET /api/projects %.2f ms (%zu), GET /api/applications %.2f ms (%zu) "
              "(%.2fx)\n",
              projects_ms, projects, applications_ms, applications, applications_ms / projects_ms);
  aims.at_most("GET /api/applications / GET /api/projects", applications_ms / projects_ms, 1.5);

  // An application whose own repository holds 20,000 files in 200 folders.
  const fs::path repo = code / "big";
  // 200 folders of 100 files make the 20,000. The value d * 100 + f differs in every file, for
  // example 307 for folder 3, file 7.
  for (int d = 0; d < 200; ++d)
    for (int f = 0; f < 100; ++f)
      testing::write_file(repo / ("pkg" + std::to_string(d)) / ("m" + std::to_string(f) + ".ts"),
                          "export const v" + std::to_string(f) + " = " + std::to_string(d * 100 + f) + ";\n");
  // Nothing is added or committed, so all the files are untracked and the estimate has to count
  // them as such.
  testing::run_shell("git init -q '" + repo.string() + "'");
  made = plane.call("POST", "/api/projects",
                    R"({"id":"big","title":"Big","projectType":"coding","folder":")" + repo.string() + R"("})")
             .status == 200 &&
         as_ui(plane, "PUT", "/api/projects/big/application", R"({"enabled":true})").status == 200;
  if (!aims.holds("the 20,000-file application is made", made)) return aims.exit_code();

  // Printing %s, the size, makes find stat each file rather than only list names. The doubled
  // backslash leaves \n for find itself to read. The walk also enters .git.
  const std::string find = "find '" + repo.string() + "' -type f -printf '%s\\n' > /dev/null";
  const double find_ms = bench::best_ms([&] { testing::run_shell(find); }, [] {}, 5);
  std::uint64_t files = 0;
  const double route_ms = bench::best_ms(
      [&] {
        auto a = as_ui(plane, "POST", "/api/projects/big/application/scan/estimate");
        const json::Value v = a.json();
        const json::Value* e = v.find("estimate");
        const json::Value* n = e ? e->find("files") : nullptr;
        // Cleared in each run, so a last run that fails cannot pass on the count of an earlier
        // one.
        files = 0;
        if (a.status != 200 || !n || !n->get_u64(files)) {
          files = 0;
          std::fprintf(stderr, "estimate answered %d: %.300s\n", static_cast<int>(a.status), a.body.c_str());
        }
      },
      [] {}, 5);
  // Calls the planner directly, without the route around it, so the two printed times show what
  // the route adds. The plan's time has no aim of its own.
  bool planned = true;
  const double plan_ms = bench::best_ms(
      [&] { planned = planned && application_routes::scan_plan(plane.root(), "big", {}).has_value(); }, [] {}, 5);
  aims.holds("the estimate counts the 20,000 files", files >= 20000);
  aims.holds("every plan is made", planned);
  std::printf("estimate of a 20,000-file source: find -printf %.2f ms, the estimate route %.2f ms (%llu files) (%.2fx), "
              "its plan alone %.2f ms (%.2fx)\n",
              find_ms, route_ms, static_cast<unsigned long long>(files), route_ms / find_ms, plan_ms, plan_ms / find_ms);
  aims.at_most("the estimate route / find -printf of the source", route_ms / find_ms, 3.0);
  // Comes last because it changes MACHINE_TOKEN in this process's environment; by now the
  // in-process plane has answered all its requests.
  node_through_kivd(aims);
  return aims.exit_code();
}
