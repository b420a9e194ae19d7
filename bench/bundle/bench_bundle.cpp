// Makes 20 data repositories of 1,000 commits each (through git fast-import),
// then times one sync bundle of all of them (git bundles, manifest, checksums,
// signature, the zstd-over-tar archive) beside the floor: `git bundle create`
// for each project and `tar | zstd -3` of the results. Prints both and their
// ratio (aim: at most 1.3). Then imports the bundle into an empty root
// beside `zstd -dc | tar -x`, `sha256sum -c` and `git clone` of each
// project (aim: at most 1.5). Exits 1 when an aim is missed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/machine/machine.hpp"
#include "sync/bundle/create.hpp"
#include "sync/bundle/import.hpp"
#include "sync/integrate/store_hooks.hpp"
#include "sync/local/local.hpp"
#include "sync/repo/adopt.hpp"
#include "sync/keys/keys.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;

namespace {

using rez::bench::seconds;

constexpr int kProjects = 20;
constexpr int kCommits = 1000;

// Goes through the shell, which the callers need for cd, &&, pipes and redirections.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// A data repository: adopted first (its attributes and first commit), then
// kCommits more on main through git fast-import.
void make_repo(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "rez.json") << "{\"format\":2,\"id\":\"" << dir.filename().string() << "\"}\n";
  auto adopted = rez::sync::repo::adopt(dir, dir.filename().string(), {"0badc0de", "bench", ""},
                                        rez::sync::repo::find_merge_driver().value_or("rez-merge"));
  if (!adopted || adopted->skipped) std::fprintf(stderr, "adopting %s failed\n", dir.c_str());
  // Kept inside .git so the stream never shows up as a file of the work tree.
  std::ofstream in(dir / ".git" / "import.txt");
  // Each commit names the mark before it as its parent, so commit 7 follows :6. The first has no
  // mark to follow and takes the existing tip of main, which is why the repository must already
  // hold a commit. Each data line gives the exact byte count of what comes next, so a changed text
  // needs its count changed with it.
  for (int c = 1; c <= kCommits; ++c) {
    // The commits go round 50 files: commits 1, 51 and 101 all rewrite tasks/t1.md, 20 times in
    // all. The title carries the commit's number, so no two bodies are alike and every commit
    // changes its file.
    const std::string body = "---\nid: t" + std::to_string(c % 50) + "\ntitle: change " + std::to_string(c) + "\n---\n";
    in << "commit refs/heads/main\nmark :" << c << "\ncommitter A <a@x> " << 1800000000 + c << " +0000\ndata 2\nc\n";
    in << "from " << (c > 1 ? ":" + std::to_string(c - 1) : std::string("refs/heads/main^0")) << "\n";
    in << "M 100644 inline tasks/t" << c % 50 << ".md\ndata " << body.size() << "\n" << body << "\n";
  }
  // Closing writes out what is still buffered; git would otherwise read a stream cut short.
  in.close();
  // fast-import moves the branch but leaves the index and work tree alone, so the hard reset
  // brings the files in line with the new tip. The && chain stops at the first step that fails.
  run("cd " + dir.string() + " && git fast-import --quiet < .git/import.txt && rm .git/import.txt && git reset -q --hard main");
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
  // The same key is handed to the imports further down, where the device id is also derived from
  // its public half.
  req.key = rez::keys::generate();
  req.name = "bench";
  req.version = "0.5.4";
  req.seq = 1;
  // Start values far above a real run, so the first round always replaces them; the best of three
  // is kept.
  double ours = 1e9, floor = 1e9;
  for (int round = 0; round < 3; ++round) {
    // Each round starts from an empty folder, cleared outside the timed part. The archive of the
    // last round stays and is what the imports read.
    fs::remove_all(root / "out");
    fs::create_directories(root / "out");
    req.out = root / "out" / "0001-full.duzozir";
    ours = std::min(ours, seconds([&] {
      auto made = rez::bundle::create(req);
      if (!made) std::fprintf(stderr, "bundle failed: %s\n", made.error().text().c_str());
    }));
    fs::remove_all(root / "floor");
    fs::create_directories(root / "floor/repos");
    // The floor writes one bundle per project into repos and then packs that folder, with both
    // steps inside the timing.
    floor = std::min(floor, seconds([&] {
      for (const auto& p : req.projects)
        run("git -C " + p.repo.string() + " bundle create -q " + (root / "floor/repos" / (p.id + ".bundle")).string() +
            " main 2>/dev/null");
      run("cd " + (root / "floor").string() + " && tar -cf - repos | zstd -q -3 -o floor.tar.zst");
    }));
  }
  std::printf("bundle of %d projects x %d commits: %.3f s; git bundle + tar | zstd -3: %.3f s; ratio %.2f (aim <= 1.3)\n",
              kProjects, kCommits, ours, floor, ours / floor);

  double in_ours = 1e9, in_floor = 1e9;
  bool imported = true;
  for (int round = 0; round < 3; ++round) {
    // A folder of its own for each round (in0, in1, in2), so no import finds what an earlier one
    // left.
    const fs::path to = root / ("in" + std::to_string(round));
    fs::create_directories(to);
    // Opened before the clock starts, so its cost is not counted. The request borrows the pointer,
    // so db has to outlive the import.
    auto db = rez::store::machine::open_at_root(to);
    if (!db) return 1;
    rez::bundle::ImportRequest r;
    r.root = to;
    r.identity = {rez::keys::device_id(req.key.public_key), "bench", ""};
    r.merge_tool = rez::sync::repo::find_merge_driver().value_or("rez-merge");
    r.store = db->get();
    r.key = req.key;
    r.version = "0.5.4";
    r.clock = rez::sync::data_sync::store_clock(r.identity.device);
    // Holds a reference to the round's folder, so the request must not be used after the round
    // ends.
    r.project_hooks = [&](const std::string& id) { return rez::sync::integrate::folder_lock_hooks(to / id); };
    r.work = to / ".rez";
    in_ours = std::min(in_ours, seconds([&] {
      auto done = rez::bundle::import(root / "out" / "0001-full.duzozir", r);
      if (!done) std::fprintf(stderr, "import failed: %s\n", done.error().text().c_str());
      // Once false it stays false, so one failed round is enough to miss the last aim.
      imported = imported && done.has_value();
    }));
    const fs::path plain = root / ("plain" + std::to_string(round));
    fs::create_directories(plain / "x");
    // Unpacks the very archive the import reads, checks it against the SHA256SUMS inside it, then
    // clones each project from its bundle under repos.
    in_floor = std::min(in_floor, seconds([&] {
      run("cd " + (plain / "x").string() + " && zstd -dc " + (root / "out" / "0001-full.duzozir").string() +
          " | tar -xf - && sha256sum -c --quiet SHA256SUMS");
      for (const auto& p : req.projects)
        run("git clone -q --branch main " + (plain / "x/repos" / (p.id + ".bundle")).string() + " " +
            (plain / p.id).string());
    }));
  }
  std::printf("import into an empty root: %.3f s; zstd -dc | tar -x, sha256sum -c, git clone: %.3f s; ratio %.2f "
              "(aim <= 1.5)\n",
              in_ours, in_floor, in_ours / in_floor);
  fs::remove_all(root);
  // Both ratios compare best with best: 1.2 s over a floor of 1.0 s is 1.2 and meets the first
  // aim.
  rez::bench::Aims aims;
  aims.at_most("bundle / git bundle + tar | zstd", ours / floor, 1.3);
  aims.at_most("import / unpack, check and clone", in_ours / in_floor, 1.5);
  aims.holds("every import succeeded", imported);
  return aims.exit_code();
}
