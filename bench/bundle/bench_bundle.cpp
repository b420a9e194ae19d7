// Makes 20 data repositories of 1,000 commits each (through git fast-import),
// then times one sync bundle of all of them (git bundles, manifest, checksums,
// signature, the zstd-over-tar archive) beside the floor: `git bundle create`
// for each project and `tar | zstd -3` of the results. Prints both and their
// ratio (aim: at most 1.3).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "sync/bundle/create.hpp"
#include "sync/keys/keys.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kProjects = 20;
constexpr int kCommits = 1000;

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

void make_repo(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream in(dir / "import.txt");
  for (int c = 1; c <= kCommits; ++c) {
    const std::string body = "---\nid: t" + std::to_string(c % 50) + "\ntitle: change " + std::to_string(c) + "\n---\n";
    in << "commit refs/heads/main\nmark :" << c << "\ncommitter A <a@x> " << 1700000000 + c << " +0000\ndata 2\nc\n";
    if (c > 1) in << "from :" << c - 1 << "\n";
    in << "M 100644 inline tasks/t" << c % 50 << ".md\ndata " << body.size() << "\n" << body << "\n";
  }
  in.close();
  run("cd " + dir.string() + " && git init -q -b main . && git config rez.kind data && git fast-import --quiet < import.txt && rm import.txt && git checkout -q main");
}

double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("rez-bench-bundle-" + std::to_string(::getpid()));
  fs::create_directories(root);
  rez::bundle::BundleRequest req;
  for (int p = 0; p < kProjects; ++p) {
    const std::string id = "p" + std::to_string(p);
    make_repo(root / "repos" / id);
    req.projects.push_back({id, root / "repos" / id, std::nullopt});
  }
  req.chain = "ch_0123456789ab";
  req.key = rez::keys::generate();
  req.name = "bench";
  req.version = "0.5.4";
  req.seq = 1;
  double ours = 1e9, floor = 1e9;
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(root / "out");
    fs::create_directories(root / "out");
    req.out = root / "out" / "0001-full.duzozir";
    ours = std::min(ours, seconds([&] {
      auto made = rez::bundle::create(req);
      if (!made) std::fprintf(stderr, "bundle failed: %s\n", made.error().text().c_str());
    }));
    fs::remove_all(root / "floor");
    fs::create_directories(root / "floor/repos");
    floor = std::min(floor, seconds([&] {
      for (const auto& p : req.projects)
        run("git -C " + p.repo.string() + " bundle create -q " + (root / "floor/repos" / (p.id + ".bundle")).string() +
            " main 2>/dev/null");
      run("cd " + (root / "floor").string() + " && tar -cf - repos | zstd -q -3 -o floor.tar.zst");
    }));
  }
  std::printf("bundle of %d projects x %d commits: %.3f s; git bundle + tar | zstd -3: %.3f s; ratio %.2f (aim <= 1.3)\n",
              kProjects, kCommits, ours, floor, ours / floor);
  fs::remove_all(root);
  return 0;
}
