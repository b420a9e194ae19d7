/*
 * Makes, stores, hands out once and replaces the age key pair that goes by the name seed key. Each
 * public operation starts from load_seed_key, which reads from OpenBao or from the local vault
 * file, whichever backend is current. New pairs come from running age-keygen and go through
 * store_seed_key, which writes the form that load_seed_key expects of the same backend. The
 * exported flag travels with the key and is what limits export to one time. Status answers carry
 * the public half and the flag, not the secret.
 */
#include <sodium.h>

#include <chrono>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/filesys/filesys.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"
#include "secrets/openbao/openbao.hpp"
#include "secrets/test_accounts/api.hpp"
#include "secrets/test_accounts/catalog.hpp"
#include "secrets/test_accounts/local_record.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"

namespace rez::test_accounts {

namespace {

// The OpenBao path, while the service and name below address the entry in the local vault. Loading
// and storing share these constants, so changing one makes a key already stored there look absent.
constexpr const char* kSeedPath = "machine/seed/age-key";
constexpr const char* kSeedService = "seed";
constexpr const char* kSeedName = "age-key";

// The key pair a fresh age-keygen run prints: the secret line and the
// "# public key: " comment.
Result<SeedKey> seed_generate() {
  // The variable can point at a particular age-keygen; otherwise the PATH is searched. A missing
  // tool is reported before anything is run.
  auto tool = find_tool("age-keygen", "REZ_AGE_KEYGEN_BIN");
  if (!tool) return std::unexpected(tool.error());
  launch::Command cmd;
  cmd.program = *tool;
  // These tokens are listed without a value for the child's environment, since generating a key
  // needs none of them.
  for (const char* secret : {"MACHINE_TOKEN", "REZ_MACHINE_TOKEN", "REZ_API_TOKEN", "REZ_TERMINAL_TOKEN"})
    cmd.env.emplace_back(secret, std::nullopt);
  launch::RunLimits limits;
  // The failure text below repeats this limit in words, so the two must change together.
  limits.timeout = std::chrono::seconds(20);
  limits.max_output = 64 * 1024;
  limits.end_job_on_exit = true;
  auto ran = launch::run(std::move(cmd), limits);
  if (!ran) return fail(*tool + ": " + ran.error());
  const std::string file = std::filesystem::path(*tool).filename().string();
  // A run that timed out gets a fixed reason in place of its error output, and the reason is cut
  // to 200 bytes. Standard output is wiped first, because a failed run may already have printed
  // the secret.
  if (!ran->status.success()) {
    std::string why(text::trim(ran->err));
    if (ran->timed_out) why = "it did not end within 20 s";
    if (why.size() > 200) why.resize(200);
    sodium_memzero(ran->out.data(), ran->out.size());
    return fail(file + " failed: " + why);
  }
  SeedKey key;
  std::size_t at = 0;
  // Walks the output line by line; a last line without a newline ends at the end of the text. From
  // "# public key: age1abc" the 14-character prefix is dropped, leaving "age1abc" as the
  // recipient. Lines that match neither prefix are passed over.
  while (at < ran->out.size()) {
    std::size_t end = ran->out.find('\n', at);
    if (end == std::string::npos) end = ran->out.size();
    const std::string_view line = text::trim(std::string_view(ran->out).substr(at, end - at));
    if (line.starts_with("AGE-SECRET-KEY-")) key.value = std::string(line);
    if (line.starts_with("# public key: ")) key.recipient = std::string(text::trim(line.substr(14)));
    at = end + 1;
  }
  // The key now has its own copy of the secret, so the captured output can be overwritten before
  // any later return.
  sodium_memzero(ran->out.data(), ran->out.size());
  if (key.value.empty()) return fail("age-keygen printed no key");
  if (key.recipient.empty()) {
    // Older builds print the public key only on standard error.
    if (const auto p = ran->err.find("Public key: "); p != std::string::npos)
      key.recipient = std::string(text::trim(std::string_view(ran->err).substr(p + 12, ran->err.find('\n', p) - p - 12)));
  }
  if (key.recipient.empty()) return fail("age-keygen printed no public key");
  return key;
}

// Leaves the secret value out on purpose of form: callers get presence, recipient and the exported
// flag, or only present=false when there is no key.
json::Value seed_status_of(const std::optional<SeedKey>& key) {
  if (!key) return json::Value(json::Object{{"present", false}});
  return json::Value(json::Object{{"present", true}, {"recipient", key->recipient}, {"exported", key->exported}});
}

// Generation comes before storing, so a failed age-keygen run leaves a stored key as it was. The
// secret is wiped whether or not storing worked; the answer built afterwards needs only the
// recipient and the flag.
Result<json::Value> seed_make(bool rotated) {
  auto key = seed_generate();
  if (!key) return std::unexpected(key.error());
  auto stored = store_seed_key(*key);
  sodium_memzero(key->value.data(), key->value.size());
  if (!stored) return std::unexpected(stored.error());
  return json::Value(json::Object{{"created", true}, {"rotated", rotated}, {"seedKey", seed_status_of(*key)}});
}


}  // namespace

// Tells three outcomes apart: an error, a successful empty optional when no key is stored, and a
// key. A stored record lacking its value or recipient is an error and not "no key", so
// make_seed_key_if_missing does not write over a damaged entry.
Result<std::optional<SeedKey>> load_seed_key() {
  const auto backend = vault::current_backend();
  if (auto reason = backend->unavailable_reason()) return fail(*reason);
  if (auto client = backend->as_openbao()) {
    auto data = openbao::read_data(*client, kSeedPath);
    if (!data) return std::unexpected(data.error());
    if (!*data) return std::optional<SeedKey>();
    // In OpenBao the exported flag sits in the custom metadata and not beside the secret, hence a
    // second read.
    auto meta = openbao::read_metadata(*client, kSeedPath);
    if (!meta) return std::unexpected(meta.error());
    SeedKey key;
    key.value = record_text(&**data, "value").value_or("");
    key.recipient = record_text(&**data, "recipient").value_or("");
    const json::Value* custom = *meta ? (*meta)->find("custom_metadata") : nullptr;
    // The flag is the text "true" here, and a missing one counts as not exported. The local record
    // below uses a JSON boolean instead.
    key.exported = record_text(custom, "exported") == "true";
    if (key.value.empty()) return fail("seed key: no value");
    if (key.recipient.empty()) return fail("seed key: no recipient");
    return std::optional<SeedKey>(std::move(key));
  }
  auto record = read_local_record(kSeedService, kSeedName, "seed key");
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::optional<SeedKey>();
  const json::Value* parsed = &(*record)->value;
  SeedKey key;
  key.value = record_text(parsed, "value").value_or("");
  key.recipient = record_text(parsed, "recipient").value_or("");
  const json::Value* exported = parsed->is_object() ? parsed->find("exported") : nullptr;
  key.exported = exported && exported->is_bool() && exported->as_bool();
  if (key.value.empty()) return fail("seed key: no value");
  if (key.recipient.empty()) return fail("seed key: no recipient");
  return std::optional<SeedKey>(std::move(key));
}

// Writes the whole record each time, so a caller changing only the flag must pass the loaded value
// and recipient along with it.
Status store_seed_key(const SeedKey& key) {
  const auto backend = vault::current_backend();
  if (auto reason = backend->unavailable_reason()) return fail(*reason);
  if (auto client = backend->as_openbao()) {
    json::Object custom{{"createdBy", std::string(openbao::kAppRole)}};
    // Left out when false, which load_seed_key reads back as not exported.
    if (key.exported) custom.push_back("exported", "true");
    return openbao::write_data(*client, kSeedPath,
                               json::Value(json::Object{{"value", key.value}, {"recipient", key.recipient}}),
                               json::Value(std::move(custom)));
  }
  std::string text = json::write(
      json::Value(json::Object{{"value", key.value}, {"recipient", key.recipient}, {"exported", key.exported}}));
  auto put = vault::put_secret(std::nullopt, kSeedService, kSeedName, text);
  // The serialized text holds the secret too, so it is wiped on success and on failure alike.
  sodium_memzero(text.data(), text.size());
  return put;
}

Result<json::Value> seed_key_status() {
  auto key = load_seed_key();
  if (!key) return std::unexpected(key.error());
  return seed_status_of(*key);
}

// Calling this again is harmless to an existing key: it answers created=false with the current
// status and does not run age-keygen.
Result<json::Value> make_seed_key_if_missing() {
  auto key = load_seed_key();
  if (!key) return std::unexpected(key.error());
  if (*key) return json::Value(json::Object{{"created", false}, {"seedKey", seed_status_of(*key)}});
  return seed_make(false);
}

Result<std::string> export_seed_key() {
  auto key = load_seed_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return fail("there is no seed key yet — make it first");
  if ((*key)->exported)
    return fail("the seed key was already exported — it is handed over once; make a new key if the file is lost");
  (*key)->exported = true;
  // The flag is stored before the text is returned. If storing fails the caller gets no key, so a
  // key is not handed out while the vault still says it was not.
  if (auto ok = store_seed_key(**key); !ok) return std::unexpected(ok.error());
  std::string file = "# REZ seed key. Public key: " + (*key)->recipient + "\n" + (*key)->value + "\n";
  sodium_memzero((*key)->value.data(), (*key)->value.size());
  return file;
}

// Demands an existing key, so that a first key is made through make_seed_key_if_missing. The old
// secret is wiped from memory only; the vault keeps it until seed_make stores the new pair.
Result<json::Value> rotate_seed_key() {
  auto key = load_seed_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return fail("there is no seed key to replace — make one first");
  sodium_memzero((*key)->value.data(), (*key)->value.size());
  return seed_make(true);
}

std::filesystem::path bundle_path() { return paths::rez_config_dir() / "test-accounts.sops.yaml"; }

Result<std::string> read_bundle_text() {
  const auto path = bundle_path();
  // The size limit passed is 16 MiB, 16 times 1,048,576 bytes. When no bytes come back, the error
  // names the path and the system's reason.
  auto read = filesys::read_regular(path, 16u << 20, false);
  if (!read.bytes) return fail("no bundle yet (" + path.string() + ": " + filesys::os_error(read.error) + ")");
  return std::move(*read.bytes);
}

}  // namespace rez::test_accounts
