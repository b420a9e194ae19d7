#include "service/keychain/secret_lib.hpp"

#include "service/dynlib/dynlib.hpp"

namespace rez::keychain {

namespace {

std::vector<dynlib::Entry> secret_fill(SecretApi& a) {
  using dynlib::entry;
  return {entry("secret_attributes_build", a.attributes_build),
          entry("secret_service_get_sync", a.service_get_sync),
          entry("secret_service_disconnect", a.service_disconnect),
          entry("secret_service_lookup_sync", a.service_lookup_sync),
          entry("secret_service_store_sync", a.service_store_sync),
          entry("secret_service_clear_sync", a.service_clear_sync),
          entry("secret_collection_for_alias_sync", a.collection_for_alias_sync),
          entry("secret_collection_get_locked", a.collection_get_locked),
          entry("secret_value_new", a.value_new),
          entry("secret_value_get_text", a.value_get_text),
          entry("secret_value_unref", a.value_unref),
          entry("secret_error_get_quark", a.error_get_quark),
          entry("g_free", a.free),
          entry("g_error_free", a.error_free),
          entry("g_object_ref", a.object_ref),
          entry("g_object_unref", a.object_unref),
          entry("g_hash_table_unref", a.hash_table_unref),
          entry("g_variant_new", a.variant_new),
          entry("g_variant_get", a.variant_get),
          entry("g_variant_unref", a.variant_unref),
          entry("g_dbus_error_quark", a.dbus_error_quark),
          entry("g_io_error_quark", a.io_error_quark),
          entry("g_dbus_address_get_for_bus_sync", a.dbus_address_get_for_bus_sync),
          entry("g_dbus_connection_new_for_address_sync", a.dbus_connection_new_for_address_sync),
          entry("g_dbus_connection_set_exit_on_close", a.dbus_connection_set_exit_on_close),
          entry("g_dbus_connection_is_closed", a.dbus_connection_is_closed),
          entry("g_dbus_connection_call_sync", a.dbus_connection_call_sync),
          entry("g_dbus_proxy_get_connection", a.dbus_proxy_get_connection)};
}

}  // namespace

Result<const SecretApi*> secret_lib() {
  static dynlib::Lazy<SecretApi> lib("libsecret-1.so.0", &secret_fill);
  return lib.get();
}

const SecretApi& secret_api() { return **secret_lib(); }

}  // namespace rez::keychain
