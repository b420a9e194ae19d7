#pragma once
// The operating system's credential store as the keychain sees it. The
// service's own back end talks to the Secret Service; tests give their own.
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result/result.hpp"

namespace rez::keychain {

// An entry of the store: compared byte for byte.
struct EntryKey {
  std::string service;
  std::string account;
  auto operator<=>(const EntryKey&) const = default;
  bool operator==(const EntryKey&) const = default;
};

// How a platform call failed, before the keychain classifies it.
struct PlatformFailure {
  enum class Kind : std::uint8_t {
    NoKeyring,    // nothing to ask in this session
    Unreachable,  // the store exists but could not be reached (locked, would prompt)
    BadData,      // the stored data cannot be decoded
    Ambiguous,    // more than one entry matches
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;
};

// What a look at the store found: 1 it answered, 2 no answer, 3 reached
// but nothing more to tell. The identity names the daemon that answered.
struct LookResult {
  std::uint8_t verdict = 3;
  std::optional<std::string> identity;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // The identity of the store's daemon now, where the platform has one.
  virtual std::optional<std::string> identity() = 0;
  // None for a missing entry.
  virtual Result<std::optional<std::string>, PlatformFailure> read(const EntryKey& key) = 0;
  virtual Result<void, PlatformFailure> write(const EntryKey& key, const std::string& secret) = 0;
  // A missing entry is a success.
  virtual Result<void, PlatformFailure> remove(const EntryKey& key) = 0;
  virtual LookResult look() = 0;
};

// The Secret Service of the desktop session (libsecret over D-Bus).
std::shared_ptr<Platform> secret_service_platform();

// A store in this process's memory that always answers (tests and tools).
std::shared_ptr<Platform> memory_platform();

}  // namespace rez::keychain
