#pragma once
// libsecret, opened at its first use (service/dynlib): the Secret Service
// calls of the keychain's platform and the GLib and GIO calls around them
// (found through libsecret, which brings those libraries). The headers stay
// for the types and constants; their macros that call into the libraries
// (error domains, checked casts) are the table's calls or plain casts here.
#include <libsecret/secret.h>

#include "base/result/result.hpp"

namespace rez::keychain {

struct SecretApi {
  // libsecret
  decltype(&::secret_attributes_build) attributes_build;
  decltype(&::secret_service_get_sync) service_get_sync;
  decltype(&::secret_service_disconnect) service_disconnect;
  decltype(&::secret_service_lookup_sync) service_lookup_sync;
  decltype(&::secret_service_store_sync) service_store_sync;
  decltype(&::secret_service_clear_sync) service_clear_sync;
  decltype(&::secret_collection_for_alias_sync) collection_for_alias_sync;
  decltype(&::secret_collection_get_locked) collection_get_locked;
  decltype(&::secret_value_new) value_new;
  decltype(&::secret_value_get_text) value_get_text;
  decltype(&::secret_value_unref) value_unref;
  decltype(&::secret_error_get_quark) error_get_quark;
  // GLib, GObject, GIO
  decltype(&::g_free) free;
  decltype(&::g_error_free) error_free;
  decltype(&::g_object_ref) object_ref;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_hash_table_unref) hash_table_unref;
  decltype(&::g_variant_new) variant_new;
  decltype(&::g_variant_get) variant_get;
  decltype(&::g_variant_unref) variant_unref;
  decltype(&::g_dbus_error_quark) dbus_error_quark;
  decltype(&::g_io_error_quark) io_error_quark;
  decltype(&::g_dbus_address_get_for_bus_sync) dbus_address_get_for_bus_sync;
  decltype(&::g_dbus_connection_new_for_address_sync) dbus_connection_new_for_address_sync;
  decltype(&::g_dbus_connection_set_exit_on_close) dbus_connection_set_exit_on_close;
  decltype(&::g_dbus_connection_is_closed) dbus_connection_is_closed;
  decltype(&::g_dbus_connection_call_sync) dbus_connection_call_sync;
  decltype(&::g_dbus_proxy_get_connection) dbus_proxy_get_connection;
};

// The library, opened once for the process; the failure names what was
// missing.
Result<const SecretApi*> secret_lib();

// The table once `secret_lib()` answered it: for the code holding an object
// the library made.
const SecretApi& secret_api();

}  // namespace rez::keychain
