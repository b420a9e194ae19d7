// The feature scan of a project whose repository is a generated Next.js app
// of 2,000 pages (app router and pages router, with layouts and components
// beside them), committed. The first scan, which writes every feature, is
// measured against the work it cannot do without: the history read once
// (`git log --numstat -z`), the same files read, and the same number of
// records written through the record store's own writer (each file whole,
// as every record is) — at most 1.5 times that floor. The unchanged rescan,
// which writes nothing, at most 3 times reading the files.
#include <cstdio>
#include <filesystem>
#include <string>

#include "aim.hpp"
#include "base/json/value.hpp"
#include "base/testing/testing.hpp"
#include "planning/feature_scan/scan.hpp"
#include "planning/features/tree.hpp"
#include "project/collections/writes.hpp"
#include "project/project_store/project.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
using namespace rez;

namespace {

std::string feature_page(int i) {
  return "import { Card" + std::to_string(i % 50) + " } from '@/components/card" + std::to_string(i % 50) +
         "';\n\nexport default function Page" + std::to_string(i) + "() {\n  return <main><h1>Page " +
         std::to_string(i) + "</h1><Card" + std::to_string(i % 50) + " /></main>;\n}\n";
}

void make_next_app(const fs::path& repo) {
  testing::write_file(repo / "package.json", R"({"name":"site","dependencies":{"next":"15","react":"19"}})");
  testing::write_file(repo / "next.config.js", "module.exports = {};\n");
  testing::write_file(repo / "app/layout.tsx", "export default function Root({ children }) { return children; }\n");
  for (int i = 0; i < 1500; ++i) {
    const std::string area = "area" + std::to_string(i / 100);
    const fs::path dir = repo / "app" / area / ("topic" + std::to_string(i)) / (i % 3 == 0 ? "[id]" : "view");
    testing::write_file(dir / "page.tsx", feature_page(i));
    if (i % 100 == 0) testing::write_file(repo / "app" / area / "layout.tsx", "export default function L({ children }) { return children; }\n");
  }
  for (int i = 1500; i < 2000; ++i)
    testing::write_file(repo / "pages/legacy" / ("old" + std::to_string(i) + ".tsx"), feature_page(i));
  for (int i = 0; i < 50; ++i)
    testing::write_file(repo / "components" / ("card" + std::to_string(i) + ".tsx"),
                        "export function Card" + std::to_string(i) + "() { return <div>card</div>; }\n");
  testing::run_shell("cd '" + repo.string() +
                     "' && git init -q -b main && git add -A && git -c user.email=b@b -c user.name=b "
                     "-c commit.gpgsign=false commit -qm init");
}

// How many the report counts under `key` (a list's length or a number).
std::uint64_t report_count(const json::Value& report, const char* key) {
  const json::Value* x = report.find(key);
  if (!x) return 0;
  if (x->is_array()) return x->as_array().size();
  if (x->kind() == json::Kind::Uint) return x->as_uint();
  return 0;
}

project::Project site_project(const std::string& id, const fs::path& repo) {
  project::Project p;
  p.meta.id = id;
  p.meta.title = id;
  p.meta.domain = "coding";
  p.meta.difficulty = "beginner";
  p.meta.repo = repo.string();
  return p;
}

}  // namespace

int main() {
  bench::Aims aims;
  testing::TempDir t;
  const fs::path root = t / "projects";
  const fs::path repo = t / "site";
  make_next_app(repo);
  const std::string floor_cmd = "cd '" + repo.string() + "' && git ls-files -z | xargs -0 cat > /dev/null";
  const double floor = bench::best_ms([&] { testing::run_shell(floor_cmd); }, [] {}, 5);

  // The first scan writes every feature, so a round scans a project of its
  // own over the same repository; one round only, as it is the slow one.
  int round = 0;
  std::string id;
  std::uint64_t created = 0;
  bool ok = true;
  const double first = bench::best_ms(
      [&] {
        auto r = features_scan::run(root, id, features_scan::Selection{}, false);
        if (!r) std::fprintf(stderr, "scan: %s\n", r.error().message.c_str());
        ok = ok && r.has_value();
        created = r ? report_count(*r, "created") : 0;
      },
      [&] {
        id = "site" + std::to_string(round++);
        ok = project::save(root, site_project(id, repo)).has_value() && ok;
      },
      1);
  aims.holds("every first scan writes the pages' features", ok && created >= 2000);

  // The records the first scan wrote, as requests of their own (title and
  // fields, without the links to other records' ids), made again in one
  // batch in a project of their own for each round of the floor.
  std::vector<json::Object> requests;
  if (auto records = features::load_records(root, id))
    for (const json::Value& r : *records) {
      json::Object fields = r.find("fields") && r.find("fields")->is_object() ? r.find("fields")->as_object() : json::Object{};
      fields.erase("parent");
      fields.erase("realizes");
      const json::Value* title = r.find("title");
      requests.push_back(json::Object{{"title", title ? *title : json::Value("")}, {"fields", json::Value(std::move(fields))}});
    }
  const std::string history_cmd = "cd '" + repo.string() + "' && git log --numstat -z > /dev/null";
  const auto declared = project::get(root, id);
  int floor_round = 0;
  std::string floor_id;
  std::size_t floor_made = 0;
  const double write_floor = bench::best_ms(
      [&] {
        testing::run_shell(history_cmd);
        testing::run_shell(floor_cmd);
        floor_made = 0;
        for (const auto& made : collections::create_many(root, floor_id, "features", requests))
          if (made) ++floor_made;
      },
      [&] {
        floor_id = "floor" + std::to_string(floor_round++);
        project::Project p = declared ? *declared : site_project(floor_id, repo);
        p.meta.id = floor_id;
        p.meta.title = floor_id;
        ok = project::save(root, p).has_value() && ok;
      },
      1);
  aims.holds("the floor writes as many records as the first scan", floor_made == requests.size() && floor_made >= 2000);
  std::uint64_t unchanged = 0, changed = 0;
  const double rescan = bench::best_ms(
      [&] {
        auto r = features_scan::run(root, id, features_scan::Selection{}, false);
        ok = ok && r.has_value();
        unchanged = r ? report_count(*r, "unchanged") : 0;
        changed = r ? report_count(*r, "created") + report_count(*r, "updated") + report_count(*r, "retired") : 1;
      },
      [] {}, 3);
  aims.holds("the rescan finds every feature unchanged", ok && changed == 0 && unchanged >= 2000);
  std::printf("feature scan, Next.js tree of 2,000 pages: floor (ls-files | cat) %.1f ms, history, files and %zu "
              "records written %.1f ms; first scan %.1f ms (%.2fx, %llu created), unchanged rescan %.1f ms (%.2fx)\n",
              floor, floor_made, write_floor, first, first / write_floor, static_cast<unsigned long long>(created), rescan,
              rescan / floor);
  aims.at_most("first feature scan / history, files and the records written", first / write_floor, 1.5);
  aims.at_most("unchanged feature rescan / reading the files", rescan / floor, 3.0);
  return aims.exit_code();
}
