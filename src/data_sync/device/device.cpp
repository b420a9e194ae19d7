/*
 * Finds, makes or replaces this machine's device key and keeps the machine database in step with
 * it. A load looks in the key file first, then in the keychain, and compares what it finds with
 * the public text on record; with no record it may make a key and record it, with one it refuses
 * instead. The entry points that load or replace a key take one mutex and then work through
 * helpers that expect it to be held. Seeds travel through caller-owned key pairs, and the local
 * copies are zeroed on the way.
 */
#include "data_sync/device/device.hpp"

#include <string.h>
#include <sys/stat.h>

#include <mutex>
#include <optional>

#include "service/keychain/keychain.hpp"
#include "service/logs/logs.hpp"
#include "store/handle/handle.hpp"
#include "store/machine/machine.hpp"
#include "sync/device_key/device_key.hpp"

namespace rez::data_sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStartOver =
    "If this machine really should start over, use \"Make a new device key\" in Settings > Sync: it overwrites what "
    "is in that keychain or file, and this machine then counts as a new device for good.";
constexpr std::string_view kInKeychain = "the OS keychain";

// Loads and replacements of the device key, one at a time in the process.
std::mutex& key_lock() {
  static std::mutex m;
  return m;
}

std::string in_file(const fs::path& path) { return "a file only you can read (" + path.string() + ")"; }

// explicit_bzero is used because a plain memset on a buffer that is about to die may be optimised
// away. The string keeps its length; only its bytes become zero.
void wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
}
void wipe(keys::Seed& seed) { ::explicit_bzero(seed.data(), seed.size()); }

// The seed as the keychain holds it: 43 characters of unpadded base64.
std::string seed_text(const keys::Seed& seed) {
  return keys::base64(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()), false);
}
// Text that is not base64 and bytes of the wrong length both give nullopt. The decoded bytes are
// wiped in either case once decoding has worked, since a wrong length may still hold secret
// material.
std::optional<keys::Seed> seed_of_text(std::string_view text) {
  auto bytes = keys::from_base64(text, false);
  if (!bytes) return std::nullopt;
  std::optional<keys::Seed> out;
  if (bytes->size() == 32) {
    out.emplace();
    std::copy(bytes->begin(), bytes->end(), out->begin());
  }
  wipe(*bytes);
  return out;
}

// The errors on which storing a key must end in a refusal and not in the file: the keychain
// exists, but is locked or gives no answer. A file written then would win every later load over
// whatever the keychain holds.
bool locked_or_silent(const keychain::KeychainError& e) {
  return e.kind == keychain::ErrorKind::Locked || e.kind == keychain::ErrorKind::NotAnswering;
}

std::string unusable(const std::string& text) {
  return "The OS keychain could not give this machine's device key (" + text + "). REZ did not make a new one. " +
         std::string(kStartOver);
}

// The key of the file, or a new one written there, after saying why the
// keychain is not used.
Result<std::string> to_file(const fs::path& path, const std::string& reason, keys::KeyPair& into) {
  logs::warn("sync", reason + "; the device key is kept in " + path.string() + " instead");
  // A key already in the file is taken as it is; one is made only when there is none.
  auto key = device_key::load_or_make_file(path);
  if (!key) return fail(key.error().message);
  into = *key;
  wipe(key->seed);
  return in_file(path);
}

