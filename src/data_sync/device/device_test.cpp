// The device key over a real SQLite machine database, a real key file in a
// temporary configuration folder and a keychain whose store the test
// gives: one that keeps entries, one the session does not have, one that
// holds something that is not a key; and GNOME Keyring on a private bus.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/testing/need.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "data_sync/device/device.hpp"
#include "service/keychain/keychain.hpp"
#include "service/keychain/secret_service_testing.hpp"
#include "store/machine/machine.hpp"
#include "sync/device_key/device_key.hpp"

namespace rez::data_sync {
namespace {

namespace fs = std::filesystem;

// A credential store with what a test puts in it, or none at all.
class TestStore : public keychain::Platform {
 public:
  // Keeps reads and writes the map below. The other two fail every read and write, with different
  // failure kinds, so that the load takes its separate branches for no keychain and for a broken
  // one.
  enum class Mode { Keeps, NoKeyring, Failing };
  explicit TestStore(Mode m) : mode_(m) {}
  std::map<keychain::EntryKey, std::string> entries;
  // Counts only writes that succeeded, since a failing mode returns before the increment. Each
  // call of Machine::use starts it again at 0.
  int writes = 0;
  std::optional<std::string> identity() override { return std::nullopt; }
  Result<std::optional<std::string>, keychain::PlatformFailure> read(const keychain::EntryKey& key) override {
    if (auto f = failure()) return std::unexpected(*f);
    auto it = entries.find(key);
    // No entry is a success holding nothing, not a failure. The load depends on the difference:
    // the first may lead to a new key in the keychain, the second never does.
    if (it == entries.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  Result<void, keychain::PlatformFailure> write(const keychain::EntryKey& key, const std::string& secret) override {
    if (auto f = failure()) return std::unexpected(*f);
    ++writes;
    entries[key] = secret;
    return {};
  }
  Result<void, keychain::PlatformFailure> remove(const keychain::EntryKey& key) override {
    entries.erase(key);
    return {};
  }
  keychain::LookResult look() override { return {1, std::nullopt}; }

 private:
  // The one place where the mode turns into a failure; read and write both ask it first, while
  // remove and look ignore the mode.
  std::optional<keychain::PlatformFailure> failure() const {
    if (mode_ == Mode::NoKeyring) return keychain::PlatformFailure{keychain::PlatformFailure::Kind::NoKeyring, "no bus"};
    if (mode_ == Mode::Failing) return keychain::PlatformFailure{keychain::PlatformFailure::Kind::Other, "it broke"};
    return std::nullopt;
  }
  Mode mode_;
};

// One machine in a temporary folder: its configuration folder, its database and its keychain. The
// order of the members matters. The folder must exist before the environment and the database use
// its path, and as members are destroyed in reverse, it goes last.
struct Machine {
  testing::TempDir dir;
  testing::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  store::store_db::DbPtr db = *store::machine::open_at_root(dir.path() / "root");
  std::shared_ptr<TestStore> store;
  std::unique_ptr<keychain::Keychain> chain;
  explicit Machine(TestStore::Mode m = TestStore::Mode::Keeps) { use(m); }
  // A fresh keychain over a store of that kind (what it remembers goes with it).
  void use(TestStore::Mode m, std::map<keychain::EntryKey, std::string> keep = {}) {
    // The old keychain goes before its store is replaced, and with it whatever it remembered, so
    // the next load has to ask the new store.
    chain.reset();
    store = std::make_shared<TestStore>(m);
    // keep is passed by value, so a test can hand over the current store's own entries: they are
    // copied before that store is let go.
    store->entries = std::move(keep);
    chain = std::make_unique<keychain::Keychain>(store);
  }
  fs::path file() const { return dir.path() / "config/rez-platform/device.key"; }
  std::optional<std::string> setting(const char* key) { return store::store_db::get_setting(*db, key).value(); }
};

const keychain::EntryKey kEntry{kDeviceKeyService, kDeviceKeyAccount};
// Written out again because the constant in device.cpp is local to that file. A change to the
// wording there must be made here too.
const std::string kAdvice =
    "If this machine really should start over, use \"Make a new device key\" in Settings > Sync: it overwrites what "
    "is in that keychain or file, and this machine then counts as a new device for good.";

TEST(DeviceKey, AFirstStartKeepsItInTheKeychainAndRecordsIt) {
  Machine m;
  auto d = current_device(*m.db, *m.chain);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->kept_in, "the OS keychain");
  EXPECT_EQ(d->id.size(), 8u);
  // The database is new, so there was no earlier id and the first one counts as a change.
  EXPECT_TRUE(d->changed);
  EXPECT_FALSE(fs::exists(m.file()));
  EXPECT_EQ(m.setting("device_public"), d->public_text);
  EXPECT_EQ(m.setting("device_id"), d->id);
  ASSERT_EQ(m.store->entries.count(kEntry), 1u);
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(m.store->entries[kEntry].size(), 43u);
  // Loaded again: the same key, nothing written, the id unchanged.
  m.use(TestStore::Mode::Keeps, m.store->entries);
  auto again = current_device(*m.db, *m.chain);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->public_text, d->public_text);
  EXPECT_FALSE(again->changed);
  // This is the second store, whose count began at 0, so the first start's write is not in it.
  EXPECT_EQ(m.store->writes, 0);
}

TEST(DeviceKey, ASessionWithoutAKeychainKeepsItInTheFile) {
  Machine m(TestStore::Mode::NoKeyring);
  auto d = current_device(*m.db, *m.chain);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->kept_in, "a file only you can read (" + m.file().string() + ")");
  struct stat st{};
  ASSERT_EQ(::stat(m.file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = current_device(*m.db, *m.chain);
  ASSERT_TRUE(again);
  // The keychain still fails here, so the same key can only have come from the file.
  EXPECT_EQ(again->public_text, d->public_text);
  // A file wins over a keychain that holds another key.
  m.use(TestStore::Mode::Keeps, {{kEntry, std::string(43, 'A')}});
  auto file_first = current_device(*m.db, *m.chain);
  ASSERT_TRUE(file_first) << file_first.error().message;
  // Had the keychain's entry been used, its key would not match the record and the load above
  // would have been refused.
  EXPECT_EQ(file_first->public_text, d->public_text);
}

TEST(DeviceKey, AKeyOnRecordIsNeverMadeAgainSilently) {
  Machine m(TestStore::Mode::NoKeyring);
  auto d = current_device(*m.db, *m.chain);
  ASSERT_TRUE(d) << d.error().message;
  const std::string recorded = d->public_text;
  // Leaves a key on record with no key anywhere, the state that must not be taken for a first
  // start.
  fs::remove(m.file());
  struct Case {
    TestStore::Mode mode;
    std::map<keychain::EntryKey, std::string> entries;
    // Only the two ends are compared, because the middle may carry the keychain's own error text.
    // Where that text comes first, as with no keyring, starts is empty and matches anything.
    std::string starts, ends;
  } cases[] = {
      {TestStore::Mode::Keeps, {},
       "This machine has a device key on record, and the OS keychain says it holds none: this may be another desktop's "
       "keyring. REZ did not make a new one.",
       kAdvice},
      {TestStore::Mode::NoKeyring, {}, "", "This machine has a device key on record, kept there or in " +
                                               m.file().string() + ", and REZ did not make a new one. Start REZ from "
                                               "your desktop session, or put that file back. " + kAdvice},
      {TestStore::Mode::Keeps, {{kEntry, "not a key"}},
       "The OS keychain could not give this machine's device key (the device key in the keychain is not a key). REZ did "
       "not make a new one. ",
       kAdvice},
      {TestStore::Mode::Failing, {}, "The OS keychain could not give this machine's device key (", kAdvice},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh store, but the database and its record are shared, so a case that
    // changed the record would spoil those after it.
    m.use(c.mode, c.entries);
    auto refused = current_device(*m.db, *m.chain);
    ASSERT_FALSE(refused) << static_cast<int>(c.mode);
    EXPECT_TRUE(refused.error().message.starts_with(c.starts)) << refused.error().message;
    EXPECT_TRUE(refused.error().message.ends_with(c.ends)) << refused.error().message;
    // A refusal must leave no trace: no file, no keychain entry and the same record. A stray file
    // would also change the cases that follow, as the file is read first.
    EXPECT_FALSE(fs::exists(m.file()));
    EXPECT_EQ(m.store->writes, 0);
    EXPECT_EQ(m.setting("device_public"), recorded);
  }
  // Another key in the file: named beside the one on record, nothing replaced.
  ASSERT_TRUE(device_key::write_file(m.file(), keys::generate().seed));
  // Kept to show below that the refused load left the file as it was, byte for byte.
  const std::string other = testing::read_file(m.file());
  auto wrong = current_device(*m.db, *m.chain);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "The device key in a file only you can read (" + m.file().string() +
                               ") is not the one this machine has on record (" + recorded +
                               "), and REZ did not replace it. Put the right one back. " + kAdvice);
  EXPECT_EQ(testing::read_file(m.file()), other);
  EXPECT_EQ(m.setting("device_public"), recorded);
}

TEST(DeviceKey, ANewKeyGoesWhereTheOldOneWas) {
  // The file when there is one; the keychain is not touched.
  Machine m(TestStore::Mode::NoKeyring);
  auto first = current_device(*m.db, *m.chain);
  ASSERT_TRUE(first);
  // The keychain now works and could take the key, so it is the existing file alone that decides
  // where the new one goes.
  m.use(TestStore::Mode::Keeps);
  auto made = make_new_device_key(*m.db, *m.chain);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_NE(made->public_text, first->public_text);
  EXPECT_TRUE(made->changed);
  EXPECT_EQ(made->kept_in, "a file only you can read (" + m.file().string() + ")");
  EXPECT_EQ(m.store->writes, 0);
  EXPECT_EQ(m.setting("device_public"), made->public_text);
  // Loading compares the stored key with the record, so this passes only if the replacement
  // updated both.
  auto loaded = current_device(*m.db, *m.chain);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->public_text, made->public_text);
  EXPECT_FALSE(loaded->changed);

