// The search box's walk against the system's own tools over the same tree:
//  - a literal content search to its end against `grep -rF` over the same
//    files (the folders the tree's .gitignore files leave out are left out
//    of grep's walk too), a 20,000-file tree of 10 KB files (200 MB);
//  - a names-only search of 200,000 entries against `find -name`.
// Each round runs the tool and the search back to back, the first changing
// every round; the median of the rounds' ratios is checked (aim 2).
// REZ_BENCH_SEARCH_SMALL=1 makes both trees a tenth of that size.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "aim.hpp"
#include "files/search_files/rg_search.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
namespace rg = rez::rg_search;

namespace {

// The exit status of a shell command (its output to /dev/null).
int shell(const std::string& cmd) {
  const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A tree of `files` files of `size` bytes in folders of 100, one line in
// every 500th file holding the needle; every tenth folder has a build/
// folder its .gitignore leaves out.
void content_tree(const fs::path& root, int files, std::size_t size) {
  std::string line = "the quick brown fox jumps over the lazy dog while the walker reads every line\n";
  std::string body;
  while (body.size() + line.size() <= size) body += line;
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) {
      fs::create_directories(dir);
      if ((i / 100) % 10 == 0) {
        std::ofstream(dir / ".gitignore") << "build/\n";
        fs::create_directories(dir / "build");
        std::ofstream(dir / "build" / "out.txt") << body;
      }
    }
    std::ofstream f(dir / ("f" + std::to_string(i) + ".txt"), std::ios::binary);
    if (i % 500 == 0) f << "a rare needleword here\n";
    f << body;
  }
}

void names_tree(const fs::path& root, int entries) {
  for (int i = 0; i < entries; ++i) {
    const fs::path dir = root / ("n" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("entry_" + std::to_string(i) + (i % 997 == 0 ? "_needleword.txt" : ".txt")));
  }
}

struct Counted {
  std::uint64_t hits = 0, names = 0, searched = 0;
};

Counted run_search(const fs::path& root, rg::SearchMode mode) {
  auto o = rg::default_options("needleword", mode);
  o.case_sensitive = true;
  o.budget = std::chrono::milliseconds(120000);
  o.max_names = 1000000;
  std::atomic<bool> cancel{false};
  Counted c;
  auto r = rg::search({rg::SearchRoot{root, {}, {}}}, o, {}, cancel, [](const rg::SearchEvent&) { return true; });
  if (r) c = Counted{r->hits, r->names, r->searched};
  return c;
}

}  // namespace

int main() {
  const bool small = std::getenv("REZ_BENCH_SEARCH_SMALL") != nullptr;
  const int files = small ? 2000 : 20000;
  const int entries = small ? 20000 : 200000;
  char tmpl[] = "/tmp/rez-bench-search-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (!made) return 2;
  const fs::path top = made;
  const fs::path ct = top / "contents";
  const fs::path nt = top / "names";
  std::printf("making the trees: %d files of 10 KB, %d entries ...\n", files, entries);
  std::fflush(stdout);
  content_tree(ct, files, 10 * 1024);
  names_tree(nt, entries);
  rez::bench::Aims aims;
  // Warm the page cache for both.
  shell("grep -rF needleword " + ct.string());
  shell("find " + nt.string() + " -name '*needleword*'");

  Counted got;
  const auto contents = rez::bench::turns(
      5, [&] { shell("grep -rF --exclude-dir=build needleword " + ct.string()); },
      [&] { got = run_search(ct, rg::SearchMode::Contents); });
  aims.holds("the content search found every needle", got.hits == static_cast<std::uint64_t>(files / 500));
  std::printf("literal content search of %d files (%.0f MB): %.1f ms against grep -rF %.1f ms: ratio %.2f (best %.2f; aim 2)\n",
              files, files * 10.0 / 1024.0, contents.code_median(), contents.floor_median(), contents.ratio(),
              contents.best_ratio());
  aims.at_most("content search / grep -rF", contents.ratio(), 2.0);

  const auto names = rez::bench::turns(
      5, [&] { shell("find " + nt.string() + " -name '*needleword*'"); },
      [&] { got = run_search(nt, rg::SearchMode::Names); });
  aims.holds("the names search found names", got.names > 0);
  std::printf("names-only search of %d entries: %.1f ms against find -name %.1f ms: ratio %.2f (best %.2f; aim 2)\n",
              entries, names.code_median(), names.floor_median(), names.ratio(), names.best_ratio());
  aims.at_most("names search / find -name", names.ratio(), 2.0);
  std::error_code ec;
  fs::remove_all(top, ec);
  return aims.exit_code();
}
