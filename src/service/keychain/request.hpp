#pragma once
// One call to the keychain as a value: the tools that hand keychain work on
// (the rezdev command, a queue of calls) build one and run it here.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "service/keychain/keychain.hpp"

namespace rez::keychain {

struct GetRequest {
  EntryKey key;
  bool fresh = false;  // past the remembered answers
};
struct SetRequest {
  EntryKey key;
  std::string secret;
};
struct RemoveRequest {
  EntryKey key;
};
// Whether the store answers now; it names no secret.
struct ProbeRequest {};

using Request = std::variant<GetRequest, SetRequest, RemoveRequest, ProbeRequest>;

// The service and account of the secret a request is about; none for a
// request that names no secret.
std::optional<std::pair<std::string, std::string>> request_key(const Request& r);

// What a request answered: a get's value (none when missing), a probe's
// "yes" or "no"; none for a set or a remove.
Result<std::optional<std::string>, KeychainError> run(Keychain& keychain, const Request& r);
// The same through the process-wide keychain.
Result<std::optional<std::string>, KeychainError> run(const Request& r);

}  // namespace rez::keychain
