#pragma once
// The sources of bundles this machine believes: the rows of the machine
// database's `trust` table, each shown with the name the person gave it
// (the setting "sync.trust.names", a JSON object from peer id to name, which
// outlives the row). Adding and removing are the person's acts; the routes
// check that before they call these jobs.
#include <optional>
#include <string>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "data_sync/bundles/import.hpp"

namespace rez::store::store_db {
class StoreDb;
}

namespace rez::bundles {

struct TrustBody {
  std::string publicKey;
  std::string name;
  static const json::Record<TrustBody>& json_record();
};

// One believed source.
struct TrustedSource {
  std::string peer;
  std::string name;
  std::string publicKey;
  std::string fingerprint;  // empty when the stored text is not a key
  std::optional<std::string> role;
  static const json::Record<TrustedSource>& json_record();
};

struct TrustList {
  std::vector<TrustedSource> trusted;
  static const json::Record<TrustList>& json_record();
};

// "sync.trust.names"; unset or unreadable is empty.
json::Object trust_names(store::store_db::StoreDb& db);
// Sets one peer's name in "sync.trust.names" and stores the object; changes
// of the names never interleave between their read and their write. A
// failure to store is not reported.
void remember_name(store::store_db::StoreDb& db, const std::string& peer, const std::string& name);

// The list in peer order; never fails (a store that cannot be opened or read
// gives an empty list).
TrustList trust_list(const SyncService& service);
// Believes the key ("ed25519:" and the standard Base64 of 32 bytes) under
// the peer id it makes, with its name; the list after the change.
JobResult<TrustList> trust_add_job(const SyncService& service, const std::string& public_key, const std::string& name);
// Stops believing a peer: whether a row went. Its name stays remembered.
JobResult<bool> trust_remove_job(const SyncService& service, const std::string& peer);

}  // namespace rez::bundles
