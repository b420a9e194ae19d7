#pragma once
// The vault's back ends as the selection makes them (vault.cpp), and the
// sentences they share. Internal to the vault.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "secrets/vault/vault.hpp"

namespace rez::vault {

inline constexpr std::string_view kSeedKeyRefusal =
    "the age seed key cannot be revealed here: it is handed over once, from Settings > Test accounts (Export once)";

// vault.json, in the configuration folder (local_file.cpp).
std::shared_ptr<const VaultBackend> local_backend();
// The OpenBao server of the contract file (backends.cpp).
std::shared_ptr<const VaultBackend> openbao_backend(std::shared_ptr<const openbao::OpenBaoClient> client);
// A configured OpenBao that cannot be used: every entry operation fails
// with the reason (backends.cpp).
std::shared_ptr<const VaultBackend> unavailable_backend(std::string reason);

// "cannot share vault entry '<name>' (<service>) — …": an entry observed
// from another local service (state never) stays on this machine.
std::string never_shared_sentence(std::string_view name, std::string_view service);
// None on the local file; else the refusal of `action`, which only the
// local file does.
std::optional<std::string> require_local(const VaultBackend& b, std::string_view action);

}  // namespace rez::vault
