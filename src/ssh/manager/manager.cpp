/*
 * Turns a saved connection into the ordered hops an SSH client signs in to, and decides when a
 * host key becomes trusted or forgotten. Routing merges the stored record, the ssh_config and the
 * secrets given for the attempt, walking jump hosts recursively. A key that is not accepted is
 * parked on the connection by park_key; trust later moves it into the known hosts, and forget_key
 * removes a trusted one. Lower-level errors are mapped to a status and a code that callers compare
 * by text. One process-wide manager is opened on first use.
 */
#include "ssh/manager/manager.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "service/known_values/known_values.hpp"
#include "service/logs/logs.hpp"
#include "ssh/store/checks.hpp"
#include "sshlib/ssh_config/ssh_config.hpp"

namespace rez::ssh_manager {

namespace fs = std::filesystem;
using ssh_store::Connection;
using ssh::AliasSettings;

// Each ssh_config and known hosts path can be replaced on its own through the environment; the
// manager's own folder here follows the REZ config folder.
Paths default_paths() {
  Paths p;
  p.folder = paths::rez_config_dir() / "ssh";
  const fs::path home = paths::home_dir();
  if (auto v = env::given("REZ_SSH_CONFIG")) p.ssh_config = *v;
  else p.ssh_config = home / ".ssh" / "config";
  if (auto v = env::given("REZ_SSH_USER_KNOWN_HOSTS")) p.user_known_hosts = *v;
  else p.user_known_hosts = home / ".ssh" / "known_hosts";
  return p;
}

// The switch has no default, so the return after it answers for a value outside the listed kinds.
ManagerError from_store(const ssh_store::StoreError& e) {
  using K = ssh_store::StoreError::Kind;
  switch (e.kind) {
    case K::NotFound: return {404, "not_found", e.message, {}};
    case K::Invalid: return {400, "bad_request", e.message, {}};
    case K::NameTaken: return {409, "name_taken", e.message, {}};
    case K::Internal: return {500, "internal", e.message, {}};
  }
  return {500, "internal", e.message, {}};
}

// The codes are more than labels: Manager::check compares them to pick the stage it records, so
// renaming one here means changing it there too.
ManagerError from_ssh(const ssh::SshError& e) {
  ManagerError out = [&]() -> ManagerError {
    using K = ssh::SshError::Kind;
    switch (e.kind) {
      case K::HostKeyUnknown: return {409, "host_key_unknown", e.text(), {}};
      case K::HostKeyChanged: return {409, "host_key_changed", e.text(), {}};
      // A key file in the error means that the key is locked, so a passphrase is asked for;
      // otherwise a password is.
      case K::NeedsSecret: return {409, "needs_secret", e.text(), e.key_file ? "passphrase" : "password"};
      case K::SignInRefused: return {401, "auth_failed", e.text(), {}};
      case K::Timeout: return {504, "timeout", e.text(), {}};
      case K::Unreachable: return {502, "unreachable", e.text(), {}};
      case K::Other: return {500, "internal", e.text(), {}};
    }
    return {500, "internal", e.text(), {}};
  }();
  // The original error travels along, so a caller can still reach details that the code and
  // message leave out.
  out.cause = e;
  return out;
}

Manager::Manager(Paths paths, std::unique_ptr<ssh_store::Store> store)
    : paths_(std::move(paths)), store_(std::move(store)) {}

Result<std::shared_ptr<Manager>> Manager::open(Paths paths) {
  if (auto made = paths::create_dirs(paths.folder, true); !made) return std::unexpected(made.error());
  std::error_code ec;
  // Applied to a folder that already existed as well, replacing whatever mode it had with
  // owner-only access. A failure lands in ec and does not stop the opening.
  fs::permissions(paths.folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  auto store = ssh_store::Store::open(paths.folder / "connections.json");
  if (!store) return std::unexpected(store.error());
  return std::make_shared<Manager>(std::move(paths), std::move(*store));
}

// The manager's own file comes first and the person's file is listed apart from it. forget_key
// passes on only the own file, so the person's is left alone there.
ssh::KnownHostsFiles Manager::known_hosts() const {
  return {paths_.folder / "known_hosts", {paths_.user_known_hosts}};
}

ssh::ClientOptions Manager::options() const {
  ssh::ClientOptions o;
  o.known_hosts = known_hosts();
  o.connect_timeout = std::chrono::seconds(45);
  o.keepalive_interval = std::chrono::seconds(30);
  o.keepalive_max = 3;
  return o;
}

Result<Connection, ManagerError> Manager::found(const std::string& id) const {
  auto c = store_->find(id);
  if (!c) return std::unexpected(ManagerError{404, "not_found", "no connection " + id, {}});
  return *c;
}

namespace {

// A missing or unreadable file gives an empty text, so having no ssh_config is not an error here;
// it simply defines no aliases.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "~/" at the front of an ssh_config path is the home folder.
fs::path expand_home(const std::string& p) {
  if (p.starts_with("~/")) return paths::home_dir() / p.substr(2);
  return p;
}

// USER, else USERNAME, else "root": who signs in when nothing names a user.
std::string default_user() {
  // A variable that is set but empty is passed over like one that is not set.
  for (const char* name : {"USER", "USERNAME"})
    if (auto v = env::given(name); v && !v->empty()) return *v;
  return "root";
}

// A saved connection's own hop: its host, user, port and sign-in, the
// ssh_config's entry for its alias filling what the record leaves empty.
ssh::Hop own_hop(const Connection& c, const std::optional<AliasSettings>& alias, const Typed& typed) {
  ssh::Hop h;
  h.host = !c.host.empty() ? c.host : alias ? alias->host_name : std::string();
  h.user = !c.user.empty() ? c.user : alias && alias->user ? *alias->user : default_user();
  h.port = c.port ? *c.port : alias ? alias->port : 22;
  switch (c.auth) {
    case ssh_store::AuthMethod::Agent:
      h.agent = true;
      // The alias's identity files go along with the agent. Under Key only the record's own
      // key_path is used.
      if (alias)
        for (const auto& f : alias->identity_files) h.key_files.push_back(expand_home(f));
      break;
    case ssh_store::AuthMethod::Key:
      if (c.key_path) h.key_files.push_back(*c.key_path);
      h.passphrase = typed.passphrase;
      break;
    case ssh_store::AuthMethod::Password:
      h.password = typed.password;
      break;
  }
  // The Key case has already taken the passphrase; for the others it is passed on in case a key
  // file turns out to be locked.
  if (c.auth != ssh_store::AuthMethod::Key && typed.passphrase) h.passphrase = typed.passphrase;
  return h;
}

// What is sent as a host or user passes the token rule: an ssh_config
// value is the person's, but never an option.
Result<void, ManagerError> checked(const ssh::Hop& h) {
  if (auto ok = ssh_store::token_rule("host", h.host); !ok)
    return std::unexpected(ManagerError{400, "bad_request", ok.error().message, {}});
  if (auto ok = ssh_store::token_rule("user", h.user); !ok)
    return std::unexpected(ManagerError{400, "bad_request", ok.error().message, {}});
  return {};
}

}  // namespace

// The result is in dialling order: the first hop is the one reached directly, the last is the
// connection itself. With saved_secrets false, with_saved is not called, which is enough for a
// caller that needs only hosts and ports.
Result<std::vector<ssh::Hop>, ManagerError> Manager::route(const Connection& c, const Typed& given,
                                                           bool saved_secrets) const {
  // A secret typed for this attempt is hidden from the log from here on,
  // as one read from the vault is.
  for (const auto* v : {&given.password, &given.passphrase})
    if (*v) known_values::note_known_value(**v);
  // Read once per route, so all levels of the recursion resolve their aliases against the same
  // text.
  const std::string config = read_text(paths_.ssh_config);
  // The path starts with the connection itself, so a jump host that leads back to it is refused.
  std::vector<std::string> path{c.id};
  std::vector<ssh::Hop> hops;
  if (auto ok = resolve_hops(c, given, saved_secrets, config, 0, path, hops); !ok) return std::unexpected(ok.error());
  return hops;
}

// One connection's hops appended to `hops`: its jump hosts (saved ones
// resolved in turn, at most four levels below the first), then its own.
Result<void, ManagerError> Manager::resolve_hops(const Connection& c, const Typed& given, bool saved_secrets,
                                                 const std::string& config, int depth, std::vector<std::string>& path,
                                                 std::vector<ssh::Hop>& hops) const {
  // The connection asked for is depth 0 and its saved jump hosts are depth 1, so depth 4 still
  // resolves and depth 5 is refused.
  if (depth >= 5)
    return std::unexpected(ManagerError{400, "bad_request", "the jump hosts are nested more than four deep", {}});
  std::optional<AliasSettings> alias;
  if (c.alias) alias = ssh::ssh_config::resolve(config, *c.alias);
  // Secrets given for the attempt belong to the connection asked for. Jump hosts start with none,
  // so its password is not sent to them.
  Typed typed = depth == 0 ? given : Typed{};
  if (saved_secrets) {
    auto filled = with_saved(c, std::move(typed));
    if (!filled) return std::unexpected(filled.error());
    typed = std::move(*filled);
  }
  const ssh::Hop own = own_hop(c, alias, typed);
  // Tested before the token rule so that the message names the missing alias instead of
  // complaining about a host.
  if (own.host.empty() && c.alias)
    return std::unexpected(ManagerError{
        400, "bad_request", c.name + " names the alias " + *c.alias + " but the ssh_config does not (or there is no such file)", {}});
  if (auto ok = checked(own); !ok) return ok;
  // Jumps on the record replace the alias's list entirely; the two are not merged.
  const auto& jumps = !c.jumps.empty() ? c.jumps : alias ? alias->jumps : std::vector<std::string>{};
  for (const auto& j : jumps) {
    // An entry is either the id of a saved connection, resolved with its own jumps, or a host
    // text, which becomes a single hop.
    if (ssh_store::is_connection_id(j)) {
      if (std::find(path.begin(), path.end(), j) != path.end())
        return std::unexpected(
            ManagerError{400, "bad_request", c.name + " jumps through a connection that jumps back through it", {}});
      auto saved = store_->find(j);
      if (!saved)
        return std::unexpected(ManagerError{
            400, "bad_request", c.name + " jumps through " + j + ", which is not a saved connection (any more)", {}});
      path.push_back(j);
      if (auto ok = resolve_hops(*saved, {}, saved_secrets, config, depth + 1, path, hops); !ok) return ok;
      continue;
    }
    const auto text = ssh_store::jump_text(j);
    if (auto ok = ssh_store::token_rule("host", text.host); !ok)
      return std::unexpected(ManagerError{400, "bad_request", "jump " + j + ": " + ok.error().message, {}});
    // The target's host may be an alias of the ssh_config too.
    const auto entry = ssh::ssh_config::resolve(config, text.host);
    ssh::Hop h;
    h.host = entry ? entry->host_name : text.host;
    // The entry's own text wins, then the ssh_config, then the default: a jump text naming port
    // 2222 keeps it even if the ssh_config says 2200.
    h.port = text.port ? *text.port : entry ? entry->port : 22;
    h.user = text.user ? *text.user : entry && entry->user ? *entry->user : default_user();
    // A jump given as text has no record that could hold a password or key path, so it signs in
    // through the agent and the key files its ssh_config entry lists.
    h.agent = true;
    if (entry)
      for (const auto& f : entry->identity_files) h.key_files.push_back(expand_home(f));
    if (auto ok = checked(h); !ok) return ok;
    hops.push_back(std::move(h));
  }
  // Appended after the jumps, since each of them must be passed before this host can be reached.
  // route relies on this order, and so do check, which takes the front, and forget_key, which
  // takes the back.
  hops.push_back(own);
  return {};
}

// Keeps the key as it was seen, so that trust can later compare its fingerprint and store this
// very key without contacting the server again.
void Manager::park_key(const std::string& id, const ssh::HostKeySeen& seen, bool changed) {
  ssh_store::PendingKey k;
  k.host = seen.host;
  k.port = seen.port;
  k.algorithm = seen.algorithm;
  k.fingerprint = seen.fingerprint;
  k.openssh = seen.openssh;
  k.seen_at = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  // trust reads this text: "changed" is refused there outright, whatever fingerprint is given.
  k.state = changed ? "changed" : "unknown";
  (void)store_->record_pending_key(id, std::move(k));
}

namespace {

// "{algorithm} {base64 blob}[ comment]": the form a public key line takes.
bool readable_openssh(std::string_view text) {
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos || blank == 0) return false;
  std::string_view blob = text.substr(blank + 1);
  // Cuts off the comment. With no second blank, find gives npos and substr keeps the whole rest.
  blob = blob.substr(0, blob.find(' '));
  // Padded base64 comes in groups of four characters, so any other length means that the blob was
  // cut or damaged.
  if (blob.empty() || blob.size() % 4 != 0) return false;
  const auto pad = blob.find('=');
  // Padding is one or two "=" at the very end: "AA==" passes, with its first "=" at 2 of 4, while
  // "A===" fails because 1 + 2 is below 4, and "A=A=" fails on the letter after the first "=".
  if (pad != std::string_view::npos && (pad + 2 < blob.size() || blob.substr(pad).find_first_not_of('=') != std::string_view::npos))
    return false;
  return blob.substr(0, pad).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") ==
         std::string_view::npos;
}

}  // namespace

// Trust needs a key parked by an earlier check and the fingerprint the person compared. The tests
// run before anything is written, so a refusal leaves both the known hosts and the pending key as
// they were.
Result<Connection, ManagerError> Manager::trust(const std::string& id, const std::string& fingerprint) {
  auto c = found(id);
  if (!c) return std::unexpected(c.error());
  if (!c->pending_key)
    return std::unexpected(
        ManagerError{409, "no_pending_key", "no host key is waiting to be trusted; check the connection first", {}});
  const auto& key = *c->pending_key;
  if (key.state == "changed")
    return std::unexpected(ManagerError{409, "host_key_changed",
                                        "this key has CHANGED from the one on record and is refused; if the server was "
                                        "replaced on purpose, forget the old key first",
                                        {}});
  const std::string given(text::trim(fingerprint));
  // Apart from blanks around it, the text must match exactly, including upper and lower case. A
  // newer check may have parked another key since the person looked, and this catches that.
  if (given != key.fingerprint)
    return std::unexpected(ManagerError{409, "fingerprint_mismatch",
                                        "the key waiting is " + key.fingerprint + ", not " + given +
                                            ": check the connection again and compare",
                                        {}});
  if (!readable_openssh(key.openssh))
    return std::unexpected(ManagerError{500, "internal",
                                        "the waiting host key of " + c->name + " cannot be read: \"" + key.openssh +
                                            "\" is not an OpenSSH public key",
                                        {}});
  // The outcome is carried out of the callback through this variable and acted on after the lock
  // is released.
  std::optional<ManagerError> refused;
  store_->locked([&] {
    if (auto learned = ssh::known_hosts::learn(known_hosts(), key.host, key.port, key.openssh); !learned)
      refused = ManagerError{409, "host_key_changed", learned.error().message, {}};
  });
  if (refused) return std::unexpected(*refused);
  logs::info_with_details("ssh", "trusted the host key " + key.fingerprint + " of " + key.host + ":" + std::to_string(key.port) +
                        " for " + c->name);
  // Cleared only after the key has been learned; a refusal above keeps it waiting.
  auto cleared = store_->record_pending_key(id, std::nullopt);
  if (!cleared) return std::unexpected(from_store(cleared.error()));
  return *cleared;
}

Result<Manager::Forgotten, ManagerError> Manager::forget_key(const std::string& id) {
  auto c = found(id);
  if (!c) return std::unexpected(c.error());
  // Only the last hop's host and port are needed, so no secrets are given or looked up. The route
  // must still resolve: a broken jump host makes this fail too.
  auto hops = route(*c, {}, false);
  if (!hops) return std::unexpected(hops.error());
  Forgotten out{0, hops->back().host, hops->back().port};
  // The pending key names the hop whose key the check met (a later hop's
  // key is met through the jump hosts): that one is forgotten.
  if (c->pending_key) {
    out.host = c->pending_key->host;
    out.port = c->pending_key->port;
  }
  std::optional<ManagerError> failed;
  store_->locked([&] {
    auto removed = ssh::known_hosts::forget(known_hosts().own, out.host, out.port);
    if (!removed) failed = ManagerError{500, "internal", removed.error().message, {}};
    else out.removed = *removed;
  });
  if (failed) return std::unexpected(*failed);
  (void)store_->record_pending_key(id, std::nullopt);
  // The count of removed entries may be 0, which is a success: there was nothing on record for
  // that host and port.
  return out;
}

std::vector<ssh::SshConfigHost> Manager::import_candidates() const {
  return ssh::ssh_config::hosts(read_text(paths_.ssh_config));
}

// A filter limits the import to the aliases it lists; without one, each candidate is considered.
// An alias that a saved connection already uses is skipped, so a repeated import adds no second
// copy.
Result<std::vector<Connection>, ManagerError> Manager::import_ssh_config(
    const std::optional<std::vector<std::string>>& filter) {
  const auto before = store_->list();
  std::vector<Connection> made;
  for (const auto& row : import_candidates()) {
    if (filter && std::find(filter->begin(), filter->end(), row.alias) == filter->end()) continue;
    if (std::any_of(before.begin(), before.end(), [&](const Connection& c) { return c.alias == row.alias; })) continue;
    Connection c;
    c.name = row.alias;
    // Listed afresh for each row, because the connections created earlier in this loop take names
    // too.
    const auto now = store_->list();
    // The test reads c.name again on each round: with "web" and "web 2" taken, it tries "web",
    // "web 2" and settles on "web 3". Case and surrounding blanks are ignored in the comparison.
    for (int n = 2; std::any_of(now.begin(), now.end(), [&](const Connection& o) { return text::ascii_iequals(text::trim(o.name), c.name); }); ++n)
      c.name = row.alias + " " + std::to_string(n);
    c.alias = row.alias;
    c.host = row.host_name.value_or("");
    c.user = row.user.value_or("");
    c.port = row.port;
    if (!row.identity_files.empty()) {
      // Only the first identity file is kept on the record, and having one switches the sign-in to
      // Key.
      c.key_path = row.identity_files.front();
      c.auth = ssh_store::AuthMethod::Key;
    }
    c.tags = {"imported"};
    if (row.proxy_command)
      c.notes = "The ssh_config sets ProxyCommand (" + *row.proxy_command +
                "); REZ does not run it, so this connection may need a jump host set here.";
    auto created = store_->create(std::move(c));
    if (!created) {
      // An internal store error ends the import, though connections already created stay saved.
      // Any other refusal concerns this row alone and is logged.
      if (created.error().kind == ssh_store::StoreError::Kind::Internal) return std::unexpected(from_store(created.error()));
      logs::warn("ssh", "import of " + row.alias + ": " + created.error().message);
      continue;
    }
    made.push_back(std::move(*created));
  }
  return made;
}

// The lock is held while opening, so callers arriving together get the same manager instead of
// each opening the store.
Result<std::shared_ptr<Manager>> shared() {
  static std::mutex mutex;
  static std::shared_ptr<Manager> slot;
  std::lock_guard lock(mutex);
  if (slot) return slot;
  auto opened = Manager::open(default_paths());
  // A failure is not remembered: slot stays empty and the next call tries to open again.
  if (!opened) return std::unexpected(opened.error());
  slot = *opened;
  return slot;
}

}  // namespace rez::ssh_manager
