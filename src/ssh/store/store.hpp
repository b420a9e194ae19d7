#pragma once
// The connections store: the list of saved connections behind one lock,
// every change checked, then written whole to connections.json while the
// lock is held. A person's change that cannot be written leaves the list and
// the file as they were.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "ssh/store/record.hpp"

namespace rez::ssh_store {

struct StoreError {
  enum class Kind { NotFound, Invalid, NameTaken, Internal };
  Kind kind = Kind::Invalid;
  std::string message;
  bool operator==(const StoreError&) const = default;
};

enum class SecretKind { Password, Passphrase };

class Store {
 public:
  // Reads the file once; a file that does not read keeps the store shut.
  static Result<std::unique_ptr<Store>> open(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  std::vector<Connection> list() const;
  std::optional<Connection> find(const std::string& id) const;

  // A new connection from the person's draft: a fresh id, version 1, the
  // times now; checked, its name unique ignoring ASCII case.
  Result<Connection, StoreError> create(Connection draft);
  // The 14 members the person may change, taken from a JSON object.
  Result<Connection, StoreError> patch(const std::string& id, const json::Object& changes);
  Result<Connection, StoreError> remove(const std::string& id);
  // A copy under the name given, else "{name} copy", "{name} copy 2", ...;
  // without secrets, health or pending key.
  Result<Connection, StoreError> duplicate(const std::string& id, std::optional<std::string> name);
  // A connection's forwards: one appended; `auto` of the first with the id
  // set ("no forward {fid}" when none has it); every one with the id removed.
  Result<Connection, StoreError> add_forward(const std::string& id, ForwardSpec f);
  Result<Connection, StoreError> set_forward_auto(const std::string& id, const std::string& fid, bool on);
  Result<Connection, StoreError> remove_forward(const std::string& id, const std::string& fid);
  Result<Connection, StoreError> set_secret_flag(const std::string& id, SecretKind kind, bool held);

  // The system's records: no check, no version; a failed write is logged and
  // the change stays in memory.
  Result<Connection, StoreError> record_health(const std::string& id, Health health);
  Result<Connection, StoreError> record_pending_key(const std::string& id, std::optional<PendingKey> key);

  // Runs f under the store's lock (the own known_hosts file is written so).
  void locked(const std::function<void()>& f) const;

  explicit Store(std::filesystem::path path, std::vector<Connection> list);

 private:
  Result<Connection, StoreError> person_change(const std::string& id, const std::function<Status(Connection&)>& change);
  Result<Connection, StoreError> system_change(const std::string& id, const std::function<void(Connection&)>& change);
  std::optional<StoreError> admit(Connection& c, const std::string& except_id) const;

  std::filesystem::path path_;
  mutable std::recursive_mutex mutex_;
  std::vector<Connection> list_;
};

}  // namespace rez::ssh_store
