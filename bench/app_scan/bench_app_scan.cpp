// A deterministic application scan of a generated repository of 3,000 files
// (TypeScript, Python, Rust, Go and configuration), committed, beside the
// floor of reading and hashing the same files (git ls-files | xargs
// sha256sum): the cold scan at most 25 times the floor, an unchanged second
// scan at most 3 times. And the map of 5,000 files built with its checks
// (unique ids, dangling and repeated edges, lost symbols) beside building the
// same node and edge vectors without them: at most 2 times.
//
// The floor takes a few milliseconds, so a moment of load on a shared
// machine on either side would move a ratio of best times far: each scan
// and its floor run back to back in many rounds, the one going first
// changing every round, and the median of the rounds' ratios is what the
// aims check (the best times' ratio is printed beside it).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "aim.hpp"
#include "app_scan/assemble/assemble.hpp"
#include "app_scan/driver/driver.hpp"
#include "app_scan/structure/structure.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
using namespace rez;

namespace {

std::string ts_file(int i) {
  return "import { helper" + std::to_string((i + 1) % 1000) + " } from './m" + std::to_string((i + 1) % 1000) +
         "';\nexport interface Shape" + std::to_string(i) + " { id: number; name: string }\nexport function helper" +
         std::to_string(i) + "(x: number): number {\n  return x * 2 + " + std::to_string(i) +
         ";\n}\nexport class Service" + std::to_string(i) + " {\n  run(): number { return helper" +
         std::to_string(i) + "(1); }\n}\n";
}
std::string py_file(int i) {
  return "import os\nfrom pkg import m" + std::to_string((i + 1) % 700) + "\n\nclass Model" + std::to_string(i) +
         ":\n    def value(self):\n        return " + std::to_string(i) + "\n\ndef compute" + std::to_string(i) +
         "(x):\n    return x + 1\n";
}
std::string rs_file(int i) {
  return "use std::collections::HashMap;\npub struct Item" + std::to_string(i) +
         " { id: u32 }\npub fn build" + std::to_string(i) + "() -> HashMap<u32, u32> {\n    HashMap::new()\n}\n";
}
std::string go_file(int i) {
  return "package pkg\n\nimport \"fmt\"\n\ntype Thing" + std::to_string(i) + " struct{ ID int }\n\nfunc Run" +
         std::to_string(i) + "() { fmt.Println(" + std::to_string(i) + ") }\n";
}

void make_repository(const fs::path& repo) {
  for (int i = 0; i < 1000; ++i) testing::write_file(repo / "web/src" / ("m" + std::to_string(i) + ".ts"), ts_file(i));
  for (int i = 0; i < 700; ++i) testing::write_file(repo / "api/pkg" / ("m" + std::to_string(i) + ".py"), py_file(i));
  for (int i = 0; i < 500; ++i) testing::write_file(repo / "core/src" / ("m" + std::to_string(i) + ".rs"), rs_file(i));
  for (int i = 0; i < 500; ++i) testing::write_file(repo / "svc/pkg" / ("m" + std::to_string(i) + ".go"), go_file(i));
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i);
    testing::write_file(repo / "config" / ("c" + n + ".json"), R"({"name":"c)" + n + R"(","port":)" + n + "}\n");
    testing::write_file(repo / "config" / ("c" + n + ".yaml"), "name: c" + n + "\nreplicas: 2\n");
    testing::write_file(repo / "config" / ("c" + n + ".toml"), "[service]\nname = \"c" + n + "\"\n");
  }
  testing::write_file(repo / "package.json", R"({"name":"bench","dependencies":{"react":"19"}})");
  // The commit's dates are fixed, so the same repository has the same commit
  // on every run and two runs' outputs can be set side by side.
  testing::run_shell("cd '" + repo.string() +
                     "' && git init -q && git add -A && GIT_AUTHOR_DATE=2026-01-01T00:00:00Z "
                     "GIT_COMMITTER_DATE=2026-01-01T00:00:00Z git -c user.email=b@b -c user.name=b commit -qm init");
}

