/*
 * Keeps the vault as one JSON file whose values are sealed with XChaCha20-Poly1305 under a master
 * key from the credential store. A change takes the in-process mutex, then the lock file, loads
 * the entries afresh, alters them in memory and replaces the file whole; loading by itself takes
 * no lock and relies on that replacement being atomic. Neither lock can be taken twice by one
 * thread, so values are sealed before an edit begins, or under a key fetched by the variant that
 * expects the locks to be held. The back-end class and the sync functions share these steps. The
 * last part copies the opened entries into OpenBao from a background thread, which retries until
 * the copy succeeds or the back end changes.
 */
#include "secrets/vault/local_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "service/known_values/known_values.hpp"
#include "secrets/openbao/openbao.hpp"
#include "secrets/secrets_sync/secrets_sync.hpp"
#include "secrets/vault/backends.hpp"
#include "secrets/vault/records.hpp"
#include "secrets/vault/vault.hpp"
#include "service/keychain/keychain.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::vault {

namespace fs = std::filesystem;

namespace {

// The key is looked up by this service and account pair. With either string changed the stored key
// would not be found, a new one would be made, and the values already in the file would no longer
// open.
constexpr std::string_view kKeyService = "app.mossgate.rez";
constexpr std::string_view kKeyAccount = "vault-master-key";

// Counts the saves made by this process. It feeds the change stamp, so two saves that leave the
// same file size and time still give different stamps.
std::atomic<std::uint64_t> g_vault_changes{0};

// One writer of the file at a time in this process (the file lock below
// orders the processes; this keeps the threads of one from queueing on it).
std::mutex& vault_write_lock() {
  // Allocated once and not freed, so a thread still running while the process exits cannot meet a
  // destroyed mutex.
  static std::mutex* m = new std::mutex();
  return *m;
}

// The configuration folder, made 0700 whatever the umask.
std::optional<std::string> vault_make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "vault: create " + dir.string() + ": " + ec.message();
  ::chmod(dir.c_str(), 0700);
  // No text means success here; a text is the failure. save_file, check_names and require_local
  // answer the same way round.
  return std::nullopt;
}

