// A saved connection's secrets in the vault: service "ssh", the entry named
// "{id}-password" or "{id}-passphrase", tagged "ssh" and the id, global and
// never synced. The vault first, the record's flag second, so a flag is
// never set for a value the vault did not take.
#include "secrets/vault/local_file.hpp"
#include "service/logs/logs.hpp"
#include "ssh/manager/manager.hpp"

namespace rez::ssh_manager {

namespace {

// Both writing and lookup pass this service name, so changing it would leave entries saved earlier
// where find_entry no longer looks.
constexpr const char* kService = "ssh";

// For id "c1" and Password this gives "c1-password". Every function below builds the name here, so
// a secret is found again only while this form stays the same.
std::string entry_name(const std::string& owner, ssh_store::SecretKind kind) { return owner + "-" + kind_text(kind); }

}  // namespace

// The text is part of the entry's name as well as of error messages, so rewording it changes which
// entry is looked up.
std::string kind_text(ssh_store::SecretKind kind) {
  return kind == ssh_store::SecretKind::Password ? "password" : "passphrase";
}

namespace secrets {

Status put(const std::string& owner, ssh_store::SecretKind kind, const std::string& value) {
  const std::string name = entry_name(owner, kind);
  const std::vector<std::string> tags{kService, owner};
  // On the local file the entry is "never" whether new or replaced; an
  // OpenBao keeps what it is given.
  auto stored = vault::backend_is_local()
                    ? vault::create_or_replace(kService, name, value, std::nullopt, tags, "never", std::string("never"))
                    : vault::store_entry(kService, name, value, std::nullopt, tags);
  // The prefix tells a vault refusal apart, since set_secret passes this message on as it stands.
  if (!stored) return std::unexpected(Error{"the vault would not keep it: " + stored.error().message});
  return {};
}

// A missing entry is a success holding nullopt; an error means that the entry was found but its
// value could not be revealed.
Result<std::optional<std::string>> get(const std::string& owner, ssh_store::SecretKind kind) {
  auto e = vault::find_entry(std::nullopt, kService, entry_name(owner, kind));
  if (!e) return std::optional<std::string>{};
  auto v = vault::reveal_value(*e);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

// Removing what is not there succeeds, so a call can be repeated, and Manager::remove can try both
// kinds without looking first.
Status remove(const std::string& owner, ssh_store::SecretKind kind) {
  auto e = vault::find_entry(std::nullopt, kService, entry_name(owner, kind));
  if (!e) return {};
  // The truth is reversed here: a value from remove_entry is the failure's text.
  if (auto failed = vault::remove_entry(*e)) return std::unexpected(Error{*failed});
  return {};
}

// Only the entry is looked up. Its value is not revealed, and the record's flag is not consulted.
bool has(const std::string& owner, ssh_store::SecretKind kind) {
  return vault::find_entry(std::nullopt, kService, entry_name(owner, kind)).has_value();
}

}  // namespace secrets

Result<ssh_store::Connection, ManagerError> Manager::set_secret(const std::string& id, ssh_store::SecretKind kind,
                                                                const std::string& value) {
  // Checked before the id, so an empty value gets 400 even for a connection that does not exist.
  if (value.empty()) return std::unexpected(ManagerError{400, "bad_request", "an empty " + kind_text(kind) + " is not kept", {}});
  if (auto c = found(id); !c) return std::unexpected(c.error());
  if (auto put = secrets::put(id, kind, value); !put)
    return std::unexpected(ManagerError{502, "vault", put.error().message, {}});
  auto flagged = store_->set_secret_flag(id, kind, true);
  if (!flagged) return std::unexpected(from_store(flagged.error()));
  return *flagged;
}

// If the vault refuses, the flag stays set and the record does not deny a secret that is still
// held. An entry already gone counts as removed, so a leftover flag can still be cleared this way.
Result<ssh_store::Connection, ManagerError> Manager::remove_secret(const std::string& id, ssh_store::SecretKind kind) {
  if (auto c = found(id); !c) return std::unexpected(c.error());
  if (auto gone = secrets::remove(id, kind); !gone)
    return std::unexpected(ManagerError{502, "vault", gone.error().message, {}});
  auto flagged = store_->set_secret_flag(id, kind, false);
  if (!flagged) return std::unexpected(from_store(flagged.error()));
  return *flagged;
}

Result<ssh_store::Connection, ManagerError> Manager::remove(const std::string& id) {
  // The record goes first: if the store refuses, the secrets are left untouched.
  auto gone = store_->remove(id);
  if (!gone) return std::unexpected(from_store(gone.error()));
  // Both entries are tried whatever the flags say; a failure only warns.
  for (auto kind : {ssh_store::SecretKind::Password, ssh_store::SecretKind::Passphrase})
    if (auto r = secrets::remove(id, kind); !r)
      logs::warn("ssh", "could not remove the vault entry of " + id + ": " + r.error().message);
  return *gone;
}

Result<Typed, ManagerError> Manager::with_saved(const ssh_store::Connection& c, Typed typed) const {
  auto fill = [&](std::optional<std::string>& slot, bool held, ssh_store::SecretKind kind) -> Status {
    // What was typed wins over what is saved, and an empty typed string counts as typed. Without
    // the flag the vault is not asked at all.
    if (slot || !held) return {};
    auto v = secrets::get(c.id, kind);
    if (!v) return std::unexpected(v.error());
    // A flag whose entry has gone leaves the slot empty without an error.
    slot = std::move(*v);
    return {};
  };
  if (auto ok = fill(typed.password, c.secrets.password, ssh_store::SecretKind::Password); !ok)
    return std::unexpected(ManagerError{502, "vault", ok.error().message, {}});
  if (auto ok = fill(typed.passphrase, c.secrets.passphrase, ssh_store::SecretKind::Passphrase); !ok)
    return std::unexpected(ManagerError{502, "vault", ok.error().message, {}});
  return typed;
}

}  // namespace rez::ssh_manager
