/*
 * Opens a message-bus connection synchronously as the authenticating client and turns a GLib
 * failure into a Result error.
 */
#include "platform/userbus/userbus.h"

namespace qmesh::platform::userbus {

Result<GDBusConnection*> ConnectWithOwnIds(const std::string& address) {
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (c == nullptr) {
    // The text is copied before g_clear_error frees the GError that holds it.
    std::string why = err != nullptr ? err->message : "unknown error";
    g_clear_error(&err);
    return Fail(why);
  }
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

}  // namespace qmesh::platform::userbus
