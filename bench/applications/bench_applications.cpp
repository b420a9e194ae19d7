// rez_bench_applications: through the real control plane in this process
// (the same layers, gate and token check as kivd's listener, no socket):
// - GET /api/applications over 1,000 projects, 100 of them applications of
//   9 members each, against GET /api/projects over the same (<= 1.5x);
// - the scan estimate of an application whose source holds 20,000 files
//   (the route, and its plan alone) against `find -type f -printf '%s\n'`
//   of the same folder (<= 3x).
// Exits 1 when an aim is missed.
#include <cstdio>
#include <filesystem>
#include <string>

#include "aim.hpp"
#include "app/control_plane/in_process.hpp"
#include "base/json/value.hpp"
#include "base/testing/testing.hpp"
#include "project/application_routes/scan.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
using namespace rez;
using control_plane::InProcess;

namespace {

InProcess::Answer as_ui(const InProcess& plane, const std::string& method, const std::string& target,
                        const std::string& body = {}) {
  return plane.call_with(method, target, body, {{"x-rez-client", "ui"}, {"content-type", "application/json"}});
}

std::size_t list_size(const json::Value& v, std::string_view key) {
  const json::Value* list = key.empty() ? &v : v.find(key);
  return list && list->is_array() ? list->as_array().size() : 0;
}

}  // namespace

int main() {
  bench::Aims aims;
  testing::TempDir code;
  InProcess plane;

  // 1,000 projects: every tenth an application, the nine after it its members.
  bool made = true;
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

  std::size_t projects = 0, applications = 0;
  const double projects_ms = bench::best_ms([&] {
    auto a = as_ui(plane, "GET", "/api/projects");
    const json::Value v = a.json();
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
  for (int d = 0; d < 200; ++d)
    for (int f = 0; f < 100; ++f)
      testing::write_file(repo / ("pkg" + std::to_string(d)) / ("m" + std::to_string(f) + ".ts"),
                          "export const v" + std::to_string(f) + " = " + std::to_string(d * 100 + f) + ";\n");
  testing::run_shell("git init -q '" + repo.string() + "'");
  made = plane.call("POST", "/api/projects",
                    R"({"id":"big","title":"Big","projectType":"coding","folder":")" + repo.string() + R"("})")
             .status == 200 &&
         as_ui(plane, "PUT", "/api/projects/big/application", R"({"enabled":true})").status == 200;
  if (!aims.holds("the 20,000-file application is made", made)) return aims.exit_code();

  const std::string find = "find '" + repo.string() + "' -type f -printf '%s\\n' > /dev/null";
  const double find_ms = bench::best_ms([&] { testing::run_shell(find); }, [] {}, 5);
  std::uint64_t files = 0;
  const double route_ms = bench::best_ms(
      [&] {
        auto a = as_ui(plane, "POST", "/api/projects/big/application/scan/estimate");
        const json::Value v = a.json();
        const json::Value* e = v.find("estimate");
        const json::Value* n = e ? e->find("files") : nullptr;
        files = 0;
        if (a.status != 200 || !n || !n->get_u64(files)) {
          files = 0;
          std::fprintf(stderr, "estimate answered %d: %.300s\n", static_cast<int>(a.status), a.body.c_str());
        }
      },
      [] {}, 5);
  bool planned = true;
  const double plan_ms = bench::best_ms(
      [&] { planned = planned && application_routes::scan_plan(plane.root(), "big", {}).has_value(); }, [] {}, 5);
  aims.holds("the estimate counts the 20,000 files", files >= 20000);
  aims.holds("every plan is made", planned);
  std::printf("estimate of a 20,000-file source: find -printf %.2f ms, the estimate route %.2f ms (%llu files) (%.2fx), "
              "its plan alone %.2f ms (%.2fx)\n",
              find_ms, route_ms, static_cast<unsigned long long>(files), route_ms / find_ms, plan_ms, plan_ms / find_ms);
  aims.at_most("the estimate route / find -printf of the source", route_ms / find_ms, 3.0);
  return aims.exit_code();
}
