// rezdev family of the in-place upgrade: upgrade run ROOT [--dry-run]
// [--workspace] [--project P]..., upgrade export ROOT TO. Each prints the
// report as JSON.
#include <cstdio>

#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "v2/tasks/tasks.hpp"
#include "upgrade/upgrade/export.hpp"
#include "upgrade/upgrade/upgrade.hpp"

namespace {

namespace json = rez::json;
namespace upgrade = rez::upgrade;

constexpr const char* kUpgradeUsage = "usage: rezdev upgrade run ROOT [--dry-run] [--workspace] [--project P]... | export ROOT TO";

// Exit code 0 means that a report was printed. What happened to a single project stands only in
// that report, so callers must read its outcome there.
int run_upgrade(const rezdev::Args& a) {
  rez::v2_tasks::set_warm_up(false);
  if (a.size() >= 2 && a[0] == "run") {
    upgrade::UpgradeOptions o;
    // Options start after "run" and ROOT. A --project with nothing after it fails the bounds test
    // and ends in the usage message, as an unknown word does.
    for (std::size_t i = 2; i < a.size(); ++i) {
      if (a[i] == "--dry-run") {
        o.dry_run = true;
      } else if (a[i] == "--workspace") {
        o.workspace = true;
      } else if (a[i] == "--project" && i + 1 < a.size()) {
        o.projects.push_back(a[++i]);
      } else {
        return rezdev::fail(kUpgradeUsage);
      }
    }
    auto r = upgrade::run(a[1], o);
    if (!r) return rezdev::fail(r.error());
    std::printf("%s\n", json::write(r->to_json()).c_str());
    return 0;
  }
  // Takes exactly three words, so an extra argument gives the usage message and no export starts.
  if (a.size() == 3 && a[0] == "export") {
    auto r = upgrade::export_v1(a[1], a[2]);
    if (!r) return rezdev::fail(r.error());
    std::printf("%s\n", json::write(r->to_json()).c_str());
    return 0;
  }
  return rezdev::fail(kUpgradeUsage);
}

// A namespace-scope object, so constructing it at program start is what ties the word "upgrade" to
// run_upgrade; nothing here calls the function directly.
const rezdev::Family upgrade_family("upgrade", "run ROOT [--dry-run] [--workspace] [--project P]... | export ROOT TO",
                                    &run_upgrade);

}  // namespace
