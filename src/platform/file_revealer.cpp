/*
 * Reveals a file in the file manager. file_uri first builds the URIs of the file and of its
 * folder. The file's URI is then sent to the file manager's ShowItems on the session bus, and when
 * that fails the folder's URI is handed to the UrlOpener.
 */
#include "platform/file_revealer.h"

#include <gio/gio.h>

namespace lh::platform {

namespace {

std::expected<void, std::string> show_items(const std::string& uri, int timeout_ms) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string reason = error->message;
    g_error_free(error);
    return std::unexpected("no session bus: " + reason);
  }
  const char* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  // The bus reference is dropped before the reply is examined, so neither outcome keeps it.
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string reason = error->message;
    g_error_free(error);
    return std::unexpected("ShowItems failed: " + reason);
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace

std::optional<std::string> file_uri(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::string out(uri);
  g_free(uri);
  return out;
}

std::expected<void, std::string> SystemFileRevealer::reveal(const std::filesystem::path& file) {
  auto uri = file_uri(file);
  auto folder = file_uri(file.parent_path());
  // A relative path fails here, before any D-Bus call or folder opening is tried.
  if (!uri || !folder) return std::unexpected("not an absolute path");
  auto shown = show_items(*uri, timeout_ms_);
  if (shown) return {};
  auto opened = folder_opener_.open(*folder);
  // When both ways fail, the two reasons are joined with "; " for the log.
  if (!opened) return std::unexpected(shown.error() + "; " + opened.error());
  return {};
}

}  // namespace lh::platform
