// rezdev sync integrate FOLDER REV [--device ID] [--person NAME]: brings the
// revision into the project's main (FOLDER is ROOT/PROJECT) under the sync
// lock; the outcome as {"kind": "UpToDate"|"FastForwarded"|"Merged"|
// "LocalChanges", "commit", "changed", "conflicts", "paths"}.
#include <cstdio>
#include <filesystem>
#include <optional>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "sync/integrate/merge.hpp"
#include "sync/integrate/store_hooks.hpp"
#include "sync/local/local.hpp"
#include "sync/merge/conflict.hpp"
#include "sync/synclock/synclock.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = rez::json;
namespace integrate = rez::sync::integrate;

json::Value strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The keys depend on the kind: the path list is called "changed" after a fast-forward or merge but
// "paths" for LocalChanges, UpToDate has the kind alone, and "conflicts" appears only for Merged,
// where it may be an empty array.
json::Value outcome_json(const integrate::IntegrateOutcome& o) {
  using K = integrate::IntegrateOutcome::Kind;
  json::Object out;
  switch (o.kind) {
    case K::UpToDate:
      out.push_back("kind", "UpToDate");
      break;
    case K::FastForwarded:
      out.push_back("kind", "FastForwarded");
      out.push_back("commit", o.commit);
      out.push_back("changed", strings(o.paths));
      break;
    case K::Merged: {
      out.push_back("kind", "Merged");
      out.push_back("commit", o.commit);
      out.push_back("changed", strings(o.paths));
      json::Array conflicts;
      for (const auto& c : o.conflicts) {
        json::Object e;
        e.push_back("id", c.id);
        e.push_back("file", c.file);
        e.push_back("path", c.path);
        e.push_back("description", c.description);
        // Written as null when the conflict names no field, so the key is there in each entry.
        e.push_back("field", c.field ? json::Value(*c.field) : json::Value());
        e.push_back("kind", std::string(rez::merge::kind_text(c.kind)));
        conflicts.push_back(std::move(e));
      }
      out.push_back("conflicts", std::move(conflicts));
      break;
    }
    case K::LocalChanges:
      out.push_back("kind", "LocalChanges");
      out.push_back("paths", strings(o.paths));
      break;
  }
  return out;
}

// Resolves who is syncing, takes the sync lock, runs the integration under it and prints the
// outcome. Each failure on the way ends in rezdev::fail, before anything is printed to stdout
// here.
int run_integrate(const rezdev::Args& args) {
  std::optional<std::string> device, person;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An option without a value after it counts as a plain word: FOLDER REV --device gives three
    // words and so the usage message.
    if (args[i] == "--device" && i + 1 < args.size()) {
      device = args[++i];
    } else if (args[i] == "--person" && i + 1 < args.size()) {
      person = args[++i];
    } else {
      words.push_back(args[i]);
    }
  }
  if (words.size() != 2) return rezdev::fail("usage: rezdev sync integrate FOLDER REV [--device ID] [--person NAME]");
  // One absolute, normalised path then serves the identity, the lock, the git calls and the hooks.
  const fs::path folder = fs::absolute(words[0]).lexically_normal();
  auto identity = rez::sync::data_sync::identity_for(folder, device, person);
  if (!identity) return rezdev::fail(identity.error());
  // Waits up to two seconds. The result stays in a local until the function returns, so the lock
  // covers the whole integration; Busy and Failed are told apart to give the person a fitting
  // message.
  auto lock = rez::sync::synclock::acquire(folder, std::chrono::seconds(2));
  if (std::holds_alternative<rez::sync::synclock::Busy>(lock))
    return rezdev::fail("another sync of this project is running");
  if (const auto* f = std::get_if<rez::sync::synclock::Failed>(&lock)) return rezdev::fail(f->error);
  // The hooks take a second lock, the store's folder lock, inside the sync lock and only around
  // each write step. No callback for changed paths is passed.
  integrate::IntegrateContext ctx{rez::sync::git::GitCall(folder), *identity,
                                  rez::sync::data_sync::store_clock(identity->device),
                                  integrate::folder_lock_hooks(folder)};
  auto out = integrate::run(ctx, words[1]);
  if (!out) return rezdev::fail(out.error().text());
  // The exit code is 0 for each kind of outcome, LocalChanges and a merge with conflicts included,
  // so a caller has to read "kind".
  std::printf("%s\n", json::write(outcome_json(*out)).c_str());
  return 0;
}

// Hands over the command's words, usage text and handler during static initialisation; nothing
// else here refers to run_integrate.
const rezdev::Family family_integrate("sync integrate", "FOLDER REV [--device ID] [--person NAME]", &run_integrate);

}  // namespace
