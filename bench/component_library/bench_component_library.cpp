// The component library's listing beside the shell's own walk of the same
// folder, in the same run: list() of a library of 50 sets of 20 components
// each, with the built-in sets installed (their folders hashed for the
// edited flag, every stories file read, the git summary asked), against
// one shell running `find` over the folder, `sha256sum` of the built-in
// sets' files, `cat` of every stories file and `git status --porcelain`
// (aim: at most 2x).
#include <unistd.h>
#include "base/env/env.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "aim.hpp"
#include "rounds.hpp"
#include "ui/component_library/library.hpp"

namespace {

namespace fs = std::filesystem;
namespace cl = rez::component_library;

int sh(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

int main() {
  rez::bench::Aims aims;
  rez::env::set_process("GIT_CONFIG_GLOBAL", "/dev/null");
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-library-" + std::to_string(::getpid()));
  const fs::path root = dir / "components";
  aims.holds("the library is set up", cl::open(root).has_value());

  // The built-in sets' entries stay first; the 50 sets follow them.
  auto index = cl::read_library_file(root).first;
  for (int s = 0; s < 50; ++s) {
    const std::string id = "set" + std::to_string(s);
    cl::SetEntry entry;
    entry.id = id;
    entry.label = "Set " + std::to_string(s);
    index.sets.push_back(std::move(entry));
    rez::bench::write_file(root / "sets" / id / "set.css", "/* styles */\n");
    for (int c = 0; c < 20; ++c) {
      const std::string name = "Part" + std::to_string(c);
      const fs::path folder = root / "sets" / id / name;
      rez::bench::write_file(folder / (name + ".tsx"),
                             "export function " + name + "() { return <div>" + name + "</div>; }\n");
      rez::bench::write_file(folder / (name + ".stories.tsx"),
                             "import type { Meta, StoryObj } from \"@storybook/react-vite\";\nimport { " + name +
                                 " } from \"./" + name + "\";\n\nconst meta = { title: \"" + id + "/" + name +
                                 "\", component: " + name + " } satisfies Meta<typeof " + name +
                                 ">;\nexport default meta;\n\nexport const Default: StoryObj<typeof meta> = {};\n"
                                 "export const Wide: StoryObj<typeof meta> = {};\n");
    }
  }
  aims.holds("library.json is written", cl::write_library_json(root, index).has_value());
  const std::string r = "'" + root.string() + "'";
  sh("git -C " + r + " add -A >/dev/null && git -C " + r +
     " -c user.name=b -c user.email=b@b commit -qm 'library: bench' >/dev/null");

  const cl::Listing first = cl::list(root);
  std::size_t components = 0;
  for (const auto& s : first.sets) components += s.components.size();
  aims.holds("the listing holds 53 sets and 1,007 components", first.sets.size() == 53 && components == 1007);
  if (!first.warnings.empty()) std::fprintf(stderr, "  first warning: %s\n", first.warnings.front().c_str());

  const std::string floor_cmd = "find " + r + " -path " + r +
                                "/.git -prune -o -type f -print >/dev/null; "
                                "find " +
                                r + "/sets/android " + r + "/sets/ios " + r +
                                "/sets/web -type f -print0 | "
                                "xargs -0 sha256sum >/dev/null; "
                                "find " +
                                r +
                                "/sets -name '*.stories.tsx' -print0 | xargs -0 cat >/dev/null; "
                                "git -C " +
                                r + " status --porcelain >/dev/null";
  aims.holds("the floor's commands run", sh(floor_cmd) == 0);
  std::size_t sink = 0;
  const auto t = rez::bench::turns(
      11, [&] { sink += static_cast<std::size_t>(sh(floor_cmd)); }, [&] { sink += cl::list(root).sets.size(); });
  std::printf(
      "listing of 53 sets, %zu components: median %.1f ms against find, sha256sum, cat and git status "
      "%.1f ms: %.2fx (best %.2fx) [aim 2]\n",
      components, t.code_median(), t.floor_median(), t.ratio(), t.best_ratio());
  aims.at_most("listing against find, sha256sum, cat and git status", t.ratio(), 2.0);
  if (sink == 0) std::printf("(nothing listed)\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return aims.exit_code();
}