// sodium_init gives 1 when the library was already started, so anything from 0 up counts as ready.
// The static runs it once, and its answer, good or bad, is kept for the life of the process.
bool vault_sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The encoded length counts a closing NUL, which is cut off again at the end: a 24-byte nonce
// takes 33 characters of room and comes out as 32.
std::string vault_b64(const unsigned char* p, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::vector<unsigned char>> vault_unb64(std::string_view text) {
  // Base64 text is longer than the bytes it stands for, so room for the text's own length is
  // enough; the vector is cut to the decoded length below.
  std::vector<unsigned char> out(text.size());
  std::size_t len = 0;
  // When it is given an end pointer, the decoder stops at the first foreign character without
  // calling that an error. Comparing the pointer with the end of the text is what refuses trailing
  // characters.
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace

// The source is left with -1, so its destructor closes nothing and the lock stays with the new
// owner.
VaultFileLock::VaultFileLock(VaultFileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
VaultFileLock::~VaultFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor lets the lock go
}

// The lock sits on a file of its own because save_file replaces vault.json by rename: a lock on
// the old file would not hold back a process that opened the new one. Each call opens its own
// descriptor, so a second call while the first lock is still held waits for it, even in the same
// thread.
Result<VaultFileLock> lock_vault_file() {
  const fs::path lock = fs::path(vault_file()).string() + ".lock";
  if (auto bad = vault_make_dir(lock.parent_path())) return fail(*bad);
  // Close-on-exec matters here: a program started meanwhile would otherwise inherit the descriptor
  // and keep the lock after this process let it go. A symbolic link in place of the lock file is
  // refused.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("vault: open " + lock.string() + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  // Waits without a time limit; a signal that interrupts the wait just starts it again.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Kept before the close, which may set errno itself.
    const int err = errno;
    ::close(fd);
    return fail("vault: lock " + lock.string() + ": " + std::strerror(err));
  }
  return VaultFileLock(fd);
}

namespace {

// The key the credential store holds, or none; every copy of its text is
// wiped before this returns.
Result<std::optional<MasterKey>> stored_master_key(bool fresh) {
  auto got = fresh ? keychain::get_fresh(kKeyService, kKeyAccount) : keychain::get(kKeyService, kKeyAccount);
  // An empty answer from the plain lookup is asked again afresh before it is believed, because a
  // missing key leads master_key towards making a new one.
  if (got && !*got && !fresh) got = keychain::get_fresh(kKeyService, kKeyAccount);
  // A store that cannot be read is an error and not a missing key; otherwise a new key could take
  // the place of one that exists.
  if (!got) return fail("vault: keychain error reading the master key: " + keychain::error_text(got.error()));
  if (!*got) return std::optional<MasterKey>{};
  // A guard and not a single wipe at the end, because the returns for bad Base64 and a wrong
  // length must wipe the text too.
  struct WipeText {
    std::string& t;
    ~WipeText() { sodium_memzero(t.data(), t.size()); }
  } wipe_text{**got};
  auto bytes = vault_unb64(text::trim(**got));
  if (!bytes) return fail("vault: corrupt master key in keychain: invalid Base64");
  struct WipeBytes {
    std::vector<unsigned char>& b;
    ~WipeBytes() { sodium_memzero(b.data(), b.size()); }
  } wipe_bytes{*bytes};
  MasterKey key{};
  // Checked before the copy, which reads exactly key.size() bytes from the decoded text.
  if (bytes->size() != key.size()) return fail("vault: master key in keychain has the wrong length");
  std::memcpy(key.data(), bytes->data(), key.size());
  return std::optional<MasterKey>(key);
}

// Read, or make and store, the key while the vault file lock is held: the
// store is asked afresh, so a key another process made meanwhile is the one
// used and no second key is ever made.
Result<MasterKey> master_key_locked() {
  auto have = stored_master_key(true);
  if (!have) return std::unexpected(have.error());
  if (*have) return **have;
  MasterKey key{};
  randombytes_buf(key.data(), key.size());
  std::string text = vault_b64(key.data(), key.size());
  auto stored = keychain::set(kKeyService, kKeyAccount, text);
  // The encoded copy is wiped whether or not the store accepted it.
  sodium_memzero(text.data(), text.size());
  // A key that was not stored is not handed out: values sealed under it could not be opened once
  // this process ended.
  if (!stored) {
    sodium_memzero(key.data(), key.size());
    return fail("vault: could not save a new master key to the keychain: " + keychain::error_text(stored.error()));
  }
  return key;
}

}  // namespace

// The usual case finds the key and takes no lock. Only a missing key leads to the mutex and the
// file lock, and then to a second look, since another thread or process may have made one during
// the wait. Callers must therefore hold neither lock, and they wipe the key they receive.
Result<MasterKey> master_key() {
  if (!vault_sodium_ready()) return fail("vault: the cipher library could not start");
  auto have = stored_master_key(false);
  if (!have) return std::unexpected(have.error());
  if (*have) return **have;
  std::lock_guard lk(vault_write_lock());
  auto held = lock_vault_file();
  if (!held) return std::unexpected(held.error());
  return master_key_locked();
}

// The result is the ciphertext with its 16-byte tag at the end: a 5-byte value becomes 21 bytes,
// or 28 Base64 characters. A random nonce is drawn on each call, so sealing the same value twice
// gives different texts, and equality can be told only by opening them.
Result<Sealed> encrypt_value(const MasterKey& key, std::string_view value) {
  if (!vault_sodium_ready()) return fail("vault: encrypt failed: the cipher library could not start");
  unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
  randombytes_buf(nonce, sizeof nonce);
  std::vector<unsigned char> out(value.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, reinterpret_cast<const unsigned char*>(value.data()),
                                                 value.size(), nullptr, 0, nullptr, nonce, key.data()) != 0)
    return fail("vault: encrypt failed: the cipher refused");
  return Sealed{vault_b64(out.data(), static_cast<std::size_t>(len)), vault_b64(nonce, sizeof nonce)};
}

Result<std::string> decrypt_value(const MasterKey& key, std::string_view ciphertext, std::string_view nonce) {
  auto c = vault_unb64(ciphertext);
  if (!c) return fail("vault: bad ciphertext: invalid Base64");
  auto n = vault_unb64(nonce);
  if (!n) return fail("vault: bad nonce: invalid Base64");
  // The cipher takes the nonce as a bare pointer and reads 24 bytes from it, so the length has to
  // be settled here.
  if (n->size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES) return fail("vault: nonce is not 24 bytes");
  // Fewer bytes than the tag cannot be a sealed value, and the unsigned subtraction below would
  // wrap round: 10 - 16 would ask for an enormous string. Exactly 16 bytes is valid and opens to
  // an empty value.
  if (!vault_sodium_ready() || c->size() < crypto_aead_xchacha20poly1305_ietf_ABYTES)
    return fail("vault: decrypt failed (wrong key, or corrupt entry): aead::Error");
  std::string out(c->size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &len, nullptr, c->data(),
                                                 c->size(), nullptr, 0, n->data(), key.data()) != 0)
    return fail("vault: decrypt failed (wrong key, or corrupt entry): aead::Error");
  out.resize(static_cast<std::size_t>(len));
  if (!text::valid_utf8(out)) return fail("vault: decrypted value is not UTF-8: invalid utf-8 sequence");
  return out;
}

std::string vault_file() { return (paths::rez_config_dir() / "vault.json").string(); }

