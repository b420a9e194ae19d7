// rez_bench_kg_reindex [files]: the knowledge graph's reindex of a generated
// repository (2,000 files of five of the parsed languages: Rust, Go,
// Python, TypeScript and JavaScript) against the least a reindex has to do
// over the same files: each file read and parsed into its syntax tree by the
// same tree-sitter grammar, on as many threads as the reindex reads with,
// then the graph's three line files written whole with as many lines and
// bytes as the reindex wrote them, flushed together and renamed into place,
// the folder flushed once. Ripgrep counting the lines of definitions over the
// same files (`rg -c '\b(fn|function|def|func|class)\b'`) is printed beside
// it: it reads every file but parses none and writes nothing. A full reindex
// runs on a fresh project each round; the incremental one follows a change
// of one file. The figures are the best rounds. Aims: a full reindex at most
// 12 times the parse-and-write floor; an incremental one after one change at
// most 0.1 of a full one. Exits 1 when an aim is missed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "aim.hpp"
#include "base/env/env.hpp"
#include "kg/kg/job_table.hpp"
#include "kg/kg_jobs/pipeline.hpp"
#include "project/project/create.hpp"
#include "project/project_store/project.hpp"
#include "rounds.hpp"
#include "zid/tree/grammar.hpp"

namespace fs = std::filesystem;

