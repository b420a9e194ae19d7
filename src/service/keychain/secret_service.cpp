// The Secret Service of the desktop session as the keychain's platform.
// The daemon's identity is the unique bus name that owns
// org.freedesktop.secrets; the look pings it. A default keyring that is
// locked would raise an unlock prompt: such a call answers "locked" instead.
//
// The look and the identity use the platform's own bus connection, made
// again when the bus goes away (a session bus restarted while the service
// runs); the entry calls go through libsecret's proxy, let go when its bus
// has gone. A bus that is gone answers "no keyring".
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "base/env/env.hpp"
#include "service/keychain/platform.hpp"
#include "service/keychain/secret_lib.hpp"

namespace rez::keychain {

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr int kLookTimeoutMs = 3000;

const SecretSchema* schema() {
  static const SecretSchema s = {"app.mossgate.rez.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

struct ErrorBox {
  GError* e = nullptr;
  ~ErrorBox() {
    if (e) secret_api().error_free(e);
  }
};

// Owns one GObject reference.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* t) : p(t) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) secret_api().object_unref(p);
  }
  explicit operator bool() const { return p != nullptr; }
};

struct Attributes {
  GHashTable* h;
  explicit Attributes(const EntryKey& key)
      : h(secret_api().attributes_build(schema(), "service", key.service.c_str(), "account", key.account.c_str(),
                                        nullptr)) {}
  ~Attributes() { secret_api().hash_table_unref(h); }
};

PlatformFailure no_keyring(std::string text) {
  return PlatformFailure{PlatformFailure::Kind::NoKeyring, std::move(text)};
}

PlatformFailure from_gerror(const GError* e) {
  using K = PlatformFailure::Kind;
  std::string text = e && e->message ? e->message : "the Secret Service failed";
  if (!e) return {K::Other, text};
  if (e->domain == secret_api().dbus_error_quark()) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_FILE_NOT_FOUND: return no_keyring(text);
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT: return {K::Other, "Did not receive a reply: " + text};
      default: break;
    }
  }
  if (e->domain == secret_api().io_error_quark() && e->code == G_IO_ERROR_TIMED_OUT)
    return {K::Other, "Did not receive a reply: " + text};
  // A session bus that is configured but gone (no socket, or nobody
  // listening on it) is no D-Bus session either.
  if (e->domain == secret_api().io_error_quark() &&
      (e->code == G_IO_ERROR_CLOSED || e->code == G_IO_ERROR_NOT_FOUND || e->code == G_IO_ERROR_CONNECTION_REFUSED))
    return no_keyring(text);
  if (e->domain == secret_api().error_get_quark()) {
    if (e->code == SECRET_ERROR_IS_LOCKED) return {K::Unreachable, text};
    if (e->code == SECRET_ERROR_PROTOCOL) return {K::BadData, text};
  }
  return {K::Other, text};
}

