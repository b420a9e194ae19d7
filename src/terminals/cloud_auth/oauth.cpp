/*
 * Builds the sign-in link and holds the secret half of its proof until the sign-in finishes.
 * authorize_link draws two separate random values, puts the SHA-256 of the first in the link, and
 * stores the first under the second, the state. take_pending later trades that state for the
 * verifier, once, so it must run in the same process. One mutex guards the table; the replaceable
 * random source is a separate atomic pointer.
 */
#include "terminals/cloud_auth/oauth.hpp"

#include <array>
#include <atomic>
#include <map>
#include <mutex>

#include "base/random/random.hpp"
#include "bridge/remote/tokens.hpp"
#include "store/digest/digest.hpp"

namespace rez::cloud_auth {

namespace {

struct Pending {
  std::string verifier;
  SignInClock::time_point started;
};

std::mutex g_pending_lock;
// Callers hold g_pending_lock for as long as they use the reference. The transparent std::less<>
// lets find take a string_view without building a string.
std::map<std::string, Pending, std::less<>>& pending() {
  static std::map<std::string, Pending, std::less<>> table;
  return table;
}

std::atomic<RandomSource> g_random{&os_random};

std::optional<std::string> proof_value() {
  // 32 bytes become 43 characters of unpadded Base64.
  std::array<std::uint8_t, 32> bytes{};
  if (!g_random.load(std::memory_order_acquire)(bytes)) return std::nullopt;
  return remote::base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Strictly greater: an entry exactly 600 s old is still good.
bool stale(const Pending& p, SignInClock::time_point now) { return now - p.started > kPendingLife; }

}  // namespace

bool os_random(std::span<std::uint8_t> out) { return random::random_bytes(out); }

// A null source puts os_random back.
void set_random_source(RandomSource source) { g_random.store(source ? source : &os_random, std::memory_order_release); }

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, or a byte such as 0xC3 could turn negative and index outside kHex; here it gives
    // "%C3".
    const auto b = static_cast<unsigned char>(ch);
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '_' || b == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

Result<AuthorizeLink> authorize_link(std::string_view authorize_url, std::string_view redirect_uri,
                                     const std::optional<std::string>& provider, SignInClock::time_point now) {
  auto verifier = proof_value();
  if (!verifier) return fail("oauth: the OS random source failed");
  // S256 hashes the 43-character text, not the 32 raw bytes.
  const auto digest = store::digest::sha256(*verifier);
  const std::string challenge =
      remote::base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  auto state = proof_value();
  if (!state) return fail("oauth: the OS random source failed");
  {
    std::lock_guard lock(g_pending_lock);
    auto& table = pending();
    std::erase_if(table, [&](const auto& e) { return stale(e.second, now); });
    table.insert_or_assign(*state, Pending{*verifier, now});
  }
  std::string url(authorize_url);
  url += authorize_url.find('?') != std::string_view::npos ? '&' : '?';
  url += "response_type=code&code_challenge=" + percent_encode(challenge) +
         "&code_challenge_method=S256&state=" + percent_encode(*state) + "&redirect_uri=" + percent_encode(redirect_uri);
  if (provider) {
    url += "&provider=" + percent_encode(*provider);
    if (*provider == "cloudflare") url += "&access=signin";
  }
  return AuthorizeLink{std::move(url), std::move(*state)};
}

void forget_pending(std::string_view state) {
  std::lock_guard lock(g_pending_lock);
  if (auto it = pending().find(state); it != pending().end()) pending().erase(it);
}

Result<std::string> take_pending(std::string_view state, SignInClock::time_point now) {
  std::lock_guard lock(g_pending_lock);
  auto& table = pending();
  auto it = table.find(state);
  if (it == table.end()) return fail("unknown or already-consumed sign-in state");
  Pending p = std::move(it->second);
  // Erased before the age check, so an expired entry goes too.
  table.erase(it);
  if (stale(p, now)) return fail("sign-in state expired");
  return std::move(p.verifier);
}

std::size_t pending_count() {
  std::lock_guard lock(g_pending_lock);
  return pending().size();
}

}  // namespace rez::cloud_auth