// The map's input for `n` TypeScript files: each declares three exported
// symbols, imports the next file and calls that file's helper.
assemble::Input map_input(int n) {
  assemble::Input in;
  in.sources = {std::nullopt};
  auto path_of = [](int i) { return "web/src/m" + std::to_string(i) + ".ts"; };
  for (int i = 0; i < n; ++i) {
    const std::string p = path_of(i), k = std::to_string(i), next = std::to_string((i + 1) % n);
    in.files.push_back({p, "m" + k + ".ts", std::string("typescript"), "code", 0});
    structure::FileStructure st;
    st.lang = "typescript";
    st.lines = 9;
    st.symbols = {{"class", "interface", "Shape" + k, 2, 2, "export interface Shape" + k, true},
                  {"function", "function", "helper" + k, 3, 5, "export function helper" + k + "(x: number)", true},
                  {"class", "class", "Service" + k, 6, 8, "export class Service" + k, true}};
    st.exports = {"Service" + k, "Shape" + k, "helper" + k};
    st.imports = {"./m" + next};
    st.calls = {{"helper" + next, 4}, {"helper" + k, 7}};
    in.structures[p] = std::move(st);
    in.imports[p] = {path_of((i + 1) % n)};
  }
  std::map<std::string, std::vector<std::string>> prev;
  for (int i = 0; i < n; ++i) {
    const std::string p = path_of(i), k = std::to_string(i);
    prev[p] = {"class:" + p + ":Shape" + k, "function:" + p + ":helper" + k, "class:" + p + ":Service" + k};
  }
  in.previous_symbols = std::move(prev);
  in.still_declared = [](const std::string&, const std::string&) { return true; };
  return in;
}

}  // namespace

