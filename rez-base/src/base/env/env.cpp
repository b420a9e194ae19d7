/*
 * Resolves a variable through up to three layers in a fixed order: a replaced lookup, which
 * answers alone when installed, then the inherited values, then the process environment. raw()
 * walks these layers, and the typed readers hand its text to a parser ending in _word, which also
 * works on text from elsewhere. Each layer has its own lock, and raw() lets go of one before it
 * takes the next. Values are returned as copies, so no caller depends on a lock after the call.
 */
#include "base/env/env.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/text/text.hpp"

extern char** environ;

namespace rez::env {

namespace {

// Held shared while a replaced lookup runs and exclusive while it is swapped, so ~ScopedLookup
// waits for lookups in progress. A lookup must therefore not create or destroy a ScopedLookup
// itself.
std::shared_mutex& lookup_mu() {
  static std::shared_mutex mu;
  return mu;
}

// Held shared around getenv, exclusive around setenv and unsetenv.
std::shared_mutex& process_env_mu() {
  static auto* mu = new std::shared_mutex;  // threads may still read while the process ends
  return *mu;
}

// Guarded by lookup_mu(). An empty function means nothing is replaced.
Lookup& replaced_lookup() {
  static Lookup lookup;
  return lookup;
}

struct Inherited {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> values;
};

Inherited& inherited_values() {
  static auto* v = new Inherited;  // children may still start while the process ends
  return *v;
}

}  // namespace

void set_inherited(std::string name, std::string value) {
  auto& in = inherited_values();
  std::lock_guard lk(in.mu);
  // Overwriting in place keeps one entry per name, so raw() can stop at its first match and still
  // get the latest value.
  for (auto& [n, v] : in.values)
    if (n == name) {
      v = std::move(value);
      return;
    }
  in.values.emplace_back(std::move(name), std::move(value));
}

std::vector<std::pair<std::string, std::string>> inherited_overrides() {
  auto& in = inherited_values();
  std::lock_guard lk(in.mu);
  return in.values;
}

std::optional<std::string> raw(const char* name) {
  {
    std::shared_lock lk(lookup_mu());
    // The replacement's answer is final: a name it does not know comes back as unset and does not
    // fall through to the layers below.
    if (const auto& replaced = replaced_lookup()) return replaced(name);
  }
  {
    auto& in = inherited_values();
    std::lock_guard lk(in.mu);
    for (const auto& [n, v] : in.values)
      if (n == name) return v;
  }
  std::shared_lock lk(process_env_mu());
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // getenv returns a pointer into the environment, which a later setenv may change, so the copy is
  // made while the lock is still held.
  return std::string(v);
}

void set_process(const std::string& name, const std::string& value) {
  std::unique_lock lk(process_env_mu());
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_process(const std::string& name) {
  std::unique_lock lk(process_env_mu());
  ::unsetenv(name.c_str());
}

std::vector<std::string> process_entries() {
  std::vector<std::string> out;
  std::shared_lock lk(process_env_mu());
  // environ itself can be null, for example after clearenv, hence the test of e before *e.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> text(const char* name) {
  auto v = raw(name);
  if (v && !rez::text::valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> given(const char* name) {
  auto v = raw(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::optional<bool> flag_word(std::string_view value) {
  const std::string t = rez::text::ascii_lower(rez::text::trim(value));
  if (t == "0" || t == "no" || t == "off" || t == "false") return false;
  if (t == "1" || t == "yes" || t == "on" || t == "true") return true;
  return std::nullopt;
}

bool is_truthy(const std::optional<std::string>& value) {
  return value && (*value == "1" || *value == "yes" || *value == "true");
}

std::optional<bool> flag(const char* name) {
  auto v = raw(name);
  if (!v) return std::nullopt;
  return flag_word(*v);
}

std::optional<std::uint16_t> port_word(std::string_view t) {
  // Only one sign is dropped: "++1" leaves "+1", which fails the digit test, and a lone "+" leaves
  // nothing.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps v at 655359 or less, so text of any length cannot overflow
    // it. "99999999999" is refused at its fifth digit, while leading zeros cost nothing: "0007421"
    // is 7421.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

std::optional<std::uint16_t> port(const char* name) {
  auto v = raw(name);
  if (!v) return std::nullopt;
  return port_word(*v);
}

// An unset variable and one that is no port both give the default; "0" is a port by this rule and
// is returned as 0.
std::uint16_t api_port() { return port("REZ_API_PORT").value_or(kDefaultApiPort); }

std::optional<std::chrono::milliseconds> millis_word(std::string_view value) {
  std::string_view s = rez::text::trim(value);
  // from_chars takes no leading '+', so it is removed here; a '-' stays and makes the unsigned
  // parse fail.
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint64_t ms = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
  // The end test refuses trailing text such as "12x" or "1.5", and ec reports digits that do not
  // fit 64 bits.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // The limit is 9223372036854 ms, about 292 years, the most that still fits a signed 64-bit count
  // of nanoseconds. Larger values are lowered to it, not refused.
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms > kMaxMs ? kMaxMs : ms));
}

std::optional<std::chrono::milliseconds> millis(const char* name) {
  auto v = raw(name);
  if (!v) return std::nullopt;
  return millis_word(*v);
}

std::optional<std::uint64_t> number_word(std::string_view value) {
  std::string_view s = rez::text::trim(value);
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> number(const char* name) {
  auto v = raw(name);
  if (!v) return std::nullopt;
  return number_word(*v);
}

std::optional<std::uint64_t> count_word(std::string_view value) {
  auto n = number_word(value);
  // Zero is treated like bad text, so a caller's value_or default covers both.
  if (!n || *n == 0) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> count(const char* name) {
  auto v = raw(name);
  if (!v) return std::nullopt;
  return count_word(*v);
}

ScopedLookup::ScopedLookup(Lookup lookup) {
  std::unique_lock lk(lookup_mu());
  replaced_lookup() = std::move(lookup);
}

ScopedLookup::~ScopedLookup() {
  std::unique_lock lk(lookup_mu());
  // This empties the slot and does not bring back an earlier lookup, so scopes must not be nested.
  replaced_lookup() = nullptr;
}

}  // namespace rez::env
