// The Secret Service of the desktop session as the keychain's platform.
// The daemon's identity is the unique bus name that owns
// org.freedesktop.secrets; the look pings it. A default keyring that is
// locked would raise an unlock prompt: such a call answers "locked" instead.
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "keychain/platform.hpp"

namespace rez::keychain {

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
// Applies to each bus call separately: look can make two, a ping and an owner query, and so wait
// about 6000 ms in all.
constexpr int kLookTimeoutMs = 3000;

// With SECRET_SCHEMA_NONE libsecret matches the schema name along with the attributes, so renaming
// the schema or an attribute would hide entries already stored. The null name ends the attribute
// list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.mossgate.rez.Secret",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Owns the error a GLib call writes through &e and frees it on every return path. GLib expects the
// pointer to be null on entry, so each call needs a fresh box.
struct ErrorBox {
  GError* e = nullptr;
  ~ErrorBox() {
    if (e) g_error_free(e);
  }
};

PlatformFailure no_keyring(std::string text) { return PlatformFailure{PlatformFailure::Kind::NoKeyring, std::move(text)}; }

// Sorts a GLib error into a PlatformFailure. Codes are unique only within their domain, so the
// domain is compared first. The message is copied, since the caller's ErrorBox frees the error; a
// null error becomes Other with a fixed text.
PlatformFailure from_gerror(const GError* e) {
  using K = PlatformFailure::Kind;
  std::string text = e && e->message ? e->message : "the Secret Service failed";
  if (!e) return {K::Other, text};
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      // With these codes there is no bus or no service to answer, which counts as having no
      // keyring and not as a failed call.
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
        return no_keyring(text);
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
        return {K::Other, "Did not receive a reply: " + text};
      default: break;
    }
  }
  // A timeout can also arrive in GLib's I/O domain; it gets the same prefix as the D-Bus ones so
  // that both read alike.
  if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_TIMED_OUT) return {K::Other, "Did not receive a reply: " + text};
  if (e->domain == SECRET_ERROR) {
    if (e->code == SECRET_ERROR_IS_LOCKED) return {K::Unreachable, text};
    if (e->code == SECRET_ERROR_PROTOCOL) return {K::BadData, text};
  }
  return {K::Other, text};
}

// Whether the session has a bus to ask at all, without letting GLib try to
// start one.
bool session_bus_configured() {
  // Only checks that the variable is not empty. An address nobody listens on shows up later, when
  // the connection is made.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) {
    struct stat st {};
    const std::string sock = std::string(r) + "/bus";
    // Without an address, a socket named "bus" in the runtime directory will do, such as
    // /run/user/1000/bus; a plain file of that name does not count.
    if (::stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
  }
  return false;
}

const char* kNoBus = "no D-Bus session";

class SecretServicePlatform final : public Platform {
 public:
  // Asks the bus, not the secrets daemon, who owns the name, so the query does not start the
  // service. A restarted daemon connects under a new unique name and so has another identity. A
  // name without an owner is an error reply and gives nothing.
  std::optional<std::string> identity() override {
    GDBusConnection* bus = connection();
    if (!bus) return std::nullopt;
    ErrorBox err;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kBusName),
                                              G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kLookTimeoutMs, nullptr,
                                              &err.e);
    g_object_unref(bus);
    if (!r) return std::nullopt;
    const gchar* owner = nullptr;
    // "&s" lends a pointer into `r`, so the owner must be copied before `r` is released.
    g_variant_get(r, "(&s)", &owner);
    std::optional<std::string> out = owner ? std::optional<std::string>(owner) : std::nullopt;
    g_variant_unref(r);
    return out;
  }

  LookResult look() override {
    GDBusConnection* bus = connection();
    if (!bus) return LookResult{2, std::nullopt};
    ErrorBox err;
    // Without the no-auto-start flag the ping itself could launch a daemon, and the look would
    // change what it reports on. Any failure, a timeout included, answers 2.
    GVariant* r = g_dbus_connection_call_sync(bus, kBusName, "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer",
                                              "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                              kLookTimeoutMs, nullptr, &err.e);
    g_object_unref(bus);
    if (!r) return LookResult{2, std::nullopt};
    g_variant_unref(r);
    // The owner is asked for in a second call, so a look that answers 1 can still lack an identity
    // if the daemon leaves in between.
    return LookResult{1, identity()};
  }

  Result<std::optional<std::string>, PlatformFailure> read(const EntryKey& key) override {
    if (auto f = ready()) return std::unexpected(*f);
    ErrorBox err;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err.e, "service", key.service.c_str(), "account",
                                            key.account.c_str(), nullptr);
    // A null password means two things, so the error is checked first: with an error the lookup
    // failed, without one there is no such entry, which is a success holding nothing.
    if (err.e) return std::unexpected(from_gerror(err.e));
    if (!pw) return std::optional<std::string>{};
    std::string out(pw);
    secret_password_free(pw);
    return std::optional<std::string>(std::move(out));
  }

  Result<void, PlatformFailure> write(const EntryKey& key, const std::string& secret) override {
    if (auto f = ready()) return std::unexpected(*f);
    ErrorBox err;
    // For display only: account "token" and service "app" give "token.app". Lookups go by the two
    // attributes, and storing under the same pair replaces the earlier item.
    const std::string label = key.account + "." + key.service;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                   nullptr, &err.e, "service", key.service.c_str(), "account",
                                                   key.account.c_str(), nullptr);
    if (!ok) return std::unexpected(from_gerror(err.e));
    return {};
  }

  Result<void, PlatformFailure> remove(const EntryKey& key) override {
    if (auto f = ready()) return std::unexpected(*f);
    ErrorBox err;
    // The returned flag is passed over because it is also false when nothing matched; removing an
    // absent entry therefore succeeds.
    secret_password_clear_sync(schema(), nullptr, &err.e, "service", key.service.c_str(), "account",
                               key.account.c_str(), nullptr);
    if (err.e) return std::unexpected(from_gerror(err.e));
    return {};
  }

 private:
  // A new reference to the session bus, or null when there is none.
  static GDBusConnection* connection() {
    if (!session_bus_configured()) return nullptr;
    ErrorBox err;
    return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.e);
  }

  // Nothing when a call may go ahead; else why not.
  static std::optional<PlatformFailure> ready() {
    // read, write and remove all pass through these checks first, from the cheapest to the one
    // that needs the daemon: a bus, the service, a default keyring, and that keyring unlocked.
    if (!session_bus_configured()) return no_keyring(kNoBus);
    ErrorBox err;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err.e);
    if (!svc) return err.e ? from_gerror(err.e) : no_keyring("no Secret Service");
    ErrorBox err2;
    SecretCollection* c =
        secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err2.e);
    g_object_unref(svc);
    // An alias that points to no collection comes back null without an error, so the two cases are
    // told apart here.
    if (err2.e) return from_gerror(err2.e);
    if (!c) return no_keyring("no result found: the Secret Service has no default keyring");
    const bool locked = secret_collection_get_locked(c);
    g_object_unref(c);
    // The same kind from_gerror gives for SECRET_ERROR_IS_LOCKED, so callers see one kind for a
    // locked keyring whichever step finds it.
    if (locked) return PlatformFailure{PlatformFailure::Kind::Unreachable, "the default keyring is locked"};
    return std::nullopt;
  }
};

}  // namespace

// The platform has no fields; each method obtains and releases its own references, so separate
// instances share nothing of their own.
std::shared_ptr<Platform> secret_service_platform() { return std::make_shared<SecretServicePlatform>(); }

}  // namespace rez::keychain
