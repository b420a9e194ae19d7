// An unchanged re-materialization beside its floor: a project enabling all
// 41 built-in skills, materialized once, then materialized again with
// nothing changed, beside reading and hashing every file of its record plus
// one `git ls-files` in the project (aim: at most 3 times the floor). The
// home and the projects root are temporary. Prints the times per run and
// the ratio; exits 1 when the aim is missed.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "seats/materialize/parts.hpp"
#include "seats/materialize/run.hpp"
#include "base/env/env.hpp"
#include "project/skills/skills.hpp"
#include "proc/launch/launch.hpp"
#include "repo/git/runner.hpp"

#include "aim.hpp"

namespace {

namespace fs = std::filesystem;
namespace mz = rez::materialize;
using Clock = std::chrono::steady_clock;

template <class F>
double per_run_ms(int n, F f) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/rez-bench-materialize-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path base(tmpl), root = base / "root", home = base / "home", project = root / "p";
  fs::create_directories(project);
  fs::create_directories(home);
  rez::env::set_process("HOME", home.c_str());
  rez::env::set_process("XDG_CONFIG_HOME", (home / ".config").c_str());
  rez::env::set_process("XDG_DATA_HOME", (home / ".local/share").c_str());
  const auto slugs = rez::skills::bank_slugs();
  std::string list;
  for (const auto& s : slugs) list += (list.empty() ? "\"" : ",\"") + s + "\"";
  {
    std::ofstream(project / "project.json") << R"({"meta":{"id":"p","title":"P"},"ai":{"skills":[)" << list
                                            << R"(],"mcp":["rez"]}})";
  }
  if (std::system(("git init -q '" + project.string() + "'").c_str()) != 0) return 1;

  mz::MaterializeRequest req;
  req.root = root;
  req.project_id = "p";
  req.workdir = project;
  req.agent = "w1";
  auto first = mz::materialize_seat(req);
  if (!first) {
    std::fprintf(stderr, "%s\n", first.error().c_str());
    return 1;
  }
  const auto record = mz::read_record(project / ".rez" / "materialized.json");
  std::printf("skills %zu, files in the record %zu\n", slugs.size(), record.size());

  const int n = 20;
  volatile std::size_t sink = 0;
  const double floor_ms = per_run_ms(n, [&] {
    for (const auto& [key, digest] : record) sink = sink + rez::skills::sha256_hex(slurp(key)).size();
    rez::launch::Command cmd("git");
    cmd.args = {"-C", project.string(), "ls-files", "-z", "--", ".mcp.json"};
    auto out = rez::proc::run_with_deadline(std::move(cmd), 30, "git");
    sink = sink + (out ? out->size() : 0);
  });
  std::size_t warnings = 0;
  const double run_ms = per_run_ms(n, [&] {
    auto again = mz::materialize_seat(req);
    warnings += again ? again->warnings.size() : 1;
  });
  std::printf("floor (hash %zu files + one git ls-files): %.3f ms\n", record.size(), floor_ms);
  std::printf("unchanged re-materialization: %.3f ms (%zu warnings)\n", run_ms, warnings);
  std::printf("ratio: %.2f (aim <= 3)\n", run_ms / floor_ms);
  fs::remove_all(base);
  rez::bench::Aims aims;
  aims.at_most("unchanged re-materialization / hash and ls-files", run_ms / floor_ms, 3.0);
  aims.holds("every re-materialization succeeded without warnings", warnings == 0);
  return aims.exit_code();
}