// rez_bench_app_scan [--keep DIR | --only cold|rescan|map [N]]
//   --keep DIR: no timing; the repository is made in DIR/repo, scanned cold
//     and then twice unchanged, and after each scan the scan folder is copied
//     to DIR/after-<k> and each saved generation written to DIR/gen-<k>.json,
//     so two builds' outputs can be compared.
//   --only: N (10 unless given) of one kind of scan and nothing else, for a
//     profiler.
int main(int argc, char** argv) {
  testing::TempDir t;
  std::string only;
  int only_count = 10;
  fs::path keep;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--keep") && i + 1 < argc) {
      keep = argv[++i];
    } else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) {
      only = argv[++i];
      if (i + 1 < argc && std::atoi(argv[i + 1]) > 0) only_count = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--keep DIR | --only cold|rescan|map [N]]\n", argv[0]);
      return 2;
    }
  }
  const fs::path repo = (keep.empty() ? t.path() : keep) / "repo";
  make_repository(repo);
  bench::Aims aims;

  const std::string floor_cmd = "cd '" + repo.string() + "' && git ls-files -z | xargs -0 sha256sum > /dev/null";
  const auto floor = [&] { testing::run_shell(floor_cmd); };

  std::size_t saved = 0;
  auto job = [&](const fs::path& dir) {
    driver::ScanJob j;
    j.project_id = "bench";
    j.application_name = "bench";
    j.sources = {{"", repo, {}, std::nullopt}};
    j.dir = dir;
    j.scan_id = "scan_000000000001";
    j.save = [&](const json::Value& generation) -> Result<json::Value> {
      ++saved;
      if (!keep.empty()) bench::write_file(keep / ("gen-" + std::to_string(saved) + ".json"), json::write(generation));
      return json::Value(json::Object{{"generation", json::Object{{"id", saved}, {"current", true}}}});
    };
    return j;
  };
  driver::Opts det;
  det.mode = "deterministic";
  bool done = true;
  const auto scan = [&](const fs::path& dir) {
    done = driver::run_job(job(dir), det).outcome.state == driver::Outcome::State::Done && done;
  };
  if (!keep.empty()) {
    const fs::path dir = keep / "scan";
    // The files settle first, so the scans trust their stamps as they would
    // on a repository no one is writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int k = 1; k <= 3; ++k) {
      scan(dir);
      fs::copy(dir, keep / ("after-" + std::to_string(k)), fs::copy_options::recursive);
    }
    std::printf("%zu generation(s) saved; the outputs are in %s\n", saved, keep.c_str());
    return aims.holds("every scan is done", done) && aims.holds("only the cold scan saves", saved == 1) ? 0 : 1;
  }
  if (only == "cold" || only == "rescan") {
    scan(t / "only");
    for (int k = 0; k < only_count; ++k) {
      if (only == "cold") fs::remove_all(t / "only");
      scan(t / "only");
    }
    return aims.holds("every scan is done", done) ? 0 : 1;
  }
  if (only == "map") {
    const assemble::Input in = map_input(5000);
    std::size_t kept = 0;
    for (int k = 0; k < only_count; ++k) kept += assemble::build_map(in).edges.size();
    return kept > 0 ? 0 : 1;
  }
  // One untimed round first, so the files, git's index and the code are warm.
  floor();
  scan(t / "warm-up");
  fs::remove_all(t / "warm-up");

  // Cold: each scan has a scan folder of its own, the last round's removed
  // before it (outside the time).
  constexpr int kColdRounds = 21, kUnchangedRounds = 31;
  int round = 0;
  fs::path cold_dir;
  const bench::Turns cold = bench::turns(
      kColdRounds, floor, [&] { scan(cold_dir); },
      [&] {
        if (!cold_dir.empty()) fs::remove_all(cold_dir);
        cold_dir = t / ("state" + std::to_string(round++));
      });
  aims.holds("every cold scan is done", done);
  // Unchanged: one scan folder scanned once, then again and again. The cold
  // scan leaves the run files at rest, with the summary that lets an
  // unchanged scan end without building the map, so the first unchanged
  // scan after it is one like every later one; it is timed once and
  // printed, and the rounds time the scans after it.
  const fs::path warm = t / "warm";
  scan(warm);
  aims.holds("the cold scan leaves the run files at rest", fs::exists(warm / "map.json"));
  const std::size_t saved_cold = saved;
  const double resting_ms = bench::seconds([&] { scan(warm); }) * 1000;
  const bench::Turns unchanged = bench::turns(kUnchangedRounds, floor, [&] { scan(warm); });
  aims.holds("every unchanged scan is done", done);
  aims.holds("no unchanged scan saves a generation", saved == saved_cold);

  std::printf("app scan, 3,000 files, floor (ls-files | sha256sum) beside each scan in turn:\n"
              "  cold deterministic scan, %d rounds: median %.1f ms, floor %.1f ms; ratio %.2fx (median of the "
              "rounds; aim: at most 25); best %.1f ms and %.1f ms, %.2fx\n"
              "  unchanged rescan, %d rounds: median %.1f ms, floor %.1f ms; ratio %.2fx (median of the rounds; aim: "
              "at most 3); best %.1f ms and %.1f ms, %.2fx\n",
              kColdRounds, cold.code_median(), cold.floor_median(), cold.ratio(), cold.code_best(), cold.floor_best(),
              cold.best_ratio(), kUnchangedRounds, unchanged.code_median(), unchanged.floor_median(),
              unchanged.ratio(), unchanged.code_best(), unchanged.floor_best(), unchanged.best_ratio());
  std::printf("  the first unchanged scan after the cold one: %.1f ms, %.2fx the floor's median (no aim)\n",
              resting_ms, resting_ms / unchanged.floor_median());
  // The map: the same vectors built without the checks are the floor.
  const assemble::Input in = map_input(5000);
  const assemble::AssembledMap shape = assemble::build_map(in);
  aims.holds("the map of 5,000 files has every file and symbol node", shape.nodes.size() == 20000);
  std::size_t kept = 0;
  constexpr int kMapRounds = 11;
  const bench::Turns map = bench::turns(
      kMapRounds,
      [&] {
        std::vector<assemble::MapNode> nodes;
        std::vector<assemble::MapEdge> edges;
        for (const auto& n : shape.nodes) nodes.push_back(n);
        for (const auto& e : shape.edges) edges.push_back(assemble::new_edge(e.source, e.target, e.type, e.weight));
        kept += nodes.size() + edges.size();
      },
      [&] { kept += assemble::build_map(in).edges.size(); });
  std::printf("map of 5,000 files, %d rounds: build_map median %.1f ms, the same vectors without checks %.1f ms; "
              "ratio %.2fx (median of the rounds; aim: at most 2); best %.1f ms and %.1f ms, %.2fx (%zu)\n",
              kMapRounds, map.code_median(), map.floor_median(), map.ratio(), map.code_best(), map.floor_best(),
              map.best_ratio(), kept > 0 ? shape.edges.size() : 0);

  aims.at_most("cold deterministic scan / hashing the files", cold.ratio(), 25.0);
  aims.at_most("unchanged rescan / hashing the files", unchanged.ratio(), 3.0);
  aims.at_most("build_map on 5,000 files / the same vectors without checks", map.ratio(), 2.0);
  return aims.exit_code();
}