// The caller must hold key_lock(). The result says where the key is kept, and into holds the key
// only on success. Of the paths below, just those with nothing on record can make a key.
Result<std::string> load_locked(store::store_db::StoreDb& db, keychain::Keychain& chain,
                                             keys::KeyPair& into) {
  const fs::path path = device_key_path();
  auto recorded = store::store_db::get_setting(db, "device_public");
  if (!recorded) return fail(store::store_db::error_display(recorded.error()));
  // A setting that is present but empty counts as no record, the same test signing_key makes.
  const bool on_record = recorded->has_value() && !(*recorded)->empty();

  // Starts as a failure; each branch that goes on must replace it with the place the key is kept.
  Result<std::string> kept = fail("");
  auto file = device_key::read_file(path);
  if (!file) return fail(file.error().message);
  // A key in the file settles it: the keychain is not asked, so an entry there with another key
  // has no effect.
  if (*file) {
    into = keys::from_seed(**file);
    wipe(**file);
    kept = in_file(path);
  } else {
    auto got = chain.get(kDeviceKeyService, kDeviceKeyAccount);
    // The read has three outcomes: an entry, a keychain that answered and has no entry, and an
    // error. Only the middle one may lead to a new key in the keychain.
    if (got && *got) {
      auto seed = seed_of_text(**got);
      wipe(**got);
      if (!seed) return fail(unusable("the device key in the keychain is not a key"));
      into = keys::from_seed(*seed);
      wipe(*seed);
      kept = std::string(kInKeychain);
    } else if (got) {
      // With a record, an empty keychain means the key is elsewhere or lost. Making one here would
      // turn this machine into a new device without anyone asking.
      if (on_record)
        return fail(
            "This machine has a device key on record, and the OS keychain says it holds none: this may be another "
            "desktop's keyring. REZ did not make a new one. Start REZ from the desktop session that has the key, or "
            "put it back. " +
            std::string(kStartOver));
      keys::KeyPair made = keys::generate();
      std::string text = seed_text(made.seed);
      auto stored = chain.set(kDeviceKeyService, kDeviceKeyAccount, text);
      wipe(text);
      if (stored) {
        // The pair is handed over only once the keychain has taken it, so a key that was not
        // stored is never used.
        into = made;
        wipe(made.seed);
        kept = std::string(kInKeychain);
      } else {
        wipe(made.seed);
        if (locked_or_silent(stored.error())) return fail(keychain::error_text(stored.error()));
        kept = to_file(path,
                       "the OS keychain has no device key and could not hold a new one (" +
                           keychain::error_text(stored.error()) + ")",
                       into);
      }
    } else {
      // Locked, silent and malformed entries refuse whether or not a key is on record, since a key
      // may well be there. The other two kinds fall back to the file, but only on a machine with
      // no record.
      const keychain::KeychainError& e = got.error();
      const std::string text = keychain::error_text(e);
      switch (e.kind) {
        case keychain::ErrorKind::Locked:
        case keychain::ErrorKind::NotAnswering:
          return fail(text);
        case keychain::ErrorKind::Malformed:
          return fail(unusable(text));
        case keychain::ErrorKind::NoKeyring:
          if (on_record)
            return fail(text + " This machine has a device key on record, kept there or in " +
                                   path.string() +
                                   ", and REZ did not make a new one. Start REZ from your desktop session, or put "
                                   "that file back. " +
                                   std::string(kStartOver));
          kept = to_file(path, "this session has no keychain (" + text + ")", into);
          break;
        case keychain::ErrorKind::Failed:
          if (on_record) return fail(unusable(text));
          kept = to_file(path, "the OS keychain could not be used (" + text + ")", into);
          break;
      }
    }
  }
  // to_file may have failed, and then into holds no key to compare.
  if (!kept) return kept;
  const std::string mine = keys::public_text(into.public_key);
  if (on_record) {
    // Checked for the file and the keychain alike. The seed is wiped here because current_device
    // returns on a refusal without wiping it.
    if (**recorded != mine) {
      wipe(into.seed);
      return fail("The device key in " + *kept + " is not the one this machine has on record (" +
                             **recorded + "), and REZ did not replace it. Put the right one back. " +
                             std::string(kStartOver));
    }
  } else if (auto st = store::store_db::put_setting(db, "device_public", mine); !st) {
    // The key is already stored at this point. If only the record failed, the next load finds that
    // key, still sees no record, and tries to record it again.
    wipe(into.seed);
    return fail(store::store_db::error_display(st.error()));
  }
  return kept;
}

// Uses only the public half of the key, so callers may wipe the seed before or after. The id and
// the public text are written together, and changed is what the database reports back.
Result<DeviceRecord> record(store::store_db::StoreDb& db, const keys::KeyPair& key, std::string kept_in) {
  DeviceRecord d;
  d.id = keys::device_id(key.public_key);
  d.public_text = keys::public_text(key.public_key);
  d.kept_in = std::move(kept_in);
  auto changed = store::machine::set_device_identity(db, d.id, d.public_text);
  if (!changed) return fail(store::store_db::error_display(changed.error()));
  d.changed = *changed;
  return d;
}

}  // namespace

fs::path device_key_path() { return device_key::default_path(); }

