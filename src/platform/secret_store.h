#pragma once
// The credential store on the desktop's Secret Service (libsecret).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.h"

namespace lh::platform {

// Items of schema kSecretSchemaName with the attributes "service" and "entry", kept in the
// default (persistent) collection. Without a reachable Secret Service every operation fails with
// StoreError::Unavailable; nothing is ever written anywhere else. Service and entry names must be
// UTF-8 without NUL (the protocol's strings), else the operation fails with StoreError::Failed.
// Thread-safe: every call runs on the store's one thread of its own, as an asynchronous libsecret
// call on a private main context, while the caller blocks; call it from a worker.
class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, StoreError> read(std::string_view service,
                                                             std::string_view entry) override;
  std::expected<void, StoreError> write(std::string_view service, std::string_view entry,
                                        std::string_view secret) override;
  std::expected<void, StoreError> remove(std::string_view service, std::string_view entry) override;
};

inline constexpr std::string_view kSecretSchemaName = "com.lanternhook.desktop.Credential";

}  // namespace lh::platform