namespace {

void bench_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file of about 60 lines: imports, a type, six functions.
std::string bench_source(int i, const std::string& ext) {
  const std::string n = std::to_string(i);
  std::string out;
  auto fn = [&](int k) {
    const std::string name = "work" + n + "_" + std::to_string(k);
    if (ext == "rs") return "pub fn " + name + "(x: u32) -> u32 {\n    let y = x + " + std::to_string(k) + ";\n    y * 2\n}\n\n";
    if (ext == "go") return "func " + name + "(x int) int {\n\ty := x + " + std::to_string(k) + "\n\treturn y * 2\n}\n\n";
    if (ext == "py") return "def " + name + "(x):\n    y = x + " + std::to_string(k) + "\n    return y * 2\n\n\n";
    return "export function " + name + "(x: number): number {\n  const y = x + " + std::to_string(k) + ";\n  return y * 2;\n}\n\n";
  };
  if (ext == "rs") out += "use std::collections::HashMap;\n\npub struct Item" + n + " { pub id: u32 }\n\n";
  if (ext == "go") out += "package mod\n\nimport \"fmt\"\n\ntype Item" + n + " struct { ID int }\n\n";
  if (ext == "py") out += "import os\n\n\nclass Item" + n + ":\n    pass\n\n\n";
  if (ext == "ts") out += "import { helper } from './util';\n\nexport class Item" + n + " { id = 0; }\n\n";
  if (ext == "js") out += "const util = require('./util');\n\nclass Item" + n + " {}\n\n";
  for (int k = 0; k < 6; ++k) out += fn(k);
  return out;
}

int bench_sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// One reindex of the project on this thread; whether it ended "done".
bool bench_reindex(const fs::path& root, const std::string& project, rez::jobs::JobMode mode) {
  rez::jobs::ReindexRequest req;
  req.mode = mode;
  req.embed = false;
  auto job = rez::kg::job_table().start_job(project, req);
  if (!job) return false;
  rez::kg_jobs::run_pipeline(root, job->id, rez::kg_jobs::source_list());
  auto after = rez::kg::job_table().get_job(job->id);
  return after && after->status == rez::jobs::JobStatus::Done;
}

bool bench_project(const fs::path& root, const std::string& id, const fs::path& repo) {
  if (!rez::project::create(root, id, id, std::nullopt)) return false;
  auto p = rez::project::get(root, id);
  if (!p) return false;
  p->meta.repo = repo.string();
  return static_cast<bool>(rez::project::save(root, *p));
}

// The floor's files: every parsed file of the repository with its grammar.
struct FloorSource {
  fs::path path;
  rez::tree::Language lang;
};

std::vector<FloorSource> floor_sources(const fs::path& repo) {
  std::vector<FloorSource> out;
  for (const auto& e : fs::recursive_directory_iterator(repo / "src")) {
    if (!e.is_regular_file()) continue;
    auto lang = rez::tree::language_for_extension(e.path().extension().string().substr(1));
    if (lang) out.push_back({e.path(), *lang});
  }
  return out;
}

// One of the graph's line files as the reindex left it: its name, lines and
// bytes.
struct FloorFile {
  std::string name;
  std::size_t lines = 0, bytes = 0;
};

std::vector<FloorFile> floor_files(const fs::path& kg) {
  std::vector<FloorFile> out;
  for (const char* name : {"nodes.jsonl", "edges.jsonl", "chunks.jsonl"}) {
    std::ifstream in(kg / name, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out.push_back({name, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), text.size()});
  }
  return out;
}

// Reads and parses every file on `threads` threads, then writes the line
// files into `dir` (each line a JSON record of its own id, padded to the
// reindex's mean line), flushed together, renamed, the folder flushed.
// Whether every file parsed and every write held.
bool floor_round(const std::vector<FloorSource>& sources, std::size_t threads, const std::vector<FloorFile>& files,
                 const fs::path& dir) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  {
    std::vector<std::jthread> pool;
    for (std::size_t t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        TSParser* parser = ts_parser_new();
        for (std::size_t i; (i = next.fetch_add(1)) < sources.size();) {
          std::ifstream in(sources[i].path, std::ios::binary);
          const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          ts_parser_set_language(parser, rez::tree::grammar(sources[i].lang));
          TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
          if (!tree) ok = false;
          ts_tree_delete(tree);
        }
        ts_parser_delete(parser);
      });
  }
  std::vector<int> fds;
  for (const auto& f : files) {
    std::string bytes;
    bytes.reserve(f.bytes + 64);
    const std::size_t mean = f.lines ? f.bytes / f.lines : 0;
    for (std::size_t i = 0; i < f.lines; ++i) {
      const std::size_t at = bytes.size();
      bytes += "{\"id\":\"record:" + std::to_string(i) + "\",\"text\":\"";
      const std::size_t used = bytes.size() - at + 3;
      bytes.append(mean > used ? mean - used : 0, 'x');
      bytes += "\"}\n";
    }
    const fs::path tmp = dir / (f.name + ".tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    fds.push_back(fd);
    for (std::size_t at = 0; at < bytes.size();) {
      const auto n = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
  }
  {
    std::vector<std::jthread> flushes;
    for (int fd : fds)
      flushes.emplace_back([fd, &ok] {
        if (::fsync(fd) != 0) ok = false;
        ::close(fd);
      });
  }
  for (const auto& f : files)
    if (::rename((dir / (f.name + ".tmp")).c_str(), (dir / f.name).c_str()) != 0) return false;
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return false;
  const bool synced = ::fsync(d) == 0;
  ::close(d);
  return ok && synced;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int files = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;
  rez::bench::Aims aims;
  // The file store, whatever the environment says of the graph service.
  rez::env::set_process("DOZ_IRODAZ", "off");
  char tmpl[] = "/tmp/rez-bench-kg-reindex-XXXXXX";
  if (!::mkdtemp(tmpl)) return 2;
  const fs::path dir = tmpl;
  const fs::path repo = dir / "repo", root = dir / "root";
  fs::create_directories(root);
  const char* exts[] = {"rs", "go", "py", "ts", "js"};
  for (int i = 0; i < files; ++i) {
    const std::string ext = exts[i % 5];
    bench_write(repo / ("src/mod" + std::to_string(i / 40)) / ("file" + std::to_string(i) + "." + ext),
                bench_source(i, ext));
  }
  bench_write(repo / "src/util.ts", "export function helper() { return 1; }\n");
  const std::string q = "'" + repo.string() + "'";
  bench_sh("git -C " + q + " init -q -b main && git -C " + q + " add -A && git -C " + q +
           " -c user.name=B -c user.email=b@x -c commit.gpgsign=false commit -q -m init");

  const std::string rg = "rg -c '\\b(fn|function|def|func|class)\\b' " + q + " > /dev/null";
  bool rg_ok = true;
  const double rg_ms = rez::bench::best_ms([&] { rg_ok = rg_ok && bench_sh(rg) == 0; }, [] {}, 7);
  aims.holds("ripgrep ran", rg_ok);

  int round = 0;
  bool full_ok = true;
  const double full_ms = rez::bench::best_ms(
      [&] { full_ok = full_ok && bench_reindex(root, "full" + std::to_string(round), rez::jobs::JobMode::Full); },
      [&] {
        ++round;
        full_ok = full_ok && bench_project(root, "full" + std::to_string(round), repo);
      },
      3);
  aims.holds("every full reindex ended done", full_ok);

  // The floor, with the line files the last full reindex wrote.
  const std::string last = "full" + std::to_string(round);
  const auto sources = floor_sources(repo);
  const auto files_written = floor_files(root / last / "kg");
  const fs::path floor_dir = dir / "floor";
  fs::create_directories(floor_dir);
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  bool floor_ok = true;
  const double floor_ms = rez::bench::best_ms(
      [&] { floor_ok = floor_round(sources, threads, files_written, floor_dir) && floor_ok; }, [] {}, 5);
  aims.holds("the floor parsed every file and wrote its files", floor_ok && sources.size() == static_cast<std::size_t>(files) + 1);
  std::size_t lines = 0, bytes = 0;
  for (const auto& f : files_written) {
    lines += f.lines;
    bytes += f.bytes;
  }

  // Incremental rounds on the last full project, each after one file changed.
  int change = 0;
  bool inc_ok = true;
  const double inc_ms = rez::bench::best_ms(
      [&] { inc_ok = inc_ok && bench_reindex(root, last, rez::jobs::JobMode::Incremental); },
      [&] {
        ++change;
        bench_write(repo / "src/mod0/file0.rs",
                    bench_source(0, "rs") + "pub fn changed" + std::to_string(change) + "() {}\n");
      },
      5);
  aims.holds("every incremental reindex ended done", inc_ok);

  const double full_ratio = floor_ms > 0 ? full_ms / floor_ms : 0;
  const double inc_ratio = full_ms > 0 ? inc_ms / full_ms : 0;
  std::printf("kg reindex: %d files\n", files);
  std::printf("  rg -c definitions    %9.1f ms (best of 7)\n", rg_ms);
  std::printf("  parse and write      %9.1f ms (best of 5; %zu files parsed on %zu threads, %zu lines, %.1f MB "
              "written)\n",
              floor_ms, sources.size(), threads, lines, static_cast<double>(bytes) / 1e6);
  std::printf("  full reindex         %9.1f ms (best of 3)\n", full_ms);
  std::printf("  incremental, 1 file  %9.1f ms (best of 5)\n", inc_ms);
  std::printf("  full / rg            %9.2f\n", rg_ms > 0 ? full_ms / rg_ms : 0);
  std::printf("  full / parse, write  %9.2f (aim: at most 12)\n", full_ratio);
  std::printf("  incremental / full   %9.3f (aim: at most 0.1)\n", inc_ratio);
  aims.at_most("full reindex / parsing the same files and writing the same lines", full_ratio, 12.0);
  aims.at_most("incremental reindex after one change / full reindex", inc_ratio, 0.1);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return aims.exit_code();
}
