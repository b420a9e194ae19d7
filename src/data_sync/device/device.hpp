#pragma once
// This machine's device key as the service keeps it: the seed in the key
// file when there is one, else in the OS keychain (a file when the session
// has none), its public text and id on record in the root's machine
// database. A machine that has a key on record is never given another one
// silently: a missing or different key is refused with what to do, and a
// new key is made only when the person asks for it. Loads and replacements
// take one process-wide lock; every copy of the seed made here is zeroed.
#include <filesystem>
#include <string>

#include "base/result/result.hpp"
#include "store/db/db.hpp"
#include "sync/keys/keys.hpp"

namespace rez::keychain {
class Keychain;
}

namespace rez::data_sync {

inline constexpr const char* kDeviceKeyService = "app.mossgate.rez";
inline constexpr const char* kDeviceKeyAccount = "sync-device-key-v1";

// The device key file: $XDG_CONFIG_HOME/rez-platform/device.key.
std::filesystem::path device_key_path();

// The device as the routes show it: never the seed.
struct DeviceRecord {
  std::string id;          // 8 hex digits of the public key's SHA-256
  std::string public_text; // "ed25519:" and 43 characters
  std::string kept_in;     // "the OS keychain" or "a file only you can read (<path>)"
  bool changed = false;    // the recorded id was none or another
};

// The key with its refusals (nothing written when it refuses); into holds
// the key when it succeeds, and the caller zeroes it when done.
Result<std::string> load_device_key(store::store_db::StoreDb& db, keychain::Keychain& chain,
                                                 keys::KeyPair& into);
// The key loaded and its id and public text recorded.
Result<DeviceRecord> current_device(store::store_db::StoreDb& db, keychain::Keychain& chain);
Result<DeviceRecord> current_device(store::store_db::StoreDb& db);
// A new key where the old one was kept (the file when there is one, else
// the keychain, else the file), recorded: the person's "Make a new device key".
Result<DeviceRecord> make_new_device_key(store::store_db::StoreDb& db, keychain::Keychain& chain);
Result<DeviceRecord> make_new_device_key(store::store_db::StoreDb& db);
// The signing key of the projects root's machine for the bundle jobs: the
// same load over the process's keychain.
Status signing_key(const std::filesystem::path& root, keys::KeyPair& into);

}  // namespace rez::data_sync
