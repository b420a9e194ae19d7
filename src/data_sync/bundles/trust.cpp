#include "data_sync/bundles/trust.hpp"

#include <mutex>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "store/handle/handle.hpp"
#include "store/machine/machine.hpp"
#include "sync/bundle/signature.hpp"
#include "sync/keys/keys.hpp"

namespace rez::bundles {

const json::Record<TrustBody>& TrustBody::json_record() {
  static const auto r = json::record<TrustBody>("TrustBody", json::field("publicKey", &TrustBody::publicKey),
                                                json::field("name", &TrustBody::name).defaulted());
  return r;
}

const json::Record<TrustedSource>& TrustedSource::json_record() {
  using T = TrustedSource;
  static const auto r = json::record<T>("TrustedSource", json::field("peer", &T::peer), json::field("name", &T::name),
                                        json::field("publicKey", &T::publicKey),
                                        json::field("fingerprint", &T::fingerprint), json::field("role", &T::role));
  return r;
}

const json::Record<TrustList>& TrustList::json_record() {
  static const auto r = json::record<TrustList>("TrustList", json::field("trusted", &TrustList::trusted));
  return r;
}

}  // namespace rez::bundles

REZ_JSON_RECORD(rez::bundles::TrustBody);
REZ_JSON_RECORD(rez::bundles::TrustedSource);
REZ_JSON_RECORD(rez::bundles::TrustList);

namespace rez::bundles {

namespace machine = store::store_db;

namespace {

constexpr const char* kNames = "sync.trust.names";
constexpr std::size_t kNameChars = 80;

// One change of the names at a time, from its read to its write.
std::mutex& names_lock() {
  static std::mutex m;
  return m;
}

// The key of "ed25519:" and the standard Base64 of exactly 32 bytes: a key
// the person gives is written without padding (the form every public text
// here has); a stored row may be read padded too.
std::optional<keys::PublicKey> parse_key(std::string_view text, bool padded_too = false) {
  constexpr std::string_view prefix = "ed25519:";
  if (!text.starts_with(prefix)) return std::nullopt;
  const std::string_view b64 = text.substr(prefix.size());
  if (b64.ends_with('=') && !padded_too) return std::nullopt;
  auto bytes = keys::from_base64(b64, b64.ends_with('='));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  keys::PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The name without control characters, cut to its first 80 characters.
std::string clean_name(std::string_view name) {
  std::string out;
  std::size_t chars = 0;
  while (!name.empty() && chars < kNameChars) {
    const text::Decoded d = text::decode_step(name);
    name.remove_prefix(d.len);
    if (d.cp < 0x20 || (d.cp >= 0x7f && d.cp <= 0x9f)) continue;
    text::append_utf8(out, d.cp);
    ++chars;
  }
  return out;
}

JobFailure store_failure(std::string text) { return JobFailure{500, std::move(text), json::Value()}; }

}  // namespace

json::Object trust_names(machine::StoreDb& db) {
  auto text = machine::get_setting(db, kNames);
  if (!text || !*text) return {};
  auto v = json::parse(**text);
  if (!v || !v->is_object()) return {};
  return v->as_object();
}

void remember_name(machine::StoreDb& db, const std::string& peer, const std::string& name) {
  std::lock_guard lock(names_lock());
  json::Object names = trust_names(db);
  if (json::Value* had = names.find(peer))
    *had = json::Value(name);
  else
    names.push_back(peer, name);
  (void)machine::put_setting(db, kNames, json::write(json::Value(std::move(names))));
}

TrustList trust_list(const SyncService& service) {
  TrustList out;
  if (!has_store(service.root)) return out;
  auto reg = store::open_cached(service.root);
  if (!reg) return out;
  machine::StoreDb& db = *(*reg)->machine_db;
  auto rows = machine::list_trust(db);
  if (!rows) return out;
  const json::Object names = trust_names(db);
  for (const auto& r : *rows) {
    TrustedSource s{r.peer, "", r.public_key, "", r.role};
    if (const json::Value* n = names.find(r.peer); n && n->is_string()) s.name = n->as_string();
    if (auto key = parse_key(r.public_key, true)) s.fingerprint = bundle::key_fingerprint(*key);
    out.trusted.push_back(std::move(s));
  }
  return out;
}

JobResult<TrustList> trust_add_job(const SyncService& service, const std::string& public_key, const std::string& name) {
  auto key = parse_key(public_key);
  if (!key)
    return std::unexpected(
        JobFailure{400, "that is not a key (it looks like ed25519:… followed by letters and numbers)", json::Value()});
  auto reg = store::open_cached(service.root);
  if (!reg) return std::unexpected(store_failure(reg.error()));
  machine::StoreDb& db = *(*reg)->machine_db;
  const std::string peer = keys::device_id(*key);
  // Kept in the engine's own spelling (unpadded), the one a bundle's signer
  // carries and the engine compares with.
  if (auto put = machine::put_trust(db, peer, keys::public_text(*key), "source"); !put)
    return std::unexpected(store_failure(machine::error_display(put.error())));
  remember_name(db, peer, clean_name(name));
  return trust_list(service);
}

JobResult<bool> trust_remove_job(const SyncService& service, const std::string& peer) {
  auto reg = store::open_cached(service.root);
  if (!reg) return std::unexpected(store_failure(reg.error()));
  auto gone = machine::delete_trust(*(*reg)->machine_db, peer);
  if (!gone) return std::unexpected(store_failure(machine::error_display(gone.error())));
  return *gone;
}

}  // namespace rez::bundles