// Whether the session has a bus to ask at all, without letting GLib try to
// start one.
bool session_bus_configured() {
  if (env::given("DBUS_SESSION_BUS_ADDRESS")) return true;
  if (const auto r = env::given("XDG_RUNTIME_DIR")) {
    struct stat st {};
    const std::string sock = *r + "/bus";
    if (::stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
  }
  return false;
}

class SecretServicePlatform final : public Platform {
 public:
  ~SecretServicePlatform() override {
    if (bus_) secret_api().object_unref(bus_);
  }

  std::optional<std::string> identity() override {
    Ref<GDBusConnection> bus(connection());
    if (!bus) return std::nullopt;
    ErrorBox err;
    GVariant* r = secret_api().dbus_connection_call_sync(
        bus.p, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        secret_api().variant_new("(s)", kBusName), reinterpret_cast<const GVariantType*>("(s)"), G_DBUS_CALL_FLAGS_NONE,
        kLookTimeoutMs, nullptr, &err.e);
    if (!r) return std::nullopt;
    const gchar* owner = nullptr;
    secret_api().variant_get(r, "(&s)", &owner);
    std::optional<std::string> out = owner ? std::optional<std::string>(owner) : std::nullopt;
    secret_api().variant_unref(r);
    return out;
  }

  LookResult look() override {
    Ref<GDBusConnection> bus(connection());
    if (!bus) return LookResult{2, std::nullopt};
    ErrorBox err;
    GVariant* r = secret_api().dbus_connection_call_sync(bus.p, kBusName, kServicePath, "org.freedesktop.DBus.Peer",
                                                         "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                         kLookTimeoutMs, nullptr, &err.e);
    if (!r) return LookResult{2, std::nullopt};
    secret_api().variant_unref(r);
    return LookResult{1, identity()};
  }

  Result<std::optional<std::string>, PlatformFailure> read(const EntryKey& key) override {
    Ref<SecretService> svc;
    if (auto f = ready(svc)) return std::unexpected(*f);
    ErrorBox err;
    Attributes attrs(key);
    SecretValue* value = secret_api().service_lookup_sync(svc.p, schema(), attrs.h, nullptr, &err.e);
    if (err.e) return std::unexpected(from_gerror(err.e));
    if (!value) return std::optional<std::string>{};
    const gchar* text = secret_api().value_get_text(value);
    std::optional<std::string> out = text ? std::optional<std::string>(text) : std::nullopt;
    secret_api().value_unref(value);
    if (!out) return std::unexpected(PlatformFailure{PlatformFailure::Kind::BadData, "the stored secret is not text"});
    return out;
  }

  Result<void, PlatformFailure> write(const EntryKey& key, const std::string& secret) override {
    Ref<SecretService> svc;
    if (auto f = ready(svc)) return std::unexpected(*f);
    ErrorBox err;
    Attributes attrs(key);
    const std::string label = key.account + "." + key.service;
    SecretValue* value = secret_api().value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const gboolean ok = secret_api().service_store_sync(svc.p, schema(), attrs.h, SECRET_COLLECTION_DEFAULT,
                                                        label.c_str(), value, nullptr, &err.e);
    secret_api().value_unref(value);
    if (!ok) return std::unexpected(from_gerror(err.e));
    return {};
  }

  Result<void, PlatformFailure> remove(const EntryKey& key) override {
    Ref<SecretService> svc;
    if (auto f = ready(svc)) return std::unexpected(*f);
    ErrorBox err;
    Attributes attrs(key);
    secret_api().service_clear_sync(svc.p, schema(), attrs.h, nullptr, &err.e);
    if (err.e) return std::unexpected(from_gerror(err.e));
    return {};
  }

 private:
  std::mutex mu_;
  GDBusConnection* bus_ = nullptr;

  // A new reference to this platform's bus connection; null when there is no bus.
  GDBusConnection* connection() {
    if (!session_bus_configured() || !secret_lib()) return nullptr;
    std::lock_guard lk(mu_);
    if (bus_ && secret_api().dbus_connection_is_closed(bus_)) {
      secret_api().object_unref(bus_);
      bus_ = nullptr;
    }
    if (!bus_) {
      ErrorBox err;
      gchar* addr = secret_api().dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err.e);
      if (!addr) return nullptr;
      bus_ = secret_api().dbus_connection_new_for_address_sync(
          addr,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err.e);
      secret_api().free(addr);
      if (!bus_) return nullptr;
      secret_api().dbus_connection_set_exit_on_close(bus_, FALSE);
    }
    return static_cast<GDBusConnection*>(secret_api().object_ref(bus_));
  }

  // libsecret's Secret Service proxy on the session bus. When its bus has
  // gone away it is let go, so that a later call can connect afresh.
  std::optional<PlatformFailure> service(Ref<SecretService>& out) {
    if (!session_bus_configured()) return no_keyring("no D-Bus session");
    if (auto lib = secret_lib(); !lib) return no_keyring(lib.error().message);
    ErrorBox err;
    SecretService* svc = secret_api().service_get_sync(SECRET_SERVICE_NONE, nullptr, &err.e);
    if (svc && secret_api().dbus_connection_is_closed(
                   secret_api().dbus_proxy_get_connection(reinterpret_cast<GDBusProxy*>(svc)))) {
      secret_api().object_unref(svc);
      secret_api().service_disconnect();
      svc = secret_api().service_get_sync(SECRET_SERVICE_NONE, nullptr, &err.e);
    }
    if (!svc) return err.e ? from_gerror(err.e) : no_keyring("no Secret Service");
    out.p = svc;
    return std::nullopt;
  }

  // The service when a call may go ahead; else why not.
  std::optional<PlatformFailure> ready(Ref<SecretService>& svc) {
    if (!session_bus_configured()) return no_keyring("no D-Bus session");
    if (auto f = service(svc)) return f;
    ErrorBox err;
    Ref<SecretCollection> c(secret_api().collection_for_alias_sync(svc.p, SECRET_COLLECTION_DEFAULT,
                                                                   SECRET_COLLECTION_NONE, nullptr, &err.e));
    if (err.e) return from_gerror(err.e);
    if (!c) return no_keyring("no result found: the Secret Service has no default keyring");
    if (secret_api().collection_get_locked(c.p))
      return PlatformFailure{PlatformFailure::Kind::Unreachable, "the default keyring is locked"};
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<Platform> secret_service_platform() { return std::make_shared<SecretServicePlatform>(); }

}  // namespace rez::keychain
