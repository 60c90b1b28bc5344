#pragma once
// What every stand-in service on the test's session bus does first: a connection of its own, so
// that a program in the same process calls it as it would call another process, its object, and
// its well-known name.
#include <gio/gio.h>

namespace lh::test_support {

// A new connection to the session bus, or null when there is none.
inline GDBusConnection* connect_to_session_bus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return bus;
}

// Serves the first interface of `xml` at `path` and asks for `name` without queueing: true when
// the name is ours (false: another service has it).
inline bool serve_on_bus(GDBusConnection* bus, const char* name, const char* path, const char* xml,
                         const GDBusInterfaceVTable* vtable, gpointer self) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  if (node == nullptr) return false;
  g_dbus_connection_register_object(bus, path, node->interfaces[0], vtable, self, nullptr, nullptr);
  g_dbus_node_info_unref(node);  // the registration keeps the interface
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u /* no queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, nullptr);
  if (reply == nullptr) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == 1;  // primary owner
}

}  // namespace lh::test_support