// A missing file, or one holding only white space, is an empty vault. A file that cannot be read
// or parsed is an error, which keeps edit_entries from saving a fresh list over entries it could
// not see.
Result<std::vector<VaultEntry>> load_entries() {
  const std::string path = vault_file();
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::vector<VaultEntry>{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("vault: read " + path + ": " + std::strerror(errno));
  // Read straight into the text, its room taken once from the file's size
  // (a byte over, so the read that meets the end needs none of its own).
  std::string text;
  struct stat st {};
  // For a file of 1000 bytes the room is 1001: the first read can take all 1000, and the second
  // has one byte of room left in which to meet the end.
  const std::size_t room = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
  std::size_t len = 0;
  for (;;) {
    // After the first pass this grows the text only when the file turned out longer than measured,
    // for example from 1001 to 2002 bytes.
    if (len == text.size()) text.resize(std::max(room, text.size() * 2));
    const ssize_t n = ::read(fd, text.data() + len, text.size() - len);
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail("vault: read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(len);
  if (!text::valid_utf8(text)) return fail("vault: read " + path + ": stream did not contain valid UTF-8");
  if (text::trim(text).empty()) return std::vector<VaultEntry>{};
  auto read = read_file_text(text);
  if (!read) return fail("vault: parse " + path + ": " + read.error().text());
  return std::move(*read);
}

// The stamp is meant to be compared for equality only: a different number means something may have
// changed, and its size or order says nothing.
std::uint64_t change_stamp_at(std::chrono::system_clock::time_point now) {
  struct stat st {};
  // The shift keeps the two counts in separate halves of the number, so one local save and one
  // OpenBao change do not add up to the same sum as two local saves.
  std::uint64_t h = (g_vault_changes.load() + (openbao::change_count() << 32)) * 0x9E3779B97F4A7C15ull;
  // The multiplication after each step makes the order of the values count, so the same numbers in
  // other fields give another stamp.
  auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 0x100000001B3ull; };
  // This part notices saves by other processes: a save puts a new file in place, which shows in
  // the inode, size or time. With no file nothing is mixed in.
  if (::stat(vault_file().c_str(), &st) == 0)
    for (std::uint64_t v : {static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                            static_cast<std::uint64_t>(st.st_mtim.tv_sec), static_cast<std::uint64_t>(st.st_mtim.tv_nsec)})
      mix(v);
  // Another program writing to OpenBao leaves nothing here to see: the
  // stamp moves on every 30 seconds, so values kept by it are read again.
  if (!backend_is_local()) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Seconds 30 to 59 give 2 and second 60 gives 3. The added 1 keeps the first window apart from
    // the 0 used for a clock set before 1970.
    mix(secs < 0 ? 0 : static_cast<std::uint64_t>(secs / 30) + 1);
  }
  return h;
}

std::uint64_t change_stamp() { return change_stamp_at(std::chrono::system_clock::now()); }

// Replaces the whole file, so the entries passed in must be the complete list. Callers hold both
// locks, since the temporary file has one fixed name that two writers would fight over.
std::optional<std::string> save_file(const std::vector<VaultEntry>& entries) {
  const fs::path path = vault_file();
  const fs::path dir = path.parent_path();
  if (auto bad = vault_make_dir(dir)) return bad;
  std::error_code ec;
  const fs::path tmp = dir / "vault.json.tmp";
  // A temporary file left by an interrupted save would make the exclusive open below fail. The
  // removal's own error is ignored because that open reports whatever is still in the way.
  fs::remove(tmp, ec);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "vault: open " + tmp.string() + ": " + std::strerror(errno);
  ::fchmod(fd, 0600);
  const std::string bytes = file_text(entries);
  std::size_t done = 0;
  // One write may take fewer bytes than it was given, so the loop goes on from where the last one
  // stopped.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::string(std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The bytes are forced to disk before the rename; otherwise a crash could leave the final name
  // on a file whose content was not yet written.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return std::string(std::strerror(err));
  }
  ::close(fd);
  // Both names are in one folder, so the rename swaps them in one step: a reader that takes no
  // lock sees the old file or the new one, not a half-written mixture.
  fs::rename(tmp, path, ec);
  if (ec) return "vault: replace vault file: " + ec.message();
  // Counted only once the new file is in place, so a failed save does not move the stamp through
  // this count.
  g_vault_changes.fetch_add(1);
  return std::nullopt;
}

// Matches one entry only, and only outside any project: a seed/age-key that belongs to a project
// is an ordinary entry.
bool is_seed_key(const std::optional<std::string>& project, std::string_view service, std::string_view name) {
  return !project && service == "seed" && name == "age-key";
}

// Service and name are joined with '/' in labels such as copy_back's. With slashes allowed,
// service "a/b" with name "c" and service "a" with name "b/c" would read the same.
std::optional<std::string> check_names(std::string_view service, std::string_view name) {
  if (service.find('/') != std::string_view::npos || name.find('/') != std::string_view::npos)
    return std::string("a vault service or name cannot contain '/'");
  return std::nullopt;
}

