// Story discovery beside its floor, in the same run: a git repository of
// 20,000 files, 400 of them stories files in folders of their own, listed,
// read and checked by discover_stories, against `git ls-files` of the same
// five pathspecs plus reading every file it names (aim: at most 1.5x).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "aim.hpp"
#include "base/testing/testing.hpp"
#include "repo/git/runner.hpp"
#include "rounds.hpp"
#include "ui/project_components/stories.hpp"

namespace {

namespace fs = std::filesystem;
namespace pc = rez::project_components;

// The stories count is part of this total: the first 400 indices become stories files and the
// other 19,600 plain .ts files.
constexpr int kFiles = 20000;
constexpr int kStories = 400;

void make_repository(const fs::path& root) {
  for (int i = 0; i < kFiles; ++i) {
    // 200 and 7 share no factor, so the pair repeats only after 1,400 indices: file 0 and file
    // 1400 both land in m0/d0, while the 400 stories, all below 1,400, each get a folder of their
    // own.
    const fs::path dir = root / "src" / ("m" + std::to_string(i % 200)) / ("d" + std::to_string(i % 7));
    fs::create_directories(dir);
    if (i < kStories) {
      const std::string name = "C" + std::to_string(i);
      // The temporary stream closes at the end of the statement, so the text is on disk before git
      // adds it.
      std::ofstream(dir / (name + ".stories.tsx"))
          << "import { " << name << " } from './" << name << "';\n"
          << "export default { title: 'project/" << name << "', component: " << name << " };\n"
          << "export const Primary = { args: { label: 'x' } };\nexport const Ghost = {};\n";
    } else {
      std::ofstream(dir / ("f" + std::to_string(i) + ".ts")) << "export const v" << i << " = " << i << ";\n";
    }
  }
  const std::string q = "'" + root.string() + "'";
  // The identity is given on the command line, so the commit needs no git configuration on the
  // machine; the single quotes keep a path with spaces whole.
  std::system(("git -C " + q + " init -q && git -C " + q + " add -A && git -C " + q +
               " -c user.name=b -c user.email=b@e commit -qm files >/dev/null").c_str());
}

}  // namespace

int main() {
  rez::bench::Aims aims;
  rez::testing::TempDir dir;
  make_repository(dir.path());
  const auto first = pc::discover_stories(dir.path(), false);
  aims.holds("every stories file is found and checked", first.files.size() == kStories && first.problems.empty());

  std::size_t sink = 0;
  const auto t = rez::bench::turns(
      9,
      [&] {
        // Tracked and untracked names are both asked for, less the ignored ones; -z ends each name
        // with a NUL, so no name needs quoting.
        auto out = rez::git::run_in(dir.path(), {"-c", "core.quotepath=off", "ls-files", "-co", "--exclude-standard", "-z",
                                                 "--", "*.stories.tsx", "*.stories.ts", "*.stories.jsx", "*.stories.js",
                                                 "*.stories.mjs"});
        if (!out) return;
        std::size_t start = 0;
        // Each turn cuts one name: for "a\0b\0" start goes 0, 2, 4 and the loop ends.
        while (start < out->out.size()) {
          auto at = out->out.find('\0', start);
          if (at == std::string::npos) break;
          std::ifstream in(dir.path() / out->out.substr(start, at - start), std::ios::binary);
          // Adding the size to the sink gives the read a visible use.
          sink += std::string(std::istreambuf_iterator<char>(in), {}).size();
          start = at + 1;
        }
      },
      [&] { sink += pc::discover_stories(dir.path(), false).files.size(); });
  std::printf("story discovery of %d files (%d stories): median %.1f ms against git ls-files and reads %.1f ms: %.2fx "
              "(best %.2fx) [aim 1.5]\n",
              kFiles, kStories, t.code_median(), t.floor_median(), t.ratio(), t.best_ratio());
  aims.at_most("story discovery against git ls-files and reading its files", t.ratio(), 1.5);
  if (sink == 0) std::printf("(nothing read)\n");
  return aims.exit_code();
}
