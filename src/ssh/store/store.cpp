/*
 * Keeps the list of connections in memory and writes all of it after each change, under one lock.
 * Changes by the person run on a copy that is checked, numbered and saved, and the old value comes
 * back if the save fails. Health and pending keys go through a second path that edits in place and
 * keeps the change even when the write fails. Callers get copies, so nothing they hold points into
 * the list. Some methods call others with the lock held, so the mutex must stay recursive.
 */
#include "ssh/store/store.hpp"

#include "base/clock/clock.hpp"
#include "base/json/record_fwd.hpp"
#include "base/text/text.hpp"
#include "service/logs/logs.hpp"
#include "ssh/store/checks.hpp"
#include "ssh/store/file.hpp"

namespace rez::ssh_store {

namespace fs = std::filesystem;

namespace {

StoreError not_found(const std::string& id) { return {StoreError::Kind::NotFound, "no connection " + id}; }

std::uint64_t now_ms() { return static_cast<std::uint64_t>(clock::now_unix_ms()); }

// " Web " and "web" are the same name: outer blanks and ASCII case do not count.
bool same_name(std::string_view a, std::string_view b) { return text::ascii_iequals(text::trim(a), text::trim(b)); }

}  // namespace

// Takes the list as given and reads no file; open is where the loading is done.
Store::Store(fs::path path, std::vector<Connection> list) : path_(std::move(path)), list_(std::move(list)) {}

// A missing file gives an empty store. A file that fails to load gives its error and no store, so
// no later save can overwrite it.
Result<std::unique_ptr<Store>> Store::open(fs::path path) {
  auto file = load(path);
  if (!file) return std::unexpected(file.error());
  return std::make_unique<Store>(std::move(path), std::move(file->connections));
}

std::vector<Connection> Store::list() const {
  std::lock_guard lock(mutex_);
  return list_;
}

std::optional<Connection> Store::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& c : list_)
    if (c.id == id) return c;
  return std::nullopt;
}

// Calls to the store's own methods from f on the same thread are fine, as the mutex is recursive.
// Other threads wait until f returns.
void Store::locked(const std::function<void()>& f) const {
  std::lock_guard lock(mutex_);
  f();
}

// Trims the name in place before the check, so the trimmed form is what gets stored. Needs the
// lock held, since it walks the list. except_id leaves the connection itself out of the
// comparison, so it can keep its own name.
std::optional<StoreError> Store::admit(Connection& c, const std::string& except_id) const {
  c.name = std::string(text::trim(c.name));
  if (auto ok = check(c); !ok) return StoreError{StoreError::Kind::Invalid, ok.error().message};
  for (const auto& other : list_)
    if (other.id != except_id && same_name(other.name, c.name))
      return StoreError{StoreError::Kind::NameTaken, "there is a connection called " + c.name + " already"};
  return std::nullopt;
}

// Whatever the draft says about id, secrets, health, pending key, times and version is replaced;
// duplicate counts on this to drop them from its copy.
Result<Connection, StoreError> Store::create(Connection draft) {
  std::lock_guard lock(mutex_);
  draft.id = new_connection_id();
  draft.secrets = {};
  draft.health.reset();
  draft.pending_key.reset();
  draft.created_at = draft.updated_at = now_ms();
  draft.version = 1;
  if (auto refused = admit(draft, draft.id)) return std::unexpected(*refused);
  list_.push_back(draft);
  // The save writes list_ itself, so the draft has to be in it first and is taken out again on
  // failure.
  if (auto w = save(path_, list_); !w) {
    list_.pop_back();
    return std::unexpected(StoreError{StoreError::Kind::Internal, w.error().message});
  }
  return draft;
}

// The change works on a copy, so a refusal by it or by admit leaves the list as it was. Version
// and time are set after both, so a refused change does not count.
Result<Connection, StoreError> Store::person_change(const std::string& id,
                                                     const std::function<Status(Connection&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(list_.begin(), list_.end(), [&](const Connection& c) { return c.id == id; });
  if (it == list_.end()) return std::unexpected(not_found(id));
  Connection copy = *it;
  if (auto changed = change(copy); !changed)
    return std::unexpected(StoreError{StoreError::Kind::Invalid, changed.error().message});
  if (auto refused = admit(copy, id)) return std::unexpected(*refused);
  copy.version += 1;
  copy.updated_at = now_ms();
  // Held until the save has succeeded, to go back into the same place if it fails.
  Connection old = std::move(*it);
  *it = copy;
  if (auto w = save(path_, list_); !w) {
    *it = std::move(old);
    return std::unexpected(StoreError{StoreError::Kind::Internal, w.error().message});
  }
  return copy;
}

// Turns the connection into JSON, swaps in the given values and reads it back, so a patch meets
// the same type rules as the file.
Result<Connection, StoreError> Store::patch(const std::string& id, const json::Object& changes) {
  static const char* const kPersons[] = {"name", "host",  "port",     "user",     "alias",   "jumps",      "auth",
                                         "keyPath", "tags", "projects", "notes", "agentAccess", "monitor", "monitorSecs"};
  return person_change(id, [&](Connection& c) -> Status {
    json::Value v = json::to_value(c);
    json::Object merged;
    // Walks the connection's own keys, not those of the patch, so an unknown key or one outside
    // the list, such as id or version, has no effect. A key given as null does replace the value:
    // "port": null clears the port, while leaving port out keeps it.
    for (const auto& [key, value] : v.as_object()) {
      const json::Value* given = nullptr;
      for (const char* k : kPersons)
        if (key == k) given = changes.find(key);
      merged.push_back(key, given ? *given : value);
    }
    auto back = json::from_value<Connection>(json::Value(std::move(merged)));
    if (!back) return fail("the connection: " + back.error().detail());
    c = std::move(*back);
    return {};
  });
}

Result<Connection, StoreError> Store::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(list_.begin(), list_.end(), [&](const Connection& c) { return c.id == id; });
  if (it == list_.end()) return std::unexpected(not_found(id));
  Connection gone = *it;
  // The index is taken before the erase, which makes the iterator invalid. It lets a failed save
  // put the connection back in its old position.
  const auto at = it - list_.begin();
  list_.erase(it);
  if (auto w = save(path_, list_); !w) {
    list_.insert(list_.begin() + at, gone);
    return std::unexpected(StoreError{StoreError::Kind::Internal, w.error().message});
  }
  return gone;
}