// The id is "v-" and 32 hex digits from 16 random bytes, 34 characters in all. It is not checked
// against existing ids, because a clash among 128 random bits is not a practical concern.
std::string new_entry_id() {
  (void)vault_sodium_ready();
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  static const char* const kHex = "0123456789abcdef";
  std::string id = "v-";
  for (unsigned char c : b) {
    // High half first, so the byte 0xAF is written as "af".
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  return id;
}

// The description of an entry without its ciphertext and nonce. An entry with no remote stamp
// shows "remote" as null, while "conflict" is left out altogether when there is none.
json::Value entry_meta(const VaultEntry& e) {
  json::Object o;
  o.push_back("id", e.id);
  o.push_back("name", e.name);
  o.push_back("service", e.service);
  o.push_back("scope", scope_json(e.project));
  o.push_back("tags", json::to_value(e.tags));
  o.push_back("createdAt", e.created_at);
  o.push_back("updatedAt", e.updated_at);
  o.push_back("sync", e.sync);
  o.push_back("remote", e.remote ? json::to_value(*e.remote) : json::Value());
  if (e.conflict) {
    // The shadow's value stays in the file.
    json::Object c;
    c.push_back("updatedAt", e.conflict->updatedAt);
    c.push_back("by", e.conflict->by);
    o.push_back("conflict", json::Value(std::move(c)));
  }
  return json::Value(std::move(o));
}

namespace {

// The pointer leads into the vector and is good only until something is added or erased; null
// means no entry has that id.
VaultEntry* entry_with_id(std::vector<VaultEntry>& entries, const std::string& id) {
  for (auto& e : entries)
    if (e.id == id) return &e;
  return nullptr;
}

// The other two states set_sync_state knows, "local" and "never", are the ones kept out of the
// shared store.
bool vault_synced_state(const std::string& sync) {
  return sync == "shared" || sync == "pending" || sync == "conflict";
}

// One read-change-save of the file under both locks, the file read once the
// locks are held. `change` gives the answer, or the error that leaves the
// file as it was; it says whether there is anything to save.
template <class T, class Change>
Result<T> edit_entries(Change change) {
  // The mutex comes before the file lock here, in master_key and in create_or_replace alike; the
  // opposite order in one of them could leave two threads waiting for each other. `change` runs
  // with both held, so it must not call anything that takes them, which includes master_key.
  std::lock_guard lk(vault_write_lock());
  auto held = lock_vault_file();
  if (!held) return std::unexpected(held.error());
  auto entries = load_entries();
  if (!entries) return std::unexpected(entries.error());
  // Saving is the default; a change that found nothing to do sets this to false and its answer is
  // returned without a write.
  bool save = true;
  Result<T> out = change(*entries, save);
  if (!out || !save) return out;
  if (auto failed = save_file(*entries)) return fail(*failed);
  return out;
}

// The entry's value opened under the master key, the key wiped after.
Result<std::string> vault_open(const VaultEntry& e) {
  auto key = master_key();
  if (!key) return std::unexpected(key.error());
  auto v = decrypt_value(*key, e.ciphertext, e.nonce);
  sodium_memzero(key->data(), key->size());
  return v;
}

// The vault on vault.json: it keeps nothing in memory, each operation loads
// the file afresh and each change saves it whole.
class LocalBackend final : public VaultBackend {
 public:
  std::string name() const override { return "local"; }

  Result<std::vector<VaultEntry>> list(const std::optional<ScopeFilter>& filter) const override {
    auto all = load_entries();
    // A failed load and a missing filter both return here as they are: the error goes on to the
    // caller, or the whole list does.
    if (!all || !filter) return all;
    std::erase_if(*all, [&](const VaultEntry& e) { return !filter->passes(e.project); });
    return all;
  }

  Result<std::optional<VaultEntry>> get(const std::string& id) const override {
    auto all = load_entries();
    if (!all) return std::unexpected(all.error());
    if (VaultEntry* e = entry_with_id(*all, id)) return std::optional<VaultEntry>(std::move(*e));
    // An unknown id is an empty answer and not an error; reveal turns it into one, and value
    // passes it on empty.
    return std::optional<VaultEntry>();
  }

  Result<std::vector<VaultEntry>> list_service(const std::optional<std::string>& project,
                                               const std::string& service) const override {
    auto all = list(ScopeFilter{project});
    if (all) std::erase_if(*all, [&](const VaultEntry& e) { return e.service != service; });
    return all;
  }

  Result<std::optional<VaultEntry>> find(const std::optional<std::string>& project, const std::string& service,
                                         const std::string& name) const override {
    // The project is not compared again in the loop, because the filter has already settled it.
    auto all = list(ScopeFilter{project});
    if (!all) return std::unexpected(all.error());
    for (auto& e : *all)
      if (e.service == service && e.name == name) return std::optional<VaultEntry>(std::move(e));
    return std::optional<VaultEntry>();
  }

  Result<std::string> reveal(const std::string& id) const override {
    auto e = get(id);
    if (!e) return std::unexpected(e.error());
    if (!*e) return fail("no such vault entry: '" + id + "'");
    // Refused before the value is opened, so the key's plain text does not come into being here.
    if (is_seed_key((*e)->project, (*e)->service, (*e)->name)) return fail(std::string(kSeedKeyRefusal));
    auto v = vault_open(**e);
    if (!v) return v;
    // Remembered before the value leaves, so that no later line shows it.
    known_values::note_known_value(*v);
    logs::info_with_details("vault", "revealed " + (*e)->name + " (" + (*e)->service + ")");
    return v;
  }

  // Opens the value without reveal's seed-key refusal, log line or known-value note; an unknown id
  // gives an empty answer.
  Result<std::optional<std::string>> value(const std::string& id) const override {
    auto e = get(id);
    if (!e) return std::unexpected(e.error());
    if (!*e) return std::optional<std::string>();
    auto v = vault_open(**e);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::string>(std::move(*v));
  }

  Result<VaultEntry> store(const StoreRequest& r) const override {
    return create_or_replace(r.service, r.name, r.value, r.project, r.tags, r.new_state, r.forced_state);
  }

  Status remove(const std::string& id) const override {
    // Worked out while the entry still exists, since the remote name is made from its project,
    // service and name. It is recorded only after the save succeeded, so a failed removal
    // announces no deletion.
    std::optional<std::string> tombstone;
    auto removed = edit_entries<bool>([&](std::vector<VaultEntry>& entries, bool& save) -> Result<bool> {
      const auto before = entries.size();
      for (const auto& x : entries)
        if (x.id == id && vault_synced_state(x.sync)) tombstone = secrets_sync::remote_name(x.project, x.service, x.name);
      std::erase_if(entries, [&](const VaultEntry& x) { return x.id == id; });
      // An unknown id leaves the count unchanged: nothing is written, no sync is woken, and the
      // call still succeeds.
      save = entries.size() != before;
      return save;
    });
    if (!removed) return std::unexpected(removed.error());
    // The deletion reaches the shared store through the next run.
    if (tombstone) secrets_sync::record_tombstone(*tombstone);
    if (*removed) secrets_sync::wake();
    return {};
  }

  Result<VaultEntry> set_shared(const std::string& id, bool shared) const override {
    auto out = edit_entries<VaultEntry>([&](std::vector<VaultEntry>& entries, bool& save) -> Result<VaultEntry> {
      VaultEntry* e = entry_with_id(entries, id);
      if (!e) return fail("no such vault entry: '" + id + "'");
      if (e->sync == "never") {
        if (!shared) {
          // Such an entry is already unshared, so the request succeeds as it stands and the file
          // is left alone.
          save = false;
          return *e;
        }
        return fail(never_shared_sentence(e->name, e->service));
      }
      if (shared) {
        // Only a local entry moves. One that is pending or in conflict keeps its state, so asking
        // to share it again does not hide work still to be done.
        if (e->sync == "local") e->sync = "shared";
      } else {
        // Unsharing also drops the remote stamp and the shadow of a conflict, so no trace of the
        // shared copy stays on the entry.
        e->sync = "local";
        e->remote.reset();
        e->conflict.reset();
      }
      return *e;
    });
    if (out) secrets_sync::wake();
    return out;
  }

  Status upsert_observed(const std::optional<std::string>& project, const std::string& service,
                         const std::string& name, const std::string& value) const override {
    auto have = find(project, service, name);
    // An entry already in the "never" state with the same value is left alone, so observing one
    // value repeatedly neither rewrites the file nor moves updatedAt. The values are compared
    // opened, as their sealed texts differ even when they are equal.
    if (have && *have && (*have)->sync == "never") {
      auto held = vault_open(**have);
      // A value that cannot be opened counts as different and is replaced by the one just
      // observed.
      const bool same = held && *held == value;
      if (held) sodium_memzero(held->data(), held->size());
      if (same) return {};
    }
    // "never" is passed twice because the first covers a new entry and the second forces it on an
    // existing one, which would otherwise keep its state. The empty tag list clears the tags of a
    // replaced entry.
    auto stored = create_or_replace(service, name, value, project, {}, "never", std::string("never"));
    if (!stored) return std::unexpected(stored.error());
    return {};
  }

  json::Value status() const override {
    return json::Value(json::Object{{"backend", json::Value("local")}, {"state", json::Value("ready")}});
  }
  // Null is how start_openbao and copy_back recognise that there is no OpenBao behind this back
  // end.
  std::shared_ptr<const openbao::OpenBaoClient> as_openbao() const override { return nullptr; }
  std::optional<std::string> unavailable_reason() const override { return std::nullopt; }
};

}  // namespace

// A new object for each call costs little, as the class has no fields, but two results are
// different pointers when back ends are compared that way.
std::shared_ptr<const VaultBackend> local_backend() { return std::make_shared<LocalBackend>(); }

std::string never_shared_sentence(std::string_view name, std::string_view service) {
  return "cannot share vault entry '" + std::string(name) + "' (" + std::string(service) +
         ") — it was observed from another local service and can never leave this machine";
}

std::optional<std::string> require_local(const VaultBackend& b, std::string_view action) {
  if (b.name() == "local") return std::nullopt;
  return std::string(action) +
         " is only available on the local vault backend — the active backend is OpenBao, which is itself the shared "
         "store";
}

// An entry is recognised by project, service and name together. A replaced one keeps its id,
// creation time, remote stamp and conflict shadow, and also its state unless one is forced;
// new_state matters only for an entry made here. With new_state "local" and nothing forced, a
// shared entry stays shared.
Result<VaultEntry> create_or_replace(const std::string& service, const std::string& name, const std::string& value,
                                 const std::optional<std::string>& project, const std::vector<std::string>& tags,
                                 const std::string& new_state, const std::optional<std::string>& forced_state) {
  if (auto bad = check_names(service, name)) return fail(*bad);
  if (!vault_sodium_ready()) return fail("vault: the cipher library could not start");
  // The file is read again once both locks are held: what another thread or
  // process saved meanwhile is kept.
  std::lock_guard lk(vault_write_lock());
  auto held = lock_vault_file();
  if (!held) return std::unexpected(held.error());
  // The variant for callers that hold the locks; master_key could try to take the mutex a second
  // time and wait for ever.
  auto key = master_key_locked();
  if (!key) return std::unexpected(key.error());
  struct Wipe {
    MasterKey& k;
    ~Wipe() { sodium_memzero(k.data(), k.size()); }
  } wipe{*key};
  auto entries = load_entries();
  if (!entries) return std::unexpected(entries.error());
  const std::string now = time::now_rfc3339();
  auto sealed = encrypt_value(*key, value);
  if (!sealed) return std::unexpected(sealed.error());
  VaultEntry* found = nullptr;
  for (auto& e : *entries)
    if (e.service == service && e.name == name && e.project == project) {
      found = &e;
      break;
    }
  if (!found) {
    VaultEntry e;
    e.id = new_entry_id();
    e.name = name;
    e.service = service;
    e.project = project;
    e.created_at = now;
    e.sync = new_state;
    entries->push_back(std::move(e));
    // Taken after the insertion, because growing the vector may move its elements.
    found = &entries->back();
  }
  found->tags = tags;
  if (forced_state) found->sync = *forced_state;
  found->updated_at = now;
  found->ciphertext = sealed->ciphertext;
  found->nonce = sealed->nonce;
  const VaultEntry stored = *found;
  if (auto failed = save_file(*entries)) return fail(*failed);
  // Reached only when the save succeeded, so a failed write neither registers the value nor wakes
  // the sync.
  known_values::note_known_value(value);
  secrets_sync::wake();
  return stored;
}


Result<std::uint64_t> share_all() {
  if (auto refused = require_local(*current_backend(), "sharing every entry")) return fail(*refused);
  auto out = edit_entries<std::uint64_t>([](std::vector<VaultEntry>& entries, bool& save) -> Result<std::uint64_t> {
    std::uint64_t n = 0;
    // Of a local, a never and a conflict entry only the first changes, and the answer is 1. With
    // nothing to change the file is not rewritten.
    for (auto& e : entries)
      if (e.sync == "local") {
        e.sync = "shared";
        ++n;
      }
    save = n > 0;
    return n;
  });
  if (out && *out > 0) secrets_sync::wake();
  return out;
}

Result<VaultEntry> resolve_conflict(const std::string& id, bool keep_remote) {
  // OpenBao is itself the shared store; one that cannot be used answers why.
  const auto backend = current_backend();
  // Asked before the check for a local back end, so an unusable OpenBao reports its own reason and
  // not that the action is for local vaults.
  if (auto reason = backend->unavailable_reason()) return fail(*reason);
  if (auto refused = require_local(*backend, "resolving a sync conflict")) return fail(*refused);
  auto out = edit_entries<VaultEntry>([&](std::vector<VaultEntry>& entries, bool&) -> Result<VaultEntry> {
    VaultEntry* e = entry_with_id(entries, id);
    if (!e) return fail("no such vault entry: '" + id + "'");
    if (!e->conflict) return fail("vault entry '" + id + "' has no conflict to resolve");
    // The shadow was sealed under the same master key by record_conflict, so its ciphertext and
    // nonce move over together without being opened. Keeping the local value only marks it
    // pending, and the shadow is dropped either way.
    if (keep_remote) {
      e->ciphertext = std::move(e->conflict->ciphertext);
      e->nonce = std::move(e->conflict->nonce);
      e->updated_at = std::move(e->conflict->updatedAt);
      e->sync = "shared";
    } else {
      e->sync = "pending";
    }
    e->conflict.reset();
    return *e;
  });
  if (out) secrets_sync::wake();
  return out;
}


bool backend_is_local() { return current_backend()->name() == "local"; }

Result<std::vector<VaultEntry>> sync_candidates() {
  auto all = load_entries();
  if (!all) return all;
  std::erase_if(*all, [](const VaultEntry& e) { return !vault_synced_state(e.sync); });
  return all;
}

// Reads vault.json directly, whichever back end is active, and registers the opened value before
// handing it on.
Result<std::string> value_for_sync(const std::string& id) {
  auto all = load_entries();
  if (!all) return std::unexpected(all.error());
  const VaultEntry* e = entry_with_id(*all, id);
  if (!e) return fail("no such vault entry: '" + id + "'");
  auto v = vault_open(*e);
  if (v) known_values::note_known_value(*v);
  return v;
}

// Records the shared store's stamp on the entry without touching its value or its updatedAt.
Status mark_pushed(const std::string& id, const RemoteStamp& stamp) {
  auto done = edit_entries<bool>(
      [&](std::vector<VaultEntry>& entries, bool&) -> Result<bool> {
        VaultEntry* e = entry_with_id(entries, id);
        if (!e) return fail("no such vault entry: '" + id + "'");
        e->sync = "shared";
        e->remote = stamp;
        return true;
      });
  if (!done) return std::unexpected(done.error());
  return {};
}

Status set_sync_state(const std::string& id, const std::string& state) {
  // Checked before the locks are taken, so a misspelt state cannot reach the file. Only the state
  // changes afterwards: the remote stamp and shadow stay, and "conflict" set here brings no
  // shadow, which resolve_conflict needs.
  if (state != "local" && state != "shared" && state != "pending" && state != "conflict" && state != "never")
    return fail("unknown variant `" + state + "`");
  auto done = edit_entries<bool>(
      [&](std::vector<VaultEntry>& entries, bool&) -> Result<bool> {
        VaultEntry* e = entry_with_id(entries, id);
        if (!e) return fail("no such vault entry: '" + id + "'");
        e->sync = state;
        return true;
      });
  if (!done) return std::unexpected(done.error());
  return {};
}

namespace {

// The value sealed under the master key, the key wiped after.
Result<Sealed> vault_seal(std::string_view value) {
  auto key = master_key();
  if (!key) return std::unexpected(key.error());
  auto sealed = encrypt_value(*key, value);
  sodium_memzero(key->data(), key->size());
  return sealed;
}

}  // namespace

// The value is sealed before the edit starts, because master_key may need the very locks that
// edit_entries holds.
Result<VaultEntry> apply_remote_value(const EntryKey& key, const std::string& value, const RemoteStamp& stamp) {
  auto sealed = vault_seal(value);
  if (!sealed) return std::unexpected(sealed.error());
  known_values::note_known_value(value);
  const std::string now = time::now_rfc3339();
  return edit_entries<VaultEntry>(
      [&](std::vector<VaultEntry>& entries, bool&) -> Result<VaultEntry> {
        VaultEntry* e = nullptr;
        // With an id the entry must exist. Without one it is looked up by project, service and
        // name, and made when there is none.
        if (key.id) {
          e = entry_with_id(entries, *key.id);
          if (!e) return fail("no such vault entry: '" + *key.id + "'");
        } else {
          for (auto& x : entries)
            if (x.service == key.service && x.name == key.name && x.project == key.project) {
              e = &x;
              break;
            }
          if (!e) {
            VaultEntry n;
            n.id = new_entry_id();
            n.name = key.name;
            n.service = key.service;
            n.project = key.project;
            n.created_at = now;
            entries.push_back(std::move(n));
            e = &entries.back();
          }
        }
        // The remote time is taken over, not the local one; a new entry thus has this machine's
        // time as createdAt and the remote time as updatedAt.
        e->updated_at = stamp.updatedAt;
        e->ciphertext = sealed->ciphertext;
        e->nonce = sealed->nonce;
        e->sync = "shared";
        e->remote = stamp;
        // The remote value has just become the entry's own, so an earlier shadow has nothing left
        // to offer.
        e->conflict.reset();
        return *e;
      });
}

// The entry's own value stays in place and the remote one is sealed beside it as the shadow, to
// wait for resolve_conflict. A second conflict on the same entry replaces the earlier shadow.
Status record_conflict(const std::string& id, const std::string& value, const RemoteStamp& stamp) {
  auto sealed = vault_seal(value);
  if (!sealed) return std::unexpected(sealed.error());
  known_values::note_known_value(value);
  auto done = edit_entries<bool>(
      [&](std::vector<VaultEntry>& entries, bool&) -> Result<bool> {
        VaultEntry* e = entry_with_id(entries, id);
        if (!e) return fail("no such vault entry: '" + id + "'");
        e->sync = "conflict";
        e->conflict = ConflictShadow{sealed->ciphertext, sealed->nonce, stamp.updatedAt, stamp.by};
        e->remote = stamp;
        return true;
      });
  if (!done) return std::unexpected(done.error());
  return {};
}

// Unlike the back end's remove, this records no tombstone and wakes no sync, so the deletion is
// not announced to the shared store. An unknown id also succeeds.
Status forget_entry(const std::string& id) {
  auto done = edit_entries<bool>(
      [&](std::vector<VaultEntry>& entries, bool&) -> Result<bool> {
        std::erase_if(entries, [&](const VaultEntry& x) { return x.id == id; });
        return true;
      });
  if (!done) return std::unexpected(done.error());
  return {};
}

// Goes further than the reverse of share_all: pending and conflict entries become local too and
// lose their stamp and shadow, while "never" entries stay as they are. Under another back end
// nothing is touched and the answer is 0.
Result<std::uint64_t> unshare_all() {
  if (!backend_is_local()) return std::uint64_t{0};
  return edit_entries<std::uint64_t>(
      [](std::vector<VaultEntry>& entries, bool&) -> Result<std::uint64_t> {
        std::uint64_t n = 0;
        for (auto& e : entries)
          if (vault_synced_state(e.sync)) {
            e.sync = "local";
            e.remote.reset();
            e.conflict.reset();
            ++n;
          }
        return n;
      });
}

}  // namespace rez::vault

