#include "platform/secret_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>

namespace lh::platform {

namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {kSecretSchemaName.data(),
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

bool valid_name(std::string_view s) {
  // g_utf8_validate_len refuses embedded NUL as well.
  return g_utf8_validate_len(s.data(), s.size(), nullptr);
}

struct HashTableDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

Attributes attributes(const std::string& service, const std::string& entry) {
  // Keys are static; values are owned by the caller for the duration of the call.
  Attributes attrs(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attrs.get(), const_cast<char*>("service"),
                      const_cast<char*>(service.c_str()));
  g_hash_table_insert(attrs.get(), const_cast<char*>("entry"), const_cast<char*>(entry.c_str()));
  return attrs;
}

// Connection-level failures mean there is no usable Secret Service; anything the service itself
// answers with is a failed operation.
StoreError classify(const GError* error) {
  if (error->domain == G_IO_ERROR) return StoreError::Unavailable;
  if (error->domain == SECRET_ERROR) {
    return error->code == SECRET_ERROR_IS_LOCKED ? StoreError::Unavailable : StoreError::Failed;
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return StoreError::Unavailable;
      default:
        return StoreError::Failed;
    }
  }
  return StoreError::Failed;
}

StoreError take_error(GError* error) {
  const StoreError kind = classify(error);
  g_error_free(error);
  return kind;
}

}  // namespace

std::expected<std::optional<std::string>, StoreError> SecretServiceStore::read(
    std::string_view service, std::string_view entry) {
  if (!valid_name(service) || !valid_name(entry)) return std::unexpected(StoreError::Failed);
  const std::string s(service), e(entry);
  auto attrs = attributes(s, e);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookupv_binary_sync(schema(), attrs.get(), nullptr, &error);
  if (error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return std::unexpected(take_error(error));
  }
  if (value == nullptr) return std::optional<std::string>{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::optional<std::string> secret(std::in_place, bytes, length);
  secret_value_unref(value);  // the service's copy lives in non-pageable memory and is wiped
  return secret;
}

std::expected<void, StoreError> SecretServiceStore::write(std::string_view service,
                                                          std::string_view entry,
                                                          std::string_view secret) {
  if (!valid_name(service) || !valid_name(entry)) return std::unexpected(StoreError::Failed);
  const std::string s(service), e(entry);
  auto attrs = attributes(s, e);
  const std::string label = e + " (" + s + ")";
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                        "application/octet-stream");
  GError* error = nullptr;
  // Storing with the same attributes replaces the earlier item.
  const gboolean ok = secret_password_storev_binary_sync(
      schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error);
  secret_value_unref(value);
  if (error != nullptr) return std::unexpected(take_error(error));
  if (!ok) return std::unexpected(StoreError::Failed);
  return {};
}

std::expected<void, StoreError> SecretServiceStore::remove(std::string_view service,
                                                           std::string_view entry) {
  if (!valid_name(service) || !valid_name(entry)) return std::unexpected(StoreError::Failed);
  const std::string s(service), e(entry);
  auto attrs = attributes(s, e);
  GError* error = nullptr;
  const gboolean removed = secret_password_clearv_sync(schema(), attrs.get(), nullptr, &error);
  if (error != nullptr) return std::unexpected(take_error(error));
  if (!removed) return std::unexpected(StoreError::NotFound);
  return {};
}

}  // namespace lh::platform
