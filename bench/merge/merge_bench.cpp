// Merges 1,000 record files of about 2 KB with rez-merge, one process per
// file as git runs it, and the same files with `git merge-file`, the floor.
// Prints the time per file of each and their ratio (aim: at most 2).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/env/env.hpp"
#include "sync/merge/merge.hpp"

#include "aim.hpp"

// Writes 1,000 numbered sets of files to a scratch directory: b is the common base, o and g are
// two copies of our side, and t is their side. One loop runs rez-merge over the o copies and a
// second runs git over the g copies, so neither tool is given a file the other has already
// rewritten. A third loop calls merge_record on the first set without starting a process. The
// merged o0 is then read back to confirm the result before the directory is removed and the times
// are compared.
extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 1000;

void write(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string record(int i, const std::string& title, const std::string& status, const std::string& hlc,
                   int changed_line, const std::string& line_text) {
  std::string s = "---\nid: t" + std::to_string(i) + "\nkind: task\ntitle: " + title +
                  "\nlabels: [alpha, beta]\npriority: 2\nstatus: " + status +
                  "\ncreatedAt: 2025-01-01T00:00:00Z\n"
                  "updatedAt: 2025-01-02T00:00:00Z\nhlc: " + hlc + "\n---\n";
  for (int l = 0; l < 34; ++l) {
    if (l == changed_line)
      s += line_text + "\n";
    else
      s += "Line " + std::to_string(l) + " of the task's notes, written to fill the body.\n";
  }
  return s;
}

// Returns the raw wait status, not the exit code: 0 means a normal exit with code 0, and -1 stays
// when the process could not be started. Callers that need the code must use the WIFEXITED and
// WEXITSTATUS macros. argv is taken by value because posix_spawnp wants mutable pointers, which
// stay valid while the vector is left alone.
int spawn_wait(std::vector<std::string> argv, const fs::path& cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Changes directory in the child only, so short names such as b0 resolve under cwd while the
  // benchmark's own directory stays put.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  return status;
}

}  // namespace

int main() {
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  const fs::path driver = bin / "rez-merge";
  const fs::path root = fs::temp_directory_path() / ("rez-merge-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / ".git");
  rez::env::set_process("REZ_MERGE_REPORT", (root / "report.jsonl").c_str());

  for (int i = 0; i < kFiles; ++i) {
    const auto n = std::to_string(i);
    write(root / ("b" + n), record(i, "Old", "open", "1700000000000-0000-aaaaaaaa", -1, ""));
    // Each side changes a different field, ours the title and theirs the status, but both change
    // the hlc stamp.
    const auto ours = record(i, "New", "open", "1700000001000-0000-aaaaaaaa", 5, "Ours changed this line.");
    const auto theirs = record(i, "Old", "done", "1700000002000-0000-bbbbbbbb", 25, "Theirs changed this one.");
    write(root / ("o" + n), ours);
    write(root / ("g" + n), ours);
    write(root / ("t" + n), theirs);
  }

  using clock = std::chrono::steady_clock;
  int failures = 0;
  auto t0 = clock::now();
  for (int i = 0; i < kFiles; ++i) {
    const auto n = std::to_string(i);
    failures += spawn_wait({driver.string(), "record", "--device", "abcd1234", "b" + n, "o" + n, "t" + n,
                            "tasks/t" + n + ".md"},
                           root) != 0;
  }
  auto t1 = clock::now();
  for (int i = 0; i < kFiles; ++i) {
    const auto n = std::to_string(i);
    // git counts the clashes in its exit status (the stamp lines always
    // clash for it); only a failed run counts here.
    const int st = spawn_wait({"git", "merge-file", "-q", "g" + n, "b" + n, "t" + n}, root);
    // git caps the clash count at 127, so a status of 128 or more means an error. A spawn that
    // failed returns -1, which WIFEXITED rejects, so it is counted too.
    failures += !WIFEXITED(st) || WEXITSTATUS(st) >= 128;
  }
  auto t2 = clock::now();

  // The merge itself, in process, for scale.
  rez::merge::MergeOptions options;
  options.path = "tasks/t0.md";
  const auto b = read(root / "b0"), t = read(root / "t0");
  // Rebuilt instead of read from disk, because o0 holds the merged result by now.
  const std::string o_text = record(0, "New", "open", "1700000001000-0000-aaaaaaaa", 5, "Ours changed this line.");
  auto t3 = clock::now();
  std::size_t bytes = 0;
  for (int i = 0; i < kFiles; ++i)
    bytes += rez::merge::merge_record(std::string_view(b), o_text, t, options).text.size();
  auto t4 = clock::now();

  // rez-merge must have merged both sides' changes.
  const auto text = read(root / "o0");
  const bool merged = text.find("status: done") != std::string::npos &&
                      text.find("title: New") != std::string::npos &&
                      text.find("Theirs changed") != std::string::npos &&
                      text.find("hlc: 1700000002000-0001-bbbbbbbb") != std::string::npos;
  fs::remove_all(root);

  // Divides by kFiles, so each timed loop has to run exactly kFiles times for the figures to be
  // per file.
  auto us = [](auto d) { return std::chrono::duration<double, std::micro>(d).count() / kFiles; };
  const double ours_us = us(t1 - t0), git_us = us(t2 - t1), core_us = us(t4 - t3);
  std::printf("rez-merge record, one process per file: %8.1f us/file\n", ours_us);
  std::printf("git merge-file (floor):                 %8.1f us/file\n", git_us);
  std::printf("merge_record in process:                %8.1f us/file (%zu bytes)\n", core_us, bytes / kFiles);
  std::printf("ratio rez-merge / git merge-file: %.2f (aim: at most 2.00)\n", ours_us / git_us);
  if (failures || !merged) std::printf("failed runs: %d, merged as expected: %s\n", failures, merged ? "yes" : "no");
  rez::bench::Aims aims;
  aims.at_most("rez-merge / git merge-file", ours_us / git_us, 2.0);
  aims.holds("every merge ran and merged as expected", failures == 0 && merged);
  return aims.exit_code();
}