namespace rez::vault {

namespace {

// The marker holds the report of a finished import, and its presence keeps vault.json from being
// copied again.
std::string vault_import_marker() { return (paths::rez_config_dir() / "vault-openbao-import.json").string(); }

std::mutex& vault_import_lock() {
  static std::mutex* m = new std::mutex();
  return *m;
}
// The clients whose copy this process has started.
std::vector<std::weak_ptr<const openbao::OpenBaoClient>>& vault_import_started() {
  // Weak pointers, so that remembering a client does not keep it alive. The list is read and
  // changed under vault_import_lock.
  static auto* s = new std::vector<std::weak_ptr<const openbao::OpenBaoClient>>();
  return *s;
}

// Needs a back end with an OpenBao client, which start_openbao has checked. The shared pointer
// keeps it alive through the waits, and each outcome is left on the client as its import report.
void import_into_openbao_loop(std::shared_ptr<const VaultBackend> backend) {
  const auto client = backend->as_openbao();
  const std::string& mode = client->contract().mode;
  if (mode != "local") {
    client->set_import_report(json::Value(json::Object{
        {"skipped", json::Value(true)},
        {"note", json::Value("this vault is a '" + mode +
                             "' one, not this machine's own: vault.json was not copied into it and stays where it "
                             "is")}}));
    return;
  }
  // Seconds before the next try, tripled after each failure and capped at ten minutes: 10, 30, 90,
  // 270, then 600 instead of 810.
  std::int64_t delay = 10;
  for (;;) {
    auto done = import_local_once(*client);
    if (done) {
      client->set_import_report(std::move(*done));
      return;
    }
    logs::warn("vault", "could not import vault.json into OpenBao (trying again in " + std::to_string(delay) +
                            "s): " + done.error().message);
    client->set_import_report(json::Value(json::Object{{"error", json::Value(done.error().message)},
                                                       {"retryInSecs", json::Value(delay)}}));
    // The wait is cut into slices of 200 ms, five to the second, so 10 seconds are 50 slices. The
    // back end is looked at after each one, which ends the thread soon after a switch and not at
    // the end of a long delay.
    for (std::int64_t waited = 0; waited < delay * 5; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (current_backend() != backend) return;  // the vault reopened onto another back end
    }
    delay = std::min<std::int64_t>(delay * 3, 600);
  }
}

}  // namespace

Result<json::Value> import_local_once(const openbao::OpenBaoClient& c) {
  const std::string marker = vault_import_marker();
  {
    std::ifstream in(marker, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      if (auto done = json::parse(text.str())) return std::move(*done);
      // A marker that does not parse still means the import was done; only its report is lost.
      return json::Value(json::Object{{"done", json::Value(true)}});
    }
  }
  auto entries = load_entries();
  if (!entries) return std::unexpected(entries.error());
  // No marker is written for an empty vault, so entries added later can still be imported by
  // another call.
  if (entries->empty())
    return json::Value(json::Object{{"imported", json::Value(std::int64_t{0})},
                                    {"skipped", json::Value(std::int64_t{0})},
                                    {"note", json::Value("no local vault entries to import")}});
  auto key = master_key();
  if (!key) return std::unexpected(key.error());
  // Declared before the guard and therefore destroyed after it, so the opened values are still
  // there to be wiped on every return below.
  std::vector<openbao::PlainEntry> plain;
  struct Wipe {
    MasterKey& k;
    std::vector<openbao::PlainEntry>& p;
    ~Wipe() {
      sodium_memzero(k.data(), k.size());
      for (auto& e : p) sodium_memzero(e.value.data(), e.value.size());
    }
  } wipe{*key, plain};
  for (const auto& e : *entries) {
    auto v = decrypt_value(*key, e.ciphertext, e.nonce);
    // One value that cannot be opened stops the import before anything is sent, so OpenBao does
    // not receive part of the vault because of it.
    if (!v) return std::unexpected(v.error());
    plain.push_back({e.project, e.service, e.name, e.tags, e.sync, std::move(*v)});
  }
  auto report = openbao::import_entries(c, plain);
  if (!report) return std::unexpected(report.error());
  if (auto bad = vault_make_dir(fs::path(marker).parent_path())) return fail(*bad);
  // Written only after the import succeeded. If the marker itself cannot be saved the call fails,
  // and the loop imports the same entries again on its next try.
  if (auto wrote = openbao::write_json_file(marker, *report); !wrote)
    return std::unexpected(wrote.error());
  return report;
}

// Can be called repeatedly: a client gets one import thread in this process, and a back end
// without a client gets none.
void start_openbao() {
  auto backend = current_backend();
  const auto client = backend->as_openbao();
  if (!client) return;
  {
    std::lock_guard lk(vault_import_lock());
    auto& started = vault_import_started();
    // Clients that are gone are dropped first, so the list does not grow with each reopened back
    // end.
    std::erase_if(started, [](const auto& w) { return w.expired(); });
    for (const auto& w : started)
      if (w.lock() == client) return;
    // Noted under the same lock as the search, so two calls at once cannot both start a thread for
    // one client.
    started.push_back(client);
  }
  runtime_threads::start_thread("vault-import", [backend] { import_into_openbao_loop(backend); });
}

}  // namespace rez::vault
