// rez_bench_spaces [rounds]: GET /api/spaces of the kivd program beside this
// one, with 24 workspaces over 1,000 projects, on one keep-alive loopback
// connection, beside loading the workspace document of the same root and
// listing its projects' metas in this process (what every answer of the
// list needs to read), in the same run. Timed pairs alternate, one of each
// per round; the figures are medians. Aim: at most 1.5x. Exits 1 when it
// is missed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "aim.hpp"
#include "base/json/parse.hpp"
#include "http_kept.hpp"
#include "kivd_child.hpp"
#include "project/config/store.hpp"
#include "project/projects/projects.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "c5d6c5d6c5d6c5d6c5d6c5d6c5d6c5d6c5d6c5d6c5d6c5d6c5d6c5d6c5d6c5d6";
constexpr int kProjects = 1000;
constexpr int kSpaces = 24;

// Takes its own copy, so sorting leaves the caller's order alone. An even count gives the upper of
// the two middle values, and no samples give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering lets each printed line out at once, even into a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Text that is not a number reads as 0 and so becomes 3 rounds.
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  rez::bench::Aims aims;
  const fs::path exe = fs::canonical("/proc/self/exe").parent_path() / "kivd";
  const fs::path base = fs::temp_directory_path() / ("rez-bench-spaces-" + std::to_string(::getpid()));
  rez::bench::KivdChild k = rez::bench::spawn_kivd(exe, base, {std::string("MACHINE_TOKEN=") + kToken});
  const int port = rez::bench::wait_kivd_port(k);
  aims.holds("kivd starts", k.pid > 0 && port > 0);
  // Without a port there is nothing to connect to, so the run ends here with the aim above already
  // counted as missed.
  if (port <= 0) {
    rez::bench::stop_kivd(k);
    return aims.exit_code();
  }
  rez::bench::KeptConnection c(port);
  const std::string headers = std::string("x-rez-token: ") + kToken + "\r\nx-rez-client: ui\r\n";
  // Up to 200 tries with 25 ms between them, about 5 seconds of sleep in all. Running out is not
  // checked here: the first project POST then fails and reports it.
  for (int i = 0; i < 200 && c.request("GET", "/api/health", headers, "") != 200; ++i) usleep(25000);

  bool made = true;
  for (int i = 0; i < kProjects && made; ++i) {
    const std::string id = "p" + std::to_string(i);
    // The first 100 projects are top-level and each later one hangs under one of them: p100 goes
    // under p0 and p257 under p57. Parents have the lower numbers, so they exist before their
    // children.
    const std::string parent = i >= 100 ? ",\"parent\":\"p" + std::to_string(i % 100) + "\"" : "";
    const int st = c.request("POST", "/api/projects", headers, "{\"id\":\"" + id + "\",\"title\":\"P " + id + "\"" + parent + "}");
    if (st / 100 != 2) {
      std::fprintf(stderr, "project %s: %d %s\n", id.c_str(), st, c.last_body().substr(0, 200).c_str());
      made = false;
    }
  }
  aims.holds("make 1,000 projects", made);
  std::vector<std::string> ids;
  for (int i = 0; i < kSpaces && made; ++i) {
    std::string members;
    // Four top-level projects per workspace, none shared: workspace 0 takes p0 to p3 and workspace
    // 23 takes p92 to p95.
    for (int m = 0; m < 4; ++m)
      members += std::string(m ? "," : "") + "{\"projectId\":\"p" + std::to_string((i * 4 + m) % 100) + "\"}";
    const int st = c.request("POST", "/api/spaces", headers,
                             "{\"name\":\"Space " + std::to_string(i) + "\",\"members\":[" + members + "]}");
    if (st != 201) {
      std::fprintf(stderr, "space %d: %d %s\n", i, st, c.last_body().substr(0, 200).c_str());
      made = false;
    }
  }
  aims.holds("make 24 workspaces", made);

  const fs::path root = base / "root";
  std::vector<double> ours, floor;
  std::size_t seen = 0;
  bool listed = made;
  for (int r = 0; r < rounds && listed; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    listed = c.request("GET", "/api/spaces", headers, "") == 200;
    ours.push_back(ms_since(t0));
    // Taken after the clock stopped, so it adds nothing to the request's time.
    seen += c.last_body().size();
    t0 = std::chrono::steady_clock::now();
    auto w = rez::config::load_workspace(rez::config::store_for(root));
    auto metas = rez::projects::list_meta(root);
    floor.push_back(ms_since(t0));
    // A failed or short read ends the rounds, as its time would make the floor look too fast.
    if (!w || !metas || metas->size() < static_cast<std::size_t>(kProjects)) listed = false;
    else seen += w->spaces.size();
  }
  aims.holds("list the workspaces and read the root", listed);
  if (listed) {
    // Still the last round's list, since the floor reads in this process and sends nothing on the
    // connection.
    auto v = rez::json::parse(c.last_body());
    const rez::json::Value* spaces = v && v->is_object() ? v->as_object().find("spaces") : nullptr;
    aims.holds("the list holds All and the 24 workspaces",
               spaces && spaces->is_array() && spaces->as_array().size() == kSpaces + 1);
  }
  const double o = median(ours), f = median(floor);
  std::printf("GET /api/spaces, %d workspaces over %d projects, median of %d rounds\n", kSpaces, kProjects, rounds);
  std::printf("  load_workspace + projects::list_meta: %8.2f ms\n", f);
  std::printf("  GET /api/spaces:                      %8.2f ms\n", o);
  std::printf("  ratio (ours/floor):                   %8.2f   (aim: at most 1.50)\n", f > 0 ? o / f : 0.0);
  // Judged only after complete rounds: if making the data failed, both medians are 0 and the
  // division has no meaning.
  if (listed) aims.at_most("GET /api/spaces / load_workspace and list_meta", o / f, 1.5);
  aims.holds("the answers were read", seen != 0);
  // The child is stopped before its directory is removed, so it is not left running on deleted
  // files.
  rez::bench::stop_kivd(k);
  std::error_code ec;
  fs::remove_all(base, ec);
  return aims.exit_code();
}
