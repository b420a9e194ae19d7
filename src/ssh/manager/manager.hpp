#pragma once
// The SSH connection manager, one per process: the connections store, the
// person's ssh_config and known_hosts (only read), the system's own
// known_hosts, and the connection check. A connection is found by its id.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.hpp"
#include "ssh/store/store.hpp"
#include "sshlib/session/session.hpp"
#include "sshlib/ssh_config/ssh_config.hpp"

namespace rez::ssh_manager {

struct Paths {
  std::filesystem::path folder;           // the component folder "ssh"
  std::filesystem::path ssh_config;       // REZ_SSH_CONFIG, else ~/.ssh/config
  std::filesystem::path user_known_hosts; // REZ_SSH_USER_KNOWN_HOSTS, else ~/.ssh/known_hosts
};

// The three paths of this process's environment.
Paths default_paths();

// A failure with the status and code an answer carries.
struct ManagerError {
  int status = 500;
  std::string code = "internal";
  std::string message;
  std::optional<std::string> needed;  // needs_secret: "password" or "passphrase"
  std::optional<ssh::SshError> cause;  // a failed session's own error, for the answer's details
};
ManagerError from_store(const ssh_store::StoreError& e);
ManagerError from_ssh(const ssh::SshError& e);

// Secrets typed for one attempt.
struct Typed {
  std::optional<std::string> password;
  std::optional<std::string> passphrase;
};

class Manager {
 public:
  static Result<std::shared_ptr<Manager>> open(Paths paths);

  const Paths& paths() const { return paths_; }
  ssh_store::Store& store() { return *store_; }
  ssh::KnownHostsFiles known_hosts() const;
  ssh::ClientOptions options() const;

  // The route of a connection: its jump hosts in order (a saved one with
  // its own jump hosts, at most four levels deep, no loops), then the
  // target, the ssh_config filling what the records leave empty and the
  // user defaulting to USER, USERNAME, then "root".
  // A secret not typed is the vault's when the connection's flag says it
  // holds one (saved_secrets false: the hops' addresses only).
  Result<std::vector<ssh::Hop>, ManagerError> route(const ssh_store::Connection& c, const Typed& typed,
                                                    bool saved_secrets = true) const;
  // The typed secrets, with the vault's for those not typed (502 vault).
  Result<Typed, ManagerError> with_saved(const ssh_store::Connection& c, Typed typed) const;

  // Keeps a secret in the vault and sets the record's flag: an empty value
  // is refused, a vault failure is 502 vault and leaves the flag.
  Result<ssh_store::Connection, ManagerError> set_secret(const std::string& id, ssh_store::SecretKind kind,
                                                         const std::string& value);
  // Removes it (none held is no error) and clears the flag.
  Result<ssh_store::Connection, ManagerError> remove_secret(const std::string& id, ssh_store::SecretKind kind);
  // The record out of connections.json, then both vault entries (a failure
  // there is a warning only).
  Result<ssh_store::Connection, ManagerError> remove(const std::string& id);

  // How far a check of the connection gets: TCP, host key, sign-in, probe.
  // Recorded on the connection; the session is closed again.
  Result<ssh_store::Health, ManagerError> check(const std::string& id, bool full, const Typed& typed);

  // Trusts the pending key whose fingerprint the person typed.
  Result<ssh_store::Connection, ManagerError> trust(const std::string& id, const std::string& fingerprint);

  struct Forgotten {
    std::size_t removed = 0;
    std::string host;
    std::uint16_t port = 0;
  };
  // Drops the own known_hosts lines of the key the last check left waiting,
  // else of the connection's target (the last hop of its route).
  Result<Forgotten, ManagerError> forget_key(const std::string& id);

  // The Host rows of the person's ssh_config, read afresh (none when the
  // file is missing or unreadable).
  std::vector<ssh::SshConfigHost> import_candidates() const;
  // Saves the Host rows the filter names (all without one) that no saved
  // connection has as its alias yet; a refused row is logged and left out,
  // a failed write of the file ends the import with 500.
  Result<std::vector<ssh_store::Connection>, ManagerError> import_ssh_config(
      const std::optional<std::vector<std::string>>& filter);

  // Parks a key a session met as the connection's pending key.
  void park_key(const std::string& id, const ssh::HostKeySeen& seen, bool changed);
  Result<ssh_store::Connection, ManagerError> found(const std::string& id) const;

  Manager(Paths paths, std::unique_ptr<ssh_store::Store> store);

 private:
  Result<void, ManagerError> resolve_hops(const ssh_store::Connection& c, const Typed& given, bool saved_secrets,
                                          const std::string& config, int depth, std::vector<std::string>& path,
                                          std::vector<ssh::Hop>& hops) const;

  Paths paths_;
  std::unique_ptr<ssh_store::Store> store_;
};

// A new forward (a fresh id) from a request body; 400 bad_request with the
// first sentence that refuses it.
Result<ssh_store::ForwardSpec, ManagerError> forward_from_body(const json::Object& body);

// "password" or "passphrase".
std::string kind_text(ssh_store::SecretKind kind);

// The vault's entries of connections' secrets, asked anew each call.
namespace secrets {
Status put(const std::string& owner, ssh_store::SecretKind kind, const std::string& value);
Result<std::optional<std::string>> get(const std::string& owner, ssh_store::SecretKind kind);
Status remove(const std::string& owner, ssh_store::SecretKind kind);
bool has(const std::string& owner, ssh_store::SecretKind kind);
}  // namespace secrets

// The process's manager, opened on first use; a failure is not kept.
Result<std::shared_ptr<Manager>> shared();

}  // namespace rez::ssh_manager
