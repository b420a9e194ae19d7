#include "secrets/vault/local_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "secrets/vault/records.hpp"
#include "secrets/vault/vault.hpp"
#include "service/keychain/keychain.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::vault {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeyService = "app.mossgate.rez";
constexpr std::string_view kKeyAccount = "vault-master-key";

std::atomic<std::uint64_t> g_vault_changes{0};

// One writer of the file at a time in this process (the file lock below
// orders the processes; this keeps the threads of one from queueing on it).
std::mutex& vault_write_lock() {
  static std::mutex* m = new std::mutex();
  return *m;
}

// The configuration folder, made 0700 whatever the umask.
std::optional<std::string> vault_make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "vault: create " + dir.string() + ": " + ec.message();
  ::chmod(dir.c_str(), 0700);
  return std::nullopt;
}

bool vault_sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string vault_b64(const unsigned char* p, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::vector<unsigned char>> vault_unb64(std::string_view text) {
  std::vector<unsigned char> out(text.size());
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::optional<std::string> vault_text(const json::Value& o, std::string_view k) {
  const json::Value* v = o.find(k);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace

VaultFileLock::VaultFileLock(VaultFileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
VaultFileLock::~VaultFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor lets the lock go
}

Result<VaultFileLock> lock_vault_file() {
  const fs::path lock = fs::path(vault_file()).string() + ".lock";
  if (auto bad = vault_make_dir(lock.parent_path())) return fail(*bad);
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("vault: open " + lock.string() + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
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
  if (got && !*got && !fresh) got = keychain::get_fresh(kKeyService, kKeyAccount);
  if (!got) return fail("vault: keychain error reading the master key: " + keychain::error_text(got.error()));
  if (!*got) return std::optional<MasterKey>{};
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
  sodium_memzero(text.data(), text.size());
  if (!stored) {
    sodium_memzero(key.data(), key.size());
    return fail("vault: could not save a new master key to the keychain: " + keychain::error_text(stored.error()));
  }
  return key;
}

}  // namespace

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
  if (n->size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES) return fail("vault: nonce is not 24 bytes");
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

Result<std::vector<VaultEntry>> load_entries() {
  const std::string path = vault_file();
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::vector<VaultEntry>{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("vault: read " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail("vault: read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!text::valid_utf8(text)) return fail("vault: read " + path + ": stream did not contain valid UTF-8");
  if (text::trim(text).empty()) return std::vector<VaultEntry>{};
  auto read = json::read<std::vector<StoredEntry>>(text);
  if (!read) return fail("vault: parse " + path + ": " + read.error().text());
  std::vector<VaultEntry> out;
  out.reserve(read->size());
  for (auto& e : *read) out.push_back(entry_of(std::move(e)));
  return out;
}

std::uint64_t change_stamp_at(std::chrono::system_clock::time_point now) {
  struct stat st {};
  std::uint64_t h = (g_vault_changes.load() + (openbao::change_count() << 32)) * 0x9E3779B97F4A7C15ull;
  auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 0x100000001B3ull; };
  if (::stat(vault_file().c_str(), &st) == 0)
    for (std::uint64_t v : {static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                            static_cast<std::uint64_t>(st.st_mtim.tv_sec), static_cast<std::uint64_t>(st.st_mtim.tv_nsec)})
      mix(v);
  // Another program writing to OpenBao leaves nothing here to see: the
  // stamp moves on every 30 seconds, so values kept by it are read again.
  if (!backend_is_local()) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    mix(secs < 0 ? 0 : static_cast<std::uint64_t>(secs / 30) + 1);
  }
  return h;
}

std::uint64_t change_stamp() { return change_stamp_at(std::chrono::system_clock::now()); }

std::optional<std::string> save_file(const std::vector<VaultEntry>& entries) {
  const fs::path path = vault_file();
  const fs::path dir = path.parent_path();
  if (auto bad = vault_make_dir(dir)) return bad;
  std::error_code ec;
  const fs::path tmp = dir / "vault.json.tmp";
  fs::remove(tmp, ec);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "vault: open " + tmp.string() + ": " + std::strerror(errno);
  ::fchmod(fd, 0600);
  const std::string bytes = file_text(entries);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::string(std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return std::string(std::strerror(err));
  }
  ::close(fd);
  fs::rename(tmp, path, ec);
  if (ec) return "vault: replace vault file: " + ec.message();
  g_vault_changes.fetch_add(1);
  return std::nullopt;
}

bool is_seed_key(const std::optional<std::string>& project, std::string_view service, std::string_view name) {
  return !project && service == "seed" && name == "age-key";
}

std::optional<std::string> check_names(std::string_view service, std::string_view name) {
  if (service.find('/') != std::string_view::npos || name.find('/') != std::string_view::npos)
    return std::string("a vault service or name cannot contain '/'");
  return std::nullopt;
}

std::string new_entry_id() {
  (void)vault_sodium_ready();
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  static const char* const kHex = "0123456789abcdef";
  std::string id = "v-";
  for (unsigned char c : b) {
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  return id;
}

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
  o.push_back("remote", e.remote);
  if (e.conflict.is_object()) {
    json::Object c;
    if (const json::Value* u = e.conflict.find("updatedAt")) c.push_back("updatedAt", *u);
    if (const json::Value* b = e.conflict.find("by")) c.push_back("by", *b);
    o.push_back("conflict", json::Value(std::move(c)));
  }
  return json::Value(std::move(o));
}

namespace {

// None while the vault is the local file; else why the local file does not
// answer for it now. A configured OpenBao, usable or not, is never stood in
// for by the local file.
std::optional<std::string> vault_elsewhere() {
  const auto backend = current_backend();
  if (backend->name() == "local") return std::nullopt;
  if (auto reason = backend->unavailable_reason()) return *reason;
  return std::string(
      "vault backend unavailable: the vault is on the OpenBao server its contract file names, whose entries this "
      "service does not read or write yet; the local vault file is not used in its place");
}

// The OpenBao client when the vault's entries live on a usable OpenBao.
std::shared_ptr<const openbao::OpenBaoClient> vault_on_openbao() { return current_backend()->as_openbao(); }

VaultEntry vault_from_openbao(openbao::EntryMeta m) {
  VaultEntry e;
  e.id = std::move(m.id);
  e.name = std::move(m.name);
  e.service = std::move(m.service);
  e.project = std::move(m.project);
  e.tags = std::move(m.tags);
  e.created_at = std::move(m.created_at);
  e.updated_at = std::move(m.updated_at);
  e.sync = std::move(m.sync);
  return e;
}

// The entry at a path read back, or the sentence when it is not there.
Result<VaultEntry> vault_openbao_entry(const openbao::OpenBaoClient& c, const std::string& path, const std::string& missing) {
  auto got = openbao::read_entry(c, path);
  if (!got) return std::unexpected(got.error());
  if (!*got) return fail(missing);
  return vault_from_openbao(std::move(**got));
}

// The creator an existing path keeps, else this service.
std::string vault_openbao_creator(const std::optional<json::Value>& meta) {
  const json::Value* cm = meta && meta->is_object() ? meta->find("custom_metadata") : nullptr;
  if (auto by = cm && cm->is_object() ? vault_text(*cm, "createdBy") : std::nullopt) return *by;
  return std::string(openbao::kAppRole);
}

Result<VaultEntry> vault_openbao_store(const openbao::OpenBaoClient& c, const std::string& service, const std::string& name,
                                       const std::string& value, const std::optional<std::string>& project,
                                       const std::vector<std::string>& tags,
                                       const std::optional<std::string>& forced_state = std::nullopt) {
  auto path = openbao::entry_path(project, service, name);
  if (!path) return std::unexpected(path.error());
  auto meta = openbao::read_metadata(c, *path);
  if (!meta) return std::unexpected(meta.error());
  const json::Value* cm = *meta && (*meta)->is_object() ? (*meta)->find("custom_metadata") : nullptr;
  const std::string state = forced_state ? *forced_state : *meta ? openbao::sync_from_metadata(cm) : std::string("local");
  auto custom = openbao::custom_metadata(service, name, tags, state, vault_openbao_creator(*meta));
  if (!custom) return std::unexpected(custom.error());
  if (auto wrote = openbao::write_value(c, *path, value, *custom); !wrote) return std::unexpected(wrote.error());
  known_values::note_known_value(value);
  return vault_openbao_entry(c, *path, "vault backend error: the entry at " + *path + " was written but cannot be read back");
}

}  // namespace

Result<std::vector<VaultEntry>> list_entries(const std::optional<std::string>& project) {
  if (auto bao = vault_on_openbao()) {
    std::vector<VaultEntry> out;
    std::vector<openbao::ListFilter> filters;
    if (project) filters = {{false, std::nullopt}, {false, *project}};
    else filters = {{}};
    for (const auto& f : filters) {
      auto listed = openbao::list_vault_entries(*bao, f);
      if (!listed) return std::unexpected(listed.error());
      for (auto& m : *listed) out.push_back(vault_from_openbao(std::move(m)));
    }
    return out;
  }
  if (auto elsewhere = vault_elsewhere()) return fail(*elsewhere);
  auto all = load_entries();
  if (!all || !project) return all;
  std::vector<VaultEntry> out;
  for (auto& e : *all)
    if (!e.project || *e.project == *project) out.push_back(std::move(e));
  return out;
}

Result<VaultEntry> store_entry(const std::string& service, const std::string& name, const std::string& value,
                              const std::optional<std::string>& project, const std::vector<std::string>& tags) {
  if (auto bad = check_names(service, name)) return fail(*bad);
  if (auto bao = vault_on_openbao()) return vault_openbao_store(*bao, service, name, value, project, tags);
  if (auto elsewhere = vault_elsewhere()) return fail(*elsewhere);
  return create_or_replace(service, name, value, project, tags, secrets_sync::shares_new_entries() ? "shared" : "local");
}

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
    found = &entries->back();
  }
  found->tags = tags;
  if (forced_state) found->sync = *forced_state;
  found->updated_at = now;
  found->ciphertext = sealed->ciphertext;
  found->nonce = sealed->nonce;
  const VaultEntry stored = *found;
  if (auto failed = save_file(*entries)) return fail(*failed);
  known_values::note_known_value(value);
  secrets_sync::wake();
  return stored;
}

Result<std::string> reveal_value(const VaultEntry& e) {
  if (is_seed_key(e.project, e.service, e.name))
    return fail(
        "the age seed key cannot be revealed here: it is handed over once, from Settings > Test accounts (Export "
        "once)");
  if (auto bao = vault_on_openbao()) {
    auto path = openbao::path_of_id(e.id);
    if (!path) return fail("no such vault entry: '" + e.id + "'");
    auto v = openbao::read_field(*bao, *path, "value");
    if (!v) return std::unexpected(v.error());
    if (!*v) return fail("no such vault entry: '" + e.id + "'");
    known_values::note_known_value(**v);
    logs::info_with_details("vault", "revealed " + e.name + " (" + e.service + ")");
    return std::move(**v);
  }
  if (auto elsewhere = vault_elsewhere()) return fail(*elsewhere);
  auto key = master_key();
  if (!key) return std::unexpected(key.error());
  auto v = decrypt_value(*key, e.ciphertext, e.nonce);
  sodium_memzero(key->data(), key->size());
  if (!v) return std::unexpected(v.error());
  // Remembered before the value leaves, so that no later line shows it.
  known_values::note_known_value(*v);
  logs::info_with_details("vault", "revealed " + e.name + " (" + e.service + ")");
  return v;
}

namespace {

// One read-change-save of the file under both locks, the file read once the
// locks are held. `change` gives the answer, or the error that leaves the
// file as it was; it says whether there is anything to save.
template <class T, class Change>
Result<T> edit_entries(Change change, bool any_backend = false) {
  if (!any_backend)
    if (auto elsewhere = vault_elsewhere()) return fail(*elsewhere);
  std::lock_guard lk(vault_write_lock());
  auto held = lock_vault_file();
  if (!held) return std::unexpected(held.error());
  auto entries = load_entries();
  if (!entries) return std::unexpected(entries.error());
  bool save = true;
  Result<T> out = change(*entries, save);
  if (!out || !save) return out;
  if (auto failed = save_file(*entries)) return fail(*failed);
  return out;
}

VaultEntry* entry_with_id(std::vector<VaultEntry>& entries, const std::string& id) {
  for (auto& e : entries)
    if (e.id == id) return &e;
  return nullptr;
}

bool vault_synced_state(const std::string& sync) {
  return sync == "shared" || sync == "pending" || sync == "conflict";
}

}  // namespace

std::optional<std::string> remove_entry(const VaultEntry& e) {
  if (auto bao = vault_on_openbao()) {
    auto path = openbao::path_of_id(e.id);
    if (!path) return std::nullopt;
    if (auto gone = openbao::delete_entry(*bao, *path); !gone) return gone.error().message;
    openbao::invalidate(*bao);
    return std::nullopt;
  }
  std::optional<std::string> tombstone;
  auto removed = edit_entries<bool>([&](std::vector<VaultEntry>& entries, bool& save) -> Result<bool> {
    const auto before = entries.size();
    for (const auto& x : entries)
      if (x.id == e.id && vault_synced_state(x.sync)) tombstone = secrets_sync::remote_name(x.project, x.service, x.name);
    std::erase_if(entries, [&](const VaultEntry& x) { return x.id == e.id; });
    save = entries.size() != before;
    return save;
  });
  if (!removed) return removed.error().message;
  // The deletion reaches the shared store through the next run.
  if (tombstone) secrets_sync::record_tombstone(*tombstone);
  if (*removed) secrets_sync::wake();
  return std::nullopt;
}

namespace {

Result<VaultEntry> vault_openbao_share(const openbao::OpenBaoClient& c, const std::string& id, bool shared) {
  const std::string missing = "no such vault entry: '" + id + "'";
  auto path = openbao::path_of_id(id);
  if (!path) return fail(missing);
  auto meta = openbao::read_metadata(c, *path);
  if (!meta) return std::unexpected(meta.error());
  std::optional<openbao::EntryMeta> e = *meta ? openbao::entry_from_metadata(*path, **meta) : std::nullopt;
  if (!e) return fail(missing);
  if (e->sync == "never") {
    if (!shared) return vault_from_openbao(std::move(*e));
    return fail("cannot share vault entry '" + e->name + "' (" + e->service +
                ") — it was observed from another local service and can never leave this machine");
  }
  auto custom = openbao::custom_metadata(e->service, e->name, e->tags, shared ? "shared" : "local",
                                         vault_openbao_creator(*meta));
  if (!custom) return std::unexpected(custom.error());
  // The value stays as it is: only the description is written again.
  if (auto wrote = openbao::write_metadata(c, *path, *custom); !wrote) return std::unexpected(wrote.error());
  openbao::invalidate(c);
  return vault_openbao_entry(c, *path, missing);
}

}  // namespace

Result<VaultEntry> share_entry(const std::string& id, bool shared) {
  if (auto bao = vault_on_openbao()) return vault_openbao_share(*bao, id, shared);
  auto out = edit_entries<VaultEntry>([&](std::vector<VaultEntry>& entries, bool& save) -> Result<VaultEntry> {
    VaultEntry* e = entry_with_id(entries, id);
    if (!e) return fail("no such vault entry: '" + id + "'");
    if (e->sync == "never") {
      if (!shared) {
        save = false;
        return *e;
      }
      return fail("cannot share vault entry '" + e->name + "' (" + e->service +
                  ") — it was observed from another local service and can never leave this machine");
    }
    if (shared) {
      if (e->sync == "local") e->sync = "shared";
    } else {
      e->sync = "local";
      e->remote = json::Value();
      e->conflict = json::Value();
    }
    return *e;
  });
  if (out) secrets_sync::wake();
  return out;
}

Result<std::uint64_t> share_all() {
  if (current_backend()->name() != "local")
    return fail(
        "sharing every entry is only available on the local vault backend — the active backend is OpenBao, which is "
        "itself the shared store");
  auto out = edit_entries<std::uint64_t>([](std::vector<VaultEntry>& entries, bool& save) -> Result<std::uint64_t> {
    std::uint64_t n = 0;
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
  if (vault_on_openbao())
    return fail(
        "resolving a sync conflict is only available on the local vault backend — the active backend is OpenBao, "
        "which is itself the shared store");
  auto out = edit_entries<VaultEntry>([&](std::vector<VaultEntry>& entries, bool&) -> Result<VaultEntry> {
    VaultEntry* e = entry_with_id(entries, id);
    if (!e) return fail("no such vault entry: '" + id + "'");
    if (!e->conflict.is_object()) return fail("vault entry '" + id + "' has no conflict to resolve");
    if (keep_remote) {
      auto text = [&](std::string_view k) {
        const json::Value* v = e->conflict.find(k);
        return v && v->is_string() ? v->as_string() : std::string();
      };
      e->ciphertext = text("ciphertext");
      e->nonce = text("nonce");
      e->updated_at = text("updatedAt");
      e->sync = "shared";
    } else {
      e->sync = "pending";
    }
    e->conflict = json::Value();
    return *e;
  });
  if (out) secrets_sync::wake();
  return out;
}

bool backend_is_local() { return current_backend()->name() == "local"; }

json::Value stamp_json(const RemoteStamp& s) {
  json::Object o;
  o.push_back("updatedAt", s.updatedAt);
  o.push_back("by", s.by);
  o.push_back("fingerprint", s.fingerprint);
  return json::Value(std::move(o));
}

std::optional<RemoteStamp> stamp_of(const VaultEntry& e) {
  if (!e.remote.is_object()) return std::nullopt;
  RemoteStamp s;
  for (auto [k, into] : {std::pair{"updatedAt", &s.updatedAt}, std::pair{"by", &s.by},
                         std::pair{"fingerprint", &s.fingerprint}}) {
    auto t = vault_text(e.remote, k);
    if (!t) return std::nullopt;
    *into = *t;
  }
  return s;
}

Result<std::vector<VaultEntry>> sync_candidates() {
  auto all = load_entries();
  if (!all) return all;
  std::erase_if(*all, [](const VaultEntry& e) { return !vault_synced_state(e.sync); });
  return all;
}

Result<std::string> value_for_sync(const std::string& id) {
  auto all = load_entries();
  if (!all) return std::unexpected(all.error());
  const VaultEntry* e = entry_with_id(*all, id);
  if (!e) return fail("no such vault entry: '" + id + "'");
  auto key = master_key();
  if (!key) return std::unexpected(key.error());
  auto v = decrypt_value(*key, e->ciphertext, e->nonce);
  sodium_memzero(key->data(), key->size());
  if (!v) return std::unexpected(v.error());
  known_values::note_known_value(*v);
  return v;
}

Status mark_pushed(const std::string& id, const RemoteStamp& stamp) {
  auto done = edit_entries<bool>(
      [&](std::vector<VaultEntry>& entries, bool&) -> Result<bool> {
        VaultEntry* e = entry_with_id(entries, id);
        if (!e) return fail("no such vault entry: '" + id + "'");
        e->sync = "shared";
        e->remote = stamp_json(stamp);
        return true;
      },
      true);
  if (!done) return std::unexpected(done.error());
  return {};
}

Status set_sync_state(const std::string& id, const std::string& state) {
  if (state != "local" && state != "shared" && state != "pending" && state != "conflict" && state != "never")
    return fail("unknown variant `" + state + "`");
  auto done = edit_entries<bool>(
      [&](std::vector<VaultEntry>& entries, bool&) -> Result<bool> {
        VaultEntry* e = entry_with_id(entries, id);
        if (!e) return fail("no such vault entry: '" + id + "'");
        e->sync = state;
        return true;
      },
      true);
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

Result<VaultEntry> apply_remote_value(const EntryKey& key, const std::string& value, const RemoteStamp& stamp) {
  auto sealed = vault_seal(value);
  if (!sealed) return std::unexpected(sealed.error());
  known_values::note_known_value(value);
  const std::string now = time::now_rfc3339();
  return edit_entries<VaultEntry>(
      [&](std::vector<VaultEntry>& entries, bool&) -> Result<VaultEntry> {
        VaultEntry* e = nullptr;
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
        e->updated_at = stamp.updatedAt;
        e->ciphertext = sealed->ciphertext;
        e->nonce = sealed->nonce;
        e->sync = "shared";
        e->remote = stamp_json(stamp);
        e->conflict = json::Value();
        return *e;
      },
      true);
}

Status record_conflict(const std::string& id, const std::string& value, const RemoteStamp& stamp) {
  auto sealed = vault_seal(value);
  if (!sealed) return std::unexpected(sealed.error());
  known_values::note_known_value(value);
  auto done = edit_entries<bool>(
      [&](std::vector<VaultEntry>& entries, bool&) -> Result<bool> {
        VaultEntry* e = entry_with_id(entries, id);
        if (!e) return fail("no such vault entry: '" + id + "'");
        json::Object shadow;
        shadow.push_back("ciphertext", sealed->ciphertext);
        shadow.push_back("nonce", sealed->nonce);
        shadow.push_back("updatedAt", stamp.updatedAt);
        shadow.push_back("by", stamp.by);
        e->sync = "conflict";
        e->conflict = json::Value(std::move(shadow));
        e->remote = stamp_json(stamp);
        return true;
      },
      true);
  if (!done) return std::unexpected(done.error());
  return {};
}

Status forget_entry(const std::string& id) {
  auto done = edit_entries<bool>(
      [&](std::vector<VaultEntry>& entries, bool&) -> Result<bool> {
        std::erase_if(entries, [&](const VaultEntry& x) { return x.id == id; });
        return true;
      },
      true);
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<std::uint64_t> unshare_all() {
  if (!backend_is_local()) return std::uint64_t{0};
  return edit_entries<std::uint64_t>(
      [](std::vector<VaultEntry>& entries, bool&) -> Result<std::uint64_t> {
        std::uint64_t n = 0;
        for (auto& e : entries)
          if (vault_synced_state(e.sync)) {
            e.sync = "local";
            e.remote = json::Value();
            e.conflict = json::Value();
            ++n;
          }
        return n;
      },
      true);
}

std::optional<VaultEntry> find_entry(const std::optional<std::string>& project, const std::string& service,
                                     const std::string& name) {
  if (auto bao = vault_on_openbao()) {
    auto path = openbao::entry_path(project, service, name);
    if (!path) return std::nullopt;
    auto got = openbao::read_entry(*bao, *path);
    if (!got || !*got) return std::nullopt;
    return vault_from_openbao(std::move(**got));
  }
  if (vault_elsewhere()) return std::nullopt;
  auto entries = load_entries();
  if (!entries) return std::nullopt;
  for (auto& e : *entries)
    if (e.service == service && e.name == name && e.project == project) return std::move(e);
  return std::nullopt;
}

Result<std::vector<VaultEntry>> list_service_entries(const std::optional<std::string>& project,
                                                     const std::string& service) {
  if (auto bao = vault_on_openbao()) {
    // The name "x" always passes: only the scope and service are checked.
    auto path = openbao::entry_path(project, service, "x");
    if (!path) return std::unexpected(path.error());
    std::vector<openbao::EntryMeta> listed;
    const std::string folder = project ? "projects/" + *project + "/" + service : "global/" + service;
    if (auto got = openbao::list_folder_entries(*bao, folder, listed); !got) return std::unexpected(got.error());
    std::vector<VaultEntry> out;
    for (auto& m : listed) out.push_back(vault_from_openbao(std::move(m)));
    return out;
  }
  if (auto elsewhere = vault_elsewhere()) return fail(*elsewhere);
  auto all = load_entries();
  if (!all) return std::unexpected(all.error());
  std::vector<VaultEntry> out;
  for (auto& e : *all)
    if (e.project == project && e.service == service) out.push_back(std::move(e));
  return out;
}

Status put_secret(const std::optional<std::string>& project, const std::string& service, const std::string& name,
                  const std::string& value) {
  if (auto bad = check_names(service, name)) return fail(*bad);
  if (auto bao = vault_on_openbao()) {
    auto path = openbao::entry_path(project, service, name);
    if (!path) return std::unexpected(path.error());
    auto meta = openbao::read_metadata(*bao, *path);
    if (!meta) return std::unexpected(meta.error());
    const json::Value* cm = *meta && (*meta)->is_object() ? (*meta)->find("custom_metadata") : nullptr;
    if (*meta && openbao::sync_from_metadata(cm) == "never") {
      auto held = openbao::read_field(*bao, *path, "value");
      if (!held) return std::unexpected(held.error());
      const bool same = *held && **held == value;
      if (*held) sodium_memzero((*held)->data(), (*held)->size());
      if (same) return {};
    }
    auto stored = vault_openbao_store(*bao, service, name, value, project, {}, std::string("never"));
    if (!stored) return std::unexpected(stored.error());
    return {};
  }
  if (auto elsewhere = vault_elsewhere()) return fail(*elsewhere);
  if (auto have = find_entry(project, service, name); have && have->sync == "never") {
    auto key = master_key();
    if (!key) return std::unexpected(key.error());
    auto held = decrypt_value(*key, have->ciphertext, have->nonce);
    sodium_memzero(key->data(), key->size());
    const bool same = held && *held == value;
    if (held) sodium_memzero(held->data(), held->size());
    if (same) return {};
  }
  auto stored = create_or_replace(service, name, value, project, {}, "never", std::string("never"));
  if (!stored) return std::unexpected(stored.error());
  return {};
}

Result<VaultEntry> get_entry(const std::string& id) {
  if (auto bao = vault_on_openbao()) {
    const std::string missing = "no such vault entry: '" + id + "'";
    auto path = openbao::path_of_id(id);
    if (!path) return fail(missing);
    return vault_openbao_entry(*bao, *path, missing);
  }
  auto entries = list_entries(std::nullopt);
  if (!entries) return std::unexpected(entries.error());
  for (auto& e : *entries)
    if (e.id == id) return std::move(e);
  return fail("no such vault entry: '" + id + "'");
}

std::optional<std::string> setting_value(const std::string& service, const std::string& name) {
  auto entry = find_entry(std::nullopt, service, name);
  if (!entry) return std::nullopt;
  auto value = reveal_value(*entry);
  if (!value) return std::nullopt;
  const std::string_view t = text::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace rez::vault

namespace rez::vault {

namespace {

std::string vault_import_marker() { return (paths::rez_config_dir() / "vault-openbao-import.json").string(); }

std::mutex& vault_import_lock() {
  static std::mutex* m = new std::mutex();
  return *m;
}
// The clients whose copy this process has started.
std::vector<std::weak_ptr<const openbao::OpenBaoClient>>& vault_import_started() {
  static auto* s = new std::vector<std::weak_ptr<const openbao::OpenBaoClient>>();
  return *s;
}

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
      return json::Value(json::Object{{"done", json::Value(true)}});
    }
  }
  auto entries = load_entries();
  if (!entries) return std::unexpected(entries.error());
  if (entries->empty())
    return json::Value(json::Object{{"imported", json::Value(std::int64_t{0})},
                                    {"skipped", json::Value(std::int64_t{0})},
                                    {"note", json::Value("no local vault entries to import")}});
  auto key = master_key();
  if (!key) return std::unexpected(key.error());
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
    if (!v) return std::unexpected(v.error());
    plain.push_back({e.project, e.service, e.name, e.tags, e.sync, std::move(*v)});
  }
  auto report = openbao::import_entries(c, plain);
  if (!report) return std::unexpected(report.error());
  if (auto bad = vault_make_dir(fs::path(marker).parent_path())) return fail(*bad);
  if (auto wrote = openbao::write_json_file(marker, *report); !wrote)
    return std::unexpected(wrote.error());
  return report;
}

void start_openbao() {
  auto backend = current_backend();
  const auto client = backend->as_openbao();
  if (!client) return;
  {
    std::lock_guard lk(vault_import_lock());
    auto& started = vault_import_started();
    std::erase_if(started, [](const auto& w) { return w.expired(); });
    for (const auto& w : started)
      if (w.lock() == client) return;
    started.push_back(client);
  }
  runtime_threads::start_thread("vault-import", [backend] { import_into_openbao_loop(backend); });
}

}  // namespace rez::vault
