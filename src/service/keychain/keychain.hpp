#pragma once
// The one way the service keeps small secrets in the system's credential
// store. A platform call can hang (a daemon that does not answer, an unlock
// prompt nobody sees), so every call runs on a short-lived thread of its
// own, at most one call holds the store at a time, a caller waits at most
// the call deadline, stuck calls are looked at and parked, and recent
// answers and failures are remembered for a few seconds.
//
// Every operation blocks its calling thread for about the call deadline at
// most; asynchronous code hands them to the blocking pool.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "service/keychain/platform.hpp"

namespace rez::keychain {

using Duration = std::chrono::steady_clock::duration;

struct KeychainConfig {
  Duration value_ttl = std::chrono::seconds(60);
  Duration missing_ttl = std::chrono::seconds(3);
  Duration answer_ttl = std::chrono::seconds(5);
  Duration call_deadline = std::chrono::seconds(4);
  Duration park_interval = std::chrono::seconds(1800);
};

// The most calls ever parked (left running out of the slot).
inline constexpr std::uint64_t kParkLimit = 4;

enum class ErrorKind : std::uint8_t { Locked, NotAnswering, NoKeyring, Malformed, Failed };

struct KeychainError {
  ErrorKind kind = ErrorKind::Failed;
  std::string text;  // Malformed and Failed: the platform's own message
  bool operator==(const KeychainError&) const = default;
};

// The failure's sentence for the person.
std::string error_text(const KeychainError& e);

// How a platform failure maps onto the keychain's failures.
KeychainError classify_error(const PlatformFailure& f);

// The checks made before a write reaches the store; the failure's text.
std::optional<std::string> check_write_limits(const EntryKey& key, std::string_view secret);

class Keychain {
 public:
  Keychain(std::shared_ptr<Platform> platform, KeychainConfig config = {});
  ~Keychain();
  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

  Result<std::optional<std::string>, KeychainError> get(std::string_view service, std::string_view account);
  Result<std::optional<std::string>, KeychainError> get_fresh(std::string_view service, std::string_view account);
  Result<void, KeychainError> set(std::string_view service, std::string_view account, std::string_view secret);
  Result<void, KeychainError> remove(std::string_view service, std::string_view account);
  bool is_answering();
  bool is_answering_now();

  // Test views of the shared state.
  std::uint64_t parked_count() const;
  bool slot_busy() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

// The process-wide keychain, made on first use: over the Secret Service, or
// over memory_platform() when REZ_KEYCHAIN is "memory".
Keychain& global();
// Chooses the process-wide keychain's platform; false when the keychain
// already exists (it is chosen once, before first use).
bool use_platform(std::shared_ptr<Platform> platform);

Result<std::optional<std::string>, KeychainError> get(std::string_view service, std::string_view account);
Result<std::optional<std::string>, KeychainError> get_fresh(std::string_view service, std::string_view account);
Result<void, KeychainError> set(std::string_view service, std::string_view account, std::string_view secret);
// Named remove in C++ (delete is a keyword); a missing entry succeeds.
Result<void, KeychainError> remove(std::string_view service, std::string_view account);
bool is_answering();
bool is_answering_now();

}  // namespace rez::keychain