Result<std::string> load_device_key(store::store_db::StoreDb& db, keychain::Keychain& chain,
                                                 keys::KeyPair& into) {
  std::lock_guard g(key_lock());
  return load_locked(db, chain, into);
}

Result<DeviceRecord> current_device(store::store_db::StoreDb& db, keychain::Keychain& chain) {
  std::lock_guard g(key_lock());
  keys::KeyPair key;
  // Calls load_locked and not load_device_key: the mutex is not recursive and is already held.
  // Holding it through record() keeps a replacement from slipping in between the load and the
  // write.
  auto kept = load_locked(db, chain, key);
  if (!kept) return std::unexpected(kept.error());
  auto d = record(db, key, std::move(*kept));
  wipe(key.seed);
  return d;
}

Result<DeviceRecord> current_device(store::store_db::StoreDb& db) {
  return current_device(db, keychain::global());
}

Result<DeviceRecord> make_new_device_key(store::store_db::StoreDb& db, keychain::Keychain& chain) {
  std::lock_guard g(key_lock());
  const fs::path path = device_key_path();
  keys::KeyPair made = keys::generate();
  // Zeroes the new seed on every way out, the early failures included. It refers to made, so it
  // must be declared after it.
  struct Wiped {
    keys::KeyPair& k;
    ~Wiped() { wipe(k.seed); }
  } wiped{made};
  std::string kept;
  struct stat st{};
  // lstat does not follow links, so even a link whose target is gone counts as a key file. When it
  // fails for whatever reason, the keychain branch is taken.
  if (::lstat(path.c_str(), &st) == 0) {
    if (auto w = device_key::write_file(path, made.seed); !w) return fail(w.error().message);
    kept = in_file(path);
  } else {
    // A locked keychain is found out by a read before anything is written,
    // so no prompt is left waiting to store a key this machine never records.
    auto looked = chain.get_fresh(kDeviceKeyService, kDeviceKeyAccount);
    if (looked && *looked) wipe(**looked);
    // Only a locked keychain stops here. Other read errors go on to the write below, whose own
    // result decides between refusing and the file.
    if (!looked && looked.error().kind == keychain::ErrorKind::Locked)
      return fail(keychain::error_text(looked.error()) +
                  " Nothing was written, and this machine keeps the key it has.");
    std::string text = seed_text(made.seed);
    auto stored = chain.set(kDeviceKeyService, kDeviceKeyAccount, text);
    wipe(text);
    if (stored) {
      kept = std::string(kInKeychain);
    } else if (locked_or_silent(stored.error())) {
      return fail(keychain::error_text(stored.error()) +
                             " The new key may still be written if a password prompt is waiting and you answer it. "
                             "REZ still has the old key on record: if it then says the key is not the one on record, "
                             "use this action again.");
    } else {
      logs::warn("sync", "the OS keychain could not hold the new device key (" + keychain::error_text(stored.error()) +
                             "); it is kept in " + path.string() + " instead");
      // From now on this file is what loads find first, ahead of anything the keychain still
      // holds.
      if (auto w = device_key::write_file(path, made.seed); !w) return fail(w.error().message);
      kept = in_file(path);
    }
  }
  // Recorded last, so a key that could not be stored never displaces the one on record.
  return record(db, made, std::move(kept));
}

Result<DeviceRecord> make_new_device_key(store::store_db::StoreDb& db) {
  return make_new_device_key(db, keychain::global());
}

Status signing_key(const fs::path& root, keys::KeyPair& into) {
  auto reg = store::open_cached(root);
  if (!reg) return fail(reg.error());
  store::store_db::StoreDb& db = *(*reg)->machine_db;
  // A bundle is signed by a device on record: the first key is made when
  // sync is switched on, never by a bundle job.
  auto recorded = store::store_db::get_setting(db, "device_public");
  if (!recorded) return fail(store::store_db::error_display(recorded.error()));
  if (!*recorded || (*recorded)->empty())
    return fail("there is no device key in " + device_key_path().string() +
                           " yet: switch sync on (Settings → Sync)");
  // The check above only turns away a machine without a record. This load takes the lock itself
  // and compares the key with the record again; the pair goes to the caller, seed included.
  auto kept = load_device_key(db, keychain::global(), into);
  if (!kept) return std::unexpected(kept.error());
  return {};
}

}  // namespace rez::data_sync
