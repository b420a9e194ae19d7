// The automation engine's fixed work beside the least it can be, in one run:
//  - one tick over 1,000 unchanged documents in 50 project folders beside a
//    walk that lists the same 50 folders and stats the same files, then
//    writes the heartbeat row once to the same database (aim: at most 3x);
//  - listing every automation warm (each folder's entries kept while its
//    files are unchanged) beside cold (every folder's files touched first,
//    so each is read and judged again) (aim: at most 0.2x).
// Exits 1 when an aim is missed.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "automations/documents.hpp"
#include "automations/engine/engine.hpp"
#include "store/db/db.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
namespace automations = rez::automations;
namespace engine = rez::automation_engine;
namespace sdb = rez::store::store_db;

int main() {
  rez::bench::Aims aims;
  const fs::path dir = fs::temp_directory_path() / ("rez-bench-automations-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path root = dir / "root";
  for (int p = 0; p < 50; ++p) {
    const std::string project = "p" + std::to_string(p);
    for (int i = 0; i < 20; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "auto_b%02dx%03d", p, i);
      rez::bench::write_file(
          root / project / ".rez/automations" / (std::string(id) + ".json"),
          std::string(R"({"version":1,"id":")") + id + R"(","name":"Bench )" + std::to_string(i) +
              R"(","scope":{"project":")" + project +
              R"("},"enabled":true,"trigger":{"kind":"manual"},"action":{"kind":"script","script":"custom:.:x"},)"
              R"("createdBy":"owner","createdAt":"2026-01-01T00:00:00.000Z","updatedAt":"2026-01-01T00:00:00.000Z"})");
    }
  }
  automations::Store store = automations::approved_store(root);
  store.machine_folder = dir / "config/automations";
  store.approvals = dir / "config/automations-approved.json";
  std::int64_t clock = 1'800'000'000'000;
  auto e = engine::AutomationEngine::open(engine::Options{root, store, [&] { return clock += 5000; }});
  if (!e) {
    std::fprintf(stderr, "the engine did not open: %s\n", e.error().message.c_str());
    return 1;
  }
  auto& eng = **e;
  eng.tick();  // the recovery, and every folder read once
  aims.holds("1,000 automations listed", automations::list_all(store).size() == 1000);

  std::size_t walked = 0;
  const auto walk = [&] {
    walked = 0;
    for (const auto& project : fs::directory_iterator(root)) {
      if (!project.is_directory() || project.path().filename().string().starts_with(".")) continue;
      std::error_code ec;
      for (fs::directory_iterator it(project.path() / ".rez/automations", ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st;
        if (::stat(it->path().c_str(), &st) == 0) ++walked;
      }
    }
    (void)sdb::write(*eng.db(), [&](sdb::Conn& c) {
      return sdb::each_row(
          c,
          "INSERT INTO automation_engine (id, alive_ms) VALUES (1, ?1) "
          "ON CONFLICT(id) DO UPDATE SET alive_ms = excluded.alive_ms",
          [&](sdb::Stmt& s) { s.bind(1, clock); }, [](sdb::Stmt&) {});
    });
  };
  const rez::bench::Turns tick = rez::bench::turns(15, walk, [&] { eng.tick(); });
  aims.holds("the walk saw every file", walked == 1000);

  int touched = 0;
  const auto touch_all = [&] {
    ++touched;
    for (int p = 0; p < 50; ++p) {
      char id[16];
      std::snprintf(id, sizeof id, "auto_b%02dx%03d", p, 0);
      const fs::path f = root / ("p" + std::to_string(p)) / ".rez/automations" / (std::string(id) + ".json");
      fs::last_write_time(f, fs::file_time_type::clock::now() + std::chrono::seconds(touched));
    }
  };
  std::size_t listed = 0;
  const rez::bench::Turns list = rez::bench::turns(
      9, [&] { listed = automations::list_all(store).size(); },
      [&] { listed = automations::list_all(store).size(); }, touch_all);
  // turns() times its floor warm and its code after prepare (cold): the
  // figure is warm over cold.
  const double warm_over_cold = list.floor_median() / list.code_median();
  aims.holds("every list held 1,000", listed == 1000);

  std::printf("{\"tickMs\":%.3f,\"walkMs\":%.3f,\"tickRatio\":%.3f,\"warmListMs\":%.3f,\"coldListMs\":%.3f,"
              "\"warmOverCold\":%.3f}\n",
              tick.code_median(), tick.floor_median(), tick.ratio(), list.floor_median(), list.code_median(),
              warm_over_cold);
  aims.at_most("a tick over 1,000 unchanged automations / listing, a stat per file and the heartbeat", tick.ratio(), 3.0);
  aims.at_most("the list warm / cold", warm_over_cold, 0.2);
  fs::remove_all(dir);
  return aims.exit_code();
}
