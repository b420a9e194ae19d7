// rezdev sync target sync|clone ROOT TID PROJECT [--device D] [--person P]:
// one sync turn of ROOT/PROJECT against a stored target, or the project
// brought onto this machine from it.
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "store/machine/machine.hpp"
#include "sync/guard/scan.hpp"
#include "sync/integrate/store_hooks.hpp"
#include "sync/local/local.hpp"
#include "sync/runner/clone.hpp"
#include "sync/runner/turn.hpp"
#include "sync/targets/targets.hpp"

namespace {

namespace json = rez::json;
namespace sync = rez::sync;
namespace targets = rez::sync::targets;
namespace machine = rez::store::machine;
namespace fs = std::filesystem;

// The TargetFailed and RunFailed kinds do not get here from run_sync, which reports them and
// returns first; a kind without a case would print as an empty object.
json::Value outcome_json_sync(const sync::runner::TargetSyncResult& r) {
  using K = sync::runner::TargetSyncResult::Kind;
  json::Object o;
  switch (r.kind) {
    case K::Unchanged:
      o.push_back("kind", "Unchanged");
      // Null when the turn saw no head on the target.
      o.push_back("remote_head", r.remote_head ? json::Value(*r.remote_head) : json::Value(nullptr));
      break;
    case K::Synced:
      o.push_back("kind", "Synced");
      o.push_back("head", r.outcome.head);
      o.push_back("attempts", r.outcome.attempts);
      o.push_back("remote_missing", r.outcome.remote_missing);
      o.push_back("pushed", r.outcome.pushed);
      // The number of conflicts alone, while the findings below are written out in full.
      o.push_back("conflicts", static_cast<std::uint64_t>(r.outcome.conflicts.size()));
      o.push_back("findings", rez::guard::to_json(r.outcome.findings));
      o.push_back("event_recorded", r.event_recorded);
      break;
    default:
      break;
  }
  return json::Value(std::move(o));
}

int run_sync(const rezdev::Args& args) {
  std::optional<std::string> device, person;
  std::vector<std::string> w;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An option counts only when a word follows it; otherwise it lands in w with the positional
    // words. "sync R T P --device" thus leaves five words and gets the usage text. A repeated
    // option keeps its last value.
    if (args[i] == "--device" && i + 1 < args.size()) device = args[++i];
    else if (args[i] == "--person" && i + 1 < args.size()) person = args[++i];
    else w.push_back(args[i]);
  }
  if (w.size() != 4 || (w[0] != "sync" && w[0] != "clone"))
    return rezdev::fail("usage: rezdev sync target sync|clone ROOT TID PROJECT [--device D] [--person P]");
  const fs::path root = w[1];
  auto db = machine::open_at_root(root);
  if (!db) return rezdev::fail(rez::store::store_db::error_display(db.error()));
  auto config = targets::find_target(**db, w[2]);
  if (!config) return rezdev::fail("no target " + w[2]);
  const fs::path folder = root / w[3];
  auto id = sync::data_sync::identity_for(folder, device, person);
  if (!id) return rezdev::fail(id.error());
  // Set before the identity is handed to clone_project or copied into the request, so both paths
  // carry the project word from the command line.
  id->project = w[3];
  auto target = targets::connect_target(*config, id->device);
  if (!target) return rezdev::fail(target.error().message);
  // A clone ends inside this branch; none of the request set up below applies to it.
  if (w[0] == "clone") {
    auto head = sync::runner::clone_project(**target, config->id, root, w[3], *id);
    if (!head) return rezdev::fail(head.error().text());
    // Marked only after the clone succeeded, so a failed one leaves no mark for this project.
    if (auto seen = targets::mark_seen(**db, config->id, w[3]); !seen) return rezdev::fail(seen.error());
    json::Object o;
    o.push_back("commit", *head);
    std::printf("%s\n", json::write(json::Value(std::move(o))).c_str());
    return 0;
  }
  sync::runner::TargetSyncRequest req;
  req.project = w[3];
  req.folder = folder;
  req.target_id = config->id;
  // A copy: later changes to id would not reach the request.
  req.identity = *id;
  req.clock = sync::data_sync::store_clock(id->device);
  req.store_hooks = sync::integrate::folder_lock_hooks(folder);
  // The runner gets its way of sleeping from the caller; here it really blocks this thread.
  req.sleeper = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  auto r = sync::runner::sync_with_target(**target, req);
  using K = sync::runner::TargetSyncResult::Kind;
  // Each failure kind has its own error field, so the kind must be known before either is read.
  // Both leave through rezdev::fail, with no JSON printed.
  if (r.kind == K::TargetFailed) return rezdev::fail(r.target_error.message);
  if (r.kind == K::RunFailed) return rezdev::fail(r.run_error.text());
  // Unchanged skips the mark and goes straight to printing; only a Synced turn records the project
  // as seen.
  if (r.kind == K::Synced)
    if (auto seen = targets::mark_seen(**db, config->id, w[3]); !seen) return rezdev::fail(seen.error());
  std::printf("%s\n", json::write(outcome_json_sync(r)).c_str());
  return 0;
}

}  // namespace

namespace rez::sync::targets {
// The "sync" and "clone" words of rezdev sync target.
int rezdev_turn(const rezdev::Args& args) { return run_sync(args); }
}  // namespace rez::sync::targets
