// A 64 MiB drop through the window's command (header, folder checks, the
// day-old sweep, its own sub-folder, the exclusive create) beside one plain
// write of the same bytes to a new file in the same folder (aim: within
// 1.5x). Each run's file is removed outside the timing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "base/env/env.hpp"
#include "lib/ipc/commands.hpp"
#include "lib/ipc/drop.hpp"

#include "aim.hpp"
#include "gbench_collect.hpp"

namespace {

namespace fs = std::filesystem;

const std::string& bytes() {
  static const std::string b(rez::ipc::drop::kMaxBytes, 'd');
  return b;
}

void BM_Drop64MiB(benchmark::State& state) {
  rez::ipc::Request r;
  r.raw = true;
  r.args = rez::json::Value(rez::json::Object{});
  r.body = bytes();
  r.headers.emplace_back("x-file-name", "archive.tar.gz");
  for (auto _ : state) {
    auto out = rez::ipc::dispatch("pty_drop_file", r);
    if (!out) state.SkipWithError(out.error().c_str());
    state.PauseTiming();
    if (out) fs::remove_all(fs::path(out->as_string()).parent_path());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Drop64MiB)->Unit(benchmark::kMillisecond);

void BM_PlainWrite64MiB(benchmark::State& state) {
  const fs::path dir = rez::ipc::drop::folder();
  fs::create_directories(dir);
  const fs::path file = dir / "plain-write";
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::size_t done = 0;
    while (fd >= 0 && done < bytes().size()) {
      const ssize_t n = ::write(fd, bytes().data() + done, bytes().size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    state.PauseTiming();
    fs::remove(file);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PlainWrite64MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A private drops folder for the run.
  char tmpl[] = "/tmp/rez-drop-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 1;
  rez::env::set_process("XDG_RUNTIME_DIR", dir);
  benchmark::Initialize(&argc, argv);
  rez::bench::Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double drop = rep.ratio("BM_Drop64MiB", "BM_PlainWrite64MiB");
  std::printf("ratio drop/plain write: %.2f (aim: within 1.5)\n", drop);
  benchmark::Shutdown();
  fs::remove_all(dir);
  rez::bench::Aims aims;
  aims.at_most("drop / plain write", drop, 1.5);
  return aims.exit_code();
}
