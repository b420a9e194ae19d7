// Three figures beside their floors, measured in the same run:
// - the drift of a 5,000-item plan whose follower takes 1,000 of them,
//   beside loading the plan's items (aim: at most 2x);
// - the zip export of a project folder of 20,000 files beside
//   `zip -q -r -6` of the same folder (aim: at most 1.5x);
// - its import beside `unzip -q` of the archive (aim: at most 2x).
// Exits 1 when an aim is missed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "aim.hpp"
#include "rounds.hpp"
#include "base/env/env.hpp"
#include "base/json/value.hpp"
#include "planning/plan_drift/engine.hpp"
#include "project/collections/plan_specs.hpp"
#include "project/collections/declared.hpp"
#include "project/collections/load.hpp"
#include "project/project/create.hpp"
#include "project/project_store/project.hpp"
#include "project/project_zip/project_zip.hpp"
#include "project/collections/task_list_change.hpp"

namespace fs = std::filesystem;

namespace {

using rez::bench::seconds;

constexpr int kItems = 5000;
constexpr int kFollowed = 1000;
constexpr int kFiles = 20000;

// The best of three runs.
double best(const std::function<void()>& f) {
  double b = 1e30;
  for (int i = 0; i < 3; ++i) b = std::min(b, seconds(f));
  return b;
}

}  // namespace

int main() {
  rez::bench::Aims aims;
  const fs::path tmp = fs::temp_directory_path() / ("rez-bench-plans-" + std::to_string(::getpid()));
  const fs::path root = tmp / "root";
  fs::create_directories(root);
  rez::env::set_process("REZ_STORE_IDS", "counter");
  // The plan as one tasks.json, so loading its items reads and parses it.
  rez::env::set_process("REZ_STORE_FORMAT", "1");

  // The plan: epics of 50 items each; the follower takes 20 epics (1,000 items).
  aims.holds("make the plan", rez::project::create(root, "plan", "Plan", std::string("plan")).has_value());
  aims.holds("make the follower", rez::project::create(root, "app", "App", std::nullopt).has_value());
  std::vector<std::string> roots;
  auto wrote = rez::tasks::change_raw(root, "plan", [&](rez::tasks::TaskList& list) -> rez::Result<bool, std::string> {
    for (int i = 0; i < kItems; ++i) {
      rez::v2_tasks::Task t;
      t.id = "task_" + std::to_string(100000 + i);
      t.title = "item " + std::to_string(i);
      t.status = "todo";
      t.created_at = "2025-01-01T00:00:00Z";
      if (i % 50 == 0) {
        t.kind = "epic";
        if (static_cast<int>(roots.size()) < kFollowed / 50) roots.push_back(t.id);
      } else {
        t.kind = "story";
        t.parent = "task_" + std::to_string(100000 + i - i % 50);
      }
      t.body = "the body of item " + std::to_string(i);
      list.tasks.push_back(std::move(t));
    }
    return true;
  });
  aims.holds("write the items", wrote.has_value());
  rez::json::Array items;
  for (const auto& r : roots) items.push_back(r);
  auto link = rez::records::create_record(root, "plan", rez::plans::plan_links_spec(), std::string("app"), std::nullopt,
                                          rez::json::Object{{"project", "app"}, {"items", std::move(items)}});
  aims.holds("link the follower", link.has_value());
  auto links = rez::plans::load_links(root, "plan");
  aims.holds("read the link", links && !links->empty());
  if (!aims.missed().empty()) return aims.exit_code();
  const auto& row = links->front();
  const double load = best([&] { (void)rez::tasks::load(root, "plan"); });
  const double drift = best([&] { (void)rez::plan_drift::compute(root, "plan", row, std::nullopt, false); });
  std::printf("drift of %d items (%d followed): %.3f s; loading the items: %.3f s; ratio %.2f (aim <= 2)\n", kItems,
              kFollowed, drift, load, drift / load);
  aims.at_most("drift against loading the items", drift / load, 2.0);

  // The archive: a project folder of 20,000 small files.
  const fs::path big = root / "big";
  fs::create_directories(big / "docs");
  std::ofstream(big / "rez.json") << "{\"format\":2,\"id\":\"big\"}\n";
  std::ofstream(big / "project.json") << "{\"meta\":{\"id\":\"big\",\"title\":\"Big\"}}\n";
  for (int i = 0; i < kFiles - 2; ++i)
    std::ofstream(big / "docs" / ("f" + std::to_string(i) + ".md")) << "# Note " << i << "\n\nSome text of note " << i
                                                                      << ".\n";
  int n = 0;
  const double ours = best([&] {
    const fs::path to = tmp / ("ours-" + std::to_string(n++) + ".zip");
    aims.holds("export", rez::project_zip::export_zip(root, "big", to.string()).has_value());
  });
  const double floor = best([&] {
    const fs::path to = tmp / ("floor-" + std::to_string(n++) + ".zip");
    (void)std::system(("cd '" + root.string() + "' && zip -q -r -6 '" + to.string() + "' big").c_str());
  });
  std::printf("export of %d files: %.3f s; zip -q -r -6: %.3f s; ratio %.2f (aim <= 1.5)\n", kFiles, ours, floor,
              ours / floor);
  aims.at_most("export against zip", ours / floor, 1.5);

  const fs::path archive = tmp / "ours-0.zip";
  const double imported = best([&] {
    aims.holds("import",
               rez::project_zip::import_zip(root, archive.string(), "copy" + std::to_string(n++)).has_value());
  });
  const double unzipped = best([&] {
    const fs::path into = tmp / ("unzip-" + std::to_string(n++));
    fs::create_directories(into);
    (void)std::system(("unzip -q '" + archive.string() + "' -d '" + into.string() + "'").c_str());
  });
  std::printf("import of %d files: %.3f s; unzip -q: %.3f s; ratio %.2f (aim <= 2)\n", kFiles, imported, unzipped,
              imported / unzipped);
  aims.at_most("import against unzip", imported / unzipped, 2.0);
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return aims.exit_code();
}
