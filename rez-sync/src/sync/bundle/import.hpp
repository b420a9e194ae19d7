#pragma once
// Taking a bundle into this machine's projects: unpack and check it, decide
// on its signer, keep each chain in order and check every project before
// touching any; then bring existing projects up to date as a sync turn does
// (checkpoint, fetch into a temporary ref, integrate) and clone new ones as
// data repositories, record the chain's position and leave a signed
// acknowledgement beside the bundle.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.hpp"
#include "store/db/db.hpp"
#include "sync/bundle/check.hpp"
#include "sync/integrate/journal.hpp"
#include "sync/keys/keys.hpp"
#include "sync/repo/checkpoint.hpp"
#include "sync/repo/identity.hpp"
#include "sync/records/records.hpp"

namespace rez::bundle {

struct ImportRequest {
  std::filesystem::path root;
  sync::SyncIdentity identity;
  std::filesystem::path merge_tool;
  store::store_db::StoreDb* store = nullptr;
  keys::KeyPair key;
  std::string version;
  std::function<sync::integrate::StoreHooks(const std::string& project)> project_hooks;
  sync::runner::StampClock clock;
  sync::runner::ProvenanceLookup provenance;
  std::filesystem::path work;
  std::optional<std::string> expect_fingerprint;
  bool trust = false;
};

struct ProjectImport {
  std::string project;
  std::string action;  // "created", "fast-forward", "merged", "up-to-date"
  std::string head;
  std::uint64_t conflicts = 0;
};

struct ImportOutcome {
  std::string bundle_id;
  std::string chain;
  std::string kind;
  Signer signer;
  std::vector<ProjectImport> projects;
  std::uint64_t seq = 0;
  std::optional<std::filesystem::path> ack;
};

Result<ImportOutcome, ImportError> import(const std::filesystem::path& source, const ImportRequest& request);

// The chain record of the machine database ("sync.import.state"); a missing
// or unreadable one is empty, a failed write is ignored.
sync::records::ImportState load_import_state(store::store_db::StoreDb& db);
void save_import_state(store::store_db::StoreDb& db, const sync::records::ImportState& state);

}  // namespace rez::bundle
