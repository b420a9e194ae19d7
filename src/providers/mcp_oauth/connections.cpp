/*
 * Stores the connected accounts as one JSON list and changes them by loading the whole list,
 * altering one entry and writing everything back. One mutex spans each such round, so threads of
 * this process do not overwrite each other's changes; it does not reach other processes. An entry
 * starts in upsert_connection, has to exist still when complete_sign_in marks it connected, and
 * can later fall back through mark_needs_reconnect. Functions that return a Result pass a failed
 * write to the caller, while the two mark functions just log it.
 */
#include "providers/mcp_oauth/connections.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "providers/mcp_oauth/providers.hpp"
#include "service/logs/logs.hpp"

namespace rez::mcp_oauth {

namespace fs = std::filesystem;

const json::Record<ProductChoice>& ProductChoice::json_record() {
  static const auto r =
      json::record<ProductChoice>("ProductChoice", json::field("access", &ProductChoice::access).defaulted(),
                                  json::field("scopes", &ProductChoice::scopes).defaulted());
  return r;
}

// Built once, on the first call, and shared from then on. The quoted names are the file's format:
// renaming one would leave the value in existing files unread.
const json::Record<Connection>& Connection::json_record() {
  static const auto r =
      json::record<Connection>("McpOauthConnection", json::field("id", &Connection::id),
                               json::field("clientId", &Connection::client_id).defaulted(),
                               json::field("tenant", &Connection::tenant).skip_if_empty(),
                               json::field("project", &Connection::project).skip_if_empty(),
                               json::field("account", &Connection::account).skip_if_empty(),
                               json::field("products", &Connection::products).defaulted(),
                               json::field("status", &Connection::status).defaulted(),
                               json::field("statusNote", &Connection::status_note).skip_if_empty(),
                               json::field("grantedScopes", &Connection::granted_scopes).defaulted(),
                               json::field("createdAt", &Connection::created_at).defaulted(),
                               json::field("updatedAt", &Connection::updated_at).defaulted(),
                               json::field("connectedAt", &Connection::connected_at).skip_if_empty(),
                               json::field("lastUsedAt", &Connection::last_used_at).skip_if_empty(),
                               json::field("lastUsedProduct", &Connection::last_used_product).skip_if_empty(),
                               json::field("standIn", &Connection::stand_in).defaulted());
  return r;
}

const json::Record<ConnectionsFile>& ConnectionsFile::json_record() {
  static const auto r =
      json::record<ConnectionsFile>("McpOauthFile", json::field("version", &ConnectionsFile::version).defaulted(),
                                    json::field("connections", &ConnectionsFile::connections).defaulted());
  return r;
}

// Drops the scopes and keeps id and access, the shape wanted_scopes takes.
std::map<std::string, std::string> Connection::access_by_product() const {
  std::map<std::string, std::string> out;
  for (const auto& [id, choice] : products) out.emplace(id, choice.access);
  return out;
}

namespace {

// A std::mutex cannot be locked again by the thread that holds it. Code under this lock has to use
// load_unlocked and save_unlocked, not load_connections or find_connection.
std::mutex& file_lock() {
  static std::mutex m;
  return m;
}

std::vector<Connection> load_unlocked() {
  auto text = paths::read_private_file(record_path());
  if (!text || !text->bytes) return {};
  auto file = json::read<ConnectionsFile>(*text->bytes);
  if (!file) return {};
  return std::move(file->connections);
}

Status save_unlocked(const std::vector<Connection>& list) {
  const fs::path path = record_path();
  // A bare file name such as "mcp-oauth.json" in REZ_MCP_OAUTH_FILE has no parent path and is
  // refused before anything is created or written.
  if (!path.has_parent_path()) return fail(path.string() + " has no folder");
  if (auto made = paths::create_dirs(path.parent_path(), true); !made) return made;
  return paths::write_atomic(path, json::to_json_pretty(ConnectionsFile{1, list}), 0600);
}

// One read, change and write under the lock; the change answers whether
// there is anything to write.
Status change_one(const std::string& id, const std::function<bool(Connection&)>& change) {
  std::lock_guard lock(file_lock());
  auto list = load_unlocked();
  auto it = std::find_if(list.begin(), list.end(), [&](const Connection& c) { return c.id == id; });
  // An unknown id counts as success, so marking a connection that was removed meanwhile writes
  // nothing and logs nothing.
  if (it == list.end() || !change(*it)) return {};
  return save_unlocked(list);
}

// A created_at of 0 means not stamped yet: the first stamp gives both times the same value, and
// later ones move updated_at alone.
void stamp(Connection& c) {
  c.updated_at = static_cast<std::uint64_t>(clock::now_unix_ms());
  if (c.created_at == 0) c.created_at = c.updated_at;
}

void warn_unsaved(const Status& s) {
  if (!s) logs::warn("mcp-oauth", "could not save the connected accounts: " + s.error().message);
}

}  // namespace

fs::path record_path() {
  if (auto p = env::given("REZ_MCP_OAUTH_FILE")) return fs::path(*p);
  return paths::rez_config_dir() / "mcp-oauth.json";
}

std::vector<Connection> load_connections() {
  std::lock_guard lock(file_lock());
  return load_unlocked();
}

// Searches a list loaded for this call, so moving the entry out harms nobody. The lock is released
// by then, and the result is a snapshot that a later change does not reach.
std::optional<Connection> find_connection(const std::string& id) {
  for (auto& c : load_connections())
    if (c.id == id) return std::move(c);
  return std::nullopt;
}

Result<std::optional<Connection>> remove_connection(const std::string& id) {
  std::lock_guard lock(file_lock());
  auto list = load_unlocked();
  auto it = std::find_if(list.begin(), list.end(), [&](const Connection& c) { return c.id == id; });
  if (it == list.end()) return std::optional<Connection>{};
  // Moved out before erase, which destroys the entry that it points to.
  Connection gone = std::move(*it);
  list.erase(it);
  if (auto saved = save_unlocked(list); !saved) return std::unexpected(saved.error());
  return std::optional<Connection>(std::move(gone));
}

Result<Connection> upsert_connection(const ConnectionUpdate& u) {
  std::lock_guard lock(file_lock());
  auto list = load_unlocked();
  auto it = std::find_if(list.begin(), list.end(), [&](const Connection& c) { return c.id == u.id; });
  // The changes go to a copy, and the list stays untouched until they are complete, so it remains
  // valid for the write-back below.
  Connection c;
  if (it != list.end())
    c = *it;
  else
    c.id = u.id;
  if (u.client_id) {
    // A first client id, set where none was, keeps the status, and so does the same id given
    // again. Going from "a" to "b" resets it, since the grant belonged to "a".
    if (*u.client_id != c.client_id && !c.client_id.empty()) {
      c.status = "saved";
      c.granted_scopes.clear();
    }
    c.client_id = *u.client_id;
  }
  if (u.tenant) c.tenant = u.tenant;
  if (u.project) c.project = u.project;
  if (u.products) {
    // The update's products replace the stored set, so one it does not name is dropped. A product
    // going from "read" to "write" starts with no scopes, and complete_sign_in fills them again.
    std::map<std::string, ProductChoice> next;
    for (const auto& [id, access] : *u.products) {
      ProductChoice choice{access, {}};
      if (auto old = c.products.find(id); old != c.products.end() && old->second.access == access)
        choice.scopes = old->second.scopes;
      next.emplace(id, std::move(choice));
    }
    c.products = std::move(next);
  }
  stamp(c);
  if (it != list.end())
    *it = c;
  else
    list.push_back(c);
  if (auto saved = save_unlocked(list); !saved) return std::unexpected(saved.error());
  return c;
}

Result<Connection> complete_sign_in(const std::string& id, const std::vector<std::string>& granted,
                                    const std::optional<std::string>& account, const McpOauthProvider& provider) {
  std::lock_guard lock(file_lock());
  auto list = load_unlocked();
  auto it = std::find_if(list.begin(), list.end(), [&](const Connection& c) { return c.id == id; });
  // The lock is not held while the user signs in, so the entry may have been removed since.
  if (it == list.end()) return fail("the connection was removed while you signed in");
  Connection& c = *it;
  c.status = "connected";
  c.status_note.reset();
  c.connected_at = static_cast<std::uint64_t>(clock::now_unix_ms());
  if (!granted.empty()) c.granted_scopes = granted;
  if (account) c.account = account;
  // Taken before the loop, which changes scopes and leaves access alone. The binary search below
  // needs this list in ascending order.
  const auto wanted = wanted_scopes(provider, c.access_by_product());
  for (auto& [pid, choice] : c.products) {
    const McpOauthProduct* product = find_product(provider, pid);
    // A product the catalogue does not know keeps the scopes it had.
    if (!product) continue;
    // A copy, because the write scopes are appended and the strings moved out, while the
    // provider's own lists must stay whole.
    std::vector<std::string> scopes = product->read_scopes;
    if (choice.access == "write")
      scopes.insert(scopes.end(), product->write_scopes.begin(), product->write_scopes.end());
    choice.scopes.clear();
    for (auto& s : scopes)
      if (std::binary_search(wanted.begin(), wanted.end(), s)) choice.scopes.push_back(std::move(s));
  }
  stamp(c);
  // Copied after the stamp, so the caller gets the same times that are written.
  Connection out = c;
  if (auto saved = save_unlocked(list); !saved) return std::unexpected(saved.error());
  return out;
}

void mark_needs_reconnect(const std::string& id, const std::string& note) {
  warn_unsaved(change_one(id, [&](Connection& c) {
    c.status = "needs-reconnect";
    c.status_note = note;
    stamp(c);
    return true;
  }));
}

// Does not stamp: updated_at stays at the last change of the connection itself, and use shows in
// last_used_at.
void mark_used(const std::string& id, const std::string& product) {
  warn_unsaved(change_one(id, [&](Connection& c) {
    c.last_used_at = static_cast<std::uint64_t>(clock::now_unix_ms());
    c.last_used_product = product;
    return true;
  }));
}

}  // namespace rez::mcp_oauth

REZ_JSON_RECORD(rez::mcp_oauth::ProductChoice);
REZ_JSON_RECORD(rez::mcp_oauth::Connection);
REZ_JSON_RECORD(rez::mcp_oauth::ConnectionsFile);
