/*
 * Receives webhook calls for automations, checks that the sender knows the secret, and queues a
 * start with the engine. Source arms and disarms ids in the global Registry, which holds the live
 * settings, the engine handle, recent delivery ids and recent refusals, under separate mutexes.
 * handle_call runs a fixed sequence: find the webhook, check network access and size, prove the
 * sender, drop duplicates, build the payload, hand off. Secrets live in the vault behind a
 * short-lived cache; make_secret creates them and describe reports the state without the secret
 * itself.
 */
#include "automations/webhook/webhook.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "net/http/http.hpp"
#include "secrets/vault/local_file.hpp"
#include "secrets/vault/vault.hpp"
#include "service/logs/logs.hpp"

namespace rez::webhook {

namespace {

// Ten minutes: a delivery id repeated within this time is answered as a duplicate. kDeliveriesKept
// also caps the list per webhook, so under heavy traffic an id can be forgotten sooner.
constexpr std::int64_t kDeliveryMemoryMs = 600'000;
constexpr std::size_t kDeliveriesKept = 1'000;
constexpr std::int64_t kRefusalWindowMs = 60'000;
constexpr std::size_t kRefusalsKept = 100;
// Refusals recorded per webhook within kRefusalWindowMs before refuse changes its answer from 401
// to 429. describe reports the same figure as a literal, so change both together.
constexpr std::uint32_t kRefusalsAnswered = 10;

bool is_webhook(const json::Value& doc) {
  const json::Value* t = doc.find("trigger");
  const json::Value* k = t ? t->find("kind") : nullptr;
  return k && k->is_string() && k->as_string() == "webhook";
}
// Just the exact string "hmac" selects signature checking; a missing or different value means the
// sender presents the secret itself.
bool signed_of(const json::Value& doc) {
  const json::Value* s = doc.find("trigger") ? doc.find("trigger")->find("signature") : nullptr;
  return s && s->is_string() && s->as_string() == "hmac";
}
bool remote_of(const json::Value& doc) {
  // Network access is opt-in: a missing or non-boolean allowRemote reads as false.
  const json::Value* r = doc.find("trigger") ? doc.find("trigger")->find("allowRemote") : nullptr;
  return r && r->is_bool() && r->as_bool();
}
bool enabled_of(const json::Value& doc) {
  const json::Value* e = doc.find("enabled");
  // The default runs the other way from allowRemote: a missing or non-boolean enabled counts as
  // switched on, and only an explicit false switches it off.
  return !e || !e->is_bool() || e->as_bool();
}

// The first n characters (scalar values) of a text.
std::string cut_chars(std::string_view s, std::size_t n) {
  std::size_t at = 0, count = 0;
  while (at < s.size() && count < n) {
    const text::Decoded d = text::decode_step(s.substr(at));
    // Advancing by at least one byte keeps the loop moving even if a decode step reports length 0.
    // Cutting between decoded steps keeps a multi-byte character whole: "héllo" cut to 2 gives
    // "hé", which is 3 bytes.
    at += std::max<std::size_t>(d.len, 1);
    ++count;
  }
  return std::string(s.substr(0, at));
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char c : md) {
    // High four bits first, then the low four: byte 0xAF becomes "af". The 32-byte digest gives 64
    // characters.
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The OR of all byte differences: no early exit.
bool same_bytes(std::string_view a, std::string_view b) {
  // The length test does return early, so callers pass values of fixed length: two 64-character
  // hex digests, or a 32-byte signature and a 32-byte MAC.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Answer error(std::uint16_t status, std::string_view code, std::string sentence) {
  return Answer{status, json::Value(json::Object{{"error", std::move(sentence)}, {"code", std::string(code)}})};
}

Answer refuse(Registry& registry, std::string_view id, std::string_view reason, std::int64_t now_ms) {
  // Calls answered with 429 are not recorded, so a steady stream of bad calls does not extend the
  // block: as the ten recorded refusals pass one minute of age, 401 answers resume. The count is
  // consulted only after a failed proof, so a sender with the right secret still gets through
  // meanwhile. The reason goes to the log, while the caller gets the same sentence whatever
  // failed.
  if (registry.count_refusals(id, now_ms) < kRefusalsAnswered) {
    registry.record_refusal(id, now_ms);
    logs::warn("automations", "webhook " + std::string(id) + ": a call was refused (" + std::string(reason) +
                                  "); nothing was started");
    return error(401, "unauthorized", "the secret or the signature did not match");
  }
  return error(429, "too_many_refusals", "too many refused calls for this webhook; try again in a minute");
}

// A fixed ASCII set, independent of the locale. trim and the signature splitter both rely on it.
bool ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
std::string_view trim(std::string_view s) {
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---------------------------------------------------------------- secrets

std::string entry_name(std::string_view id) { return "automations/webhook:" + std::string(id); }

namespace {

// A revealed secret with the time it was read and the 30-second period that time fell in.
struct Cached {
  std::string value;
  std::int64_t at_ms = 0;
  std::int64_t period = 0;
};
std::mutex g_cache_mu;
std::map<std::string, Cached, std::less<>> g_cache;

std::string vault_name(std::string_view id) { return "webhook:" + std::string(id); }


void drop_cached(std::string_view id) {
  std::lock_guard lk(g_cache_mu);
  // The transparent comparator lets find take a string_view without building a string; erasing
  // through the iterator keeps that benefit.
  if (auto it = g_cache.find(id); it != g_cache.end()) g_cache.erase(it);
}

}  // namespace

SecretStore vault_secrets() {
  SecretStore s;
  s.reveal = [](std::string_view id) -> std::optional<std::string> {
    // A value revealed in this 30-second period and under 300 s old serves
    // again; a store or a removal here drops it at once.
    const std::int64_t now = clock::now_unix_ms();
    // Periods are fixed slots of the clock, not 30 seconds from the read: a value cached at 29,999
    // ms is in period 0 and is already stale at 30,000 ms, in period 1. A change made to the vault
    // elsewhere is therefore picked up within 30 seconds.
    const std::int64_t period = now / 30'000;
    {
      // The inner block releases the lock before the vault is read, so a slow read does not hold
      // up lookups of other webhooks. Two threads may then both read the vault, and the later one
      // overwrites the cache entry.
      std::lock_guard lk(g_cache_mu);
      if (auto it = g_cache.find(id); it != g_cache.end() && it->second.period == period &&
                                      now - it->second.at_ms < 300'000)
        return it->second.value;
    }
    auto e = vault::find_entry(std::nullopt, "automations", vault_name(id));
    if (!e) return std::nullopt;
    auto v = vault::reveal_value(*e);
    if (!v) return std::nullopt;
    std::string value(trim(*v));
    // A blank entry is treated as no secret and is not cached. Without this test, a sender
    // presenting an empty secret would match it.
    if (value.empty()) return std::nullopt;
    std::lock_guard lk(g_cache_mu);
    g_cache[std::string(id)] = Cached{value, now, period};
    return value;
  };
  s.exists = [](std::string_view id) {
    return vault::find_entry(std::nullopt, "automations", vault_name(id)).has_value();
  };
  s.store = [](std::string_view id, const std::string& secret) -> Status {
    vault::remember_secret_value(secret);
    auto put = vault::put_secret(std::nullopt, "automations", vault_name(id), secret);
    if (!put) return fail(put.error().message);
    // Dropped only once the vault has accepted the new value. Without this, reveal could go on
    // serving the old secret until its period ends; after a failed put the cached old value still
    // stands.
    drop_cached(id);
    return {};
  };
  s.remove = [](std::string_view id) {
    if (auto e = vault::find_entry(std::nullopt, "automations", vault_name(id))) (void)vault::remove_entry(*e);
    drop_cached(id);
  };
  return s;
}

// ---------------------------------------------------------------- registry

Status Registry::arm(const automations::AutomationEntry& a, trigger_sources::EngineHandle sender) {
  if (!a.document || !is_webhook(*a.document)) return fail("this is not a webhook trigger");
  // The settings are copied from the document here, so live calls follow the values read at arm
  // time, and a later edit takes effect on the next arm. Arming an id again replaces the whole
  // entry, and the delivery count and last delivery time are not carried over.
  Listening l;
  l.signed_mode = signed_of(*a.document);
  l.allow_remote = remote_of(*a.document);
  l.sender = std::move(sender);
  std::lock_guard lk(listen_mu_);
  listening_[a.id] = std::move(l);
  return {};
}

void Registry::disarm(std::string_view id) {
  std::lock_guard lk(listen_mu_);
  if (auto it = listening_.find(id); it != listening_.end()) listening_.erase(it);
}

bool Registry::is_listening(std::string_view id) const {
  std::lock_guard lk(listen_mu_);
  return listening_.contains(id);
}

std::optional<Listening> Registry::listening(std::string_view id) const {
  std::lock_guard lk(listen_mu_);
  auto it = listening_.find(id);
  if (it == listening_.end()) return std::nullopt;
  // Returns a copy, so callers can read the settings after the mutex is released, even if the id
  // is disarmed meanwhile.
  return it->second;
}

std::optional<std::string> Registry::problem(std::string_view id) const {
  // A webhook that is not listening reports no problem here. is_listening has released its lock
  // before the secret store is asked, so vault work does not happen under listen_mu_.
  if (!is_listening(id) || (secrets_.exists && secrets_.exists(id))) return std::nullopt;
  return "this webhook has no secret yet, so every call is refused: make one in the automation's Webhook section "
         "(or POST /api/automations/" +
         std::string(id) + "/webhook/secret)";
}

bool Registry::seen_delivery(std::string_view id, std::string_view key, std::int64_t now) {
  // Testing and recording happen under one lock, so of two simultaneous calls with the same key
  // exactly one gets false and goes on. Entries are in arrival order, which lets expiry look just
  // at the front. An id exactly 600,000 ms old is still remembered.
  std::lock_guard lk(delivery_mu_);
  auto& q = deliveries_[std::string(id)];
  while (!q.empty() && now - q.front().second > kDeliveryMemoryMs) q.pop_front();
  for (const auto& [k, at] : q)
    if (k == key) return true;
  // A repeat returns above without touching the stored time, so the ten minutes run from the first
  // delivery. When entry 1,001 is added, the oldest goes.
  q.emplace_back(std::string(key), now);
  while (q.size() > kDeliveriesKept) q.pop_front();
  return false;
}

std::size_t Registry::count_refusals(std::string_view id, std::int64_t now) {
  std::lock_guard lk(refusal_mu_);
  // Counting also discards entries older than the window, so what remains is the number of
  // refusals in the last minute for this id.
  auto& q = refusals_[std::string(id)];
  while (!q.empty() && now - q.front() > kRefusalWindowMs) q.pop_front();
  return q.size();
}

void Registry::record_refusal(std::string_view id, std::int64_t now) {
  std::lock_guard lk(refusal_mu_);
  auto& q = refusals_[std::string(id)];
  q.push_back(now);
  while (q.size() > kRefusalsKept) q.pop_front();
}

trigger_sources::EngineHandle Registry::hand_off(std::string_view id, std::int64_t now) {
  // The lookup, the counters and the copy of the handle share one lock, so a delivery is counted
  // only if there was an engine entry to take it. The caller queues the start after the lock is
  // released. Null means the id is not armed, which can happen when it is disarmed while a call is
  // in progress.
  std::lock_guard lk(listen_mu_);
  auto it = listening_.find(id);
  if (it == listening_.end()) return nullptr;
  it->second.last_delivery_ms = now;
  ++it->second.delivered;
  return it->second.sender;
}

Registry& global() {
  // Built on first use, with thread-safe initialisation guaranteed by the language. The routes and
  // Source must share this one instance, or calls would not see what start armed.
  static Registry r(vault_secrets());
  return r;
}

// ---------------------------------------------------------------- proof

std::optional<std::string> header_text(const http::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v) return std::nullopt;
  // A value with a control character other than tab, or with a byte above 126, counts as absent,
  // and so does one that is blank after trimming. Callers can thus rely on non-empty printable
  // text.
  for (char c : *v) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) return std::nullopt;
  }
  const std::string_view t = trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> delivery_key(const http::Headers& headers) {
  // The first usable header in this order wins. Keys are cut to 200 characters before they are
  // compared, so two ids that differ only after that count as the same delivery.
  for (std::string_view h : {"webhook-id", "x-delivery-id", "x-github-delivery", "idempotency-key"})
    if (auto v = header_text(headers, h)) return cut_chars(*v, 200);
  return std::nullopt;
}

std::optional<std::string> unsigned_proof(const http::Headers& headers, const Query& query, std::string_view secret) {
  // The places are tried in order: bearer token, own header, query field. The first one found
  // decides, so a wrong bearer token is refused even if the query carries the right secret.
  // header_text has trimmed the value, so a bare "Bearer " is six characters long, fails the size
  // test and falls through to the next place.
  std::optional<std::string> presented;
  if (auto a = header_text(headers, "authorization");
      a && a->size() >= 7 && (a->starts_with("Bearer ") || a->starts_with("bearer ")))
    presented = std::string(trim(std::string_view(*a).substr(7)));
  if (!presented) presented = header_text(headers, "x-rez-webhook-secret");
  if (!presented)
    for (const auto& [k, v] : query)
      if (k == "secret") {
        presented = v;
        break;
      }
  if (!presented) return "no secret";
  // Hashing both sides gives two 64-character texts, so same_bytes compares in full and its timing
  // does not reveal the length of the secret.
  if (!same_bytes(sha256_hex(*presented), sha256_hex(secret))) return "a wrong secret";
  return std::nullopt;
}

namespace {

std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  // from_chars takes no leading plus, and the target is unsigned, so the sign is removed by hand.
  // The digit test that follows then rejects a second sign, as in "--5".
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Read the magnitude as unsigned so that the most negative value fits.
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (!negative && mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  // A negative magnitude may be one larger than the positive maximum: 9223372036854775808 is
  // accepted with a minus sign and refused without. The unsigned subtraction in the return yields
  // that value without signed overflow.
  if (negative && mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

}  // namespace

std::optional<std::string> signed_proof(const http::Headers& headers, std::string_view body, std::int64_t now_s,
                                        std::string_view secret) {
  auto id = header_text(headers, "webhook-id");
  auto ts = header_text(headers, "webhook-timestamp");
  auto sig = header_text(headers, "webhook-signature");
  if (!id || !ts || !sig) return "a signed webhook needs webhook-id, webhook-timestamp and webhook-signature";
  auto t = parse_i64(*ts);
  if (!t) return "a timestamp that is not a number";
  std::int64_t diff = 0;
  // The sender chooses the timestamp, so the subtraction can overflow; it is then pinned to the
  // extreme of the right sign, which falls outside the window.
  if (__builtin_sub_overflow(now_s, *t, &diff)) diff = now_s > *t ? std::numeric_limits<std::int64_t>::max()
                                                                  : std::numeric_limits<std::int64_t>::min();
  const std::uint64_t magnitude = diff < 0 ? 0 - static_cast<std::uint64_t>(diff) : static_cast<std::uint64_t>(diff);
  // The limit applies to both past and future and includes its edge: with now_s 1000, timestamps
  // 700 to 1300 pass and 699 fails. describe states the same 300 seconds to senders.
  if (magnitude > 300) return "a timestamp outside the five minutes";
  if (!verify_signature(secret, *id, *t, body, *sig)) return "a wrong signature";
  return std::nullopt;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

bool verify_signature(std::string_view secret, std::string_view id, std::int64_t timestamp, std::string_view body,
                      std::string_view header) {
  // The key is the decoded base64 after the prefix. If the prefix is missing, or the rest does not
  // decode or decodes to nothing, the full secret text is used as the key instead.
  std::string key(secret);
  if (secret.size() >= kSecretPrefix.size() && secret.starts_with(kSecretPrefix))
    if (auto k = base64_decode(secret.substr(kSecretPrefix.size())); k && !k->empty()) key = std::move(*k);
  std::string content(id);
  content += '.';
  // The number is written back as plain decimal, so a header of "+17" or "017" is signed as "17".
  // With id "a" and body "{}" the signed text is "a.17.{}", and the body must be the raw bytes as
  // received.
  content += std::to_string(timestamp);
  content += '.';
  content.append(body);
  const std::string mac = hmac_sha256(key, content);
  bool found = false;
  std::size_t at = 0;
  // The header may hold several signatures separated by whitespace, and one match is enough.
  // Tokens with another version tag, bad base64 or a length other than the 32 bytes of SHA-256 are
  // skipped rather than failing the call.
  while (at < header.size()) {
    while (at < header.size() && ws(header[at])) ++at;
    std::size_t end = at;
    while (end < header.size() && !ws(header[end])) ++end;
    const std::string_view token = header.substr(at, end - at);
    at = end;
    if (token.size() < 3 || !token.starts_with("v1,")) continue;
    auto bytes = base64_decode(token.substr(3));
    if (!bytes || bytes->size() != 32) continue;
    if (same_bytes(*bytes, mac)) {
      found = true;
      break;
    }
  }
  return found;
}

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int sextet(char c) {
  // The position in the alphabet is the six-bit value: 'A' is 0, 'a' is 26, '/' is 63. A character
  // outside it, '=' included, gives -1.
  const auto p = kAlphabet.find(c);
  return p == std::string_view::npos ? -1 : static_cast<int>(p);
}
}  // namespace

std::optional<std::string> base64_decode(std::string_view t) {
  // Strict decoding: unpadded text, line breaks and spaces are refused. Empty input decodes to an
  // empty string rather than a failure, so callers that need content must test for it.
  if (t.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(t.size() / 4 * 3);
  for (std::size_t i = 0; i < t.size(); i += 4) {
    const bool last = i + 4 == t.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = t[i + j];
      // Padding is accepted only in the last two places of the last group; elsewhere '=' reaches
      // sextet and is refused.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a letter after padding
      v[j] = sextet(c);
      if (v[j] < 0) return std::nullopt;
    }
    if (pad == 1 && t[i + 2] == '=') return std::nullopt;
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Canonical: no stray bits under the padding.
    if (pad == 1 && (v[2] & 0x3) != 0) return std::nullopt;
    // With two pads only the top two bits of the second letter carry data. "TQ==" has Q = 16,
    // whose low four bits are zero, and decodes to "M"; "TR==" has R = 17 and is refused, so one
    // value has one spelling.
    if (pad == 2 && (v[1] & 0xF) != 0) return std::nullopt;
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The last group may hold one or two bytes; the absent ones stay zero bits and their letters
    // become '='. The byte "M" gives "TQ==", and 32 bytes give 44 characters with one pad.
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (n > 1) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (n > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(n > 2 ? kAlphabet[v & 63] : '=');
  }
  return out;
}

std::string new_secret() {
  std::array<std::uint8_t, 32> raw{};
  // An empty result signals that the random source failed. make_secret must test for it before
  // storing, so that no secret is built from the zeroed array.
  if (!random::random_bytes(raw)) return {};
  return std::string(kSecretPrefix) + base64_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// ---------------------------------------------------------------- payload

json::Value build_payload(const http::Headers& headers, const Query& query, std::string_view raw,
                          const std::optional<std::string>& delivery, bool via_remote, std::int64_t now_ms) {
  const std::string body = text::lossy_utf8(raw);
  std::string content_type;
  if (auto ct = header_text(headers, "content-type")) {
    content_type = cut_chars(*ct, 200);
    // Lowercased so that "application/JSON" is recognised by the search below. The copy under
    // "headers" keeps the sender's spelling.
    for (char& c : content_type)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  bool is_json = false;
  json::Value parsed;
  std::size_t lead = 0;
  while (lead < body.size() && ws(body[lead])) ++lead;
  // A body is tried as JSON if its type says so or if its first visible character opens an object
  // or array. If parsing fails it is passed on as text and the call is not refused.
  if (content_type.find("json") != std::string::npos ||
      (lead < body.size() && (body[lead] == '{' || body[lead] == '['))) {
    if (auto p = json::parse(body)) {
      is_json = true;
      parsed = std::move(*p);
    }
  }
  json::Object passed;
  // A fixed list, so the headers that carry proof (authorization, x-rez-webhook-secret,
  // webhook-signature) do not reach the automation. The query loop below leaves out "secret" for
  // the same reason.
  for (std::string_view h : {"content-type", "user-agent", "x-github-event", "x-gitlab-event", "x-event-key",
                             "x-request-id", "webhook-id", "webhook-timestamp"})
    if (auto v = header_text(headers, h)) passed.push_back(std::string(h), cut_chars(*v, 200));
  json::Object q;
  for (const auto& [k, v] : query) {
    if (q.size() >= 20) break;
    if (k == "secret") continue;
    q.set(cut_chars(k, 100), cut_chars(v, 200));
  }
  json::Object doc;
  doc.push_back("deliveryId", delivery ? json::Value(*delivery) : json::Value());
  doc.push_back("receivedAt", time::rfc3339_ms_from_unix_ms(now_ms));
  // The size as received; the body text can differ in length, since invalid UTF-8 has been
  // replaced by then.
  doc.push_back("bytes", static_cast<std::uint64_t>(raw.size()));
  doc.push_back("contentType", content_type);
  doc.push_back("json", is_json);
  doc.push_back("body", is_json ? std::move(parsed) : json::Value(body));
  doc.push_back("headers", std::move(passed));
  doc.push_back("query", std::move(q));
  doc.push_back("viaRemotePort", via_remote);
  json::Value out(std::move(doc));
  if (json::write(out).size() <= kPayloadLimit) return out;
  json::Object& o = *out.get_object();
  // Too large once written out. The body is emptied first to measure what the rest costs, then
  // refilled with as much text as fits. A body that parsed as JSON is also passed as cut text,
  // since part of a document would not parse, hence json becomes false.
  o.set("body", std::string());
  o.set("json", false);
  const std::size_t w = json::write(out).size();
  // The 64 spare bytes leave room for the bodyCut field added at the end. If the other fields
  // already use up the limit, the budget is 0 and the body stays empty.
  const std::size_t budget = kPayloadLimit >= w + 64 ? kPayloadLimit - (w + 64) : 0;
  std::size_t used = 0, at = 0;
  while (at < body.size()) {
    const text::Decoded d = text::decode_step(std::string_view(body).substr(at));
    const std::size_t len = std::max<std::size_t>(d.len, 1);
    std::size_t cost = len;
    if (d.cp == '"' || d.cp == '\\' || d.cp == 8 || d.cp == 9 || d.cp == 10 || d.cp == 12 || d.cp == 13)
      cost = 2;
    else if (d.cp < 32)
      cost = 6;
    if (used + cost > budget) break;
    used += cost;
    at += len;
  }
  o.set("body", body.substr(0, at));
  o.push_back("bodyCut", true);
  return out;
}

// ---------------------------------------------------------------- the call

Answer handle_call(Registry& registry, const automations::Store& store, std::string_view id, bool via_remote,
                   const http::Headers& headers, const Query& query, std::string_view body, std::int64_t now_ms) {
  if (!automations::is_valid_id(id)) return error(404, "not_found", "no such webhook");
  bool signed_mode = false, allow_remote = false;
  std::optional<std::string> not_running;
  // An armed webhook uses the settings held in the registry. Otherwise the saved document supplies
  // them, so the same access and proof checks still run before the caller hears that it is not
  // running.
  if (auto l = registry.listening(id)) {
    signed_mode = l->signed_mode;
    allow_remote = l->allow_remote;
  } else {
    auto e = automations::find_by_id(store, id);
    if (!e || !e->document || !is_webhook(*e->document)) return error(404, "not_found", "no such webhook");
    signed_mode = signed_of(*e->document);
    allow_remote = remote_of(*e->document);
    if (e->held)
      not_running = "this automation is held on this machine until its owner enables it here";
    else if (enabled_of(*e->document))
      not_running =
          "this automation is not listening yet: REZ starts the webhook of a new or switched-on automation within a "
          "few seconds, so try again in a moment (or the engine is not running)";
    else
      not_running = "this automation is switched off";
  }
  if (via_remote && !allow_remote) {
    // The answer is 403 whatever the count; the limit here only stops the log from filling. These
    // refusals go into the same list as failed proofs, so ten of them within a minute make the
    // next failed proof a 429.
    if (registry.count_refusals(id, now_ms) <= 9) {
      registry.record_refusal(id, now_ms);
      logs::warn("automations", "webhook " + std::string(id) +
                                    ": a call over the network was refused: this webhook takes calls from this "
                                    "machine only");
    }
    return error(403, "loopback_only", "this webhook takes calls from this machine only");
  }
  if (body.size() > kBodyLimit) return error(413, "too_large", "a webhook body is at most 64 KB");
  const std::optional<std::string> secret = registry.secrets().reveal ? registry.secrets().reveal(id) : std::nullopt;
  // A webhook without a secret refuses its callers instead of running open. The caller gets the
  // ordinary 401, while the log names the real cause.
  if (!secret) return refuse(registry, id, "it has no secret yet", now_ms);
  const auto why = signed_mode ? signed_proof(headers, body, now_ms / 1000, *secret)
                               : unsigned_proof(headers, query, *secret);
  if (why) return refuse(registry, id, *why, now_ms);
  // Reported only after the proof, so callers without the secret do not learn whether the
  // automation is held or switched off. It also comes before seen_delivery, so a call refused here
  // leaves its id unrecorded and can be sent again.
  if (not_running) return error(409, "not_running", *not_running);
  const std::optional<std::string> key = delivery_key(headers);
  if (key && registry.seen_delivery(id, *key, now_ms))
    return Answer{200, json::Value(json::Object{{"accepted", false}, {"duplicate", true}, {"deliveryId", *key}})};
  std::string slot_id;
  if (key) {
    slot_id = *key;
  } else {
    // With no delivery id there is nothing to recognise a repeat by, so the slot gets a name of
    // its own from the time and a random number in hex: time 255 and number 16 give "ff-10". At
    // most 25 characters are written, well within the buffer.
    std::uint32_t r = 0;
    (void)random::random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
    char buf[40];
    std::snprintf(buf, sizeof buf, "%llx-%x", static_cast<unsigned long long>(now_ms), r);
    slot_id = buf;
  }
  json::Value payload = build_payload(headers, query, body, key, via_remote, now_ms);
  // Asked again because the webhook may have been disarmed since the first lookup. The shared
  // handle is held locally, and queue_start runs outside the registry's lock.
  trigger_sources::EngineHandle sender = registry.hand_off(id, now_ms);
  if (!sender) return error(409, "not_running", "this automation is not listening");
  sender->queue_start(trigger_sources::SourceRequest{std::string(id), "webhook", "key:hook:" + slot_id,
                                                     std::move(payload), std::nullopt});
  // 202 tells the sender that the start was queued, not that the automation has run or succeeded.
  return Answer{202, json::Value(json::Object{
                         {"accepted", true}, {"duplicate", false}, {"deliveryId", key ? json::Value(*key) : json::Value()}})};
}

// ---------------------------------------------------------------- secret and description

namespace {

// Held by make_secret from the existence test to the store, so two first requests at once cannot
// both make a secret and leave one caller with a value that is already replaced.
std::mutex g_secret_mu;

// The webhook automation of that id, or the refusal.
Result<automations::AutomationEntry, Answer> load(const automations::Store& store, std::string_view id) {
  auto e = automations::find_by_id(store, id);
  if (!e) return std::unexpected(error(404, "not_found", "no such automation: " + std::string(id)));
  if (!e->document) return std::unexpected(error(409, "broken", "this automation's file is not valid"));
  if (!is_webhook(*e->document))
    return std::unexpected(error(409, "not_a_webhook", std::string(id) + " does not have a webhook trigger"));
  return std::move(*e);
}

}  // namespace

Answer make_secret(Registry& registry, const automations::Store& store, std::string_view id, bool rotate) {
  auto e = load(store, id);
  if (!e) return std::move(e.error());
  std::lock_guard lk(g_secret_mu);
  const SecretStore& s = registry.secrets();
  // Without rotate an existing secret is left alone and not shown, so repeating the request does
  // no harm to senders already set up.
  if (!rotate && s.exists(id))
    return Answer{200, json::Value(json::Object{
                           {"made", false},
                           {"secretSet", true},
                           {"secret", json::Value()},
                           {"note", "this webhook already has a secret; rotate it to get a new one (the old one stops "
                                    "working at once)"}})};
  const std::string secret = new_secret();
  if (secret.empty()) return error(500, "vault", "could not file the secret in the vault: the random source failed");
  if (auto st = s.store(id, secret); !st)
    return error(500, "vault", "could not file the secret in the vault: " + st.error().message);
  return Answer{200, json::Value(json::Object{
                         {"made", true},
                         {"secretSet", true},
                         {"rotated", rotate},
                         {"secret", secret},
                         {"entry", entry_name(id)},
                         {"note", "this is the only time the secret is shown; it is in the vault (Settings, Vault) if "
                                  "it has to be read again"}})};
}

Answer describe(Registry& registry, const automations::Store& store, std::string_view id) {
  auto e = load(store, id);
  if (!e) return std::move(e.error());
  const json::Value& doc = *e->document;
  // The settings come from the saved document, while the listening flag, count and last delivery
  // come from the registry. After an edit the two can differ until the webhook is armed again.
  const bool signed_mode = signed_of(doc);
  const std::optional<std::string> problem = registry.problem(id);
  const std::optional<Listening> l = registry.listening(id);
  json::Object headers;
  if (signed_mode) {
    headers = json::Object{{"id", "webhook-id"},
                           {"timestamp", "webhook-timestamp"},
                           {"signature", "webhook-signature"},
                           {"signs", "id.timestamp.body"},
                           {"algorithm", "HMAC-SHA256 with the secret " + std::string(kSecretPrefix) + "<base64>"},
                           {"toleranceSeconds", 300}};
  } else {
    headers = json::Object{{"secret", json::Array{json::Value("Authorization: Bearer <secret>"),
                                                  json::Value("X-REZ-Webhook-Secret: <secret>"),
                                                  json::Value("?secret=<secret>")}}};
  }
  json::Object out;
  out.push_back("id", std::string(id));
  out.push_back("path", "/api/automations/" + std::string(id) + "/hook");
  out.push_back("method", "POST");
  out.push_back("signature", signed_mode ? "hmac" : "none");
  out.push_back("allowRemote", remote_of(doc));
  out.push_back("secretSet", registry.secrets().exists(id));
  out.push_back("secretEntry", entry_name(id));
  out.push_back("listening", l.has_value());
  out.push_back("held", e->held);
  out.push_back("enabled", enabled_of(doc));
  out.push_back("headers", std::move(headers));
  // Literal copies of the limits enforced elsewhere: the refusals match kRefusalsAnswered, and the
  // bytes are the 64 KB named in handle_call's 413 answer.
  out.push_back("limits", json::Object{{"bodyBytes", 65536}, {"refusalsPerMinute", 10}});
  out.push_back("delivered", l ? l->delivered : 0);
  // Null when the webhook is not listening or has had no delivery since it was armed.
  out.push_back("lastDeliveryMs", l && l->last_delivery_ms ? json::Value(*l->last_delivery_ms) : json::Value());
  out.push_back("problem", problem ? json::Value(*problem) : json::Value());
  return Answer{200, json::Value(std::move(out))};
}

void forget_secret(std::string_view id, const std::optional<json::Value>& document) {
  // With no readable document the kind is unknown, and the secret is removed anyway so that none
  // is left behind. Only a document that shows another kind of trigger keeps it.
  if (document && !is_webhook(*document)) return;
  global().secrets().remove(id);
}

// ---------------------------------------------------------------- the trigger source

namespace {

// Adapts the global registry to the engine's trigger interface. start passes on arm's failure for
// a document that is not a webhook; stop disarms by id and leaves the secret in place, so
// switching off and on again does not need a new one.
class Source final : public trigger_sources::TriggerSource {
 public:
  std::string name() const override { return "webhook"; }
  Status start(const automations::AutomationEntry& a, const trigger_sources::EngineHandle& engine) override {
    return global().arm(a, engine);
  }
  void stop(const automations::AutomationEntry& a) override { global().disarm(a.id); }
  std::optional<trigger_sources::SourceHealth> health(const automations::AutomationEntry& a) override {
    trigger_sources::SourceHealth h;
    // A missing secret is the one problem reported here, and it makes the source unhealthy
    // although it is listening. Refused calls do not affect health.
    h.last_error = global().problem(a.id);
    h.ok = !h.last_error;
    if (auto l = global().listening(a.id)) h.last_event_ms = l->last_delivery_ms;
    return h;
  }
};

}  // namespace

void register_kind() { trigger_sources::register_source(std::make_shared<Source>()); }

}  // namespace rez::webhook