// The lock is held across the search for a free name and the create, so no other thread can take
// the name in between. find and create lock again on the same thread.
Result<Connection, StoreError> Store::duplicate(const std::string& id, std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  auto source = find(id);
  if (!source) return std::unexpected(not_found(id));
  Connection copy = *source;
  if (!name) {
    const std::string base = std::string(text::trim(source->name)) + " copy";
    name = base;
    // With "Web", "Web copy" and "web COPY 2" in the list, a copy of "Web" becomes "Web copy 3".
    // The loop ends because the list is finite and each round tries a new number.
    for (int n = 2;; ++n) {
      bool taken = false;
      for (const auto& c : list_)
        if (same_name(c.name, *name)) taken = true;
      if (!taken) break;
      name = base + " " + std::to_string(n);
    }
  }
  copy.name = *name;
  copy.forwards = source->forwards;
  for (auto& f : copy.forwards) f.id = new_forward_id();  // the copy's forwards are its own
  return create(std::move(copy));
}

// Goes through person_change, so the whole connection is checked again with the new forward in it.
Result<Connection, StoreError> Store::add_forward(const std::string& id, ForwardSpec f) {
  return person_change(id, [&](Connection& c) -> Status {
    c.forwards.push_back(f);
    return {};
  });
}

Result<Connection, StoreError> Store::set_forward_auto(const std::string& id, const std::string& fid, bool on) {
  return person_change(id, [&](Connection& c) -> Status {
    auto it = std::find_if(c.forwards.begin(), c.forwards.end(), [&](const ForwardSpec& f) { return f.id == fid; });
    // The error stops person_change before the save, so the version stays the same.
    if (it == c.forwards.end()) return std::unexpected(Error{"no forward " + fid});
    it->auto_start = on;
    return {};
  });
}

Result<Connection, StoreError> Store::remove_forward(const std::string& id, const std::string& fid) {
  return person_change(id, [&](Connection& c) -> Status {
    std::erase_if(c.forwards, [&](const ForwardSpec& f) { return f.id == fid; });
    return {};
  });
}

// Records only whether a secret is held; the secret itself does not pass through here. It counts
// as a person's change and raises the version.
Result<Connection, StoreError> Store::set_secret_flag(const std::string& id, SecretKind kind, bool held) {
  return person_change(id, [&](Connection& c) -> Status {
    (kind == SecretKind::Password ? c.secrets.password : c.secrets.passphrase) = held;
    return {};
  });
}

// Edits the entry in place and returns it even when the save fails; the next save that succeeds
// writes it too, since the whole list is written each time.
Result<Connection, StoreError> Store::system_change(const std::string& id,
                                                     const std::function<void(Connection&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(list_.begin(), list_.end(), [&](const Connection& c) { return c.id == id; });
  if (it == list_.end()) return std::unexpected(not_found(id));
  change(*it);
  if (auto w = save(path_, list_); !w) logs::warn("ssh", "could not save the connections: " + w.error().message);
  return *it;
}

Result<Connection, StoreError> Store::record_health(const std::string& id, Health health) {
  return system_change(id, [&](Connection& c) {
    // A failed check keeps the earlier last_seen: after a good one with 100, a failure still shows
    // 100. With no earlier health it is unset.
    if (!health.ok) health.last_seen = c.health ? c.health->last_seen : std::nullopt;
    // A check without a probe keeps the last one known. Both lines must run before c.health is
    // replaced below.
    if (!health.probe) health.probe = c.health ? c.health->probe : std::nullopt;
    c.health = std::move(health);
  });
}

Result<Connection, StoreError> Store::record_pending_key(const std::string& id, std::optional<PendingKey> key) {
  // An empty key clears the pending one.
  return system_change(id, [&](Connection& c) { c.pending_key = std::move(key); });
}

}  // namespace rez::ssh_store
