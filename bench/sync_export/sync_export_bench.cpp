// A full sync bundle of 200 projects of 100 files each (20,000 files)
// through the export job (the projects chosen from the root and the
// machine's choice, each checkpointed, the folder's acknowledgements and
// state read, the bundle written with the secret guard on, the state
// stored) beside its floor: the same checkpoints, then the engine's writer
// called directly with the same entries and the guard on. Both start from
// checkpointed data repositories, in rounds taken in turn. Aim: at most 1.2.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "data_sync/bundles/export_job.hpp"
#include "data_sync/mod/state.hpp"
#include "store/handle/handle.hpp"
#include "store/machine/machine.hpp"
#include "sync/bundle/create.hpp"
#include "sync/keys/keys.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;

namespace {

// 200 x 100 gives the 20,000 files of the printout; kFiles counts a project's rez.json as one of
// its hundred.
constexpr int kProjects = 200;
constexpr int kFiles = 100;
constexpr int kRounds = 5;

// Pads to three digits, so 7 becomes "p007" and the ids sort by name in the same order as by
// number.
std::string id_of(int p) {
  char name[16];
  std::snprintf(name, sizeof name, "p%03d", p);
  return name;
}

}  // namespace

int main() {
  const fs::path base = fs::temp_directory_path() / ("rez-bench-sync-export-" + std::to_string(::getpid()));
  // The projects sit one level below base, so the bundles written to base/floorN and base/jobN
  // stay outside the tree that is being exported.
  const fs::path root = base / "root";
  fs::create_directories(root);
  rez::bench::Aims aims;
  // One key pair serves the whole run: the machine's identity is derived from it, and the floor
  // and the job are both handed it.
  const rez::keys::KeyPair key = rez::keys::generate();
  {
    auto reg = rez::store::open_cached(root);
    if (!reg || !rez::store::machine::set_device_identity(*(*reg)->machine_db, rez::keys::device_id(key.public_key),
                                                          rez::keys::public_text(key.public_key))) {
      std::fprintf(stderr, "the machine database could not be set up\n");
      return 1;
    }
  }
  for (int p = 0; p < kProjects; ++p) {
    const std::string id = id_of(p);
    rez::bench::write_file(root / id / "rez.json", "{\"id\":\"" + id + "\",\"title\":\"" + id + "\"}\n");
    // Starts at 1 because rez.json already counts as a file, leaving 99 tasks.
    for (int f = 1; f < kFiles; ++f)
      rez::bench::write_file(root / id / "tasks" / ("t" + std::to_string(f) + ".md"),
                             "---\nid: t" + std::to_string(f) + "\ntitle: task " + std::to_string(f) + " of " + id +
                                 "\nstatus: todo\n---\nSome words about the task, to be read by the guard.\n");
  }
  rez::data_sync::DataSync state(root, std::chrono::seconds(30), std::chrono::seconds(300));
  state.enabled = true;
  // The data repositories made and their first commits, four at a time.
  std::atomic<int> next{0}, failed{0};
  {
    // The vector lives in its own block because a jthread joins when destroyed; leaving the block
    // therefore waits for all four workers before failed is read.
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t)
      workers.emplace_back([&] {
        // The atomic increment gives each project to exactly one worker. Every worker takes one
        // number past the end before it stops, so next finishes at 204.
        for (int p; (p = next++) < kProjects;)
          if (!rez::data_sync::checkpoint(state, id_of(p), "bench")) ++failed;
      });
  }
  if (!aims.holds("every project became a data repository", failed == 0)) return aims.exit_code();

  rez::bundles::ExportService service;
  service.root = root;
  service.enabled = true;
  service.version = "0.5.4";
  // Calls the same checkpoint on the same state as the floor does, so that cost falls on both
  // sides. The result's value is dropped and only success or the error passes through. It holds
  // state by reference, so state has to outlive the service.
  service.checkpoint = [&](const std::string& project, const std::string& reason) -> rez::Status {
    auto made = rez::data_sync::checkpoint(state, project, reason);
    if (!made) return rez::fail(made.error());
    return {};
  };
  service.person = [] { return rez::Result<std::string>("Bench"); };
  // Copies the key already in memory, so the job's time includes no key file being read here.
  service.load_key = [&](rez::keys::KeyPair& into) -> rez::Status {
    into = key;
    return {};
  };

  // Each side counts its own rounds to name its output folder, so neither depends on which one
  // runs first in a round.
  int round = 0, floor_round = 0;
  bool job_ok = true, floor_ok = true;
  std::uint64_t job_bytes = 0;
  const auto t = rez::bench::turns(
      kRounds,
      [&] {
        // The projects were committed above and the benchmark edits none of their files
        // afterwards, so each round's checkpoints start from unchanged files.
        for (int p = 0; p < kProjects; ++p)
          if (!rez::data_sync::checkpoint(state, id_of(p), "export")) floor_ok = false;
        rez::bundle::BundleRequest req;
        for (int p = 0; p < kProjects; ++p) req.projects.push_back({id_of(p), root / id_of(p), std::nullopt});
        req.chain = "ch_0123456789ab";
        // A new folder every round, floor0, floor1 and so on, so no round writes over an earlier
        // bundle.
        req.out = base / ("floor" + std::to_string(floor_round++)) / "0001-full.duzozir";
        fs::create_directories(req.out.parent_path());
        req.key = key;
        req.name = "Bench's REZ (" + rez::keys::device_id(key.public_key) + ")";
        req.version = "0.5.4";
        req.seq = 1;
        req.guard = true;
        auto made = rez::bundle::create(req);
        if (!made) {
          std::fprintf(stderr, "the engine's bundle failed: %s\n", made.error().text().c_str());
          floor_ok = false;
        }
      },
      [&] {
        auto made = rez::bundles::export_job(service, (base / ("job" + std::to_string(round))).string(), {}, "full",
                                             false);
        if (!made) {
          std::fprintf(stderr, "the export failed: %d %s\n", made.error().status, made.error().sentence.c_str());
          job_ok = false;
        } else {
          job_bytes = made->bytes;
        }
        // Advances after a failed export too, so the next round still gets an unused folder.
        ++round;
      });
  std::printf("full export of %d projects (%d files): job median %.1f ms (best %.1f); engine's writer after the "
              "same checkpoints median %.1f ms (best %.1f); ratio %.2f, of the best %.2f (aim <= 1.2); %llu bytes\n",
              kProjects, kProjects * kFiles, t.code_median(), t.code_best(), t.floor_median(), t.floor_best(),
              t.ratio(), t.best_ratio(), static_cast<unsigned long long>(job_bytes));
  // Both flags are only ever cleared, so one failure in any round fails this check even if later
  // rounds succeed.
  aims.holds("every export succeeded", job_ok && floor_ok);
  aims.at_most("export job / checkpoints and the engine's writer", t.ratio(), 1.2);
  // With an error code the removal reports trouble instead of throwing, so a failed cleanup does
  // not change the exit code.
  std::error_code ec;
  fs::remove_all(base, ec);
  return aims.exit_code();
}