  // Without a file: the keychain; a keychain that cannot hold it: the file.
  Machine k;
  // A second machine is needed because the first has a key file, which would keep the keychain
  // from being tried.
  ASSERT_TRUE(current_device(*k.db, *k.chain));
  auto in_chain = make_new_device_key(*k.db, *k.chain);
  ASSERT_TRUE(in_chain) << in_chain.error().message;
  EXPECT_EQ(in_chain->kept_in, "the OS keychain");
  // One write from the first start and one from the replacement, both to the same store.
  EXPECT_EQ(k.store->writes, 2);
  // The failure is of the general kind and not a locked keychain, so the read before the write
  // does not stop the replacement. The write then fails too, and the key goes to the file.
  k.use(TestStore::Mode::Failing);
  auto fell_back = make_new_device_key(*k.db, *k.chain);
  ASSERT_TRUE(fell_back) << fell_back.error().message;
  EXPECT_EQ(fell_back->kept_in, "a file only you can read (" + k.file().string() + ")");
  EXPECT_EQ(k.setting("device_public"), fell_back->public_text);
}

// The desktop's own keychain: GNOME Keyring on a bus of the test's.
TEST(DeviceKey, TheSecretServiceKeepsItAndALockedOneIsLeftAlone) {
  REZ_NEED_PROGRAM("gnome-keyring-daemon", "gnome-keyring");
  testing::TempDir session;
  keychain::testing::SecretServiceSession desktop(session.path());
  ASSERT_TRUE(desktop.up());
  testing::TempDir dir;
  testing::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  const fs::path file = dir.path() / "config/rez-platform/device.key";
  auto db = store::machine::open_at_root(dir.path() / "root");
  ASSERT_TRUE(db);
  auto public_on_record = [&] { return store::store_db::get_setting(**db, "device_public").value(); };

  // The lambda runs at once and its keychain ends with it, so later reads cannot be answered from
  // what this object remembered.
  auto first = [&] {
    keychain::Keychain chain(keychain::secret_service_platform());
    return current_device(**db, chain);
  }();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->kept_in, "the OS keychain");
  EXPECT_TRUE(first->changed);
  EXPECT_FALSE(fs::exists(file));
  {
    // Another process's view of the same keyring gives the same key.
    keychain::Keychain chain(keychain::secret_service_platform());
    // Reads the entry directly, to show that the keyring holds the seed text itself, before the
    // load below goes through the same entry.
    auto seed = chain.get_fresh(kDeviceKeyService, kDeviceKeyAccount);
    ASSERT_TRUE(seed && *seed);
    EXPECT_EQ((*seed)->size(), 43u);
    auto again = current_device(**db, chain);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->public_text, first->public_text);
    EXPECT_FALSE(again->changed);
  }
  auto made = [&] {
    keychain::Keychain chain(keychain::secret_service_platform());
    return make_new_device_key(**db, chain);
  }();
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->kept_in, "the OS keychain");
  EXPECT_NE(made->public_text, first->public_text);
  EXPECT_FALSE(fs::exists(file));
  {
    keychain::Keychain chain(keychain::secret_service_platform());
    auto loaded = current_device(**db, chain);
    ASSERT_TRUE(loaded) << loaded.error().message;
    // The keyring must now hold the replacement: the old entry would fail the comparison with the
    // record, and the load would be refused.
    EXPECT_EQ(loaded->public_text, made->public_text);
  }

  // Locked: refused before anything is written, the key on record kept.
  ASSERT_TRUE(keychain::testing::GnomeKeyring::lock_login());
  // Made after the lock, so it holds no key from an earlier read.
  keychain::Keychain chain(keychain::secret_service_platform());
  auto refused = make_new_device_key(**db, chain);
  ASSERT_FALSE(refused);
  // This ending belongs to the refusal that follows the read. A refusal after a failed write ends
  // differently, so the check also shows that the write was never tried.
  EXPECT_TRUE(refused.error().message.ends_with(" Nothing was written, and this machine keeps the key it has."))
      << refused.error().message;
  EXPECT_EQ(public_on_record(), made->public_text);
  // A locked keyring must not lead to the file, which would win over the keyring once it is
  // unlocked.
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace rez::data_sync
