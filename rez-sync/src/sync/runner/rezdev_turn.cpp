// rezdev sync turn FOLDER REMOTE [--device D] [--person P]: one sync turn
// against a plain git remote (tracking ref refs/remotes/rez/main), as JSON.
#include <cstdio>
#include <thread>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "sync/integrate/store_hooks.hpp"
#include "sync/local/local.hpp"
#include "sync/runner/turn.hpp"

namespace {

namespace sync = rez::sync;
namespace json = rez::json;

json::Value opt_turn(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

json::Value checkpoint_json(const sync::runner::CheckpointResult& r) {
  json::Array commits;
  for (const auto& c : r.commits) {
    json::Object o;
    o.push_back("id", c.id);
    o.push_back("actor", c.provenance.actor);
    o.push_back("run", opt_turn(c.provenance.run));
    o.push_back("subject", c.subject);
    o.push_back("files", c.files);
    commits.emplace_back(std::move(o));
  }
  json::Array skipped;
  for (const auto& s : r.skipped) skipped.emplace_back(s);
  json::Object o;
  o.push_back("commits", json::Value(std::move(commits)));
  o.push_back("skipped", json::Value(std::move(skipped)));
  o.push_back("state", r.state ? json::Value(r.state->name()) : json::Value());
  return json::Value(std::move(o));
}

json::Value integrate_json(const sync::integrate::IntegrateOutcome& i) {
  constexpr const char* kinds[] = {"UpToDate", "FastForwarded", "Merged", "LocalChanges"};
  json::Object o;
  o.push_back("kind", kinds[static_cast<int>(i.kind)]);
  if (!i.commit.empty()) o.push_back("commit", i.commit);
  json::Array paths;
  for (const auto& p : i.paths) paths.emplace_back(p);
  o.push_back(i.kind == sync::integrate::IntegrateOutcome::Kind::LocalChanges ? "paths" : "changed",
              json::Value(std::move(paths)));
  o.push_back("conflicts", static_cast<std::uint64_t>(i.conflicts.size()));
  return json::Value(std::move(o));
}

int run_turn(const rezdev::Args& args) {
  std::optional<std::string> device, person;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--device" && i + 1 < args.size()) device = args[++i];
    else if (args[i] == "--person" && i + 1 < args.size()) person = args[++i];
    else words.push_back(args[i]);
  }
  if (words.size() != 2) return rezdev::fail("usage: rezdev sync turn FOLDER REMOTE [--device D] [--person P]");
  const std::filesystem::path folder = words[0];
  auto id = sync::data_sync::identity_for(folder, device, person);
  if (!id) return rezdev::fail(id.error());
  sync::runner::SyncParams p;
  p.identity = *id;
  p.clock = sync::data_sync::store_clock(id->device);
  p.store_hooks = sync::integrate::folder_lock_hooks(folder);
  p.remote = words[1];
  p.tracking_ref = "refs/remotes/rez/main";
  p.sleeper = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  auto r = sync::runner::sync_turn(folder, p);
  if (!r) return rezdev::fail(r.error().text());
  json::Array conflicts;
  for (const auto& c : r->conflicts) {
    json::Object o;
    o.push_back("id", c.id);
    o.push_back("file", c.file);
    o.push_back("path", c.path);
    o.push_back("description", c.description);
    conflicts.emplace_back(std::move(o));
  }
  json::Object o;
  o.push_back("checkpoint", checkpoint_json(r->checkpoint));
  o.push_back("conflicts", json::Value(std::move(conflicts)));
  o.push_back("head", r->head);
  o.push_back("findings", rez::guard::to_json(r->findings));
  o.push_back("integrate", r->integrate ? integrate_json(*r->integrate) : json::Value());
  o.push_back("attempts", r->attempts);
  o.push_back("remote_missing", r->remote_missing);
  o.push_back("pushed", r->pushed);
  std::printf("%s\n", json::write_pretty(json::Value(std::move(o))).c_str());
  return 0;
}

const rezdev::Family family_turn("sync turn", "FOLDER REMOTE [--device D] [--person P]", &run_turn);

}  // namespace
